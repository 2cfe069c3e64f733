import subprocess
import sys
import textwrap

import pytest


def run_python(code, *, timeout=120, cwd=None, env=None):
    """Runs `code` in a fresh interpreter (this one's executable); returns (rc, stdout, stderr)."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd,
        env=env,
    )
    return proc.returncode, proc.stdout, proc.stderr


@pytest.fixture(name="run_python")
def run_python_fixture(tmp_path):
    """run_python(code) in a fresh interpreter, from an empty working directory by default."""

    def run(code, **kwargs):
        kwargs.setdefault("cwd", tmp_path)
        return run_python(code, **kwargs)

    return run


@pytest.fixture
def opened_files(monkeypatch):
    """Records the files that the debug helpers open, and closes them after the test."""
    import kestrava.serve.debug_utils as debug_utils  # imported on use: some tests check it is not

    opened = []

    def recording_open(*args, **kwargs):
        opened.append(open(*args, **kwargs))
        return opened[-1]

    monkeypatch.setattr(debug_utils, "open", recording_open, raising=False)
    yield opened
    for file in opened:
        file.close()
