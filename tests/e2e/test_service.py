# Running as a service: exit statuses, reconnection, the clean stop on SIGTERM
# and SIGINT, a console that keeps up, and the notifications for a service
# manager. (The settings in bot.lua have a file of their own.)
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import BOT, DOMAIN, fake, run, sent


# --- reconnection ----------------------------------------------------------


class Server:
    """A fake server on a free port that takes one connection after another."""

    def __init__(self, script, env=None):
        self.listeners = fake.listen(0)
        self.dir = tempfile.mkdtemp(prefix="componentbot-")
        with open(os.path.join(self.dir, "bot.lua"), "wb") as f:
            f.write(fake.with_server(script, fake.port_of(self.listeners)))
        self.proc = subprocess.Popen([BOT], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=dict(os.environ, **(env or {})))
        self.accepted_at = []

    def accept(self, timeout=10):
        ready, _, _ = select.select(self.listeners, [], [], timeout)
        assert ready, "the bot did not connect"
        sock, _ = ready[0].accept()
        self.accepted_at.append(time.monotonic())
        return fake.Connection(sock, "secret", fake.STREAM_ID, lambda line: None)

    def tried_again(self):
        """A connection is waiting to be accepted."""
        ready, _, _ = select.select(self.listeners, [], [], 0)
        return bool(ready)

    def finish(self, timeout=10):
        """Waits for the bot to exit; returns its status and console."""
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            for s in self.listeners:
                s.close()
            shutil.rmtree(self.dir, ignore_errors=True)
        return self.proc.returncode, out.decode("utf-8", "replace")


def test_a_connection_that_ends_is_made_again_and_waits_grow_while_attempts_fail():
    script = "BotPass = 'secret'\nBotReconnect = true\nup = 0\nfunction onConnect() up = up + 1 print('up ' .. up) end\n"
    server = Server(script)
    try:
        for _ in range(2):  # up, ended by the server, and at once up again
            c = server.accept()
            c.handshake(DOMAIN)
            c.sync()
            c.close("close")
        c = server.accept()  # the first attempt after a connection that was up
        c.sock.close()       # fails before the handshake
        for _ in range(2):   # the next come 1 s, then 2 s after the last
            server.accept(timeout=5).sock.close()
        c = server.accept(timeout=8)
        c.handshake(DOMAIN)
        c.sync()
        server.proc.send_signal(signal.SIGTERM)
        c.answer_stream_end()
    finally:
        status, out = server.finish()
    gaps = [b - a for a, b in zip(server.accepted_at, server.accepted_at[1:])]
    # The wait before each attempt: at once twice, then 1, 2 and 4 s.
    for attempt, (low, high) in enumerate([(0, 0.8), (0, 0.8), (0.8, 1.8), (1.8, 2.8), (3.8, 4.8)], 2):
        assert low < gaps[attempt - 2] < high, "attempt %d came %.2f s after the one before" % (attempt, gaps[attempt - 2])
    assert status == 0, out
    assert "up 3" in out and "up 4" not in out, out
    assert out.count("Connecting...\n") == 6, out
    assert out.endswith("Disconnected: Stopped by SIGTERM\n"), out


def test_a_refused_secret_is_not_tried_again():
    server = Server("BotPass = 'wrong'\nBotReconnect = true\n")
    try:
        c = server.accept()
        with pytest.raises(fake.ScenarioError, match="wrong handshake digest"):
            c.handshake(DOMAIN)  # the fake server answers not-authorized
        c.drain()
        c.sock.close()
        server.proc.wait(10)  # the bot gives up...
        assert not server.tried_again(), "the bot tried again"  # ...without another attempt
    finally:
        status, out = server.finish()
    assert status == 1, out


def test_a_secret_refused_on_reconnection_ends_with_status_1():
    server = Server("BotPass = 'secret'\nBotReconnect = true\n")
    try:
        c = server.accept()  # up, then ended by the server
        c.handshake(DOMAIN)
        c.sync()
        c.close("close")
        c = server.accept()  # the attempt after it is refused
        c.handshake(DOMAIN, refuse=True)
        c.drain()
        c.sock.close()
        server.proc.wait(10)
        assert not server.tried_again(), "the bot tried again"
    finally:
        status, out = server.finish()
    assert status == 1, out


def test_without_reconnect_the_bot_ends_with_its_connection():
    r = run("BotPass = 'secret'\n", lambda c: c.close("close"))
    assert r.returncode == 0, r
    assert r.stdout.count("Connecting...\n") == 1


# --- the clean stop ----------------------------------------------------------


@pytest.mark.parametrize("sig, name", [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")])
def test_a_stop_signal_in_a_burst_ends_cleanly(sig, name):
    script = """BotPass = 'secret'
function onMessage(e) for i = 1, 2000 do local x = {} end return {body = e.body} end
function onStop() SendPresence('a@b', 'unavailable', 'bye') end
"""
    count = 3000

    def conversation(c):
        c.send("".join("<message from='a@b'><body>%d</body></message>" % i for i in range(count)))
        c.expect("<body>10</body>")
        c.proc.send_signal(sig)
        c.answer_stream_end()

    r = run(script, conversation)
    assert r.error is None, r
    assert r.returncode == 0, r
    handled = r.stdout.count("Message.\n")
    replies = [e for e in sent(r, ("<message",))]
    assert 10 < handled < count
    assert replies == ["<message type='chat' to='a@b' from='bot.localhost'><body>%d</body></message>" % i
                       for i in range(handled)]
    assert r.received[-1].startswith("<presence to='a@b' type='unavailable'"), r.received[-1]
    assert r.lines[-2:] == ["Disconnected: Stopped by " + name, ""], r.lines[-3:]


def test_a_stop_signal_ends_sleep_early_and_a_server_that_does_not_answer_is_left_after_two_seconds():
    script = "BotPass = 'secret'\nfunction onMessage(e) Sleep(60) print('slept') return {body = 'late'} end\n"

    def conversation(c):
        c.send("<message from='a@b'><body>x</body></message>")
        c.console.wait_for("Message.\n")  # Sleep writes the console out before it pauses
        fake.wait_until_waiting(c.proc)
        started = time.monotonic()
        c.proc.send_signal(signal.SIGTERM)
        while not c.closed_by_bot and c.read_some(0.5):
            pass
        assert c.closed_by_bot
        c.drain(5)  # the bot closes the socket itself after two seconds
        assert time.monotonic() - started < 4.5
        c.sock.close()

    r = run(script, conversation)
    assert r.returncode == 0, r
    assert "slept" in r.lines
    assert [e for e in sent(r, ("<message",))][-1].endswith("<body>late</body></message>")
    assert r.lines[-2:] == ["Disconnected: Stopped by SIGTERM", ""], r


def test_a_second_signal_ends_the_stop_at_once():
    script = "BotPass = 'secret'\nfunction onStop() print('stopping') Sleep(30) end\n"

    def conversation(c):
        c.proc.send_signal(signal.SIGTERM)
        c.console.wait_for("stopping\n")
        fake.wait_until_waiting(c.proc)  # in onStop's Sleep
        c.proc.send_signal(signal.SIGTERM)
        c.proc.wait(5)

    r = run(script, conversation)
    assert r.returncode == 1, r


# --- the console and the service manager -------------------------------------


def test_the_console_is_written_out_while_the_bot_idles():
    server = Server("BotPass = 'secret'\n")
    try:
        c = server.accept()
        c.handshake(DOMAIN)
        c.sync()
        seen = b""
        deadline = time.monotonic() + 5
        while b"Connected.\n" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([server.proc.stdout], [], [], 0.2)
            if ready:
                seen += os.read(server.proc.stdout.fileno(), 65536)
        assert b"Connecting...Connected.\n" in seen, seen
        server.proc.send_signal(signal.SIGTERM)
        c.answer_stream_end()
    finally:
        status, _ = server.finish()
    assert status == 0


def test_readiness_status_and_watchdog_reach_the_service_manager():
    path = os.path.join(tempfile.mkdtemp(prefix="notify-"), "notify")
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(path)
    messages = []

    def collect(until, timeout=10):
        deadline = time.monotonic() + timeout
        while not until() and time.monotonic() < deadline:
            ready, _, _ = select.select([manager], [], [], 0.05)
            if ready:
                messages.append(manager.recv(4096).decode())

    def conversation(c):
        c.sync()
        collect(lambda: messages.count("WATCHDOG=1") >= 3)
        c.proc.send_signal(signal.SIGTERM)
        c.answer_stream_end()
        c.proc.wait(10)
        collect(lambda: not select.select([manager], [], [], 0)[0])  # all it sent before it exited

    try:
        r = run("BotPass = 'secret'\n", conversation,
                env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "200000"})
    finally:
        manager.close()
        os.unlink(path)
    assert r.returncode == 0, r
    assert messages[0] == "READY=1\nSTATUS=connected", messages
    assert messages.count("WATCHDOG=1") >= 3, messages
    assert messages[-1] == "STOPPING=1\nSTATUS=stopping", messages
