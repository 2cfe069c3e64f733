"""BaseLitAPI: construction, setup and the in-process debug run (construction and setup are
shared with AsyncBaseLitAPI and checked on both)."""

import abc

import litserve as ls
import pytest

import kestrava.serve.base as base
from kestrava.serve.base import AsyncBaseLitAPI, BaseLitAPI


class BaseRecorder(ls.LitAPI):
    """Placed after the service root in the MRO: records what the base constructor is given."""

    def __init__(self, *args, **kwargs):
        if kwargs.pop("fail", False):
            raise RuntimeError("base constructor failed")
        self.base_args = args
        self.base_kwargs = list(kwargs.items())
        self.model_path_during_base = getattr(self, "model_path", "unset")


async def _pass_on(self, value):
    return value


def _pass_on_sync(self, value):
    return value


def make_service(root, *, recorder=True, **methods):
    """A concrete class over `root` (then BaseRecorder) whose hooks hand their argument on.

    `methods` replace hooks or add methods; a hook given as None is left out.
    """
    hook = _pass_on_sync if root is BaseLitAPI else _pass_on
    namespace = {"load_model": lambda self: None, "decode_request": hook, "predict": hook, "encode_response": hook}
    namespace.update(methods)
    namespace = {name: value for name, value in namespace.items() if value is not None}
    return type(root)("Service", (root, BaseRecorder) if recorder else (root,), namespace)


@pytest.fixture(params=[BaseLitAPI, AsyncBaseLitAPI], ids=["sync", "async"])
def root(request):
    return request.param


def test_module_namespace():
    assert [n for n in vars(base) if not n.startswith("__")] == [
        "ls",
        "ABC",
        "abstractmethod",
        "BaseLitAPI",
        "AsyncBaseLitAPI",
    ]
    assert base.ls is ls and base.ABC is abc.ABC and base.abstractmethod is abc.abstractmethod
    assert base.__doc__ is None
    assert not issubclass(AsyncBaseLitAPI, BaseLitAPI)


@pytest.mark.parametrize(
    "args, kwargs, model_path, base_args, base_kwargs",
    [
        ((), {}, None, (), [("api_path", "/predict")]),
        (("m",), {}, "m", (), [("api_path", "/predict")]),
        (("m", "/x"), {}, "m", (), [("api_path", "/x")]),
        (("m", "/x", 1, 2), {"b": 3, "a": 4}, "m", (1, 2), [("api_path", "/x"), ("b", 3), ("a", 4)]),
        ((), {"api_path": "/y", "model_path": "m", "z": 0}, "m", (), [("api_path", "/y"), ("z", 0)]),
        ((None,), {"model_path_": 1, "args": 2}, None, (), [("api_path", "/predict"), ("model_path_", 1), ("args", 2)]),
    ],
)
def test_construction_hands_on_all_but_model_path(root, args, kwargs, model_path, base_args, base_kwargs):
    cls = make_service(root)
    assert cls.__mro__[1:4] == (root, BaseRecorder, ls.LitAPI)
    obj = cls(*args, **kwargs)
    assert obj.model_path == model_path
    assert obj.base_args == base_args
    assert obj.base_kwargs == base_kwargs
    assert obj.model_path_during_base == "unset"  # set only after the base constructor returned


def test_construction_reaches_litapi(root):
    cls = make_service(root, recorder=False)
    obj = cls("weights.pt", "/v1/run", max_batch_size=4, batch_timeout=0.5)
    assert (obj.model_path, obj.api_path, obj.max_batch_size, obj.batch_timeout) == ("weights.pt", "/v1/run", 4, 0.5)
    with pytest.raises(ValueError, match="api_path must start with '/'"):
        cls("weights.pt", "v1")
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        cls(colour="red")


def test_construction_failures(root):
    cls = make_service(root)
    with pytest.raises(TypeError, match="got multiple values for argument 'model_path'"):
        cls("m", "/x", 1, model_path="again")
    obj = cls.__new__(cls)
    with pytest.raises(RuntimeError, match="base constructor failed"):
        cls.__init__(obj, "m", fail=True)
    assert not hasattr(obj, "model_path")


def test_attributes_are_set_by_ordinary_assignment(root):
    class Logged(make_service(root)):
        def __setattr__(self, name, value):
            self.__dict__.setdefault("log", []).append(name)
            super().__setattr__(name, value)

    obj = Logged("m")
    assert obj.log[-1] == "model_path"
    obj.log.clear()
    assert obj.setup("cpu") is None
    assert obj.log == ["device", "_device", "model"]  # LitAPI's `device` property stores `_device`


class Model:
    def __init__(self):
        self.evals = 0

    def eval(self, *args, **kwargs):
        self.evals += 1
        assert not args and not kwargs
        return "ignored"


class EvalLookupRaises:
    def __init__(self, exc):
        self.exc = exc

    @property
    def eval(self):
        raise self.exc


@pytest.mark.parametrize(
    "model",
    [None, 0, "text", [], object(), EvalLookupRaises(AttributeError("no eval"))],
    ids=["None", "int", "str", "list", "object", "lookup-AttributeError"],
)
def test_setup_with_a_model_without_eval(root, model):
    obj = make_service(root, load_model=lambda self: model)()
    assert obj.setup("cuda:1") is None
    assert obj.device == "cuda:1" and obj.model is model


def test_setup_calls_eval_and_reloads_every_time(root):
    models = []

    def load_model(self):
        models.append(Model())
        return models[-1]

    obj = make_service(root, load_model=load_model)()
    obj.setup(device="cpu")
    obj.setup("mps")
    assert obj.device == "mps" and obj.model is models[1]
    assert [m.evals for m in models] == [1, 1]


@pytest.mark.parametrize(
    "load_model, error, model_after",
    [
        (lambda self: EvalLookupRaises(KeyError("lookup")), KeyError, "loaded"),
        (lambda self: EvalLookupRaises(ValueError("eval")), ValueError, "loaded"),
        (lambda self: 1 / 0, ZeroDivisionError, "previous"),
    ],
    ids=["eval-lookup-raises", "eval-raises", "load_model-raises"],
)
def test_setup_failures_leave_what_was_set(root, load_model, error, model_after):
    obj = make_service(root, load_model=load_model)()
    obj.model = previous = object()
    with pytest.raises(error):
        obj.setup("gpu")
    assert obj.device == "gpu"
    if model_after == "previous":
        assert obj.model is previous
    else:
        assert isinstance(obj.model, EvalLookupRaises)


def test_setup_reads_the_model_attribute_afresh(root):
    class Stored(make_service(root, load_model=lambda self: self.next_model)):
        reads = 0

        @property
        def model(self):
            self.reads += 1
            return self.__dict__["stored"]

        @model.setter
        def model(self, value):
            self.__dict__["stored"] = value

    obj = Stored()
    obj.next_model = Model()
    obj.setup("cpu")
    assert (obj.reads, obj.next_model.evals) == (2, 1)  # once for the test, once for the call
    obj.next_model, obj.reads = None, 0
    obj.setup("cpu")
    assert obj.reads == 1


class Traced(BaseLitAPI):
    """Records every step with what it received."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []
        self.loads = 0

    def setup(self, **kwargs):
        self.calls.append(("setup", kwargs))
        return super().setup(**kwargs)

    def load_model(self):
        self.loads += 1
        self.calls.append(("load_model",))
        return ("model", self.loads)

    def decode_request(self, request):
        self.calls.append(("decode_request", request))
        return ("decoded", request)

    def predict(self, batch_info):
        self.calls.append(("predict", batch_info))
        if batch_info == ("decoded", "boom"):
            raise LookupError("predict failed")
        return ("predicted", batch_info)

    def encode_response(self, predictions_info):
        self.calls.append(("encode_response", predictions_info))
        return self.response


def test_debug_runs_the_chain_in_order():
    obj = Traced()
    obj.response = response = object()
    assert obj.debug("req") is response
    assert obj.calls == [
        ("setup", {"device": "cpu"}),
        ("load_model",),
        ("decode_request", "req"),
        ("predict", ("decoded", "req")),
        ("encode_response", ("predicted", ("decoded", "req"))),
    ]
    assert (obj.device, obj.model) == ("cpu", ("model", 1))
    obj.calls.clear()
    assert obj.debug(request="again", device="cuda:0") is response
    assert obj.calls[0] == ("setup", {"device": "cuda:0"})
    assert (obj.loads, obj.model, obj.device) == (2, ("model", 2), "cuda:0")


def test_debug_stops_at_a_failing_step():
    obj = Traced()
    with pytest.raises(LookupError, match="predict failed"):
        obj.debug("boom", "tpu")
    assert [c[0] for c in obj.calls] == ["setup", "load_model", "decode_request", "predict"]
    assert (obj.device, obj.model) == ("tpu", ("model", 1))


def test_abstract_hooks_reached_through_super_return_none():
    class Deferring(BaseLitAPI):
        def load_model(self):
            return super().load_model()

        def decode_request(self, request):
            return super().decode_request(request)

        def predict(self, batch_info):
            return super().predict(batch_info)

        def encode_response(self, predictions_info):
            return super().encode_response(predictions_info)

    obj = Deferring()
    assert obj.debug({"x": 1}) is None
    assert (obj.device, obj.model) == ("cpu", None)
    with pytest.raises(TypeError, match=r"predict\(\) missing 1 required positional argument: 'batch_info'"):
        super(Deferring, obj).predict()


def test_overrides_calling_the_inherited_method_do_not_recurse():
    class First(Traced):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.calls.append("First.__init__")

        def setup(self, device):
            self.calls.append("First.setup")
            super().setup(device=device)

        def debug(self, request, device="cpu"):
            self.calls.append("First.debug")
            return super().debug(request, device)

    class Second(First):
        def setup(self, device):
            self.calls.append("Second.setup")
            super().setup(device)

        def debug(self, request, device="cpu"):
            self.calls.append("Second.debug")
            return super().debug(request, device)

    obj = Second("m", "/p")
    obj.response = "done"
    assert obj.model_path == "m" and obj.api_path == "/p"
    assert obj.debug("r") == "done"
    assert [c if isinstance(c, str) else c[0] for c in obj.calls] == [
        "First.__init__",
        "Second.debug",
        "First.debug",
        "Second.setup",
        "First.setup",
        "setup",
        "load_model",
        "decode_request",
        "predict",
        "encode_response",
    ]


@pytest.mark.parametrize("missing", ["load_model", "decode_request", "predict", "encode_response"])
def test_abstract_classes_cannot_be_instantiated(root, missing):
    with pytest.raises(TypeError, match="abstract"):
        root()
    with pytest.raises(TypeError, match=missing):
        make_service(root, **{missing: None})()
