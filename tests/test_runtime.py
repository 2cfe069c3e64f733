"""The package's methods as Python tools see them: signatures, function attributes, binding,
argument errors, wrapping and pickling, compared with plain Python functions where the
interpreter decides the answer."""

import copy
import functools
import inspect
import pickle
import pydoc
import types

import litserve as ls
import pytest

import kestrava.serve.base as base
from kestrava.serve.base import AsyncBaseLitAPI, BaseLitAPI

# The same classes written in Python: what the interpreter itself says for each call.
PYTHON_SOURCE = '''
from abc import abstractmethod
import litserve as ls


class BaseLitAPI(ls.LitAPI):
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


class AsyncBaseLitAPI(ls.LitAPI):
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
'''
PYTHON = {"__name__": "kestrava.serve.base"}
exec(compile(PYTHON_SOURCE, "<python reference>", "exec"), PYTHON)

CLASSES = [BaseLitAPI, AsyncBaseLitAPI]
METHODS = ["__init__", "setup", "load_model", "decode_request", "predict", "encode_response", "debug"]
ABSTRACT = {"load_model", "decode_request", "predict", "encode_response"}
SIGNATURES = {
    "__init__": "(self, model_path: str = None, api_path: str = '/predict', *args, **kwargs)",
    "setup": "(self, device)",
    "load_model": "(self)",
    "decode_request": "(self, request)",
    "predict": "(self, batch_info)",
    "encode_response": "(self, predictions_info)",
    "debug": "(self, request, device='cpu')",
}
DEFAULTS = {"__init__": (None, "/predict"), "debug": ("cpu",)}
ALL_FUNCTIONS = [(cls, name) for cls in CLASSES for name in METHODS]
ids = [f"{cls.__name__}.{name}" for cls, name in ALL_FUNCTIONS]


class Service(BaseLitAPI):
    def load_model(self):
        return None

    def decode_request(self, request):
        return request

    def predict(self, batch_info):
        return batch_info

    def encode_response(self, predictions_info):
        return predictions_info


class AsyncService(AsyncBaseLitAPI):
    def load_model(self):
        return None

    async def decode_request(self, request):
        return request

    async def predict(self, batch_info):
        return batch_info

    async def encode_response(self, predictions_info):
        return predictions_info


@pytest.mark.parametrize("cls, name", ALL_FUNCTIONS, ids=ids)
def test_function_attributes(cls, name):
    fn = cls.__dict__[name]
    assert getattr(cls, name) is fn  # read through the class: the function itself
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    assert fn.__name__ == name
    assert fn.__qualname__ == f"{cls.__name__}.{name}"
    assert fn.__module__ == "kestrava.serve.base"
    assert fn.__doc__ is None
    assert fn.__defaults__ == DEFAULTS.get(name)
    assert fn.__kwdefaults__ is None
    assert fn.__globals__ is vars(base)
    assert repr(fn).startswith(f"<function {cls.__name__}.{name} at 0x")
    if name == "__init__":
        assert list(fn.__annotations__) == ["model_path", "api_path"]
        assert all(value is str for value in fn.__annotations__.values())
    else:
        assert fn.__annotations__ == {}
    assert vars(fn) == ({"__isabstractmethod__": True} if name in ABSTRACT else {})


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_attributes(cls):
    python_cls = PYTHON[cls.__name__]
    assert cls.__bases__ == (ls.LitAPI,)
    assert type(cls) is type(ls.LitAPI)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("kestrava.serve.base", cls.__name__, None)
    assert [n for n, v in vars(cls).items() if callable(v)] == METHODS
    # Nothing of its own beyond the methods (3.13's compiler adds two names of its own).
    assert set(vars(cls)) == set(vars(python_cls)) - {"__firstlineno__", "__static_attributes__"}
    assert cls.__abstractmethods__ == frozenset(ABSTRACT)
    assert inspect.isabstract(cls)


@pytest.mark.parametrize("cls, service", [(BaseLitAPI, Service), (AsyncBaseLitAPI, AsyncService)])
def test_bound_methods_are_python_methods(cls, service):
    obj = service()
    for name in ["setup", "debug", "__init__"]:
        method = getattr(obj, name)
        assert type(method) is types.MethodType
        assert inspect.ismethod(method)
        assert method.__func__ is cls.__dict__[name] and method.__self__ is obj
    assert str(inspect.signature(obj.debug)) == "(request, device='cpu')"
    assert str(inspect.signature(service.__init__)) == SIGNATURES["__init__"]
    assert cls.__dict__["setup"].__get__(None, cls) is cls.__dict__["setup"]


def test_help_shows_the_signatures():
    text = pydoc.plain(pydoc.render_doc(AsyncBaseLitAPI))
    assert "async debug(self, request, device='cpu')" in text
    assert "setup(self, device)" in text and "async setup" not in text


class Str(str):
    pass


# (method, positional arguments, keyword arguments); each call fails, in binding or in the body.
BAD_CALLS = [
    ("setup", (), {}),
    ("setup", (object(),), {}),
    ("setup", (object(), 1, 2), {}),
    ("setup", (object(), *range(1000)), {}),
    ("setup", (object(),), {"devise": 1}),
    ("setup", (object(),), {"device": 1, "devise": 2}),
    ("setup", (object(), 1), {"device": 2}),
    ("setup", (), {"device": 1}),
    ("setup", (object(),), {1: 2}),
    ("setup", (object(), 1), {"x": 1, 2: 3}),
    ("setup", (None,), {Str("device"): 1}),
    ("setup", (), {"self": object(), "device": 1}),
    ("setup", (None, "cpu"), {}),
    ("load_model", (1, 2), {}),
    ("load_model", (), {"self": 1, "this": 2}),
    ("predict", (), {}),
    ("predict", (1,), {"batch": 2}),
    ("decode_request", (1, 2), {"request": 3}),
    ("encode_response", (1,), {"predictions_info": 2, "prediction_info": 3}),
    ("debug", (), {}),
    ("debug", (object(),), {"device": "cpu"}),
    ("debug", (object(), 1, 2, 3), {}),
    ("debug", (1, 2, 3, 4, 5), {"zzz": 1}),
    ("debug", (object(),), {"dévice": 1, "request": 2}),
    ("debug", (object(), 1), {"request": 2}),
    ("debug", (object(), 1), {"kwargs": 2}),
    ("debug", (object(), 1), {}),
    ("__init__", (), {}),
    ("__init__", (object(), "m", "/p", 1), {"model_path": "x"}),
    ("__init__", (object(),), {"api_path": "/p", "api_path_": 1, 5: 6}),
    ("__init__", (42,), {}),
    ("__init__", (object(), None, "/p"), {"self": 1}),
]


def run_without_loop(coro):
    """Runs a coroutine that never suspends to its end."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise AssertionError("the coroutine suspended")


def outcome(fn, args, kwargs):
    """What a call ends with: the exception's type and text, or its result."""
    try:
        result = fn(*args, **kwargs)
        if inspect.isawaitable(result):
            result = run_without_loop(result)
    except Exception as exc:  # the type and the text are what is compared
        return type(exc), str(exc)
    return "returned", result


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS, ids=[f"{c[0]}-{i}" for i, c in enumerate(BAD_CALLS)])
def test_bad_calls_fail_like_python(cls, name, args, kwargs):
    expected = outcome(getattr(PYTHON[cls.__name__], name), args, kwargs)
    assert expected[0] != "returned"
    assert outcome(getattr(cls, name), args, kwargs) == expected


@pytest.mark.parametrize("cls, name", ALL_FUNCTIONS, ids=ids)
def test_functools_wraps_and_partial(cls, name):
    fn = getattr(cls, name)

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    assert wrapper.__wrapped__ is fn
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == (fn.__name__, fn.__qualname__, fn.__module__)
    assert str(inspect.signature(wrapper)) == SIGNATURES[name]
    assert getattr(wrapper, "__isabstractmethod__", False) is (name in ABSTRACT)
    partial = functools.partial(fn, object())
    assert str(inspect.signature(partial)) == SIGNATURES[name].replace("self, ", "").replace("(self)", "()")


@pytest.mark.parametrize("cls, name", ALL_FUNCTIONS, ids=ids)
def test_functions_pickle_and_copy_by_reference(cls, name):
    fn = getattr(cls, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn


@pytest.mark.parametrize("service", [Service, AsyncService])
def test_service_objects_and_bound_methods_pickle(service):
    obj = service("model.bin", "/v1/predict", max_batch_size=2)
    clone = pickle.loads(pickle.dumps(obj))
    assert type(clone) is service
    assert (clone.model_path, clone.api_path, clone.max_batch_size) == ("model.bin", "/v1/predict", 2)
    method = pickle.loads(pickle.dumps(obj.debug))
    assert method.__func__ is service.debug and method.__self__.model_path == "model.bin"


def test_unbounded_recursion_through_the_methods_raises(run_python):
    rc, out, err = run_python(
        """
        import asyncio
        from kestrava.serve.base import AsyncBaseLitAPI, BaseLitAPI

        class Sync(BaseLitAPI):
            load_model = predict = encode_response = lambda self, *a: None

            def decode_request(self, request):
                return self.debug(request)

        class Async(AsyncBaseLitAPI):
            load_model = lambda self: None

            async def decode_request(self, request):
                return await self.debug(request)

            async def predict(self, batch_info):
                pass

            async def encode_response(self, predictions_info):
                pass

        for run in (lambda: Sync().debug(1), lambda: asyncio.run(Async().debug(1))):
            try:
                run()
            except RecursionError:
                print("RecursionError")
        """
    )
    assert (rc, out.split()) == (0, ["RecursionError", "RecursionError"]), err
