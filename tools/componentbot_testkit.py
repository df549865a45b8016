#!/usr/bin/python3
"""The test kit for bots: runs componentbot on a bot's directory against a
stand-in server on a port of its own, and checks what the bot sends.

    from componentbot_testkit import run_bot

    with run_bot("examples/echo") as bot:
        bot.send("<message from='alice@localhost/phone' to='bot.localhost' type='chat'><body>Hi</body></message>")
        bot.expect("<message type='chat' to='alice@localhost' from='bot.localhost'><body>Hi</body></message>")

Stanzas are compared as XML: element names, namespaces, attributes (in any
order, with any quotes) and text must be equal, children in order. An
attribute value or a text of "*" matches anything; one of the form
"re:PATTERN" matches when the regular expression matches the whole of it.

Strict by default: every stanza the bot sends must be expected, in order
(ignore() a kind of stanza to pass over it, expect_unordered() for a set).
A run fails on an error line of the bot's console, on an exit the kit did
not ask for, on a sanitizer report, and on a stanza a real server refuses: a
`from` outside the component domain, a stanza without `to`, text that is not
XML 1.0. The failure names the step, what was expected and what came, and
ends with the bot's last console lines.

As a program it plays a scenario file (see --help). Only Python's standard
library is used.
"""

import argparse
import os
import re
import shutil
import socket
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
WRAPPER = "<r xmlns='jabber:component:accept' xmlns:stream='http://etherx.jabber.org/streams'>%s</r>"
ERROR_LINE = re.compile(r"Error running function `[^']*': ")
SANITIZER = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error: |SUMMARY: \w+Sanitizer")


class BotTestFailure(AssertionError):
    """A run of a bot did not go as the test said."""


# --- comparing stanzas ---------------------------------------------------------


def parse(text):
    """One stanza as an element, in the stream's default namespace."""
    try:
        root = ET.fromstring(WRAPPER % text)
    except ET.ParseError as e:
        raise BotTestFailure("not well-formed XML (%s): %s" % (e, text)) from None
    if len(root) != 1:
        raise ValueError("one element expected in %r" % text)
    return root[0]


def _value_matches(expected, got):
    if expected == "*":
        return True
    if expected.startswith("re:"):
        return re.fullmatch(expected[3:], got, re.S) is not None
    return expected == got


def mismatch(expected, got, path=""):
    """Why `got` does not match the pattern `expected` (elements), or None."""
    here = path + "/" + expected.tag.split("}")[-1]
    if expected.tag != got.tag:
        return "%s: element %s expected, got %s" % (here, expected.tag, got.tag)
    if set(expected.attrib) != set(got.attrib):
        return "%s: attributes %s expected, got %s" % (here, sorted(expected.attrib), sorted(got.attrib))
    for name, value in expected.attrib.items():
        if not _value_matches(value, got.attrib[name]):
            return "%s: attribute %s=%r expected, got %r" % (here, name, value, got.attrib[name])
    expected_text, got_text = (expected.text or "").strip(), (got.text or "").strip()
    if not _value_matches(expected_text, got_text) and not (expected_text == "" and len(expected)):
        return "%s: text %r expected, got %r" % (here, expected_text, got_text)
    if len(expected) != len(got):
        return "%s: %d children expected, got %d" % (here, len(expected), len(got))
    for e, g in zip(expected, got):
        why = mismatch(e, g, here)
        if why:
            return why
    return None


def matches(expected_text, got_text):
    """True when the stanza `got_text` matches the pattern `expected_text`."""
    return mismatch(parse(expected_text), parse(got_text)) is None


# --- a run of a bot ------------------------------------------------------------


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BotRun:
    """componentbot on a copy of a bot's directory, talking to the kit."""

    def __init__(self, bot_dir, env=None, domain="bot.localhost", secret=None, binary=None, timeout=10):
        self.domain = domain
        self.timeout = timeout
        self.step = "start"
        self.where = ""  # the scenario line of the step, when a scenario plays
        self.ignored = set()
        self.finished = False
        self._lines = []
        self._partial = ""
        self._pending = []  # stanzas the bot sent that no step has taken yet
        self.workdir = tempfile.mkdtemp(prefix="componentbot-test-")
        self.dir = os.path.join(self.workdir, "bot")
        shutil.copytree(bot_dir, self.dir)
        script = os.path.join(self.dir, "bot.lua")
        with open(script, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        self.secret = secret if secret is not None else fake.secret_of(text)
        # The run's own port and domain go in on the script's first line, so
        # that its line numbers stay; a script that sets them itself wins.
        self.port = _free_port()
        with open(script, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("BotServer = '127.0.0.1'; BotPort = %d; BotDomain = %r; " % (self.port, domain) + text)
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(1)
        self.proc = subprocess.Popen([os.path.abspath(binary or DEFAULT_BOT)], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, **(env or {})))
        self._reader = threading.Thread(target=self._read_console, daemon=True)
        self._reader.start()
        try:
            listener.settimeout(timeout)
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                self._fail("the bot did not connect within %g s" % timeout)
            self.conn = fake.Connection(sock, self.secret, fake.STREAM_ID, lambda line: None)
            try:
                self.conn.handshake(domain, timeout)
            except fake.ScenarioError as e:
                self._fail(str(e))
        except BaseException:
            self._stop()
            raise
        finally:
            listener.close()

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

    @property
    def _console(self):
        return self._lines + ([self._partial] if self._partial else [])

    @property
    def console(self):
        """The bot's console so far, a line an item."""
        return list(self._console)

    def _fail(self, why):
        time.sleep(0.1)  # the last console lines
        tail = "\n".join("    " + line for line in self._console[-15:])
        self._stop()
        raise BotTestFailure("%sstep %s: %s\n  the bot's console ends:\n%s" % (self.where, self.step, why, tail))

    def _check_console(self):
        for line in self._console:
            if ERROR_LINE.search(line):
                self._fail("the bot reported an error: " + line[ERROR_LINE.search(line).start():])
            if SANITIZER.search(line):
                self._fail("sanitizer report: " + line)
        if self.proc.poll() is not None and not self.finished:
            self._fail("the bot exited (status %d) before the test ended" % self.proc.returncode)

    # --- what the bot sends -------------------------------------------------

    def _check_stanza(self, text):
        """What a real server would refuse."""
        try:
            element = parse(text)
        except BotTestFailure as e:
            self._fail("the bot sent text that is not XML 1.0: %s" % e)
        kind = element.tag.split("}")[-1]
        if kind not in ("message", "presence", "iq"):
            return
        sender = element.get("from", "")
        host = sender.split("/")[0].split("@")[-1]
        if host != self.domain:
            self._fail("the bot sent from %r, outside its domain %s (a server closes the stream): %s"
                       % (sender, self.domain, text))
        if not element.get("to"):
            self._fail("the bot sent a stanza without 'to' (a server refuses it): %s" % text)

    def _take_new(self):
        while self.conn._cursor < len(self.conn.received):
            text = self.conn.received[self.conn._cursor]
            self.conn._cursor += 1
            if text.startswith("<iq") and "id='kit-sync-" in text:
                continue
            self._check_stanza(text)
            if parse(text).tag.split("}")[-1] in self.ignored:
                continue
            self._pending.append(text)

    def _next(self, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            self._take_new()
            self._check_console()
            if self._pending:
                return self._pending.pop(0)
            left = deadline - time.monotonic()
            if left <= 0:
                self._fail("timed out after %g s waiting for %s" % (timeout, what))
            if not self._read(min(left, 0.1)):
                self._take_new()
                if self._pending:
                    return self._pending.pop(0)
                try:
                    self.proc.wait(2)
                except subprocess.TimeoutExpired:
                    pass
                self._check_console()
                self._fail("the bot closed the connection while waiting for %s" % what)

    def _read(self, timeout):
        try:
            return self.conn.read_some(timeout)
        except fake.ScenarioError as e:  # bytes that are not UTF-8, or not XML
            self._fail(str(e))

    # --- steps --------------------------------------------------------------

    def send(self, stanza):
        """The server sends `stanza` to the bot."""
        self.step = "send %s" % stanza[:60]
        self.conn.send(stanza)

    def expect(self, pattern, within=None):
        """The next stanza the bot sends matches `pattern`, within `within`
        seconds (the kit's timeout when not given)."""
        self.step = "expect %s" % pattern
        expected = parse(pattern)
        started = time.monotonic()
        got = self._next(within if within is not None else self.timeout, pattern)
        why = mismatch(expected, parse(got))
        if why:
            self._fail("expected %s\n  came     %s\n  (%s)" % (pattern, got, why))
        if within is not None and time.monotonic() - started > within:
            self._fail("the answer came after %.2f s, more than %g s" % (time.monotonic() - started, within))
        return got

    def expect_unordered(self, patterns, within=None):
        """The next len(patterns) stanzas match the patterns, in any order."""
        self.step = "expect-unordered %s" % " | ".join(patterns)
        left = [parse(p) for p in patterns]
        texts = list(patterns)
        got_all = []
        while left:
            got = self._next(within if within is not None else self.timeout, " or ".join(texts))
            element = parse(got)
            for i, expected in enumerate(left):
                if mismatch(expected, element) is None:
                    del left[i]
                    del texts[i]
                    break
            else:
                self._fail("expected one of %s\n  came     %s" % (" | ".join(texts), got))
            got_all.append(got)
        return got_all

    def ignore(self, kind):
        """Passes over every stanza of this kind (message, presence, iq) from now on."""
        self.ignored.add(kind)

    def sync(self, timeout=None):
        """Waits until the bot has handled everything sent so far."""
        self.step = "sync"
        self.conn._sync_count += 1
        mark = "kit-sync-%d" % self.conn._sync_count
        self.conn.send("<iq type='get' id='%s' from='kit@localhost' to='%s'><sync xmlns='urn:kit:sync'/></iq>"
                       % (mark, self.domain))
        deadline = time.monotonic() + (timeout or self.timeout)
        while not any(e.startswith("<iq") and ("id='%s'" % mark) in e for e in self.conn.received):
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(min(max(left, 0), 0.1)):
                self._fail("the bot did not catch up")
        self._take_new()
        self._check_console()

    def expect_nothing(self):
        """The bot has sent nothing that no step took (checked after a sync)."""
        self.sync()
        self.step = "expect-none"
        if self._pending:
            self._fail("the bot sent %s, which no step expects" % self._pending[0])

    def wait(self, seconds):
        """Lets time pass (for bots with timers); what the bot sends meanwhile waits for the next step."""
        self.step = "wait %g" % seconds
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._read(min(0.1, max(deadline - time.monotonic(), 0)))
        self._take_new()
        self._check_console()

    def close(self):
        """Ends the stream and checks that nothing was left unexpected."""
        if self.finished:
            return
        try:
            self.expect_nothing()
            self.step = "close"
            self.finished = True
            self.conn.close("close")
            try:
                self.proc.wait(self.timeout)
            except subprocess.TimeoutExpired:
                self._fail("the bot did not exit after the stream ended")
            self._reader.join(2)
            self._check_console()
        finally:
            self._stop()

    def _stop(self):
        self.finished = True
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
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
    timeout)."""
    return BotRun(bot_dir, **kw)


# --- scenario files --------------------------------------------------------------

SCENARIO_HELP = """\
A scenario file holds one step a line; blank lines and lines starting with
'#' are skipped. Stanzas are compared as XML ("*" and "re:PATTERN" as an
attribute value or text), and every stanza the bot sends must be expected:

  send XML               the server sends this stanza to the bot
  expect XML             the next stanza from the bot matches XML
  expect-within S XML    the same, and it comes within S seconds
  expect-unordered XML   one of a set: consecutive expect-unordered lines
                         match the next stanzas in any order
  expect-none            the bot sent nothing more (checked after a sync)
  ignore KIND            pass over every message, presence or iq from now on
  sync                   waits until the bot has handled everything sent
  wait SECONDS           lets time pass (for timers)

At the end the server ends the stream; the scenario passes when the bot then
exits without an error line, having sent nothing unexpected.
"""


def play(path, bot_dir=None, echo=print, **kw):
    steps = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if line and not line.startswith("#"):
                word, _, rest = line.partition(" ")
                steps.append((number, word, rest.strip()))
    bot = run_bot(bot_dir or os.path.dirname(os.path.abspath(path)), **kw)
    try:
        i = 0
        while i < len(steps):
            number, word, rest = steps[i]
            echo("line %d: %s %s" % (number, word, rest))
            bot.where = "line %d, " % number
            if word == "send":
                bot.send(rest)
            elif word == "expect":
                bot.expect(rest)
            elif word == "expect-within":
                seconds, _, pattern = rest.partition(" ")
                bot.expect(pattern.strip(), within=float(seconds))
            elif word == "expect-unordered":
                group = [rest]
                while i + 1 < len(steps) and steps[i + 1][1] == "expect-unordered":
                    i += 1
                    group.append(steps[i][2])
                bot.expect_unordered(group)
            elif word == "expect-none":
                bot.expect_nothing()
            elif word == "ignore":
                bot.ignore(rest)
            elif word == "sync":
                bot.sync()
            elif word == "wait":
                bot.wait(float(rest))
            else:
                raise BotTestFailure("line %d: unknown step %r" % (number, word))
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
    parser.add_argument("--bot", default=DEFAULT_BOT, help="the componentbot binary")
    parser.add_argument("--domain", default="bot.localhost")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args(argv)
    try:
        play(args.scenario, args.bot_dir, echo=(lambda s: None) if args.quiet else print, binary=args.bot,
             domain=args.domain)
    except BotTestFailure as e:
        print("scenario failed: %s" % e)
        return 1
    print("scenario passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
