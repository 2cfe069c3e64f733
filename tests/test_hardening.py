"""The runtime's functions and coroutines handled as careless or hostile user code would handle
them. Each case runs in a child interpreter, which must end in the exception Python itself
gives (or the same outcome as the same code written in Python), never die by a signal."""

import signal
import sys
import textwrap

import pytest

from _server import REPO

# Shared by the children: hooks that suspend in an awaitable that logs what reaches it, and
# the same debug chain written in Python, to compare the native coroutine against.
PRELUDE = """
import asyncio, gc, inspect, sys, warnings, weakref
from kestrava.serve.base import AsyncBaseLitAPI, BaseLitAPI

warnings.simplefilter("ignore", DeprecationWarning)  # throw(type, value, tb) on 3.12+


async def python_debug(self, request, device="cpu"):
    self.setup(device=device)
    decoded_input = await self.decode_request(request)
    prediction = await self.predict(decoded_input)
    return await self.encode_response(prediction)


class Awaited:
    '''Suspends until resumed `rounds` times, then returns; logs close() and throw().'''

    def __init__(self, log, rounds=1, close_raises=None):
        self.log, self.rounds, self.close_raises = log, rounds, close_raises

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        if self.rounds == 0:
            raise StopIteration("awaited result")
        self.rounds -= 1
        return "suspended"

    def close(self):
        self.log.append("awaited closed")
        if self.close_raises is not None:
            raise self.close_raises


class Throwable(Awaited):
    def __init__(self, log, throw_result, **kwargs):
        super().__init__(log, **kwargs)
        self.throw_result = throw_result

    def throw(self, *args):
        self.log.append(("awaited throw", len(args)))
        raise self.throw_result


class Hooks:
    awaited = None

    def load_model(self):
        return None

    def decode_request(self, request):
        return asyncio.sleep(0, request) if self.awaited is None else self.awaited

    async def predict(self, batch_info):
        return batch_info

    async def encode_response(self, predictions_info):
        return predictions_info


class Native(Hooks, AsyncBaseLitAPI):
    pass


class Python(Native):
    debug = python_debug


def outcome(f, *args):
    '''What a call ends in: its value, or the exception with its cause and context.'''
    try:
        return ("value", f(*args))
    except BaseException as exc:
        return (type(exc).__name__, str(exc), repr(exc.__cause__), repr(exc.__context__))


def compare(scenario):
    '''Runs `scenario(cls)` for the native class and its Python twin; they must agree.'''
    native, python = scenario(Native), scenario(Python)
    assert native == python, (scenario.__name__, native, python)
"""


def check(run_python, code, expected_stdout="ok\n"):
    rc, out, err = run_python(PRELUDE + code)
    died = f"killed by {signal.Signals(-rc).name}" if rc < 0 else f"exit status {rc}"
    assert rc == 0, f"{died}\n{err[-4000:]}"
    assert out == expected_stdout, err[-4000:]


RECURSION = {
    "sync debug as its own hook": """
        class Looping(BaseLitAPI):
            load_model = predict = encode_response = lambda self, *a: None
            decode_request = BaseLitAPI.debug
        def run():
            Looping().debug(1)
    """,
    "async debug as its own hook": """
        class Looping(Native):
            decode_request = AsyncBaseLitAPI.debug
        def run():
            asyncio.run(Looping().debug(1))
    """,
    "async debug as its own hook, in a task": """
        class Looping(Native):
            decode_request = AsyncBaseLitAPI.debug
        async def main():
            return await asyncio.create_task(Looping().debug(1))
        def run():
            asyncio.run(main())
    """,
    "pipeline stage bound to predict": """
        from kestrava.serve.nnfilebase import NNRequestLitAPI
        class Pipeline(NNRequestLitAPI):
            def load_model(self): pass
            def parser(self, contents): return contents
            preprocess = forward = postprocess = parser
        def run():
            pipeline = Pipeline("model")
            pipeline.parser = pipeline.predict
            pipeline.predict({})
    """,
    # Python frames stop using the C stack from 3.12, so programs raise the limit freely.
    "sync debug under a raised recursion limit": """
        sys.setrecursionlimit(200000)
        class Looping(BaseLitAPI):
            load_model = predict = encode_response = lambda self, *a: None
            decode_request = BaseLitAPI.debug
        def run():
            Looping().debug(1)
    """,
}


@pytest.mark.parametrize("code", RECURSION.values(), ids=RECURSION.keys())
def test_native_recursion_ends_in_recursion_error_and_the_interpreter_goes_on(run_python, code):
    check(
        run_python,
        textwrap.dedent(code)
        + """
for attempt in range(2):
    try:
        run()
    except RecursionError as exc:
        assert str(exc) == "maximum recursion depth exceeded", exc
    else:
        raise AssertionError("no RecursionError")
assert asyncio.run(Native().debug("again")) == "again"
print("ok")
""",
    )


def test_native_recursion_reaches_the_depth_the_readme_states(run_python):
    # The README's table, by interpreter: how many levels a debug that calls itself again from a
    # Python hook gets under a limit far beyond what the C stack holds.
    lines = (REPO / "README.md").read_text().splitlines()
    (at,) = [i for i, line in enumerate(lines) if line.strip().startswith("| CPython |")]

    def row(line):
        return [cell.strip() for cell in line.strip().strip("|").split("|")][1:]

    stated = dict(zip(row(lines[at]), row(lines[at + 2])))
    check(
        run_python,
        """
sys.setrecursionlimit(100000)
levels = 0
class Looping(BaseLitAPI):
    load_model = predict = encode_response = lambda self, *a: None
    def decode_request(self, request):
        global levels
        levels += 1
        return self.debug(request)
try:
    Looping().debug(1)
except RecursionError as exc:
    assert str(exc) == "maximum recursion depth exceeded", exc
print(levels)
""",
        expected_stdout=stated["%d.%d" % sys.version_info[:2]] + "\n",
    )


def test_runtime_types_cannot_be_instantiated(run_python):
    check(
        run_python,
        """
coro = AsyncBaseLitAPI.predict(None, None)
wrapper = coro.__await__()
for obj, name in [(BaseLitAPI.debug, "function"), (coro, "coroutine"), (wrapper, "coroutine_wrapper")]:
    for make in (lambda: type(obj)(), lambda: object.__new__(type(obj))):
        try:
            make()
        except TypeError as exc:
            assert name in str(exc), exc
        else:
            raise AssertionError(f"{name} was instantiated")
coro.close()
print("ok")
""",
    )


def test_slots_tolerate_objects_emptied_by_tp_clear(run_python):
    # ctypes reaches the state the garbage collector leaves an object in while it breaks a cycle.
    check(
        run_python,
        """
import ctypes
get_slot = ctypes.pythonapi.PyType_GetSlot
get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
def clear(obj):
    ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(obj), 51))(obj)

clear(BaseLitAPI.debug)
api = Native()
assert repr(BaseLitAPI.debug).startswith("<function BaseLitAPI.debug at ")
assert BaseLitAPI.debug.__code__.co_name == "debug" and BaseLitAPI.debug.__defaults__ is None
assert str(inspect.signature(BaseLitAPI.debug)) == "(self, request, device)"
assert outcome(BaseLitAPI.debug, api, 1)[:2] == (
    "TypeError", "BaseLitAPI.debug() missing 1 required positional argument: 'device'")

log = []
for started in (False, True):
    api.awaited = Awaited(log)
    coro = api.debug(1)
    if started:
        assert coro.send(None) == "suspended"
    clear(coro)
    assert repr(coro).startswith("<coroutine object AsyncBaseLitAPI.debug at ")
    assert (coro.cr_code, coro.cr_frame, coro.cr_await, coro.cr_running) == (None, None, None, False)
    assert inspect.getcoroutinestate(coro) == "CORO_CLOSED"
    for result in (outcome(coro.send, None), outcome(coro.throw, KeyError("k")), outcome(next, coro.__await__())):
        assert result[:2] == ("RuntimeError", "cannot reuse already awaited coroutine"), result
    assert coro.close() is None
    del coro
    gc.collect()
assert log == [], log  # clearing drops what was awaited without closing it, as for Python's own
print("ok")
""",
    )


def test_coroutine_names_accept_only_strings_and_cannot_be_deleted(run_python):
    check(
        run_python,
        """
class Label(str):
    pass
for make in (lambda: AsyncBaseLitAPI.predict(None, 1), lambda: Native().debug(1), lambda: Python().debug(1)):
    coro = make()
    results = [outcome(setattr, coro, attr, 42) for attr in ("__name__", "__qualname__")]
    results += [outcome(delattr, coro, attr) for attr in ("__name__", "__qualname__")]
    assert [r[:2] for r in results] == [
        ("TypeError", "__name__ must be set to a string object"),
        ("TypeError", "__qualname__ must be set to a string object"),
    ] * 2, results
    coro.__qualname__ = Label("renamed")
    assert repr(coro).startswith("<coroutine object renamed at ") and coro.__qualname__ == "renamed"
    coro.close()
print("ok")
""",
    )


def test_stop_iteration_leaving_a_coroutine_becomes_runtime_error(run_python):
    check(
        run_python,
        """
class Stopping(Native):
    def load_model(self):
        return next(iter(()))

class StoppingPython(Stopping):
    debug = python_debug

class AwaitStops:
    def __await__(self):
        raise StopIteration("from __await__")

class AsyncStop(Native):
    def load_model(self):
        raise StopAsyncIteration("async")

def send(cls):
    return outcome(cls().debug(1).send, None)

def awaited(cls):
    async def main():
        return await cls().debug(1)
    return outcome(asyncio.run, main())

def in_task(cls):
    async def main():
        return await asyncio.wait_for(asyncio.create_task(cls().debug(1)), 10)
    return outcome(asyncio.run, main())

for scenario in (send, awaited, in_task):
    native, python = scenario(Stopping), scenario(StoppingPython)
    assert native == python, (native, python)
    assert native == ("RuntimeError", "coroutine raised StopIteration", "StopIteration()", "StopIteration()")

def through_await(cls):
    api = cls()
    api.awaited = AwaitStops()
    return outcome(api.debug(1).send, None)

def stop_async_iteration(cls):
    return outcome(type("A", (AsyncStop, cls), {})().debug(1).send, None)

def thrown_before_start(cls):
    return outcome(cls().debug(1).throw, StopIteration("thrown"))

def thrown_at_await(cls):
    # No throw() to pass it on to: the exception arrives at the await itself.
    api, log = cls(), []
    api.awaited = Awaited(log)
    coro = api.debug(1)
    coro.send(None)
    return outcome(coro.throw, StopIteration("thrown")), inspect.getcoroutinestate(coro)

def raised_by_awaited_close(cls):
    api, log = cls(), []
    api.awaited = Awaited(log, close_raises=StopIteration("from close"))
    coro = api.debug(1)
    coro.send(None)
    return outcome(coro.close), log

for scenario in (through_await, stop_async_iteration, thrown_before_start, thrown_at_await, raised_by_awaited_close):
    compare(scenario)
print("ok")
""",
    )


def test_throw_makes_and_raises_the_exception_as_python_does(run_python):
    check(
        run_python,
        """
class FailingInit(Exception):
    def __init__(self, *args):
        raise OSError("init failed")

class NotAnException(Exception):
    def __new__(cls, *args):
        return 5

# Made afresh for each run: a raised exception keeps its traceback and context.
ARGUMENTS = [
    lambda: (),
    lambda: (KeyError, "k", None, None),
    lambda: (KeyError, ValueError("x")),
    lambda: (KeyError, KeyError("same")),
    lambda: (KeyError, (1, 2)),
    lambda: (KeyError, 5),
    lambda: (KeyError, None),
    lambda: (KeyError("k"), None),
    lambda: (KeyError("k"), 1),
    lambda: (1,),
    lambda: (KeyError, None, 5),
    lambda: (FailingInit, 1),
    lambda: (NotAnException,),
    lambda: (StopIteration(5),),
]

def thrown(args, started):
    def scenario(cls):
        api, log = cls(), []
        api.awaited = Awaited(log)
        coro = api.debug(1)
        if started:
            coro.send(None)
        result = outcome(coro.throw, *args())
        return result, inspect.getcoroutinestate(coro), outcome(coro.send, None), log
    scenario.__name__ = f"throw{args()!r} started={started}"
    return scenario

for args in ARGUMENTS:
    for started in (False, True):
        compare(thrown(args, started))

def inside_except(cls):
    coro = cls().debug(1)
    try:
        raise ZeroDivisionError
    except ZeroDivisionError:
        return outcome(coro.throw, KeyError("k"))

def passed_on(result):
    def scenario(cls):
        api, log = cls(), []
        api.awaited = Throwable(log, result)
        coro = api.debug(1)
        coro.send(None)
        return outcome(coro.throw, KeyError, "k", None), log, inspect.getcoroutinestate(coro)
    return scenario

def generator_exit(cls):
    # A coroutine closed by throw(GeneratorExit) closes what it awaits first.
    api, log = cls(), []
    api.awaited = Throwable(log, KeyError("unused"))
    coro = api.debug(1)
    coro.send(None)
    return outcome(coro.throw, GeneratorExit), log, inspect.getcoroutinestate(coro)

def awaited_twice(cls):
    api, log = cls(), []
    api.awaited = Awaited(log)
    coro = api.debug(1)
    coro.send(None)
    async def second_awaiter():
        return await coro
    return outcome(second_awaiter().send, None), inspect.getcoroutinestate(coro)

for scenario in (inside_except, passed_on(StopIteration(42)), passed_on(KeyError("k")), generator_exit, awaited_twice):
    compare(scenario)
print("ok")
""",
    )


def test_close_and_finalizer_close_what_a_suspended_coroutine_awaits(run_python):
    check(
        run_python,
        """
def closed(error):
    def scenario(cls):
        api, log = cls(), []
        api.awaited = Awaited(log, close_raises=error)
        coro = api.debug(1)
        first = outcome(coro.close)
        coro = api.debug(1)
        coro.send(None)
        return first, outcome(coro.close), outcome(coro.close), log, inspect.getcoroutinestate(coro)
    return scenario

def finalized(error):
    def scenario(cls):
        api, log = cls(), []
        api.awaited = Awaited(log, close_raises=error)
        coro = api.debug(1)
        coro.send(None)
        reported = []
        sys.unraisablehook = lambda report: reported.append(repr(report.exc_value))
        try:
            del coro
            gc.collect()
        finally:
            sys.unraisablehook = sys.__unraisablehook__
        return log, reported
    return scenario

for error in (None, KeyError("close"), GeneratorExit()):
    compare(closed(error))
    compare(finalized(error))
print("ok")
""",
    )


def test_coroutine_state_reads_as_python_on_each_interpreter(run_python):
    check(
        run_python,
        """
import io, traceback

def lifecycle(cls):
    api, log, states = cls(), [], []
    api.awaited = Awaited(log, rounds=2)
    coro = api.debug(1)
    class Watching(type(api)):
        async def predict(self, batch_info):
            states.append(inspect.getcoroutinestate(coro))
            return batch_info
    api.__class__ = Watching
    states.append(inspect.getcoroutinestate(coro))
    coro.send(None)
    states.append(inspect.getcoroutinestate(coro))
    coro.send(None)
    states.append(inspect.getcoroutinestate(coro))
    states.append(outcome(coro.send, None))
    states.append(inspect.getcoroutinestate(coro))
    return states

compare(lifecycle)

# The frame shown while the coroutine lives is an ordinary one that never ran.
class Sleeping(Native):
    async def decode_request(self, request):
        await asyncio.sleep(0)
coro = Sleeping().debug(1)
frame = coro.cr_frame
assert frame is coro.cr_frame and frame.f_code is coro.cr_code and frame.f_back is None
assert frame.f_globals is sys.modules["kestrava.serve.base"].__dict__
assert isinstance(frame.f_lineno, int) and not dict(frame.f_locals)
traceback.format_stack(frame)
async def main():
    task = asyncio.ensure_future(coro)
    await asyncio.sleep(0)
    stack = io.StringIO()
    task.print_stack(file=stack)
    text = repr(task)
    await task
    return text, stack.getvalue()
text, stack = asyncio.run(main())
assert "AsyncBaseLitAPI.debug()" in text and ", in debug" in stack, (text, stack)
assert coro.cr_frame is None
print("ok")
""",
    )


def test_functions_and_coroutines_take_weak_references(run_python):
    check(
        run_python,
        """
api = Native()
method = weakref.WeakMethod(api.debug)
assert method() == api.debug and method().__func__ is AsyncBaseLitAPI.debug
function = weakref.ref(BaseLitAPI.setup)
assert function() is BaseLitAPI.setup
del api
gc.collect()
assert method() is None

fired = []
coro = Native().debug(1)
ref = weakref.ref(coro, fired.append)
assert ref() is coro
coro.close()
del coro
assert ref() is None and fired == [ref]
print("ok")
""",
    )


def test_running_a_describing_code_object_raises_assertion_error(run_python):
    # The code objects only describe parameters; made into a function they must still be safe to run.
    check(
        run_python,
        """
import types
import kestrava.cli
for function in (kestrava.cli.main, BaseLitAPI.debug, AsyncBaseLitAPI.predict):
    assert outcome(exec, function.__code__, {})[0] in ("AssertionError", "TypeError")
    made = types.FunctionType(function.__code__, {})
    result = outcome(made, *range(function.__code__.co_argcount))
    if result[0] == "value":  # a coroutine function: the coroutine raises
        result = outcome(result[1].send, None)
    assert result[0] == "AssertionError", result
print("ok")
""",
    )


# Callers that only borrow what they call and pass (a staticmethod's, a partial's or a
# property's own call), and hooks that drop those last references while the native call runs.
# Each must end as the same code written in Python ends.
DROPPED_MID_CALL = {
    "function held only by a staticmethod": (
        """
from kestrava import RequestLitAPI
f = RequestLitAPI.__dict__["predict"]; del RequestLitAPI.predict
sm = staticmethod(f); del f
class Batch(dict):
    def keys(self):
        sm.__init__(None)
        return ["a"]
class Api: file_keyword = "request"
print(sm(Api(), Batch(a=1)))
""",
        "1\n{'a': 1}\n",
    ),
    "function held only by a property": (
        """
import kestrava.cli
f = kestrava.cli.__dict__.pop("load_api_module")
class Name(str):
    load = property(f)
    def __contains__(self, item):
        Name.load.__init__(None)
        return str.__contains__(self, item)
del f
print(Name("json.dumps").load.__name__)
""",
        "dumps\n",
    ),
    "arguments held only by a partial, by position": (
        """
import functools
from kestrava import RequestLitAPI
class Api: file_keyword = "request"
class Batch(dict):
    def keys(self):
        p.__setstate__((print, (), {}, None))
        return ["a", "b"]
p = functools.partial(RequestLitAPI.predict, Api(), Batch(a=1, b=2))
print(p())
""",
        "1\n2\n{'a': 1, 'b': 2}\n",
    ),
    "function and self held only by a partial, the rest by keyword": (
        """
import functools
from kestrava import RequestLitAPI
class Api: file_keyword = "request"
class Batch(dict):
    def keys(self):
        p.__setstate__((print, (), {}, None))
        return ["a"]
f = RequestLitAPI.__dict__["predict"]; del RequestLitAPI.predict
p = functools.partial(f, Api()); del f
print(p(batch_info=Batch(a=1)))
""",
        "1\n{'a': 1}\n",
    ),
    "coroutine held only by a partial of its send": (
        """
import functools
class It:
    __iter__ = lambda self: self
    def __next__(self):
        p.__setstate__((print, (), {}, None))
        return "yielded"
class Aw: __await__ = lambda self: It()
class Api(AsyncBaseLitAPI):
    load_model = lambda self: None
    decode_request = lambda self, r: Aw()
    predict = encode_response = None
p = functools.partial(Api().debug("req").send, None)
print(p())
""",
        "yielded\n",
    ),
    "coroutine closed by the lookup of the awaited object's throw": (
        """
class It:
    __iter__ = lambda self: self; __next__ = lambda self: "yielded"
    @property
    def throw(self):
        coro.close()
        def throw(*a): raise StopIteration(7)
        return throw
class Aw: __await__ = lambda self: It()
class Api(AsyncBaseLitAPI):
    load_model = lambda self: None
    decode_request = lambda self, r: Aw()
    predict = encode_response = None
coro = Api().debug("req"); coro.send(None)
print(outcome(coro.throw, ValueError)[:2])
""",
        "('RuntimeError', 'cannot reuse already awaited coroutine')\n",
    ),
}


@pytest.mark.parametrize("code, expected", DROPPED_MID_CALL.values(), ids=DROPPED_MID_CALL.keys())
def test_a_native_call_keeps_alive_what_it_uses(run_python, code, expected):
    check(run_python, code, expected)


# The interpreter's own guarantees for its functions and coroutines, which the runtime owes too:
# it owns every argument before anything can run Python code, it makes the checks of `await`
# in their order and with their messages, an optional part of an error message never replaces
# the error, and any depth of nesting frees.
INTERPRETER_GUARANTEES = {
    "arguments owned before binding allocates": (
        """
import functools
class Marker: pass
p = functools.partial(BaseLitAPI.__init__, Marker(), None, "/p", *[Marker() for _ in range(25)])
q = functools.partial(BaseLitAPI.__init__, Marker(), Marker())
class Cycle:
    def __del__(self):
        p.__setstate__((print, (), {}, None))   # drops the partials' stored arguments
        q.__setstate__((print, (), {}, None))
gc.set_threshold(1); gc.collect()
c = Cycle(); c.me = c; del c                   # collected at the next container allocation,
try:                                           # ... which binding makes (**kwargs, *args)
    p(1)
except TypeError:
    print("TypeError")
c = Cycle(); c.me = c; del c
try:
    q(api_path=Marker())
except TypeError:
    print("TypeError")
print("survived")
""",
        "TypeError\nTypeError\nsurvived\n",
    ),
    "keywords compared and collected as the interpreter does": (
        """
class Matching(str):                           # equal to every parameter name
    __eq__ = lambda self, other: True
    __hash__ = str.__hash__
class Renaming(str):
    hashed = 0
    def __hash__(self):                        # the second time, inside binding,
        Renaming.hashed += 1                   # the call's own arguments go
        if Renaming.hashed == 2:
            p.__setstate__((print, (), {}, None))
        return str.__hash__(self)
import functools
class Concrete(BaseLitAPI):
    load_model = decode_request = predict = encode_response = lambda *args: None
p = functools.partial(BaseLitAPI.__init__, object.__new__(Concrete))
def twin(self, request, device="cpu"): pass
twin.__qualname__ = "BaseLitAPI.debug"
for kw in ({Matching("zzz"): 1}, {"dev\\udc80ice": 1}, {"devise": 1}):
    assert outcome(lambda: BaseLitAPI.debug(None, 1, **kw)) == outcome(lambda: twin(None, 1, **kw)), kw
# hashed twice, as by Python's own call: for the dict display, and into **kwargs
print(outcome(lambda: p("m", "/p", **{Renaming("extra"): 1}))[:2], Renaming.hashed)
print(outcome(lambda: BaseLitAPI.debug(None, 1, **{"dev\\udc80ice": 1}))[:2])
""",
        "('TypeError', \"LitAPI.__init__() got an unexpected keyword argument 'extra'\") 2\n"
        "('TypeError', \"BaseLitAPI.debug() got an unexpected keyword argument 'dev\\udc80ice'\")\n",
    ),
    "files that debug opened are closed however the params fail": (
        """
import os, tempfile
from kestrava.serve.filebase import RequestLitAPI
folder = tempfile.mkdtemp()
with open(os.path.join(folder, "a.npy"), "wb") as f:
    f.write(b"\\x93NUMPY")
class Api(RequestLitAPI):
    def load_model(self): pass
    def predict(self, x): return x
    def encode_response(self, x): return x
for failing_call in (1, 2):
    class Params(dict):
        calls = 0
        def items(self):
            Params.calls += 1
            if Params.calls == failing_call: raise KeyboardInterrupt
            return super().items()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        print(outcome(Api(model_path="m").debug, None, [os.path.join(folder, "a.npy")], Params(note="n"))[0])
        gc.collect()
    print([str(w.message) for w in caught])
""",
        "KeyboardInterrupt\n[]\nKeyboardInterrupt\n[]\n",
    ),
    "chains of a million coroutines and of their wrappers free": (
        """
warnings.simplefilter("ignore")
for wrap in (False, True):
    c = None
    for i in range(1_000_000):
        c = AsyncBaseLitAPI.debug(None, c)
        if wrap:
            c = c.__await__()
    del c
    print("freed")
""",
        "freed\nfreed\n",
    ),
}


@pytest.mark.parametrize("code, expected", INTERPRETER_GUARANTEES.values(), ids=INTERPRETER_GUARANTEES.keys())
def test_native_calls_keep_the_interpreters_guarantees(run_python, code, expected):
    check(run_python, code, expected)


def test_await_makes_the_interpreters_checks_and_observers_read_as_for_python(run_python):
    check(
        run_python,
        """
import types

@types.coroutine
def pause():
    yield "paused"
    return "paused result"

async def python_coroutine():
    return await pause()

def suspended(make):
    coro = make()
    coro.send(None)
    return coro

class ReturnsFromAwait:
    def __init__(self, result):
        self.result = result
    def __await__(self):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result

class Observer:
    '''An awaited iterator that records what the coroutine driving it shows meanwhile.'''
    def __init__(self, states):
        self.states, self.coro = states, None
    def look(self, where):
        c = self.coro
        if where == "next" and sys.version_info[:2] == (3, 12) and isinstance(c, types.CoroutineType):
            # 3.12 reads a Python coroutine's cr_await while it runs a send from a stale
            # instruction and can crash (CPython's own fault); None is what it shows there on
            # every other version.
            awaited = "NoneType"
        else:
            awaited = type(c.cr_await).__name__
        self.states.append((where, c.cr_running, awaited, getattr(c, "cr_suspended", None),
                            inspect.getcoroutinestate(c)))
    def __await__(self):
        return self
    def __iter__(self):
        return self
    def __next__(self):
        self.look("next")
        return "suspended"
    def throw(self, *args):
        self.look("throw")
        raise StopIteration("thrown")
    def close(self):
        self.look("close")

# What `await` is given, made anew for each side. The awaited coroutines are the twin's own
# kind: a Python coroutine on the Python side, a native one on the native side.
AWAITED = {
    "coroutine suspended in its own await": lambda cls: suspended(python_coroutine),
    "same-kind coroutine suspended in its own await": lambda cls: suspended(lambda: cls().debug(1)),
    "finished coroutine": lambda cls: (lambda c: (outcome(c.send, None), c)[1])(python_coroutine()),
    "new coroutine": lambda cls: python_coroutine(),
    "types.coroutine generator": lambda cls: pause(),
    "__await__ returns a types.coroutine generator": lambda cls: ReturnsFromAwait(pause()),
    "__await__ returns a coroutine": lambda cls: ReturnsFromAwait(python_coroutine()),
    "__await__ returns a same-kind coroutine": lambda cls: ReturnsFromAwait(cls.predict(cls(), 1)),
    "__await__ returns a generator": lambda cls: ReturnsFromAwait(iter([1, 2])),
    "__await__ returns a non-iterator": lambda cls: ReturnsFromAwait(42),
    "__await__ raises": lambda cls: ReturnsFromAwait(KeyError("k")),
    "not awaitable": lambda cls: 42,
}

def awaiting(make):
    def scenario(cls):
        api = cls()
        api.awaited = make(cls)
        coro = api.debug(1)
        results = [outcome(coro.send, None) for _ in range(3)]
        coro.close()
        return results
    scenario.__name__ = make.__name__
    return scenario

for name, make in AWAITED.items():
    native, python = awaiting(make)(Native), awaiting(make)(Python)
    assert native == python, (name, native, python)

# Only `await` refuses a coroutine that something else awaits already; __await__() does not.
for cls in (Native, Python):
    assert type(suspended(lambda: cls().debug(1)).__await__()).__name__ == "coroutine_wrapper", cls

def observed(drive):
    def scenario(cls):
        api, states = cls(), []
        api.awaited = observer = Observer(states)
        coro = observer.coro = api.debug(1)
        states.append(outcome(coro.send, None))
        states.append(("between", coro.cr_running, type(coro.cr_await).__name__))
        states.append(outcome(drive, coro))
        states.append(("after", coro.cr_running, type(coro.cr_await).__name__, inspect.getcoroutinestate(coro)))
        return states
    return scenario

for drive in (lambda c: c.send(None), lambda c: c.throw(ValueError("v")), lambda c: c.close()):
    compare(observed(drive))
print("ok")
""",
    )


def test_describing_code_objects_are_valid_for_the_interpreter(run_python):
    # Any describing code object can be made into a function and run: its stack never goes below
    # empty nor above co_stacksize. On 3.10 a coroutine's frame starts with the value sent pushed.
    check(
        run_python,
        """
import dis, types
import kestrava, kestrava.cli, kestrava.run, kestrava.serve.debug_utils, kestrava.serve.filebase
import kestrava.serve.nnfilebase

def native_functions():
    for module_name, module in list(sys.modules.items()):
        if module_name.startswith("kestrava"):
            for value in vars(module).values():
                for candidate in [value, *(vars(value).values() if isinstance(value, type) else ())]:
                    if type(candidate) is type(BaseLitAPI.debug):
                        yield candidate

checked = set()
for function in native_functions():
    code = function.__code__
    if code in checked:
        continue
    checked.add(code)
    depth = deepest = 1 if sys.version_info < (3, 11) and code.co_flags & inspect.CO_COROUTINE else 0
    for instruction in dis.get_instructions(code):
        depth += dis.stack_effect(instruction.opcode, instruction.arg)
        assert depth >= 0, (function, instruction)
        deepest = max(deepest, depth)
    assert deepest <= code.co_stacksize, (function, deepest, code.co_stacksize)
    made = types.FunctionType(code, {})
    result = outcome(made, *range(code.co_argcount))
    if result[0] == "value":
        result = outcome(result[1].send, None)
    assert result[0] == "AssertionError", (function, result)
assert len(checked) > 20, len(checked)
print("ok")
""",
    )


def test_throw_and_close_reaching_a_coroutine_while_it_passes_one_on(run_python):
    # Before 3.13 the interpreter passes such a throw() or close() on to the awaited object again,
    # and then refuses to resume a running coroutine; 3.13 refuses at once.
    check(
        run_python,
        """
class Reentrant:
    '''Awaited; from its __next__, throw() or close() it drives the coroutine awaiting it once more.'''
    def __init__(self, log, where, again):
        self.log, self.where, self.again, self.coro, self.inside = log, where, again, None, False
    def __await__(self):
        return self
    def __iter__(self):
        return self
    def __next__(self):
        self.log.append("next")
        return self.drive_again("next") or "suspended"
    def throw(self, exc):
        self.log.append(("throw", type(exc).__name__))
        if not self.drive_again("throw"):
            raise exc
        return "thrown"
    def close(self):
        self.log.append("close")
        self.drive_again("close")
    def drive_again(self, where):
        if where != self.where or self.inside:
            return None
        self.inside = True
        self.log.append(("again", outcome(self.again, self.coro)[:2]))
        self.inside = False
        return "after"

DRIVES = {"send": lambda c: c.send(None), "throw": lambda c: c.throw(KeyError("k")), "close": lambda c: c.close()}

for where in ("next", "throw", "close"):
    for again in DRIVES.values():
        for drive in DRIVES.values():
            def scenario(cls):
                log = []
                api = cls()
                api.awaited = awaited = Reentrant(log, where, again)
                coro = awaited.coro = api.debug(1)
                log += [outcome(coro.send, None), outcome(drive, coro), outcome(coro.close)]
                return log
            compare(scenario)
print("ok")
""",
    )
