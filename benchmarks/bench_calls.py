"""What a call of the package's native methods costs against the same methods in plain Python.

    python benchmarks/bench_calls.py                 # every pair
    python benchmarks/bench_calls.py debug nn        # pairs whose name contains a word
    python benchmarks/bench_calls.py --rounds 3 --calls 5000

Each pair runs one call in a loop on a native object and on its twin, an object of the same
class written in plain Python below (each twin does what the native method does, step for
step). The developer's hooks are the very same Python functions on both sides. Rounds of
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
import importlib
import io
import operator
import os
import sys
import time
from abc import abstractmethod

import litserve as ls
from fastapi import HTTPException, Request
from starlette.datastructures import FormData, UploadFile

import kestrava
import kestrava.cli
import kestrava.run
from kestrava import BaseLitAPI, NNRequestLitAPI, RequestLitAPI
from kestrava.serve.base import AsyncBaseLitAPI
from kestrava.serve.filebase import MultiFileLitAPI
import kestrava.serve.filebase
from kestrava.serve import debug_utils

from _verdict import Tally, show, spread  # benchmarks/, this script's own directory

TARGET = 1.0
# The namespace the native debug methods run in: their `from .debug_utils import ...` is
# resolved against it, and so is their twins'.
FILEBASE_GLOBALS = vars(kestrava.serve.filebase)

# ------------------------------------------------------------------------------------------
# The package's classes in plain Python, written from what the native methods do.


class PyBaseLitAPI(ls.LitAPI):
    def __init__(self, model_path: str = None, api_path: str = "/predict", *args, **kwargs):
        super().__init__(*args, api_path=api_path, **kwargs)
        self.model_path = model_path

    def setup(self, device):
        self.device = device
        self.model = self.load_model()
        if hasattr(self.model, "eval"):
            self.model.eval()

    @abstractmethod
    def load_model(self):
        pass

    @abstractmethod
    def decode_request(self, request):
        pass

    @abstractmethod
    def predict(self, batch_info):
        pass

    @abstractmethod
    def encode_response(self, predictions_info):
        pass

    def debug(self, request, device="cpu"):
        self.setup(device=device)
        decoded_input = self.decode_request(request)
        prediction = self.predict(decoded_input)
        return self.encode_response(prediction)


class PyAsyncBaseLitAPI(ls.LitAPI):
    def __init__(self, model_path: str = None, api_path: str = "/predict", *args, **kwargs):
        super().__init__(*args, api_path=api_path, **kwargs)
        self.model_path = model_path

    def setup(self, device):
        self.device = device
        self.model = self.load_model()
        if hasattr(self.model, "eval"):
            self.model.eval()

    @abstractmethod
    def load_model(self):
        pass

    @abstractmethod
    async def decode_request(self, request):
        pass

    @abstractmethod
    async def predict(self, batch_info):
        pass

    @abstractmethod
    async def encode_response(self, predictions_info):
        pass

    async def debug(self, request, device="cpu"):
        self.setup(device=device)
        decoded_input = await self.decode_request(request)
        prediction = await self.predict(decoded_input)
        return await self.encode_response(prediction)


def read_whole(file):
    # As the native decoding does: one read() for an open in-memory file, else the lines.
    if type(file) is io.BytesIO and not file.closed:
        return file.read()
    content = b""
    for chunk in file:
        content += chunk
    return content


class PyRequestLitAPI(PyBaseLitAPI):
    def __init__(self, model_path: str, api_path: str = "/predict", file_keyword: str = "request", *args, **kwargs):
        super().__init__(*args, model_path=model_path, api_path=api_path, **kwargs)
        self.file_keyword = file_keyword

    def decode_request(self, request: Request):
        getlist = getattr(request, "getlist", None)
        if getlist is None:
            raise HTTPException(415, "the request must be a form")
        keys = list(request.keys())
        decoded = {}
        for key in keys:
            if key != self.file_keyword:
                decoded[key] = request.get(key)
        file_keyword = self.file_keyword
        uploads = getlist(file_keyword)
        streams = []
        filenames = []
        for upload in uploads:
            filename = getattr(upload, "filename", None)
            file = getattr(upload, "file", None) if filename is not None else None
            if file is None:
                raise HTTPException(400, f"field {file_keyword!r} must be a file upload")
            filenames.append(filename)
            streams.append(io.BytesIO(read_whole(file)))
        decoded[self.file_keyword] = streams
        decoded["filenames"] = filenames
        return decoded

    @abstractmethod
    def predict(self, batch_info):
        for key in batch_info.keys():
            if key != self.file_keyword:
                print(batch_info[key])
        return batch_info

    def debug(self, request=None, file_list=[], params={}, device="cpu"):
        if request is not None:
            return super().debug(request, device)
        # from .debug_utils import get_debug_input, relative to kestrava.serve as the native one
        get_debug_input = __import__("debug_utils", FILEBASE_GLOBALS, None, ("get_debug_input",), 1).get_debug_input

        file_keyword = self.file_keyword
        form = get_debug_input(file_list=file_list, params=params, file_keyword=file_keyword)
        opened = []
        try:
            collect_debug_files(form, params, file_keyword, opened)
            return super().debug(form, device)
        finally:
            for file in opened:
                file.close()


def collect_debug_files(form, params, file_keyword, files):
    getlist = getattr(form, "getlist", None)
    if getlist is None:
        return
    given = [value for _, value in params.items()]
    for upload in getlist(file_keyword):
        if any(upload is value for value in given):
            continue
        file = getattr(upload, "file", None)
        if file is not None:
            files.append(file)


class PyMultiFileLitAPI(PyBaseLitAPI):
    def __init__(self, model_path: str, api_path: str = "/predict", file_keyword: str = "request", *args, **kwargs):
        super().__init__(*args, model_path=model_path, api_path=api_path, **kwargs)
        self.file_keyword = file_keyword

    def decode_request(self, request=None):
        uploads = request
        if not isinstance(request, list) and hasattr(request, "getlist"):
            uploads = request.getlist(self.file_keyword)
        streams = []
        filenames = []
        for upload in uploads:
            filenames.append(upload.filename)
            streams.append(io.BytesIO(read_whole(upload.file)))
        return {self.file_keyword: streams, "filenames": filenames}

    @abstractmethod
    def predict(self, batch_info):
        return batch_info

    def debug(self, request=None, file_list=[], params={}, device="cpu"):
        if request is None:
            # from .debug_utils import get_debug_input, relative to kestrava.serve as the native one
            get_debug_input = __import__("debug_utils", FILEBASE_GLOBALS, None, ("get_debug_input",), 1).get_debug_input
            request = get_debug_input(file_list=file_list, params=params, file_keyword=self.file_keyword)
        return super().debug(request, device)


class PyNNRequestLitAPI(PyRequestLitAPI):
    def __init__(self, model_path: str, api_path: str = "/predict", file_keyword: str = "request", *args, **kwargs):
        super().__init__(model_path, api_path, file_keyword, *args, **kwargs)

    def decode_request(self, request: Request):
        return super().decode_request(request)

    def predict(self, contents: dict) -> dict:
        parsed = self.parser(contents)
        preprocessed = self.preprocess(parsed)
        forwarded = self.forward(preprocessed)
        return self.postprocess(forwarded)

    def encode_response(self, predictions_info) -> dict:
        return {"state": "success", "result": predictions_info}

    @abstractmethod
    def load_model(self):
        pass

    @abstractmethod
    def parser(self, contents: dict):
        pass

    @abstractmethod
    def preprocess(self, contents: dict):
        pass

    @abstractmethod
    def forward(self, contents: dict):
        pass

    @abstractmethod
    def postprocess(self, contents: dict):
        pass


# kestrava.serve.debug_utils, kestrava.cli and kestrava.run in plain Python.


def refuse_single_path(paths, parameter):
    if isinstance(paths, (str, bytes)) or isinstance(paths, os.PathLike):
        raise TypeError(f"{parameter} must be a list of paths, not a single path ({type(paths).__name__})")


def py_file_request(file_path_list, file_keyword):
    refuse_single_path(file_path_list, "file_path_list")
    opened = []
    try:
        entries = []
        for raw in file_path_list:
            path = os.fspath(raw)
            is_bytes = isinstance(path, bytes)
            if not path.endswith(b".npy" if is_bytes else ".npy"):
                continue
            filename = os.path.basename(path)
            if is_bytes:
                filename = os.fsdecode(filename)
            file = open(path, "rb")
            opened.append(file)
            upload = UploadFile(filename=filename, file=file, headers={"content_type": "application/octet-stream"})
            entries.append((file_keyword, upload))
        return entries
    except BaseException:
        for file in opened:
            file.close()
        raise


def py_get_debug_input(file_list: list, params: dict, file_keyword: str):
    refuse_single_path(file_list, "file_list")
    items = py_file_request(file_list, file_keyword)
    file_entries = len(items) if isinstance(items, list) else 0
    try:
        for key, value in params.items():
            items.append((key, value))
        return FormData(items)
    except BaseException:
        for _, upload in items[:file_entries]:
            upload.file.close()
        raise


def py_parse_fully_qualified_name(fqn: str):
    if "." not in fqn:
        raise ValueError(f"Invalid fully qualified name: {fqn}. Expected format: module.ClassName")
    parts = fqn.split(".")
    return ".".join(parts[:-1]), parts[-1]


def py_load_api_module(fully_qualified_name: str):
    module_path, class_name = py_parse_fully_qualified_name(fully_qualified_name)
    try:
        module = importlib.import_module(module_path)
        return getattr(module, class_name)
    except ImportError:
        raise


class FakeServer:
    """Stands for LitServer in run_serve: accepts its arguments and serves nothing."""

    def __init__(self, api_list, accelerator="auto", devices="auto", api_path=None):
        pass

    def run(self, port=8000, host="0.0.0.0"):
        pass


class fake_ls:
    LitServer = FakeServer


def py_run_serve(api_list, port=8000, accelerator="auto", devices="auto", api_path=None, spec=None, host="0.0.0.0", before_serve=None):
    if spec is not None:
        for api in api_list:
            api.spec = spec
            api.stream = spec.stream
    server = fake_ls.LitServer(api_list, accelerator=accelerator, devices=devices, api_path=api_path)
    if before_serve:
        before_serve(server)
    server.run(port=port, host=host)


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

    # run_serve looks its LitServer up in its module at each call: it meets the stub there.
    kestrava.run.ls = fake_ls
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
