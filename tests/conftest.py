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
