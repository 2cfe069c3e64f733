"""No Python program can crash the interpreter, or meet a SystemError, through the package's
native code: hypothesis drives every native function and method, the coroutines, the function
objects' attributes, the runtime's own types and the module finder with hostile arguments
(tests/fuzz_driver.py writes the programs and runs each in a fork of a child interpreter).
The "releases" group reaches each function through a holder that may be its only owner (a
staticmethod, a partial, a property, a class attribute, a bound method, super()) with arguments
that let go of that holder, the containers passed in or the coroutine being driven while the
native code runs; under the ASan build a use after free is a finding even where the release
build survives it.

Environment:
  KESTRAVA_FUZZ_SECONDS  time for all groups together, per interpreter (default 60; 30 under
                         the ASan build), plus time to shrink what is found
  KESTRAVA_FUZZ_SEED     an integer seed (default 0, so every run tries the same programs), or
                         "random" for a new one each run (printed with any failure)
"""

import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

DRIVER = Path(__file__).with_name("fuzz_driver.py")

# Share of the time budget per group of targets (the driver's GROUPS).
GROUPS = {"calls": 0.3, "releases": 0.3, "coroutines": 0.25, "runtime-types": 0.05, "finder": 0.1}


def sanitized():
    """Whether this interpreter runs with the ASan runtime (see scripts/test)."""
    return "libasan" in os.environ.get("LD_PRELOAD", "") or os.environ.get("PYTHONMALLOC") == "malloc"


def budget():
    return float(os.environ.get("KESTRAVA_FUZZ_SECONDS") or (30 if sanitized() else 60))


def seed():
    value = os.environ.get("KESTRAVA_FUZZ_SEED", "0")
    return random.randrange(2**32) if value == "random" else int(value)


def run_group(group, seconds, seed, cwd):
    """Runs the driver over a group, starting a new child after one that dies; returns the
    findings and the names of the targets fuzzed."""
    timeout = 15.0 if sanitized() else 5.0
    findings, targets = [], []
    skip = 0
    for _ in range(50):  # one child per target at most
        command = [sys.executable, str(DRIVER), group, "--seconds", str(seconds), "--seed", str(seed),
                   "--skip", str(skip), "--timeout", str(timeout)]
        proc = subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=seconds * 4 + 300)
        current, ended = None, False
        for line in proc.stdout.splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue  # the programs' own output, if any reached here
            if event["event"] == "target":
                current = event
                targets.append(event["name"])
            elif event["event"] == "finding":
                findings.append(event)
            elif event["event"] == "end":
                ended = True
        if ended:
            break
        # The child itself died: what it was fuzzing is a finding, and the next child goes on
        # after that target.
        findings.append({
            "target": current["name"] if current else group,
            "signature": f"the fuzzing child ended with status {proc.returncode}",
            "program": "",
            "detail": proc.stderr[-3000:],
        })
        if current is None:
            break
        skip = current["index"] + 1
    return findings, targets


def describe(findings, seed):
    parts = [f"{len(findings)} programs crashed an interpreter or met a SystemError (seed {seed}); "
             "each runs on its own after `import sys; sys.path.insert(0, 'tests'); from fuzz_driver import *`"]
    for f in findings:
        parts.append(f"--- {f['target']}: {f['signature']}\n{f['program']}\n... {f['detail'][-1200:]}")
    return "\n\n".join(parts)


@pytest.mark.parametrize("group", GROUPS)
def test_hostile_programs_never_crash_or_raise_system_error(group, tmp_path):
    chosen = seed()
    findings, targets = run_group(group, budget() * GROUPS[group], chosen, tmp_path)
    if group in ("calls", "releases"):  # the functions are found by introspection: each module's must be there
        for module in ("base", "filebase", "nnfilebase", "debug_utils", "run", "cli"):
            assert any(f".{module}." in name for name in targets), (module, targets)
    assert not findings, describe(findings, chosen)
