# The component connection: the connect sequence, onConnect, and how each end
# of the connection is reported.
import hashlib
import re

import pytest

from conftest import in_order, run, sent

STREAMS = "urn:ietf:params:xml:ns:xmpp-streams"


def stream_error(*texts):
    inner = "".join("<text xmlns='%s'%s>%s</text>" % (STREAMS, lang, t) for lang, t in texts)
    return "<stream:error><conflict xmlns='%s'/>%s</stream:error>" % (STREAMS, inner)


@pytest.mark.parametrize(
    "ending, line",
    [
        (stream_error(("", "Replaced by new connection")), "Disconnected: Replaced by new connection"),
        (stream_error(), "Disconnected: conflict"),  # no text: the condition says it
        (stream_error((" xml:lang='de'", "Ersetzt")), "Disconnected: conflict"),
        (stream_error((" xml:lang='de'", "Ersetzt"), ("", "first"), (" xml:lang=''", "last &amp; final")),
         "Disconnected: last & final"),
        (stream_error(("", "only"), (" xml:lang='en'", "english")), "Disconnected: only"),
        ("</stream:stream>", None),          # a closing tag alone ends nothing...
        ("<message><body>unclosed</message>", "Disconnected: Unknown error"),   # parse error
    ],
)
def test_stream_endings(ending, line):
    def conversation(c):
        c.send(ending)
        if line is None:  # ...the connection ends when the server then closes the socket
            c.sync()
            c.sock.shutdown(2)
        c.drain()
        c.sock.close()

    r = run("BotPass = 'secret'", conversation)
    assert r.returncode == 0, r
    assert r.lines[-2:] == [line or "Disconnected: Unknown error", ""], r


def test_parse_error_gets_restricted_xml_and_a_closed_stream():
    ends = []

    def conversation(c):
        c.send("<message><body>unclosed</message>")
        c.drain()  # until the bot closes the connection
        ends.append({"stream ended by the bot": c.closed_by_bot, "socket closed by the bot": c.eof})
        c.sock.close()

    r = run("BotPass = 'secret'", conversation)
    assert r.received[-1].startswith("<stream:error><restricted-xml"), r.received
    assert ends == [{"stream ended by the bot": True, "socket closed by the bot": True}], r


def test_reset_reports_an_io_error():
    r = run("BotPass = 'secret'", lambda c: c.close("reset"))
    assert r.returncode == 0, r
    assert r.lines[-2:] == ["Disconnected: An I/O error occured", ""], r


def test_wrong_secret_is_rejected_by_the_server():
    r = run("BotPass = 'wrong'", secret="secret")
    assert "wrong handshake digest" in r.error
    assert r.returncode == 1, r
    assert r.lines[-2:] == ["Disconnected: not-authorized", ""], r


def test_handshake_digest_is_sha1_of_id_and_secret_in_lowercase_hex():
    r = run("BotPass = 'se\\\"cr&t'", secret="se\"cr&t", stream_id="Ab1-9z")
    assert r.error is None, r
    assert r.received[0] == "<handshake>%s</handshake>" % hashlib.sha1(b'Ab1-9zse"cr&t').hexdigest()


@pytest.mark.parametrize(
    "on_connect, line",
    [
        ("", "No onConnect() function found."),
        ("onConnect = 'not a function'", "No onConnect() function found."),
        ("onConnect = setmetatable({}, {__call = function() SendMessage('a@b') end})",
         "No onConnect() function found."),
    ],
)
def test_missing_onconnect_is_reported_and_stanzas_still_flow(on_connect, line):
    script = "BotPass = 'secret'\n%s\nfunction onMessage(e) return {body = 'ok'} end" % on_connect

    def conversation(c):
        c.send("<message from='a@b/c'><body>x</body></message>")
        c.expect("<body>ok</body>")

    r = run(script, conversation)
    assert r.error is None, r
    assert in_order(r.lines, ["Connecting...", "Connecting...Connected.", line, "Message."]), r
    assert sent(r) == ["<message type='chat' to='a@b' from='bot.localhost'><body>ok</body></message>"]


@pytest.mark.parametrize(
    "script, error",
    [
        ("function onConnect()\n  SendMessage('a@b', nil, 'before')\n  error('boom')\nend",
         "Error running function `onConnect': bot.lua:4: boom"),
        ("function onConnect() SendMessage('a@b', nil, 'before'); error({}) end",
         "Error running function `onConnect': (error object is a table value)"),
        # A globals table that rejects reads of undefined names: onConnect is looked up and fails.
        ("setmetatable(_G, {__index = function(_, k) error('undefined ' .. k, 2) end})\n"
         "function onMessage(e) SendMessage('a@b', nil, 'before') end",
         "Error running function `onConnect': undefined onConnect"),
        # One that rejects writes: installing the script interface fails.
        ("function onMessage(e) SendMessage('a@b', nil, 'before') end\n"
         "setmetatable(_G, {__newindex = function(_, k) error('read-only ' .. k, 2) end})",
         "Error running function `onConnect': read-only MSG_CHAT"),
    ],
)
def test_errors_while_connecting_are_reported_and_the_bot_carries_on(script, error):
    def conversation(c):
        c.send("<message from='a@b/c'><body>x</body></message>")
        c.sync()

    r = run("BotPass = 'secret'\n" + script, conversation)
    assert r.error is None, r
    assert r.returncode == 0, r
    assert error in r.stdout, r
    assert "Message." in r.lines, r
    # The error line has no line end: the next output continues it.
    assert r.stdout.split(error)[1][:1] != "\n", r


def test_error_in_onconnect_keeps_what_was_sent():
    r = run("BotPass = 'secret'\nfunction onConnect() SendMessage('a@b', nil, 'before'); error('x') end")
    assert sent(r) == ["<message to='a@b' from='bot.localhost' type='normal'><body>before</body></message>"]


def test_stanzas_that_arrive_while_onconnect_sleeps_are_handled_afterwards_in_order():
    script = """BotPass = 'secret'
function onConnect() Sleep(1); SendMessage('a@b', nil, 'awake') end
function onMessage(e) return {body = e.body} end
function onPresence(e) SendMessage('p@q', nil, e.type) end
"""

    def conversation(c):
        for i in range(3):
            c.send("<message from='a@b'><body>%d</body></message>" % i)
        c.send("<presence from='p@q' type='unavailable'/>")
        c.sync()

    r = run(script, conversation)
    assert r.error is None, r
    bodies = [e.split("<body>")[1].split("</body>")[0] for e in sent(r)]
    assert bodies == ["awake", "0", "1", "2", "unavailable"]


def test_second_handshake_reinstalls_the_interface_and_calls_onconnect_again():
    script = """BotPass = 'secret'
calls = 0
function onConnect() calls = calls + 1; SendMessage('a@b', nil, calls .. ' ' .. tostring(MSG_CHAT)); MSG_CHAT = 'mine' end
"""

    def conversation(c):
        c.send("<handshake/>")
        c.sync()

    r = run(script, conversation)
    assert r.error is None, r
    assert r.stdout.count("Connecting...Connected.\n") == 2
    assert [e.split("<body>")[1].split("<")[0] for e in sent(r)] == ["1 4096", "2 4096"]


INSTALLED = {"MSG_CHAT": "4096", "MSG_GROUPCHAT": "16384", "MSG_NORMAL": "65536", "MSG_ERROR": "8192",
             "PRE_ERROR": "128", "PRE_AVAILABLE": "32", "PRE_UNAVAILABLE": "16", "type(Sleep)": "function",
             "type(JoinMUC)": "function", "type(MemUsage)": "function", "type(SendPresence)": "function"}


def test_installed_globals_replace_the_scripts_own():
    script = """BotPass = 'secret'
MSG_CHAT = 'mine'; Sleep = 'mine'; SendMessage = nil
function onConnect()
  SendMessage('a@b', nil, table.concat({%s}, ' '))
end
""" % ", ".join("tostring(%s)" % name for name in INSTALLED)
    r = run(script)
    assert r.error is None, r
    (message,) = sent(r)
    body = re.fullmatch(r"<message to='a@b' from='bot.localhost' type='normal'><body>(.*)</body></message>", message)
    assert body, message
    got = dict(zip(INSTALLED, body.group(1).split(" ")))
    for name, value in INSTALLED.items():
        assert got.get(name) == value, "%s is %r after the connection came up, not %r" % (name, got.get(name), value)


def test_iq_answers_come_from_the_address_asked():
    asks = [
        ("<iq type='get' id='1' from='u@h/r' to='bot.localhost'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
         "<iq type='result' id='1' to='u@h/r' from='bot.localhost'><query xmlns='http://jabber.org/protocol/disco#info'>"
         "<identity category='component' type='generic' name='componentbot'/>"
         "<feature var='http://jabber.org/protocol/disco#info'/><feature var='http://jabber.org/protocol/disco#items'/>"
         "<feature var='jabber:iq:version'/></query></iq>"),
        ("<iq type='get' id='2' from='u@h/r' to='Bot.Localhost'><query xmlns='http://jabber.org/protocol/disco#items'/></iq>",
         "<iq type='result' id='2' to='u@h/r' from='Bot.Localhost'><query xmlns='http://jabber.org/protocol/disco#items'/></iq>"),
        ("<iq type='get' id='3' from='u@h/r'><query xmlns='jabber:iq:version'/></iq>",
         "<iq type='result' id='3' to='u@h/r' from='bot.localhost'><query xmlns='jabber:iq:version'>"
         "<name>componentbot</name><version>"),
        ("<iq type='get' id='4' from='u@h/r' to='x@bot.localhost'><ping xmlns='urn:xmpp:ping'/></iq>",
         "<iq type='error' id='4' to='u@h/r' from='x@bot.localhost'><error type='cancel'>"
         "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"),
        ("<iq type='set' id='5' from='u@h/r' to='bot.localhost'><query xmlns='jabber:iq:version'/></iq>",
         "<iq type='error' id='5' to='u@h/r' from='bot.localhost'><error type='cancel'><service-unavailable"),
        ("<iq xmlns='jabber:component:accept' type='get' id='6' from='u@h' to='bot.localhost'><vCard xmlns='vcard-temp'/></iq>",
         "<iq type='error' id='6' to='u@h' from='bot.localhost'><error type='cancel'><service-unavailable"),
    ]
    silent = ["<iq type='result' id='7' from='u@h'/>", "<iq type='error' id='8' from='u@h'><error/></iq>"]

    def conversation(c):
        for ask, _ in asks:
            c.send(ask)
        for ask in silent:
            c.send(ask)
        c.sync()

    r = run("BotPass = 'secret'", conversation)
    assert r.error is None, r
    answers = [e for e in r.received if e.startswith("<iq") and "sync-" not in e]
    assert len(answers) == len(asks), answers
    for (_, expected), answer in zip(asks, answers):
        assert answer.startswith(expected), answer
