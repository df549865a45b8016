# A real client talks to a real componentbot through a private Prosody.
import re

import pytest

from conftest import DOMAIN, SECRET, USERS, Client, local_server, running, wait_body

PORT = 25222
ROOM = "lobby@conference.localhost"

# Reports what onMessage and onPresence see back to the sender, after a
# greeting from onConnect that tells the test the bot is up.
REPORTER = """BotPass = '%s'
function onConnect() SendMessage('alice@localhost', nil, 'ready', 'chat') end
function onMessage(e)
  if e.type == MSG_ERROR then return end
  if e.body == 'latin1' then SendMessage(e.fromBare, nil, 'caf\\233 \\1 ok', 'chat') return end
  return {body = string.format('msg [%%s][%%s][%%s][%%s][%%d]', e.body, e.fromFull, e.fromBare, e.to, e.type)}
end
function onPresence(e)
  if e.fromBare == 'alice@localhost' then
    SendMessage(e.fromBare, nil, string.format('pres [%%s][%%s][%%d][%%s]', e.fromFull, e.to, e.ntype, e.type), 'chat')
  end
end
""" % SECRET


@pytest.fixture(scope="module")
def server():
    with running(local_server.start_prosody, c2s_port=PORT, domain=DOMAIN, secret=SECRET, users=USERS) as server:
        yield server


@pytest.fixture
def alice(server):
    client = Client("alice@localhost/it", "alice-pw", PORT)
    yield client
    client.close()


def test_chat_round_trip(alice, bots):
    bots(REPORTER)
    assert wait_body(alice, DOMAIN) == "ready"
    alice.send_message(DOMAIN + "/Res", "hello <&>")
    assert wait_body(alice, DOMAIN) == "msg [hello <&>][alice@localhost/it][alice@localhost][%s/Res][4096]" % DOMAIN


def test_text_repair_keeps_the_stream_up(alice, bots):
    bots(REPORTER)
    assert wait_body(alice, DOMAIN) == "ready"
    alice.send_message(DOMAIN, "latin1")
    assert wait_body(alice, DOMAIN) == "caf\ufffd \ufffd ok"
    alice.send_message(DOMAIN, "still there")
    assert wait_body(alice, DOMAIN).startswith("msg [still there]")


def test_directed_presence_reaches_onpresence_and_a_subscription_does_not(alice, bots):
    bots(REPORTER)
    assert wait_body(alice, DOMAIN) == "ready"
    alice.send_presence(to=DOMAIN, ptype="subscribe")
    alice.send_presence(to=DOMAIN)
    assert wait_body(alice, DOMAIN) == "pres [alice@localhost/it][%s][32][]" % DOMAIN
    alice.send_presence(to=DOMAIN, ptype="unavailable")
    assert wait_body(alice, DOMAIN) == "pres [alice@localhost/it][%s][16][unavailable]" % DOMAIN


def test_room_bot_answers_in_the_room_and_ignores_history(alice, bots):
    with open(local_server.__file__.replace("tools/local_server.py", "examples/muc/bot.lua")) as f:
        script = f.read().replace("BotPass = 'secret'", "BotPass = '%s'" % SECRET)
    script += "\nlocal answer = onMessage\nfunction onMessage(e)\n" \
              "  if e.body == 'old !ping' then SendMessage('alice@localhost', nil, 'saw history', 'chat') end\n" \
              "  return answer(e)\nend\n"
    alice.join(ROOM, "alice")
    alice.wait_presence(lambda p: p["from"].bare == ROOM)
    alice.send_message(ROOM, "old !ping", mtype="groupchat")  # becomes room history
    alice.wait_message(lambda m: m["body"] == "old !ping")
    bots(script)
    alice.wait_presence(lambda p: str(p["from"]) == ROOM + "/bot")
    alice.send_message(ROOM, "!ping", mtype="groupchat")
    answer = alice.wait_message(lambda m: m["type"] == "groupchat" and m["from"] == ROOM + "/bot")
    assert answer["body"] == "pong"
    with pytest.raises(TimeoutError):
        alice.wait_message(lambda m: m["body"] == "saw history", timeout=1)


def test_the_library_answers_disco_version_and_nothing_else(alice, bots):
    bots(REPORTER)
    assert wait_body(alice, DOMAIN) == "ready"
    info = alice.disco_info(DOMAIN)
    identities = list(info["disco_info"]["identities"])
    assert ("component", "generic", None, "componentbot") in identities
    assert "urn:xmpp:ping" not in info["disco_info"]["features"]
    version = alice.version(DOMAIN)
    assert version["software_version"]["name"] == "componentbot"
    answer = alice.iq_get(DOMAIN, "<query xmlns='jabber:iq:last'/>")
    assert answer["type"] == "error"
    assert answer["error"]["condition"] == "service-unavailable"
    assert answer["error"]["type"] == "cancel"


def test_wrong_secret_ends_with_the_servers_text(server, bots):
    bot = bots("BotPass = 'wrong'")
    status, console = bot.wait()
    assert status == 1  # no connection came up
    assert console.splitlines()[-1] == "Disconnected: Given token does not match calculated token", console


def test_second_bot_for_the_same_domain_is_refused_while_the_first_serves(alice, bots):
    bots(REPORTER)
    assert wait_body(alice, DOMAIN) == "ready"
    second = bots(REPORTER)
    status, console = second.wait()
    assert status == 1  # no connection came up
    assert console.splitlines()[-1] == "Disconnected: Component already connected", console
    alice.send_message(DOMAIN, "first still serves")
    assert wait_body(alice, DOMAIN).startswith("msg [first still serves]")


def test_a_bot_that_asks_for_it_is_back_after_the_server_restarts(server, bots):
    with open(local_server.__file__.replace("tools/local_server.py", "examples/muc/bot.lua")) as f:
        script = f.read().replace("BotPass = 'secret'", "BotPass = '%s'\nBotReconnect = true" % SECRET)
    bot = bots(script)

    def ping_in_the_room():
        client = Client("alice@localhost/it", "alice-pw", PORT)
        try:
            client.join(ROOM, "alice")
            client.wait_presence(lambda p: str(p["from"]) == ROOM + "/bot", timeout=20)
            for _ in range(5):  # a room made anew may take a moment to pass messages on
                client.send_message(ROOM, "!ping", mtype="groupchat")
                try:
                    return client.wait_message(lambda m: m["type"] == "groupchat" and m["from"] == ROOM + "/bot",
                                               timeout=2)["body"]
                except TimeoutError:
                    pass
            raise TimeoutError("no answer in the room")
        finally:
            client.close()

    assert ping_in_the_room() == "pong"
    # Prosody stops and starts again on the same data; the fixture ends the
    # new process as it would have ended the old one.
    server.stop()
    again = local_server.start_prosody(server.workdir, c2s_port=PORT, domain=DOMAIN, secret=SECRET, users=USERS)
    server.proc = again.proc
    try:
        assert ping_in_the_room() == "pong"  # the bot is back and has joined its room again
    except TimeoutError:
        pytest.fail("no answer after the restart; the bot's console ends:\n" + bot.output()[-3000:])
    assert bot.proc.poll() is None
    assert bot.output().count("Connecting...Connected.") == 2, bot.output()


def example(name):
    with open(local_server.__file__.replace("tools/local_server.py", "examples/%s/bot.lua" % name)) as f:
        return f.read().replace("BotPass = 'secret'", "BotPass = '%s'" % SECRET)


def greeting_first(script):
    """The example, telling alice when it is up."""
    return script + "\nlocal up = onConnect\nfunction onConnect() if up then up() end " \
                    "SendMessage('alice@localhost', nil, 'ready', 'chat') end\n"


def test_reminder_example_answers_later_and_others_at_once(alice, bots):
    bots(greeting_first(example("reminder")))
    assert wait_body(alice, DOMAIN) == "ready"
    alice.send_message(DOMAIN, "!remind 2 tea")
    assert wait_body(alice, DOMAIN) == "I will remind you in 2 s."
    import time
    start = time.monotonic()
    alice.send_message(DOMAIN, "meanwhile")
    assert wait_body(alice, DOMAIN).startswith("Say")
    assert time.monotonic() - start < 1
    assert wait_body(alice, DOMAIN) == "Reminder: tea"
    assert time.monotonic() - start > 1.5


def test_ping_time_example_answers_slixmpps_ping_and_time(alice, bots):
    bots(greeting_first(example("ping-time")))
    assert wait_body(alice, DOMAIN) == "ready"
    assert alice.ping(DOMAIN)["type"] == "result"
    answer = alice.entity_time(DOMAIN)
    assert answer["type"] == "result"
    assert re.search(r"<utc>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ</utc>", str(answer)), str(answer)
    features = alice.disco_info(DOMAIN)["disco_info"]["features"]
    assert "urn:xmpp:ping" in features and "urn:xmpp:time" in features


def test_receipts_example_confirms_delivery(alice, bots):
    bot = bots(greeting_first(example("receipts")))
    assert wait_body(alice, DOMAIN) == "ready"
    alice.send_raw("<message to='%s' type='chat' id='r1'><body>hi</body>"
                   "<request xmlns='urn:xmpp:receipts'/></message>" % DOMAIN)
    try:
        receipt = alice.wait_receipt()
    except TimeoutError:
        pytest.fail("no receipt; the bot's console ends:\n" + bot.output()[-2000:])
    assert receipt["receipt"] == "r1"
    assert wait_body(alice, DOMAIN) == "hi"


def test_roster_example_accepts_and_subscribes_back(alice, bots):
    bots(greeting_first(example("roster")))
    assert wait_body(alice, DOMAIN) == "ready"
    alice.send_presence(to=DOMAIN, ptype="subscribe")
    request = alice.wait_presence(lambda p: p["type"] == "subscribe" and p["from"].bare == DOMAIN)
    assert request["to"].bare == "alice@localhost"
