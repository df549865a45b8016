# The demo (tools/demo.py, which scripts/demo runs) stops the Prosody and the
# bot it started and removes its directory, however it ends: a signal at any
# stage, or an error.
import ctypes
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import BOT, ROOT, local_server

DEMO = os.path.join(ROOT, "tools", "demo.py")
C2S_PORT = 25232
PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture(scope="module", autouse=True)
def subreaper():
    """Makes this process the one that inherits whatever the demo leaves
    running when it ends, so that a test sees it (and stops it)."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, os.strerror(ctypes.get_errno())
    yield
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def children():
    """The PIDs of this process's living children (zombies are reaped)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if int(ppid) != os.getpid():
            continue
        if state == "Z":
            os.waitpid(int(entry), os.WNOHANG)
        else:
            found.append(int(entry))
    return found


def describe(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return "%d %s" % (pid, f.read().replace(b"\0", b" ").decode(errors="replace"))
    except OSError:
        return str(pid)


class Demo:
    """The demo driver on the echo bot, its output read line by line."""

    def __init__(self, tmpdir, example):
        env = dict(os.environ, TMPDIR=tmpdir, PYTHONUNBUFFERED="1")
        self.proc = subprocess.Popen([sys.executable, DEMO, "--bot", BOT, "--example", example,
                                      "--port", str(C2S_PORT)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=env, cwd=ROOT)
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode(errors="replace"))
        self.lines.put(None)

    def wait_for(self, text, timeout=60):
        """The first line, printed so far or to come, that holds text."""
        for line in self.output:
            if text in line:
                return line
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("the demo never printed %r:\n%s" % (text, "".join(self.output)))
            if line is None:
                raise AssertionError("the demo ended before printing %r:\n%s" % (text, "".join(self.output)))
            self.output.append(line)
            if text in line:
                return line

    def finish(self, timeout=30):
        """Waits for the demo to exit; returns its status and whole output."""
        self.proc.wait(timeout)
        while True:
            line = self.lines.get(timeout=5)
            if line is None:
                return self.proc.returncode, "".join(self.output)
            self.output.append(line)


def stop_everything(demo):
    """The test's own cleanup, also when it fails: the demo and whatever it
    left, by PID."""
    if demo.proc.poll() is None:
        demo.proc.kill()
        demo.proc.wait()
    for pid in children():
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass


ECHO = os.path.join(ROOT, "examples", "echo")

STOPS = [
    # (what, signal, sent once the demo printed this, example)
    ("SIGTERM while it runs", signal.SIGTERM, "The bot keeps running", ECHO),
    ("SIGHUP while it runs", signal.SIGHUP, "The bot keeps running", ECHO),
    ("SIGINT while it runs", signal.SIGINT, "The bot keeps running", ECHO),
    ("SIGTERM while Prosody starts", signal.SIGTERM, "Starting a private Prosody", ECHO),
    ("SIGTERM while the bot connects", signal.SIGTERM, "Starting componentbot", ECHO),
    ("an error once Prosody runs", None, None, "no-such-example"),
]


@pytest.mark.parametrize("what,signum,after,example", STOPS, ids=[s[0] for s in STOPS])
def test_the_demo_leaves_no_process_and_no_directory(tmp_path, what, signum, after, example):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    demo = Demo(str(tmpdir), example)
    try:
        workdir = re.search(r"Starting a private Prosody in (\S+) ", demo.wait_for("Starting a private Prosody"))
        assert workdir and workdir.group(1).startswith(str(tmpdir)), demo.output
        if signum is not None:
            demo.wait_for(after)
            if after == "The bot keeps running":
                assert any('got back: "Hello, bot!"' in line for line in demo.output), demo.output
            demo.proc.send_signal(signum)
        status, output = demo.finish()
        left = [describe(pid) for pid in children()]
        assert left == [], "the demo left these running:\n%s\n%s" % ("\n".join(left), output)
        assert os.listdir(tmpdir) == [], output
        assert local_server.port_is_free(C2S_PORT) and local_server.port_is_free(local_server.COMPONENT_PORT)
        if signum is None:
            assert status == 1 and "The demo failed" in output, output
        else:
            assert status == 0 and "Stopping..." in output, output
        if after == "The bot keeps running":
            # The bot got one SIGTERM from the demo and stopped cleanly.
            assert "Disconnected: Stopped by SIGTERM" in output, output
    finally:
        stop_everything(demo)
        shutil.rmtree(tmpdir, ignore_errors=True)
