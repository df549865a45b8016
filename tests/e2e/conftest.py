# Shared pieces of the end-to-end tests: the binary under test, and helpers
# that run one bot.lua against the fake server.
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import fake_component_server as fake  # noqa: E402

BOT = os.environ.get("COMPONENTBOT", os.path.join(ROOT, "build", "componentbot"))
DOMAIN = os.environ.get("COMPONENTBOT_DOMAIN", "bot.localhost")


# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print
# when the binary under test was built with them and finds a fault.
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error: |SUMMARY: \w+Sanitizer")


def run(script, conversation=None, **kw):
    kw.setdefault("domain", DOMAIN)
    result = fake.run_bot(BOT, script, conversation, **kw)
    if DOMAIN != "bot.localhost":
        # The tests are written for the default domain: a build with another
        # one shows its own domain where they expect that one.
        result.stdout = result.stdout.replace(DOMAIN, "bot.localhost")
        result.received = [e.replace(DOMAIN, "bot.localhost") for e in result.received]
    report = SANITIZER_REPORT.search(result.stdout)
    if report:
        pytest.fail("sanitizer report:\n" + result.stdout[max(0, report.start() - 2000):])
    return result


class Server:
    """The bot against a fake server, on a free port, that takes one
    connection after another; the test accepts each and drives it. Without
    `listening`, the port is the bot's but refuses it until listen()."""

    def __init__(self, script, env=None, listening=True, stdout=subprocess.PIPE):
        self.listeners = fake.listen(0) if listening else [fake.closed_port()]
        self.port = fake.port_of(self.listeners)
        self.dir = tempfile.mkdtemp(prefix="componentbot-")
        with open(os.path.join(self.dir, "bot.lua"), "wb") as f:
            f.write(fake.with_server(script, self.port))
        self.proc = subprocess.Popen([BOT], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=subprocess.STDOUT, env=dict(os.environ, **(env or {})))
        self.accepted_at = []
        self.out = b""  # what wait_for_line() has read of the console

    def listen(self, backlog=4):
        for s in self.listeners:
            s.listen(backlog)

    def accept(self, timeout=10):
        ready, _, _ = select.select(self.listeners, [], [], timeout)
        assert ready, "the bot did not connect"
        sock, _ = ready[0].accept()
        self.accepted_at.append(time.monotonic())
        return fake.Connection(sock, "secret", fake.STREAM_ID, lambda line: None)

    def connect(self, timeout=10):
        """Accepts the bot's next connection and takes it past the handshake."""
        c = self.accept(timeout)
        c.handshake(DOMAIN)
        c.sync()
        return c

    def stop(self, c):
        """SIGTERM, then the server's side of the stream's end on `c`."""
        self.proc.send_signal(signal.SIGTERM)
        c.answer_stream_end()

    def tried_again(self):
        """A connection is waiting to be accepted."""
        ready, _, _ = select.select(self.listeners, [], [], 0)
        return bool(ready)

    def wait_for_line(self, text, timeout=10, count=1):
        """Reads the console until `text` has appeared in it `count` times."""
        deadline = time.monotonic() + timeout
        while self.out.count(text.encode()) < count:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            assert ready, "no %r in:\n%s" % (text, self.out.decode(errors="replace"))
            data = os.read(self.proc.stdout.fileno(), 65536)
            assert data, "the bot ended without %r:\n%s" % (text, self.out.decode(errors="replace"))
            self.out += data

    def finish(self, timeout=10):
        """Waits for the bot to exit; returns its status and console."""
        try:
            rest, _ = self.proc.communicate(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            if self.proc.stdout:
                self.proc.stdout.close()
            for s in self.listeners:
                s.close()
            shutil.rmtree(self.dir, ignore_errors=True)
        out = (self.out + (rest or b"")).decode("utf-8", "replace")
        report = SANITIZER_REPORT.search(out)
        if report:
            pytest.fail("sanitizer report:\n" + out[max(0, report.start() - 2000):])
        return self.proc.returncode, out


def in_order(lines, expected):
    """True when `expected` appear in `lines` in this order (others may stand between)."""
    i = 0
    for line in lines:
        if i < len(expected) and line == expected[i]:
            i += 1
    return i == len(expected)


def sent(result, prefix=("<message", "<presence")):
    """What the bot sent apart from the handshake and the IQ answers."""
    return [e for e in result.received if e.startswith(prefix)]


@pytest.fixture
def bot():
    return run


def _engine():
    import subprocess
    try:
        libraries = subprocess.run(["ldd", BOT], capture_output=True, text=True).stdout
    except OSError:
        return "lua5.1"
    return "luajit" if "libluajit" in libraries else "lua5.1"


# The script engine the binary under test is linked with: "lua5.1" or "luajit".
ENGINE = _engine()
