# Incoming messages: the history filter, the event table, and the reply table.
import pytest

from conftest import run, sent

# onMessage reports every event field back in one message, so that the wire
# shows what the script saw.
REPORTER = r"""BotPass = 'secret'
function onMessage(e)
  SendMessage('report@x', nil, string.format('[%s][%s][%s][%s][%s]', e.body, e.fromFull, e.fromBare, e.to, e.type))
  local n = 0
  for _ in pairs(e) do n = n + 1 end
  if n ~= 9 then SendMessage('report@x', nil, 'fields: ' .. n) end  -- the original five and id, thread, subject, lang
end
"""

EVENTS = [
    ("<message from='a@b/c' to='bot.localhost' type='chat'><body>hi</body></message>",
     "[hi][a@b/c][a@b][bot.localhost][4096]"),
    ("<message/>", "[][][][][65536]"),
    ("<message type='normal' from='Romeo@Example.NET/Orchard'><body>x</body></message>",
     "[x][Romeo@Example.NET/Orchard][Romeo@Example.NET][][65536]"),
    ("<message type='groupchat' from='room@conf/nick' to='bot.localhost/r'><body>x</body></message>",
     "[x][room@conf/nick][room@conf][bot.localhost/r][16384]"),
    ("<message type='error' from='example.com/'><body>x</body></message>", "[x][example.com][example.com][][8192]"),
    ("<message type='headline' from='@example.com/r'/>", "[][example.com/r][example.com][][32768]"),
    ("<message type='Chat' from='a/b@c'/>", "[][a/b@c][a][][65536]"),
    ("<message type='foo'/>", "[][][][][65536]"),
    ("<message type=''/>", "[][][][][65536]"),
    ("<message><body xml:lang='de'>hallo</body></message>", "[][][][][65536]"),
    ("<message><body>one</body><body>two</body></message>", "[two][][][][65536]"),
    ("<message><body>plain</body><body xml:lang='en'>english</body></message>", "[plain][][][][65536]"),
    ("<message><body xml:lang=''>empty lang</body><body xml:lang='fr'>x</body></message>", "[empty lang][][][][65536]"),
    ("<message><body lang='fr'>not xml:lang</body></message>", "[not xml:lang][][][][65536]"),
    ("<message><x><body>deep</body></x></message>", "[][][][][65536]"),
    ("<message><body></body></message>", "[][][][][65536]"),
    ("<message><body>a &lt;b&gt; &amp; &apos;c&quot; &#233;</body></message>", "[a &lt;b&gt; &amp; &apos;c&quot; \u00e9][][][][65536]"),
    ("<message><delay xmlns='urn:xmpp:delay' stamp='2002-09-10T23:08:25Z'/><body>new</body></message>", "[new][][][][65536]"),
    ("<message><x><x xmlns='jabber:x:delay'/></x><body>deep marker</body></message>", "[deep marker][][][][65536]"),
    ("<message xmlns='jabber:component:accept' from='a@b'><body>ns</body></message>", "[ns][a@b][a@b][][65536]"),
    ("<message><body>line\nbreak\ttab</body></message>", "[line\nbreak\ttab][][][][65536]"),
]


def test_event_fields():
    def conversation(c):
        for stanza, _ in EVENTS:
            c.send(stanza)
        c.sync()

    r = run(REPORTER, conversation)
    assert r.error is None, r
    bodies = [s.split("<body>")[1].split("</body>")[0] for s in sent(r)]
    assert bodies == [expected for _, expected in EVENTS]


@pytest.mark.parametrize("marker", [
    "<x xmlns='jabber:x:delay' stamp='20020910T23:08:25'/>",
    "<delay xmlns='jabber:x:delay'/>",
    "<anything xmlns='jabber:x:delay'><body>x</body></anything>",
])
def test_history_messages_are_not_dispatched(marker):
    def conversation(c):
        c.send("<message from='a@b'>%s<body>old</body></message>" % marker)
        c.sync()

    r = run(REPORTER, conversation)
    assert sent(r) == []
    assert "History message, ignoring." in r.lines
    assert "Message." not in r.lines


REPLIES = [
    # (what onMessage returns, the reply on the wire or None)
    ("{body = 'pong'}", "<message type='chat' to='a@b' from='bot.localhost'><body>pong</body></message>"),
    ("{}", "<message type='chat' to='a@b' from='bot.localhost'><body/></message>"),
    ("{from = 'y', to = 'x', type = 'groupchat'}", "<message type='groupchat' to='x' from='y'><body/></message>"),
    ("{type = '', body = 'b'}", "<message to='a@b' from='bot.localhost'><body>b</body></message>"),
    ("{to = ''}", "<message type='chat' from='bot.localhost'><body/></message>"),
    ("{from = ''}", "<message type='chat' to='a@b' from='bot.localhost'><body/></message>"),
    ("{body = 42, to = 10, type = 1.5}", "<message type='1.5' to='10' from='bot.localhost'><body>42</body></message>"),
    ("{body = 'a\\0b', to = 'x\\0y'}", "<message type='chat' to='x' from='bot.localhost'><body>a</body></message>"),
    ("{body = '<&>\"\\''}", "<message type='chat' to='a@b' from='bot.localhost'><body>&lt;&amp;&gt;&quot;&apos;</body></message>"),
    ("{body = 'caf\\233\\1', to = 'a\\255@b'}",
     "<message type='chat' to='a\ufffd@b' from='bot.localhost'><body>caf\ufffd\ufffd</body></message>"),
    ("setmetatable({}, {__index = function(_, k) return 'i_' .. k end})",
     "<message type='i_type' to='i_to' from='i_from'><body>i_body</body></message>"),
    ("{body = 'first'}, 'second'", "<message type='chat' to='a@b' from='bot.localhost'><body>first</body></message>"),
    ("{type = e.type}", "<message type='4096' to='a@b' from='bot.localhost'><body/></message>"),
    ("nil", None), ("", None), ("true", None), ("5", None), ("'text'", None),
    ("{body = false}", None), ("{to = {}}", None), ("{type = print}", None),
]


def test_reply_tables():
    returns = "\n".join("  if e.body == '%d' then return %s end" % (i, ret) for i, (ret, _) in enumerate(REPLIES))
    script = "BotPass = 'secret'\nfunction onMessage(e)\n%s\nend" % returns

    def conversation(c):
        for i in range(len(REPLIES)):
            c.send("<message from='a@b/res' type='chat'><body>%d</body></message>" % i)
            c.sync()

    r = run(script, conversation)
    assert r.error is None, r
    assert r.returncode == 0, r
    # Each sync answer separates the replies to two messages.
    groups, current = [], []
    for e in r.received[1:]:
        if e.startswith("<iq"):
            groups.append(current)
            current = []
        else:
            current.append(e)
    for (ret, expected), got in zip(REPLIES, groups):
        assert got == ([expected] if expected else []), ret


def test_bad_reply_fields_are_reported_and_later_messages_still_dispatched():
    script = """BotPass = 'secret'
function onMessage(e)
  if e.body == 'bool' then return {body = false} end
  if e.body == 'table' then return {to = {}} end
  return {body = 'fine'}
end"""

    def conversation(c):
        for body in ("bool", "table", "ok"):
            c.send("<message from='a@b'><body>%s</body></message>" % body)
        c.expect("<body>fine</body>")

    r = run(script, conversation)
    assert r.returncode == 0, r
    assert "Error running function `onMessage': reply field 'body': string expected, got boolean" in r.stdout
    assert "Error running function `onMessage': reply field 'to': string expected, got table" in r.stdout
    assert sent(r) == ["<message type='chat' to='a@b' from='bot.localhost'><body>fine</body></message>"]


@pytest.mark.parametrize("script, line", [
    ("function onMessage(e)\n  error('boom')\nend", "Error running function `onMessage': bot.lua:3: boom"),
    ("function onMessage(e) error({}) end", "Error running function `onMessage': (error object is a table value)"),
    ("function onMessage(e) return setmetatable({}, {__index = function() error('idx') end}) end",
     "Error running function `onMessage': bot.lua:2: idx"),
    ("setmetatable(_G, {__index = function(_, k) error('undefined ' .. k, 2) end})",
     "Error running function `onMessage': undefined onMessage"),
])
def test_errors_in_onmessage_are_reported_without_a_line_end(script, line):
    def conversation(c):
        c.send("<message from='a@b'><body>x</body></message>")
        c.sync()

    r = run("BotPass = 'secret'\n" + script, conversation)
    assert r.returncode == 0, r
    assert line + "Log: <iq" in r.stdout, r


def test_missing_onmessage_and_stack_stays_level():
    # After many messages without a handler, and many failing ones, the
    # script's stack has the height it had at the start of each callback.
    script = """BotPass = 'secret'
local count = 0
function onPresence(e)
  if e.type == 'install' then
    onMessage = function(m)
      count = count + 1
      if count % 2 == 0 then error('even') end
      if count % 3 == 0 then return {body = false} end
      return {body = 'r' .. count}
    end
  elseif e.type == 'depth' then
    SendMessage('depth@x', nil, tostring(count))
  end
end
onMessage = 'not a function'
"""

    def conversation(c):
        for _ in range(50):
            c.send("<message from='a@b'><body>x</body></message>")
        c.send("<presence type='install'/>")
        for _ in range(300):
            c.send("<message from='a@b'><body>x</body></message>")
        c.send("<presence type='depth'/>")
        c.sync()

    r = run(script, conversation)
    assert r.error is None, r
    assert r.stdout.count("Unhandled message... please add an onMessage function to the script\n") == 50
    replies = [s for s in sent(r) if "to='a@b'" in s]
    assert len(replies) == 100  # counts 1..300 that are neither even nor multiples of 3
    assert "<body>300</body>" in sent(r)[-1]
