"""The README followed to the letter: its Python examples run as written, in a directory of their
own, and its launcher line serves the example module on a real server."""

import re
import shlex
import subprocess
import sys

import httpx
import pytest

from _server import REPO, serve

README = (REPO / "README.md").read_text()
MODULE_HEADER = "# mymodule.py\n"


def fenced(language):
    return re.findall(rf"^```{language}\n(.*?)^```\n", README, flags=re.S | re.M)


def launcher_line():
    (line,) = [
        line.split("#")[0].strip()
        for block in fenced("sh")
        for line in block.splitlines()
        if line.startswith("python -m kestrava.cli ")
    ]
    return shlex.split(line)


@pytest.fixture(scope="module")
def readme_dir(tmp_path_factory):
    """The module the README has you save, and what its other Python blocks print when run in
    order from the same directory."""
    directory = tmp_path_factory.mktemp("readme")
    blocks = fenced("python")
    (module,) = [block for block in blocks if block.startswith(MODULE_HEADER)]
    (directory / "mymodule.py").write_text(module)
    printed = []
    for block in blocks:
        if block is module:
            continue
        proc = subprocess.run(
            [sys.executable, "-c", block], cwd=directory, capture_output=True, text=True, timeout=120
        )
        assert (proc.returncode, proc.stderr) == (0, ""), block
        printed.append(proc.stdout)
    return directory, printed


def test_the_python_examples_run_and_print_what_the_readme_says(readme_dir):
    _, printed = readme_dir
    (said,) = re.findall(r"this prints `(.*?)`", README)
    assert printed[-1] == said + "\n"
    assert all(out == "" for out in printed[:-1])


@pytest.mark.server
def test_the_launcher_line_serves_the_example(readme_dir):
    directory, _ = readme_dir
    argv = launcher_line()
    assert argv[:3] == ["python", "-m", "kestrava.cli"] and "--port" in argv
    argv[argv.index("--port") + 1] = "{port}"  # a free port, not the README's
    (said,) = re.findall(r"this prints `(.*?)`", README)
    with serve(directory, argv=argv[1:]) as server:
        files = [("request", (name, (directory / name).read_bytes())) for name in ("a.npy", "b.npy")]
        response = httpx.post(server.url + "/predict", files=files, timeout=60, trust_env=False)
    assert response.status_code == 200, response.text
    assert str(response.json()) == said
