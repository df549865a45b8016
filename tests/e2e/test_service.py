# Running as a service: the clean stop on SIGTERM and SIGINT, a console that
# keeps up, and the notifications for a service manager. (The settings in
# bot.lua and reconnection have files of their own.)
import os
import select
import signal
import socket
import tempfile
import time

import pytest

from conftest import DOMAIN, Server, fake, run, sent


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
        c.sync()  # up: onStop is called only for a connection that came up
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
    pinging = []  # how long the first three watchdog pings took

    def collect(until, timeout=10):
        deadline = time.monotonic() + timeout
        while not until() and time.monotonic() < deadline:
            ready, _, _ = select.select([manager], [], [], 0.05)
            if ready:
                messages.append(manager.recv(4096).decode())

    def conversation(c):
        c.sync()
        started = time.monotonic()
        collect(lambda: messages.count("WATCHDOG=1") >= 3)
        pinging.append(time.monotonic() - started)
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
        os.rmdir(os.path.dirname(path))
    assert r.returncode == 0, r
    # WATCHDOG=1 may come first: the loop keeps it from the start.
    assert [m for m in messages if m != "WATCHDOG=1"][0] == "READY=1\nSTATUS=connected", messages
    assert messages.count("WATCHDOG=1") >= 3, messages
    assert pinging[0] < 0.6, "three pings took %.2f s, more than three watchdog periods" % pinging[0]
    assert messages[-1] == "STOPPING=1\nSTATUS=stopping", messages
