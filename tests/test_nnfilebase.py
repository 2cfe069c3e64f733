"""NNRequestLitAPI: the class's shape, the four-stage predict, the response mapping, the hand-off
of construction and decoding to the classes after it, and a debug run on real .npy files."""

import inspect
import io
from types import SimpleNamespace

import numpy as np
import pytest
from fastapi import HTTPException, Request
from starlette.datastructures import FormData, UploadFile

import kestrava
import kestrava.serve.nnfilebase as nnfilebase
from kestrava.serve.filebase import RequestLitAPI
from kestrava.serve.nnfilebase import NNRequestLitAPI
from leakcheck import assert_no_leak

# CPython's type attribute cache keeps a reference to the name of each lookup it caches, up to
# 4,096 entries; names made afresh per call stay alive there until their slot is reused. That
# bounded growth is allowed for; a leak of even a small object per call grows far past it.
TYPE_CACHE_SLACK = 4096 * 64

STAGES = ("parser", "preprocess", "forward", "postprocess")
FUNCTIONS = ("__init__", "decode_request", "predict", "encode_response", "load_model", *STAGES)


class Pipeline(NNRequestLitAPI):
    """Every stage records what it was given and hands on a new marker object."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []
        self.results = {}

    def load_model(self):
        return None

    def _stage(self, name, contents):
        self.calls.append((name, contents))
        result = self.results[name] = object()
        return result

    def parser(self, contents):
        return self._stage("parser", contents)

    def preprocess(self, contents):
        return self._stage("preprocess", contents)

    def forward(self, contents):
        return self._stage("forward", contents)

    def postprocess(self, contents):
        return self._stage("postprocess", contents)


@pytest.fixture
def pipeline():
    return Pipeline("model.pt")


def upload(name, content):
    return UploadFile(file=io.BytesIO(content), filename=name)


def sample_form():
    return FormData(
        [
            ("a", "1"),
            ("request", upload("x.bin", b"first\nfile")),
            ("b", "2"),
            ("request", upload("y.bin", b"")),
        ]
    )


def readable(decoded):
    """A decoded request mapping with its byte streams replaced by (position, content)."""

    def plain(value):
        if isinstance(value, io.BytesIO):
            return (value.tell(), value.getvalue())
        if isinstance(value, list):
            return [plain(item) for item in value]
        return value

    return [(key, plain(value)) for key, value in decoded.items()]


# --- the module and the class as introspection shows them ---


def test_module_binds_its_names_in_order():
    names = [name for name in vars(nnfilebase) if not name.startswith("__")]
    assert names == ["ABC", "abstractmethod", "Request", "RequestLitAPI", "NNRequestLitAPI"]
    assert nnfilebase.RequestLitAPI is kestrava.RequestLitAPI
    assert kestrava.NNRequestLitAPI is NNRequestLitAPI


def test_class_shape():
    assert NNRequestLitAPI.__bases__ == (RequestLitAPI,)
    assert NNRequestLitAPI.__module__ == "kestrava.serve.nnfilebase"
    assert NNRequestLitAPI.__qualname__ == "NNRequestLitAPI"
    assert NNRequestLitAPI.__doc__ is None
    assert list(vars(NNRequestLitAPI))[: 1 + len(FUNCTIONS)] == ["__module__", *FUNCTIONS]
    assert NNRequestLitAPI.__abstractmethods__ == frozenset({"load_model", *STAGES})
    for name in FUNCTIONS:
        function = vars(NNRequestLitAPI)[name]
        assert function.__qualname__ == f"NNRequestLitAPI.{name}"
        assert function.__doc__ is None
        assert getattr(function, "__isabstractmethod__", False) == (name == "load_model" or name in STAGES)


def test_metaclass_sees_the_namespace_in_order(run_python):
    rc, out, err = run_python(
        """
        import litserve.utils as utils

        seen = {}
        create = utils._TimedInitMeta.__new__

        def spy(mcls, name, bases, namespace, **kwargs):
            seen[name] = list(namespace)
            return create(mcls, name, bases, namespace, **kwargs)

        utils._TimedInitMeta.__new__ = staticmethod(spy)
        import kestrava
        print(seen["NNRequestLitAPI"])
        """
    )
    assert rc == 0, err
    assert out.strip() == str(["__module__", "__qualname__", *FUNCTIONS])


@pytest.mark.parametrize(
    "name, signature",
    [
        (
            "__init__",
            "(self, model_path: str, api_path: str = '/predict', file_keyword: str = 'request', *args, **kwargs)",
        ),
        ("decode_request", f"(self, request: {inspect.formatannotation(Request)})"),
        ("predict", "(self, contents: dict) -> dict"),
        ("encode_response", "(self, predictions_info) -> dict"),
        ("load_model", "(self)"),
        ("parser", "(self, contents: dict)"),
        ("preprocess", "(self, contents: dict)"),
        ("forward", "(self, contents: dict)"),
        ("postprocess", "(self, contents: dict)"),
    ],
)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(NNRequestLitAPI, name))) == signature


@pytest.mark.parametrize(
    "name, annotations",
    [
        ("__init__", {"model_path": str, "api_path": str, "file_keyword": str}),
        ("decode_request", {"request": Request}),
        ("predict", {"contents": dict, "return": dict}),
        ("encode_response", {"return": dict}),
        ("load_model", {}),
        *[(stage, {"contents": dict}) for stage in STAGES],
    ],
)
def test_annotations_are_the_objects(name, annotations):
    found = getattr(NNRequestLitAPI, name).__annotations__
    assert found == annotations
    assert all(found[key] is value for key, value in annotations.items())


@pytest.mark.parametrize("name, args", [("load_model", ()), *[(stage, ({"k": 1},)) for stage in STAGES]])
def test_abstract_functions_bind_their_parameters_and_return_none(pipeline, name, args):
    function = getattr(NNRequestLitAPI, name)
    assert function(pipeline, *args) is None
    with pytest.raises(TypeError):
        function(pipeline, *args, "one too many")
    if args:
        assert function(pipeline, contents=args[0]) is None
        with pytest.raises(TypeError):
            function(pipeline)


def test_a_class_that_leaves_a_stage_abstract_cannot_be_instantiated():
    class NoForward(NNRequestLitAPI):
        def load_model(self):
            return None

        def parser(self, contents):
            return contents

        preprocess = postprocess = parser

    assert NoForward.__abstractmethods__ == frozenset({"forward"})
    with pytest.raises(TypeError):
        NoForward("model.pt")


# --- encode_response ---


@pytest.mark.parametrize("prediction", [None, 0, "text", [1, 2], {"state": "failure"}, object()])
def test_encode_response_wraps_the_very_prediction(pipeline, prediction):
    first = pipeline.encode_response(prediction)
    second = pipeline.encode_response(predictions_info=prediction)
    assert type(first) is dict
    assert list(first.items()) == [("state", "success"), ("result", prediction)]
    assert first["result"] is prediction
    assert first == second and first is not second


def test_encode_response_reads_nothing_of_the_object():
    prediction = [1]
    assert NNRequestLitAPI.encode_response(None, prediction) == {"state": "success", "result": prediction}


# --- predict: the four stages ---


def test_predict_runs_the_stages_in_order_handing_on_each_result(pipeline):
    contents = {"request": [], "filenames": []}
    result = pipeline.predict(contents)
    names = [name for name, _ in pipeline.calls]
    assert names == list(STAGES)
    received = [given for _, given in pipeline.calls]
    assert received[0] is contents
    for stage, given in zip(STAGES, received[1:]):
        assert given is pipeline.results[stage]
    assert result is pipeline.results["postprocess"]
    assert pipeline.predict(contents=contents) is pipeline.results["postprocess"]


@pytest.mark.parametrize("stage", STAGES[:-1])
def test_a_stage_returning_none_hands_none_on(pipeline, stage):
    def returns_none(contents):
        pipeline.calls.append((stage, contents))

    setattr(pipeline, stage, returns_none)  # looked up on the object at each call
    pipeline.predict({})
    after = STAGES.index(stage) + 1
    assert pipeline.calls[after] == (STAGES[after], None)


@pytest.mark.parametrize("stage", STAGES)
def test_a_raising_stage_ends_predict(pipeline, stage):
    error = LookupError(stage)

    def raises(contents):
        pipeline.calls.append((stage, contents))
        raise error

    setattr(pipeline, stage, raises)
    with pytest.raises(LookupError) as raised:
        pipeline.predict({})
    assert raised.value is error
    assert [name for name, _ in pipeline.calls] == list(STAGES[: STAGES.index(stage) + 1])


def test_stages_left_to_the_inherited_bodies_predict_none():
    class Inherited(NNRequestLitAPI):
        def load_model(self):
            return None

        def parser(self, contents):
            return super().parser(contents)

        def preprocess(self, contents):
            return super().preprocess(contents)

        def forward(self, contents):
            return super().forward(contents)

        def postprocess(self, contents):
            return super().postprocess(contents)

    api = Inherited("model.pt")
    assert api.predict({"a": 1}) is None
    assert api.encode_response(api.predict({})) == {"state": "success", "result": None}


# --- construction ---


class HandOff(RequestLitAPI):
    """Stands after NNRequestLitAPI in the method resolution order and records what it gets."""

    def __init__(self, *args, **kwargs):
        self.handed = (args, kwargs)


class Recorded(Pipeline, HandOff):
    pass


def test_recorder_follows_the_pipeline_class_in_the_mro():
    mro = Recorded.__mro__
    assert mro.index(HandOff) == mro.index(NNRequestLitAPI) + 1


@pytest.mark.parametrize(
    "args, kwargs, handed",
    [
        (("m.pt",), {}, (("m.pt", "/predict", "request"), {})),
        (("m.pt",), {"file_keyword": "images"}, (("m.pt", "/predict", "images"), {})),
        ((), {"model_path": "m.pt", "api_path": "/v1"}, (("m.pt", "/v1", "request"), {})),
        (("m.pt", "/v1", "images", 7), {"extra": 1}, (("m.pt", "/v1", "images", 7), {"extra": 1})),
        (("m.pt", "/v1", "images", 7, 8), {"b": 2, "a": 1}, (("m.pt", "/v1", "images", 7, 8), {"b": 2, "a": 1})),
    ],
)
def test_constructor_hands_everything_on_positionally(args, kwargs, handed):
    api = Recorded(*args, **kwargs)
    assert api.handed == handed
    assert list(api.handed[1]) == list(handed[1])
    # the pipeline class itself sets nothing
    assert set(vars(api)) == {"handed", "calls", "results"}


def test_constructor_without_model_path_raises_before_any_base_constructor():
    with pytest.raises(TypeError):
        Recorded()
    with pytest.raises(TypeError):
        Recorded(file_keyword="images")


@pytest.mark.parametrize(
    "args, kwargs, model_path, api_path, file_keyword",
    [
        (("m.pt",), {}, "m.pt", "/predict", "request"),
        (("m.pt", "/v1", "images"), {}, "m.pt", "/v1", "images"),
        (("m.pt",), {"file_keyword": "images", "max_batch_size": 2}, "m.pt", "/predict", "images"),
    ],
)
def test_constructor_through_the_real_bases(args, kwargs, model_path, api_path, file_keyword):
    api = Pipeline(*args, **kwargs)
    assert (api.model_path, api.api_path, api.file_keyword) == (model_path, api_path, file_keyword)
    assert api.max_batch_size == kwargs.get("max_batch_size", 1)


def test_a_further_positional_argument_fails_in_the_base_constructor():
    with pytest.raises(TypeError):
        Pipeline("m.pt", "/v1", "images", 7)


# --- decode_request ---


def test_decode_request_returns_what_request_lit_api_returns(pipeline):
    ours = pipeline.decode_request(sample_form())
    theirs = RequestLitAPI.decode_request(pipeline, sample_form())
    assert readable(ours) == readable(theirs)
    assert readable(ours) == [
        ("a", "1"),
        ("b", "2"),
        ("request", [(0, b"first\nfile"), (0, b"")]),
        ("filenames", ["x.bin", "y.bin"]),
    ]


def test_decode_request_hands_the_request_on_and_its_result_back():
    class After(RequestLitAPI):
        def decode_request(self, request):
            self.given = request
            return self.decoded

    class Decoding(Pipeline, After):
        pass

    api = Decoding("model.pt")
    api.decoded = object()
    request = object()
    assert api.decode_request(request) is api.decoded
    assert api.given is request


def test_an_override_calling_the_inherited_decode_request_does_not_recurse():
    class Override(Pipeline):
        def decode_request(self, request):
            self.overrides = getattr(self, "overrides", 0) + 1
            decoded = super().decode_request(request)
            decoded["checked"] = True
            return decoded

    class Deeper(Override):
        def decode_request(self, request):
            return super().decode_request(request)

    for cls in (Override, Deeper):
        api = cls("model.pt")
        decoded = api.decode_request(sample_form())
        assert api.overrides == 1
        assert list(decoded) == ["a", "b", "request", "filenames", "checked"]


def test_decode_request_errors_propagate(pipeline):
    with pytest.raises(HTTPException) as raised:
        pipeline.decode_request([])  # not a form
    assert raised.value.status_code == 415


# --- the whole chain in process ---


class Summing(NNRequestLitAPI):
    """A small real service: sums the uploaded arrays, scaled by a plain form field."""

    def load_model(self):
        self.loads = getattr(self, "loads", 0) + 1
        return Model()

    def parser(self, contents):
        self.parsed = contents
        scale = float(contents.get("scale", 1))
        return [(scale, np.load(stream)) for stream in contents[self.file_keyword]]

    def preprocess(self, contents):
        return np.stack([scale * array for scale, array in contents])

    def forward(self, contents):
        return self.model(contents)

    def postprocess(self, contents):
        return contents.tolist()


class Model:
    def __init__(self):
        self.evaluating = False

    def eval(self):
        self.evaluating = True

    def __call__(self, batch):
        return batch.sum(axis=0)


@pytest.fixture
def npy_files(tmp_path):
    paths = []
    for name, values in [("a.npy", [1.0, 2.0]), ("b.npy", [10.0, 20.0])]:
        np.save(tmp_path / name, np.array(values))
        paths.append(str(tmp_path / name))
    (tmp_path / "notes.txt").write_text("not an array")
    return paths + [str(tmp_path / "notes.txt")]


@pytest.mark.parametrize("file_keyword", ["request", "images"])
def test_debug_runs_the_chain_on_npy_files(npy_files, opened_files, file_keyword):
    api = Summing("model.pt", file_keyword=file_keyword)
    response = api.debug(file_list=npy_files, params={"scale": "2"})
    assert response == {"state": "success", "result": [22.0, 44.0]}
    assert list(response) == ["state", "result"]
    assert api.device == "cpu" and api.model.evaluating
    # plain fields first, then the byte streams and the file names
    assert list(api.parsed) == ["scale", file_keyword, "filenames"]
    assert api.parsed["filenames"] == ["a.npy", "b.npy"]
    assert api.parsed["scale"] == "2"
    # the listed .npy files were opened once each and closed once the chain had run
    assert [file.name for file in opened_files] == npy_files[:2]
    assert all(file.closed for file in opened_files)


def test_debug_with_a_form_and_a_device(npy_files):
    api = Summing("model.pt")
    with open(npy_files[0], "rb") as file:
        form = FormData([("request", UploadFile(file=file, filename="a.npy"))])
        assert api.debug(form, device="cuda:0") == {"state": "success", "result": [1.0, 2.0]}
    assert api.device == "cuda:0" and api.loads == 1


# --- leaks ---


class Passing(Pipeline):
    def _stage(self, name, contents):
        return contents


def test_predict_and_encode_response_do_not_leak():
    api = Passing("model.pt")
    contents = {"k": [1]}
    assert_no_leak(lambda: api.encode_response(api.predict(contents)), watch=[api, contents])


def test_failing_predict_does_not_leak():
    api = Passing("model.pt")

    def raises(contents):
        raise ValueError(contents)

    api.forward = raises
    contents = {}
    assert_no_leak(lambda: api.predict(contents), expect=ValueError, watch=[api, contents])


def test_decode_request_does_not_leak(pipeline):
    def decode():
        uploads = [SimpleNamespace(filename="x.bin", file=[b"x" * 100]), SimpleNamespace(filename=None, file=[])]
        pipeline.decode_request(FormData([("a", "1"), *(("request", item) for item in uploads)]))

    assert_no_leak(decode, iterations=40_000, max_bytes=TYPE_CACHE_SLACK, watch=[pipeline])
