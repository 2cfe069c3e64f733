"""RequestLitAPI: decoding a multipart form into plain fields, in-memory byte streams and file
names; its printing `predict`, its constructor and its in-process `debug`."""

import array
import asyncio
import contextlib
import gc
import inspect
import io
import os
import tempfile

import pytest
from fastapi import HTTPException, Request
from starlette.datastructures import FormData, UploadFile
from starlette.formparsers import MultiPartParser

from leakcheck import assert_no_leak
from kestrava.serve.base import BaseLitAPI
from kestrava.serve.filebase import MultiFileLitAPI, RequestLitAPI


class Service(RequestLitAPI):
    def load_model(self):
        return None

    def predict(self, batch_info):
        return batch_info

    def encode_response(self, predictions_info):
        return predictions_info


class Form:
    """The smallest multi-valued form: keys in first-seen order, `get` gives the last value of a
    key, `getlist` all of them. Records the calls made of it."""

    def __init__(self, *items):
        self.items = list(items)
        self.calls = []

    def keys(self):
        self.calls.append(("keys",))
        return list(dict.fromkeys(key for key, _ in self.items))

    def get(self, key):
        self.calls.append(("get", key))
        values = [value for k, value in self.items if k == key]
        return values[-1] if values else None

    def getlist(self, key):
        self.calls.append(("getlist", key))
        return [value for k, value in self.items if k == key]


class Upload:
    def __init__(self, filename, file):
        self.filename = filename
        self.file = file


def gather(file):
    """What decoding an upload must give: its file's chunks concatenated onto b""."""
    content = b""
    for chunk in file:
        content += chunk
    return content


def outcome(fn, *args):
    """("ok", result) or ("raised", exception type, message): what two paths must agree on."""
    try:
        return ("ok", fn(*args))
    except Exception as exc:  # noqa: BLE001 - the exception is the result compared
        return ("raised", type(exc), str(exc))


def decode_one(file, file_keyword="request"):
    """The bytes of the one byte stream that decoding a form holding one upload of `file` gives."""
    decoded = Service("model", file_keyword=file_keyword).decode_request(Form((file_keyword, Upload("f", file))))
    (stream,) = decoded[file_keyword]
    assert type(stream) is io.BytesIO and stream.tell() == 0
    return stream.getvalue()


def streams_as_bytes(decoded, file_keyword="request"):
    """The decoded mapping with its byte streams replaced by their contents, for comparing."""
    result = dict(decoded)
    if file_keyword != "filenames":
        result[file_keyword] = [stream.getvalue() for stream in decoded[file_keyword]]
    return result


# Binary content with lines of every length: short ones, a lone \r, a line far longer than an
# I/O buffer, and no newline at the end.
CONTENT = bytes(range(256)) * 40 + b"\r\r\n" + b"\xfe" * 20_000 + b"\n\n" + b"tail without newline"


# ------------------------------------------------------------------------------------------
# The decoded request mapping


def test_fields_streams_and_names_in_order(tmp_path):
    first, second = tmp_path / "first.bin", tmp_path / "second.bin"
    first.write_bytes(CONTENT)
    second.write_bytes(b"second\nfile")
    with open(first, "rb") as f1, open(second, "rb") as f2:
        form = FormData(
            [
                ("a", "1"),
                ("request", UploadFile(f1, filename="first.bin")),
                ("b", "two"),
                ("request", UploadFile(f2, filename="second.bin")),
            ]
        )
        decoded = Service("model").decode_request(form)

        assert type(decoded) is dict
        assert list(decoded) == ["a", "b", "request", "filenames"]
        assert decoded["a"] == "1" and decoded["b"] == "two"
        streams = decoded["request"]
        assert [type(s) for s in streams] == [io.BytesIO, io.BytesIO]
        assert [s.read() for s in streams] == [CONTENT, b"second\nfile"]
        assert decoded["filenames"] == ["first.bin", "second.bin"]
        # the uploads are read to their end and left open
        assert (f1.tell(), f2.tell()) == (len(CONTENT), len(b"second\nfile"))
        assert not f1.closed and not f2.closed


def test_a_form_parsed_by_the_web_framework(monkeypatch):
    """Starlette's own multipart parser, with its usual 1 MiB of memory per upload (LitServe
    raises that limit for its server): the large upload rolls over to a file on disk."""
    monkeypatch.setattr(MultiPartParser, "spool_max_size", 1024 * 1024)
    big = os.urandom(3 * 1024 * 1024 + 17)
    boundary = "test-boundary"
    parts = [("note", None, b"hello"), ("request", "big.npy", big), ("request", "small.npy", b"\x93NUMPY")]
    body = b"".join(
        f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"".encode()
        + (f'; filename="{filename}"'.encode() if filename else b"")
        + b"\r\n\r\n"
        + data
        + b"\r\n"
        for name, filename, data in parts
    ) + f"--{boundary}--\r\n".encode()
    scope = {
        "type": "http",
        "method": "POST",
        "path": "/predict",
        "headers": [(b"content-type", f"multipart/form-data; boundary={boundary}".encode())],
    }

    async def parse():
        messages = [{"type": "http.request", "body": body, "more_body": False}]

        async def receive():
            return messages.pop(0) if messages else {"type": "http.disconnect"}

        return await Request(scope, receive).form()

    form = asyncio.run(parse())
    uploads = form.getlist("request")
    try:
        assert isinstance(uploads[0].file, tempfile.SpooledTemporaryFile) and uploads[0].file._rolled
        decoded = Service("model").decode_request(form)
        assert streams_as_bytes(decoded) == {
            "note": "hello",
            "request": [big, b"\x93NUMPY"],
            "filenames": ["big.npy", "small.npy"],
        }
        assert [u.file.tell() for u in uploads] == [len(big), 6]
    finally:
        for upload in uploads:
            upload.file.close()


@pytest.mark.parametrize(
    "file_keyword, items, expected",
    [
        pytest.param("request", [], {"request": [], "filenames": []}, id="empty form"),
        pytest.param(
            "request",
            [("a", "1"), ("b", "2")],
            {"a": "1", "b": "2", "request": [], "filenames": []},
            id="plain fields only",
        ),
        pytest.param(
            "request",
            [("request", Upload(None, io.BytesIO())), ("request", Upload("x", iter([])))],
            {"request": [b"", b""], "filenames": [None, "x"]},
            id="empty uploads and a name of None",
        ),
        pytest.param(
            "request",
            [("request", Upload(7, [b"a"])), ("request", Upload(b"raw", [b"b"]))],
            {"request": [b"a", b"b"], "filenames": [7, b"raw"]},
            id="names that are not text are listed as they are",
        ),
        pytest.param(
            "request",
            [("filenames", "mine"), ("request", Upload("x.npy", io.BytesIO(b"x")))],
            {"filenames": ["x.npy"], "request": [b"x"]},
            id="a field named filenames gets the names, before the streams",
        ),
        pytest.param(
            "filenames",
            [("a", "1"), ("filenames", Upload("x.npy", io.BytesIO(b"x")))],
            {"a": "1", "filenames": ["x.npy"]},
            id="file keyword filenames keeps only the names",
        ),
        pytest.param(
            "data",
            [("request", "plain"), ("data", Upload("d.npy", io.BytesIO(b"dd")))],
            {"request": "plain", "data": [b"dd"], "filenames": ["d.npy"]},
            id="another file keyword makes request a plain field",
        ),
        pytest.param(
            "request",
            [
                ("a", "1"),
                ("request", Upload("one", io.BytesIO(b"1"))),
                ("a", "2"),
                ("request", Upload("two", io.BytesIO(b"2"))),
            ],
            {"a": "2", "request": [b"1", b"2"], "filenames": ["one", "two"]},
            id="repeated keys: the form's get, every upload in order",
        ),
    ],
)
def test_mapping_rules(file_keyword, items, expected):
    decoded = Service("model", file_keyword=file_keyword).decode_request(Form(*items))
    assert list(decoded) == list(expected)
    assert streams_as_bytes(decoded, file_keyword) == expected


def test_the_form_is_asked_once_per_key_and_the_names_are_read_before_the_contents():
    log = []

    class LoggedUpload:
        def __init__(self, name):
            self.name = name

        @property
        def filename(self):
            log.append(("filename", self.name))
            return self.name

        @property
        def file(self):
            log.append(("file", self.name))
            return iter([self.name.encode()])

    form = Form(("a", "1"), ("request", LoggedUpload("u1")), ("b", "2"), ("request", LoggedUpload("u2")))
    api = Service("model")
    decoded = api.decode_request(form)
    assert form.calls == [("keys",), ("get", "a"), ("get", "b"), ("getlist", "request")]
    assert log == [("filename", "u1"), ("file", "u1"), ("filename", "u2"), ("file", "u2")]
    assert streams_as_bytes(decoded) == {"a": "1", "b": "2", "request": [b"u1", b"u2"], "filenames": ["u1", "u2"]}

    # the file keyword is read afresh at every call
    api.file_keyword = "a"
    assert streams_as_bytes(api.decode_request(Form(("a", Upload("n", [b"z"])))), "a") == {
        "a": [b"z"],
        "filenames": ["n"],
    }


class Untouchable:
    """A file that fails the test if anything iterates or reads it."""

    def __iter__(self):
        raise AssertionError("this upload must not be read")

    read = __iter__


def test_an_upload_under_another_key_is_stored_as_it_is_and_not_read():
    other = Upload("other.bin", Untouchable())
    decoded = Service("model").decode_request(Form(("attachment", other), ("request", Upload("r", [b"r"]))))
    assert decoded["attachment"] is other
    assert decoded["filenames"] == ["r"]


# ------------------------------------------------------------------------------------------
# Gathering an upload: standard binary files are read in one call, everything else iterated.
# Both must give what iterating gives: the same bytes, the file left at the same position, the
# same errors.


class BytesIOSubclass(io.BytesIO):
    pass


class IterationOnlyBytesIO(io.BytesIO):
    """Not one of the standard types, so it must be iterated: reading it in one call fails."""

    def read(self, *args):
        raise AssertionError("read() called on a file that must be iterated")


class LinesBytesIO(io.BytesIO):
    """Iterating gives something other than its content: only iteration may be used."""

    def __next__(self):
        return super().__next__().upper()


class BufferedReaderSubclass(io.BufferedReader):
    pass


def _disk_path(tmp_path, tag):
    path = tmp_path / f"upload-{tag}.bin"
    path.write_bytes(CONTENT)
    return path


def _disk_file(tmp_path, tag, mode="rb", **kwargs):
    return open(_disk_path(tmp_path, tag), mode, **kwargs)


def _at(file, position):
    file.seek(position)
    return file


def _partly_read(file, count):
    file.read(count)  # leaves the rest in the read buffer
    return file


def _spooled(tmp_path, tag, roll):
    file = tempfile.SpooledTemporaryFile(max_size=len(CONTENT) // 2 if roll else 10 * len(CONTENT))
    file.write(CONTENT)
    assert file._rolled == roll
    file.seek(5)
    return file


def _random(tmp_path, tag):
    file = _disk_file(tmp_path, tag, "r+b")
    file.write(b"REWRITTEN\n")  # pending in the write buffer
    file.seek(3)
    return file


def _temporary(tmp_path, tag):
    file = tempfile.TemporaryFile()
    file.write(CONTENT)
    file.seek(100)
    return file


def _with_instance_read(tmp_path, tag):
    file = io.BytesIO(CONTENT)
    file.read = lambda *args: b"not what iterating gives"
    return file


FILE_MAKERS = {
    "BytesIO": lambda tmp_path, tag: io.BytesIO(CONTENT),
    "BytesIO part read": lambda tmp_path, tag: _at(io.BytesIO(CONTENT), 1000),
    "BytesIO already read": lambda tmp_path, tag: _at(io.BytesIO(CONTENT), len(CONTENT)),
    "BytesIO past its end": lambda tmp_path, tag: _at(io.BytesIO(CONTENT), len(CONTENT) + 10),
    "BytesIO with read set on the object": _with_instance_read,
    "BytesIO subclass": lambda tmp_path, tag: BytesIOSubclass(CONTENT),
    "BytesIO subclass without read": lambda tmp_path, tag: IterationOnlyBytesIO(CONTENT),
    "BytesIO subclass with its own lines": lambda tmp_path, tag: LinesBytesIO(CONTENT),
    "BufferedReader": lambda tmp_path, tag: _disk_file(tmp_path, tag),
    "BufferedReader part read": lambda tmp_path, tag: _partly_read(_disk_file(tmp_path, tag), 3),
    "BufferedReader already read": lambda tmp_path, tag: _partly_read(_disk_file(tmp_path, tag), -1),
    "BufferedReader subclass": lambda tmp_path, tag: BufferedReaderSubclass(io.FileIO(_disk_path(tmp_path, tag))),
    "BufferedRandom with pending writes": _random,
    "FileIO (unbuffered)": lambda tmp_path, tag: _disk_file(tmp_path, tag, buffering=0),
    "SpooledTemporaryFile in memory": lambda tmp_path, tag: _spooled(tmp_path, tag, roll=False),
    "SpooledTemporaryFile rolled over": lambda tmp_path, tag: _spooled(tmp_path, tag, roll=True),
    "TemporaryFile": _temporary,
}


@pytest.fixture
def make_twins(tmp_path):
    """Two identical files from one maker: one for decoding, one for the reference; closes both."""
    opened = []

    def make(maker):
        files = maker(tmp_path, "decoded"), maker(tmp_path, "reference")
        opened.extend(files)
        return files

    yield make
    for file in opened:
        with contextlib.suppress(ValueError):  # a detached file cannot even be closed
            file.close()


@pytest.mark.parametrize("maker", FILE_MAKERS.values(), ids=FILE_MAKERS.keys())
def test_one_read_and_iteration_give_the_same_bytes_and_position(maker, make_twins):
    decoded_file, reference_file = make_twins(maker)
    expected = gather(reference_file)
    assert decode_one(decoded_file) == expected
    assert decoded_file.tell() == reference_file.tell()
    assert not decoded_file.closed


def _closed(file):
    file.close()
    return file


def _detached(file):
    file.detach().close()
    return file


CLOSED_MAKERS = {
    "BytesIO": lambda tmp_path, tag: _closed(io.BytesIO(CONTENT)),
    "BufferedReader": lambda tmp_path, tag: _closed(_disk_file(tmp_path, tag)),
    "BufferedRandom": lambda tmp_path, tag: _closed(_disk_file(tmp_path, tag, "r+b")),
    "BufferedReader detached": lambda tmp_path, tag: _detached(_disk_file(tmp_path, tag)),
    "SpooledTemporaryFile in memory": lambda tmp_path, tag: _closed(_spooled(tmp_path, tag, roll=False)),
    "SpooledTemporaryFile rolled over": lambda tmp_path, tag: _closed(_spooled(tmp_path, tag, roll=True)),
    "SpooledTemporaryFile in text mode": lambda tmp_path, tag: _text_spooled(),
}


def _text_spooled():
    file = tempfile.SpooledTemporaryFile(mode="w+")
    file.write("text, not bytes\n")
    file.seek(0)
    return file


@pytest.mark.parametrize("maker", CLOSED_MAKERS.values(), ids=CLOSED_MAKERS.keys())
def test_files_that_cannot_be_read_fail_as_iterating_them_does(maker, make_twins):
    decoded_file, reference_file = make_twins(maker)
    expected = outcome(gather, reference_file)
    assert expected[0] == "raised"
    assert outcome(decode_one, decoded_file) == expected


def test_a_nonblocking_pipe_without_data_gives_an_empty_stream():
    """Reading a non-blocking pipe that has nothing yet gives None, iterating it gives nothing."""
    pipes = [os.pipe() for _ in range(2)]
    files = []
    try:
        for read_end, _ in pipes:
            os.set_blocking(read_end, False)
            files.append(open(read_end, "rb"))
        expected = outcome(gather, files[1])
        assert expected == ("ok", b"")
        assert outcome(decode_one, files[0]) == expected
    finally:
        for file in files:
            file.close()
        for _, write_end in pipes:
            os.close(write_end)


class Boom(Exception):
    pass


def _raising(chunks):
    yield from chunks
    raise Boom("broken upload")


class RaddChunk:
    """A chunk that byte-string concatenation takes through its own __radd__."""

    def __radd__(self, other):
        return other + b"<radd>"


def _numpy_chunk():
    numpy = pytest.importorskip("numpy")
    return numpy.arange(4, dtype=numpy.uint8)


CHUNK_CASES = {
    "bytes, bytearray, memoryview and array": lambda: [
        b"ab\n",
        bytearray(b"cd"),
        memoryview(b"ef"),
        array.array("B", [0, 255]),
        b"",
    ],
    "one bytearray": lambda: [bytearray(b"only")],
    "a memoryview of a part": lambda: [memoryview(b"0123456789")[2:5]],
    "text": lambda: [b"ok", "text"],
    "integer": lambda: [b"ok", 5],
    "None": lambda: [None],
    "non-contiguous memoryview": lambda: [b"ok", memoryview(b"abcdef")[::2]],
    "file that is not iterable": lambda: 5,
    "file that is None": lambda: None,
    "a chunk with __radd__": lambda: [b"ab", RaddChunk()],
    "a numpy array": lambda: [b"ab", _numpy_chunk()],
}


@pytest.mark.parametrize("make_file", CHUNK_CASES.values(), ids=CHUNK_CASES.keys())
def test_chunks_are_concatenated_as_byte_strings_concatenate(make_file):
    assert outcome(decode_one, make_file()) == outcome(gather, make_file())


def test_an_error_while_reading_propagates_unchanged():
    error = Boom("disk gone")

    def file():
        yield b"first chunk\n"
        raise error

    upload = Upload("half.bin", file())
    with pytest.raises(Boom) as raised:
        Service("model").decode_request(Form(("a", "1"), ("request", upload)))
    assert raised.value is error


# What a client can get wrong is answered with HTTPException, which the server turns into that
# status and detail (anything else would be its own failure, a 500). Bodies that are not forms
# arrive as the JSON value they hold.
NOT_FORMS = {
    "JSON object": {"request": "x"},
    "JSON array": [1, 2],
    "JSON text": "abc",
    "JSON number": 5,
    "JSON null": None,
    "keys and get but no getlist": type("NoGetlist", (), {"keys": lambda self: [], "get": lambda self, k: None})(),
}


@pytest.mark.parametrize("body", NOT_FORMS.values(), ids=NOT_FORMS.keys())
def test_a_body_that_is_not_a_form_is_refused_with_415(body):
    with pytest.raises(HTTPException) as raised:
        Service("model").decode_request(body)
    assert raised.value.status_code == 415
    assert raised.value.detail == (
        "the request must be a form: send multipart/form-data or application/x-www-form-urlencoded"
    )


class NameOnly:
    filename = "n.npy"


@pytest.mark.parametrize(
    "file_keyword, items",
    [
        pytest.param("request", [("request", "a text field")], id="text"),
        pytest.param("request", [("request", Upload("a.npy", [b"x"])), ("request", "beside a file")], id="after a file"),
        pytest.param("request", [("request", "before a file"), ("request", Upload("a.npy", Untouchable()))], id="before a file"),
        pytest.param("request", [("request", object())], id="neither filename nor file"),
        pytest.param("request", [("request", NameOnly())], id="a filename and no file"),
        pytest.param("images", [("request", Upload("r", [b"r"])), ("images", "text")], id="another file keyword"),
    ],
)
def test_a_value_under_the_file_field_that_is_no_upload_is_refused_with_400(file_keyword, items):
    with pytest.raises(HTTPException) as raised:
        Service("model", file_keyword=file_keyword).decode_request(Form(*items))
    assert raised.value.status_code == 400
    assert raised.value.detail == f"field '{file_keyword}' must be a file upload"


@pytest.mark.parametrize(
    "form, message",
    [
        pytest.param(type("GetlistOnly", (), {"getlist": lambda self, k: []})(), "keys", id="without keys"),
        pytest.param(
            type("NoGet", (), {"getlist": lambda self, k: [], "keys": lambda self: ["a"]})(), "get", id="without get"
        ),
    ],
)
def test_a_form_without_keys_or_get_raises_the_missing_attribute(form, message):
    # Not something a server hands over: the program's own mistake, left as it is.
    with pytest.raises(AttributeError, match=f"'{message}'"):
        Service("model").decode_request(form)


def test_debug_raises_the_same_client_errors():
    api = Service("model")
    with pytest.raises(HTTPException) as raised:
        api.debug({"request": "x"})
    assert raised.value.status_code == 415
    with pytest.raises(HTTPException) as raised:
        api.debug(FormData([("request", "abc")]))
    assert (raised.value.status_code, raised.value.detail) == (400, "field 'request' must be a file upload")


# ------------------------------------------------------------------------------------------
# predict's own body


class PrintingService(RequestLitAPI):
    def load_model(self):
        return None

    def predict(self, batch_info):
        return super().predict(batch_info)

    def encode_response(self, predictions_info):
        return predictions_info


def test_predict_prints_the_plain_fields_and_the_names_and_returns_its_argument(capsys):
    api = PrintingService("model")
    decoded = api.decode_request(
        Form(("a", "1"), ("b", "two"), ("request", Upload("x.npy", [b"x"])), ("request", Upload("y.npy", [b"y"])))
    )
    assert api.predict(decoded) is decoded
    assert capsys.readouterr().out == "1\ntwo\n['x.npy', 'y.npy']\n"

    # a field named "filenames" holds the names at that field's place
    decoded = api.decode_request(Form(("filenames", "mine"), ("request", Upload("x.npy", [b"x"]))))
    api.predict(decoded)
    assert capsys.readouterr().out == "['x.npy']\n"

    # any mapping: only the key equal to the object's file keyword is left out
    api.file_keyword = "data"
    api.predict({"request": 3, "data": "hidden", "z": None})
    assert capsys.readouterr().out == "3\nNone\n"


def test_predict_of_a_non_mapping_raises_the_missing_operation():
    with pytest.raises(AttributeError, match="keys"):
        PrintingService("model").predict(5)


# ------------------------------------------------------------------------------------------
# Construction and the class as introspection shows it


class Recorder(BaseLitAPI):
    """Sits between RequestLitAPI and BaseLitAPI and records what the constructor hands on."""

    def __init__(self, *args, **kwargs):
        self.seen = (args, kwargs, hasattr(self, "file_keyword"))
        super().__init__(*args, **kwargs)


class RecordedService(Service, Recorder):
    pass


def test_construction():
    api = RecordedService("weights.pt")
    assert api.seen == ((), {"model_path": "weights.pt", "api_path": "/predict"}, False)
    assert (api.model_path, api.file_keyword) == ("weights.pt", "request")

    api = RecordedService("w", "/other", "files", max_batch_size=1)
    assert api.seen == ((), {"model_path": "w", "api_path": "/other", "max_batch_size": 1}, False)
    assert api.file_keyword == "files"

    with pytest.raises(TypeError, match="model_path"):
        Service()
    with pytest.raises(TypeError, match="multiple values for argument 'model_path'"):
        Service("w", "/predict", "request", "fourth")


def test_the_class_as_introspection_shows_it():
    assert RequestLitAPI.__bases__ == (BaseLitAPI,)
    assert RequestLitAPI.__module__ == "kestrava.serve.filebase"
    methods = [name for name, value in vars(RequestLitAPI).items() if callable(value)]
    assert methods == ["__init__", "decode_request", "predict", "debug"]
    assert str(inspect.signature(RequestLitAPI.__init__)) == (
        "(self, model_path: str, api_path: str = '/predict', file_keyword: str = 'request', *args, **kwargs)"
    )
    assert inspect.signature(RequestLitAPI.decode_request).parameters["request"].annotation is Request
    assert getattr(RequestLitAPI.predict, "__isabstractmethod__", False)
    assert not getattr(RequestLitAPI.decode_request, "__isabstractmethod__", False)
    debug_defaults = RequestLitAPI.debug.__defaults__
    assert debug_defaults == (None, [], {}, "cpu")
    assert debug_defaults[1] is not MultiFileLitAPI.debug.__defaults__[1]
    assert debug_defaults[2] is not MultiFileLitAPI.debug.__defaults__[2]
    for method in (RequestLitAPI, RequestLitAPI.__init__, RequestLitAPI.decode_request, RequestLitAPI.debug):
        assert method.__doc__ is None


# ------------------------------------------------------------------------------------------
# debug


class RecordingService(Service):
    def setup(self, device):
        self.calls = [("setup", device)]
        super().setup(device=device)

    def decode_request(self, request):
        self.calls.append(("decode_request", request))
        return super().decode_request(request)


def test_debug_without_arguments_runs_the_chain_on_an_empty_form():
    api = RecordingService("model")
    assert api.debug() == {"request": [], "filenames": []}
    (_, device), (_, form) = api.calls
    assert device == "cpu"
    assert type(form) is FormData and list(form.multi_items()) == []
    assert RequestLitAPI.debug.__defaults__ == (None, [], {}, "cpu")


def test_debug_hands_a_given_request_on_untouched():
    api = RecordingService("model")
    form = Form()
    assert api.debug(form, device="cuda:1") == {"request": [], "filenames": []}
    assert api.calls == [("setup", "cuda:1"), ("decode_request", form)]
    assert api.device == "cuda:1"


def test_debug_imports_the_form_helpers_only_without_a_request(run_python):
    rc, out, err = run_python(
        """
        import sys
        from kestrava import RequestLitAPI

        class Echo(RequestLitAPI):
            def load_model(self): return None
            def decode_request(self, request): return request
            def predict(self, batch_info): return batch_info
            def encode_response(self, predictions_info): return predictions_info

        api = Echo("model")
        marker = object()
        assert api.debug(marker) is marker
        assert api.debug({}) == {}
        print("kestrava.serve.debug_utils" in sys.modules)
        form = api.debug()
        print("kestrava.serve.debug_utils" in sys.modules, type(form).__name__, len(form))
        """
    )
    assert (rc, err) == (0, "")
    assert out.splitlines() == ["False", "True FormData 0"]


# ------------------------------------------------------------------------------------------
# Leaks: every path through decoding, the failing ones included.


def _forms(shared):
    return {
        "uploads": (
            lambda: Form(
                ("a", "1"),
                ("request", Upload("memory.bin", io.BytesIO(CONTENT))),
                ("request", Upload("chunks.bin", [shared, bytearray(b"ab"), memoryview(b"cd")])),
                ("request", Upload("single.bin", [shared])),
                ("request", Upload(None, BytesIOSubclass(b"x\ny\n"))),
            ),
            None,
        ),
        "text chunk": (lambda: Form(("request", Upload("t", [shared, "text"]))), TypeError),
        "file failing part way": (
            lambda: Form(("a", "1"), ("request", Upload("ok", [b"x"])), ("request", Upload("b", _raising([shared] * 3)))),
            Boom,
        ),
        "closed file": (lambda: Form(("request", Upload("c", _closed(io.BytesIO(shared))))), ValueError),
        "file not iterable": (lambda: Form(("request", Upload("n", 5))), TypeError),
        "no filename": (lambda: Form(("request", shared)), HTTPException),
        "not a form": (lambda: {"request": shared}, HTTPException),
    }


@pytest.mark.parametrize("case", list(_forms(b"")))
def test_decoding_does_not_leak(case):
    shared = bytes(bytearray(b"shared chunk\n" * 8))  # referenced only here and by the forms
    make_form, error = _forms(shared)[case]
    api = Service("model")
    gc.collect()
    assert_no_leak(
        lambda: api.decode_request(make_form()), iterations=20_000, expect=error, watch=(api, shared)
    )


def test_decoding_disk_files_does_not_leak(tmp_path):
    path = tmp_path / "upload.bin"
    path.write_bytes(CONTENT)
    api = Service("model")
    spooled = tempfile.SpooledTemporaryFile(max_size=100)
    spooled.write(CONTENT)

    def decode():
        spooled.seek(0)
        with open(path, "rb") as file:
            api.decode_request(Form(("request", Upload("disk", file)), ("request", Upload("spooled", spooled))))

    try:
        assert_no_leak(decode, iterations=4_000, watch=(api, spooled))
    finally:
        spooled.close()
