"""A stand-in XMPP server for the end-to-end tests and the test kit.

It plays the server side of an external component connection (XEP-0114),
starts componentbot in a fresh temporary directory holding the given bot.lua,
checks the handshake digest, sends the stanzas of a conversation and records
everything the bot writes. The tests give each run a free port of its own on
127.0.0.1; on port 5347 it listens on 127.0.0.1 and ::1, as a server would.

The tests drive it through run_bot(); the test kit for bot authors
(componentbot_testkit.py) builds on its Connection. Scenario files are the
test kit's.

Only Python's standard library is used.
"""

import hashlib
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

PORT = 5347  # the bot's default
STREAM_ID = "fake-stream-1"
STREAM_HEADER = (
    "<?xml version='1.0'?><stream:stream xmlns='jabber:component:accept' "
    "xmlns:stream='http://etherx.jabber.org/streams' from='{domain}' id='{id}'>"
)


class ScenarioError(AssertionError):
    """A conversation did not go the way the scenario said."""


def handshake_digest(stream_id, secret):
    return hashlib.sha1((stream_id + secret).encode("utf-8")).hexdigest()


class Console:
    """The bot's standard output, read as it comes, so that a conversation can
    wait for a line; the whole of it once the bot has exited."""

    def __init__(self, stream):
        self._data = bytearray()
        self._ended = False
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        while True:
            try:
                data = os.read(stream.fileno(), 65536)
            except OSError:
                data = b""
            with self._changed:
                self._data += data
                self._ended = not data
                self._changed.notify_all()
            if not data:
                stream.close()
                return

    @property
    def text(self):
        with self._changed:
            return self._data.decode("utf-8", "replace")

    def wait_for(self, text, timeout=10):
        """Waits until the console holds `text` (the bot's output is buffered:
        it shows once the bot writes it out)."""
        wanted = text.encode("utf-8")
        deadline = time.monotonic() + timeout
        searched = 0  # the console before this has no match starting in it
        with self._changed:
            while self._data.find(wanted, searched) < 0:
                searched = max(0, len(self._data) - len(wanted) + 1)
                left = deadline - time.monotonic()
                if self._ended or left <= 0:
                    raise ScenarioError("the console never showed %r" % text)
                self._changed.wait(left)

    def join(self, timeout):
        self._thread.join(timeout)


def process_state(pid):
    """The state letter of a process (R running, S waiting, Z ended...), or
    None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0]
    except OSError:
        return None


def wait_until(predicate, timeout, what):
    """Polls predicate() until it holds; a condition that shows no other way
    (a process state, a socket's queues) is waited for like this."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise ScenarioError("timed out waiting for " + what)
        time.sleep(0.005)


def wait_until_waiting(proc, timeout=10):
    """Waits until the process is blocked in the kernel (in a sleep, or
    waiting for input), not running."""
    wait_until(lambda: process_state(proc.pid) != "R", timeout, "the bot to wait")
    if proc.poll() is not None:
        raise ScenarioError("the bot exited (status %d)" % proc.returncode)


class Connection:
    """The server's side of one component connection."""

    def __init__(self, sock, secret, stream_id, log):
        self.sock = sock
        self.secret = secret
        self.stream_id = stream_id
        self.log = log
        self.received = []  # every complete top-level element the bot sent, as text
        self.header = None
        self.closed_by_bot = False
        self.eof = False
        self._text = ""
        self._pos = 0
        self._depth = 0
        self._start = None
        self._sync_count = 0
        self._pending = b""
        self._cursor = 0  # received elements before this one have been waited past

    # --- reading -------------------------------------------------------------

    def _feed(self, data):
        self._pending += data
        try:
            text = self._pending.decode("utf-8")
            self._pending = b""
        except UnicodeDecodeError as e:
            if e.end < len(self._pending) or e.reason != "unexpected end of data":
                raise ScenarioError("the bot sent bytes that are not UTF-8: %r" % self._pending[e.start : e.end + 8])
            text = self._pending[: e.start].decode("utf-8")
            self._pending = self._pending[e.start :]
        self._text += text
        self._scan()

    def _scan(self):
        buffer = self._text
        pos = self._pos  # what comes before has been scanned already
        while True:
            lt = buffer.find("<", pos)
            if lt < 0:
                break
            gt = buffer.find(">", lt)
            if gt < 0:
                break
            tag = buffer[lt : gt + 1]
            pos = gt + 1
            if tag.startswith("<?"):
                continue
            if tag.startswith("</"):
                self._depth -= 1
                if self._depth == 0:
                    self.closed_by_bot = True
                elif self._depth == 1 and self._start is not None:
                    self._element(buffer[self._start : pos])
                    self._start = None
            elif tag.endswith("/>"):
                if self._depth == 1:
                    self._element(tag)
            else:
                if self._depth == 0:
                    self.header = tag
                elif self._depth == 1:
                    self._start = lt
                self._depth += 1
        keep = pos if self._start is None else self._start
        if self._start is not None:
            self._start -= keep
        self._text = buffer[keep:]
        self._pos = pos - keep

    def _element(self, text):
        try:
            ET.fromstring("<r xmlns:stream='http://etherx.jabber.org/streams'>" + text + "</r>")
        except ET.ParseError as e:
            raise ScenarioError("the bot sent XML that is not well-formed (%s): %s" % (e, text))
        self.received.append(text)
        self.log("bot  > " + text)

    def read_some(self, timeout):
        """Reads what arrives within `timeout` seconds. Returns False at EOF."""
        if self.eof:
            return False
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return True
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, OSError):
            data = b""
        if not data:
            self.eof = True
            return False
        self._feed(data)
        return True

    def wait_for(self, predicate, timeout, what):
        """Waits for the next received element, after those already waited
        past, for which predicate(element) holds; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            while self._cursor < len(self.received):
                element = self.received[self._cursor]
                self._cursor += 1
                if predicate(element):
                    return element
            left = deadline - time.monotonic()
            if left <= 0:
                raise ScenarioError("timed out waiting for %s" % what)
            if not self.read_some(min(left, 0.5)):
                raise ScenarioError("the bot closed the connection while waiting for %s" % what)

    # --- writing -------------------------------------------------------------

    def send(self, text):
        self.log("fake > " + (text if isinstance(text, str) else repr(text)))
        data = text.encode("utf-8") if isinstance(text, str) else text
        self.sock.sendall(data)

    def expect(self, pattern, timeout=10):
        """Waits for an element that contains `pattern` (a plain substring or
        a compiled regular expression) and returns it."""
        if isinstance(pattern, str):
            return self.wait_for(lambda e: pattern in e, timeout, repr(pattern))
        return self.wait_for(lambda e: pattern.search(e), timeout, pattern.pattern)

    def sync(self, timeout=10):
        """Returns once the bot has handled everything sent before: an IQ that
        the bot answers by itself goes last, and its answer comes back in order."""
        self._sync_count += 1
        mark = "sync-%d" % self._sync_count
        self.send("<iq type='get' id='%s' from='sync@localhost' to='bot.localhost'><sync xmlns='urn:fake:sync'/></iq>" % mark)
        self.wait_for(lambda e: e.startswith("<iq") and ("id='%s'" % mark) in e, timeout, "the bot to catch up")

    def handshake(self, domain, timeout=10, refuse=False):
        """Sends the stream header, checks the bot's digest and accepts it;
        with refuse, answers even a right digest the way a server answers a
        wrong one (a not-authorized stream error)."""
        self.wait_for_header(timeout)
        self.send(STREAM_HEADER.format(domain=domain, id=self.stream_id))
        element = self.wait_for(lambda e: e.startswith("<handshake"), timeout, "the handshake")
        digest = re.sub(r"</?handshake>", "", element)
        expected = handshake_digest(self.stream_id, self.secret)
        if digest != expected or refuse:
            self.send("<stream:error><not-authorized xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>")
        if digest != expected:
            raise ScenarioError("wrong handshake digest %r, expected %r" % (digest, expected))
        if not refuse:
            self.send("<handshake/>")

    def wait_for_header(self, timeout):
        deadline = time.monotonic() + timeout
        while self.header is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ScenarioError("timed out waiting for the stream header")
            if not self.read_some(min(left, 0.5)):
                raise ScenarioError("the bot closed the connection before its stream header")
        if "jabber:component:accept" not in self.header:
            raise ScenarioError("unexpected stream header: " + self.header)

    # --- ending --------------------------------------------------------------

    def drain(self, timeout=10):
        """Reads until the bot closes its side (or timeout)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.read_some(min(0.5, deadline - time.monotonic())):
            pass

    def answer_stream_end(self, timeout=10):
        """Waits for the bot to end its stream, then ends ours and closes."""
        deadline = time.monotonic() + timeout
        while not self.closed_by_bot:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ScenarioError("timed out waiting for the bot to end its stream")
            if not self.read_some(min(left, 0.5)):
                break
        if self.sock.fileno() >= 0:
            try:
                self.send("</stream:stream>")
                self.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            self.drain(timeout)
            self.sock.close()

    def close(self, how="close", text=None, timeout=10):
        """Ends the connection: 'close' (end the stream, then close the socket),
        'stream-error' (with an optional text), 'reset' (TCP reset), or
        'malformed' (bytes that are not well-formed XML)."""
        if how == "close":
            self.send("</stream:stream>")
            self.sock.shutdown(socket.SHUT_WR)
            self.drain(timeout)
        elif how == "stream-error":
            inner = "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>%s</text>" % text if text is not None else ""
            self.send("<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>%s</stream:error>" % inner)
            self.drain(timeout)
        elif how == "reset":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        elif how == "malformed":
            self.send("<message><body>unclosed</message>")
            self.drain(timeout)
        elif how == "raw":
            self.send(text)
            self.drain(timeout)
        else:
            raise ValueError(how)
        self.sock.close()


class Result:
    def __init__(self):
        self.stdout = ""
        self.returncode = None
        self.received = []
        self.error = None

    @property
    def lines(self):
        return self.stdout.split("\n")

    def __repr__(self):
        return "Result(returncode=%r, error=%r)\n--- stdout ---\n%s" % (self.returncode, self.error, self.stdout)


def listen(port):
    """Listening sockets for the bot. Port 0 takes a free port on 127.0.0.1
    (read it back with port_of); port 5347 is taken on 127.0.0.1 and ::1,
    because the bot's default server name, localhost, may resolve to either."""
    sockets = []
    addresses = ((socket.AF_INET, "127.0.0.1"),) if port == 0 else \
        ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1"))
    for family, address in addresses:
        try:
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((address, port))
            s.listen(4)
            sockets.append(s)
        except OSError:
            s.close()
    if not sockets:
        raise OSError("cannot listen on port %d" % port)
    return sockets


def port_of(sockets):
    return sockets[0].getsockname()[1]


def closed_port():
    """A socket bound to a free port of 127.0.0.1 that does not listen: the
    port stays ours, and a connection to it is refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s


def with_server(script, port):
    """The script with BotServer and BotPort for 127.0.0.1:port put on its
    first line, so that its line numbers stay; a script that sets them itself
    wins. A first line that Lua skips ('#!...') stays first."""
    line = b"BotServer = '127.0.0.1'; BotPort = %d; " % port
    text = script.encode("utf-8") if isinstance(script, str) else script
    if text.startswith(b"#"):
        first, newline, rest = text.partition(b"\n")
        return first + newline + line + rest
    return line + text


def run_bot(bot, script, conversation=None, secret="secret", domain="bot.localhost",
            timeout=30, stream_id=STREAM_ID, connect=True, verbose=False, files=None, wrapper=(),
            port=None, env=None):
    """Runs the componentbot binary `bot` on the bot.lua text `script` in a
    fresh directory. With connect, waits for its connection, performs the
    handshake, then calls conversation(conn) if given; when that returns, the
    server ends the stream unless the conversation already did. Returns a
    Result with the bot's output, exit status and everything it sent.
    `port` is where the server listens: by default a free port of its own,
    which the bot is given through the script's first line (without connect
    it is a port where nothing answers); with a port given, the script runs
    as written. `wrapper` is a command to run the bot under (valgrind, say);
    `env` adds to the bot's environment. The conversation finds the bot's
    process in conn.proc and its console, as it comes, in conn.console."""
    log = (lambda line: print(line, file=sys.stderr)) if verbose else (lambda line: None)
    result = Result()
    workdir = tempfile.mkdtemp(prefix="componentbot-")
    listeners = []
    proc = None
    conn = None
    try:
        if port is None:
            listeners = listen(0) if connect else [closed_port()]
            if script is not None:
                script = with_server(script, port_of(listeners))
        elif connect:
            listeners = listen(port)
        if script is not None:
            with open(os.path.join(workdir, "bot.lua"), "wb") as f:
                f.write(script.encode("utf-8") if isinstance(script, str) else script)
        for name, content in (files or {}).items():
            with open(os.path.join(workdir, name), "wb") as f:
                f.write(content.encode("utf-8") if isinstance(content, str) else content)
        proc = subprocess.Popen(list(wrapper) + [os.path.abspath(bot)], cwd=workdir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=dict(os.environ, **(env or {})))
        console = Console(proc.stdout)
        deadline = time.monotonic() + timeout
        if connect:
            try:
                sock = None
                while sock is None:
                    left = deadline - time.monotonic()
                    if left <= 0 or proc.poll() is not None:
                        raise ScenarioError("the bot did not connect")
                    ready, _, _ = select.select(listeners, [], [], min(left, 0.2))
                    if ready:
                        sock, _ = ready[0].accept()
                for s in listeners:
                    s.close()
                listeners = []
                conn = Connection(sock, secret, stream_id, log)
                conn.proc = proc
                conn.console = console
                conn.handshake(domain)
                if conversation:
                    conversation(conn)
                if conn.sock.fileno() >= 0:
                    conn.sync()
                    conn.close("close")
            except ScenarioError as e:
                result.error = str(e)
            except OSError as e:
                result.error = "connection failed: %s" % e
            finally:
                if conn is not None:
                    result.received = conn.received
                    if conn.sock.fileno() >= 0:
                        conn.sock.close()
        try:
            proc.wait(max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            result.error = (result.error or "") + " (the bot did not exit in time and was stopped)"
        console.join(5)
        result.returncode = proc.returncode
        result.stdout = console.text
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        for s in listeners:
            s.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return result
