# Reconnection: a connection that ends is made again, with waits that grow
# while attempts fail; a refused secret ends the bot; exit statuses.
import signal

import pytest

from conftest import DOMAIN, Server, fake, run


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
    # The wait before each attempt: 1, 2 and 4 s.
    for attempt, (low, high) in enumerate([(0.8, 1.8), (1.8, 2.8), (3.8, 4.8)], 2):
        assert low < gaps[attempt - 2] < high, "attempt %d came %.2f s after the one before" % (attempt, gaps[attempt - 2])
    assert status == 0, out
    assert "up 3" in out and "up 4" not in out, out
    assert out.count("Connecting...\n") == 4, out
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
