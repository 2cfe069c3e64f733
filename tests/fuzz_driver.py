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
the native code calls into them (see "Dropping references mid-call" below). The "collections"
group runs the release programs with a collection at every counted allocation of a container, and
runs the release actions inside one of those collections (release_at_collection): wherever the
native code allocates, not only where it calls back into Python.

The "differential-*" groups judge differently: each program runs twice, each time in a fork of
its own, with K bound to the package (NATIVE) and to its plain-Python twins (tests/twins.py), and
the two runs must record the same events (see "Differential runs" below): each statement's
value or exception, what it printed, warnings, unraisable exceptions, finalizers, the calls into
the program's objects in their order, and what observe() reads of the watched coroutines from
inside those calls. Only the differences README.md states are left aside (ALLOWED_DIFFERENCES).

Prints one JSON object per line: {"event": "target", ...} before each target,
{"event": "finding", ...} for each distinct failure (with the seconds and programs it took to
meet it first) and {"event": "end"} at the end. A
finding's program runs on its own after `from fuzz_driver import *` with tests/ on sys.path
(and, for a differential one, `K = NATIVE` or `K = twins`), which is also how the helpers below
(Str, Obj, Api, raises, ...) are meant to be read.

Importing this module replaces litserve.LitServer with a stub and refuses to bind sockets, so
no program can start a server.
"""

import argparse
import asyncio
import copy  # noqa: F401 - copy and pickle are for the programs
import functools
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

import twins  # tests/twins.py, beside this file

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
            called(name, args, kwargs)
            return behaviour.run(obj, name, args, kwargs)

        method.__name__ = name if name.isidentifier() else "method"
        return method

    def attribute(self, name):
        def get(obj):
            called(name)
            return self.run(obj, name, (), {})

        return property(get)

    def __call__(self, *args, **kwargs):
        called("__call__", args, kwargs)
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
        try:
            if obj is None:
                return self(*args, **kwargs)
            return getattr(obj, name)(*args, **kwargs)
        except RecursionError:
            recursed()
            raise

    def attribute(self, name):
        def get(obj):
            try:
                return getattr(obj, name)
            except RecursionError:
                recursed()
                raise

        return property(get)


def recursed():
    """Notes (once a statement) that the recursion limit was met, even where the program then
    swallows the RecursionError: a differential run compares nothing from there on."""
    if _recursion_noted[0] != _statement[0]:
        _recursion_noted[0] = _statement[0]
        note("recursion", "RecursionError")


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


class calls(Behaviour):
    """Returns what `fn()` returns at the moment of the call (a lambda of the program sees the
    program's names as they are then)."""

    def __init__(self, fn):
        self.fn = fn

    def run(self, obj, name, args, kwargs):
        return self.fn()


# ---------------------------------------------------------------------------------------------
# What a differential run records (see "Differential runs" below): each program runs once with
# the package (K = NATIVE) and once with its plain-Python twins (K = twins), and the two runs must
# record the same events. Outside a differential run, note() and observe() do nothing.

_event_writer = [None]  # set in the fork of a differential run
_statement = [None]  # the index of the statement running
_watched = []  # (label, weak reference) of the coroutines observe() reads
_recursion_noted = [None]  # the statement in which recursed() noted the recursion limit


def note(kind, *fields):
    """Records an event of the run: [statement, kind, fields...], all text."""
    if _event_writer[0] is not None:
        _event_writer[0]([_statement[0], kind, *fields])


def called(name, args=(), kwargs=None):
    """A hostile method or hook was called (or a hostile attribute read): noted with its
    arguments, and the watched coroutines observed from inside it."""
    if _event_writer[0] is not None:
        note("call", name, describe(args) + (describe(kwargs) if kwargs else ""))
        observe(name)


def watch(coroutine, label):
    """Names a coroutine for observe(); returns it. Held weakly: watching keeps nothing alive."""
    _watched.append((label, weakref.ref(coroutine)))
    return coroutine


def observe(point):
    """Notes what an observer reads of each watched coroutine at this point: cr_running, the
    kind of its cr_await, cr_suspended (3.11+), inspect.getcoroutinestate."""
    if _event_writer[0] is None:
        return
    for label, ref in list(_watched):
        c = ref()
        if c is not None:
            note("state", point, label, *coroutine_state(c))


def coroutine_state(c):
    """["running=...", "await=...", "suspended=..." (3.11+), "state=..."]"""
    parts = [f"running={c.cr_running}", f"await={await_kind(c.cr_await, isinstance(c, types.CoroutineType))}"]
    if sys.version_info >= (3, 11):
        parts.append(f"suspended={c.cr_suspended}")
    parts.append(f"state={inspect.getcoroutinestate(c)}")
    return parts


def _is_coroutine(obj):
    return isinstance(obj, types.CoroutineType) or type(obj) is NATIVE_COROUTINE


def _label(coroutine):
    for label, ref in _watched:
        if ref() is coroutine:
            return label
    return coroutine.__qualname__


def await_kind(obj, awaited_by_python=False):
    """What an awaited object is, for cr_await: None, "coroutine L" (L: the label it is watched
    by, else its qualified name), "wrapper of coroutine L" for the iterator that `await` drives
    over a coroutine ("native-wrapper ..." for the package's own in the cr_await of a Python
    coroutine: see ALLOWED_DIFFERENCES), a generator, another iterator."""
    if obj is None:
        return "None"
    if _is_coroutine(obj):
        return "coroutine " + _label(obj)
    if type(obj).__name__ == "coroutine_wrapper":
        inner = [r for r in gc.get_referents(obj) if _is_coroutine(r)]
        kind = "native-wrapper" if awaited_by_python and type(obj).__module__ == "kestrava" else "wrapper"
        return f"{kind} of coroutine {_label(inner[0]) if inner else '?'}"
    if isinstance(obj, types.GeneratorType):
        return "generator " + obj.__qualname__
    return type(obj).__qualname__ + " object"


def describe(value, depth=0):
    """A value as text for comparing runs, without running any of its code: plain values by
    repr, containers by their items, byte streams by their bytes, uploads and forms by their
    parts, exceptions by type, arguments, cause and context, service objects by their
    attributes, anything else by its type."""
    if depth > 5:
        return "..."
    kind = type(value)
    inner = functools.partial(describe, depth=depth + 1)
    if value is None or kind in (bool, int, float, str, bytes, bytearray, type(...), type(NotImplemented)):
        return repr(value)
    if isinstance(value, BaseException):
        text = f"{kind.__qualname__}({', '.join(map(inner, value.args))})"
        if depth < 2:
            if value.__cause__ is not None:
                text += " from " + inner(value.__cause__)
            if value.__context__ is not None and value.__context__ is not value.__cause__:
                text += " during " + inner(value.__context__)
        return text
    if isinstance(value, str):
        return f"{kind.__qualname__}({str.__repr__(value)})"
    if isinstance(value, bytes):
        return f"{kind.__qualname__}({bytes.__repr__(value)})"
    if isinstance(value, (list, tuple)):
        items = list.copy(value) if isinstance(value, list) else tuple.__getitem__(value, slice(None))
        text = ", ".join(map(inner, items[:12])) + (", ..." if len(items) > 12 else "")
        text = f"[{text}]" if isinstance(value, list) else f"({text})"
        return text if kind in (list, tuple) else kind.__qualname__ + text
    if isinstance(value, dict):
        pairs = list(dict.items(value))
        text = "{" + ", ".join(f"{inner(k)}: {inner(v)}" for k, v in pairs[:12]) + "}"
        return text if kind is dict else kind.__qualname__ + text
    if kind is BytesIO:
        return "BytesIO(closed)" if value.closed else f"BytesIO({value.getvalue()!r})"
    if kind is UploadFile:
        return f"UploadFile({inner(value.filename)}, {inner(value.file)})"
    if kind is FormData:
        return f"FormData({inner(value.multi_items())})"
    if _is_coroutine(value) or kind.__name__ == "coroutine_wrapper":
        return await_kind(value)
    if isinstance(value, type):
        return f"class {value.__qualname__}"
    if isinstance(value, (types.FunctionType, FunctionType, types.BuiltinFunctionType)):
        return f"function {value.__qualname__}"
    if isinstance(value, types.MethodType):
        return f"method {getattr(value.__func__, '__qualname__', '?')}"
    if isinstance(value, (NATIVE_SERVICE_CLASSES, TWIN_SERVICE_CLASSES)):
        return f"{kind.__qualname__} object {inner(dict(vars(value)))}"
    return kind.__qualname__ + " object"


class Mortal:
    """An object whose finalizer notes that it ran: what holds it shows in when it goes."""

    def __del__(self):
        note("finalized", "Mortal")


class Probe:
    """An awaitable that is its own iterator, with send(), throw() and close() of its own, each
    observing the watched coroutines from inside: yields `value` `times` times, then returns
    `result`. What throw() does: "raise" passes the exception on, "absorb" swallows it and yields
    once more, "stop" returns "thrown"; close() raises `close_raises` when set. Attributes named
    in `missing` are not there (an object without throw() or close())."""

    def __init__(self, times=1, value=None, result="probed", throw="raise", close_raises=None):
        self.times, self.value, self.result = times, value, result
        self.on_throw, self.close_raises = throw, close_raises

    def __await__(self):
        observe("Probe.__await__")
        return self

    def __iter__(self):
        return self

    def step(self):
        if self.times > 0:
            self.times -= 1
            return self.value
        raise StopIteration(self.result)

    def __next__(self):
        observe("Probe.__next__")
        return self.step()

    def send(self, value):
        note("call", "Probe.send", describe(value))
        observe("Probe.send")
        return self.step()

    def throw(self, typ, val=None, tb=None):
        note("call", "Probe.throw", describe(typ))
        observe("Probe.throw")
        if self.on_throw == "absorb":
            return self.value
        if self.on_throw == "stop":
            raise StopIteration("thrown")
        raise val if isinstance(val, BaseException) else typ

    def close(self):
        note("call", "Probe.close")
        observe("Probe.close")
        if self.close_raises is not None:
            raise self.close_raises


class BareProbe(Probe):
    """A Probe with neither throw() nor close()."""

    def __getattribute__(self, name):
        if name in ("throw", "close"):
            raise AttributeError(name)
        return super().__getattribute__(name)


async def pycoro(result=None, times=0):
    """A Python coroutine: observes, awaits a Probe yielding `times` times, returns `result`."""
    observe("pycoro")
    await Probe(times)
    observe("pycoro returns")
    return result


@types.coroutine
def gencoro(times=1, result="generated"):
    """A generator-based coroutine (types.coroutine): yields `times` times, returns `result`."""
    for _ in range(times):
        observe("gencoro")
        yield None
    return result


def plain_gen(times=1, result="generated"):
    """A plain generator: what an __await__ written as a generator function returns."""
    for _ in range(times):
        observe("plain_gen")
        yield None
    return result


def suspended(coroutine, times=1):
    """Starts a coroutine and leaves it suspended after `times` sends; returns it."""
    for _ in range(times):
        coroutine.send(None)
    return coroutine


def finished(coroutine):
    """Runs a coroutine to its end; returns it."""
    try:
        while True:
            coroutine.send(None)
    except StopIteration:
        pass
    return coroutine


def finish(obj, limit=8):
    """Sends None into a coroutine until it returns (at most `limit` times, then closes it):
    returns what it returned, or the object itself when it is not a coroutine-like object."""
    if not hasattr(obj, "send"):
        return obj
    try:
        for _ in range(limit):
            note("yielded", describe(obj.send(None)))
    except StopIteration as stop:
        return stop.value
    obj.close()
    return "still running"


def Key(text, eq=None, hash=None):
    """A keyword name of a str subclass. With `eq` (True, False, "same" for str's own answer, or
    an exception to raise) and `hash` ("same" or a number) it has an __eq__ and a __hash__ of its
    own, which note each call."""
    namespace = {}
    if eq is not None or hash is not None:
        def __eq__(self, other):
            note("call", "Key.__eq__", str.__repr__(self), describe(other))
            if eq == "same" or eq is None:
                return str.__eq__(self, other)
            if isinstance(eq, bool):
                return eq
            raise eq

        def __hash__(self):
            note("call", "Key.__hash__", str.__repr__(self))
            return str.__hash__(self) if hash in ("same", None) else hash

        namespace = {"__eq__": __eq__, "__hash__": __hash__}
    return type("Key", (str,), namespace)(text)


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


# Collections as release points: release_at_collection() makes every allocation of a container
# start a collection and runs the release actions at one of them, from a gc.callbacks hook or from
# the finalizer of cyclic garbage that the collection frees: wherever that allocation happens,
# native code between taking a borrowed pointer and owning it included.

_collection_trigger = {"left": None, "by": None}
_taken = []  # what emptying the free lists took, held until the program ends


class _Finalized:
    """Cyclic garbage: the collection that frees it runs its finalizer."""

    def __init__(self):
        self.cycle = self

    def __del__(self):
        _collected("finalizer")


def _collected(by):
    trigger = _collection_trigger
    if trigger["by"] != by or trigger["left"] is None:
        return
    if trigger["left"] > 0:
        trigger["left"] -= 1
        if by == "finalizer":
            _Finalized()  # garbage for the next collection to free
        return
    trigger["left"] = None
    release()


def _on_collection(phase, info):
    # Held: freed, each collection's info dict would go back to the free list for the next dict.
    _taken.append(info)
    if phase == "start":
        _collected("callback")


def _empty_free_lists():
    """Takes every dict, list and short tuple the interpreter keeps for reuse: an object from
    a free list is not counted as an allocation, and starts no collection."""
    _taken.append([{} for _ in range(100)])
    _taken.append([[] for _ in range(100)])
    _taken.append([(None,) * size for size in range(1, 21) for _ in range(2000)])


def release_at_collection(skip=0, by="callback"):
    """From now on every allocation of a container starts a collection (gc.set_threshold(1)),
    the free lists emptied first; the release actions run in the collection `skip` collections
    after the next one, from a gc.callbacks hook (by="callback") or from the finalizer of cyclic
    garbage (by="finalizer")."""
    _empty_free_lists()
    gc.collect()  # what is garbage now is not freed by the collections to come
    _collection_trigger.update(left=skip, by=by)
    if _on_collection not in gc.callbacks:
        gc.callbacks.append(_on_collection)
    if by == "finalizer":
        _Finalized()
    gc.set_threshold(1)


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


def collected(*args, **kwargs):
    """The arguments of a call, evaluated ahead of it: f(*args, **kwargs) then makes the call."""
    return args, kwargs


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

# The two sides of a differential run, each the `K` of the programs: the package's classes and
# functions (NATIVE), and their plain-Python twins (tests/twins.py).
SIDE_NAMES = SERVICE_CLASSES + ("file_request", "get_debug_input", "run_serve", "parse_fully_qualified_name",
                                "load_api_module", "main")


def _native_side():
    found = {}
    for name in MODULES:
        for attr, obj in vars(sys.modules[name]).items():
            if attr in SIDE_NAMES and getattr(obj, "__module__", None) == name:
                found[attr] = obj
    return types.SimpleNamespace(**found)


NATIVE = _native_side()
NATIVE_SERVICE_CLASSES = tuple(getattr(NATIVE, name) for name in SERVICE_CLASSES)
TWIN_SERVICE_CLASSES = tuple(getattr(twins, name) for name in SERVICE_CLASSES)
_made = AsyncBaseLitAPI.decode_request(None, None)
NATIVE_COROUTINE = type(_made)
_made.close()
del _made


def side_expr(expr):
    """A native function's expression (module.Class.name or module.name) as the programs of a
    differential run write it for either side: K.Class.name or K.name."""
    parts = expr.split(".")
    return "K." + ".".join(parts[-2:] if parts[-2] in SERVICE_CLASSES else parts[-1:])

# ---------------------------------------------------------------------------------------------
# Strategies: each draws Python source.


def strategies(differential=False):
    """The building blocks of the programs. For a differential run (`differential`) the values
    name the package's classes and functions as K.<name>, which each side binds to its own,
    and leave out what only one side has (the module finder, the package's own objects)."""
    from hypothesis import strategies as st

    def opaque(strategy):
        # Hypothesis builds the repr of a strategy out of its parts' reprs; these strategies
        # nest one another so often that the full repr would take gigabytes.
        @st.composite
        def value(draw):
            return draw(strategy)

        return value()

    functions = [(expr, signature(fn)) for expr, fn in native_functions()]
    native_exprs = [side_expr(expr) if differential else expr for expr, _ in functions]
    classes = ["K." + name for name in SERVICE_CLASSES] if differential else list(SERVICE_CLASSES)
    a_native_coroutine = "K.AsyncBaseLitAPI.predict(None, None)" if differential else "native_coro()"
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
        if not differential else
        [v for v in ["None", "True", "0", "-1", "2**64", "1.5", "float('nan')", "b''", "b'ab'", "bytearray(b'ab')",
                     "memoryview(b'ab')", "...", "NotImplemented", "object()", "int", "str", "dict", "list",
                     "ValueError('x')", "ValueError", "StopIteration(7)", "tb()", "npy()", "BytesIO(b'xy')",
                     "closed(BytesIO(b'xy'))", "buffered(b'ab\\ncd')", "opened()", "closed(opened())",
                     "spooled(b'ab')", "K.AsyncBaseLitAPI.predict(None, None)",
                     "K.AsyncBaseLitAPI.predict(None, None).__await__()", "Api(K.BaseLitAPI)",
                     "FormData([('request', UploadFile(BytesIO(b'x'), filename='f')), ('k', 'v')])",
                     "UploadFile(BytesIO(b'x'), filename='f')", "UploadFile(BytesIO(b'x'))", "Mortal()"]]
        + classes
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
            st.just(f"returns({a_native_coroutine})"),
            st.just(classes[1] + ".debug"),
        ]
        api = st.tuples(
            st.sampled_from(classes),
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
    def release_program(draw, expr, fn, lending=False, collecting=False):
        """`lending`: mostly through a partial, with arguments by position: its call lends the
        native function the partial's own arguments. `collecting`: the releases also run at
        collections inside the call."""
        owner = expr.rsplit(".", 1)[0]
        is_method = fn.__code__.co_argcount >= 1 and fn.__code__.co_varnames[0] == "self"
        routes = method_routes if is_method else function_routes
        route = draw(st.sampled_from(routes + ["partial"] * len(routes) if lending else routes))
        mode = draw(st.sampled_from(["positional", "positional", None] if lending else ["positional", "keyword", None]))
        # Before 3.12 a collection runs inside any allocation, and two of the interpreter's own
        # holders keep the function they call borrowed across one: a staticmethod called with
        # keywords, and a partial with keywords of its own, pass it to PyObject_Call, which
        # allocates the keyword names first. A release there frees a Python function just as
        # well (CPython's fault, gone from 3.12, where collections wait for the eval loop), so
        # those calls are not made.
        cpython_borrows = collecting and sys.version_info < (3, 12)
        bound = route in ("bound", "property", "class", "super") and is_method
        args, kwargs, extra = draw(argument_parts(fn, expr, pool, mode, bound))
        if cpython_borrows and route == "staticmethod":
            kwargs, extra = [], None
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
            j = 0 if cpython_borrows else draw(st.integers(0, len(kwargs)))
            inner, rest = args_source(args[:k], kwargs[:j]), args_source(args[k:], kwargs[j:], extra)
            if lending and not j and draw(st.booleans()):
                # more than the interpreter keeps tuples of for reuse: collecting them allocates
                inner = args_source(args[:k], [], f"*[{draw(st.sampled_from(['object()', 'Obj()', '[]']))} "
                                                 f"for _ in range({draw(st.sampled_from([3, 25]))})]")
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
    # Collections at every allocation: the release programs (of the functions, of the
    # coroutines) with the release actions also run by the garbage collector, at the
    # skip-th collection after the statement before the call (or before a coroutine operation).
    arming = st.tuples(st.one_of(st.integers(0, 3), st.integers(0, 40)), st.sampled_from(["callback", "finalizer"])) \
        .map(lambda t: ("collections", f"release_at_collection({t[0]}, {t[1]!r})"))

    @st.composite
    def collecting(draw, strategy, coroutine):
        program = list(draw(strategy))
        if coroutine:  # after making the coroutine and registering the releases
            program.insert(draw(st.integers(2, len(program))), draw(arming))
            return program
        # Before the call, its arguments evaluated first: from the arming on, only the call
        # allocates.
        at = next(i for i, (_, statement) in enumerate(program) if statement.startswith("r = "))
        label, statement = program[at]
        call = re.fullmatch(r"r = ([\w.]+)\((.*)\)", statement, re.S)
        if call:
            program[at:at + 1] = [("arguments", f"args, kwargs = collected({call.group(2)})"), draw(arming),
                                  (label, f"r = {call.group(1)}(*args, **kwargs)")]
        else:  # a property: no arguments
            program.insert(at, draw(arming))
        return program

    return {
        "calls": [(expr, opaque(call_program(expr, fn)), []) for expr, fn in functions],
        "releases": [(expr, opaque(release_program(expr, fn)), []) for expr, fn in functions],
        "coroutines": [("coroutine protocol", opaque(coroutine_program), []),
                       ("coroutine releases", opaque(releasing_program), [])],
        "runtime-types": [("runtime types", opaque(runtime_type_program), constructed)],
        "finder": [("module finder", opaque(finder_program), [])],
        "collections": [(expr, opaque(collecting(release_program(expr, fn, lending=True, collecting=True), False)), [])
                        for expr, fn in functions]
        + [("coroutine releases", opaque(collecting(releasing_program, True)), [])],
        **differential_strategies(),
    }


# ---------------------------------------------------------------------------------------------
# Differential programs: written once, run with K = NATIVE and with K = twins.


def differential_strategies():
    (st, values, names, _, _, _, functions, _, opaque, hostile_str, _, _) = strategies(differential=True)

    # Binding: every native function and method called every way there is to call it.
    def odd_keywords(params):
        """Keywords only **{...} can pass: of a str subclass (plain, or with its own __eq__ and
        __hash__), that cannot be encoded, or not a str at all."""
        name = st.sampled_from(params + ["nope", "self"])
        return st.one_of(
            name.map(lambda n: f"Key({n!r})"),
            st.tuples(name, st.sampled_from(["'same'", "True", "False", "ValueError"]), st.sampled_from(["'same'", "0"]))
            .map(lambda t: f"Key({t[0]!r}, eq={t[1]}, hash={t[2]})"),
            st.sampled_from(["'dev\\udc80ice'", "'\\udc80'", "'devic\\udc80'", "1", "None", "b'device'"]),
            name.map(repr),
        )

    plain_files = st.sampled_from(["[]", "['a.txt']", "[b'a.txt', 'b.bin']", "()"])
    files = st.one_of(plain_files, st.sampled_from(["'a.npy'", "b'a.npy'", "[npy()]", "[npy(), npy(b'x')]",
                                                    "[npy().encode()]", "['a.txt', 1]", "[Obj(__fspath__=returns('f.npy'))]",
                                                    "[Str('a.npy', endswith=raises(ValueError))]"]), values)
    plain_params = st.sampled_from(["{}", "{'k': 'v'}", "{'a': 1, 'b': [2]}",
                                    "{'request': UploadFile(BytesIO(b'p'), filename='p')}"])
    forms = st.sampled_from([
        "FormData([('k', 'v'), ('request', UploadFile(BytesIO(b'ab'), filename='a.bin'))])",
        "FormData([('request', UploadFile(BytesIO(b'1'), filename='1')), ('request', UploadFile(BytesIO(b'2')))])",
        "FormData([('request', 'text')])", "FormData([('k', 'v')])", "FormData([])",
        "FormData([('request', UploadFile(spooled(b'sp'), filename='s'))])",
        "FormData([('request', UploadFile(buffered(b'l1\\nl2'), filename='b'))])",
        "[UploadFile(BytesIO(b'x'), filename='f')]", "[]", "{'k': 1}", "None", "'text'",
    ])
    hints = {
        "request": st.one_of(forms, forms, values),
        "device": st.sampled_from(["'cpu'", "'cuda:0'", "None"]),
        "model_path": st.sampled_from(["'m.pt'", "None"]),
        "api_path": st.sampled_from(["'/p'", "'/predict'"]),
        "file_keyword": st.one_of(st.sampled_from(["'request'", "'k'", "Key('request')"]), hostile_str),
        "batch_info": st.sampled_from(["{'request': [], 'k': 'v'}", "{'a': 1}", "{}"]),
        "predictions_info": st.sampled_from(["{'a': 1}", "[1, 2]", "None"]),
        "contents": st.sampled_from(["{'a': 1}", "{}"]),
        "file_list": files, "file_path_list": files,
        "params": st.one_of(plain_params, values),
        "fqn": st.one_of(names, hostile_str), "fully_qualified_name": st.one_of(names, hostile_str),
        "api_list": st.sampled_from(["[]", "[Api(K.BaseLitAPI)]", "(Api(K.RequestLitAPI, 'm'),)"]),
        "port": st.sampled_from(["0", "8000"]), "host": st.sampled_from(["'127.0.0.1'"]),
        "accelerator": st.sampled_from(["'auto'", "'cpu'"]), "devices": st.sampled_from(["'auto'", "[0]"]),
        "spec": st.sampled_from(["None", "Obj(stream=True)", "Obj(stream=raises(KeyError))"]),
        "before_serve": st.sampled_from(["None", "passes()", "raises(ValueError)", "0"]),
    }
    def argument(name):
        if name == "self":
            return st.one_of(st.just("x"), st.just("x"), values)
        return st.one_of(hints[name], hints[name], values) if name in hints else values

    sync_hook = st.one_of(st.sampled_from(["passes()", "returns(None)", "raises(ValueError)", "returns({'a': 1})",
                                           "returns(Obj(eval=passes()))", "returns(Obj(eval=raises(KeyError)))"]),
                          values.map(lambda v: f"returns({v})"))
    async_hook = st.one_of(
        st.sampled_from(["async_returns(1)", "async_raises(ValueError)", "awaits(Probe(1))", "awaits(Probe(2))",
                         "calls(lambda: pycoro('p', 1))", "calls(lambda: K.AsyncBaseLitAPI.predict(None, None))"]),
        values.map(lambda v: f"async_returns({v})"), sync_hook)

    def instance(owner, target):
        """A service object of the owner class, with hooks that note their calls."""
        cls = owner.rsplit(".", 1)[-1]
        init = {"RequestLitAPI": "'m'", "MultiFileLitAPI": "'m'", "NNRequestLitAPI": "'m'"}.get(cls)
        hook_names = ["load_model", "decode_request", "predict", "encode_response"]
        if cls == "NNRequestLitAPI":
            hook_names += ["parser", "preprocess", "forward", "postprocess"]
        hook_names = [h for h in hook_names if h != target]
        hook = {h: (async_hook if cls == "AsyncBaseLitAPI" and h in ("decode_request", "predict", "encode_response")
                    else sync_hook) for h in hook_names}
        hooks = st.fixed_dictionaries({}, optional={h: hook[h] for h in hook_names})
        args = st.one_of(st.just([init] if init else []),
                         st.lists(st.one_of(names, values, st.just("Key('request')")), max_size=3))
        return st.tuples(args, hooks).map(
            lambda t: f"Api({owner}{''.join(', ' + a for a in t[0] if a)}{''.join(f', {k}={v}' for k, v in t[1].items())})")

    defaults = st.one_of(st.just("None"), st.lists(st.sampled_from(["None", "'cpu'", "[]", "{}", "1"]), max_size=5)
                         .map(lambda vs: f"({''.join(v + ', ' for v in vs)})"))

    @st.composite
    def binding_program(draw, expr, fn):
        f = side_expr(expr)
        owner = f.rsplit(".", 1)[0]
        code = fn.__code__
        params = list(code.co_varnames[: code.co_argcount + code.co_kwonlyargcount])
        is_method = params[:1] == ["self"]
        program = []
        if fn.__name__ == "main":
            argv = draw(st.lists(st.sampled_from(["--api-list", "--port", "--devices", "--api-path", "fuzz_driver.Service",
                                                  "fuzz_driver.NOT_A_SERVICE", "nope.Nope", "x", "[0]", "((", "8000",
                                                  "twins.main", "os.path"]), max_size=5))
            program.append(("argv", f"sys.argv = {['kestrava'] + argv!r}"))
        routes = ["plain", "bound", "attribute", "partial", "super"] if is_method else ["plain", "partial", "class"]
        route = draw(st.sampled_from(routes))
        if is_method:
            program.append(("instance", f"x = {draw(instance(owner, fn.__name__))}"))
        if draw(st.integers(0, 5)) == 0:  # binding reads the defaults at each call
            program.append(("set __defaults__", f"{f}.__defaults__ = {draw(defaults)}"))
        bound = is_method and route in ("bound", "attribute", "super")
        names_ = params[1:] if bound else params
        count = draw(st.one_of(st.just(len(names_)), st.integers(0, len(names_) + 2)))
        args = [draw(argument(names_[i] if i < len(names_) else None)) for i in range(count)]
        keywords = draw(st.lists(st.sampled_from(names_ + ["nope"]), unique=True, max_size=len(names_) + 1))
        kwargs = [(k, draw(argument(k if k in names_ else None))) for k in keywords]
        odd = draw(st.lists(st.tuples(odd_keywords(names_), argument(None)), max_size=2))
        star = "**{" + ", ".join(f"{k}: {v}" for k, v in odd) + "}" if odd else None
        if draw(st.integers(0, 7)) == 0:
            star = draw(st.sampled_from(["*[1, 2]", "*()", "*Tuple([1], __iter__=raises(ValueError))"]))

        def source(args, kwargs, star=None):
            return ", ".join(args + [f"{k}={v}" for k, v in kwargs] + ([star] if star else []))

        if route == "plain":
            program.append(("call", f"r = {f}({source(args, kwargs, star)})"))
        elif route == "bound":
            program += [("bound method", f"h = types.MethodType({f}, x)"), ("call bound method",
                                                                            f"r = h({source(args, kwargs, star)})")]
        elif route == "attribute":
            program += [("class attribute", f"type(x).via = {f}"), ("call method", f"r = x.via({source(args, kwargs, star)})")]
        elif route == "super":
            program += [("super class", f"type(x).via = {f}\nclass Sub(type(x)):\n    def via(self, *args, **kwargs):\n"
                                        "        return super().via(*args, **kwargs)\nx.__class__ = Sub"),
                        ("call super()", f"r = x.via({source(args, kwargs, star)})")]
        elif route == "class":
            program += [("class attribute", f"C = type('C', (), {{'via': staticmethod({f})}})"),
                        ("call class attribute", f"r = C.via({source(args, kwargs, star)})")]
        else:
            k = draw(st.integers(0, len(args)))
            j = draw(st.integers(0, len(kwargs)))
            inner = source(args[:k], kwargs[:j])
            program += [("partial", f"h = functools.partial({f}{', ' if inner else ''}{inner})"),
                        ("call partial", f"r = h({source(args[k:], kwargs[j:], star)})")]
        program += [("result", "r"), ("finish", "finish(r)")]
        return program

    # Awaiting: AsyncBaseLitAPI.debug's coroutine awaits what its hooks return, every kind of
    # awaited object, and is driven every way there is to drive a coroutine.
    awaited = {  # kind: (statements that make it first, the hook)
        "new coroutine": ([], "calls(lambda: pycoro('r', 1))"),
        "suspended coroutine": ([("make a", "a = watch(suspended(pycoro('r', 2)), 'a')")], "returns(a)"),
        "the awaiting coroutine": ([], "calls(lambda: c)"),
        "its driver": ([], "calls(lambda: d)"),
        "finished coroutine": ([("make a", "a = finished(pycoro('r'))")], "returns(a)"),
        "closed coroutine": ([("make a", "a = pycoro('r')\na.close()")], "returns(a)"),
        "coroutine awaited by another": ([("make a", "a = watch(pycoro('r', 2), 'a')"),
                                          ("make b", "b = watch(suspended(awaiting(a)), 'b')")], "returns(a)"),
        "types.coroutine generator": ([], "calls(lambda: gencoro(1))"),
        "__await__ iterator": ([], "calls(lambda: Obj(__await__=calls(lambda: iter(['i', 'j']))))"),
        "__await__ generator": ([], "calls(lambda: Obj(__await__=calls(lambda: plain_gen(1))))"),
        "__await__ coroutine": ([], "calls(lambda: Obj(__await__=calls(lambda: pycoro())))"),
        "__await__ types.coroutine generator": ([], "calls(lambda: Obj(__await__=calls(lambda: gencoro(1))))"),
        "__await__ non-iterator": ([], "returns(Obj(__await__=returns(1)))"),
        "__await__ raises": ([], "returns(Obj(__await__=raises(ValueError)))"),
        "native coroutine": ([], "calls(lambda: K.AsyncBaseLitAPI.predict(None, None))"),
        "native coroutine's wrapper": ([], "calls(lambda: K.AsyncBaseLitAPI.predict(None, None).__await__())"),
        "__await__ native wrapper": ([], "calls(lambda: Obj(__await__=calls(lambda: "
                                         "K.AsyncBaseLitAPI.predict(None, None).__await__())))"),
        "nested debug": ([], "calls(lambda: Api(K.AsyncBaseLitAPI, decode_request=returns(Probe(1))).debug('in'))"),
        "probe": ([], "calls(lambda: Probe(2))"),
        "probe without throw and close": ([], "calls(lambda: BareProbe(2))"),
        "absorbing probe": ([], "calls(lambda: Probe(2, throw='absorb', close_raises=KeyError('c')))"),
        "stopping probe": ([], "calls(lambda: Probe(1, 'v', throw='stop'))"),
        "async hook": ([], "awaits(Probe(1))"),
    }
    kinds = st.sampled_from(sorted(awaited))
    throws = st.sampled_from(["ValueError", "ValueError('t')", "GeneratorExit", "StopIteration", "KeyError, KeyError('k')",
                              "ValueError, 'v', tb()", "StopAsyncIteration"])
    drive_c = st.one_of(
        st.sampled_from([("c.send(None)", "c.send(None)"), ("c.send(None)", "c.send(None)"), ("c.send(1)", "c.send(1)"),
                         ("c.close", "c.close()"), ("observe", "observe('between')"), ("w = c.__await__()", "w = c.__await__()"),
                         ("next(w)", "next(w)"), ("w.send(None)", "w.send(None)"), ("w.close", "w.close()"),
                         ("await c", "asyncio.run(awaiting(c))"), ("task(c)", "asyncio.run(in_task(c))"),
                         ("d = awaiting(c)", "d = watch(awaiting(c), 'd')"), ("d.send(None)", "d.send(None)"),
                         ("d.close", "d.close()"), ("finish(c)", "finish(c)"), ("finish(d)", "finish(d)")]),
        throws.map(lambda e: ("c.throw", f"c.throw({e})")),
        throws.map(lambda e: ("w.throw", f"w.throw({e})")),
        throws.map(lambda e: ("d.throw", f"d.throw({e})")),
    )

    def coroutine_program(hooks, ops):
        made, hook_source = [], []
        for hook, kind in hooks.items():
            before, source = awaited[kind]
            made += [m for m in before if m not in made]
            hook_source.append(f"{hook}={source}")
        return made + [("make c", f"c = watch(Api(K.AsyncBaseLitAPI, load_model=returns(None), {', '.join(hook_source)})"
                                  ".debug('req'), 'c')")] + ops

    awaiting_program = st.tuples(
        st.fixed_dictionaries({"decode_request": kinds}, optional={"predict": kinds, "encode_response": kinds}),
        st.lists(drive_c, min_size=1, max_size=6),
    ).map(lambda t: coroutine_program(*t))
    # Each kind first, driven to its end by send(), by asyncio and from a Python coroutine.
    first = [coroutine_program({"decode_request": kind}, ops) for kind in sorted(awaited) for ops in (
        [("finish(c)", "finish(c)")], [("await c", "asyncio.run(awaiting(c))")],
        [("d = awaiting(c)", "d = watch(awaiting(c), 'd')"), ("finish(d)", "finish(d)")],
        [("c.send(None)", "c.send(None)"), ("c.send(None)", "c.send(None)"), ("c.throw", "c.throw(ValueError)")],
        [("c.send(None)", "c.send(None)"), ("c.close", "c.close()")])]

    return {
        "differential-calls": [(expr, opaque(binding_program(expr, fn)), []) for expr, fn in functions],
        "differential-coroutines": [("awaiting", opaque(awaiting_program), first)],
    }


GROUPS = ("calls", "releases", "coroutines", "runtime-types", "finder", "collections", "differential-calls",
          "differential-coroutines")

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


def _run_in_fork(program, report, side=None):
    """Runs the program's statements in a fresh namespace; writes progress and SystemErrors to
    the file descriptor `report`. Returns normally unless the interpreter dies. With a `side`
    ("native" or "twin") the run is one half of a differential run: K is that side, and every
    statement's outcome, what it printed, the warnings and unraisable exceptions, and what the
    hooks note are written as events."""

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
        note("unraisable", describe(info.exc_value), type(info.object).__qualname__)

    sys.unraisablehook = unraisable
    _report_system_error[0] = lambda message, where: say("systemerror " + json.dumps([message, where]))
    namespace = {name: value for name, value in globals().items() if not name.startswith("__")}
    namespace["__builtins__"] = __builtins__
    if side is not None:
        namespace["K"] = NATIVE if side == "native" else twins
        _event_writer[0] = lambda event: say("event " + json.dumps(event))
        warnings.simplefilter("always")
        # README: from 3.12 throw(type, value, tb) warns twice through a native coroutine.
        warnings.filterwarnings("ignore", r"the \(type, exc, tb\) signature of throw\(\)", DeprecationWarning)
        warnings.showwarning = lambda message, category, *_, **__: note("warning", category.__name__, str(message))
    # Compiled first: what runs between two statements allocates as little as possible, so that
    # a collection the program arms (release_at_collection) comes in the program's own code.
    compiled = [_compiled(statement, index, side is not None) for index, (_, statement) in enumerate(program)]
    for index, (_, statement) in enumerate(program):
        say(f"step {index}")
        _statement[0] = index
        try:
            code, expression = compiled[index]
            if isinstance(code, BaseException):
                raise code
            if side is None:
                exec(code, namespace)
            else:
                _run_recorded(code, expression, namespace)
        except BaseException as exc:  # noqa: B036 - every outcome is checked, none escapes
            found = _system_error_in(exc)
            if found is not None:
                say("systemerror " + json.dumps([_describe(found), statement]))
            del exc
    say("step cleanup")
    _statement[0] = "cleanup"
    namespace.clear()
    for f in _opened:
        f.close()
    gc.collect()
    gc.collect()
    say("done")


def _compiled(statement, index, recorded):
    """(code, whether it is an expression): an expression statement of a recorded run is
    compiled for its value. A SyntaxError comes back in place of the code."""
    name = f"<statement {index}>"
    try:
        if recorded:
            try:
                return compile(statement, name, "eval"), True
            except SyntaxError:
                pass
        return compile(statement, name, "exec"), False
    except SyntaxError as error:
        return error, False


def _run_recorded(code, expression, namespace):
    """Runs one statement of a differential run, noting its outcome: the value of an expression
    statement ("result"), "done" for any other, or the exception raised; then what it printed
    and the watched coroutines' states after it. An exception is raised again for the caller's
    SystemError check."""
    printed = io.StringIO()
    saved = sys.stdout, sys.stderr
    sys.stdout = sys.stderr = printed
    try:
        value = eval(code, namespace)
        note("result", describe(value)) if expression else note("done")
    except BaseException as exc:  # noqa: B036 - recorded, and raised again for the caller
        note("raised", describe(exc))
        raise
    finally:
        sys.stdout, sys.stderr = saved
        if printed.getvalue():
            note("printed", printed.getvalue())
        observe("after the statement")


def run_program(program, timeout):
    """Runs `program` in a fork. Returns None when it ends normally, or (signature, detail)."""
    return _run_forked(program, timeout)[0]


def _run_forked(program, timeout, side=None):
    """Runs `program` in a fork (as one side of a differential run when `side` is given).
    Returns (None or (signature, detail), the events the run wrote)."""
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
            _run_in_fork(program, write_end, side)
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
    events = []
    for line in lines:
        if line.startswith("event "):
            events.append(json.loads(line[6:]))
        elif line.startswith("step "):
            step = line[5:]
        elif line.startswith("systemerror "):
            system_errors.append((step, json.loads(line[12:])))
    label = "cleanup" if step == "cleanup" else program[int(step)][0] if step is not None else "start"

    if hung:
        return (f"hang in {label}", stderr), events
    if os.WIFSIGNALED(status):
        name = signal.Signals(os.WTERMSIG(status)).name
        return (f"{name} in {label}", stderr), events
    if os.WEXITSTATUS(status) != 0:
        return (f"exit status {os.WEXITSTATUS(status)} in {label}", stderr), events
    if "done" not in lines:
        return (f"no end in {label}", stderr), events
    if system_errors:
        at, (message, where) = system_errors[0]
        at_label = "cleanup" if at == "cleanup" else program[int(at)][0]
        # Addresses and numbers vary between examples of one defect.
        message = re.sub(r"0x[0-9a-f]+|\d+", "N", message)
        return (f"SystemError in {at_label}: {message}", where), events
    return None, events


# ---------------------------------------------------------------------------------------------
# Differential runs: a program runs once with K = NATIVE and once with K = twins, each in a fork
# of its own, and the events the two runs write must be the same (after the normalising below).

# The differences README.md's "What it does not do" states, the line each stands for (quoted
# from the README, whitespace aside: tests/test_fuzz.py checks it is there) and what the
# comparison leaves aside for it.
# Besides these, only addresses are normalised. Anything else that differs is a finding.
ALLOWED_DIFFERENCES = (
    ("not Python's coroutine type",
     "are not Python's own coroutine type: `inspect.iscoroutine` answers False for them",
     "the runtime's type names read as Python's in messages (kestrava.coroutine, "
     "kestrava.coroutine_wrapper, kestrava.function); inspect.iscoroutine, the coroutine's type "
     "and repr are not recorded"),
    ("the empty hooks' coroutines keep nothing",
     "The coroutines of its own empty hooks (`decode_request`, `predict`, `encode_response`, reached "
     "through `super()` or on a class that leaves one in place) keep neither the service object nor "
     "the argument, where a Python coroutine's frame keeps them until it ends",
     "as for frames: what finalizers do may come sooner on the native side, never later"),
    ("a Python coroutine awaiting one shows its wrapper",
     "A Python coroutine that awaits one shows in its `cr_await` what the interpreter drives, the "
     "object its `__await__()` returns (a `coroutine_wrapper`), where it would show a Python "
     "coroutine itself",
     "in the cr_await of a Python coroutine, the package's wrapper of a native coroutine stands for "
     "that coroutine"),
    ("no Python frames",
     "Its native functions and coroutines have no Python frames of their own: tracebacks through "
     "them show no line of the package",
     "tracebacks, frames, cr_frame and cr_code are not recorded; what finalizers do (and warnings and "
     "unraisable exceptions) may come sooner on the native side than on the Python side, never later: "
     "a Python frame in a traceback holds its locals until the exception goes"),
    ("recursion limits",
     "Recursion through its native functions and coroutines ends in `RecursionError` after "
     "`sys.getrecursionlimit()` native levels",
     "from the first statement in which either side meets RecursionError on, nothing is compared"),
    ("throw() warns twice",
     "`throw(type, value, traceback)` into a native coroutine that awaits a Python coroutine or "
     "generator emits its `DeprecationWarning` twice",
     "that DeprecationWarning is not recorded"),
)

_NATIVE_TYPE_NAMES = (("kestrava.coroutine_wrapper", "coroutine_wrapper"), ("kestrava.coroutine", "coroutine"),
                      ("kestrava.function", "function"))
# A twin's qualified name reads as the native one's (twins.BaseLitAPI: kestrava.serve.base.BaseLitAPI).
_TWIN_NAMES = tuple((f"twins.{name}", f"{getattr(NATIVE, name).__module__}.{name}") for name in SIDE_NAMES)


def _normalised(text):
    text = re.sub(r"0x[0-9a-fA-F]+", "0x?", text)
    for old, new in _NATIVE_TYPE_NAMES + _TWIN_NAMES:
        text = text.replace(old, new)
    return text


def _same_event(native, twin):
    """Whether two events are the same, the native one's await wrappers standing for either the
    coroutine or Python's wrapper of it."""
    if native == twin:
        return True
    if len(native) != len(twin) or native[:2] != twin[:2]:
        return False
    for a, b in zip(native, twin):
        if a == b:
            continue
        if not isinstance(a, str) or "native-wrapper of coroutine " not in a:
            return False
        parts = re.split(r"native-wrapper of coroutine (\S+)", a)  # text, label, text, ...
        pattern = "".join(re.escape(part) if k % 2 == 0 else f"(?:wrapper of )?coroutine {re.escape(part)}"
                          for k, part in enumerate(parts))
        if not re.fullmatch(pattern, b):
            return False
    return True


def _recursion_at(events):
    """The first statement in which RecursionError appears, or None."""
    for event in events:
        if any("RecursionError" in str(field) for field in event[1:]):
            return event[0]
    return None


def _summary(event):
    if event is None:
        return "nothing more"
    kind = event[1]
    if kind == "raised":
        return "raised " + event[2].split("(", 1)[0]
    if kind == "state":
        return f"state of {event[3]} at {event[2]}"
    if kind == "call":
        return "call " + event[2]
    return kind


def _difference(a, b):
    """What differs between two events, in words that stay the same for one cause."""
    for this, other, side in ((a, b, "native"), (b, a, "twin")):
        if this is not None and this[1] == "call" and (other is None or other[1] != "call"):
            return f"only the {side} side calls {this[2]}"
    if a is not None and b is not None and a[1:2] == b[1:2]:
        if a[1] == "state" and a[2:4] == b[2:4] and len(a) == len(b):
            # Which fields differ, each value by its first word (the kind of object in cr_await).
            fields = [(x.split("=", 1)[0], x.split("=", 1)[1].split(" ")[0], y.split("=", 1)[1].split(" ")[0])
                      for x, y in zip(a[4:], b[4:]) if not _same_event([x], [y])]
            return f"state of {a[3]} at {a[2]}: " + ", ".join(f"{k} native {n} / twin {t}" for k, n, t in fields)
        if a[1] == "raised" and _summary(a) == _summary(b):
            return f"{_summary(a)}, other arguments"
        if a[1] != "raised" and _summary(a) == _summary(b):
            return f"{_summary(a)}, other values"
    return f"native {_summary(a)} / twin {_summary(b)}"


# What finalizers do (and the warnings and unraisable exceptions they and others report): the
# native side may let go of an object sooner than Python's frames do (see ALLOWED_DIFFERENCES),
# so these are matched apart from the other events.
_LATE = ("warning", "unraisable", "finalized")


def _normalised_events(events):
    return [[_normalised(str(f)) if i else f for i, f in enumerate(e)] for e in events]


def _late_difference(native, twin):
    """The first finalizer event of one side that the other side has not at the same statement
    or, for the native side, at an earlier one: (native event or None, twin event or None)."""
    def order(at):
        return float("inf") if at == "cleanup" else at

    unmatched = list(twin)
    for event in native:
        match = next((t for t in unmatched if t[1:] == event[1:] and order(event[0]) <= order(t[0])), None)
        if match is None:
            return event, None
        unmatched.remove(match)
    return (None, unmatched[0]) if unmatched else None


def compare_runs(program, native, twin):
    """None when the two runs' events agree, else (signature, detail)."""
    native, twin = _normalised_events(native), _normalised_events(twin)
    cut = [at for at in (_recursion_at(native), _recursion_at(twin)) if at is not None]
    if cut:  # README: the recursion limits differ; what comes before the recursion must not
        stop = "cleanup" if all(at == "cleanup" for at in cut) else min(at for at in cut if at != "cleanup")

        def before(e):
            return e[0] != "cleanup" and (stop == "cleanup" or e[0] < stop)

        native, twin = [e for e in native if before(e)], [e for e in twin if before(e)]
    late = _late_difference([e for e in native if e[1] in _LATE], [e for e in twin if e[1] in _LATE])
    native, twin = [e for e in native if e[1] not in _LATE], [e for e in twin if e[1] not in _LATE]
    for i in range(max(len(native), len(twin))):
        a = native[i] if i < len(native) else None
        b = twin[i] if i < len(twin) else None
        if a is not None and b is not None and _same_event(a, b):
            continue
        at = (a or b)[0]
        label = "cleanup" if at == "cleanup" else program[at][0]
        signature = re.sub(r"\d+", "N", "differs: " + _difference(a, b))[:240]

        def window(events):
            return "\n".join(f"  {'>' if j == i else ' '} {json.dumps(e)}" for j, e in enumerate(events)
                             if i - 4 <= j <= i + 4)

        return signature, f"in {label}\nnative:\n{window(native)}\ntwin:\n{window(twin)}"
    if late is not None:
        a, b = late
        event = a or b
        label = "cleanup" if event[0] == "cleanup" else program[event[0]][0]
        side = "native" if a else "twin"
        signature = re.sub(r"\d+", "N", f"differs: {event[1]} only on the {side} side, or later there")[:240]
        return signature, f"in {label}: {json.dumps(event)}"
    return None


def run_differential(program, timeout):
    """Runs `program` on both sides. Returns None when both end normally with the same events,
    else (signature, detail): a crash, hang or SystemError of either side, or the first event
    where they differ."""
    outcome, native = _run_forked(program, timeout, "native")
    if outcome is not None:
        return outcome
    outcome, twin = _run_forked(program, timeout, "twin")
    if outcome is not None:
        return f"twin: {outcome[0]}", outcome[1]
    return compare_runs(program, native, twin)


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


def fuzz_target(name, strategy, *, seconds, seed, timeout, shrink_seconds, first=(), runner=None):
    """Fuzzes one target for about `seconds`, plus up to `shrink_seconds` for hypothesis to
    shrink each new failure. Hypothesis stops soon after a failure, so while time is left it
    starts again (with the next seed), taking failures already found for passes. Returns
    ({signature: (program, detail, seconds, programs)} with the shortest program seen for each
    signature and the time and number of programs it took to meet it first, number of programs
    run)."""
    from hypothesis import HealthCheck, Phase, Verbosity, given, settings
    from hypothesis import seed as fixed_seed

    runner = runner or run_program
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
                outcome = seen[source] = runner(program, timeout)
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
        outcome = seen[program_source(program)] = runner(program, timeout)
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
    parser.add_argument("--no-first", action="store_true", help="leave out the programs that run first")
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
                                      shrink_seconds=min(10.0, 4 * options.timeout),
                                      first=() if options.no_first else first,
                                      runner=run_differential if options.group.startswith("differential") else None)
        for signature, (program, detail, after, programs) in sorted(found.items()):
            emit(event="finding", target=name, signature=signature, program=program, detail=detail,
                 after_seconds=after, after_programs=programs)
        emit(event="done", index=index, name=name, examples=examples, seconds=round(time.monotonic() - t0, 2))
    emit(event="end", seconds=round(time.monotonic() - began, 2))


if __name__ == "__main__":
    main()
