"""What a call of the package's native methods costs against the same methods in plain Python.

    python benchmarks/bench_calls.py                 # every pair
    python benchmarks/bench_calls.py debug nn        # pairs whose name contains a word
    python benchmarks/bench_calls.py --rounds 3 --calls 5000

Each pair runs one call in a loop on a native object and on its twin, an object of the same
class written in plain Python (tests/twins.py: each twin does what the native method does, step
for step, and the differential fuzz holds them to the same outcomes). The developer's hooks are the very same Python functions on both sides. Rounds of
native and Python alternate, and each side's best round counts (7 rounds of 20,000 calls by
default). Printed per pair (the same legend heads the table):

    native ns, Python ns   nanoseconds per call, each side's best round
    ratio                  native / Python of those best rounds
    rounds                 the spread of the rounds' own ratios (each round runs native and
                           Python back to back), lowest to highest: what the verdict judges
    from C                 calls+attributes the native method makes through the C API where
                           its twin makes them in bytecode (see pairs() for what is counted)
    floor                  the ratio the interpreter's premium on that work alone would give:
                           (Python ns + calls x call premium + attributes x read premium) /
                           Python ns, with both premiums measured first in the same run
    target                 at most 1.0x, or the floor where the premiums measured in the
                           same run put it higher (from 3.11 on, every pair that calls
                           Python hooks; on 3.10 only attribute reads cost a premium)
    verdict                met: every round at or under the target; ABOVE TARGET: every round
                           over it; within noise: the rounds straddle it, so this run cannot
                           tell (run the pair again, or with more --rounds)

Exit status: 1 only when some pair is ABOVE TARGET (missed beyond the noise), else 0.

The loop costs the same on both sides and is part of both figures, so it only pulls ratios
towards 1.0. The garbage collector stays on: objects a call allocates cost their share of
collections too. Timings on a busy machine are noisy; run a pair again before trusting a
ratio near 1.0, or compare instruction counts under valgrind --tool=callgrind.

Notes on what stays the interpreter's own cost (from callgrind and perf profiles):
  * From 3.11 on, a Python function calls another Python function inside the same run of the
    interpreter loop: the method lookup is specialised and cached in the bytecode, the
    arguments go straight into the new frame. Called from C (the public vectorcall API, as
    any native code must), the same call looks the method up afresh (_PyObject_GetMethod:
    the type's method cache and the instance dict), binds its arguments the general way
    (initialize_locals) and enters the interpreter loop anew (_PyEval_Vector). That is
    the "from C" premium; a method whose work is mostly calling Python hooks cannot get
    below its floor. On 3.10 calls from bytecode take the same general path, so there is
    no such premium.
  * The native side pays nothing else per call for a name, a keyword-names tuple or a super
    object: names are interned once per call site, keyword names are one kept tuple per call
    site, and super() calls find the method without a super object or a bound method.
"""

import argparse
import collections
import gc
import io
import operator
import sys
import time
from pathlib import Path

from starlette.datastructures import FormData, UploadFile

import kestrava
import kestrava.cli
import kestrava.run
from kestrava import BaseLitAPI, NNRequestLitAPI, RequestLitAPI
from kestrava.serve.base import AsyncBaseLitAPI
from kestrava.serve.filebase import MultiFileLitAPI
from kestrava.serve import debug_utils

from _verdict import Tally, show, spread  # benchmarks/, this script's own directory

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import twins  # noqa: E402 - tests/twins.py, found through the line above

TARGET = 1.0

# ------------------------------------------------------------------------------------------
# The package's classes in plain Python: the twins of tests/twins.py, which the differential fuzz
# holds to the same outcomes as the native methods.

PyBaseLitAPI = twins.BaseLitAPI
PyAsyncBaseLitAPI = twins.AsyncBaseLitAPI
PyRequestLitAPI = twins.RequestLitAPI
PyMultiFileLitAPI = twins.MultiFileLitAPI
PyNNRequestLitAPI = twins.NNRequestLitAPI
py_get_debug_input = twins.get_debug_input
py_parse_fully_qualified_name = twins.parse_fully_qualified_name
py_load_api_module = twins.load_api_module
py_run_serve = twins.run_serve


class FakeServer:
    """Stands for LitServer in run_serve: accepts its arguments and serves nothing."""

    def __init__(self, api_list, accelerator="auto", devices="auto", api_path=None):
        pass

    def run(self, port=8000, host="0.0.0.0"):
        pass


class fake_ls:
    LitServer = FakeServer


# ------------------------------------------------------------------------------------------
# The developer's side: the same Python hooks on the native class and on its twin.


class Model:
    def eval(self):
        return self


MODEL = Model()


def service(base, **hooks):
    """A developer's class over `base` whose methods are exactly the functions given."""
    return type(base)(f"Service{base.__name__}", (base,), dict(hooks, __module__=__name__))


def load_model(self):
    return MODEL


def decode_request(self, request):
    return request


def predict(self, batch_info):
    return batch_info


def encode_response(self, predictions_info):
    return predictions_info


async def async_decode_request(self, request):
    return request


async def async_predict(self, batch_info):
    return batch_info


async def async_encode_response(self, predictions_info):
    return predictions_info


def stage(self, contents):
    return contents


BASE_HOOKS = dict(load_model=load_model, decode_request=decode_request, predict=predict, encode_response=encode_response)
ASYNC_HOOKS = dict(
    load_model=load_model,
    decode_request=async_decode_request,
    predict=async_predict,
    encode_response=async_encode_response,
)
FILE_HOOKS = dict(load_model=load_model, predict=predict, encode_response=encode_response)
NN_HOOKS = dict(load_model=load_model, parser=stage, preprocess=stage, forward=stage, postprocess=stage)

UPLOAD = bytes(range(256)) * 4  # 1 KiB


def small_form():
    """Three plain fields and one 1 KiB upload under "request"."""
    upload = UploadFile(io.BytesIO(UPLOAD), filename="upload.bin")
    return FormData([("name", "value"), ("count", "3"), ("flag", "on"), ("request", upload)])


class NullOutput:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


Sides = collections.namedtuple("Sides", "native python")

# ------------------------------------------------------------------------------------------
# Loops: one per kind of call, the same function timing both sides.


def loop_debug(api, request, n):
    for _ in range(n):
        api.debug(request)


def loop_debug_rewound(api, form, n):
    file = form.getlist("request")[0].file
    for _ in range(n):
        file.seek(0)
        api.debug(form)


def loop_debug_default(api, _, n):
    for _ in range(n):
        api.debug()


def loop_async_debug(api, request, n):
    for _ in range(n):
        coro = api.debug(request)
        try:
            coro.send(None)
        except StopIteration:
            pass


def loop_setup(api, device, n):
    for _ in range(n):
        api.setup(device)


def loop_nn_predict_encode(api, contents, n):
    for _ in range(n):
        api.encode_response(api.predict(contents))


def loop_predict(api, contents, n):
    for _ in range(n):
        api.predict(contents)


def loop_encode_response(api, value, n):
    for _ in range(n):
        api.encode_response(value)


def loop_decode_built_form(api, _, n):
    for _ in range(n):
        api.decode_request(small_form())


def loop_decode_upload_list(api, uploads, n):
    for _ in range(n):
        uploads[0].file.seek(0)
        api.decode_request(uploads)


def loop_construct(cls, args, n):
    for _ in range(n):
        cls(*args)


def loop_function(fn, args, n):
    for _ in range(n):
        fn(*args)


def loop_function_kw(fn, kwargs, n):
    for _ in range(n):
        fn(**kwargs)


# ------------------------------------------------------------------------------------------


def pairs():
    """(name, (calls, attributes) from C, loop, native subject, Python subject, argument).

    From C: how many Python functions the native method calls, and how many attributes of
    Python objects it looks up or sets, through the C API where its twin does so in bytecode
    (the developer's hooks and the form's methods, each one call and one lookup by name;
    self.model, self.file_keyword); what both sides do through the C API (a property's
    setter, a metaclass's __call__, hasattr) is not counted.
    The argument is shared by both sides, or a Sides of one for each."""
    native_base = service(BaseLitAPI, **BASE_HOOKS)()
    python_base = service(PyBaseLitAPI, **BASE_HOOKS)()
    native_async = service(AsyncBaseLitAPI, **ASYNC_HOOKS)()
    python_async = service(PyAsyncBaseLitAPI, **ASYNC_HOOKS)()
    native_request_cls = service(RequestLitAPI, **FILE_HOOKS)
    python_request_cls = service(PyRequestLitAPI, **FILE_HOOKS)
    native_request = native_request_cls("model.pt")
    python_request = python_request_cls("model.pt")
    native_multi_cls = service(MultiFileLitAPI, **FILE_HOOKS)
    python_multi_cls = service(PyMultiFileLitAPI, **FILE_HOOKS)
    native_multi = native_multi_cls("model.pt")
    python_multi = python_multi_cls("model.pt")
    native_nn_cls = service(NNRequestLitAPI, **NN_HOOKS)
    python_nn_cls = service(PyNNRequestLitAPI, **NN_HOOKS)
    native_nn = native_nn_cls("model.pt")
    python_nn = python_nn_cls("model.pt")
    native_base_cls = service(BaseLitAPI, **BASE_HOOKS)
    python_base_cls = service(PyBaseLitAPI, **BASE_HOOKS)
    native_async_cls = service(AsyncBaseLitAPI, **ASYNC_HOOKS)
    python_async_cls = service(PyAsyncBaseLitAPI, **ASYNC_HOOKS)

    form = small_form()
    contents = {"x": 1}
    uploads = Sides([UploadFile(io.BytesIO(UPLOAD), filename="a.bin")], [UploadFile(io.BytesIO(UPLOAD), filename="a.bin")])
    printed = {"a": 1, "request": []}
    serve_kwargs = dict(api_list=[], port=8000, host="127.0.0.1")

    return [
        # The pairs the target was set for.
        ("BaseLitAPI.debug chain", (5, 9), loop_debug, native_base, python_base, {"x": 1}),
        ("NNRequestLitAPI.predict + encode_response", (4, 4), loop_nn_predict_encode, native_nn, python_nn, contents),
        ("RequestLitAPI.debug, small form", (9, 21), loop_debug_rewound, native_request, python_request, form),
        ("AsyncBaseLitAPI.debug to completion", (5, 9), loop_async_debug, native_async, python_async, {"x": 1}),
        ("RequestLitAPI subclass()", (0, 0), loop_construct, native_request_cls, python_request_cls, ("model.pt",)),
        ("RequestLitAPI.decode_request, form built", (5, 13), loop_decode_built_form, native_request, python_request, None),
        # Every other native function and method.
        ("BaseLitAPI.setup", (2, 6), loop_setup, native_base, python_base, "cpu"),
        ("AsyncBaseLitAPI.setup", (2, 6), loop_setup, native_async, python_async, "cpu"),
        ("BaseLitAPI subclass()", (0, 0), loop_construct, native_base_cls, python_base_cls, ()),
        ("AsyncBaseLitAPI subclass()", (0, 0), loop_construct, native_async_cls, python_async_cls, ()),
        ("MultiFileLitAPI subclass()", (0, 0), loop_construct, native_multi_cls, python_multi_cls, ("model.pt",)),
        ("NNRequestLitAPI subclass()", (0, 0), loop_construct, native_nn_cls, python_nn_cls, ("model.pt",)),
        ("NNRequestLitAPI.predict", (4, 4), loop_predict, native_nn, python_nn, contents),
        ("NNRequestLitAPI.encode_response", (0, 0), loop_encode_response, native_nn, python_nn, contents),
        ("NNRequestLitAPI.decode_request, form built", (5, 13), loop_decode_built_form, native_nn, python_nn, None),
        ("RequestLitAPI.predict body (prints)", (0, 2), loop_function, RequestLitAPI.predict, PyRequestLitAPI.predict,
         Sides((native_request, printed), (python_request, printed))),
        ("RequestLitAPI.debug(), no request", (6, 13), loop_debug_default, native_request, python_request, None),
        ("MultiFileLitAPI.decode_request, list", (0, 4), loop_decode_upload_list, native_multi, python_multi, uploads),
        ("MultiFileLitAPI.debug, list", (4, 12), loop_debug_rewound_list, native_multi, python_multi, uploads),
        ("MultiFileLitAPI.predict body", (0, 0), loop_function, MultiFileLitAPI.predict, PyMultiFileLitAPI.predict,
         Sides((native_multi, contents), (python_multi, contents))),
        ("abstract hook, e.g. BaseLitAPI.load_model", (0, 0), loop_function, BaseLitAPI.load_model, PyBaseLitAPI.load_model,
         Sides((native_base,), (python_base,))),
        ("get_debug_input, 2 params", (0, 0), loop_function_kw, debug_utils.get_debug_input, py_get_debug_input,
         dict(file_list=["a.txt"], params={"a": "1", "b": "2"}, file_keyword="request")),
        ("parse_fully_qualified_name", (0, 0), loop_function, kestrava.cli.parse_fully_qualified_name,
         py_parse_fully_qualified_name, ("package.module.Class",)),
        ("load_api_module", (1, 1), loop_function, kestrava.cli.load_api_module, py_load_api_module,
         ("kestrava.serve.base.BaseLitAPI",)),
        ("run_serve, server stubbed", (1, 2), loop_function_kw, kestrava.run.run_serve, py_run_serve, serve_kwargs),
    ]


def loop_debug_rewound_list(api, uploads, n):
    for _ in range(n):
        uploads[0].file.seek(0)
        api.debug(uploads)


def round_ns(loop, subject, arg, calls):
    """One round's nanoseconds per call."""
    start = time.perf_counter_ns()
    loop(subject, arg, calls)
    return (time.perf_counter_ns() - start) / calls


def best_ns(loop, subject, arg, calls, best):
    """The better of `best` and this round's nanoseconds per call."""
    return min(best, round_ns(loop, subject, arg, calls))


LEGEND = """\
  ratio    native / Python of each side's best round
  rounds   the rounds' own ratios, lowest-highest (native and Python run back to back in a round)
  from C   calls+attributes the native method makes through the C API where its twin does in bytecode
  floor    the ratio the premiums above alone would give: (Python ns + calls x call premium
           + attributes x read premium) / Python ns
  target   at most {target:.1f}x, or the floor where the premiums above put it higher
  verdict  met: every round at or under the target; ABOVE TARGET: every round over it;
           within noise: the rounds straddle the target (this run cannot tell)"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("words", nargs="*", help="run only the pairs whose name contains one of these")
    parser.add_argument("--rounds", type=int, default=7, help="rounds per side of each pair (default 7)")
    parser.add_argument("--calls", type=int, default=20_000, help="calls per round (default 20,000)")
    options = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)  # each line as it is printed, into a pipe too

    table = pairs()
    selected = [p for p in table if not options.words or any(w.lower() in p[0].lower() for w in options.words)]

    # run_serve looks its LitServer up in its module at each call: it meets the stub there, and
    # so does its twin.
    kestrava.run.ls = fake_ls
    twins.ls = fake_ls
    print(f"CPython {sys.version.split()[0]}: best of {options.rounds} rounds of {options.calls:,} calls, "
          f"native and plain Python interleaved")
    call_premium = from_c_premium(calls_from_c, calls_from_python, options.rounds, options.calls)
    attr_premium = from_c_premium(reads_from_c, reads_from_python, options.rounds, options.calls)
    print(f"from C, a call of a Python function costs {call_premium:.1f} ns more than from bytecode "
          f"(list(map(f, r)) against [f(x) for x in r]),")
    print(f"        an attribute read {attr_premium:.1f} ns more (list(map(attrgetter('a'), r)) against "
          f"[x.a for x in r])")
    print(LEGEND.format(target=TARGET))
    print(f"{'call':<44} {'native ns':>10} {'Python ns':>10} {'ratio':>7} {'rounds':>11} {'from C':>7}"
          f" {'floor':>7} {'target':>7}  verdict")
    tally = Tally()
    worst = (0.0, "")
    saved_stdout = sys.stdout
    for name, (calls, attributes), loop, native, python, arg in selected:
        native_arg, python_arg = arg if isinstance(arg, Sides) else (arg, arg)
        native_rounds, python_rounds = [], []
        # Printing bodies write to a sink; everything else prints nothing.
        sys.stdout = NullOutput()
        try:
            warm_up(loop, native, python, native_arg, python_arg)
            for _ in range(options.rounds):
                native_rounds.append(round_ns(loop, native, native_arg, options.calls))
                python_rounds.append(round_ns(loop, python, python_arg, options.calls))
        finally:
            sys.stdout = saved_stdout
        native_best, python_best = min(native_rounds), min(python_rounds)
        ratio = native_best / python_best
        rounds = spread(n / p for n, p in zip(native_rounds, python_rounds))
        # What the interpreter's own premium on work done from C alone would make of the ratio.
        floor = (python_best + calls * call_premium + attributes * attr_premium) / python_best
        target = max(TARGET, floor)
        worst = max(worst, (ratio, name))
        verdict = tally.judge(f"{name}: rounds {show(rounds)}x, target {target:.2f}x", rounds, target, False)
        from_c = f"{calls}+{attributes}"
        print(f"{name:<44} {native_best:>10.0f} {python_best:>10.0f} {ratio:>6.2f}x {show(rounds):>10}x"
              f" {from_c:>7} {floor:>6.2f}x {target:>6.2f}x  {verdict}")
        gc.collect()
    print(f"worst ratio {worst[0]:.2f}x ({worst[1]}); judged: each pair's rounds against at most {TARGET:.1f}x, "
          f"or against its floor where the interpreter's premiums put that higher")
    for line in tally.closing_lines():
        print(line)
    return tally.exit_status()


def hook(x):
    return x


def calls_from_c(r, _, n):
    for _ in range(n // len(r)):
        list(map(hook, r))


def calls_from_python(r, _, n):
    for _ in range(n // len(r)):
        [hook(x) for x in r]


class Holder:
    def __init__(self):
        self.a = 1


HOLDERS = [Holder() for _ in range(100)]
READ_A = operator.attrgetter("a")


def reads_from_c(r, _, n):
    for _ in range(n // len(HOLDERS)):
        list(map(READ_A, HOLDERS))


def reads_from_python(r, _, n):
    for _ in range(n // len(HOLDERS)):
        [x.a for x in HOLDERS]


def from_c_premium(from_c, from_python, rounds, calls):
    """Nanoseconds one operation done from C costs above the same operation in bytecode."""
    r = range(100)
    c_best = python_best = float("inf")
    for _ in range(rounds):
        c_best = best_ns(from_c, r, None, calls, c_best)
        python_best = best_ns(from_python, r, None, calls, python_best)
    return max(0.0, c_best - python_best)


def warm_up(loop, native, python, native_arg, python_arg):
    """One call on each side first: both must get through the loop, and caches fill."""
    loop(native, native_arg, 1)
    loop(python, python_arg, 1)


if __name__ == "__main__":
    sys.exit(main())
