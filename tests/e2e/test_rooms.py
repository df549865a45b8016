# Rooms that stay joined: what each answer to a join leads to (the callback,
# the next join and its wait, on the virtual clock), nick conflicts, the
# instant room, the self-ping, rejoining after a new connection, puppets and
# the script functions' answers.
import os

import pytest

from conftest import BOT, ROOT, run  # noqa: F401  (ROOT puts tools/ on the path)

import componentbot_testkit as kit  # noqa: E402

ROOM = "room@muc.localhost"
MUC_USER = "http://jabber.org/protocol/muc#user"

# Tells the test every callback as a message to log@localhost.
LOGGER = """BotPass = 'secret'
BotReconnect = true
BotRoomPing = %s
function onConnect() assert(JoinRoom('room@muc.localhost', 'bot')) end
function onRoomJoined(e)
  SendMessage('log@localhost', nil, string.format('joined %%s %%s %%s %%s', e.room, e.nick, e.from, tostring(e.created)))
end
function onRoomLeft(e)
  print(string.format('left %%s %%s %%s', e.room, e.reason, tostring(e.condition)))
  SendMessage('log@localhost', nil, string.format('left %%s %%s %%s %%s', e.room, e.nick, e.reason, tostring(e.condition)))
end
"""


def join(nick="bot", frm="bot.localhost", history=0, password=None):
    secret = "<password>%s</password>" % password if password else ""
    return ("<presence to='%s/%s' from='%s'><x xmlns='http://jabber.org/protocol/muc'>"
            "<history maxstanzas='%d'/>%s</x></presence>" % (ROOM, nick, frm, history, secret))


def self_presence(codes=(110,), nick="bot", ptype=None, to="bot.localhost"):
    status = "".join("<status code='%d'/>" % c for c in codes)
    kind = " type='%s'" % ptype if ptype else ""
    return ("<presence from='%s/%s' to='%s'%s><x xmlns='%s'><item affiliation='none' role='participant'/>%s</x>"
            "</presence>" % (ROOM, nick, to, kind, MUC_USER, status))


def refusal(condition, nick="bot"):
    return ("<presence from='%s/%s' to='bot.localhost' type='error'><error type='cancel'><%s "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>" % (ROOM, nick, condition))


def log(text):
    return "<message to='log@localhost' from='bot.localhost' type='normal'><body>%s</body></message>" % text


def joined(nick="bot", created=False):
    return log("joined %s %s bot.localhost %s" % (ROOM, nick, "true" if created else "false"))


def left(reason, nick="bot", condition=None):
    return log("left %s %s %s %s" % (ROOM, nick, reason, condition or "nil"))


@pytest.fixture
def room_bot(tmp_path):
    """A bot that joins ROOM on connect, with self-pings every `ping` seconds."""
    runs = []

    def start(ping=0, script=LOGGER):
        (tmp_path / "bot.lua").write_text(script % ping)
        run = kit.run_bot(str(tmp_path), binary=BOT, clock=True)
        runs.append(run)
        run.expect(join())
        return run

    yield start
    for run in runs:
        run.__exit__(None, None, None)


def expect_join_after(bot, seconds, nick="bot"):
    """The next join comes `seconds` after now, on the virtual clock, not before."""
    bot.advance(seconds - 0.01)
    bot.expect_nothing()
    bot.advance(0.01)
    bot.expect(join(nick))


KICKED = self_presence((110, 307), ptype="unavailable")


# What each answer to the join leads to: the callback, then the wait before
# the next join (None: not joined again).
@pytest.mark.parametrize("answers, callback, wait", [
    ([self_presence()], joined(), None),
    ([refusal("not-authorized")], left("not-authorized"), None),
    ([refusal("forbidden")], left("error", condition="forbidden"), 1),
    ([refusal("registration-required")], left("error", condition="registration-required"), 1),
    ([refusal("service-unavailable")], left("error", condition="service-unavailable"), 1),
    ([refusal("item-not-found")], left("error", condition="item-not-found"), 1),
    ([self_presence(), KICKED], left("kicked"), 1),
    ([self_presence(), self_presence((110, 301), ptype="unavailable")], left("banned"), None),
    ([self_presence(), self_presence((110, 321), ptype="unavailable")], left("removed"), None),
    ([self_presence(), self_presence((110, 322), ptype="unavailable")], left("removed"), None),
    ([self_presence(), self_presence((332,), ptype="unavailable")], left("shutdown"), 1),
], ids=["joined", "not-authorized", "forbidden", "registration-required", "service-unavailable", "item-not-found",
        "kicked", "banned", "affiliation-removed", "members-only", "shutdown"])
def test_each_answer_to_a_join_and_what_follows(room_bot, answers, callback, wait):
    bot = room_bot()
    for answer in answers:
        bot.send(answer)
    if len(answers) > 1:
        bot.expect(joined())
    bot.expect(callback)
    if wait is None:
        bot.advance(3600)
        bot.expect_nothing()
    else:
        expect_join_after(bot, wait)


def test_other_presences_of_the_room_change_nothing_and_reach_onPresence(room_bot):
    bot = room_bot(script=LOGGER + "function onPresence(e) SendMessage('log@localhost', nil, 'presence ' .. e.fromFull .. ' ' .. e.type) end\n")
    bot.send(self_presence())
    bot.expect(log("presence %s/bot " % ROOM))
    bot.expect(joined())
    # Someone else leaves, kicked; our own presence again (a status change).
    bot.send(self_presence((307,), nick="alice", ptype="unavailable"))
    bot.expect(log("presence %s/alice unavailable" % ROOM))
    bot.send(self_presence())
    bot.expect(log("presence %s/bot " % ROOM))
    bot.advance(3600)
    bot.expect_nothing()


def test_a_new_room_is_made_instant_before_onRoomJoined(room_bot):
    bot = room_bot()
    bot.send(self_presence((110, 201)))
    form = bot.expect("<iq type='set' id='*' to='%s' from='bot.localhost'><query xmlns='http://jabber.org/protocol/muc#owner'>"
                      "<x xmlns='jabber:x:data' type='submit'/></query></iq>" % ROOM)
    bot.expect(joined(created=True))
    # Its answer is the program's own: no onIq, no answer back.
    request_id = kit.parse(form).get("id")
    bot.send("<iq type='result' id='%s' from='%s' to='bot.localhost'/>" % (request_id, ROOM))
    bot.expect_nothing()


def test_nick_conflicts_try_two_other_nicks_then_give_up(room_bot):
    bot = room_bot()
    bot.send(refusal("conflict"))
    bot.expect(join("bot_"))
    bot.send(refusal("conflict", nick="bot_"))
    bot.expect(join("bot__"))
    bot.send(refusal("conflict", nick="bot__"))
    bot.expect(left("conflict", nick="bot__"))
    bot.advance(3600)
    bot.expect_nothing()


def test_a_second_nick_is_kept_and_the_next_rejoin_asks_for_the_first_again(room_bot):
    bot = room_bot()
    bot.send(refusal("conflict"))
    bot.expect(join("bot_"))
    bot.send(self_presence(nick="bot_"))
    bot.expect(joined("bot_"))
    bot.send(self_presence((110, 307), nick="bot_", ptype="unavailable"))
    bot.expect(left("kicked", nick="bot_"))
    expect_join_after(bot, 1)


def test_the_nick_the_room_gives_is_followed(room_bot):
    bot = room_bot()
    bot.send(self_presence((110, 210), nick="guest"))
    bot.expect(joined("guest"))
    bot.send("<presence from='%s/guest' to='bot.localhost' type='unavailable'><x xmlns='%s'>"
             "<item nick='renamed'/><status code='110'/><status code='303'/></x></presence>" % (ROOM, MUC_USER))
    bot.send(KICKED)  # "bot" is somebody else now
    bot.expect_nothing()
    bot.send(self_presence((110, 307), nick="renamed", ptype="unavailable"))
    bot.expect(left("kicked", nick="renamed"))
    expect_join_after(bot, 1)


def test_waits_between_tries_grow_to_a_minute_and_start_over_after_a_join(room_bot):
    bot = room_bot()
    for wait in [1, 2, 4, 8, 16, 32, 60, 60]:
        bot.send(refusal("service-unavailable"))
        bot.expect(left("error", condition="service-unavailable"))
        expect_join_after(bot, wait)
    bot.send(self_presence())
    bot.expect(joined())
    bot.send(KICKED)
    bot.expect(left("kicked"))
    expect_join_after(bot, 1)
    bot.send(refusal("service-unavailable"))
    bot.expect(left("error", condition="service-unavailable"))
    expect_join_after(bot, 2)


def ping_answer(request, kind, condition=None):
    error = ("<error type='cancel'><%s xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>" % condition
             if condition else "")
    return "<iq type='%s' id='%s' from='%s/bot' to='bot.localhost'>%s</iq>" % (
        kind, kit.parse(request).get("id"), ROOM, error)


PING = "<iq type='get' id='*' to='%s/bot' from='bot.localhost'><ping xmlns='urn:xmpp:ping'/></iq>" % ROOM


@pytest.mark.parametrize("kind, condition, dropped", [
    ("result", None, False),
    ("error", "service-unavailable", False),
    ("error", "feature-not-implemented", False),
    ("error", "item-not-found", False),
    ("error", "remote-server-not-found", False),
    ("error", "remote-server-timeout", False),
    ("error", "not-acceptable", True),
    ("error", "bad-request", True),
])
def test_the_self_ping_answer_decides_whether_the_bot_is_still_in(room_bot, kind, condition, dropped):
    bot = room_bot(ping=300)
    bot.send(self_presence())
    bot.expect(joined())
    bot.advance(299.9)
    bot.expect_nothing()
    bot.advance(0.1)
    bot.send(ping_answer(bot.expect(PING), kind, condition))
    if dropped:
        bot.expect(left("dropped"))
        expect_join_after(bot, 1)
        bot.send(self_presence())
        bot.expect(joined())
    # Still in (or in again): the next ping comes a full interval later.
    bot.advance(299.9)
    bot.expect_nothing()
    bot.advance(0.1)
    bot.expect(PING)


def test_a_self_ping_without_answer_is_no_drop_and_pings_stop_when_the_bot_is_out(room_bot):
    bot = room_bot(ping=60)
    bot.send(self_presence())
    bot.expect(joined())
    bot.advance(60)
    first = bot.expect(PING)
    bot.advance(60)
    second = bot.expect(PING)  # the first one unanswered: nothing happened
    bot.send(ping_answer(first, "error", "not-acceptable"))  # too late: the program forgot it
    bot.expect_nothing()
    bot.send(ping_answer(second, "error", "not-acceptable"))
    bot.expect(left("dropped"))
    expect_join_after(bot, 1)
    bot.send(refusal("forbidden"))  # out, and waiting: no pings
    bot.expect(left("error", condition="forbidden"))
    expect_join_after(bot, 2)
    bot.advance(60)  # the join unanswered: sent again, and still no ping
    bot.expect(join())
    bot.expect_nothing()


def test_a_join_without_answer_is_sent_again_when_a_ping_would_go(room_bot):
    bot = room_bot(ping=60)
    bot.advance(59.9)
    bot.expect_nothing()
    bot.advance(0.1)
    bot.expect(join())
    bot.send(self_presence())
    bot.expect(joined())
    bot.advance(60)
    bot.expect(PING)


def test_rooms_are_joined_again_once_per_new_connection(room_bot):
    bot = room_bot(ping=60)
    bot.send(self_presence())
    bot.expect(joined())
    bot.disconnect()
    bot.expect_reconnect()
    # onConnect called JoinRoom again: that only kept the room; one join.
    bot.expect(join())
    bot.expect_nothing()
    assert "left %s disconnected nil" % ROOM in bot.console
    bot.advance(59)  # not in yet: no ping
    bot.expect_nothing()
    bot.send(self_presence())
    bot.expect(joined())


SCRIPT_FUNCTIONS = """BotPass = 'secret'
BotRoomPing = 0
function show(...) local t = {} for i = 1, select('#', ...) do t[i] = tostring((select(i, ...))) end return table.concat(t, ' ') end
function rooms(from) local t = {} for room, nick in pairs(Rooms(from)) do t[#t + 1] = room .. '=' .. nick end table.sort(t) return table.concat(t, ',') end
function onConnect()
  SendMessage('log@localhost', nil, show(JoinRoom('room@muc.localhost/x', 'bot')))
  SendMessage('log@localhost', nil, show(JoinRoom('room@muc.localhost', 'bot', {from = 'someone@elsewhere'})))
  SendMessage('log@localhost', nil, show(JoinRoom('room@muc.localhost', 'bot', 'options')))
  SendMessage('log@localhost', nil, show(JoinRoom('room@muc.localhost', 'bot', {history = 5, password = 'p<w'})))
  SendMessage('log@localhost', nil, show(JoinRoom('room@muc.localhost', 'other')))  -- kept: no second join
  SendMessage('log@localhost', nil, show(JoinRoom('room@muc.localhost', 'alice', {from = 'alice@bot.localhost'})))
  SendMessage('log@localhost', nil, show(JoinRoom('room@muc.localhost', 'bob', {from = 'bob@bot.localhost'})))
  SendMessage('log@localhost', nil, rooms() .. ' ' .. rooms('alice@bot.localhost'))
  SendMessage('log@localhost', nil, show(LeaveRoom('room@muc.localhost', 'bob@bot.localhost')))
  SendMessage('log@localhost', nil, show(LeaveRoom('other@muc.localhost')))
  SendMessage('log@localhost', nil, rooms('bob@bot.localhost') .. '.')
end
function onRoomJoined(e) SendMessage('log@localhost', nil, 'joined ' .. e.nick .. ' ' .. e.from) end
function onRoomLeft(e) SendMessage('log@localhost', nil, 'left ' .. e.nick .. ' ' .. e.from .. ' ' .. e.reason) end
"""


def test_script_functions_and_puppets(tmp_path):
    (tmp_path / "bot.lua").write_text(SCRIPT_FUNCTIONS)
    with kit.run_bot(str(tmp_path), binary=BOT) as bot:
        bot.expect(log("nil not a bare room address, or not a nick"))
        bot.expect(log("nil options.from must be an address at the component's domain"))
        bot.expect(log("nil options must be a table"))
        bot.expect(join(history=5, password="p&lt;w"))
        bot.expect(log("true"))
        bot.expect(log("true"))
        bot.expect(join("alice", "alice@bot.localhost"))
        bot.expect(log("true"))
        bot.expect(join("bob", "bob@bot.localhost"))
        bot.expect(log("true"))
        bot.expect(log("%s=bot %s=alice" % (ROOM, ROOM)))
        bot.expect("<presence type='unavailable' to='%s/bob' from='bob@bot.localhost'/>" % ROOM)
        bot.expect(log("true"))
        bot.expect(log("nil not a kept room"))
        bot.expect(log("."))
        bot.expect(log("left bob bob@bot.localhost left"))  # after onConnect, not inside it
        # Each puppet's answer goes to that puppet's room only.
        bot.send(self_presence(nick="alice", to="alice@bot.localhost"))
        bot.expect(log("joined alice alice@bot.localhost"))
        bot.send(self_presence(nick="alice", to="bot.localhost"))  # not the domain's nick
        bot.expect_nothing()


@pytest.mark.parametrize("value, shown", [("'often'", '"often"'), ("-1", "-1"), ("true", "boolean")])
def test_a_bad_room_ping_setting_is_named_and_nothing_connects(value, shown):
    r = run("BotPass = 'secret'\nBotRoomPing = %s\n" % value, connect=False)
    assert r.returncode == 1, r
    assert "Bad BotRoomPing: a number of seconds from 0 to 1e9 expected, got %s\n" % shown in r.stdout, r.stdout
    assert "Connecting..." not in r.stdout


def test_the_guides_puppet_bridge_puts_each_puppet_in_the_room_under_its_nick(tmp_path):
    import re
    with open(ROOT + "/docs/guide.md") as f:
        guide = f.read()
    sketch = re.search(r"\n## Rooms that stay joined\n.*?```lua\n(.*?)```", guide, re.S).group(1)
    (tmp_path / "bot.lua").write_text("BotPass = 'secret'\n" + sketch)
    bridge = "bridge@conference.localhost"
    with kit.run_bot(str(tmp_path), binary=BOT) as bot:
        for nick, text in [("ann", "hello from the other side"), ("ben", "me too")]:
            bot.expect("<presence to='%s/%s' from='%s@bot.localhost'><x xmlns='http://jabber.org/protocol/muc'>"
                       "<history maxstanzas='0'/></x></presence>" % (bridge, nick, nick))
            bot.expect("<message to='%s' from='%s@bot.localhost' type='groupchat'><body>%s</body></message>"
                       % (bridge, nick, text))


def test_a_reload_keeps_the_rooms_joined_and_their_callbacks_go_to_the_new_script(room_bot):
    bot = room_bot()
    bot.send(self_presence())
    bot.expect(joined())
    # The new script joins the same room in its onConnect: nothing leaves
    # or joins again on the wire.
    with open(os.path.join(bot.dir, "new.lua"), "w") as script:
        script.write((LOGGER % 0).replace("left %s", "new-left %s"))
    bot.reload("new.lua")
    bot.advance(3600)
    bot.expect_nothing()
    # A kick after the reload is the new script's to hear, and the room is
    # still kept: it is joined again after the first wait.
    bot.send(KICKED)
    bot.expect(log("new-left %s bot kicked nil" % ROOM))
    expect_join_after(bot, 1)
