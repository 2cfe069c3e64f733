"""Hostile Python programs against every native entry point of the package.

    python tests/fuzz_driver.py GROUP --seconds 20 --seed 0 [--skip N] [--only NAME]

Hypothesis writes short programs (a few statements of Python source) that call the package's
functions and methods, its coroutines, the function objects' attributes, its runtime types and
its module finder with hostile arguments. Every program runs in a fork of this process, so a
program that kills its interpreter kills only the fork, and hypothesis shrinks a crash like any
other failure. A program fails when its fork dies by a signal or exits abnormally, hangs, or
meets a SystemError (raised, chained or unraisable); any other exception is an ordinary outcome.

Programs also drop references mid-call: they register release actions (on_drop) that let go of
what the native caller holds, and hostile objects made with `drops` run those actions whenever
the native code calls into them (see "Dropping references mid-call" below).

Prints one JSON object per line: {"event": "target", ...} before each target,
{"event": "finding", ...} for each distinct failure (with the seconds and programs it took to
meet it first) and {"event": "end"} at the end. A
finding's program runs on its own after `from fuzz_driver import *` with tests/ on sys.path,
which is also how the helpers below (Str, Obj, Api, raises, ...) are meant to be read.

Importing this module replaces litserve.LitServer with a stub and refuses to bind sockets, so
no program can start a server.
"""

import argparse
import asyncio
import copy  # noqa: F401 - copy, functools, pickle and weakref are for the programs
import functools  # noqa: F401
import gc
import importlib
import inspect
import io
import json
import os
import pickle
import re
import select
import signal
import socket
import sys
import tempfile
import time
import types
import warnings
import weakref
import zlib
from io import BytesIO

import litserve
from starlette.datastructures import FormData, UploadFile

import kestrava
import kestrava.cli
import kestrava.run
import kestrava.serve
import kestrava.serve.base
import kestrava.serve.debug_utils
import kestrava.serve.filebase
import kestrava.serve.nnfilebase
from kestrava.serve.base import AsyncBaseLitAPI, BaseLitAPI
from kestrava.serve.filebase import MultiFileLitAPI, RequestLitAPI
from kestrava.serve.nnfilebase import NNRequestLitAPI

MODULES = (
    "kestrava",
    "kestrava.serve",
    "kestrava.serve.base",
    "kestrava.serve.filebase",
    "kestrava.serve.nnfilebase",
    "kestrava.serve.debug_utils",
    "kestrava.run",
    "kestrava.cli",
)

# ---------------------------------------------------------------------------------------------
# Nothing a program does may serve or listen.


class StubServer:
    """Stands in for litserve.LitServer: takes anything, serves nothing."""

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs
        self.app = None

    def run(self, *args, **kwargs):
        return None


def _refuse_sockets(*args, **kwargs):
    raise OSError("programs of the fuzz driver open no listening sockets")


litserve.LitServer = StubServer
socket.socket.bind = _refuse_sockets
socket.socket.listen = _refuse_sockets

# ---------------------------------------------------------------------------------------------
# Helpers the programs are written with.

# Attribute names that are read as data rather than called: a behaviour there becomes a property.
DATA_NAMES = frozenset(
    "filename file closed raw _file stream file_keyword model device model_path api_path "
    "content_type headers size name mode app spec".split()
)


class Behaviour:
    """What a hostile method or attribute does. Calling a behaviour runs it without an object."""

    def run(self, obj, name, args, kwargs):
        raise NotImplementedError

    def method(self, name):
        behaviour = self

        def method(obj, *args, **kwargs):
            return behaviour.run(obj, name, args, kwargs)

        method.__name__ = name if name.isidentifier() else "method"
        return method

    def attribute(self, name):
        return property(lambda obj: self.run(obj, name, (), {}))

    def __call__(self, *args, **kwargs):
        return self.run(None, "__call__", args, kwargs)


class raises(Behaviour):
    def __init__(self, exc):
        self.exc = exc

    def run(self, obj, name, args, kwargs):
        raise self.exc

    def __repr__(self):
        return f"raises({getattr(self.exc, '__name__', self.exc)!r})"


class returns(Behaviour):
    def __init__(self, value):
        self.value = value

    def run(self, obj, name, args, kwargs):
        return self.value


class passes(Behaviour):
    """Returns its first argument, or None."""

    def run(self, obj, name, args, kwargs):
        return args[0] if args else None


class steps(Behaviour):
    """Returns the values one call after another, then raises StopIteration."""

    def __init__(self, *values):
        self.values = list(values)

    def run(self, obj, name, args, kwargs):
        if not self.values:
            raise StopIteration
        return self.values.pop(0)


class yields(Behaviour):
    """Returns a fresh iterator over the values on every call (a finite __iter__ or __await__)."""

    def __init__(self, *values):
        self.values = values

    def run(self, obj, name, args, kwargs):
        return iter(self.values)


class recurse(Behaviour):
    """Calls the same attribute again, until the interpreter's recursion limit stops it."""

    def run(self, obj, name, args, kwargs):
        if obj is None:
            return self(*args, **kwargs)
        return getattr(obj, name)(*args, **kwargs)

    def attribute(self, name):
        return property(lambda obj: getattr(obj, name))


class async_returns(Behaviour):
    def __init__(self, value):
        self.value = value

    def run(self, obj, name, args, kwargs):
        async def hook():
            return self.value

        return hook()


class async_raises(Behaviour):
    def __init__(self, exc):
        self.exc = exc

    def run(self, obj, name, args, kwargs):
        async def hook():
            raise self.exc

        return hook()


class awaits(Behaviour):
    """An async method that returns `await awaitable`."""

    def __init__(self, awaitable):
        self.awaitable = awaitable

    def run(self, obj, name, args, kwargs):
        async def hook():
            return await self.awaitable

        return hook()


class Pause:
    """Awaitable: yields `value` `times` times, then raises `exc` or returns `result`. With
    `absorb`, an exception thrown in is swallowed once and the awaiting goes on."""

    def __init__(self, times=1, value=None, result=None, exc=None, absorb=False):
        self.times, self.value, self.result, self.exc, self.absorb = times, value, result, exc, absorb

    def __await__(self):
        absorb = self.absorb
        for _ in range(self.times):
            try:
                yield self.value
            except BaseException:
                if not absorb:
                    raise
                absorb = False
        if self.exc is not None:
            raise self.exc
        return self.result


def _klass(base, name, members):
    namespace = {}
    for attr, member in members.items():
        if isinstance(member, Behaviour):
            namespace[attr] = member.attribute(attr) if attr in DATA_NAMES else member.method(attr)
        else:
            namespace[attr] = member
    return type(name, (base,), namespace)


def Str(text="", **members):
    """A str subclass whose named methods behave as given."""
    return _klass(str, "Str", members)(text)


def Bytes(data=b"", **members):
    return _klass(bytes, "Bytes", members)(data)


def Dict(items=None, **members):
    return _klass(dict, "Dict", members)(items or {})


def List(items=(), **members):
    return _klass(list, "List", members)(items)


def Tuple(items=(), **members):
    return _klass(tuple, "Tuple", members)(items)


def Obj(**members):
    """An object with exactly the named members."""
    return _klass(object, "Obj", members)()


def Api(base, *args, **members):
    """An instance of a subclass of `base` (one of the service classes). Hooks and behaviours
    go on the subclass, plain values on the instance after __init__(*args) (when it succeeds);
    abstract hooks that are not named pass their argument on."""
    namespace = {}
    attributes = {}
    for name, member in members.items():
        if isinstance(member, Behaviour) or callable(member):
            namespace[name] = member
        else:
            attributes[name] = member
    for name in getattr(base, "__abstractmethods__", ()):
        if name not in namespace:
            coroutine = inspect.iscoroutinefunction(getattr(base, name))
            namespace[name] = awaits(Pause(0)) if coroutine else passes()
    cls = _klass(base, base.__name__, namespace)
    try:
        obj = cls(*args)
    except BaseException:
        obj = object.__new__(cls)
    for name, value in attributes.items():
        try:
            setattr(obj, name, value)
        except BaseException:
            pass
    return obj


def npy(data=b"\x93NUMPY fuzz"):
    """The path of a small file ending in .npy in the working directory."""
    path = f"fuzz_{zlib.crc32(data):08x}.npy"
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(data)
    return path


_opened = []  # files the programs open stay open until the program ends


def opened(data=b"\x93NUMPY fuzz"):
    """An open binary file (BufferedReader over FileIO)."""
    f = open(npy(data), "rb")
    _opened.append(f)
    return f


def closed(f):
    f.close()
    return f


def buffered(data=b""):
    """A BufferedReader whose raw stream is not a FileIO."""
    return io.BufferedReader(io.BytesIO(data))


def spooled(data=b"", **members):
    """A SpooledTemporaryFile holding `data`; members replace its attributes (such as _file)."""
    f = tempfile.SpooledTemporaryFile()
    f.write(data)
    f.seek(0)
    for name, value in members.items():
        setattr(f, name, value)
    return f


def tb():
    """A traceback object."""
    try:
        raise ValueError("for its traceback")
    except ValueError as e:
        return e.__traceback__


def module(name, **attributes):
    m = types.ModuleType(name)
    for key, value in attributes.items():
        setattr(m, key, value)
    return m


def importer():
    """The package's module finder, as installed on sys.meta_path."""
    for finder in sys.meta_path:
        if type(finder).__module__ == "kestrava":
            return finder
    return None


def native_coro():
    """An unstarted native coroutine with nothing to await."""
    return AsyncBaseLitAPI.decode_request(None, None)


async def awaiting(awaitable):
    return await awaitable


async def in_task(awaitable):
    return await asyncio.ensure_future(awaitable)


def drive(obj, limit=8):
    """Sends None into a coroutine-like object until it stops (at most `limit` times), then
    closes it."""
    try:
        for _ in range(limit):
            obj.send(None)
    finally:
        close = getattr(obj, "close", None)
        if close is not None:
            close()


# ---------------------------------------------------------------------------------------------
# Dropping references mid-call. A program registers release actions (on_drop) that let go of what
# a native call is using: the staticmethod, partial or property holding the function, the class
# attribute, the containers passed in, the coroutine being driven. Hostile objects made with
# `drops` run every registered action whenever the native code calls into them.

_drop_actions = []
_report_system_error = [None]  # set in the fork: release actions swallow their exceptions


def on_drop(*actions):
    _drop_actions.extend(actions)


def release():
    """Runs every registered release action; what they raise goes no further."""
    for action in list(_drop_actions):
        try:
            action()
        except BaseException as exc:  # noqa: B036 - the native caller must see the object gone, not an error
            found = _system_error_in(exc)
            if found is not None and _report_system_error[0] is not None:
                _report_system_error[0](_describe(found), "release action")
            del exc


def _weakly(obj):
    """A weak reference to the object when it takes one, else a strong one, as a callable."""
    try:
        return weakref.ref(obj)
    except TypeError:
        return lambda: obj


def clears(obj):
    """An action that empties a list, dict, set or bytearray with its base type's own clear."""
    ref = _weakly(obj)

    def action():
        target = ref()
        for base in (list, dict, set, bytearray):
            if isinstance(target, base):
                base.clear(target)
                return

    return action


def closes(obj):
    """An action that closes a coroutine (or its await wrapper) without keeping it alive."""
    ref = _weakly(obj)
    return lambda: ref() is not None and ref().close()


def resumes(obj):
    """An action that sends None into a coroutine (or its await wrapper)."""
    ref = _weakly(obj)
    return lambda: ref() is not None and ref().send(None)


def passed(container):
    """Registers clearing the container as a release action, and returns it."""
    on_drop(clears(container))
    return container


def _owner_of(method, obj, name):
    for klass in type(obj).__mro__:
        if vars(klass).get(name) is method:
            return klass
    return type(obj)


class drops(Behaviour):
    """Runs the release actions, then behaves as `then` (a behaviour or a value to return);
    without one as the base type's own method, so the object goes on working. With lookup=True
    the release runs when the method is looked up, before it is called."""

    def __init__(self, then=None, lookup=False):
        self.then, self.lookup = then, lookup

    def _inherited(self, owner, obj, name):
        return getattr(super(owner, obj), name)

    def run(self, obj, name, args, kwargs):
        release()
        if isinstance(self.then, Behaviour):
            return self.then.run(obj, name, args, kwargs)
        return self.then

    def method(self, name):
        behaviour = self

        def method(obj, *args, **kwargs):
            if behaviour.then is not None or obj is None:
                return behaviour.run(obj, name, args, kwargs)
            release()
            return behaviour._inherited(_owner_of(method, obj, name), obj, name)(*args, **kwargs)

        method.__name__ = name if name.isidentifier() else "method"
        if not self.lookup:
            return method

        def looked_up(obj):
            release()
            if behaviour.then is None:
                return behaviour._inherited(_owner_of(prop, obj, name), obj, name)
            if isinstance(behaviour.then, Behaviour):
                return behaviour.then.method(name).__get__(obj)
            return behaviour.then

        prop = property(looked_up)
        return prop

    def attribute(self, name):
        behaviour = self

        def get(obj):
            release()
            if behaviour.then is None:
                return behaviour._inherited(_owner_of(prop, obj, name), obj, name)
            if isinstance(behaviour.then, Behaviour):
                return behaviour.then.run(obj, name, (), {})
            return behaviour.then

        prop = property(get)
        return prop


def detach(expr):
    """The native function that `expr` names, taken out of every module and class of the
    package that holds it: whatever the program then puts it in is its only owner."""
    parts = expr.split(".")
    owner = None
    for i in range(len(parts) - 1, 0, -1):
        if ".".join(parts[:i]) in sys.modules:
            owner = sys.modules[".".join(parts[:i])]
            for part in parts[i:-1]:
                owner = getattr(owner, part)
            break
    fn = _unwrap(vars(owner)[parts[-1]])
    for name in MODULES:
        mod = sys.modules[name]
        holders = [mod] + [value for value in vars(mod).values() if isinstance(value, type)]
        for holder in holders:
            for attr, value in list(vars(holder).items()):
                if _unwrap(value) is fn:
                    delattr(holder, attr)
    return fn


class Service(BaseLitAPI):
    """A complete service class for the command line to load."""

    def load_model(self):
        return None

    def decode_request(self, request):
        return request

    def predict(self, batch_info):
        return batch_info

    def encode_response(self, predictions_info):
        return predictions_info


SERVICE = Service()
NOT_A_SERVICE = 3

# ---------------------------------------------------------------------------------------------
# What is fuzzed: found by introspection, so new functions are covered.

FunctionType = type(BaseLitAPI.debug)


def _unwrap(obj):
    return obj.__func__ if isinstance(obj, (staticmethod, classmethod)) else obj


def native_functions():
    """(expression, function) for every native function a module of the package defines, and
    every native method of the classes it defines."""
    found = []
    for name in MODULES:
        mod = importlib.import_module(name)
        for attr, obj in sorted(vars(mod).items()):
            obj = _unwrap(obj)
            if isinstance(obj, FunctionType) and obj.__module__ == name:
                found.append((f"{name}.{attr}", obj))
            elif isinstance(obj, type) and obj.__module__ == name:
                for method, fn in sorted(vars(obj).items()):
                    if isinstance(_unwrap(fn), FunctionType):
                        found.append((f"{name}.{attr}.{method}", _unwrap(fn)))
    return found


def signature(fn):
    """What the strategies read of a function, without a reference to it: in the forks the
    package's own modules and classes must be the function's only owners (see detach)."""
    code = types.SimpleNamespace(co_varnames=fn.__code__.co_varnames, co_argcount=fn.__code__.co_argcount,
                                 co_kwonlyargcount=fn.__code__.co_kwonlyargcount)
    return types.SimpleNamespace(__name__=fn.__name__, __code__=code, __defaults__=fn.__defaults__)


def runtime_type_sources():
    """Expressions for an object of each of the runtime's own types."""
    return [
        "kestrava.serve.base.BaseLitAPI.debug",
        "native_coro()",
        "native_coro().__await__()",
        "importer()",
    ]


SERVICE_CLASSES = ("BaseLitAPI", "AsyncBaseLitAPI", "RequestLitAPI", "MultiFileLitAPI", "NNRequestLitAPI")

# ---------------------------------------------------------------------------------------------
# Strategies: each draws Python source.


def strategies():
    from hypothesis import strategies as st

    def opaque(strategy):
        # Hypothesis builds the repr of a strategy out of its parts' reprs; these strategies
        # nest one another so often that the full repr would take gigabytes.
        @st.composite
        def value(draw):
            return draw(strategy)

        return value()

    functions = [(expr, signature(fn)) for expr, fn in native_functions()]
    native_exprs = [expr for expr, _ in functions]
    exceptions = st.sampled_from(
        "ValueError KeyError TypeError StopIteration StopAsyncIteration RecursionError KeyboardInterrupt "
        "GeneratorExit SystemExit AttributeError ImportError OSError".split()
    )
    exception_values = st.one_of(exceptions, exceptions.map(lambda e: f"{e}('x')"))
    texts = st.text(max_size=6).map(repr)
    names = st.sampled_from(
        ["'a.b'", "'a.b.c'", "'.'", "''", "'a.'", "'.a'", "'x.npy'", "'request'", "'filenames'",
         "'kestrava.cli'", "'kestrava.serve.base'", "'kestrava'", "'fuzz_driver.Service'",
         "'fuzz_driver.SERVICE'", "'fuzz_driver.NOT_A_SERVICE'", "'fuzz_driver.nope'", "'nope.Nope'",
         "'kestrava.serve.base.BaseLitAPI'", "'json.JSONDecoder'", "'\\udc80.x'", "'__main__'", "'auto'",
         "'[0, 1]'", "'/predict'", "'cpu'"]
    )
    literals = st.sampled_from(
        ["None", "True", "0", "-1", "2**64", "1.5", "float('nan')", "b''", "b'ab'", "bytearray(b'ab')",
         "memoryview(b'ab')", "...", "NotImplemented", "object()", "int", "str", "dict", "list",
         "ValueError('x')", "ValueError", "StopIteration(7)", "tb()", "npy()", "BytesIO(b'xy')",
         "closed(BytesIO(b'xy'))", "buffered(b'ab\\ncd')", "opened()", "closed(opened())", "spooled(b'ab')",
         "native_coro()", "native_coro().__await__()", "importer()", "SERVICE", "Api(BaseLitAPI)",
         "FormData([('request', UploadFile(BytesIO(b'x'), filename='f')), ('k', 'v')])",
         "UploadFile(BytesIO(b'x'), filename='f')", "module('kestrava.cli')"]
        + list(SERVICE_CLASSES)
    )
    leaves = st.one_of(
        literals, names, texts, st.integers().map(repr), st.binary(max_size=6).map(repr),
        st.sampled_from(native_exprs),
    )

    wrong = st.sampled_from(["returns([])", "returns(())", "returns(1)", "returns(None)", "returns(['a'])",
                             "returns(('a', 'b'))", "returns(Str('x'))", "raises(ValueError)", "raises(StopIteration)",
                             "recurse()", "returns({})", "returns(b'')", "returns(iter([]))"])

    def drop_behaviour(values):
        """Behaviours that run the program's release actions first (see drops)."""
        return st.one_of(
            st.sampled_from(["drops()", "drops(lookup=True)"]),
            wrong.map(lambda w: f"drops({w})"),
            wrong.map(lambda w: f"drops({w}, lookup=True)"),
            values.map(lambda v: f"drops(returns({v}))"),
        )

    def members(values, allowed, extra_behaviours=()):
        behaviour = st.one_of(
            drop_behaviour(values),
            wrong,
            exception_values.map(lambda e: f"raises({e})"),
            values.map(lambda v: f"returns({v})"),
            st.lists(values, max_size=3).map(lambda vs: f"steps({', '.join(vs)})"),
            st.lists(values, max_size=3).map(lambda vs: f"yields({', '.join(vs)})"),
            st.just("recurse()"),
            st.just("passes()"),
            st.sampled_from(native_exprs),
            values,
            *extra_behaviours,
        )
        return st.dictionaries(st.sampled_from(allowed), behaviour, max_size=3).map(
            lambda d: "".join(f", {k}={v}" for k, v in d.items())
        )

    str_names = ["split", "strip", "endswith", "startswith", "join", "__eq__", "__ne__", "__hash__",
                 "__contains__", "__iter__", "__str__", "__len__", "__getitem__", "encode", "rsplit",
                 "__format__", "__repr__", "replace"]
    dict_names = ["keys", "get", "getlist", "items", "values", "__getitem__", "__iter__", "__len__",
                  "__contains__", "__eq__", "__setitem__", "copy"]
    list_names = ["__iter__", "__getitem__", "__len__", "__contains__", "__eq__", "append", "insert",
                  "__add__", "__radd__", "index"]
    obj_names = sorted(set(str_names + dict_names + list_names) | {
        "filename", "file", "read", "readline", "closed", "raw", "_file", "eval", "stream", "__await__",
        "__call__", "__bool__", "__index__", "__int__", "__length_hint__", "__fspath__", "__next__", "send",
        "throw", "close", "__hash__", "__radd__", "__iadd__", "file_keyword", "__getattr__"})
    hook_names = ["load_model", "decode_request", "predict", "encode_response", "setup", "parser",
                  "preprocess", "forward", "postprocess", "file_keyword", "model_path", "batch", "unbatch",
                  "debug", "stream", "__getattr__"]

    def extend(inner):
        values = opaque(inner)
        chunk = st.one_of(values, st.sampled_from(["b'ab'", "bytearray(b'c')", "memoryview(b'de')", "'s'", "1",
                                                   "Obj(__radd__=returns(b'r'))", "Obj(__add__=raises(TypeError))",
                                                   "Bytes(b'q', __add__=raises(ValueError))"]))
        file_like = st.one_of(
            st.sampled_from(["BytesIO(b'ab\\ncd')", "closed(BytesIO(b'x'))", "buffered(b'ab')", "opened()",
                             "closed(opened())", "spooled(b'ab')", "spooled(b'ab', _file=BytesIO(b'z'))"]),
            st.lists(chunk, max_size=3).map(lambda cs: f"[{', '.join(cs)}]"),
            members(chunk, ["__iter__", "read", "closed", "raw", "_file", "__next__"]).map(lambda m: f"Obj({m[2:]})"),
            st.tuples(st.lists(chunk, max_size=3), members(values, ["closed", "raw", "_file", "read"]))
            .map(lambda t: f"spooled(b''{t[1]})" if not t[0] else f"Obj(__iter__=yields({', '.join(t[0])}){t[1]})"),
        )
        upload = st.one_of(
            st.tuples(values, file_like).map(lambda t: f"Obj(filename={t[0]}, file={t[1]})"),
            st.tuples(file_like, members(values, ["filename", "file", "__getattr__"]))
            .map(lambda t: f"Obj(file={t[0]}{t[1]})"),
            file_like.map(lambda f: f"UploadFile({f}, filename='f')"),
        )
        form = st.one_of(
            st.tuples(st.lists(st.tuples(st.one_of(names, values), st.one_of(upload, values)), max_size=3),
                      members(values, dict_names))
            .map(lambda t: f"Dict({{{', '.join(f'{k}: {v}' for k, v in t[0])}}}{t[1]})"),
            st.lists(st.tuples(st.sampled_from(["'request'", "'k'", "'filenames'"]), st.one_of(upload, values)),
                     max_size=3).map(lambda kv: f"FormData([{', '.join(f'({k}, {v})' for k, v in kv)}])"),
            members(values, dict_names).map(lambda m: f"Obj({m[2:]})"),
            st.lists(upload, max_size=3).map(lambda us: f"[{', '.join(us)}]"),
            st.lists(upload, max_size=3).map(lambda us: f"List([{', '.join(us)}]" + ")"),
        )
        async_hooks = [
            values.map(lambda v: f"async_returns({v})"),
            exception_values.map(lambda e: f"async_raises({e})"),
            st.tuples(st.integers(0, 3), values, values, st.one_of(st.just("None"), exception_values), st.booleans())
            .map(lambda t: f"awaits(Pause({t[0]}, {t[1]}, {t[2]}, {t[3]}, {t[4]}))"),
            members(values, ["__await__"]).map(lambda m: f"returns(Obj({m[2:]}))"),
            st.just("returns(native_coro())"),
            st.just("AsyncBaseLitAPI.debug"),
        ]
        api = st.tuples(
            st.sampled_from(SERVICE_CLASSES),
            st.lists(st.one_of(names, values), max_size=2),
            members(st.one_of(values, form), hook_names, async_hooks),
        ).map(lambda t: f"Api({t[0]}{''.join(', ' + a for a in t[1])}{t[2]})")
        return st.one_of(
            st.lists(values, max_size=3).map(lambda vs: f"[{', '.join(vs)}]"),
            st.lists(values, max_size=3).map(lambda vs: f"({''.join(v + ', ' for v in vs)})"),
            st.lists(st.tuples(st.one_of(names, texts), values), max_size=3)
            .map(lambda kv: "{" + ", ".join(f"{k}: {v}" for k, v in kv) + "}"),
            st.tuples(st.one_of(names, texts), members(values, str_names)).map(lambda t: f"Str({t[0]}{t[1]})"),
            st.tuples(st.lists(values, max_size=3), members(values, list_names))
            .map(lambda t: f"List([{', '.join(t[0])}]{t[1]})"),
            st.tuples(st.lists(values, max_size=3), members(values, list_names))
            .map(lambda t: f"Tuple([{', '.join(t[0])}]{t[1]})"),
            members(values, obj_names).map(lambda m: f"Obj({m[2:]})"),
            upload,
            form,
            api,
        )

    values = opaque(st.recursive(leaves, extend, max_leaves=8))
    hostile_str = st.tuples(st.one_of(names, texts), st.dictionaries(st.sampled_from(str_names), wrong, min_size=1,
                                                                     max_size=2)).map(
        lambda t: f"Str({t[0]}" + "".join(f", {k}={v}" for k, v in t[1].items()) + ")")
    values = st.one_of(values, hostile_str)

    # Arguments that release what the caller holds whenever the native code calls into them:
    # objects dropping in up to four of their methods, and containers that get cleared.
    def dropping_members(allowed):
        return st.dictionaries(st.sampled_from(allowed), drop_behaviour(values), min_size=1, max_size=4).map(
            lambda d: "".join(f", {k}={v}" for k, v in d.items()))

    dropping_object = st.one_of(
        st.tuples(st.lists(st.tuples(st.one_of(names, texts), values), max_size=3), dropping_members(dict_names))
        .map(lambda t: f"Dict({{{', '.join(f'{k}: {v}' for k, v in t[0])}}}{t[1]})"),
        st.tuples(st.lists(values, max_size=3), dropping_members(list_names))
        .map(lambda t: f"List([{', '.join(t[0])}]{t[1]})"),
        st.tuples(st.one_of(names, texts), dropping_members(str_names)).map(lambda t: f"Str({t[0]}{t[1]})"),
        dropping_members(obj_names).map(lambda m: f"Obj({m[2:]})"),
    )
    item = st.one_of(values, dropping_object)
    dropping = opaque(st.one_of(
        dropping_object,
        st.lists(item, max_size=3).map(lambda vs: f"passed([{', '.join(vs)}])"),
        st.lists(st.tuples(st.one_of(names, texts), item), max_size=3)
        .map(lambda kv: "passed({" + ", ".join(f"{k}: {v}" for k, v in kv) + "})"),
        st.tuples(st.lists(st.tuples(st.one_of(names, texts), item), max_size=3), members(values, dict_names))
        .map(lambda t: f"passed(Dict({{{', '.join(f'{k}: {v}' for k, v in t[0])}}}{t[1]}))"),
        st.tuples(st.lists(item, max_size=3), members(values, list_names))
        .map(lambda t: f"passed(List([{', '.join(t[0])}]{t[1]}))"),
    ))
    # A service object's hooks: other native methods (recursion through native code), async
    # hooks, and hostile values.
    def service(cls_expr, target=None):
        """A service object of class `cls_expr` whose hooks may be the native method `target`
        itself (recursion through native code), other native methods, async hooks or values."""
        recursion = [st.just(target)] * 6 if target else []
        behaviour = st.one_of(
            wrong, exception_values.map(lambda e: f"raises({e})"), values.map(lambda v: f"returns({v})"),
            st.just("passes()"), st.just("recurse()"),
            values.map(lambda v: f"async_returns({v})"),
            exception_values.map(lambda e: f"async_raises({e})"),
            st.tuples(st.integers(0, 3), values, st.one_of(st.just("None"), exception_values))
            .map(lambda t: f"awaits(Pause({t[0]}, None, {t[1]}, {t[2]}))"),
            st.sampled_from(native_exprs), st.sampled_from(native_exprs), *recursion,
            drop_behaviour(values), values.map(lambda v: f"drops(async_returns({v}))"),
        )
        hooks = st.dictionaries(st.sampled_from(["load_model", "decode_request", "predict", "encode_response",
                                                 "parser", "preprocess", "forward", "postprocess", "setup",
                                                 "file_keyword", "eval"]), behaviour, min_size=1, max_size=3).map(
            lambda d: "".join(f", {k}={v}" for k, v in d.items()))
        return st.tuples(st.lists(st.one_of(names, values), max_size=1), hooks).map(
            lambda t: f"Api({cls_expr}{''.join(', ' + a for a in t[0])}{t[1]})")

    return (st, values, names, texts, exception_values, native_exprs, functions, members, opaque, hostile_str, service,
            dropping)


# ---------------------------------------------------------------------------------------------
# Programs: lists of (label, statement). The label names the operation in a finding.


def program_strategies():
    (st, values, names, texts, exception_values, native_exprs, functions, members, opaque, hostile_str, service,
     dropping) = strategies()

    def args_source(args, kwargs, star=None):
        parts = list(args) + [f"{k}={v}" for k, v in kwargs] + ([star] if star else [])
        return ", ".join(parts)

    @st.composite
    def argument_parts(draw, fn, expr, pool, mode=None, bound=False, target=None):
        """(positional sources, [(keyword, source)], extra) for a call of `fn`. `mode` "positional"
        passes every argument it passes by position, "keyword" every one by keyword, None mixes
        them and may add a stray one; `bound` leaves `self` out; hooks of a `self` may be the
        native function `target` itself."""
        code = fn.__code__
        params = list(code.co_varnames[: code.co_argcount + code.co_kwonlyargcount])
        argcount = code.co_argcount
        required = argcount - len(fn.__defaults__ or ())
        if bound and params[:1] == ["self"]:
            params, argcount, required = params[1:], argcount - 1, required - 1
        if mode == "positional":
            count = draw(st.one_of(st.just(argcount), st.just(max(required, 0))))
        elif mode == "keyword":
            count = 0
        else:
            count = draw(st.one_of(st.just(argcount), st.just(max(required, 0)), st.integers(0, argcount + 1)))
        owner = expr.rsplit(".", 1)[0]
        recursion = [
            # a hook that is this very method: recursion that stays in native code
            st.sampled_from(["load_model", "decode_request", "predict", "encode_response", "parser", "preprocess",
                             "forward", "postprocess", "eval"])
            .map(lambda hook: f"Api({owner}, {hook}={target})")] if target else []
        files = st.lists(st.one_of(st.just("npy()"), names, pool), max_size=3).map(lambda vs: f"[{', '.join(vs)}]")
        if pool is not values:
            files = st.one_of(files, files.map(lambda f: f"passed({f})"))
        hint = {
            "self": st.one_of(service(owner, target), *recursion, pool),
            "fqn": st.one_of(hostile_str, names, pool),
            "fully_qualified_name": st.one_of(hostile_str, names, pool),
            "file_keyword": st.one_of(hostile_str, pool),
            "file_list": files,
            "file_path_list": files,
            "api_list": st.lists(pool, max_size=2).map(lambda vs: f"[{', '.join(vs)}]"),
            "before_serve": st.one_of(exception_values.map(lambda e: f"raises({e})"), st.just("recurse()"),
                                      st.sampled_from(native_exprs), pool),
            "spec": pool.map(lambda v: f"Obj(stream={v})"),
        }
        args = []
        for i in range(count):
            name = params[i] if i < len(params) else None
            args.append(draw(st.one_of(hint[name], pool) if name in hint else pool))
        kwargs = []
        for i, name in enumerate(params[count:], count):
            if (mode == "keyword" and i < required) or draw(st.booleans()):
                kwargs.append((name, draw(st.one_of(hint[name], pool) if name in hint else pool)))
        extra = None
        if mode is None:
            extra = draw(st.sampled_from([None, None, None, "nope=1", "**{Str('request'): 1}", "*List([1, 2])",
                                          "max_batch_size=0", "stream=Obj(__bool__=raises(ValueError))",
                                          "spec=Obj(stream=raises(KeyError))"]))
        return args, kwargs, extra

    @st.composite
    def arguments(draw, fn, expr):
        return args_source(*draw(argument_parts(fn, expr, values, target=expr)))

    attribute_ops = lambda f: st.one_of(  # noqa: E731
        st.tuples(st.sampled_from(["__defaults__", "__kwdefaults__", "__annotations__", "__name__", "__qualname__",
                                   "__module__", "__doc__", "__dict__", "__code__", "__globals__", "x",
                                   "__isabstractmethod__"]),
                  st.one_of(values, st.sampled_from(["()", "(1,)", "(1, 2, 3, 4, 5, 6, 7, 8, 9)", "{'self': 1}",
                                                     "Str('n')", "Dict({'request': 1})", "{}", "None"])))
        .map(lambda t: (f"set {t[0]}", f"{f}.{t[0]} = {t[1]}")),
        st.sampled_from(["__defaults__", "__kwdefaults__", "__annotations__", "__name__", "__qualname__",
                         "__module__", "__doc__", "__dict__", "__code__"]).map(lambda a: (f"del {a}", f"del {f}.{a}")),
        st.sampled_from([
            ("repr", f"repr({f})"), ("signature", f"inspect.signature({f})"), ("pickle", f"pickle.dumps({f})"),
            ("copy", f"copy.copy({f})"), ("reduce", f"{f}.__reduce__()"), ("weakref", f"weakref.ref({f})"),
            ("is_coroutine", f"{f}._is_coroutine"), ("vars", f"vars({f})"), ("dir", f"dir({f})"),
            ("hash", f"hash({f})"), ("get", f"{f}.__get__(None, None)"), ("code", f"{f}.__code__.co_varnames"),
            ("iscoroutinefunction", f"asyncio.iscoroutinefunction({f})"), ("gc", "gc.collect()"),
        ]),
        values.map(lambda v: ("__get__", f"{f}.__get__({v})")),
        values.map(lambda v: ("__get__", f"{f}.__get__(None, {v})")),
        values.map(lambda v: ("==", f"{f} == {v}")),
    )

    # What becomes of the result: a coroutine is driven, awaited or run as a task.
    after_call = st.sampled_from([
        ("drive(result)", "drive(r)"), ("await result", "asyncio.run(awaiting(r))"),
        ("task(result)", "asyncio.run(in_task(r))"), ("repr(result)", "repr(r)"), ("result", "r"),
    ])

    @st.composite
    def call_program(draw, expr, fn):
        program = []
        if draw(st.integers(0, 3)) == 3:  # the simplest programs leave the attributes alone
            program += draw(st.lists(attribute_ops(expr), min_size=1, max_size=3))
        if fn.__name__ == "main":
            argv = draw(st.lists(st.one_of(
                st.sampled_from(["--api-list", "--port", "--host", "--devices", "--accelerator", "--api-path",
                                 "fuzz_driver.Service", "fuzz_driver.SERVICE", "fuzz_driver.NOT_A_SERVICE",
                                 "fuzz_driver.nope", "nope.Nope", "kestrava.serve.base.BaseLitAPI", "x", "[0]",
                                 "[0,1]", "auto", "((", "{1: [", "8000", "-1", "127.0.0.1"]),
                texts.map(eval)), max_size=6))
            program.append(("argv", f"sys.argv = {['kestrava'] + argv!r}"))
        program.append((f"call {expr}", f"r = {expr}({draw(arguments(fn, expr))})"))
        program += draw(st.lists(after_call, min_size=1, max_size=2))
        return program

    # Releases: the function reached through a route that may be its only owner (a staticmethod,
    # a partial, a property, a class attribute, a bound method, super()), with arguments that run
    # the program's release actions when the native code calls into them.
    method_routes = ["plain", "bound", "staticmethod", "partial", "property", "class", "super"]
    function_routes = ["plain", "staticmethod", "partial", "class"]
    pool = st.one_of(dropping, dropping, values)
    extra_drops = st.lists(st.sampled_from(["gc.collect", "closes(r)", "resumes(r)", "lambda: r.close()",
                                            "lambda: r.send(None)", "lambda: globals().pop('x', None)"]),
                           max_size=2, unique=True)

    @st.composite
    def release_program(draw, expr, fn):
        owner = expr.rsplit(".", 1)[0]
        is_method = fn.__code__.co_argcount >= 1 and fn.__code__.co_varnames[0] == "self"
        route = draw(st.sampled_from(method_routes if is_method else function_routes))
        mode = draw(st.sampled_from(["positional", "keyword", None]))
        bound = route in ("bound", "property", "class", "super") and is_method
        args, kwargs, extra = draw(argument_parts(fn, expr, pool, mode, bound))
        call = args_source(args, kwargs, extra)
        f = f"detach({expr!r})"
        instance = draw(st.one_of(service("Sub" if route == "super" else owner), pool)) if bound else None
        program = []
        if route == "plain":
            program += [("detach", f"h = {f}"), ("on_drop", "on_drop(lambda: globals().pop('h', None))"),
                        ("call", f"r = h({call})")]
        elif route == "staticmethod":
            program += [("staticmethod", f"h = staticmethod({f})"), ("on_drop", "on_drop(lambda: h.__init__(None))"),
                        ("call staticmethod", f"r = h({call})")]
        elif route == "partial":
            k = draw(st.integers(0, len(args)))
            j = draw(st.integers(0, len(kwargs)))
            inner, rest = args_source(args[:k], kwargs[:j]), args_source(args[k:], kwargs[j:], extra)
            program += [("partial", f"h = functools.partial({f}{', ' if inner else ''}{inner})"),
                        ("on_drop", "on_drop(lambda: h.__setstate__((print, (), {}, None)))"),
                        ("call partial", f"r = h({rest})")]
        elif route == "property":
            program += [("instance", f"x = {instance}"), ("property", f"h = property({f})\ntype(x).via = h"),
                        ("on_drop", "on_drop(lambda: h.__init__(None))"), ("get property", "r = x.via")]
        elif route == "class" and is_method:
            program += [("instance", f"x = {instance}"), ("class attribute", f"type(x).via = {f}"),
                        ("on_drop", "on_drop(lambda: delattr(type(x), 'via'))"), ("call method", f"r = x.via({call})")]
        elif route == "class":
            program += [("class attribute", f"C = type('C', (), {{'via': staticmethod({f})}})"),
                        ("on_drop", "on_drop(lambda: delattr(C, 'via'))"), ("call class attribute", f"r = C.via({call})")]
        elif route == "bound":
            program += [("instance", f"x = {instance}"), ("bound method", f"h = types.MethodType({f}, x)"),
                        ("on_drop", "on_drop(lambda: globals().pop('h', None))"), ("call bound method", f"r = h({call})")]
        else:  # super(): the function on a base class, reached from a subclass's method
            program += [("super class", f"Base = type('Base', ({owner},), {{'via': {f}}})\nclass Sub(Base):\n"
                                        "    def via(self, *args, **kwargs):\n        return super().via(*args, **kwargs)"),
                        ("on_drop", "on_drop(lambda: delattr(Base, 'via'))"), ("instance", f"x = {instance}"),
                        ("call super()", f"r = x.via({call})")]
        extras = draw(extra_drops)
        if extras:
            program.insert(-1, ("on_drop", f"on_drop({', '.join(extras)})"))
        program += draw(st.lists(after_call, min_size=1, max_size=2))
        return program

    # Coroutines: an object of the coroutine type, then operations on it and on its `await` wrapper.
    awaited_drops = st.one_of(
        # finite: an awaited object whose throw() yields forever keeps asyncio throwing into it
        st.sampled_from(["raises(StopIteration(7))", "raises(StopIteration)", "raises(ValueError)", "steps(None)",
                         "steps('yielded')", "None"]),
        st.just("raises(StopIteration(7))"),
        values.map(lambda v: f"steps({v})"),
    )
    async_hooks = st.one_of(
        values.map(lambda v: f"async_returns({v})"),
        exception_values.map(lambda e: f"async_raises({e})"),
        st.tuples(st.integers(0, 3), values, values, st.one_of(st.just("None"), exception_values), st.booleans())
        .map(lambda t: f"awaits(Pause({t[0]}, {t[1]}, {t[2]}, {t[3]}, {t[4]}))"),
        st.tuples(st.integers(0, 3), st.booleans()).map(lambda t: f"returns(Pause({t[0]}, absorb={t[1]}))"),
        st.sampled_from(["__next__", "send", "throw", "close", "__iter__"]).flatmap(
            lambda m: values.map(lambda v: f"returns(Obj(__await__=returns(Obj(__iter__=passes(), "
                                           f"__next__=steps(None, None), {m}={v}))))")),
        st.just("returns(native_coro())"),
        st.just("AsyncBaseLitAPI.debug"),
        values.map(lambda v: f"returns({v})"),
        exception_values.map(lambda e: f"raises({e})"),
        # an awaited object whose methods, or their lookups, release the coroutine driving it
        st.tuples(st.sampled_from(["__next__", "send", "throw", "close"]), awaited_drops, st.booleans()).map(
            lambda t: f"returns(Obj(__await__=returns(Obj(__iter__=passes(), __next__=steps({'1, ' * 3}None), "
                      f"{t[0]}=drops({t[1]}, lookup={t[2]})))))"),
        st.tuples(st.integers(0, 3), st.booleans()).map(lambda t: f"drops(awaits(Pause({t[0]}, absorb={t[1]})))"),
        values.map(lambda v: f"drops(async_returns({v}))"),
    )
    coroutine_source = st.one_of(
        st.tuples(st.dictionaries(st.sampled_from(["decode_request", "predict", "encode_response"]), async_hooks,
                                  max_size=3),
                  st.one_of(st.just("passes()"), values.map(lambda v: f"returns({v})"),
                            exception_values.map(lambda e: f"raises({e})")),
                  values)
        .map(lambda t: "c = Api(AsyncBaseLitAPI, load_model=" + t[1]
             + "".join(f", {k}={v}" for k, v in t[0].items()) + f").debug({t[2]})"),
        st.just("c = native_coro()"),
        values.map(lambda v: f"c = AsyncBaseLitAPI.debug(Api(AsyncBaseLitAPI, decode_request=awaits(Pause(2))), {v})"),
        st.just("c = Api(AsyncBaseLitAPI, decode_request=awaits(native_coro())).debug(1)"),
    )
    throw_args = st.lists(st.one_of(exception_values, st.just("tb()"), st.just("None"), values), max_size=4)
    coroutine_op = st.one_of(
        st.sampled_from([
            ("c.close", "c.close()"), ("c.__await__", "w = c.__await__()"), ("w.close", "w.close()"),
            ("next(w)", "next(w)"), ("w.__next__", "w.__next__()"), ("iter(w)", "iter(w)"), ("repr(c)", "repr(c)"),
            ("c.cr_await", "c.cr_await"), ("c.cr_running", "c.cr_running"), ("c.cr_frame", "c.cr_frame"),
            ("c.cr_code", "c.cr_code"), ("c.cr_suspended", "c.cr_suspended"), ("c.__name__", "c.__name__"),
            ("c.__qualname__", "c.__qualname__"), ("del c.__name__", "del c.__name__"),
            ("del c.__qualname__", "del c.__qualname__"), ("getcoroutinestate", "inspect.getcoroutinestate(c)"),
            ("await c", "asyncio.run(awaiting(c))"), ("task(c)", "asyncio.run(in_task(c))"),
            ("await w", "asyncio.run(awaiting(Obj(__await__=returns(w))))"), ("del c", "del c"),
            ("del w", "del w"), ("gc", "gc.collect()"), ("weakref", "weakref.ref(c)"), ("copy", "copy.copy(c)"),
            ("send(None)", "c.send(None)"), ("w.send(None)", "w.send(None)"), ("type(c)()", "type(c)()"),
            ("type(w)()", "type(w)()"), ("iscoroutine", "asyncio.iscoroutine(c)"), ("c.__await__().__await__",
                                                                                   "c.__await__().__await__()"),
        ]),
        values.map(lambda v: ("c.send", f"c.send({v})")),
        values.map(lambda v: ("w.send", f"w.send({v})")),
        values.map(lambda v: ("set c.__name__", f"c.__name__ = {v}")),
        values.map(lambda v: ("set c.__qualname__", f"c.__qualname__ = {v}")),
        throw_args.map(lambda a: ("c.throw", f"c.throw({', '.join(a)})")),
        throw_args.map(lambda a: ("w.throw", f"w.throw({', '.join(a)})")),
        values.map(lambda v: ("await-from", f"c = Api(AsyncBaseLitAPI, decode_request=returns(c)).debug({v})")),
    )
    # A coroutine method reached through a holder that may be the coroutine's only owner once the
    # name is gone: a bound method, a staticmethod, a partial, a property or a class attribute.
    route_args = {"send": st.one_of(st.just("None"), values).map(lambda v: [v]), "throw": throw_args,
                  "close": st.just([]), "__next__": st.just([])}

    def coroutine_route(t):
        obj, method, route, args = t
        held = f"{obj}.{method}"
        call = ", ".join(args)
        if route == "bound":
            setup, drop, get = f"h = {held}", "globals().pop('h', None)", f"h({call})"
        elif route == "staticmethod":
            setup, drop, get = f"h = staticmethod({held})", "h.__init__(None)", f"h({call})"
        elif route == "partial":
            setup, drop = f"h = functools.partial(type({obj}).{method}, {obj}{''.join(', ' + a for a in args)})", \
                "h.__setstate__((print, (), {}, None))"
            get = "h()"
        elif route == "property":
            setup, drop, get = f"h = property({held})\nV = type('V', (), {{'via': h}})", "h.__init__(None)", "V().via"
        else:  # class attribute
            setup, drop, get = f"V = type('V', (), {{'via': staticmethod({held})}})", "delattr(V, 'via')", \
                f"V.via({call})"
        return (f"{route} {held}", f"{setup}\non_drop(lambda: {drop})\ndel {obj}\nr = {get}")

    coroutine_op = st.one_of(
        coroutine_op,
        st.tuples(st.sampled_from(["c", "w"]), st.sampled_from(["send", "throw", "close", "__next__"]),
                  st.sampled_from(["bound", "staticmethod", "partial", "property", "class"]), st.just(None))
        .flatmap(lambda t: route_args[t[1]].map(lambda a: coroutine_route((t[0], t[1], t[2], a)))),
    )
    # What releases the coroutine while it runs: closing or resuming it (or its wrapper), a collection.
    coroutine_drops = st.lists(st.sampled_from([
        "closes(c)", "resumes(c)", "gc.collect", "lambda: w.close()", "lambda: w.send(None)",
        "lambda: c.throw(ValueError)", "lambda: globals().pop('c', None)"]), max_size=3, unique=True)
    coroutine_program = st.tuples(coroutine_source, coroutine_drops, st.lists(coroutine_op, min_size=1, max_size=8)).map(
        lambda t: [("make coroutine", t[0])] + ([("on_drop", f"on_drop({', '.join(t[1])})")] if t[1] else []) + t[2])

    # The same, focused on releases: the awaited object (or the hooks) release the coroutine while
    # it is being stepped, sent into, thrown into or closed.
    dropping_awaited = st.tuples(
        st.sampled_from(["__next__", "send", "throw", "throw", "close"]), awaited_drops, st.booleans(), st.integers(0, 3)
    ).map(lambda t: f"returns(Obj(__await__=returns(Obj(__iter__=passes(), __next__=steps({'1, ' * t[3]}None), "
                    f"{t[0]}=drops({t[1]}, lookup={t[2]})))))")
    releasing_source = st.tuples(
        st.one_of(dropping_awaited, opaque(async_hooks)),
        st.dictionaries(st.sampled_from(["predict", "encode_response"]),
                        st.one_of(dropping_awaited, opaque(async_hooks)), max_size=2),
        st.one_of(st.just("'req'"), values),
    ).map(lambda t: f"c = Api(AsyncBaseLitAPI, load_model=passes(), decode_request={t[0]}"
          + "".join(f", {k}={v}" for k, v in t[1].items()) + f").debug({t[2]})")
    releasing_op = st.one_of(
        st.just(("send(None)", "c.send(None)")),
        st.sampled_from([("send(None)", "c.send(None)"), ("c.close", "c.close()"), ("c.__await__", "w = c.__await__()"),
                         ("next(w)", "next(w)"), ("w.close", "w.close()"), ("w.send(None)", "w.send(None)"),
                         ("await c", "asyncio.run(awaiting(c))"), ("gc", "gc.collect()"), ("del c", "del c")]),
        throw_args.map(lambda a: ("c.throw", f"c.throw({', '.join(a)})")),
        st.sampled_from(["ValueError", "StopIteration", "GeneratorExit"]).map(lambda e: ("c.throw", f"c.throw({e})")),
        throw_args.map(lambda a: ("w.throw", f"w.throw({', '.join(a)})")),
        coroutine_op,
    )
    releasing_program = st.tuples(
        releasing_source,
        st.lists(st.sampled_from(["closes(c)", "closes(c)", "resumes(c)", "gc.collect", "lambda: w.close()",
                                  "lambda: c.throw(ValueError)"]), min_size=1, max_size=2, unique=True),
        st.sampled_from([[], [("send(None)", "c.send(None)")]] + [[("send(None)", "c.send(None)")]] * 2),
        st.lists(releasing_op, min_size=1, max_size=6),
    ).map(lambda t: [("make coroutine", t[0]), ("on_drop", f"on_drop({', '.join(t[1])})")] + t[2] + t[3])

    # The runtime's own types, constructed from Python.
    runtime_type_program = st.tuples(
        st.sampled_from(runtime_type_sources()),
        st.lists(values, max_size=2),
        st.sampled_from(["T({})", "T.__new__(T{})"]),
        st.lists(st.sampled_from([
            ("repr", "repr(x)"), ("call", "x()"), ("send", "x.send(None)"), ("next", "next(x)"),
            ("close", "x.close()"), ("throw", "x.throw(ValueError)"), ("__name__", "x.__name__"),
            ("__qualname__", "x.__qualname__"), ("__defaults__", "x.__defaults__"), ("__code__", "x.__code__"),
            ("signature", "inspect.signature(x)"), ("cr_code", "x.cr_code"), ("cr_await", "x.cr_await"),
            ("find_spec", "x.find_spec('kestrava.cli')"), ("get_code", "x.get_code('kestrava.cli')"),
            ("exec_module", "x.exec_module(module('kestrava.cli'))"), ("await", "asyncio.run(awaiting(x))"),
            ("del", "del x"), ("gc", "gc.collect()"), ("get", "x.__get__(1)"), ("reduce", "x.__reduce__()"),
        ]), max_size=4),
    ).map(lambda t: [("type", f"T = type({t[0]})"),
                     ("construct", "x = " + t[2].format("".join((", " if "__new__" in t[2] or i else "") + v
                                                                for i, v in enumerate(t[1]))))] + t[3])

    # The module finder.
    table_names = st.one_of(names, st.sampled_from(["'kestrava.run'", "'kestrava.serve'", "'kestrava.serve.debug_utils'",
                                                    "Str('kestrava.cli', __eq__=raises(ValueError))",
                                                    "Str('kestrava.cli', __hash__=raises(KeyError))"]), values)
    namespaces = st.one_of(
        st.sampled_from(["{}", "{'__name__': '__main__'}", "{'__name__': 'kestrava.cli'}", "vars(module('kestrava.cli'))",
                         "{'__name__': Str('__main__', __eq__=raises(ValueError))}", "{'__builtins__': {}}",
                         "{'__name__': '__main__', '__builtins__': Dict(__getitem__=raises(KeyError))}"]),
        members(values, ["__getitem__", "__setitem__", "get", "__contains__", "keys"]).map(lambda m: f"Dict({{}}{m})"),
        values,
    )
    finder_program = st.lists(st.one_of(
        st.tuples(table_names, st.lists(values, max_size=2)).map(
            lambda t: ("find_spec", f"importer().find_spec({', '.join([t[0]] + t[1])})")),
        table_names.map(lambda n: ("is_package", f"importer().is_package({n})")),
        table_names.map(lambda n: ("get_source", f"importer().get_source({n})")),
        table_names.map(lambda n: ("get_code", f"importer().get_code({n})")),
        values.map(lambda v: ("create_module", f"importer().create_module({v})")),
        st.one_of(values, table_names.map(lambda n: f"module({n})"),
                  st.tuples(table_names, values).map(lambda t: f"Obj(__name__={t[0]}, __dict__={t[1]})"))
        .map(lambda m: ("exec_module", f"importer().exec_module({m})")),
        st.tuples(table_names, namespaces).map(
            lambda t: ("run_module_body", f"importer().run_module_body({t[0]}, {t[1]})")),
        st.lists(values, max_size=3).map(lambda vs: ("run_module_body", f"importer().run_module_body({', '.join(vs)})")),
        st.sampled_from([
            ("reload", "importlib.reload(kestrava)"), ("reload", "importlib.reload(kestrava.serve.base)"),
            ("reimport", "sys.modules.pop('kestrava.cli', None); importlib.import_module('kestrava.cli')"),
            ("argv", "sys.argv = ['kestrava', '--api-list', 'fuzz_driver.Service']"), ("gc", "gc.collect()"),
        ]),
    ), min_size=1, max_size=5)

    # Programs that run first, whatever the budget: each runtime type constructed and used.
    constructed = [
        [("type", f"T = type({source})"), ("construct", "x = T()"), ("repr", "repr(x)"), ("call", "x()"),
         ("next", "next(x)"), ("send", "x.send(None)")]
        for source in runtime_type_sources()
    ]
    return {
        "calls": [(expr, opaque(call_program(expr, fn)), []) for expr, fn in functions],
        "releases": [(expr, opaque(release_program(expr, fn)), []) for expr, fn in functions],
        "coroutines": [("coroutine protocol", opaque(coroutine_program), []),
                       ("coroutine releases", opaque(releasing_program), [])],
        "runtime-types": [("runtime types", opaque(runtime_type_program), constructed)],
        "finder": [("module finder", opaque(finder_program), [])],
    }


GROUPS = ("calls", "releases", "coroutines", "runtime-types", "finder")

# ---------------------------------------------------------------------------------------------
# Running one program in a fork.


def _system_error_in(exc):
    """The first SystemError in an exception, its causes and contexts, or None."""
    pending, seen = [exc], set()
    while pending:
        e = pending.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        if isinstance(e, SystemError):
            return e
        pending += [e.__cause__, e.__context__, *getattr(e, "exceptions", ())]
    return None


def _describe(exc):
    return f"{type(exc).__name__}: {exc}"


def _run_in_fork(program, report):
    """Runs the program's statements in a fresh namespace; writes progress and SystemErrors to
    the file descriptor `report`. Returns normally unless the interpreter dies."""

    def say(line):
        os.write(report, (line + "\n").encode("utf-8", "backslashreplace"))

    def unraisable(info):
        found = _system_error_in(info.exc_value)
        if found is not None:
            try:
                where = repr(info.object)[:200]
            except BaseException:  # noqa: B036 - the object may be one of the hostile ones
                where = type(info.object).__name__
            say("systemerror " + json.dumps(["unraisable: " + _describe(found), where]))

    sys.unraisablehook = unraisable
    _report_system_error[0] = lambda message, where: say("systemerror " + json.dumps([message, where]))
    namespace = {name: value for name, value in globals().items() if not name.startswith("__")}
    namespace["__builtins__"] = __builtins__
    for index, (_, statement) in enumerate(program):
        say(f"step {index}")
        try:
            exec(compile(statement, f"<statement {index}>", "exec"), namespace)
        except BaseException as exc:  # noqa: B036 - every outcome is checked, none escapes
            found = _system_error_in(exc)
            if found is not None:
                say("systemerror " + json.dumps([_describe(found), statement]))
            del exc
    say("step cleanup")
    namespace.clear()
    for f in _opened:
        f.close()
    gc.collect()
    gc.collect()
    say("done")


def run_program(program, timeout):
    """Runs `program` in a fork. Returns None when it ends normally, or (signature, detail)."""
    read_end, write_end = os.pipe()
    errors = tempfile.TemporaryFile()
    sys.stdout.flush()
    sys.stderr.flush()
    # What exists now is never collected in the fork: it neither scans it nor copies its pages.
    gc.freeze()
    pid = os.fork()
    if pid:
        gc.unfreeze()
    if pid == 0:  # the fork: never returns
        status = 0
        try:
            os.close(read_end)
            devnull = os.open(os.devnull, os.O_RDWR)
            os.dup2(devnull, 0)
            os.dup2(devnull, 1)
            os.dup2(errors.fileno(), 2)
            import faulthandler

            faulthandler.enable()
            _run_in_fork(program, write_end)
        except BaseException:  # noqa: B036
            status = 70
        os._exit(status)
    os.close(write_end)
    output = b""
    hung = False
    deadline = time.monotonic() + timeout
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            hung = True
            os.kill(pid, signal.SIGKILL)
            break
        ready, _, _ = select.select([read_end], [], [], remaining)
        if ready:
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            output += chunk
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    errors.seek(0)
    stderr = errors.read().decode("utf-8", "replace")
    errors.close()

    # The fork's own frames (hypothesis, this driver) say nothing about the program.
    stderr = "\n".join(line for line in stderr.splitlines()
                       if "site-packages/hypothesis" not in line and "fuzz_driver.py" not in line)[-2000:]
    lines = output.decode("utf-8", "replace").splitlines()
    step = None
    system_errors = []
    for line in lines:
        if line.startswith("step "):
            step = line[5:]
        elif line.startswith("systemerror "):
            system_errors.append((step, json.loads(line[12:])))
    label = "cleanup" if step == "cleanup" else program[int(step)][0] if step is not None else "start"

    if hung:
        return f"hang in {label}", stderr
    if os.WIFSIGNALED(status):
        name = signal.Signals(os.WTERMSIG(status)).name
        return f"{name} in {label}", stderr
    if os.WEXITSTATUS(status) != 0:
        return f"exit status {os.WEXITSTATUS(status)} in {label}", stderr
    if "done" not in lines:
        return f"no end in {label}", stderr
    if system_errors:
        at, (message, where) = system_errors[0]
        at_label = "cleanup" if at == "cleanup" else program[int(at)][0]
        # Addresses and numbers vary between examples of one defect.
        message = re.sub(r"0x[0-9a-f]+|\d+", "N", message)
        return f"SystemError in {at_label}: {message}", where
    return None


# ---------------------------------------------------------------------------------------------
# Driving hypothesis over the targets of a group.


class Finding(Exception):
    def __init__(self, signature, program, detail):
        super().__init__(signature)
        self.signature, self.program, self.detail = signature, program, detail


_finding_types = {}


def _finding(signature, program, detail):
    # One exception type per signature: hypothesis keeps distinct failures apart by type.
    cls = _finding_types.setdefault(signature, type("Finding", (Finding,), {}))
    return cls(signature, program, detail)


def _findings_in(exc):
    if isinstance(exc, Finding):
        return [exc]
    found = []
    for inner in getattr(exc, "exceptions", ()):
        found += _findings_in(inner)
    return found


def program_source(program):
    return "\n".join(statement for _, statement in program)


class OutOfTime(BaseException):
    """Ends a hypothesis run from inside the test (hypothesis passes BaseException through)."""


def fuzz_target(name, strategy, *, seconds, seed, timeout, shrink_seconds, first=()):
    """Fuzzes one target for about `seconds`, plus up to `shrink_seconds` for hypothesis to
    shrink each new failure. Hypothesis stops soon after a failure, so while time is left it
    starts again (with the next seed), taking failures already found for passes. Returns
    ({signature: (program, detail, seconds, programs)} with the shortest program seen for each
    signature and the time and number of programs it took to meet it first, number of programs
    run)."""
    from hypothesis import HealthCheck, Phase, Verbosity, given, settings
    from hypothesis import seed as fixed_seed

    start = time.monotonic()
    stop = [start + seconds]
    seen = {}  # program source -> outcome: a program runs once
    found = {}
    first_seen = {}  # signature -> (seconds, programs run) when first met

    def one_round(round_seed, known):
        @settings(max_examples=100_000, deadline=None, database=None, suppress_health_check=list(HealthCheck),
                  report_multiple_bugs=True, phases=[Phase.generate, Phase.shrink], verbosity=Verbosity.quiet,
                  print_blob=False)
        @fixed_seed(round_seed)
        @given(strategy)
        def check(program):
            source = program_source(program)
            if source not in seen:
                if time.monotonic() > stop[0]:
                    raise OutOfTime
                outcome = seen[source] = run_program(program, timeout)
                if outcome is not None:
                    signature, detail = outcome
                    if signature not in found or len(source) < len(found[signature][0]):
                        found[signature] = (source, detail)
                    first_seen.setdefault(signature, (round(time.monotonic() - start, 1), len(seen)))
                    if signature not in known:
                        stop[0] = max(stop[0], min(time.monotonic() + shrink_seconds, start + seconds + shrink_seconds))
            outcome = seen[source]
            if outcome is not None and outcome[0] not in known:
                raise _finding(outcome[0], program, outcome[1])

        try:
            check()
        except OutOfTime:
            return False
        except Exception as exc:  # hypothesis re-raises the failures it shrank
            if not _findings_in(exc):
                raise
        return True

    for program in first:
        outcome = seen[program_source(program)] = run_program(program, timeout)
        if outcome is not None:
            found.setdefault(outcome[0], (program_source(program), outcome[1]))
            first_seen.setdefault(outcome[0], (0.0, len(seen)))
    base = seed ^ zlib.crc32(name.encode())
    for round_number in range(1000):
        if time.monotonic() > stop[0] or not one_round(base + round_number, set(found)):
            break
        if not found:
            break  # hypothesis ran out of programs to try
    return {signature: (*found[signature], *first_seen[signature]) for signature in found}, len(seen)


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("group", choices=GROUPS)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--skip", type=int, default=0, help="targets of the group to leave out")
    parser.add_argument("--timeout", type=float, default=5.0, help="seconds a program may run")
    parser.add_argument("--only", default=None, help="run only the targets whose name contains this")
    options = parser.parse_args(argv)
    from hypothesis.errors import HypothesisWarning

    warnings.filterwarnings("ignore", category=HypothesisWarning)  # about the size of strategy reprs

    def emit(**event):
        print(json.dumps(event), flush=True)

    targets = program_strategies()[options.group]
    began = time.monotonic()
    selected = [index for index, (name, _, _) in enumerate(targets)
                if index >= options.skip and not (options.only and options.only not in name)]
    for index, (name, strategy, first) in enumerate(targets):
        if index not in selected:
            continue
        # An equal share each: time spent shrinking one target's failures is not taken from the
        # next ones.
        share = options.seconds / len(selected)
        gc.collect()
        emit(event="target", index=index, name=name)
        t0 = time.monotonic()
        found, examples = fuzz_target(name, strategy, seconds=share, seed=options.seed, timeout=options.timeout,
                                      shrink_seconds=min(10.0, 4 * options.timeout), first=first)
        for signature, (program, detail, after, programs) in sorted(found.items()):
            emit(event="finding", target=name, signature=signature, program=program, detail=detail,
                 after_seconds=after, after_programs=programs)
        emit(event="done", index=index, name=name, examples=examples, seconds=round(time.monotonic() - t0, 2))
    emit(event="end", seconds=round(time.monotonic() - began, 2))


if __name__ == "__main__":
    main()
