# The link to a real server: Direct TLS to Prosody (its multiplex port with
# ssl_ports) and to ejabberd (a listener with tls: true and its certfile),
# with a CA made here; the certificate failures, each ending the bot with its
# line; a bot on ejabberd's Unix socket listener; reconnection over both
# after the server restarts.
import os
import sys
import tempfile
import time

import pytest

from conftest import DOMAIN, ROOT, SECRET, USERS, Client, local_server, wait_body

sys.path.insert(0, os.path.join(ROOT, "tools"))
import tls_certs  # noqa: E402

C2S_PORT = 25226
TLS_PORT = 25349      # the good certificate
EXPIRED_PORT = 25350  # ejabberd: a listener with an expired certificate
UNIX_DOMAIN = "unix." + DOMAIN

PROSODY_TLS = """\
ssl_ports = {{ {port} }}
ssl = {{ certificate = "{cert}", key = "{key}" }}
"""

EJABBERD_LISTENERS = """\
  - port: {port}
    ip: "127.0.0.1"
    module: ejabberd_service
    tls: true
    certfile: "{good}"
    hosts:
      "{domain}":
        password: "{secret}"
  - port: {expired_port}
    ip: "127.0.0.1"
    module: ejabberd_service
    tls: true
    certfile: "{expired}"
    hosts:
      "{domain}":
        password: "{secret}"
  - port: "unix:{socket}"
    module: ejabberd_service
    hosts:
      "{unix_domain}":
        password: "{secret}"
"""

BOT = """BotPass = '%s'
%s
function onConnect() print('up') end
function onMessage(e) if e.type ~= MSG_ERROR then return {body = 'echo ' .. e.body} end end
"""


def tls_bot(ca, port, extra=""):
    return BOT % (SECRET, "BotServer = '127.0.0.1'\nBotPort = %d\nBotTLS = true\nBotTLSName = 'localhost'\n"
                          "BotCA = '%s'\n%s" % (port, ca, extra))


def combined(cert, key, path):
    """ejabberd's certfile: the certificate and its key in one file."""
    with open(path, "w") as out:
        for part in (cert, key):
            with open(part) as f:
                out.write(f.read())
    return path


class Setup:
    """A running server with Direct TLS for components, and what the bots
    need to reach it."""

    def __init__(self, kind, workdir):
        self.kind = kind
        self.workdir = workdir
        ca = tls_certs.CA(os.path.join(workdir, "ca"))
        self.ca = ca.cert
        self.unknown_ca = tls_certs.CA(os.path.join(workdir, "other"), name="someone else's CA").cert
        # For the name only: a bot that expects an address sends no server
        # name, and gets this certificate anyway.
        self.good = ca.issue("localhost")
        self.expired = ca.issue("localhost", expired=True)
        self.socket = os.path.join(workdir, "component.sock")
        self.server = None
        self.start()

    def start(self, expired=False):
        if self.kind == "prosody":
            cert, key = self.expired if expired else self.good
            self.server = local_server.start_prosody(
                self.workdir, c2s_port=C2S_PORT, domain=DOMAIN, secret=SECRET, users=USERS,
                modules=("net_multiplex",), global_options=PROSODY_TLS.format(port=TLS_PORT, cert=cert, key=key))
        else:
            good = combined(*self.good, os.path.join(self.workdir, "good.pem"))
            expired_file = combined(*self.expired, os.path.join(self.workdir, "expired.pem"))
            self.server = local_server.start_ejabberd(
                self.workdir, c2s_port=C2S_PORT, domain=DOMAIN, secret=SECRET,
                listeners=EJABBERD_LISTENERS.format(port=TLS_PORT, expired_port=EXPIRED_PORT, good=good,
                                                    expired=expired_file, domain=DOMAIN, secret=SECRET,
                                                    socket=self.socket, unix_domain=UNIX_DOMAIN))
        assert local_server.wait_for_port(TLS_PORT, 30, self.server.proc), self.server.log_text()

    def restart(self, expired=False):
        self.server.stop()
        # The ports are free again a moment after the server has gone.
        deadline = time.monotonic() + 20
        while not all(local_server.port_is_free(p) for p in (C2S_PORT, local_server.COMPONENT_PORT, TLS_PORT)):
            assert time.monotonic() < deadline, "the server's ports stay taken"
            time.sleep(0.1)
        self.start(expired)

    def client(self):
        if self.kind == "prosody":
            return Client("%s@localhost/tls" % USERS[0][0], USERS[0][1], C2S_PORT)
        return Client("localhost", "", C2S_PORT)  # SASL ANONYMOUS


@pytest.fixture(scope="module", params=["prosody", "ejabberd"])
def setup(request):
    with tempfile.TemporaryDirectory(prefix="componentbot-tls-%s-" % request.param) as workdir:
        s = Setup(request.param, workdir)
        try:
            yield s
        finally:
            s.server.stop()


def echoed(client, domain, body, timeout=30):
    """Sends `body` to the bot until it answers (a server routes to a
    component only once it is registered); true when the echo came."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        client.send_message(domain, body)
        try:
            if wait_body(client, domain, timeout=1) == "echo " + body:
                return True
        except TimeoutError:
            pass
    return False


def wait_for_count(bot, text, count, timeout=60):
    deadline = time.monotonic() + timeout
    while bot.output().count(text) < count:
        assert time.monotonic() < deadline, "no %d x %r in:\n%s" % (count, text, bot.output())
        assert bot.proc.poll() is None, bot.output()
        time.sleep(0.1)


def test_bots_talk_over_tls_and_the_unix_socket_and_reconnect_after_a_restart(setup, bots):
    over_tls = bots(tls_bot(setup.ca, TLS_PORT, "BotReconnect = true\n"))
    over_unix = None
    if setup.kind == "ejabberd":
        over_unix = bots(BOT % (SECRET, "BotServer = 'unix:%s'\nBotPort = 1\nBotDomain = '%s'\nBotReconnect = true\n"
                                % (setup.socket, UNIX_DOMAIN)))
    running = [b for b in (over_tls, over_unix) if b]
    for bot in running:
        wait_for_count(bot, "up\n", 1)
    client = setup.client()
    try:
        assert echoed(client, DOMAIN, "over tls"), over_tls.output()
        if over_unix:
            assert echoed(client, UNIX_DOMAIN, "over unix"), over_unix.output()
    finally:
        client.close()
    setup.restart()
    for bot in running:
        wait_for_count(bot, "up\n", 2)
    client = setup.client()
    try:
        assert echoed(client, DOMAIN, "tls again"), over_tls.output()
        if over_unix:
            assert echoed(client, UNIX_DOMAIN, "unix again"), over_unix.output()
    finally:
        client.close()


@pytest.mark.parametrize("case, why", [
    ("unknown CA", "The certificate is NOT trusted. The certificate issuer is unknown."),
    ("wrong name", "The certificate is NOT trusted. The name in the certificate does not match the expected. "
                   "(expected 127.0.0.1)"),
    ("expired", "The certificate is NOT trusted. The certificate chain uses expired certificate."),
])
def test_a_certificate_that_fails_its_check_ends_the_bot(setup, bots, case, why):
    if case == "unknown CA":
        bot = bots(tls_bot(setup.unknown_ca, TLS_PORT))
    elif case == "wrong name":
        bot = bots(tls_bot(setup.ca, TLS_PORT).replace("BotTLSName = 'localhost'\n", ""))  # BotServer's address
    elif setup.kind == "ejabberd":
        bot = bots(tls_bot(setup.ca, EXPIRED_PORT))
    else:
        setup.restart(expired=True)
        bot = bots(tls_bot(setup.ca, TLS_PORT))
    try:
        status, out = bot.wait(30)
    finally:
        if case == "expired" and setup.kind == "prosody":
            setup.restart()
    assert status == 1, out
    assert "Disconnected: TLS: " + why + "\n" in out, out
    assert "<stream:stream" not in out and "up" not in out.split("\n"), out
