"""AsyncBaseLitAPI: coroutine functions and the coroutines they make, compared with what a
Python `async def` does on the running interpreter, and the awaitable debug chain."""

import asyncio
import collections.abc
import gc
import inspect
import warnings
import weakref

import pytest

from kestrava.serve.base import AsyncBaseLitAPI

COROUTINE_HOOKS = ["decode_request", "predict", "encode_response", "debug"]
PLAIN = ["__init__", "setup", "load_model"]

# The awaitable debug and an empty hook written in Python, as reference.
PYTHON_SOURCE = """
class AsyncBaseLitAPI:
    async def predict(self, batch_info):
        pass

    async def debug(self, request, device="cpu"):
        self.setup(device=device)
        decoded_input = await self.decode_request(request)
        prediction = await self.predict(decoded_input)
        return await self.encode_response(prediction)
"""
PYTHON = {}
exec(compile(PYTHON_SOURCE, "<python reference>", "exec"), PYTHON)
PythonAsyncBase = PYTHON["AsyncBaseLitAPI"]


class Service(AsyncBaseLitAPI):
    def load_model(self):
        return None

    async def decode_request(self, request):
        return request

    async def predict(self, batch_info):
        return batch_info

    async def encode_response(self, predictions_info):
        return predictions_info


class Yielding:
    """Awaitable that suspends once and returns its value with what it was sent."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        sent = yield ("suspended", self.value)
        return (self.value, sent)


class Suspending(AsyncBaseLitAPI):
    """Each hook really suspends; every step is recorded with what it received."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def load_model(self):
        self.calls.append("load_model")
        return "model"

    async def decode_request(self, request):
        self.calls.append(("decode_request", request))
        await asyncio.sleep(0)
        return {"items": request}

    async def predict(self, batch_info):
        self.calls.append(("predict", batch_info))
        await asyncio.sleep(0.001)
        return len(batch_info["items"])

    async def encode_response(self, predictions_info):
        self.calls.append(("encode_response", predictions_info))
        await asyncio.sleep(0)
        return {"size": predictions_info}


def step(coro, value=None):
    """One resumption: ("yield", value), ("return", value) or ("raise", type, text)."""
    try:
        return "yield", coro.send(value)
    except StopIteration as stop:
        return "return", stop.value
    except Exception as exc:
        return "raise", type(exc), str(exc)


@pytest.mark.parametrize("name", COROUTINE_HOOKS + PLAIN)
def test_coroutine_functions_are_recognised(name):
    expected = name in COROUTINE_HOOKS
    obj = Service()
    function = AsyncBaseLitAPI.__dict__[name]
    bound = function.__get__(obj)
    for candidate in (function, bound):
        assert inspect.iscoroutinefunction(candidate) is expected
        assert asyncio.iscoroutinefunction(candidate) is expected
        assert not inspect.isasyncgenfunction(candidate) and not inspect.isgeneratorfunction(candidate)


def test_coroutine_objects():
    obj = Service()
    for name in COROUTINE_HOOKS:
        coro = getattr(AsyncBaseLitAPI, name)(obj, None)
        assert (coro.__name__, coro.__qualname__) == (name, f"AsyncBaseLitAPI.{name}")
        assert isinstance(coro, collections.abc.Coroutine)
        assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
        assert repr(coro).startswith(f"<coroutine object AsyncBaseLitAPI.{name} at 0x")
        assert coro.cr_running is False and coro.cr_await is None
        coro.close()


def test_never_awaited_warning_matches_python():
    messages = []
    for function in (AsyncBaseLitAPI.predict, PythonAsyncBase.predict):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            function(None, None)  # dropped at once
            gc.collect()
            closed = function(None, None)
            closed.close()
            del closed
            gc.collect()
        messages.append([(w.category, str(w.message)) for w in caught])
    assert messages[0] == messages[1] == [(RuntimeWarning, "coroutine 'AsyncBaseLitAPI.predict' was never awaited")]


def run_script(coro, script):
    results = []
    for op, arg in script:
        try:
            if op == "send":
                results.append(("value", coro.send(arg)))
            elif op == "throw":
                results.append(("value", coro.throw(arg)))
            else:
                results.append(("value", coro.close()))
        except StopIteration as stop:
            results.append(("stop", stop.value))
        except Exception as exc:
            results.append((type(exc), str(exc)))
    return results


@pytest.mark.parametrize(
    "script",
    [
        [("send", 1), ("send", None), ("send", None), ("close", None)],
        [("throw", KeyError("k")), ("send", None), ("throw", ValueError), ("close", None)],
        [("close", None), ("send", None), ("throw", KeyError("late"))],
        [("throw", 5), ("send", None)],
    ],
    ids=["send", "throw", "close", "throw-non-exception"],
)
def test_send_throw_close_match_python(script):
    obj = Service()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        native = run_script(AsyncBaseLitAPI.predict(obj, 1), script)
        python = run_script(PythonAsyncBase.predict(obj, 1), script)
    assert native == python


def test_three_argument_throw_matches_python():
    outcomes = []
    for function in (AsyncBaseLitAPI.predict, PythonAsyncBase.predict):
        coro = function(None, None)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(KeyError) as raised:
                coro.throw(KeyError, "k", None)
        outcomes.append((raised.value.args, [w.category for w in caught]))
    assert outcomes[0] == outcomes[1]


class Recovering(Service):
    async def decode_request(self, request):
        self.events = ["decode started"]
        try:
            sent = await Yielding(request)
        except KeyError as exc:
            return ("recovered", exc.args[0])
        finally:
            self.events.append("decode finally")
        return sent


@pytest.mark.parametrize("debug", [AsyncBaseLitAPI.debug, PythonAsyncBase.debug], ids=["native", "python"])
def test_suspended_debug_passes_send_throw_close_to_the_hook(debug):
    obj = Recovering()
    coro = debug(obj, "req")
    assert step(coro) == ("yield", ("suspended", "req"))
    assert (coro.cr_running, coro.cr_await is not None) == (False, True)
    assert step(coro, "sent") == ("return", ("req", "sent"))
    assert coro.cr_await is None

    coro = debug(obj, "req")
    step(coro)
    assert run_script(coro, [("throw", KeyError("handled"))]) == [("stop", ("recovered", "handled"))]
    assert obj.events == ["decode started", "decode finally"]

    coro = debug(obj, "req")
    step(coro)
    assert coro.close() is None
    assert obj.events == ["decode started", "decode finally"]
    assert step(coro) == ("raise", RuntimeError, "cannot reuse already awaited coroutine")


def test_running_flag_and_reentry_match_python():
    seen = []

    class Reentrant(Service):
        async def predict(self, batch_info):
            seen.append(self.outer.cr_running)
            seen.append(step(self.outer))
            return batch_info

    for debug in (AsyncBaseLitAPI.debug, PythonAsyncBase.debug):
        obj = Reentrant()
        obj.outer = debug(obj, 1)
        assert step(obj.outer) == ("return", 1)
        del obj.outer
    assert seen[:2] == seen[2:]
    assert seen[0] is True and seen[1] == ("raise", ValueError, "coroutine already executing")


def test_debug_chain_under_asyncio_run_and_tasks():
    obj = Suspending()
    assert asyncio.run(obj.debug(["a", "b", "c"])) == {"size": 3}
    assert obj.calls == [
        "load_model",
        ("decode_request", ["a", "b", "c"]),
        ("predict", {"items": ["a", "b", "c"]}),
        ("encode_response", 3),
    ]
    assert (obj.device, obj.model) == ("cpu", "model")

    async def main():
        first, second = Suspending(), Suspending()
        tasks = [asyncio.create_task(first.debug([1], "cuda:0")), asyncio.create_task(second.debug([1, 2]))]
        results = await asyncio.gather(*tasks)
        return results, first.device, second.device

    assert asyncio.run(main()) == ([{"size": 1}, {"size": 2}], "cuda:0", "cpu")


def test_cancelling_a_debug_task_reaches_the_hook():
    class Slow(Suspending):
        async def predict(self, batch_info):
            self.calls.append(("predict", batch_info))
            try:
                await asyncio.sleep(30)
            finally:
                self.calls.append("predict cancelled")

    async def main(obj):
        task = asyncio.create_task(obj.debug([1]))
        for _ in range(10):  # a few turns of the loop take the task into predict's sleep
            await asyncio.sleep(0)
        assert obj.calls[-1] == ("predict", {"items": [1]})
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(obj.debug([2]), 0.01)

    obj = Slow()
    asyncio.run(main(obj))
    assert obj.calls.count("predict cancelled") == 2
    assert not any(c[0] == "encode_response" for c in obj.calls if isinstance(c, tuple))


def test_plain_hooks_returning_awaitables_are_awaited():
    class Plain(Service):
        def predict(self, batch_info):
            future = asyncio.get_running_loop().create_future()
            asyncio.get_running_loop().call_soon(future.set_result, ("future", batch_info))
            return future

        def encode_response(self, predictions_info):
            return asyncio.sleep(0, result=("slept", predictions_info))

    assert asyncio.run(Plain().debug("r")) == ("slept", ("future", "r"))


def test_plain_predict_returning_a_dict_fails_like_awaiting_a_dict():
    class PlainPredict(Service):
        encoded = False

        def predict(self, batch_info):
            self.predicted = batch_info
            return {"not": "awaitable"}

        async def encode_response(self, predictions_info):
            self.encoded = True

    async def await_dict():
        await {}

    with pytest.raises(TypeError) as python:
        asyncio.run(await_dict())
    obj = PlainPredict()
    with pytest.raises(TypeError) as native:
        asyncio.run(obj.debug("r"))
    assert str(native.value) == str(python.value)
    assert obj.predicted == "r" and obj.encoded is False


def test_coroutine_setup_and_load_model_are_not_awaited():
    ran = []

    class AsyncSetup(Service):
        async def setup(self, device):
            ran.append("setup body")

    class AsyncLoad(Service):
        async def load_model(self):
            ran.append("load_model body")

    with pytest.warns(RuntimeWarning, match="AsyncSetup.setup' was never awaited"):
        assert asyncio.run(AsyncSetup().debug("r")) == "r"
        gc.collect()
    obj = AsyncLoad()
    with pytest.warns(RuntimeWarning, match="AsyncLoad.load_model' was never awaited"):
        assert asyncio.run(obj.debug("r")) == "r"
        assert inspect.iscoroutine(obj.model)
        del obj.model
        gc.collect()
    assert ran == []


def test_debug_runs_nothing_until_awaited():
    obj = Suspending()
    coro = obj.debug("r", "gpu")
    assert obj.calls == [] and obj.device is None and not hasattr(obj, "model")
    coro.close()
    assert obj.calls == []


def test_class_hooks_complete_at_once_with_none_and_hold_nothing():
    obj, argument = Service(), Service()
    references = weakref.ref(obj), weakref.ref(argument)
    coroutines = [getattr(AsyncBaseLitAPI, name)(obj, argument) for name in ("decode_request", "predict", "encode_response")]
    del obj, argument
    gc.collect()
    assert [r() for r in references] == [None, None]
    for coro in coroutines:
        assert step(coro) == ("return", None)


def test_hooks_reached_through_super_yield_none():
    class Deferring(AsyncBaseLitAPI):
        def load_model(self):
            return super().load_model()

        async def decode_request(self, request):
            return await super().decode_request(request)

        async def predict(self, batch_info):
            return await super().predict(batch_info)

        async def encode_response(self, predictions_info):
            return await super().encode_response(predictions_info)

        async def debug(self, request, device="cpu"):
            return ("wrapped", await super().debug(request, device))

    obj = Deferring()
    assert asyncio.run(obj.debug({"x": 1})) == ("wrapped", None)
    assert (obj.device, obj.model) == ("cpu", None)


def test_litserve_async_validation_accepts_the_class():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        obj = Service("m", enable_async=True)
        assert obj.enable_async is True and obj.model_path == "m"

        # The class's own hooks, bound to an object, pass the same checks.
        class OwnHooks(AsyncBaseLitAPI):
            pass

        OwnHooks.__abstractmethods__ = frozenset()
        assert OwnHooks(enable_async=True).enable_async is True

    class PlainPredict(Service):
        def predict(self, batch_info):
            return batch_info

    with pytest.raises(ValueError, match="predict must be an async"):
        PlainPredict(enable_async=True)
