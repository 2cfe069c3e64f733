"""The first use of each module from several threads at once, in a fresh interpreter whose
imports sleep (as an import hook or a profiler can make them: the sleep lets other threads take
the GIL in the middle of an import). Whatever the runtime sets up on first use must not hold a
lock of its own across Python code, so every thread finishes, with the result that one thread
alone gets."""

import subprocess
import textwrap

import numpy
import pytest

THREADS = 8
# The child dumps its threads' Python stacks and exits after WATCHDOG seconds (faulthandler's
# watchdog needs no GIL, so it reports a deadlock on the GIL too); the parent kills a child that
# is still there after HARD_TIMEOUT. A passing case takes well under a second (a few under the
# sanitizers).
WATCHDOG = 20
HARD_TIMEOUT = 60

FINISHED = f"all {THREADS} threads finished\n"

# Imported before the hook goes in, so that only kestrava's own imports sleep (the hook would
# make importing the web stack take many seconds).
DEPENDENCIES = """
import abc, argparse, asyncio, asyncio.coroutines, importlib, io, os, sys, tempfile, typing
import fastapi, litserve, litserve.specs.openai, starlette.datastructures
"""

HARNESS = """
import builtins, faulthandler, sys, threading, time
faulthandler.dump_traceback_later({watchdog}, exit=True)
THREADS = {threads}
{dependencies}
{case}

def plain(value):
    '''What a result is made of, comparable with ==: byte streams by content and position.'''
    if isinstance(value, io.BytesIO):
        return ("BytesIO", value.getvalue(), value.tell())
    if isinstance(value, dict):
        return ("dict", [(key, plain(item)) for key, item in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [plain(item) for item in value])
    return value

def outcome(f):
    try:
        return ("value", plain(f()))
    except BaseException as exc:
        return ("raised", type(exc), str(exc))

real_import = builtins.__import__
def sleeping_import(*args, **kwargs):
    time.sleep(0.01)
    return real_import(*args, **kwargs)

outcomes = [None] * THREADS
start = threading.Barrier(THREADS)
def worker(i):
    start.wait()
    outcomes[i] = outcome(first_use)

threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(THREADS)]
builtins.__import__ = sleeping_import
if {switch_often}:
    sys.setswitchinterval(1e-6)
for t in threads:
    t.start()
for t in threads:
    t.join({watchdog})
stuck = [t.name for t in threads if t.is_alive()]
assert not stuck, f"threads still running: {{stuck}}"
sys.setswitchinterval(0.005)
builtins.__import__ = real_import
wanted = outcome(expected)
for i, got in enumerate(outcomes):
    assert got == wanted, f"thread {{i}}: {{got!r}}\\n  alone: {{wanted!r}}"
print(f"all {{THREADS}} threads finished")
"""

# Each case defines first_use(), run by every thread at once, and expected(), which gives (or
# raises) what the same call made by one thread gives.
UPLOAD = """
from kestrava.serve.filebase import MultiFileLitAPI

class Api:
    file_keyword = "request"

class Upload:
    def __init__(self, filename, file):
        self.filename, self.file = filename, file
"""

FORM = """
from starlette.datastructures import FormData, UploadFile

def make_form():
    rolled = tempfile.SpooledTemporaryFile(max_size=4)  # past max_size: a real file on disk
    rolled.write(b"rolled over to disk"); rolled.seek(0)
    spooled = tempfile.SpooledTemporaryFile(max_size=1024)
    spooled.write(b"still in memory"); spooled.seek(0)
    return FormData([
        ("note", "hi"),
        ("request", UploadFile(io.BytesIO(b"\\x93NUMPY in memory"), filename="a.npy")),
        ("request", UploadFile(rolled, filename="b.npy")),
        ("request", UploadFile(spooled, filename="c.npy")),
    ])

FORMS = [make_form() for _ in range(THREADS + 1)]  # one for each thread, one for expected()

"""

ARRAYS = ["arrays/first.npy", "arrays/second.npy"]  # written into the child's working directory

DEBUG = f"""
PATHS = {ARRAYS!r}

def saved():
    streams = []
    for path in PATHS:
        with open(path, "rb") as f:
            streams.append(io.BytesIO(f.read()))
    return streams
"""

SERVICE_MODULE = """
from kestrava.serve.filebase import RequestLitAPI

class Service(RequestLitAPI):
    def load_model(self):
        return None
"""

# A service whose steps hand on what they are given.
ECHO_SERVICE = """
from kestrava.serve.filebase import RequestLitAPI

class Service(RequestLitAPI):
    def load_model(self):
        return None
    def predict(self, batch_info):
        return batch_info
    def encode_response(self, predictions_info):
        return predictions_info
"""

CASES = {
    "first upload read": UPLOAD
    + """
def first_use():
    return MultiFileLitAPI.decode_request(Api(), [Upload("a.npy", io.BytesIO(b"data")), Upload("b.npy", [b"it", b"er"])])

def expected():
    return {"request": [io.BytesIO(b"data"), io.BytesIO(b"iter")], "filenames": ["a.npy", "b.npy"]}
""",
    "first form decode": FORM
    + ECHO_SERVICE
    + """
def first_use():
    return Service("model").decode_request(FORMS.pop())

def expected():
    streams = [io.BytesIO(b"\\x93NUMPY in memory"), io.BytesIO(b"rolled over to disk"), io.BytesIO(b"still in memory")]
    return {"note": "hi", "request": streams, "filenames": ["a.npy", "b.npy", "c.npy"]}
""",
    "first debug with files": DEBUG
    + ECHO_SERVICE
    + """
def first_use():
    return Service("model").debug(file_list=PATHS + ["notes.txt"], params={"note": "hi"})

def expected():
    assert "kestrava.serve.debug_utils" in sys.modules
    return {"note": "hi", "request": saved(), "filenames": ["first.npy", "second.npy"]}
""",
    "first debug with files, list of uploads": DEBUG
    + """
from kestrava.serve.filebase import MultiFileLitAPI

class Uploads(MultiFileLitAPI):
    def load_model(self):
        return None
    def predict(self, batch_info):
        return super().predict(batch_info)
    def encode_response(self, predictions_info):
        return predictions_info

def first_use():
    return Uploads("model", file_keyword="images").debug(file_list=PATHS)

def expected():
    return {"images": saved(), "filenames": ["first.npy", "second.npy"]}
""",
    "first launcher load": """
from kestrava.cli import load_api_module

def first_use():
    return load_api_module("service_module.Service")

def expected():
    return sys.modules["service_module"].Service
""",
    "first launcher load, found on the retry from the working directory": """
from kestrava.cli import load_api_module
sys.path[:] = [entry for entry in sys.path if entry not in ("", os.getcwd())]

def first_use():
    return load_api_module("service_module.Service")

def expected():
    assert os.getcwd() in sys.path  # put there by the retry
    return sys.modules["service_module"].Service
""",
    "first launcher load of a missing module": """
from kestrava.cli import load_api_module

def first_use():
    return load_api_module("no_module_of_that_name.Service")

def expected():
    try:
        first_use()
    except ImportError as exc:
        assert "Could not import module no_module_of_that_name" in str(exc), exc
        raise
""",
    "first check of a coroutine function": """
from kestrava.serve.base import AsyncBaseLitAPI

def first_use():
    return AsyncBaseLitAPI.predict._is_coroutine

def expected():
    return asyncio.coroutines._is_coroutine
""",
}

# The first import of a module of the package, by every thread at once, and a name its body binds.
MODULES = {
    "kestrava": "RequestLitAPI",
    "kestrava.cli": "load_api_module",
    "kestrava.run": "run_serve",
    "kestrava.serve": "__path__",
    "kestrava.serve.base": "BaseLitAPI",
    "kestrava.serve.debug_utils": "get_debug_input",
    "kestrava.serve.filebase": "MultiFileLitAPI",
    "kestrava.serve.nnfilebase": "NNRequestLitAPI",
}
for module, bound in MODULES.items():
    CASES[f"first import of {module}"] = f"""
assert not any(name.startswith("kestrava") for name in sys.modules)

def first_use():
    module = importlib.import_module({module!r})
    return module, getattr(module, {bound!r})

def expected():
    module = sys.modules[{module!r}]
    return module, getattr(module, {bound!r})
"""

# The program of the issue this file was written for, as it was reported.
ISSUE_REPRODUCER = """
import builtins, io, threading, time
from kestrava.serve.filebase import MultiFileLitAPI
real_import = builtins.__import__
def logging_import(*a, **k):
    time.sleep(0.01); return real_import(*a, **k)
builtins.__import__ = logging_import
class Upload:
    filename = "a.npy"
    def __init__(self): self.file = io.BytesIO(b"data")
ts = [threading.Thread(target=MultiFileLitAPI.decode_request, args=(None, [Upload()])) for _ in range(2)]
for t in ts: t.start()
for t in ts: t.join()          # never returns
"""


@pytest.fixture
def workdir(tmp_path):
    """The children's working directory: saved arrays, a file that debug skips, a service module."""
    (tmp_path / "arrays").mkdir()
    numpy.save(tmp_path / ARRAYS[0], numpy.arange(12.0).reshape(3, 4))
    numpy.save(tmp_path / ARRAYS[1], numpy.array([1, -2, 3], dtype=numpy.int32))
    (tmp_path / "notes.txt").write_text("not an array")
    (tmp_path / "service_module.py").write_text(SERVICE_MODULE)
    return tmp_path


def finishes(run_python, program, expected_stdout):
    try:
        rc, out, err = run_python(program, timeout=HARD_TIMEOUT)
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"hung: the child was still running after {HARD_TIMEOUT} s and was killed\n{exc.stderr or ''}")
    if "Timeout (" in err:
        pytest.fail(f"hung: threads still running after {WATCHDOG} s; their stacks:\n{err[-6000:]}")
    assert rc == 0, f"exit status {rc}\n{err[-6000:]}"
    assert out == expected_stdout, err[-6000:]


@pytest.mark.parametrize("switch_often", [False, True], ids=["sleeping imports", "and frequent switches"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_first_use_from_several_threads_at_once(run_python, workdir, case, switch_often):
    program = HARNESS.format(
        watchdog=WATCHDOG,
        threads=THREADS,
        switch_often=switch_often,
        dependencies=DEPENDENCIES,
        case=textwrap.dedent(case),
    )
    finishes(run_python, program, FINISHED)


def test_issue_reproducer_finishes(run_python):
    watchdog = f"import faulthandler; faulthandler.dump_traceback_later({WATCHDOG}, exit=True)\n"
    finishes(run_python, watchdog + ISSUE_REPRODUCER + 'print("finished")\n', "finished\n")
