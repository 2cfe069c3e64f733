"""The launcher started from a shell: `python -m kestrava.cli` and the installed `kestrava`
command, run from a temporary working directory; the servers they start are real ones."""

import hashlib
import io
import math
import os
import re
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import httpx
import numpy as np
import pytest

from _server import REPO, serve
from test_cli import reference_parser

CONSOLE_COMMAND = Path(sysconfig.get_path("scripts")) / "kestrava"

RUN_TIMEOUT = 60  # seconds for a launcher run that ends by itself
REQUEST_TIMEOUT = 30

TINY_SERVICE = """
    from kestrava import RequestLitAPI


    class TinyAPI(RequestLitAPI):
        def __init__(self, model_path="tiny.model", **kwargs):
            super().__init__(model_path, **kwargs)

        def load_model(self):
            return self.model_path

        def predict(self, batch_info):
            return {
                "model": self.model,
                "fields": {k: v for k, v in batch_info.items() if isinstance(v, str)},
                "sizes": [len(stream.getvalue()) for stream in batch_info[self.file_keyword]],
                "filenames": batch_info["filenames"],
            }

        def encode_response(self, predictions_info):
            return predictions_info
"""


def launcher(kind):
    """The command line that starts the launcher: the module run as the main module, or the
    command that pip installed next to this interpreter."""
    if kind == "module":
        return [sys.executable, "-m", "kestrava.cli"]
    if not CONSOLE_COMMAND.exists():
        pytest.skip(f"the kestrava command is not installed in {CONSOLE_COMMAND.parent}")
    return [str(CONSOLE_COMMAND)]


def server_argv(kind, *options):
    """Arguments for _server.serve, which puts this interpreter in front of them: the command's
    script is handed to it as a file, which is what executing the command does (its first line
    names this interpreter)."""
    command = launcher(kind)
    if kind == "module":
        command = command[1:]  # _server puts the interpreter first itself
    return [*command, *options, "--port", "{port}"]


LAUNCHERS = ["module", "command"]


def child_env(**extra):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.update(extra)
    return env


def run_launcher(kind, *arguments, cwd, **env):
    proc = subprocess.run(
        [*launcher(kind), *arguments],
        cwd=cwd,
        env=child_env(**env),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT,
    )
    return proc.returncode, proc.stdout, proc.stderr


def npy_bytes(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


# ---------------------------------------------------------------------------------------------
# Runs that end by themselves


@pytest.mark.parametrize("kind", LAUNCHERS)
def test_name_without_dot_prints_one_line_and_exits_1(kind, tmp_path):
    rc, out, err = run_launcher(kind, "--api-list", "ClassName", cwd=tmp_path)
    assert (rc, out, err) == (
        1,
        "Error loading API class: Invalid fully qualified name: ClassName. Expected format: module.ClassName\n",
        "",
    )


@pytest.mark.parametrize("kind", LAUNCHERS)
def test_missing_module_prints_the_multi_line_report(kind, tmp_path):
    rc, out, err = run_launcher(kind, "--api-list", "kvcli_absent.service.api", cwd=tmp_path)
    assert rc == 1
    assert out == (
        "Error loading API class: \n"
        "Could not import module kvcli_absent.service: \n"
        "No module named 'kvcli_absent' OR No module named 'kvcli_absent'\n"
    )
    assert err == ""


@pytest.mark.parametrize("kind", LAUNCHERS)
def test_help_is_the_parsers_help(kind, tmp_path, monkeypatch):
    rc, out, err = run_launcher(kind, "--help", cwd=tmp_path, COLUMNS="80")
    assert (rc, err) == (0, "")
    # The program name is the command that was run (under -m, sys.argv[0] is the library's path).
    program = "python -m kestrava.cli" if kind == "module" else "kestrava"
    monkeypatch.setenv("COLUMNS", "80")
    monkeypatch.setattr(sys, "argv", [program])
    assert out == reference_parser().format_help()
    assert out.startswith(f"usage: {program} [-h] --api-list API_LIST")


def test_command_line_error_is_the_parsers(tmp_path):
    rc, out, err = run_launcher("command", cwd=tmp_path)
    assert (rc, out) == (2, "")
    assert err.endswith("kestrava: error: the following arguments are required: --api-list\n")


def test_api_path_fails_with_a_list_of_services_as_the_readme_says(tmp_path):
    readme = " ".join((REPO / "README.md").read_text().split())
    said = r"LitServe fails at start with `([^`]*)` \(on 3\.13 the message goes on: `([^`]*)`"
    ((error, goes_on),) = re.findall(said, readme)
    if sys.version_info >= (3, 13):
        error += " " + goes_on
    services = 'services = [TinyAPI(api_path="/v1/own")]\n'
    (tmp_path / "tiny_service.py").write_text(textwrap.dedent(TINY_SERVICE) + services)
    options = ["--api-list", "tiny_service.services", "--api-path", "/v1/given"]
    rc, _, err = run_launcher("module", *options, cwd=tmp_path)
    assert (rc, err.splitlines()[-1]) == (1, error), err
    # Without it, the paths LitServe serves the list on are the services' own.
    show_paths = """
        import sys
        from kestrava import run_serve
        from tiny_service import services

        def show_paths(server):
            print(sorted(route.path for route in server.app.routes if route.path.startswith(("/v1", "/predict"))))
            sys.exit(0)

        run_serve(services, before_serve=show_paths)
    """
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(show_paths)],
        cwd=tmp_path,
        env=child_env(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT,
    )
    assert (proc.returncode, proc.stdout) == (0, "['/v1/own']\n"), proc.stderr


def test_module_importing_kestrava_cli_runs_nothing(tmp_path):
    # Imported rather than run as the main module, the body defines main and does not call it.
    proc = subprocess.run(
        [sys.executable, "-c", "import sys; sys.argv = ['x']; import kestrava.cli; print('imported')"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=RUN_TIMEOUT,
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "imported\n", "")


# ---------------------------------------------------------------------------------------------
# Real servers


@pytest.mark.server
@pytest.mark.parametrize(
    "kind, api_path",
    [
        # Under -m the working directory is on sys.path: the module is found on the first attempt.
        ("module", None),
        # The command's sys.path lacks it: the module is found by the retry from the working
        # directory.
        ("command", "/v1/tiny"),
    ],
)
def test_tiny_service_answers_a_multipart_request(kind, api_path, tmp_path):
    (tmp_path / "tiny_service.py").write_text(textwrap.dedent(TINY_SERVICE))
    options = ["--api-list", "tiny_service.TinyAPI"] + (["--api-path", api_path] if api_path else [])
    with serve(tmp_path, argv=server_argv(kind, *options)) as server:
        response = httpx.post(
            server.url + (api_path or "/predict"),
            files=[("request", ("a.bin", b"abc")), ("request", ("b.txt", b"hello"))],
            data={"note": "hi"},
            timeout=REQUEST_TIMEOUT,
        )
    assert response.status_code == 200, response.text
    assert response.json() == {
        "model": "tiny.model",
        "fields": {"note": "hi"},
        "sizes": [3, 5],
        "filenames": ["a.bin", "b.txt"],
    }


@pytest.mark.server
@pytest.mark.parametrize("kind", LAUNCHERS)
def test_bundled_example_answers_a_multipart_request(kind, tmp_path):
    # No --host: the launcher's default, the loopback address, is where the server answers.
    data = npy_bytes(np.arange(12.0).reshape(3, 4))
    with serve(tmp_path, argv=server_argv(kind, "--api-list", "examples.npy_service.api")) as server:
        response = httpx.post(
            server.url + "/predict",
            files=[("request", ("x.npy", data))],
            data={"note": "hello"},
            timeout=REQUEST_TIMEOUT,
        )
    assert response.status_code == 200, response.text
    body = response.json()
    assert body["fields"] == {"note": "hello"}
    [upload] = body["uploads"]
    assert {k: v for k, v in upload.items() if k != "score"} == {
        "filename": "x.npy",
        "size": len(data),
        "sha256": hashlib.sha256(data).hexdigest(),
        "shape": [3, 4],
    }
    assert isinstance(upload["score"], float) and math.isfinite(upload["score"])
    assert (tmp_path / "client.py").exists()  # LitServe's client, written into the temporary cwd
