# Shared pieces of the integration tests: a private server started once per
# test file, real client accounts, and componentbot processes on a bot.lua.
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import local_server  # noqa: E402
from xmpp_client import Client  # noqa: E402

BOT = os.environ.get("COMPONENTBOT", os.path.join(ROOT, "build", "componentbot"))
DOMAIN = os.environ.get("COMPONENTBOT_DOMAIN", "bot.localhost")
SECRET = "integration-secret"
USERS = [("alice", "alice-pw"), ("bob", "bob-pw")]


class RunningBot:
    """componentbot on a bot.lua in a fresh directory; stopped by its PID."""

    def __init__(self, script):
        self.dir = tempfile.mkdtemp(prefix="componentbot-it-")
        with open(os.path.join(self.dir, "bot.lua"), "wb") as f:
            f.write(script.encode("utf-8") if isinstance(script, str) else script)
        self.out_path = os.path.join(self.dir, "out.txt")
        self.out = open(self.out_path, "wb")
        # Line-buffered, so that the console of a bot stopped by a signal is
        # there to read when a test fails.
        self.proc = subprocess.Popen(["stdbuf", "-oL", BOT], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT)

    def wait(self, timeout=20):
        """Waits for the bot to exit by itself; returns (status, console)."""
        self.proc.wait(timeout)
        return self.proc.returncode, self.output()

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def bots():
    """Starts bots for one test and stops them all afterwards."""
    started = []

    def start(script):
        bot = RunningBot(script)
        started.append(bot)
        return bot

    yield start
    for bot in started:
        bot.stop()


def body_of(message):
    return message["body"]


def wait_body(client, sender, timeout=15):
    """The body of the next message from `sender` (a bare address), leaving
    out the errors a server sends back for a message it could not deliver."""
    return client.wait_message(lambda m: m["from"].bare == sender and m["type"] != "error" and m["body"],
                               timeout=timeout)["body"]


@contextlib.contextmanager
def running(start, **kw):
    """A private server started by `start` (local_server.start_prosody or
    start_ejabberd) in a directory of its own, stopped at the end, also on
    failure."""
    with tempfile.TemporaryDirectory(prefix="componentbot-server-") as workdir:
        server = start(workdir, **kw)
        try:
            yield server
        finally:
            server.stop()


def ask_until_answered(client, body, timeout=20):
    """A server routes to the component only once it has registered it:
    repeat the first message until the bot answers; returns the answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        client.send_message(DOMAIN, body)
        try:
            return wait_body(client, DOMAIN, timeout=1)
        except TimeoutError:
            pass
    raise TimeoutError("the bot never answered")
