# SendIq end to end: the bot asks, the test kit answers (or lets the request
# time out on the virtual clock, or drops the connection), and the bot says
# how each request ended. Also the kit's own steps for it.
import pytest

from conftest import BOT, fake, run, sent  # noqa: F401  (puts tools/ on the path)

import componentbot_testkit as kit  # noqa: E402

pytest_plugins = ["componentbot_pytest"]

PING = "urn:xmpp:ping"
ALICE = "alice@localhost/phone"

# "ask TIMEOUT" sends a ping to the sender; how it ends is reported to
# report@x, and printed (a report sent with no connection is dropped).
ASKER = """
BotPass = 'secret'
BotReconnect = RECONNECT
local function report(s)
  print('report: ' .. s)
  SendMessage('report@x', nil, s)
end
function onMessage(e)
  local timeout = tonumber(e.body:match('^ask (.*)'))
  if not timeout then return end
  local id = SendIq("<iq type='get' to='" .. e.fromFull .. "'><ping xmlns='urn:xmpp:ping'/></iq>", function(a)
    report(table.concat({a.type, a.condition, a.id, a.fromFull, a.name, a.ns}, ' '))
  end, timeout)
  report('sent ' .. tostring(id))
end
function onIq(e)
  report('onIq ' .. e.type .. ' ' .. e.id)
  return true
end
function onStop() report('stopping') end
"""


def report(text):
    return "<message to='report@x' from='bot.localhost' type='normal'><body>%s</body></message>" % text


def ask(b, timeout=5, id="iq1"):
    b.send("<message from='%s' to='bot.localhost' type='chat'><body>ask %s</body></message>" % (ALICE, timeout))
    b.expect("<iq type='get' to='%s' from='bot.localhost' id='%s'><ping xmlns='%s'/></iq>" % (ALICE, id, PING))
    b.expect(report("sent " + id))


@pytest.fixture
def asker(tmp_path, run_bot):
    def start(reconnect=False):
        (tmp_path / "bot.lua").write_text(ASKER.replace("RECONNECT", "true" if reconnect else "false"))
        return run_bot(str(tmp_path), clock=True, binary=BOT)
    return start


# What the kit does once the request is out, and what the bot then reports
# (type, condition, id, fromFull, name, ns; the white space at the ends of a
# body does not count).
ENDINGS = [
    ("result", lambda b: b.answer(PING, "<pong xmlns='urn:x'/>"),
     ["result  iq1 %s pong urn:x" % ALICE]),
    ("error", lambda b: b.answer_error(PING, "service-unavailable"),
     ["error service-unavailable iq1 %s error" % ALICE]),
    ("timeout", lambda b: b.time_out(PING, 5),
     ["timeout timeout iq1"]),
    ("late answer", lambda b: (b.time_out(PING, 5), b.answer(PING)),
     ["timeout timeout iq1", "onIq result iq1"]),
    ("answer from another address", lambda b: (
        b.answer(PING, sender="alice@localhost/laptop"),
        b.send("<iq type='result' id='iq1' from='%s' to='bot.localhost'/>" % ALICE)),
     ["onIq result iq1", "result  iq1 %s" % ALICE]),
    ("address compared without case", lambda b: b.answer(PING, sender="ALICE@LocalHost/phone"),
     ["result  iq1 ALICE@LocalHost/phone"]),
]


@pytest.mark.parametrize("what, act, reports", ENDINGS, ids=[e[0] for e in ENDINGS])
def test_a_request_ends_once_in_its_function(asker, what, act, reports):
    b = asker()
    ask(b)
    act(b)
    for text in reports:
        b.expect(report(text))
    # Nothing more: the time passing does not end it again.
    b.advance(60)
    b.expect_nothing()


def test_a_lost_connection_ends_the_request_and_a_stop_drops_one_unasked(asker):
    b = asker(reconnect=True)
    ask(b, 60)
    b.disconnect()
    b.expect_reconnect()
    b.sync()
    ended = [line for line in b.console if line.startswith("report: timeout")]
    assert ended == ["report: timeout disconnected iq1   "]
    ask(b, 60, "iq2")
    b.stop()
    b.expect(report("stopping"))  # and nothing from the request
    b.expect_exit(0)
    assert [line for line in b.console if line.startswith("report: timeout")] == ended


@pytest.mark.parametrize("how", ["close", "reset"])
def test_a_lost_connection_ends_the_request_before_the_bot_exits(asker, how):
    b = asker()
    ask(b, 60)
    b.disconnect(how)
    b.expect_exit(0)
    assert [line for line in b.console if line.startswith("report: timeout")] == [
        "report: timeout disconnected iq1   "]


def test_a_function_that_raises_is_reported_and_the_bot_goes_on():
    script = """BotPass = 'secret'
function onMessage(e)
  SendIq("<iq type='get' to='a@b/c' id='q'/>", function(a) error('boom ' .. a.type) end)
end
function onIq(e) if e.type == 'result' then SendMessage('report@x', nil, 'onIq ' .. e.id) end end
"""

    def conversation(c):
        c.send("<message from='a@b/c'><body>x</body></message>")
        c.expect("id='q'")
        c.send("<iq type='result' id='q' from='a@b/c' to='bot.localhost'/>")
        c.send("<iq type='result' id='q' from='a@b/c' to='bot.localhost'/>")
        c.expect("onIq q")

    r = run(script, conversation)
    assert r.error is None, r
    assert "Error running function `SendIq': bot.lua:3: boom result" in r.stdout
    assert [e for e in sent(r) if "onIq" in e] == [
        "<message to='report@x' from='bot.localhost' type='normal'><body>onIq q</body></message>"]


def test_a_script_without_sendiq_sends_and_prints_what_it_did_before():
    # An answer no request waits for goes to onIq as ever, byte for byte.
    script = "BotPass = 'secret'\nfunction onIq(e) if e.type == 'result' then print(e.type, e.id, e.fromFull, e.xml) end end\n"
    answer = "<iq type='result' id='iq1' from='a@b/c' to='bot.localhost'/>"

    def conversation(c):
        c.send(answer)
        c.sync()

    r = run(script, conversation)
    assert r.error is None, r
    assert "IQ.\nresult\tiq1\ta@b/c\t%s\n" % answer in r.stdout


SCENARIO = """\
send <message from='alice@localhost/phone' to='bot.localhost' type='chat'><body>ask 2</body></message>
expect <iq type='get' to='alice@localhost/phone' from='bot.localhost' id='*'><ping xmlns='urn:xmpp:ping'/></iq>
expect <message to='report@x' from='bot.localhost' type='normal'><body>sent iq1</body></message>
answer-error urn:xmpp:ping item-not-found
expect <message to='report@x' from='bot.localhost' type='normal'><body>error item-not-found iq1 alice@localhost/phone error</body></message>
send <message from='alice@localhost/phone' to='bot.localhost' type='chat'><body>ask 2</body></message>
expect partial <iq type='get'/>
expect <message to='report@x' from='bot.localhost' type='normal'><body>sent iq2</body></message>
time-out urn:xmpp:ping 2s
expect <message to='report@x' from='bot.localhost' type='normal'><body>timeout timeout iq2</body></message>
send <message from='alice@localhost/phone' to='bot.localhost' type='chat'><body>ask 2</body></message>
expect partial <iq type='get'/>
expect partial <message><body>sent iq3</body></message>
answer urn:xmpp:ping <pong xmlns='urn:x'/>
expect partial <message><body>result  iq3 alice@localhost/phone pong urn:x</body></message>
"""


def test_a_scenario_answers_and_times_out_requests_by_namespace(tmp_path):
    (tmp_path / "bot.lua").write_text(ASKER.replace("RECONNECT", "false"))
    (tmp_path / "scenario.txt").write_text(SCENARIO)
    lines = []
    kit.play(str(tmp_path / "scenario.txt"), echo=lines.append, binary=BOT)
    assert lines[-1].endswith("expect partial <message><body>result  iq3 alice@localhost/phone pong urn:x</body></message>")


@pytest.mark.parametrize("line, why", [
    ("answer", "answer needs the namespace of the request"),
    ("answer <pong/>", "answer needs the namespace of the request"),
    ("answer urn:x pong", "the payload of answer is XML"),
    ("answer urn:x <pong>", "the payload is not well-formed XML"),
    ("answer-error urn:x", "answer-error needs a stanza error condition"),
    ("answer-error urn:x Item_Not_Found", "answer-error needs a stanza error condition"),
    ("answer-error urn:x item-not-found later", "'later' is not an error type"),
    ("time-out urn:x soon", "'soon' is not a duration"),
])
def test_a_scenario_step_for_requests_that_cannot_be_played_is_said(tmp_path, line, why):
    (tmp_path / "bot.lua").write_text(ASKER.replace("RECONNECT", "false"))
    (tmp_path / "scenario.txt").write_text(line + "\n")
    with pytest.raises(kit.BadStep) as failure:
        kit.play(str(tmp_path / "scenario.txt"), echo=lambda s: None, binary=BOT)
    assert "scenario error at line 1" in str(failure.value) and why in str(failure.value)


def test_the_kit_waits_for_a_request_and_says_when_none_comes(asker):
    b = asker()
    with pytest.raises(kit.BotTestFailure) as failure:
        b.timeout = 0.5
        b.answer(PING)
    assert "no IQ request in urn:xmpp:ping came within 0.5 s" in str(failure.value)
