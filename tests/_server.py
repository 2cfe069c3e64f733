"""Real servers for tests: each runs from a script (or command) in its own temporary directory,
on a free loopback port, in a session of its own, and is ended together with every process it
started.

A LitServe server is a tree of processes: the main process, a multiprocessing manager, the
resource tracker, spawned inference workers and forked uvicorn workers. All of them stay in the
process group of the session that the server process leads, so the group is what gets ended.
"""

import contextlib
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import httpx

REPO = Path(__file__).resolve().parent.parent

STARTUP_TIMEOUT = 120.0  # spawned workers import numpy and litserve afresh
SHUTDOWN_TIMEOUT = 60.0  # LitServe gives uvicorn 30 s, then inference workers 5 s


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# Libraries preloaded into the test interpreter (the sanitizer runtime) are not for ps: with the
# ASan runtime preloaded, ps hangs.
_PS_ENV = {key: value for key, value in os.environ.items() if key not in ("LD_PRELOAD", "DYLD_INSERT_LIBRARIES")}


def process_table():
    """{pid: (ppid, pgid, state)} of every process (ps works alike on Linux and macOS)."""
    out = subprocess.run(
        ["ps", "-A", "-o", "pid=,ppid=,pgid=,stat="],
        capture_output=True,
        text=True,
        timeout=30,
        check=True,
        env=_PS_ENV,
        stdin=subprocess.DEVNULL,
    ).stdout
    table = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            table[int(fields[0])] = (int(fields[1]), int(fields[2]), fields[3])
    return table


def alive(table, pid):
    # A zombie has ended; only its parent (or init, for an orphan) has not collected it yet.
    return pid in table and not table[pid][2].startswith("Z")


def family(leader):
    """Live processes of the leader's process group, and the leader's live descendants."""
    table = process_table()
    members = {pid for pid, (_, pgid, _) in table.items() if pgid == leader} | {leader}
    frontier = list(members)
    while frontier:
        parent = frontier.pop()
        children = [pid for pid, (ppid, _, _) in table.items() if ppid == parent and pid not in members]
        members.update(children)
        frontier.extend(children)
    return {pid for pid in members if alive(table, pid)}


class Server:
    def __init__(self, proc, port, workdir, log_path):
        self.proc = proc
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self.workdir = workdir
        self.log_path = log_path

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_ready(self, timeout=STARTUP_TIMEOUT):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with status {self.proc.returncode}:\n{self.log()}")
            try:
                response = httpx.get(self.url + "/health", timeout=2.0, trust_env=False)
                if response.status_code == 200 and response.text == "ok":
                    return
                last = f"{response.status_code} {response.text!r}"
            except httpx.HTTPError as error:
                last = repr(error)
            time.sleep(0.2)
        raise AssertionError(f"/health did not answer within {timeout:.0f} s (last: {last}):\n{self.log()}")

    def stop(self):
        """Ends the server the way Ctrl+C does, then anything left of it; returns what had to be
        killed or could not be ended (empty when the server ended everything it started)."""
        try:
            return self._stop()
        except BaseException:
            # Whatever went wrong, nothing of the server may outlive the test.
            self._kill_group()
            raise

    def _kill_group(self):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.proc.wait(timeout=10)

    def _stop(self):
        leader = self.proc.pid
        started = family(leader)  # everything to account for, taken while the tree is whole
        problems = []
        if self.proc.poll() is None:
            # SIGINT to the main process alone: LitServe shuts down its workers and manager itself.
            # (SIGTERM would end the main process at once and orphan all of them.)
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=SHUTDOWN_TIMEOUT)
            except subprocess.TimeoutExpired:
                problems.append(f"server did not stop within {SHUTDOWN_TIMEOUT:.0f} s of SIGINT")
        left = wait_gone(started | family(leader), timeout=10.0)
        if left:
            problems.append(f"processes left running after the server stopped: {sorted(left)}")
            self._kill_group()
            for pid in left:  # any that left the group
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.kill(pid, signal.SIGKILL)
            left = wait_gone(left, timeout=10.0)
            if left:
                problems.append(f"processes that survived SIGKILL: {sorted(left)}")
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            problems.append("the server process could not be collected")
        return problems


def wait_gone(pids, timeout):
    """Waits up to `timeout` seconds for the processes to end; returns those still alive."""
    deadline = time.monotonic() + timeout
    while True:
        table = process_table()
        pids = {pid for pid in pids if alive(table, pid)}
        if not pids or time.monotonic() >= deadline:
            return pids
        time.sleep(0.1)


def _default_sigint():
    # Runs in the child before exec. A test run started in the background by a shell without job
    # control inherits SIGINT ignored, and Python then installs no KeyboardInterrupt handler: the
    # server would not hear the SIGINT that stops it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start(workdir, *, script=None, argv=None, python=sys.executable):
    """Starts `script` (Python source, run as a file with the port as its argument) or the command
    line `argv` (where "{port}" is replaced by the port) from `workdir` with the interpreter
    `python`, with the repository root on the module search path so that `examples` imports."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    port = free_port()
    if script is not None:
        (workdir / "serve_app.py").write_text(textwrap.dedent(script))
        command = [str(python), "serve_app.py", str(port)]
    else:
        command = [str(python)] + [arg.replace("{port}", str(port)) for arg in argv]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(REPO), env.get("PYTHONPATH")]))
    env["PYTHONUNBUFFERED"] = "1"
    log_path = workdir / "server.log"
    with open(log_path, "wb") as log:
        # A file, not a pipe: a pipe nobody reads would block the server once it fills.
        proc = subprocess.Popen(
            command,
            cwd=workdir,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
            preexec_fn=_default_sigint,
        )
    return Server(proc, port, workdir, log_path)


@contextlib.contextmanager
def serve(workdir, *, script=None, argv=None, python=sys.executable):
    """A running, healthy server for the duration of the block. Ending it leaves no process of it
    behind, and any that had to be killed fail the block."""
    server = start(workdir, script=script, argv=argv, python=python)
    try:
        server.wait_ready()
        yield server
    except BaseException:
        server.stop()
        raise
    problems = server.stop()
    assert not problems, "\n".join(problems) + "\n" + server.log()
