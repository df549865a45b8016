# Faults on the connection, bad input from the server and bad scripts: each
# ends the way the program promises, and nothing before the fault is lost.
import re
import socket
import struct

import pytest

from conftest import fake, run, sent

ECHO = "BotPass = 'secret'\nfunction onMessage(e) return {body = e.body} end\n"
CLEAN_END = ["Disconnected: Unknown error", ""]


def bodies(result):
    return [re.search(r"<body>(.*)</body>|<body/>", s).group(1) or "" for s in sent(result, ("<message",))]


def test_reset_in_the_middle_of_a_stanza():
    def conversation(c):
        c.send("<message from='a@b'><body>before</body></message>")
        c.expect("<body>before</body>")
        c.send("<message from='a@b'><body>unfinish")
        c.close("reset")

    r = run(ECHO, conversation)
    assert r.returncode == 0, r
    assert bodies(r) == ["before"]
    assert r.lines[-2:] == ["Disconnected: An I/O error occured", ""], r


def test_server_closes_while_onmessage_is_still_sending():
    script = """BotPass = 'secret'
function onMessage(e)
  for i = 1, 2000 do SendMessage('a@b', nil, string.rep('x', 1000) .. i) end
  print('callback ran to its end')
  return {body = 'reply'}
end
function onPresence(e) print('never') end
"""

    def conversation(c):
        c.send("<message from='a@b'><body>go</body></message><presence/>")
        c.expect("<message")
        c.sock.close()  # unread data makes this a reset for the bot's next writes

    r = run(script, conversation)
    assert r.returncode == 0, r
    lines = [line for line in r.lines if not line.startswith("Log: <message")]
    assert lines[-3:] == ["Disconnected: An I/O error occured", "callback ran to its end", ""], lines[-5:]
    assert "never" not in r.stdout


def unsent(c):
    """What the bot has written to its socket and the server has not received
    (Linux's send queue of the bot's end, in /proc/net/tcp)."""
    host, port = c.sock.getpeername()[:2]
    local = "%08X:%04X" % (struct.unpack("=I", socket.inet_aton(host))[0], port)
    with open("/proc/net/tcp") as f:
        for line in f:
            fields = line.split()
            if fields[1] == local:
                return int(fields[4].split(":")[0], 16)
    return 0


def test_a_server_that_stops_reading_gets_every_stanza_whole_and_in_order_later():
    count = 4000
    script = """BotPass = 'secret'
function onConnect() for i = 1, %d do SendMessage('a@b', nil, i .. ' ' .. string.rep('y', 2000)) end end
""" % count

    def conversation(c):
        # The bot fills the socket buffers and blocks: more waits on its side
        # than the server's whole receive buffer would take.
        window = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
        fake.wait_until(lambda: unsent(c) > window and fake.process_state(c.proc.pid) == "S", 10,
                        "the bot to block on a full socket")
        c.sync(timeout=60)

    r = run(script, conversation, timeout=90)
    assert r.error is None, r
    got = bodies(r)
    assert len(got) == count
    assert all(b == "%d %s" % (i + 1, "y" * 2000) for i, b in enumerate(got))


HEADER_ENDING = ["Log: <stream:error><restricted-xml xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>",
                 "Log: </stream:stream>"] + CLEAN_END

MALFORMED = [
    ("unclosed tag", "<message><body>unclosed</message>"),
    ("a 10 MiB stanza", "<message from='a@b'><body>" + "x" * (10 << 20) + "</body></message>"),
    ("an element that never ends", "<message><body>" + "y" * (3 << 20)),
    ("100 000 levels", "<message>" + "<a>" * 100000 + "</a>" * 100000 + "</message>"),
    ("a million attributes", "<message " + " ".join("a%d='x'" % i for i in range(1000000)) + "/>"),
    ("a document type with entities", "<!DOCTYPE m [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;'>]><message><body>&b;</body></message>"),
    ("an undefined entity", "<message><body>&nbsp;</body></message>"),
    ("an unterminated entity", "<message><body>&amp</body></message>"),
    ("a bare ampersand", "<message><body>fish & chips</body></message>"),
    ("a closing tag that does not match", "<message><body>x</bodx></message>"),
    # Bytes that are not UTF-8 are not XML.
    ("not UTF-8", b"<message from='a@b'><body>caf\xe9 \xc3</body></message>"),
    ("a 0xFF byte", b"<message from='a@b'><body>caf\xff</body></message>"),
    # Nesting hidden from a reader of its own by constructs that the parser
    # reads otherwise (each once overflowed the stack under 1 MiB).
    ("nesting behind processing instructions", "<message>" + "<?x?><a>" * 100000 + "</message>"),
    ("a processing instruction", "<?x y?><message/>"),
    ("nesting behind a quote in an attribute", "<message a='\"'>" + "<a>" * 100000 + "</message>"),
    ("a comment", "<message><!-- c --></message>"),
    ("200 MiB of white space between stanzas", " " * (200 << 20)),
]


@pytest.mark.parametrize("name, data", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_input_ends_the_stream_with_restricted_xml(name, data):
    def conversation(c):
        c.send("<message from='a@b'><body>before</body></message>")
        c.expect("<body>before</body>")
        try:
            c.send(data)
        except OSError:
            pass  # the bot may close while the rest is still being sent
        try:
            c.drain()
        except OSError:
            pass
        c.sock.close()

    r = run(ECHO, conversation, timeout=60)
    assert r.returncode == 0, r
    assert bodies(r) == ["before"]
    assert r.lines[-len(HEADER_ENDING):] == HEADER_ENDING, r.lines[-6:]


@pytest.mark.parametrize("stanza, body", [
    ("<message from='a@b'><body>" + "z" * 900000 + "</body></message>", "z" * 900000),  # under the limit
    ("<message from='a@b' " + " ".join("a%d='x'" % i for i in range(50000)) + "><body>many</body></message>", "many"),
    ("<message from='a@b'><body>" + "<x/>" * 10 + "ok" + "</body></message>", "ok"),
    ("<message from='a@b'><body>&#x41;&#65;&lt;&#xE9;</body></message>", "AA&lt;\u00e9"),
    ("<message from='a@b'><body>&#x1F600; \U0001F600</body></message>", "\U0001F600 \U0001F600"),
], ids=["900 kB body", "50 000 attributes", "elements inside the body", "character references",
        "beyond U+FFFF"])
def test_odd_but_readable_input_is_dispatched_as_usual(stanza, body):
    def conversation(c):
        c.send(stanza)
        c.sync(timeout=30)

    r = run(ECHO, conversation, timeout=60)
    assert r.error is None, r
    assert bodies(r) == [body]


def test_text_between_stanzas_is_dropped_not_carried_into_the_next():
    def conversation(c):
        c.send(" \n keep-alive text \n<message from='a@b'><body>x</body></message>")
        c.sync()

    r = run(ECHO, conversation)
    assert r.error is None, r
    assert "Log: <message from='a@b'><body>x</body></message>" in r.lines, r


SCRIPT_FAULTS = {
    "an error on every second message": """
count = 0
function onMessage(e)
  count = count + 1
  if count % 2 == 0 then error('even ' .. count) end
  return {body = e.body}
end""",
    "every kind of return value": """
local kinds = {nil, true, false, 0, 'text', {}, print, coroutine.create(function() end), newproxy(true), {body = {}},
               {body = print}, {type = true}, {from = coroutine.create(function() end)}, {to = newproxy()}}
count = 0
function onMessage(e)
  count = count + 1
  if count <= 14 then return kinds[count], kinds[count], kinds[count] end
  return {body = e.body}
end""",
    "every function with every kind of argument": """
local args = {nil, true, false, 0, -1, 1e308, 0/0, '', 'a@b', '\\0', string.rep('x', 10000), {}, print,
              coroutine.create(function() end), newproxy(true), setmetatable({}, {__tostring = error})}
function onMessage(e)
  for _, f in ipairs{SendMessage, SendPresence, JoinMUC, Sleep, MemUsage} do
    for i = 1, #args + 1 do
      for j = 1, 4 do
        local a = {'t@x', 'f@bot.localhost', 'b', 'chat'}
        a[j] = args[i]
        if f ~= Sleep or (type(a[1]) ~= 'number' or a[1] < 1) then f(a[1], a[2], a[3], a[4]) end
      end
    end
  end
  return {body = e.body}
end""",
    "replaced and removed globals": """
function onConnect()
  SendMessage = nil; MSG_CHAT = 'changed'; JoinMUC = 'not a function'
  _G.onPresence = nil
end
function onMessage(e)
  if e.type == MSG_CHAT then error('MSG_CHAT was not changed') end
  onMessage = function(e2) return {body = e2.body} end
  return {body = e.body}
end""",
    "collectgarbage inside callbacks": """
function onMessage(e)
  collectgarbage('collect'); collectgarbage('step', 100); collectgarbage('setpause', 50)
  local t = {} for i = 1, 1000 do t[i] = {i} end
  return setmetatable({body = e.body}, {__gc = true, __index = function() collectgarbage() end})
end""",
    "an error object that is a table": """
function onMessage(e)
  if e.body == '1' then error(setmetatable({}, {__tostring = function() return 'custom' end})) end
  return {body = e.body}
end""",
}


@pytest.mark.parametrize("fault", list(SCRIPT_FAULTS))
def test_script_faults_never_stop_the_bot(fault):
    def conversation(c):
        for i in range(1, 21):
            c.send("<message from='a@b' type='chat'><body>%d</body></message>" % i)
        c.send("<presence from='a@b'/>")
        c.sync(timeout=60)

    r = run("BotPass = 'secret'\n" + SCRIPT_FAULTS[fault], conversation, timeout=90)
    assert r.error is None, r
    assert r.returncode == 0, r
    assert r.lines[-2:] == CLEAN_END, r.lines[-4:]
    assert r.stdout.count("Message.\n") == 20
    # Every message was dispatched; the answers to the last ones came back, in order.
    replies = [s for s in sent(r, ("<message",)) if "to='a@b'" in s]
    answered = [int(b) for b in re.findall(r"<body>(\d+)</body>", "".join(replies))]
    assert answered == sorted(answered) and answered[-1] >= 19, answered
