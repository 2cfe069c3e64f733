"""No growth over many calls of the native entry points, on their success and error paths, and
cycles through service objects, bound methods and coroutines are collected."""

import asyncio
import gc
import inspect
import pickle
import warnings
import weakref

import pytest
from leakcheck import EXACT_REFCOUNTS, assert_no_leak

from kestrava.serve.base import AsyncBaseLitAPI, BaseLitAPI


class Model:
    def eval(self):
        return self


class Service(BaseLitAPI):
    def load_model(self):
        return Model()

    def decode_request(self, request):
        return [request]

    def predict(self, batch_info):
        return {"prediction": batch_info}

    def encode_response(self, predictions_info):
        return (predictions_info,)


class FailingService(Service):
    def predict(self, batch_info):
        raise LookupError("no prediction")


class EvalLookupFails(Service):
    def load_model(self):
        return self  # `eval` below is read on the model

    @property
    def eval(self):
        raise KeyError("eval")


class AsyncService(AsyncBaseLitAPI):
    def load_model(self):
        return Model()

    async def decode_request(self, request):
        return [request]

    async def predict(self, batch_info):
        return {"prediction": batch_info}

    async def encode_response(self, predictions_info):
        return (predictions_info,)


class SuspendingService(AsyncService):
    async def decode_request(self, request):
        await asyncio.sleep(0)
        return [request]

    async def encode_response(self, predictions_info):
        await asyncio.sleep(0)
        return (predictions_info,)


class FailingAsyncService(SuspendingService):
    async def predict(self, batch_info):
        raise LookupError("no prediction")


class NotAwaitable(AsyncService):
    def predict(self, batch_info):
        return {"not": "awaitable"}


def run_to_end(coro):
    """Drives a coroutine whose suspensions need no event loop (asyncio.sleep(0))."""
    while True:
        try:
            coro.send(None)
        except StopIteration as stop:
            return stop.value


def throw_into_suspended(obj, request):
    coro = obj.debug(request)
    coro.send(None)
    coro.throw(KeyError("thrown"))


def closed_unawaited(obj, request):
    obj.debug(request).close()


REQUEST = {"payload": [1, 2, 3]}
SERVICE = Service("model.bin")
ASYNC_SERVICE = AsyncService()
SUSPENDING = SuspendingService()
FAILING, FAILING_ASYNC = FailingService(), FailingAsyncService()
NOT_AWAITABLE, EVAL_FAILS = NotAwaitable(), EvalLookupFails()
LOOP_ITERATIONS = 20_000  # each call goes through a task on the event loop

# (id, call, keyword arguments of assert_no_leak)
ENTRY_POINTS = [
    ("construct", lambda: Service("m", "/v1/predict", max_batch_size=2), {}),
    ("construct-async", lambda: AsyncService(api_path="/p"), {}),
    ("setup", lambda: SERVICE.setup("cpu"), {"watch": (SERVICE,)}),
    ("debug", lambda: SERVICE.debug(REQUEST), {"watch": (SERVICE, REQUEST)}),
    ("debug-async", lambda: run_to_end(ASYNC_SERVICE.debug(REQUEST, "cpu")), {"watch": (ASYNC_SERVICE, REQUEST)}),
    ("debug-async-suspending", lambda: run_to_end(SUSPENDING.debug(REQUEST)), {"watch": (SUSPENDING, REQUEST)}),
    ("class-hook-coroutine", lambda: run_to_end(AsyncBaseLitAPI.predict(SUSPENDING, REQUEST)), {"watch": (REQUEST,)}),
    ("debug-async-closed-unawaited", lambda: closed_unawaited(SUSPENDING, REQUEST), {"watch": (SUSPENDING, REQUEST)}),
    ("signature", lambda: inspect.signature(BaseLitAPI.__init__), {"iterations": 20_000}),
    ("pickle-function", lambda: pickle.loads(pickle.dumps(AsyncBaseLitAPI.debug)), {}),
]

ERROR_PATHS = [
    ("setup-missing-device", lambda: SERVICE.setup(), TypeError),
    ("debug-unexpected-keyword", lambda: SERVICE.debug(REQUEST, devise="cpu"), TypeError),
    ("debug-too-many", lambda: SERVICE.debug(REQUEST, "cpu", 3), TypeError),
    ("construct-duplicate", lambda: Service("m", "/p", 1, model_path="m"), TypeError),
    ("non-string-keyword", lambda: BaseLitAPI.setup(SERVICE, **{1: 2}), TypeError),
    ("async-missing-request", lambda: ASYNC_SERVICE.debug(), TypeError),
    ("base-constructor-raises", lambda: Service("m", "no-slash"), ValueError),
    ("super-on-wrong-object", lambda: BaseLitAPI.__init__(42), TypeError),
    ("hook-raises", lambda: FAILING.debug(REQUEST), LookupError),
    ("eval-lookup-raises", lambda: EVAL_FAILS.setup("cpu"), KeyError),
    ("async-hook-raises", lambda: run_to_end(FAILING_ASYNC.debug(REQUEST)), LookupError),
    ("await-not-awaitable", lambda: run_to_end(NOT_AWAITABLE.debug(REQUEST)), TypeError),
    ("throw-into-suspended", lambda: throw_into_suspended(SUSPENDING, REQUEST), KeyError),
]


def test_the_harness_finds_leaks():
    kept, shared = [], object()
    with pytest.raises(AssertionError, match="grew"):
        assert_no_leak(lambda: kept.append({}), iterations=20_000)
    with pytest.raises(AssertionError, match="reference count"):
        assert_no_leak(lambda: kept.append(shared), iterations=2_000, watch=(shared,))
    with pytest.raises(AssertionError, match="instead of raising"):
        assert_no_leak(lambda: None, iterations=2_000, expect=KeyError)


@pytest.mark.skipif(not EXACT_REFCOUNTS, reason="needs a debug build of CPython (sys.gettotalrefcount)")
def test_the_harness_counts_references_exactly_on_a_debug_build():
    # A reference per call to a shared object moves no memory to speak of and no tracked
    # object: only the interpreter's total reference count sees it.
    kept, shared = [], object()
    leaked_one_per_call = r"total reference count grew by \d+ over 1000 calls \(1\.00 per call"
    with pytest.raises(AssertionError, match=leaked_one_per_call):
        assert_no_leak(lambda: kept.append(shared), iterations=2_000)


@pytest.mark.parametrize("call, options", [e[1:] for e in ENTRY_POINTS], ids=[e[0] for e in ENTRY_POINTS])
def test_entry_points_do_not_leak(call, options):
    assert_no_leak(call, **options)


@pytest.mark.parametrize("call, error", [e[1:] for e in ERROR_PATHS], ids=[e[0] for e in ERROR_PATHS])
def test_error_paths_do_not_leak(call, error):
    assert_no_leak(call, expect=error, watch=(SERVICE, SUSPENDING, FAILING, FAILING_ASYNC, REQUEST))


def test_awaited_debug_on_an_event_loop_does_not_leak():
    loop = asyncio.new_event_loop()
    try:
        assert_no_leak(
            lambda: loop.run_until_complete(SUSPENDING.debug(REQUEST)),
            iterations=LOOP_ITERATIONS,
            watch=(SUSPENDING, REQUEST),
        )
    finally:
        loop.close()


def test_coroutines_dropped_unawaited_do_not_leak():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # "never awaited", from the finalizer
        assert_no_leak(lambda: SUSPENDING.debug(REQUEST), watch=(SUSPENDING, REQUEST))


def collected(make_cycle):
    """Whether the object that `make_cycle` returns, left in a reference cycle, is freed by gc."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # coroutines dropped unawaited
        ref = weakref.ref(make_cycle())
        gc.collect()
        return ref() is None


def bound_method_cycle():
    obj = Service()
    obj.own_debug = obj.debug
    return obj


def unawaited_coroutine_cycle():
    obj = AsyncService()
    obj.pending = obj.debug(obj)
    return obj


def suspended_coroutine_cycle():
    obj = SuspendingService()
    obj.pending = obj.debug(obj)
    obj.pending.send(None)  # suspended inside decode_request
    return obj


def class_cycle():
    cls = type(BaseLitAPI)("Temporary", (Service,), {"predict": lambda self, b: b})
    obj = cls()
    obj.own_setup = obj.setup
    obj.debug(obj)
    return cls


@pytest.mark.parametrize("make_cycle", [bound_method_cycle, unawaited_coroutine_cycle, suspended_coroutine_cycle, class_cycle])
def test_cycles_are_collected(make_cycle):
    assert collected(make_cycle)
