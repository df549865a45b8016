# The link to the server: Direct TLS (BotTLS) with the server's certificate
# checked before anything of the stream is written, and a Unix socket
# (BotServer = 'unix:/PATH'), against the fake server behind a TLS endpoint
# made here, with certificates made by openssl.
import os
import shutil
import signal
import socket
import ssl
import sys
import tempfile

import pytest

from conftest import DOMAIN, ROOT, Server, fake, run

sys.path.insert(0, os.path.join(ROOT, "tools"))
import tls_certs  # noqa: E402

ECHO = "function onMessage(e) return {body = e.body} end\n"
UP = "up = 0\nfunction onConnect() up = up + 1 print('up ' .. up) end\n" + ECHO


@pytest.fixture(scope="module")
def certs():
    directory = tempfile.mkdtemp(prefix="componentbot-tls-")
    ca = tls_certs.CA(os.path.join(directory, "ca"))
    other = tls_certs.CA(os.path.join(directory, "other"), name="someone else's CA")
    yield {
        "ca": ca.cert,
        "good": ca.issue("localhost"),
        "expired": ca.issue("localhost", expired=True),
        "wrong name": ca.issue("other.example"),
        "unknown CA": other.issue("localhost"),
    }
    shutil.rmtree(directory, ignore_errors=True)


class Drained:
    """A TLS socket whose recv also returns what the TLS layer already holds,
    so that waiting on the socket never misses decrypted input."""

    def __init__(self, sock):
        self.sock = sock

    def recv(self, size):
        data = self.sock.recv(size)
        while self.sock.pending():
            data += self.sock.recv(self.sock.pending())
        return data

    def shutdown(self, how):
        # The end of ours in TLS terms: a close_notify, without waiting for
        # the bot's (a plain shutdown would drop the TLS layer).
        self.sock.setblocking(False)
        try:
            self.sock.unwrap()
        except (ssl.SSLError, OSError):
            pass
        self.sock.setblocking(True)

    def __getattr__(self, name):
        return getattr(self.sock, name)


def tls_accept(server, cert, timeout=10, version=None):
    """Accepts the bot's next connection as the server's side of a TLS
    session with `cert` (and only TLS `version` if given); returns the fake
    server's connection, or the handshake's error."""
    c = server.accept(timeout)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*cert)
    if version:
        context.set_ciphers("DEFAULT:@SECLEVEL=0")  # so that the old versions are on offer at all
        context.minimum_version = context.maximum_version = version
    c.sock.settimeout(timeout)
    try:
        tls = context.wrap_socket(c.sock, server_side=True)
    except (ssl.SSLError, OSError) as e:
        c.sock.close()
        return e
    tls.settimeout(None)
    c.sock = Drained(tls)
    return c


def tls_script(extra=""):
    return "BotPass = 'secret'\nBotTLS = true\nBotTLSName = 'localhost'\nBotCA = %r\n" + extra


def test_the_stream_runs_over_tls_and_reconnects_over_it(certs):
    server = Server((tls_script("BotReconnect = true\n") % certs["ca"]) + UP)
    try:
        c = tls_accept(server, certs["good"])
        assert not isinstance(c, Exception), c
        assert c.sock.version() in ("TLSv1.2", "TLSv1.3")
        c.handshake(DOMAIN)
        c.send("<message from='a@b'><body>over tls</body></message>")
        c.expect("<body>over tls</body>")
        c.close("close")  # ended at once: the next attempt comes after a wait
        c = tls_accept(server, certs["good"])
        assert not isinstance(c, Exception), c
        c.handshake(DOMAIN)
        c.send("<message from='a@b'><body>again</body></message>")
        c.expect("<body>again</body>")
        server.stop(c)
    finally:
        status, out = server.finish()
    assert status == 0, out
    assert "up 2" in out, out
    assert out.endswith("Disconnected: Stopped by SIGTERM\n"), out


@pytest.mark.parametrize("case, why", [
    ("unknown CA", "The certificate is NOT trusted. The certificate issuer is unknown."),
    ("wrong name", "The certificate is NOT trusted. The name in the certificate does not match the expected. "
                   "(expected localhost)"),
    ("expired", "The certificate is NOT trusted. The certificate chain uses expired certificate."),
])
def test_a_certificate_that_fails_its_check_ends_the_bot_before_its_stream(certs, case, why):
    server = Server((tls_script() % certs["ca"]) + UP)
    try:
        result = tls_accept(server, certs[case])
        server.proc.wait(10)
    finally:
        status, out = server.finish()
    assert isinstance(result, Exception), "the bot took the certificate"
    assert status == 1, out
    assert "Disconnected: TLS: " + why + "\n" in out, out
    # The stream header is logged as it is written: it never was.
    assert "<stream:stream" not in out and "up 1" not in out, out


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1])
def test_a_server_that_offers_only_tls_older_than_1_2_is_refused(certs, version):
    server = Server((tls_script() % certs["ca"]) + UP)
    try:
        result = tls_accept(server, certs["good"], version=version)
        server.proc.wait(10)
    finally:
        status, out = server.finish()
    assert isinstance(result, Exception), "the bot took %s" % version
    assert status == 1, out
    # The server, offered 1.2 and later only, says it has none of them.
    assert "Disconnected: TLS: A TLS fatal alert has been received. (Error in protocol version)\n" in out, out
    assert "<stream:stream" not in out, out


def test_a_server_that_ends_the_handshake_is_a_tls_failure(certs):
    server = Server((tls_script() % certs["ca"]) + UP)
    try:
        server.accept().sock.close()
        server.proc.wait(10)
    finally:
        status, out = server.finish()
    assert status == 1, out
    assert "Disconnected: TLS: the server ended the connection during the handshake\n" in out, out


def test_a_stop_ends_a_tls_handshake_that_gets_no_answer(certs):
    server = Server((tls_script() % certs["ca"]) + UP)
    try:
        c = server.accept()
        c.sock.recv(5)  # the start of the client hello, then silence
        server.proc.send_signal(signal.SIGTERM)
        server.proc.wait(10)
    finally:
        status, out = server.finish()
    assert status == 0, out
    assert out.endswith("Connecting...\nLog: This is gloox %s, connecting to 127.0.0.1:%d...\n"
                        "Disconnected: Stopped by SIGTERM\n" % (out.split("This is gloox ")[1].split(",")[0],
                                                                server.port)), out


def test_the_stream_runs_over_a_unix_socket_and_reconnects_over_it():
    directory = tempfile.mkdtemp(prefix="componentbot-unix-")
    path = os.path.join(directory, "component.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)
    # BotPort is ignored: the fake server's own comes before it in the script.
    server = Server("BotPass = 'secret'\nBotReconnect = true\nBotServer = 'unix:%s'\nBotPort = 1\n" % path + UP)
    server.listeners.append(listener)
    try:
        for body in ("first", "second"):
            c = server.connect()
            c.send("<message from='a@b'><body>%s</body></message>" % body)
            c.expect("<body>%s</body>" % body)
            if body == "first":
                c.close("close")
        server.stop(c)
    finally:
        status, out = server.finish()
        os.unlink(path)
        os.rmdir(directory)
    assert status == 0, out
    assert "Log: This is gloox " in out and "connecting to unix:%s...\n" % path in out, out
    assert "up 2" in out, out


def test_a_unix_socket_nobody_listens_on_is_named():
    path = tempfile.mktemp(prefix="componentbot-", suffix=".sock")
    r = run("BotPass = 'secret'\nBotServer = 'unix:%s'\n" % path, connect=False)
    assert r.returncode == 1, r
    assert "Log: Connection to unix:%s failed. errno: 2: No such file or directory" % path in r.lines, r
    assert "Log: unix:%s: connection refused" % path in r.lines, r


@pytest.mark.parametrize("settings, line", [
    ("BotTLS = 'yes'", 'Bad BotTLS: true or false expected, got "yes"'),
    ("BotTLS = true\nBotCA = ''", 'Bad BotCA: the name of a file of PEM CA certificates expected, got ""'),
    ("BotTLS = true\nBotCA = 42", "Bad BotCA: the name of a file of PEM CA certificates expected, got 42"),
    ("BotTLS = true\nBotCA = 'missing.pem'",
     'Bad BotCA: a readable file of PEM CA certificates expected, got "missing.pem"'),
    ("BotTLS = true\nBotCA = 'bot.lua'", 'Bad BotCA: a readable file of PEM CA certificates expected, got "bot.lua"'),
    ("BotCA = 'ca.pem'", "Bad BotCA: set, but BotTLS is not true"),
    ("BotTLS = false\nBotTLSName = 'localhost'", "Bad BotTLSName: set, but BotTLS is not true"),
    ("BotTLS = true\nBotTLSName = ''", 'Bad BotTLSName: a non-empty string without blanks expected, got ""'),
    ("BotServer = 'unix:run/x.sock'",
     'Bad BotServer: "unix:" and an absolute path of at most 107 bytes expected, got "unix:run/x.sock"'),
    ("BotServer = 'unix:/%s'" % ("s" * 107),
     'Bad BotServer: "unix:" and an absolute path of at most 107 bytes expected, got "unix:/%s"' % ("s" * 107)),
    ("BotServer = 'unix:/run/x.sock'\nBotTLS = true", "Bad BotTLSName: the name on the server's certificate "
                                                      "(BotTLS over a Unix socket) expected, got nil"),
])
def test_a_bad_link_setting_is_named_and_nothing_connects(certs, settings, line):
    with open(certs["ca"]) as f:
        ca = f.read()
    r = run("BotPass = 'secret'\n" + settings, connect=False, files={"ca.pem": ca})
    assert r.returncode == 1, r
    assert r.lines == ["File loaded successfully.", line, ""], r


def test_a_path_of_107_bytes_is_taken():
    r = run("BotPass = 'secret'\nBotServer = 'unix:/%s'\n" % ("s" * 106), connect=False)
    assert r.returncode == 1, r
    assert "Log: Connection to unix:/%s failed. errno: 2: No such file or directory" % ("s" * 106) in r.lines, r


@pytest.mark.parametrize("link", ["tls", "unix", "tls over unix"])
def test_a_burst_is_answered_in_order_and_a_fault_after_it_still_gets_its_stream_error(certs, link):
    # Over both links the answers to one piece of input are held and written
    # together: none may be lost, reordered, or dropped when the fault in
    # the same piece ends the connection.
    directory = tempfile.mkdtemp(prefix="componentbot-unix-")
    path = os.path.join(directory, "component.sock")
    if link != "tls":
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(4)
        script = (tls_script() % certs["ca"]) if link == "tls over unix" else "BotPass = 'secret'\n"
        server = Server(script + "BotServer = 'unix:%s'\n" % path + ECHO)
        server.listeners.append(listener)
        c = tls_accept(server, certs["good"]) if link == "tls over unix" else server.accept()
    else:
        server = Server((tls_script() % certs["ca"]) + ECHO)
        c = tls_accept(server, certs["good"])
    try:
        assert not isinstance(c, Exception), c
        c.handshake(DOMAIN)
        c.sync()
        burst = "".join("<message from='a@b'><body>m%d</body></message>" % i for i in range(300))
        c.send(burst + "<message><body>unclosed</message>")
        c.drain()
        c.sock.close()
        server.proc.wait(10)
    finally:
        status, out = server.finish()
        if os.path.exists(path):
            os.unlink(path)
        os.rmdir(directory)
    bodies = [e for e in c.received if e.startswith("<message")]
    assert bodies == ["<message type='chat' to='a@b' from='%s'><body>m%d</body></message>" % ("bot.localhost", i)
                      for i in range(300)], c.received[-3:]
    assert c.received[-1].startswith("<stream:error><restricted-xml"), c.received[-3:]
    assert c.closed_by_bot, out
