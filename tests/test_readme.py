"""The README followed to the letter, in an environment that holds only what it tells the reader
to install: its Python examples run as written, in a directory of their own, and its launcher line
serves the example module on a real server, which its clients get the answers it states from."""

import os
import re
import shlex
import subprocess
import sys
import sysconfig

import httpx
import pytest

from _server import REPO, serve

README = (REPO / "README.md").read_text()
MODULE_HEADER = "# mymodule.py\n"
SERVED_AT = "http://127.0.0.1:8000"
# The ASan build loads only into an interpreter that has the sanitizer runtime preloaded, which
# the suite's own venv does through launcher scripts (scripts/test); a fresh venv has none.
SANITIZED = os.environ.get("KESTRAVA_SANITIZE", "").upper() == "ON"


def fenced(language):
    return re.findall(rf"^```{language}\n(.*?)^```\n", README, flags=re.S | re.M)


def python_blocks():
    """(code, what the prose just before it says the code prints, or None) of each Python block."""
    blocks, prose_start = [], 0
    for match in re.finditer(r"^```python\n(.*?)^```\n", README, flags=re.S | re.M):
        said = re.findall(r"this prints `(.*?)`", README[prose_start : match.start()])
        blocks.append((match.group(1), said[-1] if said else None))
        prose_start = match.end()
    return blocks


def sh_lines(prefix):
    return [
        line.split("#")[0].strip() for block in fenced("sh") for line in block.splitlines() if line.startswith(prefix)
    ]


def run(argv, **kwargs):
    proc = subprocess.run([str(arg) for arg in argv], capture_output=True, text=True, timeout=600, **kwargs)
    assert proc.returncode == 0, f"{argv}\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
    return proc.stdout


@pytest.fixture(scope="session")
def reader_env(tmp_path_factory):
    """A fresh venv with the package's wheel and then the README's extra installs, from the
    package index under constraints.txt. Returns (its python, whether numpy was importable before
    the extras went in)."""
    if SANITIZED:
        pytest.skip("the ASan build needs the sanitizer runtime preloaded, which only the suite's venv does")
    assert "`pip install .`" in README
    (extras,) = sh_lines("pip install ")
    extras = shlex.split(extras)[2:]
    root = tmp_path_factory.mktemp("reader")
    # The wheel `pip install .` would build, from the build directory scripts/test keeps for this
    # interpreter (the same settings, so the build stays incremental).
    debug = bool(sysconfig.get_config_var("Py_DEBUG"))
    settings = ["--config-settings=build-dir=build/%s%d.%d" % (("dbg-" if debug else ""), *sys.version_info[:2])]
    if debug:
        settings.append("--config-settings=cmake.build-type=Debug")
    pip = ["-m", "pip", "--disable-pip-version-check"]
    run([sys.executable, *pip, "wheel", "--no-build-isolation", "--no-deps", "-c", "constraints.txt", *settings,
         "-w", root / "wheel", "."], cwd=REPO)  # fmt: skip
    (wheel,) = (root / "wheel").glob("kestrava-*.whl")
    run([sys.executable, "-m", "venv", root / "venv"])
    python = root / "venv" / "bin" / "python"
    install = [python, *pip, "install", "-c", REPO / "constraints.txt"]
    run([*install, wheel])
    probe = "import importlib.util, kestrava; print(importlib.util.find_spec('numpy') is not None)"
    numpy_with_the_package = run([python, "-c", probe]).strip() == "True"
    run([*install, *extras])
    return python, numpy_with_the_package


@pytest.fixture(scope="session")
def reader_python(request):
    """The fresh venv's interpreter; under ASan, the suite's own (which has the extras too)."""
    return sys.executable if SANITIZED else request.getfixturevalue("reader_env")[0]


def test_the_package_alone_brings_no_numpy(reader_env):
    # The example needs it: the README has the reader install it (the examples below run in
    # this environment and fail without it).
    _, numpy_with_the_package = reader_env
    assert not numpy_with_the_package


@pytest.fixture(scope="module")
def readme_dir(tmp_path_factory, reader_python):
    """The module the README has you save, and what its other Python blocks that need no server
    print when run in order from the same directory: [(printed, what the README says)]."""
    directory = tmp_path_factory.mktemp("readme")
    blocks = python_blocks()
    (module,) = [code for code, _ in blocks if code.startswith(MODULE_HEADER)]
    (directory / "mymodule.py").write_text(module)
    printed = []
    for code, said in blocks:
        if code is module or SERVED_AT in code:
            continue
        proc = subprocess.run(
            [str(reader_python), "-c", code], cwd=directory, capture_output=True, text=True, timeout=120
        )
        assert (proc.returncode, proc.stderr) == (0, ""), code
        printed.append((proc.stdout, said))
    return directory, printed


def test_the_python_examples_run_and_print_what_the_readme_says(readme_dir):
    _, printed = readme_dir
    assert printed[-1][1] is not None
    for out, said in printed:
        assert out == ("" if said is None else said + "\n")


@pytest.mark.server
def test_the_launcher_line_serves_the_example_to_the_readme_clients(readme_dir, reader_python):
    directory, _ = readme_dir
    (line,) = sh_lines("python -m kestrava.cli ")
    argv = shlex.split(line)
    assert argv[:3] == ["python", "-m", "kestrava.cli"] and "--port" in argv
    argv[argv.index("--port") + 1] = "{port}"  # a free port, not the README's
    ((client, said),) = [(code, said) for code, said in python_blocks() if SERVED_AT in code]
    (curl,) = [line for line in sh_lines("curl ") if "a.npy" in line]
    (curl_said,) = re.findall(r"with curl, which prints `(.*?)`", README)
    with serve(directory, argv=argv[1:], python=reader_python) as server:
        client = client.replace(SERVED_AT, server.url)
        proc = subprocess.run(
            [str(reader_python), "-c", client], cwd=directory, capture_output=True, text=True, timeout=120
        )
        # The curl line's fields, sent alike.
        curl_argv = shlex.split(curl)
        assert curl_argv[-1] == SERVED_AT + "/predict"
        fields = [curl_argv[i + 1].split("=@") for i, arg in enumerate(curl_argv) if arg == "-F"]
        files = [(field, (name, (directory / name).read_bytes())) for field, name in fields]
        response = httpx.post(server.url + "/predict", files=files, timeout=60, trust_env=False)
        docs = httpx.get(server.url + "/docs", timeout=60, trust_env=False)
    assert (proc.returncode, proc.stderr, proc.stdout) == (0, "", said + "\n")
    assert (response.status_code, response.text) == (200, curl_said)
    assert docs.status_code == 200 and "text/html" in docs.headers["content-type"]
