# The same conversations through a private ejabberd. Its clients log in
# anonymously, so the test reads its own address from the session.
import subprocess

import pytest

from conftest import DOMAIN, SECRET, Client, ask_until_answered, local_server, running, wait_body

PORT = 25223
ROOM = "lobby@conference.localhost"

REPORTER = """BotPass = '%s'
function onMessage(e)
  if e.type == MSG_ERROR then return end
  if e.body == 'latin1' then SendMessage(e.fromBare, nil, 'caf\\233 \\1 ok', 'chat') return end
  return {body = string.format('msg [%%s][%%s][%%s][%%s][%%d]', e.body, e.fromFull, e.fromBare, e.to, e.type)}
end
""" % SECRET


@pytest.fixture(scope="module")
def server():
    with running(local_server.start_ejabberd, c2s_port=PORT, domain=DOMAIN, secret=SECRET) as server:
        yield server


@pytest.fixture
def client(server):
    c = Client("localhost", "", PORT)  # SASL ANONYMOUS
    yield c
    c.close()




def test_chat_round_trip(client, bots):
    bots(REPORTER)
    me = client.xmpp.boundjid
    assert ask_until_answered(client, "hello <&>") == "msg [hello <&>][%s][%s][%s][4096]" % (me.full, me.bare, DOMAIN)


def test_text_repair_keeps_the_stream_up(client, bots):
    bots(REPORTER)
    ask_until_answered(client, "first")
    client.send_message(DOMAIN, "latin1")
    assert wait_body(client, DOMAIN) == "caf\ufffd \ufffd ok"
    client.send_message(DOMAIN, "still there")
    assert wait_body(client, DOMAIN).startswith("msg [still there]")


def test_room_bot_answers_in_the_room(client, bots):
    with open(local_server.__file__.replace("tools/local_server.py", "examples/muc/bot.lua")) as f:
        script = f.read().replace("BotPass = 'secret'", "BotPass = '%s'" % SECRET)
    client.join(ROOM, "visitor")
    client.wait_presence(lambda p: p["from"].bare == ROOM)
    bots(script)
    client.wait_presence(lambda p: str(p["from"]) == ROOM + "/bot", timeout=15)
    client.send_message(ROOM, "!ping", mtype="groupchat")
    answer = client.wait_message(lambda m: m["type"] == "groupchat" and m["from"] == ROOM + "/bot")
    assert answer["body"] == "pong"


def test_wrong_secret_ends_naming_the_condition(server, bots):
    # Unlike Prosody, ejabberd gives no text when it rejects the handshake:
    # the line names the condition instead.
    bot = bots("BotPass = 'wrong'")
    status, console = bot.wait()
    assert status == 1  # no connection came up
    assert "<not-authorized" in console
    assert console.splitlines()[-1] == "Disconnected: not-authorized", console


def test_a_second_bot_shares_the_domain(client, bots):
    # Unlike Prosody, ejabberd accepts a second connection for the same
    # domain instead of refusing it; both stay connected.
    bots(REPORTER)
    ask_until_answered(client, "one")
    second = bots(REPORTER)
    with pytest.raises(subprocess.TimeoutExpired):  # still running: not refused
        second.wait(timeout=3)
    client.send_message(DOMAIN, "still served")
    assert wait_body(client, DOMAIN).startswith("msg [still served]")


def test_two_instances_for_one_domain_share_its_messages_and_lose_none(client, bots):
    # ejabberd spreads the domain's stanzas over every connection for it.
    instance = "BotPass = '%s'\nfunction onMessage(e) if e.type ~= MSG_ERROR then return {body = '%s ' .. e.body} end end\n"
    bots(instance % (SECRET, "A"))
    ask_until_answered(client, "warm-up A")
    bots(instance % (SECRET, "B"))
    import time
    time.sleep(1)  # the second route is in place
    count = 60
    for i in range(count):
        client.send_message(DOMAIN, "m%d" % i)
    answers = [wait_body(client, DOMAIN) for _ in range(count)]
    numbers = sorted(int(a.split(" m")[1]) for a in answers)
    assert numbers == list(range(count)), answers  # each answered once
    assert {a.split()[0] for a in answers} == {"A", "B"}, answers  # by both
