# The test kit for bot authors: XML matching, strictness, every kind of
# failure it promises to catch and say, the bots it must run, and its steps
# for connections, stops and time.
import os
import socket
import threading

import pytest

from conftest import BOT, ROOT  # noqa: F401  (puts tools/ on the path)

import componentbot_testkit as kit  # noqa: E402

pytest_plugins = ["componentbot_pytest", "pytester"]

HELLO = "<message from='alice@localhost/phone' to='bot.localhost' type='chat'><body>Hello!</body></message>"
BYE = HELLO.replace("Hello!", "bye")
REPLY = "<message type='chat' to='alice@localhost' from='bot.localhost'><body>Hello!</body></message>"
ECHO = "function onMessage(e) return {body = e.body} end\n"
XHTML = ("<message to='a@x' from='bot.localhost'><body>Hi there, friend</body><html xmlns='http://jabber.org/protocol/xhtml-im'>"
         "<body xmlns='http://www.w3.org/1999/xhtml'><p>Hi <b>there</b>, friend</p></body></html></message>")
DISCO = ("<iq type='result' id='d1' to='a@b' from='bot.localhost'><query xmlns='http://jabber.org/protocol/disco#info'>"
         "<identity category='component' type='generic' name='componentbot'/>"
         "<feature var='http://jabber.org/protocol/disco#info'/><feature var='urn:xmpp:ping'/>"
         "<feature var='urn:xmpp:time'/></query></iq>")
DISCO_PATTERN = "<iq type='result'><query xmlns='http://jabber.org/protocol/disco#info'>%s</query></iq>"


def write_bot(directory, script, **files):
    (directory / "bot.lua").write_text(script)
    for name, text in files.items():
        (directory / name).write_text(text)
    return str(directory)


@pytest.mark.parametrize("pattern, got, same", [
    ("<message a='1' b='2'/>", '<message b="2" a="1"/>', True),         # any order, any quotes
    ("<message a='*'/>", "<message a='anything'/>", True),
    ("<message a='*'/>", "<message/>", False),                            # * stands for a value, not its absence
    ("<m><body>re:You rolled [1-6]</body></m>", "<m><body>You rolled 4</body></m>", True),
    ("<m><body>re:You rolled [1-6]</body></m>", "<m><body>You rolled 7</body></m>", False),
    ("<m><body>*</body></m>", "<m><body>x</body></m>", True),
    ("<m><a/><b/></m>", "<m><b/><a/></m>", False),                         # children in order
    ("<m><x xmlns='urn:a'/></m>", "<m><x xmlns='urn:b'/></m>", False),      # namespaces count
    ("<m><p:x xmlns:p='urn:a'/></m>", "<m><x xmlns='urn:a'/></m>", True),   # prefixes do not
    ("<m><body>a &amp; b</body></m>", "<m><body>a &#38; b</body></m>", True),
    ("<m><body>a</body></m>", "<m><body>a</body><extra/></m>", False),
    # Mixed content: the text after a child, and the text of an element with children.
    ("<p>Hi <b>there</b>, enemy</p>", "<p>Hi <b>there</b>, friend</p>", False),
    ("<p><b>there</b>, friend</p>", "<p>Hi <b>there</b>, friend</p>", False),
    ("<p>Hi <b>there</b></p>", "<p>Hi <b>there</b>, friend</p>", False),
    ("<p>Hi <b>there</b>, friend</p>", "<p>Hi <b>there</b>, friend</p>", True),
    ("<p>* <b>there</b>re:, (friend|enemy)</p>", "<p>Hi <b>there</b>, friend</p>", True),
    ("<m>\n  <body>x</body>\n</m>", "<m><body>x</body></m>", True),        # white space around text does not count
])
def test_stanzas_are_compared_as_xml(pattern, got, same):
    assert kit.matches(pattern, got) == same


@pytest.mark.parametrize("pattern, same", [
    (DISCO_PATTERN % "<feature var='urn:xmpp:ping'/>", True),
    (DISCO_PATTERN % "<feature var='urn:xmpp:time'/><feature var='urn:xmpp:ping'/>", True),   # any order
    (DISCO_PATTERN % "<feature var='urn:xmpp:last'/>", False),
    (DISCO_PATTERN % "<feature var='urn:xmpp:ping'/><feature var='urn:xmpp:ping'/>", False),  # each its own child
    (DISCO_PATTERN % "<feature var='*'/><feature var='urn:xmpp:ping'/><feature var='*'/>", True),
    (DISCO_PATTERN % "<identity name='re:component.*'/>", True),
    (DISCO_PATTERN % "<identity lang='*'/>", False),                       # an attribute given must be there
    ("<iq type='get'/>", False),
    ("<iq to='*' from='bot.localhost'/>", True),
])
def test_a_partial_expectation_asks_for_at_least_what_it_gives(pattern, same):
    assert kit.matches(pattern, DISCO, partial=True) == same
    assert not kit.matches(pattern, DISCO)


def test_a_bot_passes_and_its_own_modules_load(tmp_path):
    write_bot(tmp_path, "BotPass = 'secret'\nlocal greet = require('greeting')\n"
                        "function onMessage(e) return {body = greet(os.getenv('WHO'))} end\n",
              **{"greeting.lua": "return function(name) return 'Hello, ' .. name end\n"})
    with kit.run_bot(str(tmp_path), env={"WHO": "tester"}, binary=BOT) as bot:
        bot.send(HELLO)
        bot.expect("<message type='chat' to='alice@localhost' from='bot.localhost'><body>Hello, tester</body></message>",
                   within=2)


FAILURES = [
    # (bot.lua after its BotPass line, what the test does after sending HELLO, what the failure says)
    ("function onMessage(e) return {body = 'other'} end",
     lambda b: b.expect(REPLY), "(/message/body: text 'Hello!' expected, got 'other')"),
    ("function onMessage(e) SendMessage('x@y', nil, 'extra') return {body = e.body} end",
     lambda b: b.expect(REPLY), "came     <message to='x@y'"),
    ("function onMessage(e) SendMessage('x@y', nil, 'unasked') end",
     lambda b: b.close(), "which no step expects"),
    ("function onMessage(e) local x = nil .. 'boom' end",
     lambda b: b.expect(REPLY), "the bot reported an error: Error running function `onMessage': bot.lua:2:"),
    ("function onConnect() After(0.1, function() error('late') end) end",
     lambda b: b.wait(0.5), "Error running function `After': bot.lua:2: late"),
    ("function onMessage(e) SendMessage(nil, nil, 'x') return {body = e.body} end",
     lambda b: (b.expect(REPLY), b.close()), "the bot reported an error: Ooops, not passed a string :("),
    ("function onMessage(e) os.exit(3) end",
     lambda b: b.expect(REPLY), "the bot exited with status 3 before the test ended"),
    ("function onMessage(e) if e.body == 'bye' then os.exit(0) end return {body = e.body} end",
     lambda b: (b.expect(REPLY), b.send(BYE), b.close()), "step sync: the bot exited with status 0 before the test ended"),
    ("function onMessage(e) os.execute('kill -KILL $PPID') end",
     lambda b: b.expect(REPLY), "the bot was killed by signal SIGKILL before the test ended"),
    ("function onMessage(e) return {body = e.body, from = 'me@elsewhere.org'} end",
     lambda b: b.expect(REPLY), "outside its domain bot.localhost"),
    ("function onMessage(e) SendStanza(\"<message><body>to nobody</body></message>\") end",
     lambda b: b.expect(REPLY), "a stanza without 'to'"),
    ("function onMessage(e) Sleep(2) return {body = e.body} end",
     lambda b: b.expect(REPLY, within=1), "timed out after 1 s"),
    ("function onMessage(e) SendStanza(%r) end" % XHTML,
     lambda b: b.expect(XHTML.replace(", friend</p>", ", enemy</p>")),
     "(/message/html/body/p: text after <b> ', enemy' expected, got ', friend')"),
    ("function onMessage(e) SendStanza(%r) end" % XHTML,
     lambda b: b.expect(XHTML.replace("<p>Hi ", "<p>"), partial=True), "/message/html/body/p: text ', friend' expected, got 'Hi , friend'"),
    ("function onMessage(e) SendStanza(%r) end" % XHTML,
     lambda b: b.expect("<message><html xmlns='http://jabber.org/protocol/xhtml-im'/><thread/></message>", partial=True),
     "/message: no child matches <thread>"),
    # The bot cannot start: said at once, with Lua's message.
    ("function onMessage(e",
     None, "step start: the bot exited with status 1 before connecting: bot.lua:3: ')' expected near '<eof>'"),
    ("error('no configuration')",
     None, "step start: the bot exited with status 1 before connecting: bot.lua:2: no configuration"),
    ("BotPass = nil",
     None, "before connecting: Please, in the body of the script, set BotJID, BotPass, and BotName!"),
    # Steps for connections and stops that do not hold.
    (ECHO, lambda b: (b.expect(REPLY), b.disconnect("reset"), b.expect_reconnect()),
     "step expect-reconnect: the bot exited with status 0 instead of reconnecting"),
    ("function onStop() SendMessage('alice@localhost', nil, 'leaving') end\n" + ECHO,
     lambda b: (b.expect(REPLY), b.stop(), b.expect_exit(0)), "which no step expects"),
    (ECHO, lambda b: (b.expect(REPLY), b.stop(), b.expect_exit(3)),
     "step expect-exit 3: the bot exited with status 0, expected status 3"),
    (ECHO, lambda b: (b.expect(REPLY), b.disconnect("close"), b.expect(REPLY)),
     "the kit dropped the connection and the bot has no other (expect_reconnect first)"),
    # The test's own mistakes, said as such.
    (ECHO, lambda b: b.send("<message><body>x</message>"),
     "step send <message><body>x</message>: the stanza to send is not well-formed XML (mismatched tag"),
    (ECHO, lambda b: b.expect("<message><body>x</message>"), "the expected stanza is not one well-formed element"),
    (ECHO, lambda b: b.ignore("messages"), "only message, presence and iq can be ignored (a mistake in the test"),
    (ECHO, lambda b: b.advance(60), "advance needs the virtual clock: run_bot(..., clock=True)"),
]


@pytest.mark.parametrize("script, act, why", FAILURES, ids=[
    "wrong stanza", "unexpected stanza first", "unexpected stanza left", "callback error", "timer error",
    "bad first argument", "unexpected exit", "exit after the last expectation", "killed by a signal",
    "from outside the domain", "no to", "too late", "text after a child", "text of an element with children",
    "partial: a child missing", "syntax error", "main chunk raises", "no BotPass", "no reconnection",
    "onStop sends the unexpected", "another exit status", "no connection after a drop", "malformed send",
    "malformed expectation", "unknown kind", "advance without the clock"])
def test_each_failure_is_caught_and_said(tmp_path, script, act, why):
    bot = None
    with pytest.raises(kit.BotTestFailure) as failure:
        bot = kit.run_bot(write_bot(tmp_path, "BotPass = 'secret'\n" + script + "\n"), binary=BOT, timeout=5)
        bot.send(HELLO)
        act(bot)
        bot.close()
    if bot is not None:
        bot._stop()
    text = str(failure.value)
    assert why in text, text
    assert text.startswith("step ") and "the bot's console ends:" in text


@pytest.mark.parametrize("code, why", [
    ("exit 3", "step close: the bot exited with status 3, expected status 0"),
    ("kill -KILL $$", "step close: the bot was killed by signal SIGKILL, expected status 0"),
])
def test_the_exit_after_the_stream_ends_is_checked(tmp_path, code, why):
    # A binary that ends otherwise once the real one has exited cleanly.
    wrapper = tmp_path / "componentbot"
    wrapper.write_text("#!/bin/sh\n'%s'\n%s\n" % (os.path.abspath(BOT), code))
    wrapper.chmod(0o755)
    (tmp_path / "bot").mkdir()
    bot = kit.run_bot(write_bot(tmp_path / "bot", "BotPass = 'secret'\n" + ECHO), binary=str(wrapper))
    bot.send(HELLO)
    bot.expect(REPLY)
    with pytest.raises(kit.BotTestFailure) as failure:
        bot.close()
    assert why in str(failure.value), failure.value


@pytest.mark.parametrize("script, files", [
    # Services reconnect: at the end the kit stops it when it tries.
    ("BotPass = 'secret'\nBotReconnect = true\n" + ECHO, {}),
    # BotPass however it is set.
    ("local config = require('config')\nBotPass = config.pass\n" + ECHO, {"config.lua": "return {pass = 'x'}\n"}),
    ("BotPass = os.getenv('BOT_PASS')\n" + ECHO, {}),
    ("BotPass = [[long\nsecret]]\n" + ECHO, {}),
    # A script with settings of its own, and a strict table of globals.
    ("BotPass = 'secret'; BotDomain = 'bot.example.org'; BotPort = 5347; BotServer = 'xmpp.example.org'\n"
     + ECHO + "function onConnect() end\n"
     "setmetatable(_G, {__index = function(t, k) error('no global ' .. k, 2) end})\n", {}),
    # The kit's own sync never reaches onIq.
    ("BotPass = 'secret'\nfunction onIq(e) error('an IQ the test never sent: ' .. e.ns) end\n" + ECHO, {}),
    # A first line for the shell.
    ("#!/usr/bin/env componentbot\nBotPass = 'secret'\n" + ECHO, {}),
], ids=["reconnects", "BotPass from a module", "BotPass from the environment", "BotPass as a long string",
        "settings of its own and strict globals", "onIq that reports the unknown", "a first line for the shell"])
def test_real_bots_run(tmp_path, script, files):
    directory = tmp_path / "bot"
    directory.mkdir()
    os.symlink("root@host.1234:1700000000", str(directory / ".#bot.lua"))  # an editor's lock file
    with kit.run_bot(write_bot(directory, script, **files), binary=BOT, env={"BOT_PASS": "from the environment"}) as bot:
        bot.send(HELLO)
        bot.expect(REPLY)
        bot.expect_nothing()


def test_the_bot_reaches_only_the_kits_server(tmp_path):
    decoy = socket.socket()
    decoy.bind(("127.0.0.1", 0))
    decoy.listen(1)
    decoy.setblocking(False)
    try:
        script = "BotPass = 'secret'\nBotServer = '127.0.0.1'\nBotPort = %d\nBotDomain = 'bot.example.org'\n" \
                 "function onConnect() print('up as ' .. BotDomain) end\n%s" % (decoy.getsockname()[1], ECHO)
        with kit.run_bot(write_bot(tmp_path, script), binary=BOT) as bot:
            bot.send(HELLO)
            bot.expect(REPLY)
            assert "up as bot.localhost" in bot.console
        with pytest.raises(BlockingIOError):
            decoy.accept()
    finally:
        decoy.close()


def test_unordered_sets_and_ignored_kinds(tmp_path):
    write_bot(tmp_path, """BotPass = 'secret'
function onMessage(e)
  SendPresence(e.fromBare, nil, 'busy')
  SendMessage('b@x', nil, 'two')
  SendMessage('a@x', nil, 'one')
end
""")
    with kit.run_bot(str(tmp_path), binary=BOT) as bot:
        bot.ignore("presence")
        bot.send(HELLO)
        bot.expect_unordered(["<message to='a@x' from='bot.localhost' type='normal'><body>one</body></message>",
                              "<message to='b@x' type='normal'/>"], partial=[False, True])


RECONNECTING = """BotPass = 'secret'
BotReconnect = true
local connections = 0
function onConnect()
  connections = connections + 1
  SendPresence('room@muc.localhost/bot', nil, 'connection ' .. connections)
end
function onStop() SendPresence('room@muc.localhost/bot', 'unavailable', 'bye') end
""" + ECHO


def presence(status, kind=""):
    return ("<presence to='room@muc.localhost/bot' from='bot.localhost'%s><status>%s</status><x>xmlns</x></presence>"
            % (" type='%s'" % kind if kind else "", status))


@pytest.mark.parametrize("how", ["close", "reset", "stream-error"])
def test_a_dropped_connection_is_made_again_and_the_stop_is_clean(tmp_path, how):
    with kit.run_bot(write_bot(tmp_path, RECONNECTING), binary=BOT) as bot:
        bot.expect(presence("connection 1"))
        bot.disconnect(how)
        bot.expect_reconnect()
        bot.expect(presence("connection 2"))
        bot.send(HELLO)
        bot.expect(REPLY)
        bot.stop()
        bot.expect(presence("bye", "unavailable"))
        bot.expect_exit(0)
        assert "Disconnected: Stopped by SIGTERM" in bot.console


def test_a_bot_without_reconnection_exits_when_the_connection_drops(tmp_path):
    with kit.run_bot(write_bot(tmp_path, "BotPass = 'secret'\n" + ECHO), binary=BOT) as bot:
        bot.disconnect("stream-error", "conflict", "replaced")
        bot.expect_exit(0)
    assert "Disconnected: replaced" in bot.console


def test_runs_at_once_each_on_a_port_of_its_own():
    results = []

    def one():
        try:
            with kit.run_bot(os.path.join(ROOT, "examples", "echo"), binary=BOT) as bot:
                bot.send(HELLO)
                bot.expect(REPLY)
                results.append(bot.port)
        except Exception as e:  # noqa: BLE001
            results.append(e)

    threads = [threading.Thread(target=one) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(results) == 4 and all(isinstance(p, int) for p in results), results
    assert len(set(results)) == 4


def test_the_pytest_fixture(run_bot):
    bot = run_bot(os.path.join(ROOT, "examples", "echo"), binary=BOT)
    bot.send(HELLO)
    bot.expect(REPLY)
    # the fixture ends the run and checks that nothing was left unexpected


def test_the_fixture_stops_every_run_when_one_fails_at_its_end(pytester):
    pids = pytester.path / "pids"
    pytester.makepyfile("""
        pytest_plugins = ["componentbot_pytest"]

        def test_two_runs(run_bot):
            first = run_bot(%(echo)r, binary=%(bot)r)
            second = run_bot(%(echo)r, binary=%(bot)r)
            open(%(pids)r, "w").write("%%d %%d" %% (first.proc.pid, second.proc.pid))
            first.send(%(hello)r)  # its answer is never expected: the end of the first run fails
    """ % {"echo": os.path.join(ROOT, "examples", "echo"), "bot": BOT, "pids": str(pids), "hello": HELLO})
    result = pytester.runpytest_inprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, errors=1)
    assert "which no step expects" in result.stdout.str()
    for pid in map(int, pids.read_text().split()):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            continue
        os.kill(pid, 9)  # ours, left running: stop it and fail
        os.waitpid(pid, 0)
        pytest.fail("the fixture left the bot process %d running" % pid)


# --- the virtual clock ---------------------------------------------------------

TIMERS = """BotPass = 'secret'
local started = os.time()
function onMessage(e)
  local seconds = tonumber(e.body)
  After(seconds, function()
    SendMessage(e.fromBare, nil, string.format('after %d s, os.clock %.1f', os.time() - started, os.clock()))
  end)
  return {body = 'in ' .. seconds .. ' s'}
end
function onConnect()
  local n = 0
  After(1000, function() n = n + 1 SendMessage('tick@localhost', nil, 'tick ' .. n) return 1000 end)
end
"""


def message(to, text, kind="normal"):
    return "<message to='%s' from='bot.localhost' type='%s'><body>%s</body></message>" % (to, kind, text)


def test_timers_follow_the_virtual_clock(tmp_path):
    with kit.run_bot(write_bot(tmp_path, TIMERS), binary=BOT, clock=True) as bot:
        bot.send(HELLO.replace("Hello!", "0.2"))
        bot.expect(message("alice@localhost", "in 0.2 s", "chat"))
        bot.wait(0.5)  # real time fires nothing
        bot.expect_nothing()
        assert bot.advance(0.2) == pytest.approx(0.2)
        bot.expect(message("alice@localhost", "after 0 s, os.clock 0.2"))
        bot.send(HELLO.replace("Hello!", "3600"))
        bot.expect(message("alice@localhost", "in 3600 s", "chat"))
        assert bot.advance(2999) == pytest.approx(2999.2)
        bot.expect(message("tick@localhost", "tick 1"))
        bot.expect(message("tick@localhost", "tick 2"))
        bot.expect_nothing()
        # In time order within one window, the repeating timer renewed in it:
        # tick 3 at 3000 s, the reminder at 3600.2 s, tick 4 at 4000 s.
        assert bot.advance(1001) == pytest.approx(4000.2)
        bot.expect(message("tick@localhost", "tick 3"))
        bot.expect(message("alice@localhost", "after 3600 s, os.clock 3600.2"))
        bot.expect(message("tick@localhost", "tick 4"))
        bot.advance(0)
        bot.expect_nothing()
