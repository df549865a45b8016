# What bots do past answering: timers, any stanza out, IQs and subscriptions
# in, and the whole stanza in the events.
import re
import time

import pytest

from conftest import fake, run, sent

DISCO_INFO = "<iq type='get' id='d1' from='a@b/c' to='bot.localhost'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>"


def reports(r):
    """The bodies of the messages the script sent to report@x, in order."""
    return [re.search(r"<body>(.*)</body>|<body/>", e).group(1) or ""
            for e in sent(r, ("<message",)) if "to='report@x'" in e]


def escaped(text):
    """`text` as it stands in a body the bot sent."""
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("'", "&apos;")


REPORT = "local function report(s) SendMessage('report@x', nil, tostring(s)) end\n"

# --- timers -------------------------------------------------------------------


def test_timers_run_in_order_repeat_and_cancel():
    script = "BotPass = 'secret'\n" + REPORT + """
function onConnect()
  After(0.3, function() report('b at 0.3') end)
  After(0.1, function() report('a at 0.1') end)
  After(0.3, function() report('c at 0.3, made after b') end)
  local n = 0
  After(0.05, function() n = n + 1 report('tick ' .. n) if n < 3 then return 0.05 end end)
  local doomed = After(0.2, function() report('never') end)
  report(tostring(CancelTimer(doomed)) .. ' ' .. tostring(CancelTimer(doomed)) .. ' ' .. tostring(CancelTimer(12345)))
  After(0.2, function() error('a timer fails') end)
  After(0.25, function() report('after the failure') end)
end
"""

    def conversation(c):
        c.expect("c at 0.3, made after b", timeout=5)

    r = run(script, conversation)
    assert r.error is None, r
    assert reports(r) == ["true false false", "tick 1", "a at 0.1", "tick 2", "tick 3", "after the failure",
                          "b at 0.3", "c at 0.3, made after b"]
    assert "Error running function `After': bot.lua:12: a timer fails" in r.stdout


def test_a_timer_never_runs_early_nor_inside_a_callback_and_waits_for_sleep():
    script = "BotPass = 'secret'\n" + REPORT + """
local clock = require('os').clock
function onMessage(e)
  if e.body == 'start' then
    started = os.time()
    After(0.2, function() report('timer') end)
    return
  end
  report('message ' .. e.body)
  if e.body == 'sleep' then Sleep(1) report('woke') end
end
"""

    def conversation(c):
        c.send("<message from='a@b'><body>start</body></message>")
        start = time.monotonic()
        c.sync()
        c.send("<message from='a@b'><body>1</body></message>")
        c.expect("timer", timeout=5)
        assert time.monotonic() - start >= 0.19
        c.send("<message from='a@b'><body>again</body></message>")
        c.sync()

    r = run(script, conversation)
    assert r.error is None, r
    assert reports(r) == ["message 1", "timer", "message again"]

    # Sleep holds a due timer back until the callback has ended.
    script2 = "BotPass = 'secret'\n" + REPORT + """
function onMessage(e) After(0, function() report('timer') end) Sleep(1) report('woke') end
"""
    r = run(script2, lambda c: (c.send("<message from='a@b'><body>x</body></message>"), c.expect("timer")))
    assert r.error is None, r
    assert reports(r) == ["woke", "timer"]


def test_a_timer_is_answered_while_other_messages_go_on():
    script = "BotPass = 'secret'\n" + """
function onMessage(e)
  if e.body == 'remind' then After(1, function() SendMessage(e.fromBare, nil, 'reminder') end) return end
  return {body = e.body}
end
"""

    def conversation(c):
        c.send("<message from='a@b'><body>remind</body></message>")
        start = time.monotonic()
        c.send("<message from='c@d'><body>hello</body></message>")
        c.expect("<body>hello</body>")
        assert time.monotonic() - start < 0.5
        c.expect("<body>reminder</body>", timeout=5)
        assert time.monotonic() - start >= 0.99

    r = run(script, conversation)
    assert r.error is None, r


def test_many_pending_timers():
    script = "BotPass = 'secret'\n" + REPORT + """
function onConnect()
  local fired = 0
  for i = 1, 100000 do After(0.5 + (i % 100) / 1000, function() fired = fired + 1 end) end
  After(1, function() report('fired ' .. fired) end)
end
"""
    r = run(script, lambda c: c.expect("fired", timeout=20), timeout=60)
    assert r.error is None, r
    assert reports(r) == ["fired 100000"]


@pytest.mark.parametrize("call, error", [
    ("After('soon', print)", "bad argument #1 to 'After' (number expected, got string)"),
    ("After(-1, print)", "bad argument #1 to 'After' (a number of seconds >= 0 expected)"),
    ("After(1)", "bad argument #2 to 'After' (function expected, got no value)"),
    ("CancelTimer({})", "bad argument #1 to 'CancelTimer' (number expected, got table)"),
    ("SendStanza()", "bad argument #1 to 'SendStanza' (string expected, got no value)"),
])
def test_bad_arguments_raise_a_script_error(call, error):
    script = "BotPass = 'secret'\nfunction onConnect() %s end\n" % call
    r = run(script, lambda c: c.sync())
    assert r.error is None, r
    assert "Error running function `onConnect': bot.lua:2: " + error in r.stdout, r.stdout


# --- SendStanza -----------------------------------------------------------------

STANZAS = [
    # accepted: what goes on the wire
    ("<message to='a@b' type='chat'><body>hi</body><active xmlns='http://jabber.org/protocol/chatstates'/></message>",
     "<message to='a@b' type='chat' from='bot.localhost'><body>hi</body>"
     "<active xmlns='http://jabber.org/protocol/chatstates'/></message>"),
    ("<presence to=\"a@b\" from=''/>", "<presence to='a@b' from='bot.localhost'/>"),
    ("<iq type='get' id='p' to='a@b' from='me@bot.localhost'><ping xmlns='urn:xmpp:ping'/></iq>",
     "<iq type='get' id='p' to='a@b' from='me@bot.localhost'><ping xmlns='urn:xmpp:ping'/></iq>"),
    ("  <message to='a@b'><body>caf\\233 &amp; &#x1F600;</body></message>\\n",
     "<message to='a@b' from='bot.localhost'><body>caf\ufffd &amp; \U0001F600</body></message>"),
    # refused: why
    ("<message to='a@b'>", "nil mismatched tag at line 1, column 20"),
    ("<message to='a@b'/><presence/>", "nil exactly one element expected, got 2"),
    ("", "nil exactly one element expected, got 0"),
    ("<stream:error/>", "nil unbound prefix at line 1, column 0"),  # the stream's prefixes are not the script's
    ("<foo/>", "nil a message, presence or iq element expected, got foo"),
    ("<message xmlns='jabber:client' to='a@b'/>", "nil the stanza may not declare a namespace of its own"),
    ("<message><b>x</c></message>", "nil mismatched tag at line 1, column 15"),
    ("<message>&nbsp;</message>", "nil undefined entity at line 1, column 9"),
    ("<!--x--><message/>", "nil a comment"),
    ("</content><message/>", "nil junk after document element at line 1, column 10"),
]


def test_sendstanza_sends_one_stanza_or_refuses_it_and_the_stream_stays_up():
    calls = "\n".join("do local ok, why = SendStanza('%s') if ok == nil then report('nil ' .. why) "
                      "else report(tostring(ok)) end end" % s.replace("'", "\\'") for s, _ in STANZAS)
    script = "BotPass = 'secret'\n" + REPORT + "function onConnect()\n" + calls + "\nend\n"

    def conversation(c):
        c.sync()

    r = run(script, conversation)
    assert r.error is None, r
    accepted = [e for s, e in STANZAS if not e.startswith("nil ")]
    got = [e for e in r.received if not e.startswith(("<handshake", "<iq type='error' id='sync")) and "report@x" not in e]
    assert got == accepted
    assert reports(r) == ["true" if not e.startswith("nil ") else e for _, e in STANZAS]


def test_sendstanza_without_a_connection_is_dropped():
    script = "BotPass = 'secret'\n" + REPORT + """
function onMessage(e)
  Sleep(1)
  print('after close: ' .. tostring(SendStanza("<message to='a@b'/>")))
end
"""

    def conversation(c):
        c.send("<message from='a@b'><body>x</body></message>")
        c.console.wait_for("Message.\n")  # Sleep writes the console out before it pauses
        fake.wait_until_waiting(c.proc)  # the bot sleeps in onMessage meanwhile
        c.close("reset")

    r = run(script, conversation)
    assert "after close: false" in r.lines, r


# --- onIq, BotFeatures ------------------------------------------------------------

IQ_SCRIPT = "BotPass = 'secret'\n" + REPORT + """
BotFeatures = {'urn:xmpp:ping', 'urn:xmpp:time', 'urn:xmpp:ping', 42, 'http://jabber.org/protocol/disco#info'}
function onIq(e)
  report(table.concat({e.id, e.type, e.fromFull, e.fromBare, e.to, e.name, e.ns}, '|'))
  if e.id == 'xml' then report(e.xml) end
  if e.id == 'ping' then return '' end
  if e.id == 'time' then return "<time xmlns='urn:xmpp:time'><utc>2026-12-22T00:00:00Z</utc></time>" end
  if e.id == 'self' then SendStanza("<iq type='result' id='self' to='" .. e.fromFull .. "'/>") return true end
  if e.id == 'fail' then error('no luck') end
  if e.id == 'bad' then return '<unclosed>' end
  return nil
end
"""


def iq(i, kind="get", child="<ping xmlns='urn:xmpp:ping'/>"):
    return "<iq type='%s' id='%s' from='a@b/c' to='bot.localhost'>%s</iq>" % (kind, i, child)


def test_oniq_answers_what_the_program_does_not():
    def conversation(c):
        for stanza in [iq("ping"), iq("time", child="<time xmlns='urn:xmpp:time'/>"), iq("self"), iq("fail"),
                       iq("bad"), iq("nil", "set"), iq("res", "result", ""), iq("err", "error"), iq("xml"),
                       DISCO_INFO]:
            c.send(stanza)
        c.sync()

    r = run(IQ_SCRIPT, conversation)
    assert r.error is None, r
    answers = {re.search(r"id='([^']*)'", e).group(1): e for e in r.received if e.startswith("<iq")}
    assert answers["ping"] == "<iq type='result' id='ping' to='a@b/c' from='bot.localhost'/>"
    assert answers["time"] == ("<iq type='result' id='time' to='a@b/c' from='bot.localhost'><time xmlns='urn:xmpp:time'>"
                               "<utc>2026-12-22T00:00:00Z</utc></time></iq>")
    assert answers["self"] == "<iq type='result' id='self' to='a@b/c' from='bot.localhost'/>"
    internal = "<error type='cancel'><internal-server-error xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>"
    assert internal in answers["fail"] and internal in answers["bad"]
    assert "<service-unavailable" in answers["nil"]
    assert "res" not in answers and "err" not in answers  # results and errors get no answer
    assert "Error running function `onIq': bot.lua:11: no luck" in r.stdout
    assert "Error running function `onIq': the answer is not well-formed XML: " in r.stdout
    # disco#info stays the program's, with the script's features after the built-in ones, once each.
    features = re.findall(r"var='([^']*)'", answers["d1"])
    assert features == ["http://jabber.org/protocol/disco#info", "http://jabber.org/protocol/disco#items",
                        "jabber:iq:version", "urn:xmpp:ping", "urn:xmpp:time"]
    got = reports(r)
    assert got[0] == "ping|get|a@b/c|a@b|bot.localhost|ping|urn:xmpp:ping"
    assert "res|result|a@b/c|a@b|bot.localhost||" in got
    assert got[got.index("xml|get|a@b/c|a@b|bot.localhost|ping|urn:xmpp:ping") + 1] == escaped(iq("xml"))


def test_without_oniq_everything_stays_as_before():
    def conversation(c):
        c.send(iq("ping"))
        c.send(DISCO_INFO)
        c.sync()

    r = run("BotPass = 'secret'\nBotFeatures = 'not a table'\n", conversation)
    answers = [e for e in r.received if e.startswith("<iq")]
    assert "<service-unavailable" in answers[0]
    assert re.findall(r"var='([^']*)'", answers[1]) == ["http://jabber.org/protocol/disco#info",
                                                       "http://jabber.org/protocol/disco#items", "jabber:iq:version"]
    assert "IQ." not in r.lines


# --- onSubscription and the event fields ---------------------------------------------


def test_subscriptions_reach_onsubscription():
    script = "BotPass = 'secret'\n" + REPORT + """
function onSubscription(e) report(e.type .. ' from ' .. e.fromBare .. ' ' .. e.ntype) end
function onPresence(e) report('presence ' .. e.type) end
"""

    def conversation(c):
        for kind in ("subscribe", "subscribed", "unsubscribe", "unsubscribed"):
            c.send("<presence type='%s' from='a@b/c' to='bot.localhost'/>" % kind)
        c.send("<presence from='a@b/c'/>")
        c.sync()

    r = run(script, conversation)
    assert reports(r) == ["subscribe from a@b 0", "subscribed from a@b 0", "unsubscribe from a@b 0",
                          "unsubscribed from a@b 0", "presence "]


def test_strict_mode_globals_count_as_no_new_callbacks():
    script = """BotPass = 'secret'
function onMessage(e) return {body = e.body} end
setmetatable(_G, {__index = function(_, name) error('undefined ' .. name) end})
"""

    def conversation(c):
        c.send("<presence type='subscribe' from='a@b'/>")
        c.send(iq("ping"))
        c.send(DISCO_INFO)
        c.send("<message from='a@b'><body>still</body></message>")
        c.sync()

    r = run(script, conversation)
    assert r.error is None, r
    for name in ("onIq", "onSubscription", "BotFeatures"):
        assert "undefined " + name not in r.stdout
    assert "<body>still</body>" in "".join(r.received)


@pytest.mark.parametrize("stanza, fields", [
    ("<message from='a@b/c' id='m1' xml:lang='de'><thread>t1</thread><subject>s</subject>"
     "<subject xml:lang='en'>en</subject><body>b</body></message>",
     "m1|t1|s|de|b"),
    ("<message from='a@b'><body>b</body></message>", "||||b"),
    ("<message from='a@b' id=''><subject/><active xmlns='http://jabber.org/protocol/chatstates'/></message>", "||||"),
])
def test_message_events_carry_id_thread_subject_lang_and_xml(stanza, fields):
    script = "BotPass = 'secret'\n" + REPORT + """
function onMessage(e)
  report(table.concat({e.id, e.thread, e.subject, e.lang, e.body}, '|'))
  report(e.xml)
end
"""
    r = run(script, lambda c: (c.send(stanza), c.sync()))
    got = reports(r)
    assert got[0] == fields
    assert got[1] == escaped(stanza)


@pytest.mark.parametrize("stanza, fields", [
    ("<presence from='a@b/c' id='p1'><show>away</show><status>out</status><status xml:lang='de'>weg</status>"
     "<priority>-5</priority></presence>", "p1|away|out|-5"),
    ("<presence from='a@b/c'><priority>high</priority></presence>", "|||0"),
    ("<presence from='a@b/c'/>", "|||0"),
])
def test_presence_events_carry_id_show_status_priority(stanza, fields):
    script = "BotPass = 'secret'\n" + REPORT + """
function onPresence(e) report(table.concat({e.id, e.show, e.status, e.priority}, '|')) end
"""
    r = run(script, lambda c: (c.send(stanza), c.sync()))
    assert reports(r) == [fields]


def test_xml_read_after_the_callback_is_there_only_when_read_during_it():
    script = "BotPass = 'secret'\n" + REPORT + """
function onMessage(e)
  if e.body == 'keep' then kept = e
  elseif e.body == 'read' then read = e; local _ = e.xml
  else report(tostring(kept.xml == nil) .. ' ' .. tostring(read.xml ~= nil)) end
end
"""
    r = run(script, lambda c: (c.send("<message from='a@b'><body>keep</body></message>"),
                               c.send("<message from='a@b'><body>read</body></message>"),
                               c.send("<message from='a@b'><body>later</body></message>"), c.sync()))
    assert reports(r) == ["true true"]


def test_an_event_kept_past_its_callback_has_no_xml_in_a_later_timer():
    # The event's xml is made only while its callback runs. Here the callback
    # keeps the event without reading it; then an IQ that the program answers
    # itself is read (in the same piece of input, so before any timer is due),
    # and only then does the timer read the kept event's xml: there is none,
    # and never the IQ's text.
    script = "BotPass = 'secret'\n" + REPORT + """
function onMessage(e)
  kept = e
  After(0, function() report(tostring(kept.xml)) end)
end
"""
    version = "<iq type='get' id='v' from='a@b/c' to='bot.localhost'><query xmlns='jabber:iq:version'/></iq>"

    def conversation(c):
        c.send("<message from='a@b'><body>keep</body></message>" + version)
        c.expect("to='report@x'")

    r = run(script, conversation)
    assert r.error is None, r
    # The IQ was answered before the timer ran...
    order = [e for e in r.received if "id='v'" in e or "to='report@x'" in e]
    assert "id='v'" in order[0] and "to='report@x'" in order[1], order
    # ...and the kept event shows neither its own text nor the IQ's.
    assert reports(r) == ["nil"]
