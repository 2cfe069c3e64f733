"""MultiFileLitAPI: a list of uploads read whole into byte streams, its File marker and
annotation, the pass-through predict, debug runs on real .npy files, failures and leaks."""

import inspect
import io
import tempfile
import typing
from types import SimpleNamespace

import fastapi
import numpy as np
import pytest
from starlette.datastructures import FormData, UploadFile

import kestrava
import kestrava.serve.debug_utils as debug_utils
from kestrava.serve.base import BaseLitAPI
from kestrava.serve.filebase import MultiFileLitAPI, RequestLitAPI
from leakcheck import assert_no_leak

# CPython's type attribute cache keeps a reference to the name of each lookup it caches, up to
# 4,096 entries; names made afresh per call stay alive there until their slot is reused. That
# bounded growth is allowed for; a leak of even a small object per call grows far past it.
TYPE_CACHE_SLACK = 4096 * 64


class Uploads(MultiFileLitAPI):
    def load_model(self):
        return None

    def predict(self, batch_info):
        return super().predict(batch_info)

    def encode_response(self, predictions_info):
        return predictions_info


@pytest.fixture
def api():
    return Uploads("model.pt")


def upload(filename, file):
    return SimpleNamespace(filename=filename, file=file)


def contents_of(decoded, file_keyword="request"):
    streams = decoded[file_keyword]
    assert all(type(stream) is io.BytesIO and stream.tell() == 0 for stream in streams)
    return [stream.getvalue() for stream in streams]


# --- the class as introspection shows it ---


def test_class_shape():
    assert MultiFileLitAPI.__bases__ == (BaseLitAPI,)
    assert not issubclass(MultiFileLitAPI, RequestLitAPI)
    assert MultiFileLitAPI.__module__ == "kestrava.serve.filebase"
    assert MultiFileLitAPI.__doc__ is None
    assert not hasattr(kestrava, "MultiFileLitAPI")
    defined = ["__init__", "decode_request", "predict", "debug"]
    assert list(vars(MultiFileLitAPI))[:5] == ["__module__", *defined]
    for name in defined:
        function = vars(MultiFileLitAPI)[name]
        assert function.__qualname__ == f"MultiFileLitAPI.{name}"
        assert function.__doc__ is None
        assert "return" not in function.__annotations__
    assert MultiFileLitAPI.__abstractmethods__ == frozenset({"load_model", "predict", "encode_response"})
    assert MultiFileLitAPI.predict.__isabstractmethod__
    for name in ("setup", "load_model", "encode_response"):
        assert getattr(MultiFileLitAPI, name) is getattr(BaseLitAPI, name)


@pytest.mark.parametrize(
    "name, signature",
    [
        (
            "__init__",
            "(self, model_path: str, api_path: str = '/predict', file_keyword: str = 'request', *args, **kwargs)",
        ),
        ("predict", "(self, batch_info)"),
        ("debug", "(self, request=None, file_list=[], params={}, device='cpu')"),
    ],
)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(MultiFileLitAPI, name))) == signature


def test_decode_request_declares_a_required_list_of_uploads():
    function = MultiFileLitAPI.decode_request
    (parameter,) = list(inspect.signature(function).parameters.values())[1:]
    marker = parameter.default
    assert parameter.name == "request"
    assert type(marker) is type(fastapi.File(...)) and repr(marker) == repr(fastapi.File(...))
    # one marker object, made with the class and shared by every call
    assert function.__defaults__ == (marker,)
    assert inspect.signature(Uploads("m").decode_request).parameters["request"].default is marker
    annotation = function.__annotations__["request"]
    assert function.__annotations__ == {"request": typing.List[fastapi.UploadFile]}
    assert typing.get_origin(annotation) is list and typing.get_args(annotation)[0] is fastapi.UploadFile


def test_debug_defaults_are_this_class_own_shared_objects(api, monkeypatch):
    ours = MultiFileLitAPI.debug.__defaults__
    theirs = RequestLitAPI.debug.__defaults__
    assert ours == (None, [], {}, "cpu") == theirs
    assert ours[1] is not theirs[1] and ours[2] is not theirs[2]
    seen = []
    monkeypatch.setattr(debug_utils, "get_debug_input", lambda **kwargs: seen.append(kwargs) or [])
    api.debug()
    assert seen[0]["file_list"] is ours[1] and seen[0]["params"] is ours[2]
    assert MultiFileLitAPI.debug.__defaults__ == (None, [], {}, "cpu")


# --- decoding a list of uploads ---


def disk_file(tmp_path, content):
    path = tmp_path / "upload.bin"
    path.write_bytes(content)
    return open(path, "rb")


def spooled(content, max_size=0):
    """What the web framework's uploads hold: in memory, or rolled over to disk past max_size."""
    file = tempfile.SpooledTemporaryFile(max_size=max_size)
    file.write(content)
    file.seek(0)
    return file


class BytesSubclass(io.BytesIO):
    pass


CASES = {
    "two uploads in order": (
        lambda tmp: [upload("a.bin", io.BytesIO(b"alpha\nbeta\n")), upload("b.bin", [b"x", b"", b"yz"])],
        [b"alpha\nbeta\n", b"xyz"],
    ),
    "no uploads": (lambda tmp: [], []),
    "a file that yields nothing": (lambda tmp: [upload("empty", iter(()))], [b""]),
    "None and equal file names": (
        lambda tmp: [upload(None, [b"1"]), upload("same", [b"2"]), upload("same", [b"3"])],
        [b"1", b"2", b"3"],
    ),
    "a tuple of uploads": (lambda tmp: (upload(1, [b"a"]), upload(2, [b"b"])), [b"a", b"b"]),
    "byte-like chunks": (lambda tmp: [upload("m", [bytearray(b"ab"), memoryview(b"cd"), b"e"])], [b"abcde"]),
    "a file on disk": (lambda tmp: [upload("d", disk_file(tmp, b"line\n" * 3000))], [b"line\n" * 3000]),
    "a BytesIO subclass": (lambda tmp: [upload("s", BytesSubclass(b"x\ny"))], [b"x\ny"]),
    "UploadFile in memory": (
        lambda tmp: [UploadFile(file=spooled(b"in\nmemory"), filename="u.npy")],
        [b"in\nmemory"],
    ),
    "UploadFile rolled over to disk": (
        lambda tmp: [UploadFile(file=spooled(b"0123456789\n" * 100, max_size=8), filename="big.npy")],
        [b"0123456789\n" * 100],
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_decode_reads_every_upload_whole(api, tmp_path, case):
    make, expected = CASES[case]
    uploads = make(tmp_path)
    decoded = api.decode_request(uploads)
    assert type(decoded) is dict and list(decoded) == ["request", "filenames"]
    assert contents_of(decoded) == expected
    assert len(decoded["filenames"]) == len(uploads)
    assert all(name is item.filename for name, item in zip(decoded["filenames"], uploads))
    for item in uploads:
        if hasattr(item.file, "close"):
            item.file.close()


def test_every_call_builds_new_objects(api):
    uploads = [upload("a", [b"x"])]
    first, second = api.decode_request(uploads), api.decode_request(uploads)
    assert first is not second
    assert first["request"] is not second["request"] and first["filenames"] is not second["filenames"]


@pytest.mark.parametrize(
    "make",
    [
        lambda tmp: io.BytesIO(b"head|the rest\nof it"),
        lambda tmp: disk_file(tmp, b"head|the rest\nof it"),
        lambda tmp: spooled(b"head|the rest\nof it"),
        lambda tmp: spooled(b"head|the rest\nof it", max_size=4),
    ],
    ids=["BytesIO", "disk", "spooled", "spooled-on-disk"],
)
def test_a_partly_read_file_gives_the_rest_and_stays_open_at_its_end(api, tmp_path, make):
    file = make(tmp_path)
    assert file.read(5) == b"head|"
    decoded = api.decode_request([upload("p", file)])
    assert contents_of(decoded) == [b"the rest\nof it"]
    assert not file.closed
    assert file.tell() == len(b"head|the rest\nof it") and file.read() == b""
    file.close()


def test_a_generator_of_uploads_is_consumed_once(api):
    handed = []

    def uploads():
        for name in ("one", "two"):
            handed.append(name)
            yield upload(name, [name.encode()])

    generator = uploads()
    decoded = api.decode_request(generator)
    assert contents_of(decoded) == [b"one", b"two"] and decoded["filenames"] == ["one", "two"]
    assert handed == ["one", "two"] and next(generator, None) is None


@pytest.mark.parametrize(
    "file_keyword, keys",
    [("images", ["images", "filenames"]), ("filenames", ["filenames"])],
)
def test_file_keyword_names_the_stream_list(file_keyword, keys):
    api = Uploads("model.pt", file_keyword=file_keyword)
    decoded = api.decode_request([upload("a.npy", [b"x"])])
    assert list(decoded) == keys
    assert decoded["filenames"] == ["a.npy"]
    if file_keyword != "filenames":
        assert contents_of(decoded, file_keyword) == [b"x"]


def test_file_keyword_is_read_at_every_call(api):
    api.file_keyword = "later"
    assert list(api.decode_request([])) == ["later", "filenames"]


def test_a_form_mapping_gives_the_uploads_under_the_file_keyword(api):
    form = FormData(
        [
            ("request", upload("a", [b"1"])),
            ("note", "text"),
            ("other", upload("b", [b"2"])),
            ("request", upload("c", [b"3"])),
        ]
    )
    decoded = api.decode_request(form)
    assert decoded["filenames"] == ["a", "c"] and contents_of(decoded) == [b"1", b"3"]
    assert list(decoded) == ["request", "filenames"]


# --- predict ---


def test_predict_returns_its_argument(api):
    batch = {"request": [], "filenames": []}
    assert api.predict(batch) is batch
    assert MultiFileLitAPI.predict(api, batch_info=batch) is batch
    with pytest.raises(TypeError):
        MultiFileLitAPI.predict(api)


# --- debug ---


@pytest.fixture
def npy_files(tmp_path):
    arrays = {"a.npy": np.arange(6).reshape(2, 3), "b.npy": np.array([1.5, -2.0])}
    paths = []
    for name, array in arrays.items():
        np.save(tmp_path / name, array)
        paths.append(str(tmp_path / name))
    (tmp_path / "notes.txt").write_text("skipped")
    return [paths[0], str(tmp_path / "notes.txt"), paths[1]], list(arrays.values())


@pytest.mark.parametrize("file_keyword", ["request", "images"])
def test_debug_on_npy_files_gives_their_streams_and_names(npy_files, opened_files, file_keyword):
    paths, arrays = npy_files
    api = Uploads("model.pt", file_keyword=file_keyword)
    decoded = api.debug(file_list=paths, params={"note": "plain fields are not uploads"})
    assert list(decoded) == [file_keyword, "filenames"]
    assert decoded["filenames"] == ["a.npy", "b.npy"]
    loaded = [np.load(stream) for stream in decoded[file_keyword]]
    assert len(loaded) == len(arrays) and all(np.array_equal(got, want) for got, want in zip(loaded, arrays))
    assert api.device == "cpu" and api.model is None
    assert [file.name for file in opened_files] == [paths[0], paths[2]]
    assert all(file.closed for file in opened_files)  # debug closes what it opened


def test_debug_hands_a_given_request_on_untouched(api):
    seen = []
    api.decode_request = lambda request: seen.append(request) or request
    for request in ([], FormData(), "anything"):
        assert api.debug(request, device="mps") is request
    assert api.device == "mps"
    assert [type(request) for request in seen] == [list, FormData, str]


def test_debug_with_a_request_does_not_import_the_debug_helpers(run_python):
    rc, out, err = run_python(
        """
        import sys
        from kestrava.serve.filebase import MultiFileLitAPI

        class Uploads(MultiFileLitAPI):
            def load_model(self):
                return None

            def predict(self, batch_info):
                return batch_info

            def encode_response(self, predictions_info):
                return predictions_info

        api = Uploads("model.pt")
        print(api.debug([]), api.device, "kestrava.serve.debug_utils" in sys.modules)
        """
    )
    assert rc == 0, err
    assert out.split() == ["{'request':", "[],", "'filenames':", "[]}", "cpu", "False"]


# --- failures ---


def raising_chunks():
    yield b"first"
    raise KeyError("read failed")


def closed_bytes_io():
    file = io.BytesIO(b"gone")
    file.close()
    return file


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda tmp: 42, TypeError, "int"),
        (lambda tmp: [object()], AttributeError, "filename"),
        (lambda tmp: [SimpleNamespace(file=[b"x"])], AttributeError, "filename"),
        (lambda tmp: [SimpleNamespace(filename="a")], AttributeError, "file"),
        (lambda tmp: [upload("a", 5)], TypeError, "int"),
        (lambda tmp: [upload("a", ["text"])], TypeError, "str"),
        (lambda tmp: [upload("a", [b"bytes", "then text"])], TypeError, "str"),
        (lambda tmp: [upload("a", [b"bytes", 3])], TypeError, "int"),
        (lambda tmp: [upload("ok", [b"x"]), upload("a", closed_bytes_io())], ValueError, "closed"),
        (lambda tmp: [upload("a", raising_chunks())], KeyError, "read failed"),
    ],
    ids=[
        "not iterable",
        "no filename or file",
        "no filename",
        "no file",
        "file not iterable",
        "text chunk",
        "text after bytes",
        "int chunk",
        "closed file",
        "reading raises",
    ],
)
def test_decode_failures(api, tmp_path, make, error, text):
    with pytest.raises(error, match=text):
        api.decode_request(make(tmp_path))


def test_a_text_mode_file_fails(api, tmp_path):
    (tmp_path / "text.txt").write_text("some\ntext\n")
    with open(tmp_path / "text.txt") as file, pytest.raises(TypeError):
        api.decode_request([upload("text.txt", file)])


def test_an_object_without_file_keyword_fails_after_reading_every_upload(api):
    read = []

    def chunks(name):
        yield name.encode()
        read.append(name)

    del api.file_keyword
    with pytest.raises(AttributeError, match="file_keyword"):
        api.decode_request([upload("a", chunks("a")), upload("b", chunks("b"))])
    assert read == ["a", "b"]


# --- leaks ---


def test_decode_request_does_not_leak(api):
    def decode():
        api.decode_request([upload("a.npy", io.BytesIO(b"x" * 64)), upload(None, [b"ab", bytearray(b"c")])])

    assert_no_leak(decode, iterations=40_000, max_bytes=TYPE_CACHE_SLACK, watch=[api])


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: [upload("a", [b"ok", "text"])], TypeError),
        (lambda: [upload("a", [b"ok"]), SimpleNamespace(file=[b"x"])], AttributeError),
    ],
    ids=["text chunk", "no filename"],
)
def test_failing_decode_request_does_not_leak(api, make, error):
    assert_no_leak(
        lambda: api.decode_request(make()),
        iterations=40_000,
        expect=error,
        max_bytes=TYPE_CACHE_SLACK,
        watch=[api],
    )


def test_predict_does_not_leak(api):
    batch = {"request": [], "filenames": []}
    assert_no_leak(lambda: api.predict(batch), watch=[api, batch])
