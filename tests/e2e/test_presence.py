# Incoming presences: the event table, and the subscription presences that
# never reach the script.
import pytest

from conftest import run, sent

REPORTER = r"""BotPass = 'secret'
function onPresence(e)
  local n = 0
  for _ in pairs(e) do n = n + 1 end  -- the original six and id, show, status, priority
  SendMessage('report@x', nil, string.format('[%s][%s][%s][%s][%s][%s]%d',
      e.body, e.fromFull, e.fromBare, e.to, e.ntype, e.type, n))
  return {body = 'ignored'}, 'also ignored'
end
"""

PRESENCES = [
    ("<presence from='a@b/c' to='bot.localhost'/>", "[][a@b/c][a@b][bot.localhost][32][]10"),
    ("<presence type='unavailable' from='A@B'/>", "[][A@B][A@B][][16][unavailable]10"),
    ("<presence type='error'/>", "[][][][][128][error]10"),
    ("<presence type='probe'/>", "[][][][][64][probe]10"),
    ("<presence type='available'/>", "[][][][][0][available]10"),
    ("<presence type='Unavailable'/>", "[][][][][0][Unavailable]10"),
    ("<presence type=''/>", "[][][][][0][]10"),
    ("<presence type='a&amp;b'/>", "[][][][][0][a&amp;b]10"),
    ("<presence type='Subscribe'/>", "[][][][][0][Subscribe]10"),
    ("<presence from='room@conf/nick'><show>away</show><status>s</status><body>b</body></presence>",
     "[][room@conf/nick][room@conf][][32][]10"),
    ("<presence xmlns='jabber:component:accept' from='x/'/>", "[][x][x][][32][]10"),
]


def test_event_fields():
    def conversation(c):
        for stanza, _ in PRESENCES:
            c.send(stanza)
        c.sync()

    r = run(REPORTER, conversation)
    assert r.error is None, r
    assert [s.split("<body>")[1].split("</body>")[0] for s in sent(r)] == [e for _, e in PRESENCES]
    assert r.stdout.count("Presence.\n") == len(PRESENCES)


def test_subscription_presences_never_reach_the_script():
    def conversation(c):
        for t in ("subscribe", "subscribed", "unsubscribe", "unsubscribed"):
            c.send("<presence type='%s' from='a@b'/>" % t)
        c.sync()

    r = run(REPORTER, conversation)
    assert r.error is None, r
    assert sent(r) == []
    assert "Presence." not in r.lines
    assert r.stdout.count("Log: <presence type='sub") == 2


@pytest.mark.parametrize("script, line", [
    ("function onPresence(e)\n  error('boom')\nend", "Error running function `onPresence': bot.lua:3: boom"),
    ("function onPresence(e) error(setmetatable({}, {})) end",
     "Error running function `onPresence': (error object is a table value)"),
    ("setmetatable(_G, {__index = function(_, k) error('undefined ' .. k, 2) end})",
     "Error running function `onPresence': undefined onPresence"),
])
def test_errors_in_onpresence_are_reported_without_a_line_end(script, line):
    def conversation(c):
        c.send("<presence from='a@b'/>")
        c.send("<presence from='a@b'/>")
        c.sync()

    r = run("BotPass = 'secret'\n" + script, conversation)
    assert r.returncode == 0, r
    assert r.stdout.count(line + "Log: <") == 2, r


def test_missing_onpresence_prints_only_the_presence_line():
    def conversation(c):
        for _ in range(200):
            c.send("<presence from='a@b'/>")
        c.sync()

    r = run("BotPass = 'secret'\nonPresence = setmetatable({}, {__call = print})", conversation)
    assert r.error is None, r
    lines = [l for l in r.lines if not l.startswith("Log: ")]
    assert lines.count("Presence.") == 200
    assert lines[-3:] == ["Presence.", "Disconnected: Unknown error", ""]
