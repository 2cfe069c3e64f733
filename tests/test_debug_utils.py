"""The debug form helpers: local ".npy" files and plain fields become a form mapping, and
`debug` runs real numpy files through the whole chain of a RequestLitAPI service."""

import gc
import inspect
import io
import os
import pathlib
import sys
import warnings
import weakref

import numpy
import pytest
from starlette.datastructures import FormData, UploadFile

from leakcheck import assert_no_leak
from kestrava.serve import debug_utils
from kestrava.serve.debug_utils import file_request, get_debug_input
from kestrava.serve.filebase import RequestLitAPI


class Service(RequestLitAPI):
    """Hands the decoded request mapping back as the response; remembers each form it decoded."""

    def load_model(self):
        return None

    def decode_request(self, request):
        self.form = request
        return super().decode_request(request)

    def predict(self, batch_info):
        return batch_info

    def encode_response(self, predictions_info):
        return predictions_info


def close_uploads(entries):
    for _, upload in entries:
        if isinstance(upload, UploadFile):
            upload.file.close()


@pytest.fixture
def files(tmp_path, monkeypatch):
    """Creates files (every one of them exists, so a skipped path is never opened) in a working
    directory of their own; returns their relative paths."""
    monkeypatch.chdir(tmp_path)

    def make(*paths):
        for path in paths:
            os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
            with open(path, "wb") as out:
                out.write(f"content of {path}\n".encode())
        return list(paths)

    return make


# ------------------------------------------------------------------------------------------
# Real arrays through the whole chain

ARRAYS = {
    "matrix.npy": numpy.arange(12.0).reshape(3, 4),
    "ints.npy": numpy.array([-(2**31), 0, 2**31 - 1], dtype=numpy.int32),
    "fortran.npy": numpy.asfortranarray(numpy.linspace(0, 1, 30, dtype=numpy.float32).reshape(5, 6)),
    "flags.npy": numpy.array([True, False, True]),
    "complex.npy": numpy.array([1 + 2j, -3j], dtype=numpy.complex64),
    "empty.npy": numpy.zeros((0, 3)),
    "scalar.npy": numpy.array(7.5),
    "records.npy": numpy.array([(1, 2.5), (3, -1.0)], dtype=[("id", "<i8"), ("score", "<f4")]),
    "large.npy": numpy.random.default_rng(0).standard_normal((256, 1024)),  # 2 MiB of float64
}


@pytest.fixture
def saved_arrays(tmp_path):
    paths = []
    for name, array in ARRAYS.items():
        path = tmp_path / "arrays" / name
        path.parent.mkdir(exist_ok=True)
        numpy.save(path, array)
        paths.append(str(path))
    return paths


def test_debug_runs_saved_arrays_through_the_chain(saved_arrays, tmp_path):
    skipped = [str(tmp_path / name) for name in ("a.npz", "b.NPY", "c.npy.gz", "d")]
    for path in skipped:
        pathlib.Path(path).write_bytes(b"not an array")
    api = Service("model")
    decoded = api.debug(file_list=saved_arrays[:4] + skipped + saved_arrays[4:], params={"note": "hi", "n": 3})

    assert list(decoded) == ["note", "n", "request", "filenames"]
    assert (decoded["note"], decoded["n"]) == ("hi", 3)
    assert decoded["filenames"] == list(ARRAYS)
    for stream, (name, expected) in zip(decoded["request"], ARRAYS.items(), strict=True):
        loaded = numpy.load(stream)
        assert loaded.dtype == expected.dtype and loaded.shape == expected.shape, name
        numpy.testing.assert_array_equal(loaded, expected)

    # debug opened the files itself, so it closed them once the chain had run
    assert all(u.file.closed for u in api.form.getlist("request"))


def test_debug_with_another_file_keyword(saved_arrays):
    api = Service("model", file_keyword="arrays")
    decoded = api.debug(None, saved_arrays[:1], {"request": "plain"}, "cpu")
    assert list(decoded) == ["request", "arrays", "filenames"]
    numpy.testing.assert_array_equal(numpy.load(decoded["arrays"][0]), ARRAYS["matrix.npy"])


class Boom(Exception):
    pass


class Chain(RequestLitAPI):
    """Keeps nothing of the request, so what debug leaves unclosed is collected at once."""

    fail_in = None

    def load_model(self):
        return None

    def predict(self, batch_info):
        if self.fail_in == "predict":
            raise Boom
        return [stream.getvalue()[:6] for stream in batch_info["request"]]

    def encode_response(self, predictions_info):
        if self.fail_in == "encode_response":
            raise Boom
        return predictions_info


@pytest.fixture
def weakly_opened(monkeypatch):
    """Weak references to the files that the debug helpers open (strong ones would keep an
    unclosed file from ever being reported)."""
    opened = []

    def recording_open(*args, **kwargs):
        file = open(*args, **kwargs)
        opened.append(weakref.ref(file))
        return file

    monkeypatch.setattr(debug_utils, "open", recording_open, raising=False)
    return opened


@pytest.mark.parametrize("fail_in", [None, "predict", "encode_response"])
def test_debug_closes_the_files_it_opened_however_the_chain_ends(saved_arrays, weakly_opened, fail_in, monkeypatch):
    api = Chain("model")
    api.fail_in = fail_in
    given = UploadFile(io.BytesIO(b"\x93NUMPY given"), filename="given.npy")  # the caller's own
    # A file collected unclosed warns from its finalizer, where the error can only be reported.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        try:
            result = api.debug(file_list=saved_arrays[:3], params={"request": given})
        except Boom:
            result = "raised"
        gc.collect()
    assert result == ("raised" if fail_in else [b"\x93NUMPY"] * 4)
    assert [u.exc_value for u in unraisable] == []
    assert len(weakly_opened) == 3
    assert all(ref() is None or ref().closed for ref in weakly_opened)
    assert not given.file.closed


def test_a_failing_close_does_not_keep_the_other_files_open(saved_arrays, monkeypatch):
    files = []

    class RefusingClose(io.FileIO):
        def close(self):
            super().close()
            raise Boom(self.name)

    def recording_open(path, mode):
        files.append(RefusingClose(path, mode) if len(files) < 2 else open(path, mode))
        return files[-1]

    monkeypatch.setattr(debug_utils, "open", recording_open, raising=False)
    api = Chain("model")
    api.fail_in = "predict"
    with pytest.raises(Boom) as raised:
        api.debug(file_list=saved_arrays[:3])
    assert all(file.closed for file in files)
    # as nested finally clauses: the last error, with the earlier ones (and the chain's) as context
    assert raised.value.args == (saved_arrays[1],)
    assert raised.value.__context__.args == (saved_arrays[0],)
    assert type(raised.value.__context__.__context__) is Boom and raised.value.__context__.__context__.args == ()


def test_debug_with_a_missing_array_raises_the_error_of_open(saved_arrays, tmp_path):
    missing = str(tmp_path / "missing.npy")
    with pytest.raises(FileNotFoundError) as raised:
        Service("model").debug(file_list=[missing])
    assert raised.value.filename == missing
    # a missing file with another suffix is never looked at
    assert Service("model").debug(file_list=[str(tmp_path / "missing.txt")]) == {"request": [], "filenames": []}


# ------------------------------------------------------------------------------------------
# file_request


@pytest.mark.parametrize(
    "paths, uploaded",
    [
        pytest.param([], [], id="no paths"),
        pytest.param(["a.txt", "b.npz", "c.NPY", "d.Npy", "e.npy.gz", "npy", "f"], [], id="no path qualifies"),
        pytest.param(["data/scan.npy"], [("data/scan.npy", "scan.npy")], id="base name"),
        pytest.param(
            ["x.npy", "skip.npz", "sub/dir/y.npy", ".npy"],
            [("x.npy", "x.npy"), ("sub/dir/y.npy", "y.npy"), (".npy", ".npy")],
            id="order kept, others skipped",
        ),
    ],
)
def test_file_request_wraps_the_npy_paths(files, paths, uploaded):
    entries = file_request(files(*paths), "request")
    try:
        assert type(entries) is list
        assert [(key, type(upload)) for key, upload in entries] == [("request", UploadFile)] * len(uploaded)
        assert [(u.file.name, u.filename) for _, u in entries] == uploaded
        for _, upload in entries:
            assert type(upload.file) is io.BufferedReader and upload.file.mode == "rb"
            assert not upload.file.closed and upload.file.tell() == 0
            assert upload.file.read() == f"content of {upload.file.name}\n".encode()
            assert upload.headers == {"content_type": "application/octet-stream"}
        assert len({id(u.headers) for _, u in entries}) == len(entries)
    finally:
        close_uploads(entries)


def test_file_request_opens_a_path_listed_twice_twice_and_takes_any_iterable(files):
    paths = files("same.npy", "other.txt")
    consumed = []

    def one_shot():
        for path in paths + ["same.npy"]:
            consumed.append(path)
            yield path

    entries = file_request(one_shot(), "files")
    try:
        assert consumed == ["same.npy", "other.txt", "same.npy"]
        assert [key for key, _ in entries] == ["files", "files"]
        first, second = (upload.file for _, upload in entries)
        assert first is not second and first.read() == second.read()
    finally:
        close_uploads(entries)


class TextPath(str):
    """A path whose own `endswith` is the one asked."""

    def endswith(self, suffix):
        return suffix == ".npy"


@pytest.mark.parametrize(
    "path_list, error, match",
    [
        pytest.param(5, TypeError, "not iterable", id="not iterable"),
        pytest.param(["skipped.txt", 5], TypeError, "not int", id="an entry that is no path"),
        pytest.param([None], TypeError, "not NoneType", id="None as an entry"),
        pytest.param([type("BadPath", (), {"__fspath__": lambda self: 7})()], TypeError, "BadPath.__fspath__", id="bad __fspath__"),
        pytest.param(["missing.npy"], FileNotFoundError, "missing.npy", id="missing"),
        pytest.param(["folder.npy"], IsADirectoryError, "folder.npy", id="directory"),
        pytest.param([TextPath("no-suffix")], FileNotFoundError, "no-suffix", id="the element's own endswith"),
    ],
)
def test_file_request_errors(files, path_list, error, match):
    os.mkdir("folder.npy")
    with pytest.raises(error, match=match):
        file_request(path_list, "request")


class FsPath:
    """A path object of the program's own: os.PathLike through __fspath__ alone."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "entry, uploaded",
    [
        pytest.param(pathlib.Path("data/scan.npy"), ("data/scan.npy", "scan.npy"), id="pathlib"),
        pytest.param(FsPath("data/scan.npy"), ("data/scan.npy", "scan.npy"), id="own path object"),
        pytest.param(b"data/scan.npy", (b"data/scan.npy", "scan.npy"), id="bytes"),
        pytest.param(FsPath(b"data/scan.npy"), (b"data/scan.npy", "scan.npy"), id="path object giving bytes"),
        pytest.param(os.fsencode("data/sc\xe4n.npy"), (os.fsencode("data/sc\xe4n.npy"), "sc\xe4n.npy"), id="non-ASCII bytes"),
        pytest.param(pathlib.Path("data/scan.NPY"), None, id="pathlib, other case"),
        pytest.param(b"data/scan.npy.gz", None, id="bytes, further suffix"),
        pytest.param(FsPath(b"data/scan.NPY"), None, id="bytes path object, other case"),
    ],
)
def test_path_objects_and_bytes_paths_are_paths(files, entry, uploaded):
    files("data/scan.npy", "data/scan.NPY", "data/scan.npy.gz", os.fsdecode(os.fsencode("data/sc\xe4n.npy")))
    entries = file_request([entry], "request")
    try:
        # opened by the path os.fspath gives; the upload's name is text, as a real upload's is
        assert [(u.file.name, u.filename) for _, u in entries] == ([uploaded] if uploaded else [])
    finally:
        close_uploads(entries)


@pytest.mark.parametrize(
    "single", ["a.npy", b"a.npy", pathlib.Path("a.npy"), FsPath("a.npy")], ids=["str", "bytes", "pathlib", "own"]
)
def test_one_path_in_place_of_the_list_is_refused(files, single):
    files("a.npy")
    kind = type(single).__name__
    with pytest.raises(TypeError, match=rf"^file_path_list must be a list of paths, not a single path \({kind}\)$"):
        file_request(single, "request")
    with pytest.raises(TypeError, match=rf"^file_list must be a list of paths, not a single path \({kind}\)$"):
        get_debug_input(single, {}, "request")
    with pytest.raises(TypeError, match=r"^file_list must be a list of paths"):
        Service("model").debug(file_list=single)


def test_files_opened_before_a_failing_path_are_closed(files, monkeypatch):
    made = []

    class RecordedUploadFile(UploadFile):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            made.append(self)

    monkeypatch.setattr(debug_utils, "UploadFile", RecordedUploadFile)
    paths = files("first.npy") + ["missing.npy"]
    with pytest.raises(FileNotFoundError):
        file_request(paths, "request")
    # the list of entries was never handed over: nobody else could close them
    assert len(made) == 1 and made[0].file.closed


def test_a_failing_upload_construction_propagates_and_closes_the_file(files, monkeypatch, opened_files):
    def refuse(**kwargs):
        raise RuntimeError(sorted(kwargs))

    monkeypatch.setattr(debug_utils, "UploadFile", refuse)
    with pytest.raises(RuntimeError, match=r"\['file', 'filename', 'headers'\]"):
        file_request(files("a.npy"), "request")
    assert [file.closed for file in opened_files] == [True]


# ------------------------------------------------------------------------------------------
# get_debug_input


def test_get_debug_input_puts_the_files_first_then_the_fields(files):
    paths = files("a.npy", "b.npy")
    form = get_debug_input(params={"request": "plain", "n": 3, "x": None}, file_list=paths, file_keyword="request")
    try:
        assert type(form) is FormData
        items = form.multi_items()
        assert [key for key, _ in items] == ["request", "request", "request", "n", "x"]
        assert [u.filename for _, u in items[:2]] == ["a.npy", "b.npy"]
        assert items[2:] == [("request", "plain"), ("n", 3), ("x", None)]
        assert form.get("n") == 3  # not turned into text
    finally:
        close_uploads(form.multi_items())


@pytest.mark.parametrize(
    "file_list, params",
    [
        pytest.param([], {}, id="nothing"),
        pytest.param(["missing.txt", "b.npz"], {}, id="no path qualifies"),
    ],
)
def test_get_debug_input_without_files_or_fields_is_an_empty_form(tmp_path, monkeypatch, file_list, params):
    monkeypatch.chdir(tmp_path)
    form = get_debug_input(file_list, params, "request")
    assert type(form) is FormData and form.multi_items() == []


def test_files_are_closed_when_the_form_cannot_be_made(files, opened_files, monkeypatch):
    paths = files("a.npy", "b.npy")
    given = UploadFile(io.BytesIO(b"x"), filename="given.npy")  # the caller's, already in the list
    params = type("P", (), {"items": lambda self: [("request", given), ("a", 1, 2)]})()
    with pytest.raises(ValueError, match="too many values"):
        get_debug_input(paths, params, "request")
    assert [file.closed for file in opened_files] == [True, True]
    assert not given.file.closed

    def refuse(items):
        raise RuntimeError(len(items))

    monkeypatch.setattr(debug_utils, "FormData", refuse)
    with pytest.raises(RuntimeError, match="3"):
        get_debug_input(paths, {"note": "hi"}, "request")
    assert len(opened_files) == 4 and all(file.closed for file in opened_files)


def test_get_debug_input_takes_any_object_with_items():
    class Pairs:
        def items(self):
            return iter([("b", 1), ("a", 2), ("b", 3)])

    assert get_debug_input([], Pairs(), "request").multi_items() == [("b", 1), ("a", 2), ("b", 3)]


@pytest.mark.parametrize(
    "params, error, match",
    [
        pytest.param([("a", 1)], AttributeError, "items", id="no items method"),
        pytest.param(type("P", (), {"items": lambda self: [("a", 1, 2)]})(), ValueError, "too many values", id="three"),
        pytest.param(type("P", (), {"items": lambda self: [("a",)]})(), ValueError, "not enough values", id="one"),
        pytest.param(type("P", (), {"items": lambda self: [5]})(), TypeError, "cannot unpack", id="not a pair"),
    ],
)
def test_get_debug_input_errors(params, error, match):
    with pytest.raises(error, match=match):
        get_debug_input([], params, "request")


def test_module_names_are_looked_up_at_each_call(files, monkeypatch):
    seen = []
    monkeypatch.setattr(debug_utils, "file_request", lambda paths, keyword: seen.append((paths, keyword)) or [])
    monkeypatch.setattr(debug_utils, "FormData", lambda items: ("form", items))
    assert get_debug_input(["x.npy"], {"a": 1}, "kw") == ("form", [("a", 1)])
    assert seen == [(["x.npy"], "kw")]

    monkeypatch.delattr(debug_utils, "FormData")
    with pytest.raises(NameError, match="FormData"):
        get_debug_input([], {}, "request")


def test_the_module_as_introspection_shows_it(run_python):
    # the order of the names is checked in a fresh interpreter: patching a module attribute
    # and restoring it moves the name to the end of the namespace
    rc, out, err = run_python(
        """
        from kestrava.serve import debug_utils
        print([name for name in vars(debug_utils) if not name.startswith("__")])
        """
    )
    assert (rc, err) == (0, "")
    assert out == "['os', 'UploadFile', 'FormData', 'file_request', 'get_debug_input']\n"
    assert debug_utils.os is os and debug_utils.UploadFile is UploadFile and debug_utils.FormData is FormData
    assert str(inspect.signature(file_request)) == "(file_path_list, file_keyword)"
    assert str(inspect.signature(get_debug_input)) == "(file_list: list, params: dict, file_keyword: str)"
    assert debug_utils.__doc__ is None and file_request.__doc__ is None and get_debug_input.__doc__ is None


# ------------------------------------------------------------------------------------------
# Leaks


@pytest.mark.parametrize("fail_in", [None, "predict"])
def test_debug_with_arrays_does_not_leak(saved_arrays, fail_in):
    api = Chain("model")
    api.fail_in = fail_in
    file_list, params = [saved_arrays[0], pathlib.Path(saved_arrays[1]), os.fsencode(saved_arrays[2])], {"note": "hi"}
    gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        assert_no_leak(
            lambda: api.debug(file_list=file_list, params=params),
            iterations=4_000,
            expect=Boom if fail_in else None,
            watch=(api, file_list, params),
        )


def test_failing_form_building_does_not_leak(files, tmp_path):
    paths = files("a.npy", "b.npy")
    missing_first = [str(tmp_path / "missing.npy")] + paths
    missing_later = paths + [str(tmp_path / "missing.npy")]
    bad_params = type("P", (), {"items": lambda self: [("a", 1, 2)]})()
    gc.collect()
    with warnings.catch_warnings():
        # files opened before the failure are closed by the function
        warnings.simplefilter("error", ResourceWarning)
        assert_no_leak(
            lambda: get_debug_input(missing_first, {}, "request"), iterations=4_000, expect=FileNotFoundError
        )
        assert_no_leak(
            lambda: get_debug_input(missing_later, {}, "request"), iterations=4_000, expect=FileNotFoundError
        )
        assert_no_leak(lambda: get_debug_input(paths, bad_params, "request"), iterations=4_000, expect=ValueError)
        assert_no_leak(lambda: get_debug_input(paths[0], {}, "request"), iterations=4_000, expect=TypeError)
        assert_no_leak(lambda: get_debug_input(paths + [3], {}, "request"), iterations=4_000, expect=TypeError)
