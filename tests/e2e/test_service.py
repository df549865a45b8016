# Running as a service: the settings in bot.lua, exit statuses, reconnection,
# the clean stop on SIGTERM and SIGINT, a console that keeps up, and the
# notifications for a service manager.
import os
import select
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import BOT, DOMAIN, fake, run, sent

ECHO = "function onMessage(e) return {body = e.body} end\n"
OTHER_PORT = 15347


@pytest.mark.parametrize("settings, port, domain, check", [
    ("BotPort = %d" % OTHER_PORT, OTHER_PORT, DOMAIN, None),
    ("BotPort = '%d'" % OTHER_PORT, OTHER_PORT, DOMAIN, None),
    ("BotServer = '::1'", fake.PORT, DOMAIN, None),
    ("BotServer = '127.0.0.1'", fake.PORT, DOMAIN, None),
    ("BotDomain = 'roll.localhost'", fake.PORT, "roll.localhost",
     lambda r: "<message type='chat' to='a@b' from='roll.localhost'><body>hi</body></message>" in r.received),
    ("BotName = 'Dice'", fake.PORT, DOMAIN, lambda r: any("name='Dice'" in e for e in r.received)),
])
def test_settings_choose_where_and_as_what_the_bot_connects(settings, port, domain, check):
    script = "BotPass = 'secret'\n%s\nfunction onConnect() print('domain in use: ' .. BotDomain) end\n%s" % (settings, ECHO)

    def conversation(c):
        assert "to='%s'" % domain in c.header
        c.send("<message from='a@b'><body>hi</body></message>")
        c.send("<iq type='get' id='d' from='a@b'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>")
        c.expect("<body>hi</body>")
        c.expect("id='d'")

    r = run(script, conversation, port=port, domain=domain)
    assert r.error is None, r
    assert r.returncode == 0, r
    assert "domain in use: " + domain.replace(DOMAIN, "bot.localhost") in r.lines
    assert check is None or check(r), r.received


@pytest.mark.parametrize("settings, line", [
    ("BotPort = 70000", "Bad BotPort: a whole number from 1 to 65535 expected, got 70000"),
    ("BotPort = '70000'", 'Bad BotPort: a whole number from 1 to 65535 expected, got "70000"'),
    ("BotPort = 0", "Bad BotPort: a whole number from 1 to 65535 expected, got 0"),
    ("BotPort = 5347.5", "Bad BotPort: a whole number from 1 to 65535 expected, got 5347.5"),
    ("BotPort = true", "Bad BotPort: a whole number from 1 to 65535 expected, got boolean"),
    ("BotDomain = ''", 'Bad BotDomain: a plain domain expected, got ""'),
    ("BotDomain = 'me@bot.localhost'", 'Bad BotDomain: a plain domain expected, got "me@bot.localhost"'),
    ("BotDomain = 'bot.localhost/r'", 'Bad BotDomain: a plain domain expected, got "bot.localhost/r"'),
    ("BotDomain = 'a b'", 'Bad BotDomain: a plain domain expected, got "a b"'),
    ("BotDomain = 'a\\tb'", 'Bad BotDomain: a plain domain expected, got "a\tb"'),
    ("BotDomain = 42", "Bad BotDomain: a plain domain expected, got 42"),
    ("BotServer = ''", 'Bad BotServer: a non-empty string without blanks expected, got ""'),
    ("BotServer = {}", "Bad BotServer: a non-empty string without blanks expected, got table"),
    ("BotName = {}", "Bad BotName: a string expected, got table"),
    ("BotReconnect = 'yes'", 'Bad BotReconnect: true or false expected, got "yes"'),
])
def test_a_bad_setting_is_named_and_nothing_connects(settings, line):
    r = run("BotPass = 'secret'\n" + settings, connect=False)
    assert r.returncode == 1, r
    assert r.lines == ["File loaded successfully.", line, ""], r


def test_a_long_domain_is_refused():
    r = run("BotPass = 'secret'\nBotDomain = string.rep('a', 1024)", connect=False)
    assert r.returncode == 1, r
    assert r.lines[1].startswith('Bad BotDomain: a plain domain expected, got "aaaa'), r


def test_globals_that_raise_on_lookup_count_as_not_set():
    script = """BotPass = 'secret'
function onMessage(e) return {body = e.body} end
setmetatable(_G, {__index = function(_, name) error('undefined global ' .. name) end})
"""

    def conversation(c):
        c.send("<message from='a@b'><body>strict</body></message>")
        c.expect("<body>strict</body>")

    r = run(script, conversation)
    assert r.error is None, r
    assert r.returncode == 0, r


# --- reconnection ----------------------------------------------------------


class Server:
    """A fake server that takes one connection after another."""

    def __init__(self, script, env=None):
        self.listeners = fake.listen(fake.PORT)
        self.dir = tempfile.mkdtemp(prefix="componentbot-")
        with open(os.path.join(self.dir, "bot.lua"), "w") as f:
            f.write(script)
        self.proc = subprocess.Popen([BOT], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=dict(os.environ, **(env or {})))
        self.accepted_at = []

    def accept(self, timeout=10):
        ready, _, _ = select.select(self.listeners, [], [], timeout)
        assert ready, "the bot did not connect"
        sock, _ = ready[0].accept()
        self.accepted_at.append(time.monotonic())
        return fake.Connection(sock, "secret", fake.STREAM_ID, lambda line: None)

    def finish(self, timeout=10):
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            for s in self.listeners:
                s.close()
        return self.proc.returncode, out.decode("utf-8", "replace")


def test_connections_that_end_soon_after_the_handshake_count_as_failed_attempts():
    script = "BotPass = 'secret'\nBotReconnect = true\nup = 0\nfunction onConnect() up = up + 1 print('up ' .. up) end\n"
    server = Server(script)
    try:
        for _ in range(2):  # up, and ended by the server at once: the waits still grow
            c = server.accept(timeout=5)
            c.handshake(DOMAIN)
            c.sync()
            c.close("close")
        server.accept(timeout=5).sock.close()  # fails before the handshake
        c = server.accept(timeout=8)
        c.handshake(DOMAIN)
        c.sync()
        server.proc.send_signal(signal.SIGTERM)
        c.answer_stream_end()
    finally:
        status, out = server.finish()
    gaps = [b - a for a, b in zip(server.accepted_at, server.accepted_at[1:])]
    assert 0.8 < gaps[0] < 1.8 and 1.8 < gaps[1] < 2.8 and 3.8 < gaps[2] < 4.8, gaps
    assert status == 0, out
    assert "up 3" in out and "up 4" not in out, out
    assert out.count("Connecting...\n") == 4, out
    assert out.endswith("Disconnected: Stopped by SIGTERM\n"), out


def test_a_refused_secret_is_not_tried_again():
    server = Server("BotPass = 'wrong'\nBotReconnect = true\n")
    try:
        c = server.accept()
        with pytest.raises(fake.ScenarioError):
            c.handshake(DOMAIN)  # the fake server answers not-authorized
        c.drain()
        c.sock.close()
        ready, _, _ = select.select(server.listeners, [], [], 1.5)
        assert not ready, "the bot tried again"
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
        time.sleep(0.5)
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
    script = "BotPass = 'secret'\nfunction onStop() Sleep(30) end\n"

    def conversation(c):
        c.proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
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

    def collect(seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([manager], [], [], 0.05)
            if ready:
                messages.append(manager.recv(4096).decode())

    def conversation(c):
        c.sync()
        collect(0.6)
        c.proc.send_signal(signal.SIGTERM)
        c.answer_stream_end()
        collect(0.2)

    try:
        r = run("BotPass = 'secret'\n", conversation,
                env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "200000"})
    finally:
        manager.close()
        os.unlink(path)
    assert r.returncode == 0, r
    assert [m for m in messages if m != "WATCHDOG=1"][0] == "READY=1\nSTATUS=connected", messages
    assert messages.count("WATCHDOG=1") >= 3, messages
    assert messages[-1] == "STOPPING=1\nSTATUS=stopping", messages
