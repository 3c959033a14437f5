"""Child processes of the set-up: run with a time limit and a cancel check, and stopped with
every process they started."""

import os
import signal
import subprocess
import tempfile
import time

KILL_GRACE = 5.0
POLL_SECONDS = 0.2
OUTPUT_TAIL_BYTES = 12000

def descendants(pid):
    """Every live descendant of `pid` from the process table ("ps -axo pid=,ppid=")."""
    try:
        out = subprocess.run(["ps", "-axo", "pid=,ppid="], capture_output=True, timeout=10,
                             check=False).stdout.decode("ascii", "replace")
    except (OSError, subprocess.SubprocessError):
        return []
    children = {}
    for row in out.splitlines():
        fields = row.split()
        if len(fields) == 2 and fields[0].isdigit() and fields[1].isdigit():
            children.setdefault(int(fields[1]), []).append(int(fields[0]))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            if child not in found:
                found.append(child)
                queue.append(child)
    return found


def _same_session(pid, leader):
    try:
        return os.getsid(pid) == leader
    except OSError:
        return False


def stop_tree(process, known=(), force=False):
    """Signals the child's descendants (and those seen earlier that are still in its session, so a
    reused process id is never hit), then the child itself."""
    if os.name == "nt":
        try:
            subprocess.run(["taskkill", "/PID", str(process.pid), "/T", "/F"], capture_output=True,
                           timeout=10, check=False)
            return
        except (OSError, subprocess.SubprocessError):
            pass
    else:
        sig = signal.SIGKILL if force else signal.SIGTERM
        try:
            targets = descendants(process.pid)
            targets += [p for p in known if p not in targets and _same_session(p, process.pid)]
            for pid in targets:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            if process.poll() is None:
                os.kill(process.pid, sig)
            return
        except OSError:
            pass
    try:
        process.kill() if force else process.terminate()
    except OSError:
        pass


def _end_group(process):
    """Whatever the child left running in its own process group goes with it."""
    if os.name != "nt":
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass


def process_runner(argv, cwd, env, limit, cancelled, clock=time.monotonic):
    """Runs one command with output captured to a temporary file; (exit status, output tail).

    `cancelled` is called every poll: when it raises, the child tree is stopped and the error
    propagates. A command past `limit` seconds is stopped the same way and raises TimeoutError."""
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT, start_new_session=os.name != "nt")
        seen = []
        started = clock()
        try:
            while True:
                try:
                    status = process.wait(timeout=POLL_SECONDS)
                    break
                except subprocess.TimeoutExpired:
                    pass
                if os.name != "nt":
                    seen.extend(p for p in descendants(process.pid) if p not in seen)
                cancelled()
                if clock() - started > limit:
                    raise TimeoutError()
        except BaseException:
            stop_tree(process, seen)
            try:
                process.wait(timeout=KILL_GRACE)
            except subprocess.TimeoutExpired:
                pass
            stop_tree(process, seen, force=True)
            _end_group(process)
            try:
                process.wait(timeout=KILL_GRACE)
            except subprocess.TimeoutExpired:
                pass
            raise
        _end_group(process)
        out.flush()
        out.seek(0, os.SEEK_END)
        out.seek(max(0, out.tell() - OUTPUT_TAIL_BYTES))
        return status, out.read().decode("utf-8", errors="replace")
