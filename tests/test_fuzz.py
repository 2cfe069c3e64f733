"""No Python program can crash the interpreter, or meet a SystemError, through the package's
native code: hypothesis drives every native function and method, the coroutines, the function
objects' attributes, the runtime's own types and the module finder with hostile arguments
(tests/fuzz_driver.py writes the programs and runs each in a fork of a child interpreter).
The "releases" group reaches each function through a holder that may be its only owner (a
staticmethod, a partial, a property, a class attribute, a bound method, super()) with arguments
that let go of that holder, the containers passed in or the coroutine being driven while the
native code runs; under the ASan build a use after free is a finding even where the release
build survives it. The "collections" group runs the same programs with a collection at every
allocation of a container, and the release actions run inside one of those collections (from a
gc callback or the finalizer of cyclic garbage): wherever native code allocates.

Nor does any program tell the package from plain Python, beyond what README.md's "What it does
not do" states: the "differential" groups run each program once with the package and once with
its Python twins (tests/twins.py) and compare what the two runs do, event by event: results,
exceptions, printed output, warnings, the calls into the program's objects in their order, and
what an observer reads of the coroutines from inside them (cr_running, cr_await, cr_suspended,
inspect.getcoroutinestate). The calls group calls every native function every way a call can
bind; the coroutines group awaits every kind of object and drives the coroutine every way.

Environment:
  KESTRAVA_FUZZ_SECONDS  time for all groups together, per interpreter (default 105; 50 under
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
CRASH_GROUPS = {"calls": 0.17, "releases": 0.17, "coroutines": 0.14, "runtime-types": 0.03, "finder": 0.06,
                "collections": 0.13}
DIFFERENTIAL_GROUPS = {"differential-calls": 0.19, "differential-coroutines": 0.11}


def sanitized():
    """Whether this interpreter runs with the ASan runtime (see scripts/test)."""
    return "libasan" in os.environ.get("LD_PRELOAD", "") or os.environ.get("PYTHONMALLOC") == "malloc"


def budget():
    return float(os.environ.get("KESTRAVA_FUZZ_SECONDS") or (50 if sanitized() else 105))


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


def describe(findings, seed, what="crashed an interpreter or met a SystemError", how=""):
    parts = [f"{len(findings)} programs {what} (seed {seed}); each runs on its own after "
             f"`import sys; sys.path.insert(0, 'tests'); from fuzz_driver import *`{how}"]
    for f in findings:
        parts.append(f"--- {f['target']}: {f['signature']} (met after {f.get('after_seconds', '?')} s)\n"
                     f"{f['program']}\n... {f['detail'][-1500:]}")
    return "\n\n".join(parts)


def check_every_module_fuzzed(targets):
    # The functions are found by introspection: each module's must be there.
    for module in ("base", "filebase", "nnfilebase", "debug_utils", "run", "cli"):
        assert any(f".{module}." in name for name in targets), (module, targets)


@pytest.mark.parametrize("group", CRASH_GROUPS)
def test_hostile_programs_never_crash_or_raise_system_error(group, tmp_path):
    chosen = seed()
    findings, targets = run_group(group, budget() * CRASH_GROUPS[group], chosen, tmp_path)
    if group in ("calls", "releases", "collections"):
        check_every_module_fuzzed(targets)
    assert not findings, describe(findings, chosen)


@pytest.mark.parametrize("group", DIFFERENTIAL_GROUPS)
def test_programs_do_what_they_do_with_the_python_twins(group, tmp_path):
    chosen = seed()
    findings, targets = run_group(group, budget() * DIFFERENTIAL_GROUPS[group], chosen, tmp_path)
    if group == "differential-calls":
        check_every_module_fuzzed(targets)
    allowed = driver_attribute("ALLOWED_DIFFERENCES")
    assert not findings, describe(
        findings, chosen, "did not do with the package what they do with its Python twins",
        " and `K = NATIVE` (the package) or `K = twins`; left aside, as README.md states them: "
        + "; ".join(f"{name} ({leaves})" for name, _, leaves in allowed))


def driver_attribute(name):
    """An attribute of the driver, read in a child: importing the driver stubs out LitServe's
    server and sockets, which the rest of the suite needs."""
    code = f"import json, fuzz_driver; print(json.dumps(fuzz_driver.{name}))"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=DRIVER.parent, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_each_allowed_difference_is_a_line_of_the_readme():
    readme = (DRIVER.parent.parent / "README.md").read_text()
    does_not_do = " ".join(readme.split("## What it does not do", 1)[1].split())
    for name, line, _ in driver_attribute("ALLOWED_DIFFERENCES"):
        assert line in does_not_do, (name, line)
