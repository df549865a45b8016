# The test kit for bot authors: XML matching, strictness, and every kind of
# failure it promises to catch.
import os
import threading

import pytest

from conftest import BOT, ROOT, fake  # noqa: F401  (puts tools/ on the path)

import componentbot_testkit as kit  # noqa: E402

pytest_plugins = ["componentbot_pytest"]

HELLO = "<message from='alice@localhost/phone' to='bot.localhost' type='chat'><body>Hello!</body></message>"
REPLY = "<message type='chat' to='alice@localhost' from='bot.localhost'><body>Hello!</body></message>"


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
])
def test_stanzas_are_compared_as_xml(pattern, got, same):
    assert kit.matches(pattern, got) == same


def test_a_bot_passes_and_its_own_modules_load(tmp_path):
    (tmp_path / "greeting.lua").write_text("return function(name) return 'Hello, ' .. name end\n")
    (tmp_path / "bot.lua").write_text("BotPass = 'secret'\nlocal greet = require('greeting')\n"
                                      "function onMessage(e) return {body = greet(os.getenv('WHO'))} end\n")
    with kit.run_bot(str(tmp_path), env={"WHO": "tester"}, binary=BOT) as bot:
        bot.send(HELLO)
        bot.expect("<message type='chat' to='alice@localhost' from='bot.localhost'><body>Hello, tester</body></message>",
                   within=2)


FAILURES = [
    # (bot.lua, what the test does, what the failure says)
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
    ("function onMessage(e) os.exit(3) end",
     lambda b: b.expect(REPLY), "the bot exited (status 3) before the test ended"),
    ("function onMessage(e) return {body = e.body, from = 'me@elsewhere.org'} end",
     lambda b: b.expect(REPLY), "outside its domain bot.localhost"),
    ("function onMessage(e) SendStanza(\"<message><body>to nobody</body></message>\") end",
     lambda b: b.expect(REPLY), "a stanza without 'to'"),
    ("function onMessage(e) Sleep(2) return {body = e.body} end",
     lambda b: b.expect(REPLY, within=1), "timed out after 1 s"),
]


@pytest.mark.parametrize("script, act, why", FAILURES, ids=[
    "wrong stanza", "unexpected stanza first", "unexpected stanza left", "callback error", "timer error",
    "unexpected exit", "from outside the domain", "no to", "too late"])
def test_each_failure_is_caught_and_said(tmp_path, script, act, why):
    (tmp_path / "bot.lua").write_text("BotPass = 'secret'\n" + script + "\n")
    bot = kit.run_bot(str(tmp_path), binary=BOT)
    with pytest.raises(kit.BotTestFailure) as failure:
        bot.send(HELLO)
        act(bot)
        bot.close()
    bot._stop()
    text = str(failure.value)
    assert why in text, text
    assert text.startswith("step ") and "the bot's console ends:" in text


def test_unordered_sets_and_ignored_kinds(tmp_path):
    (tmp_path / "bot.lua").write_text("""BotPass = 'secret'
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
                              "<message to='b@x' from='bot.localhost' type='normal'><body>two</body></message>"])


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
