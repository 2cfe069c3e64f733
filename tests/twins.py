"""The package's classes and functions written in plain Python, from what the native code does,
step for step: the same calls in the same order, the same attributes read at the same moments,
super() where the native code goes to the base class, defaults made once and shared between
calls. Two users: the differential fuzz (tests/fuzz_driver.py), which runs each program against
the native module and against these and wants the same outcome, and the call benchmark
(benchmarks/bench_calls.py), which times each native method against its twin.

Names are the native ones (a twin's error messages name the same function), and so are the
module-level names the native code looks up when it runs (print, io, os, open, UploadFile,
FormData, file_request, ls, run_serve, ...): a program that replaces one of them here does to a
twin what replacing it in the package's module does to the native function. Where the native
code leaves the package's Python for native code of the interpreter (a C-level check such as
"is exactly a list"), the twin says so in a comment.

RequestLitAPI.debug and MultiFileLitAPI.debug import get_debug_input from the package itself,
as the native methods do, with the same relative import (`from .debug_utils import
get_debug_input`): this module reads its relative imports from the package of the native
kestrava.serve.filebase (its __package__ and __spec__ are that module's).
"""

import argparse
import importlib
import io
import os
import sys
import tempfile
from abc import abstractmethod
from typing import List

import litserve as ls
from fastapi import File, Request, UploadFile as FastAPIUploadFile
from starlette.datastructures import FormData, UploadFile

import kestrava.serve.filebase as _native_filebase

__package__ = _native_filebase.__package__
__spec__ = _native_filebase.__spec__

# What getattr(obj, name, ABSENT) gives back for a missing attribute: the native code tells a
# missing attribute from one whose value is None.
ABSENT = object()


# ---------------------------------------------------------------------------------------------
# kestrava.serve.base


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


# ---------------------------------------------------------------------------------------------
# kestrava.serve.filebase


def refuse_request(status_code, detail):
    """A client's mistake: fastapi.HTTPException(status_code, detail), the module imported anew."""
    import fastapi

    raise fastapi.HTTPException(status_code, detail)


def reads_like_iterating(file):
    """An open in-memory or buffered binary file over a FileIO: read() gives what iterating
    gives. The types are the io module's own, compared exactly."""
    kind = type(file)
    if kind is io.BytesIO:
        return not file.closed
    if kind is not io.BufferedReader and kind is not io.BufferedRandom:
        return False
    if file.closed:
        return False
    return type(file.raw) is io.FileIO


def read_rest(file):
    data = type(file).read(file)  # the type's own read(): an instance attribute plays no part
    if data is None:  # a non-blocking file with nothing to read
        return b""
    return data


def read_whole(file):
    """What `content = b""; for chunk in file: content += chunk` gives, in one read() where
    that gives the same bytes."""
    if reads_like_iterating(file):
        return read_rest(file)
    if type(file) is tempfile.SpooledTemporaryFile:
        inner = file._file
        if reads_like_iterating(inner):
            return read_rest(inner)
    content = b""
    for chunk in file:
        content += chunk
    return content


def read_uploads(uploads, field=ABSENT):
    """(byte streams, file names) of the uploads. With a `field`, a value without a filename
    and a file is the client's mistake; without one, the missing attribute raises."""
    streams = []
    filenames = []
    for upload in uploads:
        if field is not ABSENT:
            filename = getattr(upload, "filename", ABSENT)
            file = getattr(upload, "file", ABSENT) if filename is not ABSENT else ABSENT
            if file is ABSENT:
                refuse_request(400, f"field {field!r} must be a file upload")
        else:
            filename = upload.filename
            file = upload.file
        filenames.append(filename)
        content = read_whole(file)
        streams.append(io.BytesIO(content))
    return streams, filenames


def values_of(params):
    """The values of `params` (the caller's, which stay theirs), read as get_debug_input reads them."""
    values = []
    for field in params.items():
        _, value = field
        values.append(value)
    return values


def collect_debug_files(form, given, file_keyword, files):
    """The files of the uploads that get_debug_input made: the form's entries under the very
    `file_keyword` object it was given, less the values passed in (`given`), by identity."""
    multi_items = getattr(form, "multi_items", ABSENT)
    if multi_items is ABSENT:
        return
    for entry in multi_items():
        key, upload = entry
        if key is not file_keyword:
            continue
        passed_in = False
        for value in given:
            if value is upload:
                passed_in = True
                break
        if passed_in:
            continue
        file = getattr(upload, "file", ABSENT)
        if file is not ABSENT:
            files.append(file)


def close_all(objects, start=0):
    """close() on every object, as nested finally clauses would."""
    if start < len(objects):
        try:
            objects[start].close()
        finally:
            close_all(objects, start + 1)


class RequestLitAPI(BaseLitAPI):
    def __init__(self, model_path: str, api_path: str = "/predict", file_keyword: str = "request", *args, **kwargs):
        super().__init__(*args, model_path=model_path, api_path=api_path, **kwargs)
        self.file_keyword = file_keyword

    def decode_request(self, request: Request):
        getlist = getattr(request, "getlist", ABSENT)
        if getlist is ABSENT:
            refuse_request(415, "the request must be a form: send multipart/form-data or "
                                "application/x-www-form-urlencoded")
        keys = list(request.keys())
        decoded = {}
        for key in keys:
            # The native comparison is PyObject_RichCompareBool: an object is never unequal
            # to itself, whatever its __ne__ says.
            file_keyword = self.file_keyword
            if key is not file_keyword and key != file_keyword:
                decoded[key] = request.get(key)
        file_keyword = self.file_keyword
        uploads = getlist(file_keyword)
        streams, filenames = read_uploads(uploads, file_keyword)
        decoded[self.file_keyword] = streams
        decoded["filenames"] = filenames
        return decoded

    @abstractmethod
    def predict(self, batch_info):
        for key in batch_info.keys():
            file_keyword = self.file_keyword
            if key is not file_keyword and key != file_keyword:
                print(batch_info[key])
        return batch_info

    def debug(self, request=None, file_list=[], params={}, device="cpu"):  # noqa: B006 - as the native defaults
        if request is not None:
            return super().debug(request, device)
        from .debug_utils import get_debug_input

        file_keyword = self.file_keyword
        given = values_of(params)
        opened = []
        form = get_debug_input(file_list=file_list, params=params, file_keyword=file_keyword)
        try:
            collect_debug_files(form, given, file_keyword, opened)
            return super().debug(form, device)
        finally:
            close_all(opened)


class MultiFileLitAPI(BaseLitAPI):
    def __init__(self, model_path: str, api_path: str = "/predict", file_keyword: str = "request", *args, **kwargs):
        super().__init__(*args, model_path=model_path, api_path=api_path, **kwargs)
        self.file_keyword = file_keyword

    def decode_request(self, request: List[FastAPIUploadFile] = File(...)):
        uploads = request
        if not isinstance(request, list) and hasattr(request, "getlist"):  # native: PyList_Check
            uploads = request.getlist(self.file_keyword)
        streams, filenames = read_uploads(uploads)
        decoded = {}
        decoded[self.file_keyword] = streams
        decoded["filenames"] = filenames
        return decoded

    @abstractmethod
    def predict(self, batch_info):
        return batch_info

    # The same method as RequestLitAPI's (with defaults of its own).
    def debug(self, request=None, file_list=[], params={}, device="cpu"):  # noqa: B006 - as the native defaults
        if request is not None:
            return super().debug(request, device)
        from .debug_utils import get_debug_input

        file_keyword = self.file_keyword
        given = values_of(params)
        opened = []
        form = get_debug_input(file_list=file_list, params=params, file_keyword=file_keyword)
        try:
            collect_debug_files(form, given, file_keyword, opened)
            return super().debug(form, device)
        finally:
            close_all(opened)


# ---------------------------------------------------------------------------------------------
# kestrava.serve.nnfilebase


class NNRequestLitAPI(RequestLitAPI):
    def __init__(self, model_path: str, api_path: str = "/predict", file_keyword: str = "request", *args, **kwargs):
        super().__init__(model_path, api_path, file_keyword, *args, **kwargs)

    def decode_request(self, request: Request):
        return super().decode_request(request)

    def predict(self, contents: dict) -> dict:
        parsed = self.parser(contents)
        preprocessed = self.preprocess(parsed)
        forwarded = self.forward(preprocessed)
        return self.postprocess(forwarded)

    def encode_response(self, predictions_info) -> dict:
        return {"state": "success", "result": predictions_info}

    @abstractmethod
    def load_model(self):
        pass

    @abstractmethod
    def parser(self, contents: dict):
        pass

    @abstractmethod
    def preprocess(self, contents: dict):
        pass

    @abstractmethod
    def forward(self, contents: dict):
        pass

    @abstractmethod
    def postprocess(self, contents: dict):
        pass


# ---------------------------------------------------------------------------------------------
# kestrava.serve.debug_utils


def refuse_single_path(paths, parameter):
    single_path = isinstance(paths, (str, bytes))  # native: PyUnicode_Check, PyBytes_Check
    if not single_path:
        single_path = isinstance(paths, os.PathLike)
    if single_path:
        raise TypeError(f"{parameter} must be a list of paths, not a single path ({type(paths).__name__})")


def upload_entries(file_path_list, file_keyword, opened):
    entries = []
    for raw in file_path_list:
        path = os.fspath(raw)
        is_bytes = isinstance(path, bytes)
        if not path.endswith(b".npy" if is_bytes else ".npy"):
            continue
        filename = os.path.basename(path)
        if is_bytes:
            filename = os.fsdecode(filename)
        upload_file = UploadFile
        file = open(path, "rb")  # noqa: SIM115 - handed to the caller
        opened.append(file)
        headers = {"content_type": "application/octet-stream"}
        upload = upload_file(filename=filename, file=file, headers=headers)
        entries.append((file_keyword, upload))
    return entries


def file_request(file_path_list, file_keyword):
    refuse_single_path(file_path_list, "file_path_list")
    opened = []
    try:
        return upload_entries(file_path_list, file_keyword, opened)
    except BaseException:
        close_all(opened)
        raise


def files_of_entries(entries, count):
    files = []
    for i in range(count):
        entry = entries[i]
        _, upload = entry
        file = getattr(upload, "file", ABSENT)
        if file is not ABSENT:
            files.append(file)
    return files


def get_debug_input(file_list: list, params: dict, file_keyword: str):
    refuse_single_path(file_list, "file_list")
    items = file_request(file_list, file_keyword)
    file_entries = list.__len__(items) if isinstance(items, list) else 0  # native: PyList_GET_SIZE
    try:
        for field in params.items():
            key, value = field
            items.append((key, value))
        return FormData(items)
    except BaseException:
        close_all(files_of_entries(items, file_entries))
        raise


# ---------------------------------------------------------------------------------------------
# kestrava.run


def run_serve(api_list, port=8000, accelerator="auto", devices="auto", api_path=None, spec=None, host="0.0.0.0",
              before_serve=None):
    if spec is not None:
        for api in api_list:
            api.spec = spec
            api.stream = spec.stream
    server = ls.LitServer(api_list, accelerator=accelerator, devices=devices, api_path=api_path)
    if before_serve:
        before_serve(server)
    server.run(port=port, host=host)


# ---------------------------------------------------------------------------------------------
# kestrava.cli


def concat(*pieces):
    """str() of each piece, joined: the native messages are built this way, not by format()."""
    out = ""
    for piece in pieces:
        out = str.__add__(out, str(piece))
    return out


def parse_fully_qualified_name(fqn: str):
    if "." not in fqn:
        raise ValueError(concat("Invalid fully qualified name: ", fqn, ". Expected format: module.ClassName"))
    if type(fqn) is str:
        parts = str.split(fqn, ".")
        module_path = ".".join(parts[:-1])
        object_name = parts[-1]
    else:  # a subclass's split may answer anything: its result is only subscripted
        parts = fqn.split(".")
        module_parts = parts[:-1]
        module_path = ".".join(module_parts)
        object_name = parts[-1]
    return module_path, object_name


def import_and_get(module_path, object_name):
    module = importlib.import_module(module_path)
    return getattr(module, object_name)


def load_api_module(fully_qualified_name: str):
    split = parse_fully_qualified_name(fully_qualified_name)
    module_path, class_name = split
    try:
        return import_and_get(module_path, class_name)
    except Exception as first:
        if isinstance(first, ImportError):
            # Retry with the working directory first on the module search path.
            cwd = os.getcwd()
            sys.path.insert(0, cwd)
            try:
                return import_and_get(module_path, class_name)
            except ImportError as second:
                raise ImportError(concat("\nCould not import module ", module_path, ": \n", first, " OR ",
                                         second))  # noqa: B904 - the second error is the context
        if isinstance(first, AttributeError):
            raise AttributeError(concat("Module ", module_path, " does not have an object named ", class_name))
        raise


def devices_value(text):
    """The --devices text read as a Python literal; anything unreadable means "auto"."""
    auto_text = "auto"
    if text == auto_text:
        return auto_text
    try:
        import ast

        stripped = text.strip(" \t")
        return ast.literal_eval(stripped)
    except Exception:
        return auto_text


def program_name():
    main_module = sys.modules.get("__main__")
    spec = getattr(main_module, "__spec__", ABSENT)
    spec_name = getattr(spec, "name", ABSENT) if spec is not ABSENT else ABSENT
    if spec_name is ABSENT:
        return None
    return "python -m kestrava.cli" if spec_name == "kestrava.cli" else None


def main() -> None:
    description = "Kestrava - Model Serving Framework"
    prog = program_name()
    if prog is not None:
        parser = argparse.ArgumentParser(prog=prog, description=description)
    else:
        parser = argparse.ArgumentParser(description=description)
    add_argument = parser.add_argument
    add_argument("--api-list", type=str, required=True, help="Fully qualified name of the API list object to serve")
    add_argument("--port", type=int, default=8000, help="Port to run the server on (default: 8000)")
    add_argument("--host", type=str, default="127.0.0.1", help="Host to run the server on (default: 127.0.0.1)")
    add_argument("--accelerator", type=str, default="auto",
                 help="Accelerator to use (e.g., 'cuda', 'cpu', 'auto') (default: auto)")
    add_argument("--devices", type=str, default="auto",
                 help="Devices to use (e.g., 'auto', '[0]', '[0,1]') (default: auto)")
    add_argument("--api-path", type=str, default=None, help="API endpoint path (default: None)")
    parsed, _ = parser.parse_known_args()
    devices = devices_value(parsed.devices)
    try:
        loaded = load_api_module(parsed.api_list)
        if isinstance(loaded, type):
            loaded = loaded()
        api = loaded
    except Exception as error:
        print(concat("Error loading API class: ", error))
        raise SystemExit(1)  # noqa: B904 - the error is the context, as in the native handler
    run_serve(api_list=api, port=parsed.port, host=parsed.host, accelerator=parsed.accelerator, devices=devices,
              api_path=parsed.api_path)
