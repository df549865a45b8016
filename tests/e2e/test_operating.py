# Running a bot as a service: a callback past BotCallbackLimit is ended and
# the next stanza answered, an allocation past BotMemoryLimit fails in its
# callback and leaves the state usable, SIGHUP reloads bot.lua (under load,
# broken, with new connection settings), BotLog chooses the console's lines,
# and in the journal the error and warning lines carry their priority.
import os
import re
import select
import signal
import socket
import tempfile
import threading
import time

import pytest

from conftest import DOMAIN, ENGINE, Server, fake, run

LUAJIT_COMPILES = pytest.mark.xfail(
    ENGINE == "luajit", run=False, reason="LuaJIT's compiled loops do not see the hook that ends a callback")

MESSAGE = "<message from='a@b/c' to='bot.localhost'><body>%s</body></message>"

# An answer to every message that is not 'loop'; a callback that runs away
# where each case says.
RUNAWAY = """BotPass = 'secret'
BotCallbackLimit = 0.2
function onMessage(e) if e.body == 'loop' then %(loop)s end return {body = 'answer ' .. e.body} end
%(more)s
"""

RUNAWAYS = [
    # (case, what sets it off, the callback the error line names, more script)
    ("onMessage", MESSAGE % "loop", "onMessage", ""),
    ("onPresence", "<presence from='a@b/c' to='bot.localhost'/>", "onPresence", "function onPresence(e) %(loop)s end"),
    ("onIq", "<iq type='get' id='q1' from='a@b/c' to='bot.localhost'><query xmlns='urn:x:loop'/></iq>", "onIq",
     "function onIq(e) %(loop)s end"),
    ("a timer", None, "After", "function onConnect() After(0, function() %(loop)s end) end"),
]

LOOPS = [
    pytest.param("while true do end", id="empty-loop", marks=LUAJIT_COMPILES),
    pytest.param("while true do pcall(function() while true do end end) end", id="pcall-swallows",
                 marks=LUAJIT_COMPILES),
    pytest.param("coroutine.wrap(function() while true do end end)()", id="in-a-coroutine", marks=LUAJIT_COMPILES),
    pytest.param("while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
                 id="coroutines-resumed-again", marks=LUAJIT_COMPILES),
    # string.gsub is not compiled by LuaJIT: its loop sees the hook there too.
    pytest.param("while true do ('abc'):gsub('b', 'c') end", id="loop-through-gsub"),
]


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("case,trigger,callback,more", RUNAWAYS, ids=[r[0] for r in RUNAWAYS])
def test_a_runaway_callback_is_ended_at_the_limit_and_the_next_stanza_answered(case, trigger, callback, more, loop):
    took = []

    def conversation(c):
        started = time.monotonic()
        if trigger:
            c.send(trigger)
        c.send(MESSAGE % "next")
        c.expect("<body>answer next</body>")
        took.append(time.monotonic() - started)

    r = run(RUNAWAY % {"loop": loop, "more": more % {"loop": loop}}, conversation)
    assert r.error is None, r.stdout
    # An end that comes out of a coroutine.wrap() carries the position of the call.
    assert re.search(r"Error running function `%s': (bot\.lua:\d+: )?callback ran past its 0\.2 s limit" % callback,
                     r.stdout), r.stdout
    # What the other users wait: the limit, and not much more.
    assert took[0] < 1.5, took


@pytest.mark.parametrize("loop", LOOPS)
def test_a_runaway_onstop_is_ended_at_the_limit_and_the_bot_stops(loop):
    bot = Server(RUNAWAY % {"loop": loop, "more": "function onStop() %s end" % loop})
    try:
        c = bot.connect()
        bot.proc.send_signal(signal.SIGTERM)
        bot.proc.send_signal(signal.SIGHUP)  # a reload, which a stop leaves out: not a second stop signal
        c.answer_stream_end()
    finally:
        status, out = bot.finish()
    assert status == 0, out
    assert re.search(r"Error running function `onStop': (bot\.lua:\d+: )?callback ran past its 0\.2 s limit"
                     r"Log: </stream:stream>\nDisconnected: Stopped by SIGTERM\n$", out), out


def test_the_limit_counts_cpu_time_not_waiting():
    # Sleep waits 1 s of wall time and almost no CPU: the 0.2 s limit is not reached.
    def conversation(c):
        c.send(MESSAGE % "wait")
        c.expect("<body>answer wait</body>")

    r = run("BotPass = 'secret'\nBotCallbackLimit = 0.2\n"
            "function onMessage(e) Sleep(1) return {body = 'answer ' .. e.body} end\n", conversation)
    assert r.error is None and "Error running" not in r.stdout, r.stdout


def test_without_a_limit_a_callback_runs_until_it_ends():
    # 1.5 s of CPU, past what a limit of 0.2 s would allow.
    def conversation(c):
        c.send(MESSAGE % "work")
        c.expect("<body>answer work</body>", timeout=20)

    r = run("BotPass = 'secret'\nBotCallbackLimit = false\n"
            "function onMessage(e) local t = os.clock() while os.clock() - t < 1.5 do end\n"
            "  return {body = 'answer ' .. e.body} end\n", conversation)
    assert r.error is None and "Error running" not in r.stdout, r.stdout


def test_an_allocation_past_the_memory_limit_fails_and_the_state_stays_usable():
    def conversation(c):
        c.send(MESSAGE % "grow")
        c.send(MESSAGE % "after")
        c.expect("<body>answer after</body>")

    r = run("BotPass = 'secret'\nBotMemoryLimit = 8\n"
            "function onMessage(e)\n"
            "  if e.body == 'grow' then local t = {} for i = 1, 1e8 do t[i] = string.rep('x', 64) .. i end end\n"
            "  print('in use after: ' .. (MemUsage() < 8 * 1024 and 'below the limit' or 'over'))\n"
            "  return {body = 'answer ' .. e.body}\nend\n", conversation)
    assert r.error is None, r.stdout
    assert "Error running function `onMessage': not enough memory" in r.stdout, r.stdout
    assert "in use after: below the limit" in r.stdout, r.stdout


BAD_SETTINGS = [
    ("BotCallbackLimit = 0", "Bad BotCallbackLimit: a number > 0 or false expected, got 0"),
    ("BotCallbackLimit = -1", "Bad BotCallbackLimit: a number > 0 or false expected, got -1"),
    ("BotCallbackLimit = true", "Bad BotCallbackLimit: a number > 0 or false expected, got boolean"),
    ("BotCallbackLimit = '10'", 'Bad BotCallbackLimit: a number > 0 or false expected, got "10"'),
    ("BotCallbackLimit = math.huge", "Bad BotCallbackLimit: a number > 0 or false expected, got inf"),
    ("BotMemoryLimit = false", "Bad BotMemoryLimit: a number > 0 expected, got boolean"),
    ("BotMemoryLimit = 0", "Bad BotMemoryLimit: a number > 0 expected, got 0"),
    ("BotLog = 'loud'", "Bad BotLog: 'stanzas', 'events' or 'errors' expected, got \"loud\""),
    ("BotLog = 1", "Bad BotLog: 'stanzas', 'events' or 'errors' expected, got 1"),
]


@pytest.mark.parametrize("setting,line", BAD_SETTINGS, ids=[b[0] for b in BAD_SETTINGS])
def test_a_bad_operating_setting_is_named_and_the_bot_exits(setting, line):
    r = run("BotPass = 'secret'\n" + setting + "\n", connect=False)
    assert r.returncode == 1, r.stdout
    assert r.stdout.endswith(line + "\n"), r.stdout


# --- reload ------------------------------------------------------------------

def reload_server(script):
    """A Server whose bot.lua a test can rewrite before SIGHUP."""
    bot = Server(script)
    bot.rewrite = lambda text: open(os.path.join(bot.dir, "bot.lua"), "wb").write(fake.with_server(text, bot.port))
    return bot


GENERATION = """BotPass = 'secret'
BotLog = 'errors'
function onConnect()
  print('%(name)s onConnect')
  JoinMUC('room@conf.localhost/%(name)s')
  After(0.02, function() SendMessage('timer@x', nil, '%(name)s timer') return 0.02 end)
end
function onMessage(e) return {body = '%(name)s ' .. e.body} end
"""

BURST = 10000


def test_a_reload_under_a_burst_answers_every_message_exactly_once():
    bot = reload_server(GENERATION % {"name": "old"})
    try:
        c = bot.connect()
        c.expect("old timer")
        bot.rewrite(GENERATION % {"name": "new"})

        def send_burst():
            for start in range(0, BURST, 500):
                c.send("".join(MESSAGE % n for n in range(start, start + 500)))
                if start == 2000:
                    bot.proc.send_signal(signal.SIGHUP)

        sender = threading.Thread(target=send_burst)
        sender.start()
        answers = {}
        try:
            # Every message is answered, then the new generation's timer runs.
            deadline = time.monotonic() + 60
            while len([e for e in c.received if "<body>" in e and "timer" not in e]) < BURST:
                assert time.monotonic() < deadline, "answers missing"
                assert c.read_some(0.5), "the bot closed the connection"
        finally:
            sender.join()
        c.expect("new timer")
        c.sync()
        bot.stop(c)
    finally:
        status, out = bot.finish()
    assert status == 0, out
    bodies = [re.search(r"<body>([^<]*)</body>", e).group(1) for e in c.received if "<body>" in e]
    for b in bodies:
        if "timer" not in b:
            generation, n = b.split()
            answers.setdefault(int(n), []).append(generation)
    assert sorted(answers) == list(range(BURST)), "lost: %s" % sorted(set(range(BURST)) - set(answers))
    assert all(len(g) == 1 for g in answers.values()), [n for n, g in answers.items() if len(g) > 1]
    # The old generation, its timer included, is over once the new one answers.
    generations = [b.split()[0] for b in bodies]
    first_new = generations.index("new")
    assert "old" not in generations[first_new:], generations[first_new - 3:first_new + 3]
    assert "new" in [answers[n][0] for n in answers], "the burst was over before the reload"
    assert out.count("Reloaded bot.lua.\n") == 1 and "new onConnect" in out, out
    # The room stays joined: nothing leaves it, and the new script's onConnect joins as it would.
    presences = [e for e in c.received if e.startswith("<presence")]
    assert [re.search(r"to='([^']*)'", p).group(1) for p in presences] == [
        "room@conf.localhost/old", "room@conf.localhost/new"], presences
    assert not any("unavailable" in p for p in presences), presences


BROKEN = [
    # (what the new bot.lua is, the line the reload gives)
    ("function onMessage(e", re.compile(r"Reload failed: bot\.lua:\d+: .*expected")),
    ("error('not today')", re.compile(r"Reload failed: bot\.lua:\d+: not today")),
    ("BotName = 'no secret'", "Reload failed: BotPass is not set"),
    ("BotPass = 'secret'\nBotLog = 'loud'",
     "Bad BotLog: 'stanzas', 'events' or 'errors' expected, got \"loud\"\nReload failed: a setting is bad"),
    pytest.param("BotPass = 'secret'\nwhile true do end", "Reload failed: callback ran past its 0.2 s limit",
                 marks=LUAJIT_COMPILES),
]


@pytest.mark.parametrize("script,line", BROKEN, ids=["syntax", "raises", "no-BotPass", "bad-setting", "runs-away"])
def test_a_broken_reload_keeps_the_old_script_running(script, line):
    bot = reload_server("BotPass = 'secret'\nBotCallbackLimit = 0.2\n"
                        "function onConnect() After(0.02, function() SendMessage('timer@x', nil, 'old timer') "
                        "return 0.02 end) end\n"
                        "function onMessage(e) return {body = 'old ' .. e.body} end\n")
    try:
        c = bot.connect()
        bot.rewrite(script)
        bot.proc.send_signal(signal.SIGHUP)
        bot.wait_for_line("Reload failed: ")
        c.send(MESSAGE % "still")
        c.expect("<body>old still</body>")
        c.expect("old timer")
        bot.stop(c)
    finally:
        status, out = bot.finish()
    assert status == 0 and "Reloaded" not in out, out
    if isinstance(line, str):
        assert line + "\n" in out, out
    else:
        assert line.search(out), out


def test_new_connection_settings_wait_for_the_next_connection():
    other = fake.listen(0)
    try:
        bot = reload_server("BotPass = 'secret'\nBotReconnect = true\n"
                            "function onMessage(e) return {body = 'old ' .. e.body} end\n")
        try:
            c = bot.connect()
            # fake.with_server puts the first port in front: the new one follows it.
            bot.rewrite("BotPass = 'secret'\nBotReconnect = true\nBotPort = %d\n"
                        "function onMessage(e) return {body = 'new ' .. e.body} end\n" % fake.port_of(other))
            bot.proc.send_signal(signal.SIGHUP)
            bot.wait_for_line("Reloaded bot.lua.")
            c.send(MESSAGE % "same connection")
            c.expect("<body>new same connection</body>")
            c.close("close")
            for s in other:
                s.listen(4)
            bot.listeners += other
            c = bot.connect()
            assert c.sock.getsockname()[1] == fake.port_of(other)
            c.send(MESSAGE % "moved")
            c.expect("<body>new moved</body>")
            bot.stop(c)
        finally:
            status, out = bot.finish()
    finally:
        for s in other:
            s.close()
    assert status == 0, out
    assert "Reloaded bot.lua. At the next connection: BotPort.\n" in out, out


def test_a_reload_is_reported_to_the_service_manager():
    path = os.path.join(tempfile.mkdtemp(prefix="notify-"), "notify")
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(path)
    messages = []

    def until(predicate):
        deadline = time.monotonic() + 10
        while not predicate() and time.monotonic() < deadline:
            if select.select([manager], [], [], 0.05)[0]:
                messages.append(manager.recv(4096).decode())

    def conversation(c):
        until(lambda: "READY=1\nSTATUS=connected" in messages)
        c.proc.send_signal(signal.SIGHUP)
        until(lambda: messages.count("READY=1\nSTATUS=connected") == 2)

    try:
        r = run("BotPass = 'secret'\n", conversation, env={"NOTIFY_SOCKET": path})
    finally:
        manager.close()
        os.unlink(path)
        os.rmdir(os.path.dirname(path))
    assert r.error is None and "Reloaded bot.lua.\n" in r.stdout, r.stdout
    assert [m.split("\n")[0] for m in messages] == ["READY=1", "RELOADING=1", "READY=1"], messages
    assert re.match(r"RELOADING=1\nMONOTONIC_USEC=\d+$", messages[1]), messages


# --- the console -------------------------------------------------------------

CONVERSATION_SCRIPT = """BotPass = 'secret'
%s
function onConnect() JoinMUC('room@conf.localhost/bot') end
function onMessage(e)
  if e.body == 'fail' then error('failing on purpose') end
  if e.body == 'ooops' then SendMessage(nil) end
  print('script saw ' .. e.body)
  return {body = e.body}
end
function onPresence(e) print('presence from ' .. e.fromFull) end
"""


def conversation(c):
    c.send(MESSAGE % "hello")
    c.expect("<body>hello</body>")
    c.send(MESSAGE % "fail")
    c.send(MESSAGE % "ooops")
    c.send("<presence from='a@b/c' to='bot.localhost'/>")
    c.sync()


def console_of(setting="", **kw):
    r = run(CONVERSATION_SCRIPT % setting, conversation, **kw)
    assert r.error is None, r.stdout
    return re.sub(r"connecting to 127\.0\.0\.1:\d+", "connecting to PORT", r.stdout)


START = """File loaded successfully.
Connecting...
Log: This is gloox 1.0.24, connecting to PORT...
Log: <?xml version='1.0' ?><stream:stream to='bot.localhost' xmlns='jabber:component:accept' xmlns:stream='http://etherx.jabber.org/streams'  xml:lang='en' version='1.0'>
Log: <stream:stream xmlns='jabber:component:accept' xmlns:stream='http://etherx.jabber.org/streams' from='bot.localhost' id='fake-stream-1'/>
Log: <handshake>44bf701bd0e3995787a7762a30d19f581bef6436</handshake>
Log: <handshake/>
Connecting...Connected.
"""

CONSOLES = {
    "events": START + """Joining MUC...
Conference (room@conf.localhost/bot) joined.
Message.
script saw hello
Message.
Error running function `onMessage': bot.lua:5: failing on purposeMessage.
Ooops, not passed a string :(
script saw ooops
Presence.
presence from a@b/c
Log: </stream:stream>
Disconnected: Unknown error
""",
    "errors": START + """script saw hello
Error running function `onMessage': bot.lua:5: failing on purposeOoops, not passed a string :(
script saw ooops
presence from a@b/c
Log: </stream:stream>
Disconnected: Unknown error
""",
}


@pytest.mark.skipif(DOMAIN != "bot.localhost", reason="the consoles are written for the default domain")
def test_each_log_level_shows_its_lines_of_a_whole_conversation():
    everything = console_of()
    # The default is everything, byte for byte.
    assert console_of("BotLog = 'stanzas'") == everything
    assert "Log: <message from='a@b/c'" in everything and "<presence to='room@conf.localhost/bot'" in everything
    for level, expected in CONSOLES.items():
        assert console_of("BotLog = '%s'" % level) == expected, level


# The bot's standard output named by JOURNAL_STREAM: a shell in front of it
# takes the device and inode of the pipe the test reads.
IN_JOURNAL = ("sh", "-c", 'JOURNAL_STREAM=$(stat -L -c %d:%i /dev/fd/3) 3>&1; export JOURNAL_STREAM; exec "$0"')


def test_in_the_journal_every_error_line_has_its_priority_and_nothing_else_has():
    plain = console_of()
    journal = console_of(wrapper=IN_JOURNAL)
    lines = journal.splitlines()
    assert [l for l in lines if l.startswith("<3>")] == [
        "<3>Error running function `onMessage': bot.lua:5: failing on purpose",
        "<3>Disconnected: Unknown error",
    ], journal
    assert [l for l in lines if l.startswith("<4>")] == ["<4>Ooops, not passed a string :("], journal
    assert not any(re.search(r".<[34]>", l) for l in lines), journal
    # The rest is the plain console, each error line now ending its own line.
    unmarked = "\n".join(l for l in lines if not l.startswith(("<3>", "<4>")))
    for text in ("Error running function `onMessage': bot.lua:5: failing on purpose", "Disconnected: Unknown error\n",
                 "Ooops, not passed a string :(\n"):
        plain = plain.replace(text, "")
    assert unmarked + "\n" == plain, (unmarked, plain)


def test_a_journal_stream_that_is_not_standard_output_changes_nothing():
    assert console_of(env={"JOURNAL_STREAM": "1:1"}) == console_of()


def test_a_multi_line_error_is_marked_on_every_line_in_the_journal():
    def conversation(c):
        c.send(MESSAGE % "x")
        c.sync()

    r = run("BotPass = 'secret'\nfunction onMessage(e) error('first\\nsecond', 0) end\n", conversation,
            wrapper=IN_JOURNAL)
    assert "\n<3>Error running function `onMessage': first\n<3>second\n" in r.stdout, r.stdout


@pytest.mark.parametrize("setting, line", [
    ("BotStore = '/nonexistent/dir/store.sqlite'", "<3>Bad BotStore: "),
    ("BotHttp = '192.0.2.1:8080'", "<3>Bad BotHttp: cannot listen on 192.0.2.1:8080: "),
])
def test_a_store_or_listener_that_cannot_open_is_an_error_line_in_the_journal(setting, line):
    r = run("BotPass = 'secret'\n%s\n" % setting, wrapper=IN_JOURNAL)
    assert r.returncode == 1
    assert any(l.startswith(line) for l in r.stdout.splitlines()), r.stdout


# --- the test kit's reload step ----------------------------------------------

def test_the_kits_reload_step_swaps_the_script_and_fails_on_a_broken_one(tmp_path):
    import componentbot_testkit as kit
    from conftest import BOT

    (tmp_path / "bot.lua").write_text("BotPass = 'secret'\nfunction onMessage(e) return {body = 'old ' .. e.body} end\n")
    (tmp_path / "new.lua").write_text("BotPass = 'secret'\nfunction onMessage(e) return {body = 'new ' .. e.body} end\n")
    (tmp_path / "broken.lua").write_text("function onMessage(e\n")
    hello = "<message from='alice@localhost/phone' to='bot.localhost'><body>hi</body></message>"
    reply = "<message type='chat' to='alice@localhost' from='bot.localhost'><body>%s hi</body></message>"
    (tmp_path / "scenario.txt").write_text("send %s\nexpect %s\nreload new.lua\nsend %s\nexpect %s\n"
                                           % (hello, reply % "old", hello, reply % "new"))
    kit.play(str(tmp_path / "scenario.txt"), echo=lambda line: None, binary=BOT)
    with pytest.raises(kit.BotTestFailure, match=r"the bot did not reload: Reload failed: bot\.lua:2: "):
        with kit.run_bot(str(tmp_path), binary=BOT) as bot:
            bot.reload("broken.lua")
