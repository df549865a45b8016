# The bot's life in its event loop: nothing sent before the handshake, the
# first connection retried, the server's stream end answered, stops at every
# moment (a reconnection wait, a callback that never returns, a write the
# server does not take, a connect that hangs), SIGINT, a second signal, the
# journal, the arguments and the timers' edges. Each test has a port of its
# own.
import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import BOT, DOMAIN, ENGINE, Server, fake


def test_nothing_the_script_sends_goes_out_before_the_handshake():
    # A timer sends all the time; the second connection's server answers the
    # stream header late, and sees nothing but the header meanwhile.
    bot = Server("BotPass = 'secret'\nBotReconnect = true\n"
                 "function onConnect() if not started then started = true\n"
                 "  After(0.01, function() print('sent ' .. tostring(SendStanza(\"<message to='a@b'/>\"))) return 0.01 end)\n"
                 "end end\n")
    try:
        c = bot.accept()
        c.handshake(DOMAIN)
        c.expect("<message to='a@b'")
        c.close("close")
        c = bot.accept()
        time.sleep(0.3)  # the late server: what the bot writes meanwhile is what is tested
        c.sock.setblocking(False)
        early = c.sock.recv(65536).decode()
        c.sock.setblocking(True)
        assert early.startswith("<?xml") and "<message" not in early, early
        c._feed(early.encode())
        c.handshake(DOMAIN)
        c.expect("<message to='a@b'")
        bot.stop(c)
    finally:
        status, out = bot.finish()
    assert status == 0, out
    assert "sent false" in out, out


def test_the_first_connection_is_retried_with_reconnect():
    bot = Server("BotPass = 'secret'\nBotReconnect = true\n", listening=False)
    try:
        bot.wait_for_line("Connection refused", timeout=5, count=2)  # tried again after 1 s
        bot.listen()
        bot.stop(bot.connect(timeout=6))
    finally:
        status, out = bot.finish()
    assert status == 0, out
    assert out.count("Disconnected: Unknown error") >= 2 and "Connecting...Connected." in out, out


def test_not_authorized_on_a_first_connection_retried_still_ends_it():
    bot = Server("BotPass = 'wrong'\nBotReconnect = true\n")
    try:
        c = bot.accept()
        with pytest.raises(fake.ScenarioError, match="wrong handshake digest"):
            c.handshake(DOMAIN)
        c.drain()
        c.sock.close()
    finally:
        status, out = bot.finish()
    assert status == 1, out
    assert out.endswith("Disconnected: not-authorized\n"), out


def test_the_servers_stream_end_is_answered_and_the_socket_closed():
    bot = Server("BotPass = 'secret'\n")
    try:
        c = bot.connect()
        c.send("</stream:stream>")  # and TCP stays open
        started = time.monotonic()
        c.drain(timeout=5)
        closed_after = time.monotonic() - started
        assert c.closed_by_bot or c.eof, "the bot did not close"
    finally:
        status, out = bot.finish()
    assert "</stream:stream>" in "".join(c.received) or "Log: </stream:stream>" in out, out
    assert closed_after < 3.5, closed_after
    assert status == 0 and out.endswith("Disconnected: Unknown error\n"), out


def test_a_stop_during_a_reconnection_wait_runs_onstop():
    bot = Server("BotPass = 'secret'\nBotReconnect = true\nfunction onStop() print('onStop ran') end\n")
    try:
        bot.connect().close("close")
        bot.wait_for_line("Disconnected: Unknown error")
        bot.proc.send_signal(signal.SIGTERM)
    finally:
        status, out = bot.finish()
    assert status == 0, out
    assert out.endswith("onStop ran\nDisconnected: Stopped by SIGTERM\n"), out


@pytest.mark.parametrize("signame", ["SIGTERM", "SIGINT"])
def test_a_callback_that_never_returns_is_ended_by_a_stop(signame):
    if ENGINE == "luajit":
        pytest.skip("LuaJIT's compiled loops do not see the hook")
    bot = Server("BotPass = 'secret'\nfunction onMessage(e) SendMessage('a@b', nil, 'looping') while true do end end\n"
                 "function onStop() SendMessage('a@b', nil, 'bye') end\n")
    try:
        c = bot.connect()
        c.send("<message from='a@b/c'><body>x</body></message>")
        c.expect("<body>looping</body>")
        started = time.monotonic()
        bot.proc.send_signal(getattr(signal, signame))
        c.expect("<body>bye</body>")
        c.answer_stream_end()
        status, out = bot.finish()
        took = time.monotonic() - started
    finally:
        if bot.proc.poll() is None:
            bot.finish()
    assert status == 0, out
    assert "Error running function `onMessage': interrupted" in out, out
    assert out.endswith("Disconnected: Stopped by %s\n" % signame), out
    assert took < 1.5, took


def console_file(tmp_path):
    path = tmp_path / "console"
    return path, open(path, "wb")


def wait_for_file_text(path, text, timeout=5):
    deadline = time.monotonic() + timeout
    while text not in path.read_bytes() and time.monotonic() < deadline:
        time.sleep(0.02)


def test_a_second_signal_ends_the_bot_at_once_with_its_console_written_out(tmp_path):
    path, console = console_file(tmp_path)
    # Each loop leaves a mark before it starts, since the console itself is
    # held in the bot until the end.
    looping, stopping = tmp_path / "looping", tmp_path / "stopping"
    bot = Server("BotPass = 'secret'\n"
                 "function onMessage(e) print('looping on ' .. e.body) io.open('%s', 'w'):close() while true do end end\n"
                 "function onStop() print('stopping') io.open('%s', 'w'):close() while true do end end\n"
                 % (looping, stopping), stdout=console)
    try:
        c = bot.connect()
        c.send("<message from='a@b/c'><body>x</body></message>")
        for mark in (looping, stopping):
            deadline = time.monotonic() + 5
            while not mark.exists() and time.monotonic() < deadline:
                time.sleep(0.01)
            assert mark.exists(), mark
            # The first signal starts the stop, which loops in onStop; the
            # second ends the bot.
            bot.proc.send_signal(signal.SIGTERM)
    finally:
        status, out = bot.finish()
        console.close()
    out = path.read_text()
    assert status == 1, out
    assert "looping on x" in out and "stopping" in out, out


def test_the_journal_keeps_the_stanza_that_made_a_callback_hang(tmp_path):
    path, journal = console_file(tmp_path)
    st = os.fstat(journal.fileno())
    bot = Server("BotPass = 'secret'\nfunction onMessage(e) while true do end end\n", stdout=journal,
                 env={"JOURNAL_STREAM": "%d:%d" % (st.st_dev, st.st_ino)})
    try:
        c = bot.connect()
        c.send("<message from='a@b/c'><body>the culprit</body></message>")
        wait_for_file_text(path, b"the culprit")
        bot.proc.kill()  # what the service manager does in the end
    finally:
        bot.finish()
        journal.close()
    out = path.read_text()
    assert "<body>the culprit</body></message>\nMessage.\n" in out, out


def test_a_stop_ends_a_write_the_server_does_not_take():
    bot = Server("BotPass = 'secret'\nlocal big = string.rep('x', 65536)\n"
                 "function onMessage(e) for i = 1, 200 do SendMessage('a@b', nil, big) end end\n")
    try:
        c = bot.connect()
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.send("<message from='a@b/c'><body>flood</body></message>")
        bot.wait_for_line("Message.")  # and the server reads no more
        started = time.monotonic()
        bot.proc.send_signal(signal.SIGTERM)
        status, out = bot.finish(timeout=10)
        took = time.monotonic() - started
    finally:
        if bot.proc.poll() is None:
            bot.finish()
        c.sock.close()
    assert status == 0, out
    assert out.endswith("Disconnected: Stopped by SIGTERM\n"), out
    assert took < 4, took


def test_a_stop_abandons_a_connect_that_hangs():
    bot = Server("BotPass = 'secret'\n", listening=False)
    bot.listen(0)
    filler = []
    for _ in range(3):  # the backlog is full: the bot's SYN goes unanswered
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", bot.port))
        filler.append(s)
    try:
        bot.wait_for_line("connecting to")
        started = time.monotonic()
        bot.proc.send_signal(signal.SIGTERM)
        status, out = bot.finish(timeout=10)
        took = time.monotonic() - started
    finally:
        for s in filler:
            s.close()
    assert status == 0, out
    assert out.endswith("Disconnected: Stopped by SIGTERM\n"), out
    assert took < 1, took


def test_an_idle_connected_bot_does_not_wake_up():
    bot = Server("BotPass = 'secret'\n")
    try:
        c = bot.connect()

        def switches():
            with open("/proc/%d/status" % bot.proc.pid) as f:
                return int([l for l in f if l.startswith("voluntary_ctxt_switches")][0].split()[1])

        before = switches()
        time.sleep(2)
        woke = switches() - before
        bot.stop(c)
    finally:
        status, out = bot.finish()
    assert woke == 0, woke
    assert status == 0, out


@pytest.mark.parametrize("args, status, first", [
    (["--help"], 0, "Usage: componentbot [--help | --version]"),
    (["--version"], 0, "componentbot "),
    (["--verbose"], 2, "Usage: componentbot [--help | --version]"),
    (["bot.lua"], 2, "Usage: componentbot [--help | --version]"),
])
def test_arguments(args, status, first, tmp_path):
    r = subprocess.run([BOT] + args, cwd=tmp_path, capture_output=True, text=True, timeout=10)
    assert r.returncode == status, r
    assert r.stdout.startswith(first), r.stdout
    assert "cannot open bot.lua" not in r.stdout


def test_timers_at_the_edges():
    script = """BotPass = 'secret'
function onConnect()
  After(9.3e12, function() print('far timer ran') end)
  After(1e300, function() print('farther timer ran') end)
  print('nan', CancelTimer(0/0), 'huge', CancelTimer(1e300), 'half', CancelTimer(1.5), 'none', CancelTimer(-1))
  local runs = 0
  local id
  id = After(0.01, function() runs = runs + 1 print('self cancel', CancelTimer(id)) return 0.01 end)
  After(0.01, function() return 1e300 end)
  After(0.2, function() print('runs ' .. runs) SendMessage('a@b', nil, 'done') end)
end
"""
    bot = Server(script)
    try:
        c = bot.accept()
        c.handshake(DOMAIN)
        c.expect("<body>done</body>", timeout=5)
        bot.stop(c)
    finally:
        status, out = bot.finish()
    assert status == 0, out
    assert "nan\tfalse\thuge\tfalse\thalf\tfalse\tnone\tfalse" in out, out
    assert "self cancel\ttrue" in out and "runs 1" in out, out
    assert "timer ran" not in out, out
