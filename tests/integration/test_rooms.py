# Rooms that stay joined, on a private Prosody and a private ejabberd, with a
# real client as the rooms' owner: a room the bot creates opens at once, a
# kick is undone, a ban is not, a password room, rooms kept across a restart
# of the server, two puppets in one room, and (Prosody) a silent drop found
# by the self-ping and repaired.
import os
import tempfile
import time

import pytest

from conftest import DOMAIN, SECRET, USERS, Client, local_server

PORTS = {"prosody": 25226, "ejabberd": 25227}
MUC = "conference.localhost"
MODULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "prosody_modules")
PING = 5  # BotRoomPing for the silent drop

SCRIPT = """BotPass = '%s'
BotReconnect = true
BotRoomPing = %%d
JOINS = { %%s }
function onConnect() for _, j in ipairs(JOINS) do assert(JoinRoom(j[1], j[2], j[3])) end end
function onRoomJoined(e)
  print(string.format('joined %%%%s %%%%s %%%%s %%%%s', e.room, e.nick, e.from, tostring(e.created)))
  if e.from ~= BotDomain then SendMessage(e.room, e.from, 'hello from ' .. e.nick, 'groupchat') end
end
function onRoomLeft(e)
  print(string.format('left %%%%s %%%%s %%%%s %%%%s', e.room, e.nick, e.reason, tostring(e.condition)))
end
function onMessage(e)
  if e.type == MSG_GROUPCHAT and e.body == '!ping' then return {type = 'groupchat', body = 'pong'} end
end
""" % SECRET


def script(joins, ping=0):
    """joins: (room, nick, options as Lua text or None)."""
    return SCRIPT % (ping, ", ".join("{'%s', '%s', %s}" % (room, nick, options or "nil") for room, nick, options in joins))


def start(kind, workdir):
    if kind == "prosody":
        # Rooms locked until their owner configures them, as Prosody has it
        # by default, and the test's own module for the silent drop.
        return local_server.start_prosody(workdir, c2s_port=PORTS[kind], domain=DOMAIN, secret=SECRET, users=USERS,
                                          global_options='plugin_paths = { "%s" }\n' % MODULES,
                                          muc_options='  muc_room_locking = true\n  modules_enabled = { "forget_occupant" }\n')
    return local_server.start_ejabberd(workdir, c2s_port=PORTS[kind], domain=DOMAIN, secret=SECRET,
                                       bots_create_rooms=True)


@pytest.fixture(scope="module", params=["prosody", "ejabberd"])
def server(request):
    with tempfile.TemporaryDirectory(prefix="componentbot-rooms-") as workdir:
        server = start(request.param, workdir)
        try:
            yield server
        finally:
            server.stop()


def login(server):
    if server.kind == "prosody":
        return Client("alice@localhost/rooms", "alice-pw", PORTS["prosody"])
    return Client("localhost", "", PORTS["ejabberd"])  # SASL ANONYMOUS


@pytest.fixture
def owner(server):
    client = login(server)
    yield client
    client.close()


def wait_console(bot, text, count=1, timeout=20):
    deadline = time.monotonic() + timeout
    while bot.output().count(text) < count:
        if time.monotonic() > deadline:
            pytest.fail("no %r (%d times) in the bot's console:\n%s" % (text, count, bot.output()[-4000:]))
        time.sleep(0.05)
    return time.monotonic()


def presence_of(client, occupant, timeout=15):
    return client.wait_presence(lambda p: str(p["from"]) == occupant and p["type"] != "error", timeout=timeout)


INSTANT = ("<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' type='submit'>%s</x></query>")
FIELD = "<field var='%s'><value>%s</value></field>"


def make_room(client, room, **config):
    """The client creates `room` and owns it, configured with the muc#roomconfig fields given."""
    client.join(room, "owner")
    presence_of(client, room + "/owner")
    fields = "".join(FIELD % ("muc#roomconfig_" + name, value) for name, value in config.items())
    if fields:
        fields = FIELD % ("FORM_TYPE", "http://jabber.org/protocol/muc#roomconfig") + fields
    answer = client.iq_get(room, INSTANT % fields, kind="set")
    assert answer["type"] == "result", answer


def admin(client, room, item):
    answer = client.iq_get(room, "<query xmlns='http://jabber.org/protocol/muc#admin'>%s</query>" % item, kind="set")
    assert answer["type"] == "result", answer


def ping_pong(client, room):
    for _ in range(5):  # a room made anew may take a moment to pass messages on
        client.send_message(room, "!ping", mtype="groupchat")
        try:
            return client.wait_message(lambda m: m["type"] == "groupchat" and str(m["from"]) == room + "/bot" and
                                       m["body"] == "pong", timeout=2)["body"]
        except TimeoutError:
            pass
    raise TimeoutError("no answer in " + room)


def test_the_bot_creates_an_instant_room_that_a_human_enters_at_once(server, owner, bots):
    room = "made@" + MUC
    bot = bots(script([(room, "bot", None)]))
    wait_console(bot, "joined %s bot %s true" % (room, DOMAIN))
    owner.join(room, "visitor")
    presence_of(owner, room + "/visitor")  # not refused: the room is open
    assert ping_pong(owner, room) == "pong"


def test_a_kicked_bot_comes_back_and_a_banned_one_stays_out(server, owner, bots):
    room = "strict@" + MUC
    make_room(owner, room)
    bot = bots(script([(room, "bot", None)]))
    wait_console(bot, "joined %s bot %s false" % (room, DOMAIN))
    presence_of(owner, room + "/bot")
    admin(owner, room, "<item nick='bot' role='none'/>")
    wait_console(bot, "left %s bot kicked nil" % room)
    wait_console(bot, "joined %s bot %s false" % (room, DOMAIN), count=2, timeout=10)
    presence_of(owner, room + "/bot")
    admin(owner, room, "<item jid='%s' affiliation='outcast'/>" % DOMAIN)
    wait_console(bot, "left %s bot banned nil" % room)
    time.sleep(3)  # a rejoin would have come after 1 s
    assert bot.output().count("Joining room %s" % room) == 2, bot.output()


def test_a_password_room_lets_in_the_join_that_gives_it(server, owner, bots):
    room = "secret@" + MUC
    make_room(owner, room, passwordprotectedroom="1", roomsecret="sesame")
    bot = bots(script([(room, "bot", "{password = 'sesame'}"), (room, "guess", "{from = 'guess@%s'}" % DOMAIN)]))
    wait_console(bot, "joined %s bot %s false" % (room, DOMAIN))
    wait_console(bot, "left %s guess not-authorized nil" % room)
    assert ping_pong(owner, room) == "pong"


def test_two_puppets_join_one_room_and_speak_under_their_nicks(server, owner, bots):
    room = "bridge@" + MUC
    make_room(owner, room)
    bots(script([(room, "ann", "{from = 'ann@%s'}" % DOMAIN), (room, "ben", "{from = 'ben@%s'}" % DOMAIN)]))
    for nick in ("ann", "ben"):
        message = owner.wait_message(lambda m: m["type"] == "groupchat" and str(m["from"]) == "%s/%s" % (room, nick))
        assert message["body"] == "hello from " + nick


def test_rooms_are_kept_across_a_restart_of_the_server(server, bots):
    room = "kept@" + MUC
    bot = bots(script([(room, "bot", None)]))
    wait_console(bot, "joined %s bot %s true" % (room, DOMAIN))
    server.stop()
    deadline = time.monotonic() + 30  # ejabberd's last processes may still hold its ports a moment
    while not (local_server.port_is_free(PORTS[server.kind]) and local_server.port_is_free(local_server.COMPONENT_PORT)):
        assert time.monotonic() < deadline, "the server's ports stay taken after its stop"
        time.sleep(0.1)
    again = start(server.kind, server.workdir)
    server.proc = again.proc
    wait_console(bot, "left %s bot disconnected nil" % room)
    # In again, into the room made anew or (Prosody) kept over the restart.
    wait_console(bot, "joined %s bot %s " % (room, DOMAIN), count=2, timeout=60)
    client = login(server)
    try:
        client.join(room, "visitor")
        presence_of(client, room + "/bot")
        assert ping_pong(client, room) == "pong"
    finally:
        client.close()


def test_a_silent_drop_is_found_by_the_self_ping_and_repaired(server, owner, bots):
    if server.kind != "prosody":
        pytest.skip("only the test's Prosody module can make a room forget an occupant silently")
    room = "quiet@" + MUC
    make_room(owner, room)
    bot = bots(script([(room, "bot", None)], ping=PING))
    wait_console(bot, "joined %s bot %s false" % (room, DOMAIN))
    presence_of(owner, room + "/bot")
    # A ping out, and the room's answer back: the bot is in, and stays.
    deadline = time.monotonic() + PING + 5
    while not [line for line in bot.output().splitlines()
               if line.startswith("Log: <iq") and "from='%s/bot'" % room in line and "type='get'" not in line]:
        assert time.monotonic() < deadline, "no answer to a self-ping:\n" + bot.output()[-3000:]
        time.sleep(0.05)
    assert "dropped" not in bot.output()
    forgot = time.monotonic()
    owner.send_message(MUC, "forget %s bot" % room)
    found = wait_console(bot, "left %s bot dropped nil" % room, timeout=PING + 10)
    repaired = wait_console(bot, "joined %s bot %s false" % (room, DOMAIN), count=2, timeout=10)
    print("silent drop found after %.2f s (BotRoomPing %d), in the room again after %.2f s"
          % (found - forgot, PING, repaired - forgot))
    assert found - forgot <= PING + 5
    assert ping_pong(owner, room) == "pong"
