#!/usr/bin/python3
"""The test kit for bots: runs componentbot on a bot's directory against a
stand-in server of its own, and checks what the bot sends.

    from componentbot_testkit import run_bot

    with run_bot("examples/echo") as bot:
        bot.send("<message from='alice@localhost/phone' to='bot.localhost' type='chat'><body>Hi</body></message>")
        bot.expect("<message type='chat' to='alice@localhost' from='bot.localhost'><body>Hi</body></message>")

The kit decides where the bot connects: it runs the bot's own bot.lua, then
sets BotServer, BotPort and BotDomain (and BotPass, when the script set one)
to its own server's, so that a test never reaches anything else, whatever the
script says. Lua's messages still name bot.lua and its lines.

Stanzas are compared as XML: element names, namespaces, attributes (in any
order, with any quotes), children in order, and the text of every element,
the text between its children included (white space around a piece of text
does not count). An attribute value or a text of "*" matches anything; one
of the form "re:PATTERN" matches when the regular expression matches the
whole of it. A partial expectation asks for at least the attributes and
children it gives, in any order, and for its text where it gives one.

Strict by default: every stanza the bot sends must be expected, in order
(ignore() a kind of stanza to pass over it, expect_unordered() for a set).
A run fails on an error line of the bot's console, on an exit the kit did
not ask for or with another status, on a sanitizer report, and on a stanza a
real server refuses: a `from` outside the component domain, a stanza without
`to`, text that is not XML 1.0. The failure names the step, what was
expected and what came, and ends with the bot's last console lines.

The kit answers the bot's IQ requests when a step says so: answer() and
answer_error() take the id and address of the last request of a namespace
that the kit has not answered, so a test need not know the id; time_out()
lets one go unanswered past its time on the virtual clock.

For a bot that makes HTTP requests, run_bot(..., http=True) starts a local
HTTP server (HttpServer) with canned answers, delays and failures, which
records every request the bot made; a scenario has it when a step uses it.

As a program it plays a scenario file (see --help). Only Python's standard
library is used.
"""

import argparse
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fake_component_server as fake  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_BOT = os.environ.get("COMPONENTBOT", os.path.join(ROOT, "build", "componentbot"))
DEFAULT_DOMAIN = "bot.localhost"
DEFAULT_SECRET = "kit-secret"
WRAPPER = "<r xmlns='jabber:component:accept' xmlns:stream='http://etherx.jabber.org/streams'>%s</r>"
STREAM_ERRORS = "urn:ietf:params:xml:ns:xmpp-streams"
STANZA_ERRORS = "urn:ietf:params:xml:ns:xmpp-stanzas"
# How long the program gives an IQ request when the script names no timeout.
IQ_TIMEOUT = 30
# The lines by which the program reports a script's mistake while it runs on.
ERROR_LINE = re.compile(r"Error running function `[^']*': |Ooops, not passed a string :\(")
# What comes after an error line on the same line (it has no line end of its own).
NEXT_OUTPUT = re.compile(r"Log: |Message\.|Presence\.|IQ\.|Subscription\.|Connecting\.\.\.|Disconnected: "
                         r"|Error running function `|Ooops, not passed")
SANITIZER = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error: |SUMMARY: \w+Sanitizer")
KINDS = ("message", "presence", "iq")


class BotTestFailure(AssertionError):
    """A run of a bot did not go as the test said."""


class BadStep(BotTestFailure):
    """The test or scenario itself is wrong: a step the kit cannot play."""


# --- comparing stanzas ---------------------------------------------------------


def _elements(text):
    """The elements of `text`, in the stream's default namespace; raises
    ValueError with the reason when it is not well-formed or holds text
    outside them."""
    try:
        root = ET.fromstring(WRAPPER % text)
    except ET.ParseError as e:
        line, column = e.position
        if line == 1:
            column -= WRAPPER.index("%")
        raise ValueError("not well-formed XML (%s at line %d, column %d)"
                         % (str(e).split(":")[0], line, column)) from None
    if (root.text or "").strip() or any((child.tail or "").strip() for child in root):
        raise ValueError("text outside the elements")
    return list(root)


def parse(text):
    """One stanza as an element, in the stream's default namespace."""
    try:
        elements = _elements(text)
    except ValueError as e:
        raise BotTestFailure("%s: %s" % (e, text)) from None
    if len(elements) != 1:
        raise ValueError("one element expected in %r" % text)
    return elements[0]


def _value_matches(expected, got):
    if expected == "*":
        return True
    if expected.startswith("re:"):
        return re.fullmatch(expected[3:], got, re.S) is not None
    return expected == got


def _name(element):
    return element.tag.split("}")[-1]


def _pieces(element):
    """The element's text and the text after each of its children (the tail),
    each without the white space around it."""
    return [(element.text or "").strip()] + [(child.tail or "").strip() for child in element]


def _all_text(element):
    """The element's own text, its pieces together, without the white space around it."""
    return "".join([element.text or ""] + [child.tail or "" for child in element]).strip()


def _describe(element):
    attributes = "".join(" %s='%s'" % (name.split("}")[-1], value) for name, value in element.attrib.items())
    return "<%s%s>" % (_name(element), attributes)


def _assign(expected, got, fits):
    """A distinct child of `got` for each child of `expected` (fits(i, j) says
    whether they match), or the index of a child that has none."""
    owner = {}  # got index -> expected index

    def place(i, seen):
        for j in range(len(got)):
            if j not in seen and fits(i, j):
                seen.add(j)
                if j not in owner or place(owner[j], seen):
                    owner[j] = i
                    return True
        return False

    for i in range(len(expected)):
        if not place(i, set()):
            return i
    return None


def mismatch(expected, got, path="", partial=False):
    """Why `got` does not match the pattern `expected` (elements), or None.
    With partial, `got` may carry more attributes and children than the
    pattern, and its children may come in any order."""
    here = path + "/" + _name(expected)
    if expected.tag != got.tag:
        return "%s: element %s expected, got %s" % (here, expected.tag, got.tag)
    if partial:
        missing = sorted(set(expected.attrib) - set(got.attrib))
        if missing:
            return "%s: attribute %s expected, got none (it has %s)" % (here, missing[0], sorted(got.attrib))
    elif set(expected.attrib) != set(got.attrib):
        return "%s: attributes %s expected, got %s" % (here, sorted(expected.attrib), sorted(got.attrib))
    for name, value in expected.attrib.items():
        if not _value_matches(value, got.attrib[name]):
            return "%s: attribute %s=%r expected, got %r" % (here, name, value, got.attrib[name])
    if partial:
        wanted, text = _all_text(expected), _all_text(got)
        if wanted and not _value_matches(wanted, text):
            return "%s: text %r expected, got %r" % (here, wanted, text)
        fits = {}
        unmatched = _assign(list(expected), list(got), lambda i, j: fits.setdefault(
            (i, j), mismatch(expected[i], got[j], here, True) is None))
        if unmatched is not None:
            child = expected[unmatched]
            if not any(fits.get((unmatched, j)) for j in range(len(got))):
                candidates = [g for g in got if g.tag == child.tag]
                if len(candidates) == 1:  # the one it was meant for: say what differs there
                    return mismatch(child, candidates[0], here, True)
                return "%s: no child matches %s" % (here, _describe(child))
            return "%s: the children %s cannot each match a child of their own" % (
                here, ", ".join(_describe(c) for c in expected))
        return None
    if len(expected) != len(got):
        return "%s: %d children expected, got %d" % (here, len(expected), len(got))
    for i, (wanted, text) in enumerate(zip(_pieces(expected), _pieces(got))):
        if not _value_matches(wanted, text):
            where = "text" if i == 0 else "text after %s" % _describe(got[i - 1])
            return "%s: %s %r expected, got %r" % (here, where, wanted, text)
    for e, g in zip(expected, got):
        why = mismatch(e, g, here)
        if why:
            return why
    return None


def matches(expected_text, got_text, partial=False):
    """True when the stanza `got_text` matches the pattern `expected_text`."""
    return mismatch(parse(expected_text), parse(got_text), partial=partial) is None


# --- the HTTP server -------------------------------------------------------------


class HttpRecord:
    """One request the bot made: method, path (with its query), headers
    (a dict by lower-case name) and body (bytes)."""

    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def __repr__(self):
        return "%s %s" % (self.method, self.path)


class HttpServer:
    """A local HTTP server for the bot's HttpRequest calls, on 127.0.0.1 and a
    free port (https with tls=(certfile, keyfile)). Each path has a canned
    answer, set with answer(); a path without one is answered 404. Every
    request is recorded, in the order it came, in `requests`.

        http = HttpServer()
        http.answer("/weather", 200, '{"sky": "clear"}', headers={"Content-Type": "application/json"})
        http.answer("/slow", 200, "late", delay=2)
        http.answer("/broken", fail="reset")
        ...  # the bot asks http.url + "/weather"
        http.wait_for("GET", "/weather")
        http.close()
    """

    def __init__(self, tls=None):
        import http.server

        self._answers = {}
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._closing = threading.Event()
        self.requests = []
        self._taken = 0  # requests wait_for() has passed over
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                record = HttpRecord(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body)
                with server._lock:
                    server.requests.append(record)
                    server._arrived.notify_all()
                    answer = server._answers.get(self.path) or server._answers.get(self.path.split("?")[0])
                answer = answer or {"status": 404, "body": b"not found", "headers": {}, "delay": 0, "fail": None}
                if answer["delay"] and server._closing.wait(answer["delay"]):
                    return
                if answer["fail"] == "close":
                    self.close_connection = True
                    return
                if answer["fail"] == "reset":
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                    self.close_connection = True
                    return
                payload = answer["body"]
                self.send_response(answer["status"])
                for name, value in answer["headers"]:
                    self.send_header(name, value)
                if answer.get("chunked"):
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    piece = 1 << 20
                    try:
                        for start in range(0, len(payload), piece):
                            chunk = payload[start:start + piece]
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                        self.wfile.write(b"0\r\n\r\n")
                    except OSError:
                        self.close_connection = True
                    return
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if self.command != "HEAD":
                    try:
                        self.wfile.write(payload)
                    except OSError:
                        self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _serve

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 2048  # a thousand requests at once are not refused

        self._server = Server(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        scheme = "http"
        if tls:
            import ssl

            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
            scheme = "https"
        self.url = "%s://127.0.0.1:%d" % (scheme, self.port)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def answer(self, path, status=200, body="", headers=None, delay=0, fail=None, chunked=False):
        """How `path` is answered from now on: `status`, `body` (text or
        bytes) and `headers` (a dict, or a list of pairs for repeated
        names), after `delay` seconds; or, with fail="close" or "reset", the
        connection ends without an answer."""
        if fail not in (None, "close", "reset"):
            raise BadStep("an HTTP answer fails by close or reset, not %r" % fail)
        pairs = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        with self._lock:
            self._answers[path] = {"status": status, "body": body.encode() if isinstance(body, str) else body,
                                   "headers": pairs, "delay": delay, "fail": fail, "chunked": chunked}

    def redirect(self, path, to, status=302):
        """Answers `path` with a redirect to `to`."""
        self.answer(path, status, "", headers={"Location": to})

    def wait_for(self, method, path, timeout=10):
        """Waits until the bot has asked `method` `path` (after the requests
        an earlier wait_for took); returns its HttpRecord."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for i in range(self._taken, len(self.requests)):
                    r = self.requests[i]
                    if r.method == method and r.path == path:
                        self._taken = i + 1
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BotTestFailure("the bot did not ask %s %s within %g s (it asked: %s)"
                                         % (method, path, timeout, self.requests[self._taken:] or "nothing"))
                self._arrived.wait(left)

    def wait_for_count(self, count, timeout=10):
        """Waits until `count` requests have come in all."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BotTestFailure("%d HTTP requests came within %g s, not %d"
                                         % (len(self.requests), timeout, count))
                self._arrived.wait(left)

    def close(self):
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)


# --- a run of a bot ------------------------------------------------------------


def _lua_string(text):
    """`text` as a Lua string literal."""
    return '"%s"' % "".join(c if c.isalnum() or c in " ./-_:@+=,;()[]{}#%~^*!?$&|<>'" else "\\%03d" % b
                            for c, b in ((chr(b), b) for b in text.encode("utf-8")))


# The bot.lua of the kit's copy: it runs the bot's own script under its own
# name, so that Lua's messages still say bot.lua:LINE, then points the bot at
# the kit's server. What it sets is set raw, past any metatable of the script's.
KIT_BOT_LUA = """\
-- Written by the componentbot test kit: the bot's own bot.lua, then the kit's server.
local G, rawset, pcall, type, open = _G, rawset, pcall, type, io.open
local file = assert(open(%(script)s, 'rb'))
local text = file:read('*a')
file:close()
if text:sub(1, 1) == '#' then text = '--' .. text end  -- a first line #!... as lua itself skips it
local chunk, why = loadstring(text, '@bot.lua')
if not chunk then error(why, 0) end
chunk()
rawset(G, 'BotServer', '127.0.0.1')
rawset(G, 'BotPort', %(port)d)
rawset(G, 'BotDomain', %(domain)s)
local ok, pass = pcall(function() return G.BotPass end)
if ok and (type(pass) == 'string' or type(pass) == 'number') then rawset(G, 'BotPass', %(secret)s) end
local store
ok, store = pcall(function() return G.BotStore end)
if not ok or store ~= false then rawset(G, 'BotStore', %(store)s) end  -- a fresh store of the run's own
local again
ok, again = pcall(function() return G.BotReconnect end)
file = open(%(note)s, 'w')  -- for the kit: a bot that reconnects is stopped at the end
if file then file:write(ok and again == true and 'reconnects' or '') file:close() end
local http
ok, http = pcall(function() return G.BotHttp end)
if ok and http ~= nil then rawset(G, 'BotHttp', %(http)s) end  -- the kit's HTTP requests go there
"""


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HttpCall:
    """An HTTP request to the bot, answered in a thread of its own so that
    the kit goes on reading the bot's stanzas meanwhile."""

    def __init__(self, port, method, path, body, headers, timeout):
        self.what = "%s %s" % (method, path)
        self.status = self.headers = self.body = self.error = None
        self._thread = threading.Thread(target=self._run, args=(port, method, path, body, headers, timeout),
                                        daemon=True)
        self._thread.start()

    def _run(self, port, method, path, body, headers, timeout):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            self.body = response.read().decode("utf-8", "replace")
            self.status, self.headers = response.status, dict(response.getheaders())
            conn.close()
        except (OSError, http.client.HTTPException) as e:
            self.error = str(e) or type(e).__name__

    @property
    def done(self):
        return not self._thread.is_alive()


def _copyable(directory, names):
    """What copytree leaves out: whatever is not a file or a directory once
    links are followed (an editor's lock file, a dangling link, a socket)."""
    return [n for n in names if not (os.path.isfile(os.path.join(directory, n))
                                     or os.path.isdir(os.path.join(directory, n)))]


def _exit_text(status):
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = str(-status)
        return "was killed by signal %s" % name
    return "exited with status %d" % status


def _xml_attribute(value):
    return value.replace("&", "&amp;").replace("<", "&lt;").replace("'", "&apos;")


def _seconds_text(seconds):
    return ("%.6f" % seconds).rstrip("0").rstrip(".")


class BotRun:
    """componentbot on a copy of a bot's directory, talking to the kit.

    The connection goes through these states: connected; dropped (by a
    disconnect step, until expect_reconnect or the exit); stopping (after
    stop(), until the exit); ended (the run is over)."""

    def __init__(self, bot_dir, env=None, domain=DEFAULT_DOMAIN, secret=None, binary=None, timeout=10,
                 clock=False, store=None, http=False):
        self.domain = domain
        self.secret = secret if secret is not None else DEFAULT_SECRET
        self.timeout = timeout
        self.step = "start"
        self.where = ""  # the scenario line of the step, when a scenario plays
        self.ignored = set()
        self.finished = False
        self.state = "starting"
        self.conn = None
        self.clock_time = 0.0 if clock else None  # the virtual seconds elapsed, with the clock
        self._clock = None
        self._lines = []
        self._partial = ""
        self._pending = []  # stanzas the bot sent that no step has taken yet
        self._requests = []  # the bot's IQ requests (get, set) the kit has not answered, in order
        self._connections = 0
        self._checked = 0  # console lines looked at for error lines
        self.proc = None
        # The kit's HTTP server (HttpServer) for the bot's requests, with http=True.
        self.http = None
        self.workdir = tempfile.mkdtemp(prefix="componentbot-test-")
        self.dir = os.path.join(self.workdir, "bot")
        # Every run has a store of its own, whatever BotStore the script names
        # (BotStore = false stays false): an SQLite file, seeded from `store`.
        self.store_path = os.path.join(self.workdir, "store.sqlite")
        if store:
            self.seed(store)
        self._listener = socket.socket()
        self._http_calls = []  # HTTP requests sent that no step has taken the answer of
        self.http_headers = {}  # sent with every HTTP request (the http-header step)
        self.http_port = _free_port()
        try:
            if http:
                self.http = HttpServer()
            self._start(bot_dir, env, binary, clock)
        except BaseException:
            self._stop()
            raise

    def _start(self, bot_dir, env, binary, clock):
        if not os.path.isfile(os.path.join(bot_dir, "bot.lua")):
            raise BadStep("step start: there is no bot.lua in %s" % bot_dir)
        shutil.copytree(bot_dir, self.dir, ignore=_copyable)
        script = os.path.join(self.workdir, "script.lua")
        os.replace(os.path.join(self.dir, "bot.lua"), script)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(4)
        self.port = self._listener.getsockname()[1]
        with open(os.path.join(self.dir, "bot.lua"), "w", encoding="utf-8") as f:
            f.write(KIT_BOT_LUA % {"script": _lua_string(script), "port": self.port,
                                   "domain": _lua_string(self.domain), "secret": _lua_string(self.secret),
                                   "note": _lua_string(os.path.join(self.workdir, "settings")),
                                   "http": _lua_string("127.0.0.1:%d" % self.http_port),
                                   "store": _lua_string(self.store_path)})
        env = dict(os.environ, **(env or {}))
        env.pop("COMPONENTBOT_TEST_CLOCK", None)
        passed = ()
        if clock:
            self._clock, theirs = socket.socketpair()
            env["COMPONENTBOT_TEST_CLOCK"] = str(theirs.fileno())
            passed = (theirs.fileno(),)
        path = os.path.abspath(binary or DEFAULT_BOT)
        try:
            self.proc = subprocess.Popen([path], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, env=env, pass_fds=passed)
        except OSError as e:
            raise BadStep("step start: cannot run componentbot %s (%s); build it, or give its path (--bot, "
                          "binary=, the environment variable COMPONENTBOT)" % (path, e.strerror)) from None
        finally:
            if clock:
                theirs.close()
        self._reader = threading.Thread(target=self._read_console, daemon=True)
        self._reader.start()
        self._accept(self.timeout, "connect")

    # --- the console --------------------------------------------------------

    def _read_console(self):
        # In pieces, not lines: an error line has no line end of its own.
        partial = b""
        while True:
            data = os.read(self.proc.stdout.fileno(), 65536)
            if not data:
                break
            lines = (partial + data).split(b"\n")
            partial = lines.pop()
            self._lines.extend(line.decode("utf-8", "replace") for line in lines)
            self._partial = partial.decode("utf-8", "replace")
        if partial:
            self._lines.append(partial.decode("utf-8", "replace"))
        self._partial = ""

    # --- the store --------------------------------------------------------------

    def seed(self, values):
        """Writes `values` (a dict of key to value, as json writes them) into
        the run's store, as the bot's own writes would be kept."""
        with sqlite3.connect(self.store_path) as db:
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("CREATE TABLE IF NOT EXISTS store (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)")
            db.executemany("INSERT OR REPLACE INTO store (key, value) VALUES (?, ?)",
                           [(k, json.dumps(v)) for k, v in values.items()])
        db.close()

    def stored(self, key=None):
        """What the bot has kept: the value under `key` (None when there is
        none), or without a key every key and value as a dict. A bot commits
        its writes before it sends the answers that follow them."""
        if not os.path.exists(self.store_path):
            return None if key is not None else {}
        db = sqlite3.connect(self.store_path)
        try:
            rows = db.execute("SELECT key, value FROM store").fetchall()
        except sqlite3.OperationalError:
            rows = []  # the bot has not made its table yet
        finally:
            db.close()
        values = {k: json.loads(v) for k, v in rows}
        return values if key is None else values.get(key)

    def expect_stored(self, key, value):
        """Once the bot has handled everything sent, `value` is what it has
        kept under `key` (None: nothing)."""
        self.step = "expect-stored %s" % key
        self._sync()
        got = self.stored(key)
        if got != value:
            self._fail("expected %s kept under %r, found %s" % (json.dumps(value), key, json.dumps(got)))

    @property
    def _console(self):
        return self._lines + ([self._partial] if self._partial else [])

    @property
    def console(self):
        """The bot's console so far, a line an item."""
        return list(self._console)

    def _settle(self):
        """Gives the console a moment to catch up: to its end when the bot has exited."""
        if self.proc.poll() is not None:
            self._reader.join(2)
        else:
            time.sleep(0.1)

    def _fail(self, why, kind=BotTestFailure):
        self._settle()
        tail = "\n".join("    " + line for line in self._console[-15:])
        self._stop()
        raise kind("%sstep %s: %s\n  the bot's console ends:\n%s" % (self.where, self.step, why, tail))

    def _mistake(self, why):
        """The test's own mistake: said as such, and the run ends."""
        self._fail(why + " (a mistake in the test, not in the bot)", BadStep)

    def _check_console(self):
        complete, partial = list(self._lines), self._partial
        lines = complete[self._checked:] + [partial]
        for i, line in enumerate(lines):
            found = ERROR_LINE.search(line)
            if found:
                self._settle()
                line = self._console[self._checked + i][found.start():]  # the whole of it, by now
                end = NEXT_OUTPUT.search(line, found.end() - found.start())
                self._fail("the bot reported an error: " + (line[:end.start()] if end else line))
            if SANITIZER.search(line):
                self._fail("sanitizer report: " + line)
        self._checked = len(complete)  # the partial line is looked at again as it grows
        if self.proc.poll() is not None and self.state == "connected":
            self._exited("before the test ended")

    def _exited(self, when):
        self._settle()
        self._fail("the bot %s %s" % (_exit_text(self.proc.returncode), when))

    def _startup_failure(self):
        self._settle()
        lines = [line.strip() for line in self._console if line.strip()]
        reason = lines[-1] if lines else "nothing on its console"
        for i, line in enumerate(lines):
            if line.startswith("Unable to load/run the bot file") and i + 1 < len(lines):
                reason = lines[i + 1]
        self._fail("the bot %s before connecting: %s" % (_exit_text(self.proc.returncode), reason))

    # --- connections ----------------------------------------------------------

    def _accept(self, timeout, what):
        """Takes the bot's next connection and performs the handshake."""
        deadline = time.monotonic() + timeout
        while True:
            ready, _, _ = select.select([self._listener], [], [], 0.05)
            if ready:
                break
            if self.proc.poll() is not None:
                if what == "connect":
                    self._startup_failure()
                self._exited("instead of reconnecting (BotReconnect = true makes a bot reconnect)")
            self._check_console()
            if time.monotonic() > deadline:
                self._fail("the bot did not %s within %g s" % (what, timeout))
        sock, _ = self._listener.accept()
        self._connections += 1
        self.conn = fake.Connection(sock, self.secret, "kit-stream-%d" % self._connections, lambda line: None)
        try:
            self.conn.handshake(self.domain, timeout)
        except (fake.ScenarioError, OSError) as e:
            try:
                self.proc.wait(1)
            except subprocess.TimeoutExpired:
                self._fail("the handshake failed: %s" % e)
            self._exited("during the handshake")
        self.state = "connected"

    def _reconnects(self):
        """Whether the script set BotReconnect = true (the kit's bot.lua notes it)."""
        try:
            with open(os.path.join(self.workdir, "settings")) as f:
                return f.read() == "reconnects"
        except OSError:
            return False

    def _reconnect_attempt(self, timeout):
        """After the stream ended: True when the bot connects again (it
        reconnects), False when it exits."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            if select.select([self._listener], [], [], 0.05)[0]:
                return True
            if time.monotonic() > deadline:
                self._fail("the bot did not exit within %g s after the stream ended" % timeout)
        return False

    # --- what the bot sends -------------------------------------------------

    def _check_stanza(self, text, element):
        """What a real server would refuse."""
        if _name(element) not in KINDS:
            return
        sender = element.get("from", "")
        host = sender.split("/")[0].split("@")[-1]
        if host != self.domain:
            self._fail("the bot sent from %r, outside its domain %s (a server closes the stream): %s"
                       % (sender, self.domain, text))
        if not element.get("to"):
            self._fail("the bot sent a stanza without 'to' (a server refuses it): %s" % text)

    def _take_new(self):
        conn = self.conn
        while conn is not None and conn._cursor < len(conn.received):
            text = conn.received[conn._cursor]
            conn._cursor += 1
            try:
                element = parse(text)
            except BotTestFailure as e:
                self._fail("the bot sent text that is not XML 1.0: %s" % e)
            if _name(element) == "iq" and element.get("id", "").startswith("kit-sync-"):
                continue
            self._check_stanza(text, element)
            if _name(element) == "iq" and element.get("type") in ("get", "set"):
                self._requests.append(element)
            if _name(element) not in self.ignored:
                self._pending.append(text)

    def _read(self, timeout):
        """Reads what the bot sends within `timeout`; False once the connection has ended."""
        conn = self.conn
        try:
            more = conn.read_some(timeout)
        except fake.ScenarioError as e:  # bytes that are not UTF-8, or not XML
            self._fail(str(e))
        if conn.closed_by_bot and not getattr(conn, "answered", False):
            conn.answered = True  # the bot ended its stream: the server ends its own
            try:
                conn.send("</stream:stream>")
                conn.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        return more

    def _connection_ended(self, what):
        """The bot closed the connection while the kit waited for `what`."""
        self._take_new()
        try:
            self.proc.wait(2)
        except subprocess.TimeoutExpired:
            pass
        self._check_console()
        if self.state == "stopping":
            self._fail("the bot ended its stream after the stop while waiting for %s" % what)
        self._fail("the bot closed the connection while waiting for %s" % what)

    def _no_connection(self, what):
        if self.state == "dropped":
            self._mistake("the kit dropped the connection and the bot has no other (expect_reconnect "
                          "first), so %s cannot come" % what)
        self._fail("the bot's connection has ended, so %s cannot come" % what)

    def _next(self, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            self._take_new()
            self._check_console()
            if self._pending:
                return self._pending.pop(0)
            if self.conn is None or self.conn.eof:
                self._no_connection(what)
            left = deadline - time.monotonic()
            if left <= 0:
                self._fail("timed out after %g s waiting for %s" % (timeout, what))
            if not self._read(min(left, 0.1)):
                self._take_new()
                if self._pending:
                    return self._pending.pop(0)
                self._connection_ended(what)

    def _pattern(self, pattern):
        try:
            return parse(pattern)
        except (BotTestFailure, ValueError) as e:
            self._mistake("the expected stanza is not one well-formed element: %s" % str(e).split(": ")[0])

    def _send_text(self, text):
        if self.state == "dropped":
            self._mistake("the kit dropped the connection (expect_reconnect first)")
        if self.conn is None or self.conn.eof:
            self._connection_ended("the bot to take %s" % text[:60])
        try:
            self.conn.send(text)
        except OSError:
            self._connection_ended("the bot to take %s" % text[:60])

    # --- steps --------------------------------------------------------------

    def send(self, stanza):
        """The server sends `stanza` (one or more elements) to the bot."""
        self.step = "send %s" % stanza[:60]
        try:
            if not _elements(stanza):
                raise ValueError("holds no element")
        except ValueError as e:
            self._mistake("the stanza to send %s" % ("is " + str(e) if str(e).startswith("not") else e))
        self._send_text(stanza)

    def expect(self, pattern, within=None, partial=False):
        """The next stanza the bot sends matches `pattern`, within `within`
        seconds (the kit's timeout when not given). With partial, the stanza
        needs only to hold the pattern's attributes and children."""
        self.step = "expect %s%s" % ("partial " if partial else "", pattern)
        expected = self._pattern(pattern)
        started = time.monotonic()
        got = self._next(within if within is not None else self.timeout, pattern)
        why = mismatch(expected, parse(got), partial=partial)
        if why:
            self._fail("expected %s\n  came     %s\n  (%s)" % (pattern, got, why))
        if within is not None and time.monotonic() - started > within:
            self._fail("the answer came after %.2f s, more than %g s" % (time.monotonic() - started, within))
        return got

    def expect_unordered(self, patterns, within=None, partial=False):
        """The next len(patterns) stanzas match the patterns, in any order;
        partial is one flag for all, or a list with one for each."""
        partials = list(partial) if isinstance(partial, (list, tuple)) else [partial] * len(patterns)
        self.step = "expect-unordered %s" % " | ".join(
            ("partial " if p else "") + text for p, text in zip(partials, patterns))
        left = [(self._pattern(p), flag) for p, flag in zip(patterns, partials)]
        texts = list(patterns)
        got_all = []
        while left:
            got = self._next(within if within is not None else self.timeout, " or ".join(texts))
            element = parse(got)
            for i, (expected, flag) in enumerate(left):
                if mismatch(expected, element, partial=flag) is None:
                    del left[i]
                    del texts[i]
                    break
            else:
                self._fail("expected one of %s\n  came     %s" % (" | ".join(texts), got))
            got_all.append(got)
        return got_all

    def request(self, method, path, body=b"", headers=None):
        """Sends an HTTP request to the bot's listener (a bot.lua that sets
        BotHttp listens where the kit says); expect_response takes its answer."""
        self.step = "request %s %s" % (method, path)
        if isinstance(body, str):
            body = body.encode()
        call = HttpCall(self.http_port, method, path, body, dict(self.http_headers, **(headers or {})), self.timeout)
        self._http_calls.append(call)
        return call

    def expect_response(self, status, body=None, call=None, within=None):
        """The answer of `call` (the oldest request without one taken, if not
        given) has `status` and, when given, `body` ("*" or "re:PATTERN" as
        for texts; white space around it does not count). What the bot sends meanwhile waits for the next steps.
        Returns the call (status, headers, body)."""
        self.step = "expect-response %d%s" % (status, " " + body if body is not None else "")
        if call is None:
            if not self._http_calls:
                self._mistake("no HTTP request waits for its answer (request first)")
            call = self._http_calls[0]
        if call in self._http_calls:
            self._http_calls.remove(call)
        limit = within if within is not None else self.timeout
        deadline = time.monotonic() + limit
        while not call.done:
            if time.monotonic() > deadline:
                self._fail("no answer to %s within %g s" % (call.what, limit))
            if self.conn is not None and not self.conn.eof:
                self._read(0.02)
            else:
                time.sleep(0.02)
            self._check_console()
        self._take_new()
        self._check_console()
        if call.error is not None:
            self._fail("%s got no answer: %s" % (call.what, call.error))
        if call.status != status or (body is not None and not _value_matches(body.strip(), call.body.strip())):
            self._fail("%s: expected %d %s\n  came     %d %s" % (call.what, status, body if body is not None else "",
                                                                call.status, call.body))
        return call

    def expect_http(self, method, path, within=None):
        """The bot asks the kit's HTTP server (http=True) `method` `path`;
        returns the request (an HttpRecord)."""
        self.step = "expect-http %s %s" % (method, path)
        if self.http is None:
            self._mistake("expect-http needs the kit's HTTP server: run_bot(..., http=True)")
        try:
            record = self.http.wait_for(method, path, within if within is not None else self.timeout)
        except BotTestFailure as e:
            self._check_console()
            self._fail(str(e))
        self._check_console()
        return record

    def ignore(self, kind):
        """Passes over every stanza of this kind (message, presence, iq) from now on."""
        self.step = "ignore %s" % kind
        if kind not in KINDS:
            self._mistake("only message, presence and iq can be ignored")
        self.ignored.add(kind)

    def sync(self, timeout=None):
        """Waits until the bot has handled everything sent so far. The kit asks
        for the component's items (disco#items), which the program answers
        itself: onIq never sees it, and its answer never reaches a step."""
        self.step = "sync"
        self._sync(timeout)

    def _sync(self, timeout=None):
        conn = self.conn
        if self.state != "connected" or conn is None:
            self._no_connection("an answer")
        conn._sync_count += 1
        mark = "kit-sync-%d" % conn._sync_count
        self._send_text("<iq type='get' id='%s' from='kit@localhost' to='%s'>"
                        "<query xmlns='http://jabber.org/protocol/disco#items'/></iq>" % (mark, self.domain))
        deadline = time.monotonic() + (timeout or self.timeout)
        scanned = conn._cursor
        while True:
            if any(("id='%s'" % mark) in e for e in conn.received[scanned:]):
                break
            scanned = len(conn.received)
            left = deadline - time.monotonic()
            if left <= 0:
                self._check_console()
                self._fail("the bot did not catch up within %g s" % (timeout or self.timeout))
            if not self._read(min(left, 0.1)):
                self._connection_ended("the bot to catch up")
        self._take_new()
        self._check_console()

    def expect_nothing(self):
        """The bot has sent nothing that no step took (checked after a sync)."""
        if self.state == "connected":
            self.sync()
        self.step = "expect-none"
        if self.state == "stopping":
            self._read_to_end(self.timeout, "after the stop")
        self._take_new()
        if self._pending:
            self._fail("the bot sent %s, which no step expects" % self._pending[0])

    def wait(self, seconds):
        """Lets real time pass; what the bot sends meanwhile waits for the next step."""
        self.step = "wait %gs" % seconds
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            left = max(deadline - time.monotonic(), 0)
            if self.conn is not None and not self.conn.eof:
                self._read(min(0.1, left))
            else:
                time.sleep(min(0.1, left))
            self._check_console()
        self._take_new()
        self._check_console()

    def advance(self, seconds):
        """Moves the bot's virtual clock `seconds` forward (a run with
        clock=True): its timers due meanwhile run, in time order, and what they
        send waits for the next steps. Returns the virtual seconds elapsed."""
        self.step = "advance %ss" % _seconds_text(seconds)
        if self._clock is None:
            self._mistake("advance needs the virtual clock: run_bot(..., clock=True), or --clock "
                          "(a scenario with an advance step has it)")
        if not seconds >= 0:
            self._mistake("the clock only goes forward")
        if self.state in ("stopping", "ending", "ended"):
            self._mistake("the bot is stopping: its clock moves no more")
        try:
            self._clock.sendall(("advance %s\n" % _seconds_text(seconds)).encode())
        except OSError:
            self._check_console()
            self._fail("the bot's clock socket is closed")
        answer = b""
        deadline = time.monotonic() + self.timeout
        while not answer.endswith(b"\n"):
            # What the bot sends meanwhile is read, so that it never waits on a full socket.
            watched = [self._clock] + ([self.conn.sock] if self.conn is not None and not self.conn.eof else [])
            ready, _, _ = select.select(watched, [], [], 0.05)
            if self._clock in ready:
                data = self._clock.recv(4096)
                if not data:
                    self._check_console()
                    self._fail("the bot closed its clock socket")
                answer += data
            elif ready:
                self._read(0)
            self._check_console()
            if time.monotonic() > deadline:
                self._fail("the bot did not answer the clock within %g s (a componentbot without the test "
                           "clock does not read COMPONENTBOT_TEST_CLOCK)" % self.timeout)
        line = answer.decode("utf-8", "replace").strip()
        word, _, value = line.partition(" ")
        if word == "error":
            self._fail("the bot's clock refused %r: %s" % ("advance %s" % _seconds_text(seconds), value))
        try:
            now = float(value) if word == "at" else None
        except ValueError:
            now = None
        if now is None:
            self._fail("the bot's clock answered %r, not 'at SECONDS'" % line)
        if abs(now - (self.clock_time + seconds)) > 1e-3:
            self._fail("the bot's clock is at %s s, expected %s s" % (value, _seconds_text(self.clock_time + seconds)))
        self.clock_time = now
        if self.state == "connected":
            self._sync()  # what the timers sent, in order, before the steps go on
        self._take_new()
        self._check_console()
        return now

    # --- the bot's IQ requests -------------------------------------------------

    def _request(self, namespace, within=None):
        """The last IQ request of the bot in `namespace` (its first child's)
        that the kit has not answered, waited for when none has come yet."""
        timeout = within if within is not None else self.timeout
        deadline = time.monotonic() + timeout
        while True:
            self._take_new()
            self._check_console()
            for element in reversed(self._requests):
                if len(element) and element[0].tag.startswith("{%s}" % namespace):
                    return element
            if self.conn is None or self.conn.eof:
                self._no_connection("an IQ request in %s" % namespace)
            left = deadline - time.monotonic()
            if left <= 0:
                self._fail("no IQ request in %s came within %g s" % (namespace, timeout))
            if not self._read(min(left, 0.1)):
                self._connection_ended("an IQ request in %s" % namespace)

    def _answer(self, namespace, build, sender):
        request = self._request(namespace)
        self._requests.remove(request)
        to = request.get("from", "")
        sender = sender if sender is not None else request.get("to", "")
        attributes = "type='%%s' id='%s' from='%s' to='%s'" % tuple(
            _xml_attribute(v) for v in (request.get("id", ""), sender, to))
        text = build(attributes)
        self._send_text(text)
        return text

    def answer(self, namespace, payload="", sender=None):
        """Answers the bot's last unanswered IQ request in `namespace` with a
        result carrying `payload` (XML, may be empty): its id, from the
        address it went to (or `sender`), to the address it came from.
        Returns the answer sent."""
        self.step = "answer %s" % namespace
        if payload:
            try:
                _elements(payload)
            except ValueError as e:
                self._mistake("the payload is %s" % e)
        return self._answer(namespace, lambda attributes: "<iq %s>%s</iq>" % (attributes % "result", payload), sender)

    def answer_error(self, namespace, condition, kind="cancel", sender=None):
        """Answers the same with an error of the defined `condition`
        (item-not-found, ...) and error type `kind`."""
        self.step = "answer-error %s %s" % (namespace, condition)
        if not re.fullmatch(r"[a-z][a-z-]*", condition or ""):
            self._mistake("%r is not a stanza error condition (item-not-found, ...)" % condition)
        if kind not in ("auth", "cancel", "continue", "modify", "wait"):
            self._mistake("%r is not an error type (auth, cancel, continue, modify, wait)" % kind)
        return self._answer(namespace, lambda attributes: "<iq %s><error type='%s'><%s xmlns='%s'/></error></iq>"
                            % (attributes % "error", kind, condition, STANZA_ERRORS), sender)

    def time_out(self, namespace, seconds=IQ_TIMEOUT):
        """Leaves the bot's last unanswered IQ request in `namespace`
        unanswered and moves the virtual clock `seconds` on (the program's
        default timeout unless given), so that it times out. A later answer()
        still answers it: a late answer, which goes to onIq."""
        self.step = "time-out %s" % namespace
        if self._clock is None:
            self._mistake("time-out needs the virtual clock: run_bot(..., clock=True), or --clock "
                          "(a scenario with a time-out step has it)")
        self._request(namespace)  # there is one to time out
        return self.advance(seconds)

    def disconnect(self, how="close", condition="system-shutdown", text=None):
        """The server drops the connection: 'close' (it ends the stream),
        'reset' (a TCP reset) or 'stream-error' (a stream error of the
        given condition, with an optional text). Then the bot exits
        (expect_exit) or, with BotReconnect = true, connects again
        (expect_reconnect)."""
        self.step = "disconnect %s" % (how if how != "stream-error" else "%s %s" % (how, condition))
        if how not in ("close", "reset", "stream-error"):
            self._mistake("a connection is dropped by close, reset or stream-error")
        if how == "stream-error" and not re.fullmatch(r"[a-z][a-z-]*", condition or ""):
            self._mistake("%r is not a stream error condition (conflict, system-shutdown, ...)" % condition)
        if self.state != "connected":
            self._mistake("there is no connection to drop")
        self._take_new()
        self._check_console()
        conn = self.conn
        conn.answered = True  # the kit ends the stream itself
        try:
            if how == "close":
                conn.send("</stream:stream>")
                conn.sock.shutdown(socket.SHUT_WR)
            elif how == "stream-error":
                inner = ("<text xmlns='%s'>%s</text>" % (STREAM_ERRORS, text)) if text else ""
                conn.send("<stream:error><%s xmlns='%s'/>%s</stream:error></stream:stream>"
                          % (condition, STREAM_ERRORS, inner))
            if how != "reset":
                deadline = time.monotonic() + self.timeout
                while self._read(min(0.1, max(deadline - time.monotonic(), 0))):
                    if time.monotonic() > deadline:
                        self._fail("the bot did not close its side within %g s" % self.timeout)
                self._take_new()
        except OSError:
            pass
        if how == "reset":
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        conn.sock.close()
        self.conn = None
        self.state = "dropped"
        self._check_console()

    def expect_reconnect(self, within=None):
        """The bot connects again (after a disconnect step): the kit accepts
        and performs the handshake, and onConnect runs again."""
        self.step = "expect-reconnect"
        if self.state == "connected" and not self.conn.eof:
            self._mistake("the connection is still up (drop it with a disconnect step first)")
        if self.state == "stopping":
            self._mistake("the bot is stopping")
        if self.conn is not None:
            self.conn.sock.close()
            self.conn = None
        self.state = "dropped"
        self._accept(within if within is not None else self.timeout, "reconnect")
        self._check_console()

    def reload(self, file=None):
        """Reloads the bot's script with SIGHUP, as `systemctl reload` does:
        bot.lua again, or `file` of the bot's directory in its place. Returns
        once the bot has printed "Reloaded bot.lua."; fails on "Reload failed"."""
        self.step = "reload" + (" " + file if file else "")
        if self.state in ("stopping", "ended"):
            self._mistake("the bot is stopping already")
        if file:
            source = os.path.join(self.dir, file)
            if not os.path.isfile(source):
                raise BadStep("step %s: there is no %s in the bot's directory" % (self.step, file))
            shutil.copyfile(source, os.path.join(self.workdir, "script.lua"))
        self._take_new()
        self._check_console()
        done = sum(1 for line in self._console if line.startswith(("Reloaded bot.lua.", "Reload failed: ")))
        self.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + self.timeout
        while True:
            outcomes = [line for line in self._console if line.startswith(("Reloaded bot.lua.", "Reload failed: "))]
            if len(outcomes) > done:
                break
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self._check_console()
                self._fail("the bot did not reload within %g s" % self.timeout)
            if self.conn is not None and not self.conn.eof:
                self._read(0.05)
            else:
                time.sleep(0.05)
        self._take_new()
        if outcomes[done].startswith("Reload failed: "):
            self._fail("the bot did not reload: " + outcomes[done])
        self._check_console()

    def stop(self):
        """Stops the bot with SIGTERM: onStop runs, and what it sends can be
        expected; then expect_exit (or the end of the test) waits for the exit."""
        self.step = "stop"
        if self.state in ("stopping", "ended"):
            self._mistake("the bot is stopping already")
        self._take_new()
        self._check_console()
        self.proc.send_signal(signal.SIGTERM)
        self.state = "stopping"

    def expect_exit(self, status=0, within=None):
        """The bot exits with `status`, having sent nothing that no step
        expects: after stop(), after a disconnect, or by itself."""
        self.step = "expect-exit %d" % status
        self._await_exit(within if within is not None else self.timeout, status)

    def _read_to_end(self, timeout, when=""):
        """Reads until the bot closes the connection."""
        deadline = time.monotonic() + timeout
        while self.conn is not None and not self.conn.eof:
            if not self._read(min(0.1, max(deadline - time.monotonic(), 0))):
                break
            self._take_new()
            self._check_console()
            if time.monotonic() > deadline:
                self._fail("the bot did not close the connection within %g s %s" % (timeout, when))
        self._take_new()

    def _await_exit(self, timeout, status=0):
        deadline = time.monotonic() + timeout
        when = "after the stop" if self.state == "stopping" else ""
        self.state = "ending"  # an exit is what the kit waits for now
        self._read_to_end(timeout, when)
        try:
            self.proc.wait(max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            self._fail("the bot did not exit within %g s" % timeout)
        self._reader.join(2)
        self._check_console()
        if self._pending:
            self._fail("the bot sent %s, which no step expects" % self._pending[0])
        if self.proc.returncode != status:
            self._fail("the bot %s, expected status %d" % (_exit_text(self.proc.returncode), status))
        self.finished = True
        self.state = "ended"
        self._stop()

    def close(self):
        """Ends the run: ends the stream (or, after stop(), waits for the
        exit), checks that nothing was left unexpected and that the bot exits
        with status 0. A bot that reconnects (BotReconnect = true) is stopped
        with SIGTERM once it tries to."""
        if self.finished:
            return
        try:
            if self.state == "stopping":
                self.step = "close"
                self._await_exit(self.timeout)
                return
            self.expect_nothing()
            if self._http_calls:
                self.step = "close"
                self._fail("the answer to HTTP %s was not expected by any step" % self._http_calls[0].what)
            self.step = "close"
            if self.state == "connected":
                self.conn.answered = True
                try:
                    self.conn.send("</stream:stream>")
                    self.conn.sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                self.state = "ending"
                self._read_to_end(self.timeout, "after the stream ended")
            self.state = "ending"
            if self._reconnects():
                self.proc.send_signal(signal.SIGTERM)  # it would connect again, now or after a wait
            elif self._reconnect_attempt(self.timeout):
                # Stopped as it connects again: the attempt is closed at once,
                # so that the stop does not wait for a stream end.
                attempt, _ = self._listener.accept()
                self.proc.send_signal(signal.SIGTERM)
                attempt.close()
            self._await_exit(self.timeout)
        finally:
            self._stop()

    def _stop(self):
        self.finished = True
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for s in (self.conn.sock if self.conn is not None else None, self._listener, self._clock):
            if s is not None:
                s.close()
        if self.http is not None:
            self.http.close()
            self.http = None
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
        else:
            self._stop()


def run_bot(bot_dir, **kw):
    """Starts componentbot on the bot in `bot_dir` (its bot.lua and whatever
    it requires); see BotRun for the keywords (env, domain, secret, binary,
    timeout, clock, store: values to seed the run's fresh store with, http:
    the kit's own HTTP server for the bot's requests)."""
    return BotRun(bot_dir, **kw)


# --- scenario files --------------------------------------------------------------

SCENARIO_HELP = """\
A scenario file holds one step a line; blank lines and lines starting with
'#' are skipped. Stanzas are compared as XML ("*" and "re:PATTERN" as an
attribute value or text), and every stanza the bot sends must be expected.
DURATION is a number of seconds, written 2, 0.5, 2s, 500ms, 10m or 1h.

  send XML                     the server sends this stanza to the bot
  expect XML                   the next stanza from the bot matches XML
  expect partial XML           ... holds at least XML's attributes and
                               children (in any order) and its texts
  expect-within DURATION XML   the same, and it comes that soon (partial too)
  expect-unordered XML         one of a set: consecutive expect-unordered
                               lines match the next stanzas in any order
  expect-none                  the bot sent nothing more (checked after a sync)
  ignore KIND                  pass over every message, presence or iq from now on
  sync                         waits until the bot has handled everything sent
  wait DURATION                lets real time pass
  advance DURATION             moves the bot's virtual clock forward: its timers
                               due meanwhile run (a scenario with this step runs
                               on the virtual clock, where timers never fire by
                               real time)
  answer NS [XML]              answers the bot's last unanswered IQ request
                               whose first child is in namespace NS: a result
                               with its id, from where it went, with XML as
                               payload (none unless given)
  answer-error NS CONDITION [TYPE]
                               the same with an error of that condition
                               (item-not-found, ...), of TYPE (cancel)
  time-out NS [DURATION]       leaves that request unanswered and advances the
                               clock DURATION (30s, the program's default) so
                               that it times out (the virtual clock, as advance)
  disconnect [HOW]             the server drops the connection: close (it ends
                               the stream, the default), reset (a TCP reset),
                               or stream-error [CONDITION] (system-shutdown
                               unless given)
  expect-reconnect             the bot connects again (BotReconnect = true); the
                               kit accepts it and onConnect runs again
  request METHOD PATH [BODY]   an HTTP request to the bot's listener (a bot that
                               sets BotHttp listens where the kit says)
  request-header NAME: VALUE   every later request step sends this header
  expect-response STATUS [BODY]
                               the oldest request without an answer taken is
                               answered STATUS (and BODY: "*" or "re:PATTERN")
  reload [FILE]                SIGHUP: the bot loads bot.lua again, or FILE of
                               its directory in its place; the step fails on
                               "Reload failed"
  http PATH STATUS [TEXT]      the kit's HTTP server answers PATH with STATUS
                               and TEXT from now on (a path without an answer
                               gets 404); {http} in any step stands for the
                               server's address, http://127.0.0.1:PORT
  http PATH after DURATION STATUS [TEXT]
                               ... after that long
  http PATH fail close|reset   ... by ending the connection without an answer
  expect-http METHOD PATH      the bot asks the kit's HTTP server METHOD PATH
  stop                         SIGTERM: onStop runs, expect what it sends
  store KEY JSON               writes JSON under KEY into the run's store (each
                               run has a fresh one, whatever BotStore says)
  expect-stored KEY JSON       once the bot has handled everything sent, JSON is
                               what it has kept under KEY (null: nothing)
  expect-exit [STATUS]         the bot exits with STATUS (0 unless given)

At the end the server ends the stream (a bot that reconnects is then stopped
with SIGTERM); the scenario passes when the bot exits with status 0, without
an error line, having sent nothing unexpected. The kit runs the bot on a
server of its own, whatever bot.lua sets: the domain bot.localhost (--domain),
BotPass replaced by the kit's secret (--secret).
"""

UNITS = {"ms": 0.001, "s": 1, "m": 60, "h": 3600}


def duration(text):
    """Seconds from 2, 0.5, 2s, 500ms, 10m or 1h; ValueError otherwise."""
    found = re.fullmatch(r"(\d+(?:\.\d*)?|\.\d+)(ms|s|m|h)?", text)
    if not found:
        raise ValueError("%r is not a duration (write 2, 0.5, 2s, 500ms, 10m or 1h)" % text)
    return float(found.group(1)) * UNITS[found.group(2) or "s"]


def _stanza_argument(text, what):
    partial = text.startswith("partial ")
    if partial:
        text = text[len("partial "):].lstrip()
    if not text.startswith("<"):
        raise ValueError("%s needs a stanza (XML), got %r" % (what, text))
    try:
        elements = _elements(text)
    except ValueError as e:
        raise ValueError("the stanza is %s" % e) from None
    if len(elements) != 1:
        raise ValueError("%s needs one element, got %d" % (what, len(elements)))
    return partial, text


def _scenario_step(word, rest):
    """The arguments of one step, checked; ValueError with the reason."""
    if word == "send":
        if not rest.startswith("<"):
            raise ValueError("send needs a stanza (XML), got %r" % rest)
        try:
            _elements(rest)
        except ValueError as e:
            raise ValueError("the stanza is %s" % e) from None
        return (rest,)
    if word in ("expect", "expect-unordered"):
        return _stanza_argument(rest, word)
    if word == "expect-within":
        seconds, _, pattern = rest.partition(" ")
        return (duration(seconds),) + _stanza_argument(pattern.strip(), word)
    if word in ("wait", "advance"):
        return (duration(rest),)
    if word == "ignore":
        if rest not in KINDS:
            raise ValueError("ignore takes message, presence or iq, got %r" % rest)
        return (rest,)
    if word == "disconnect":
        how, _, condition = rest.partition(" ")
        how = how or "close"
        if how not in ("close", "reset", "stream-error") or (condition and how != "stream-error"):
            raise ValueError("disconnect takes close, reset or stream-error CONDITION, got %r" % rest)
        if condition and not re.fullmatch(r"[a-z][a-z-]*", condition):
            raise ValueError("%r is not a stream error condition" % condition)
        return (how, condition or "system-shutdown")
    if word in ("answer", "answer-error", "time-out"):
        namespace, _, rest = rest.partition(" ")
        rest = rest.strip()
        if not namespace or namespace.startswith("<"):
            raise ValueError("%s needs the namespace of the request, got %r" % (word, namespace))
        if word == "answer":
            if rest:
                if not rest.startswith("<"):
                    raise ValueError("the payload of answer is XML, got %r" % rest)
                try:
                    _elements(rest)
                except ValueError as e:
                    raise ValueError("the payload is %s" % e) from None
            return (namespace, rest)
        if word == "time-out":
            return (namespace, duration(rest) if rest else IQ_TIMEOUT)
        condition, _, kind = rest.partition(" ")
        kind = kind.strip() or "cancel"
        if not re.fullmatch(r"[a-z][a-z-]*", condition):
            raise ValueError("answer-error needs a stanza error condition (item-not-found, ...), got %r" % condition)
        if kind not in ("auth", "cancel", "continue", "modify", "wait"):
            raise ValueError("%r is not an error type (auth, cancel, continue, modify, wait)" % kind)
        return (namespace, condition, kind)
    if word == "expect-exit":
        if rest and not re.fullmatch(r"\d+", rest):
            raise ValueError("expect-exit takes a status, a whole number, got %r" % rest)
        return (int(rest or 0),)
    if word == "request":
        parts = rest.split(" ", 2)
        if len(parts) < 2 or not re.fullmatch(r"[A-Z]+", parts[0]) or not parts[1].startswith("/"):
            raise ValueError("request takes METHOD /PATH [BODY], got %r" % rest)
        return (parts[0], parts[1], parts[2] if len(parts) > 2 else "")
    if word == "request-header":
        name, colon, value = rest.partition(":")
        if not colon or not re.fullmatch(r"[A-Za-z0-9-]+", name):
            raise ValueError("request-header takes NAME: VALUE, got %r" % rest)
        return (name, value.strip())
    if word == "expect-response":
        status, _, body = rest.partition(" ")
        if not re.fullmatch(r"[1-5]\d\d", status):
            raise ValueError("expect-response takes a status from 100 to 599, got %r" % status)
        return (int(status), body or None)
    if word == "reload":
        if rest and (os.path.isabs(rest) or ".." in rest.split("/")):
            raise ValueError("reload takes a file of the bot's directory, got %r" % rest)
        return (rest or None,)
    if word in ("store", "expect-stored"):
        key, _, text = rest.partition(" ")
        try:
            value = json.loads(text)
        except ValueError:
            raise ValueError("%s needs a key and a value in JSON, got %r" % (word, rest)) from None
        if not key:
            raise ValueError("%s needs a key and a value in JSON, got %r" % (word, rest))
        return (key, value)
    if word == "http":
        found = re.fullmatch(r"(/\S*)\s+(?:fail\s+(close|reset)|(?:after\s+(\S+)\s+)?(\d{3})(?:\s+(.*))?)", rest)
        if not found:
            raise ValueError("http takes PATH STATUS [TEXT], PATH after DURATION STATUS [TEXT] or "
                             "PATH fail close|reset, got %r" % rest)
        path, fail, delay, status, text = found.groups()
        return (path, int(status or 0), text or "", duration(delay) if delay else 0, fail)
    if word == "expect-http":
        found = re.fullmatch(r"([A-Z]+)\s+(/\S*)", rest)
        if not found:
            raise ValueError("expect-http takes METHOD PATH, got %r" % rest)
        return found.groups()
    if word in ("expect-none", "sync", "expect-reconnect", "stop"):
        if rest:
            raise ValueError("%s takes nothing, got %r" % (word, rest))
        return ()
    raise ValueError("unknown step %r" % word)


def load_scenario(path):
    """The steps of a scenario file as (line number, text, step, arguments);
    BadStep names the first line the kit cannot play."""
    steps = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if line and not line.startswith("#"):
                word, _, rest = line.partition(" ")
                try:
                    steps.append((number, line, word, _scenario_step(word, rest.strip())))
                except ValueError as e:
                    raise BadStep("scenario error at line %d (%s): %s" % (number, line[:60], e)) from None
    return steps


def play(path, bot_dir=None, echo=print, clock=None, **kw):
    """Plays the scenario file at `path` against the bot in `bot_dir` (the
    scenario's directory unless given); raises BotTestFailure when it fails.
    The virtual clock is on when the scenario has an advance step, or clock=True."""
    steps = load_scenario(path)
    if clock is None:
        clock = any(word in ("advance", "time-out") for _, _, word, _ in steps)
    http = any(word in ("http", "expect-http") or "{http}" in line for _, line, word, _ in steps)
    bot = run_bot(bot_dir or os.path.dirname(os.path.abspath(path)), clock=clock, http=http, **kw)

    def filled(args):  # {http} stands for the kit's HTTP server
        if bot.http is None:
            return args
        return tuple(a.replace("{http}", bot.http.url) if isinstance(a, str) else a for a in args)

    try:
        i = 0
        while i < len(steps):
            number, line, word, args = steps[i]
            args = filled(args)
            echo("line %d: %s" % (number, line))
            bot.where = "line %d, " % number
            if word == "send":
                bot.send(*args)
            elif word == "expect":
                bot.expect(args[1], partial=args[0])
            elif word == "expect-within":
                bot.expect(args[2], within=args[0], partial=args[1])
            elif word == "expect-unordered":
                group = [args]
                while i + 1 < len(steps) and steps[i + 1][2] == "expect-unordered":
                    i += 1
                    group.append(filled(steps[i][3]))
                bot.expect_unordered([pattern for _, pattern in group], partial=[p for p, _ in group])
            elif word == "expect-none":
                bot.expect_nothing()
            elif word == "ignore":
                bot.ignore(*args)
            elif word == "sync":
                bot.sync()
            elif word == "wait":
                bot.wait(*args)
            elif word == "advance":
                bot.advance(*args)
            elif word == "answer":
                bot.answer(*args)
            elif word == "answer-error":
                bot.answer_error(*args)
            elif word == "time-out":
                bot.time_out(*args)
            elif word == "disconnect":
                bot.disconnect(*args)
            elif word == "expect-reconnect":
                bot.expect_reconnect()
            elif word == "request":
                bot.request(*args)
            elif word == "request-header":
                bot.http_headers[args[0]] = args[1]
            elif word == "expect-response":
                bot.expect_response(*args)
            elif word == "reload":
                bot.reload(*args)
            elif word == "stop":
                bot.stop()
            elif word == "expect-exit":
                bot.expect_exit(*args)
            elif word == "store":
                bot.seed({args[0]: args[1]})
            elif word == "expect-stored":
                bot.expect_stored(*args)
            elif word == "http":
                bot.http.answer(args[0], args[1], args[2], delay=args[3], fail=args[4])
            elif word == "expect-http":
                bot.expect_http(*args)
            i += 1
        bot.where = "at the end, "
        bot.close()
    except BaseException:
        bot._stop()
        raise


def main(argv=None):
    parser = argparse.ArgumentParser(description="Plays a scenario against a bot.", epilog=SCENARIO_HELP,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario")
    parser.add_argument("--bot-dir", help="the bot's directory (default: the scenario's)")
    parser.add_argument("--bot", default=DEFAULT_BOT, help="the componentbot binary (default: %(default)s)")
    parser.add_argument("--domain", default=DEFAULT_DOMAIN, help="the component domain of the run (default: %(default)s)")
    parser.add_argument("--secret", default=DEFAULT_SECRET, help="the secret of the run, given to the bot as BotPass")
    parser.add_argument("--timeout", type=float, default=10, help="how long a step waits at most (default: %(default)s s)")
    parser.add_argument("--clock", action="store_true", default=None,
                        help="run on the virtual clock (on anyway for a scenario with an advance step)")
    parser.add_argument("--quiet", action="store_true", help="print only the outcome")
    args = parser.parse_args(argv)
    try:
        play(args.scenario, args.bot_dir, echo=(lambda s: None) if args.quiet else print, binary=args.bot,
             domain=args.domain, secret=args.secret, timeout=args.timeout, clock=args.clock)
    except BadStep as e:
        print("scenario error: %s" % e if not str(e).startswith("scenario error") else str(e))
        return 2
    except BotTestFailure as e:
        print("scenario failed: %s" % e)
        return 1
    except OSError as e:
        print("scenario error: %s" % e)
        return 2
    print("scenario passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
