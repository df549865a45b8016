# The functions a script can call once connected, and the exact stanzas they
# put on the wire.
import time

from conftest import in_order, run, sent

R = "\ufffd"

# (the call in Lua, what goes on the wire); None where nothing is sent.
CALLS = [
    ("SendMessage('a@b')", "<message to='a@b' from='bot.localhost' type='normal'><body/></message>"),
    ("SendMessage('a@b/r', 'bot.localhost/x', 'hi', 'chat')",
     "<message to='a@b/r' from='bot.localhost/x' type='chat'><body>hi</body></message>"),
    ("SendMessage('a@b', nil, 'hi', '')", "<message to='a@b' from='bot.localhost'><body>hi</body></message>"),
    ("SendMessage('a@b', '', 'x', 'chat')", "<message to='a@b' from='bot.localhost' type='chat'><body>x</body></message>"),
    ("SendMessage(42, nil, 0.5, 4096)", "<message to='42' from='bot.localhost' type='4096'><body>0.5</body></message>"),
    ("SendMessage('', nil, 'x')", "<message from='bot.localhost' type='normal'><body>x</body></message>"),
    ("SendMessage('a@b', true, {}, false)", "<message to='a@b' from='bot.localhost' type='normal'><body/></message>"),
    ("SendMessage('a@b', nil, 'a<b & c>\"d\\'')",
     "<message to='a@b' from='bot.localhost' type='normal'><body>a&lt;b &amp; c&gt;&quot;d&apos;</body></message>"),
    ("SendMessage('a@b\\0junk', nil, 'cut\\0here')",
     "<message to='a@b' from='bot.localhost' type='normal'><body>cut</body></message>"),
    ("SendMessage('a@b', nil, 'caf\\233 \\1 ok')",
     "<message to='a@b' from='bot.localhost' type='normal'><body>caf%s %s ok</body></message>" % (R, R)),
    ("SendMessage('a\\1@b', 'x\\255', 'y', 'ch\\2at')",
     "<message to='a%s@b' from='x%s' type='ch%sat'><body>y</body></message>" % (R, R, R)),
    ("SendMessage()", None),
    ("SendMessage(nil, 'a', 'b')", None),
    ("SendMessage({})", None),
    ("SendPresence('a@b')", "<presence to='a@b' from='bot.localhost'><status/><x>xmlns</x></presence>"),
    ("SendPresence('a@b', 'unavailable', 'gone', 'bot.localhost/r')",
     "<presence to='a@b' type='unavailable' from='bot.localhost/r'><status>gone</status><x>xmlns</x></presence>"),
    ("SendPresence('a@b', '', '', '')", "<presence to='a@b' from='bot.localhost'><status/><x>xmlns</x></presence>"),
    ("SendPresence('a@b', nil, 'a&b\\31')",
     "<presence to='a@b' from='bot.localhost'><status>a&amp;b%s</status><x>xmlns</x></presence>" % R),
    ("SendPresence(true)", None),
    ("JoinMUC('room@conference.localhost/bot')",
     "<presence to='room@conference.localhost/bot' from='bot.localhost'><status/>"
     "<x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='0'/></x></presence>"),
    ("JoinMUC('room@c/b', 'unavailable')",
     "<presence to='room@c/b' type='unavailable' from='bot.localhost'><status/>"
     "<x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='0'/></x></presence>"),
    ("JoinMUC()", None),
]


def test_each_call_sends_exactly_its_stanza():
    body = "\n".join("  %s; SendMessage('mark@x')" % call for call, _ in CALLS)
    script = "BotPass = 'secret'\nfunction onConnect()\n%s\nend" % body
    r = run(script)
    assert r.error is None, r
    mark = "<message to='mark@x' from='bot.localhost' type='normal'><body/></message>"
    # Between two marks stands what one call sent.
    got = []
    current = []
    for stanza in sent(r):
        if stanza == mark:
            got.append(current)
            current = []
        else:
            current.append(stanza)
    assert len(got) == len(CALLS)
    for (call, expected), stanzas in zip(CALLS, got):
        assert stanzas == ([expected] if expected else []), call


def test_console_lines_of_the_sending_functions():
    script = """BotPass = 'secret'
function onConnect()
  SendMessage()
  print('after SendMessage')
  SendPresence(nil)
  JoinMUC()
  JoinMUC('100%d@c/b')
  print('end')
end"""
    r = run(script)
    assert r.error is None, r
    join = ("<presence to='100%d@c/b' from='bot.localhost'><status/>"
            "<x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='0'/></x></presence>")
    assert in_order(r.lines, [
        "Ooops, not passed a string :(", "after SendMessage", "Ooops, not passed a string :(",
        "Joining MUC...", "Ooops, not passed a string :(",
        "Joining MUC...", join + "Log: " + join, "Conference (100%d@c/b) joined.", "end"]), r


def test_sleep_counts_whole_seconds():
    # Each case stands between two marks, which the server times as they come
    # (Sleep sends what came before it at once).
    cases = [("2.9", 2), ("'1'", 1), ("nil", 0), ("0.5", 0), ("-5", 0), ("'soon'", 0), ("0/0", 0), ("{}", 0)]
    body = "\n".join("  SendMessage('s@x', nil, 'before %d'); Sleep(%s); SendMessage('s@x', nil, 'after %d')"
                     % (i, arg, i) for i, (arg, _) in enumerate(cases))
    gaps = []

    def conversation(c):
        for i in range(len(cases)):
            c.expect("<body>before %d</body>" % i)
            started = time.monotonic()
            c.expect("<body>after %d</body>" % i)
            gaps.append(time.monotonic() - started)

    r = run("BotPass = 'secret'\nfunction onConnect()\n%s\nend" % body, conversation, timeout=60)
    assert r.error is None, r
    assert len(gaps) == len(cases), r
    for (arg, seconds), gap in zip(cases, gaps):
        assert seconds - 0.3 < gap < seconds + 0.3, "Sleep(%s) took %.2f s" % (arg, gap)


def test_memusage_is_the_whole_kilobyte_count():
    script = """BotPass = 'secret'
function onConnect()
  local big = {}
  for i = 1, 20000 do big[i] = 'x' .. i end
  local m, c = MemUsage(), collectgarbage('count')
  SendMessage('m@x', nil, string.format('%s %s %s', m, math.floor(c), select('#', MemUsage())))
end"""
    r = run(script)
    assert r.error is None, r
    m, c, n = sent(r)[0].split("<body>")[1].split("</body>")[0].split()
    assert m == c and int(m) > 500 and n == "1"
