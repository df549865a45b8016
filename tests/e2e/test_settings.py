# The settings in bot.lua: where and as what the bot connects, and the
# settings it refuses. These run the script as written, so the bot goes to
# its default port, 5347 (and to 15347): this file has that port to itself.
import pytest

from conftest import DOMAIN, fake, run

ECHO = "function onMessage(e) return {body = e.body} end\n"
OTHER_PORT = 15347


@pytest.mark.parametrize("settings, port, domain, check", [
    ("BotPort = %d" % OTHER_PORT, OTHER_PORT, DOMAIN, None),
    ("BotPort = '%d'" % OTHER_PORT, OTHER_PORT, DOMAIN, None),
    ("BotServer = '::1'", fake.PORT, DOMAIN, None),
    ("BotServer = '127.0.0.1'", fake.PORT, DOMAIN, None),
    ("BotDomain = 'roll.localhost'", fake.PORT, "roll.localhost",
     lambda r: "<message type='chat' to='a@b' from='roll.localhost'><body>hi</body></message>" in r.received),
    ("BotName = 'Dice'", fake.PORT, DOMAIN, lambda r: any("name='Dice'" in e for e in r.received)),
])
def test_settings_choose_where_and_as_what_the_bot_connects(settings, port, domain, check):
    script = "BotPass = 'secret'\n%s\nfunction onConnect() print('domain in use: ' .. BotDomain) end\n%s" % (settings, ECHO)

    def conversation(c):
        assert "to='%s'" % domain in c.header
        c.send("<message from='a@b'><body>hi</body></message>")
        c.send("<iq type='get' id='d' from='a@b'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>")
        c.expect("<body>hi</body>")
        c.expect("id='d'")

    r = run(script, conversation, port=port, domain=domain)
    assert r.error is None, r
    assert r.returncode == 0, r
    assert "domain in use: " + domain.replace(DOMAIN, "bot.localhost") in r.lines
    assert check is None or check(r), r.received


@pytest.mark.parametrize("settings, line", [
    ("BotPort = 70000", "Bad BotPort: a whole number from 1 to 65535 expected, got 70000"),
    ("BotPort = '70000'", 'Bad BotPort: a whole number from 1 to 65535 expected, got "70000"'),
    ("BotPort = 0", "Bad BotPort: a whole number from 1 to 65535 expected, got 0"),
    ("BotPort = 5347.5", "Bad BotPort: a whole number from 1 to 65535 expected, got 5347.5"),
    ("BotPort = true", "Bad BotPort: a whole number from 1 to 65535 expected, got boolean"),
    ("BotDomain = ''", 'Bad BotDomain: a plain domain expected, got ""'),
    ("BotDomain = 'me@bot.localhost'", 'Bad BotDomain: a plain domain expected, got "me@bot.localhost"'),
    ("BotDomain = 'bot.localhost/r'", 'Bad BotDomain: a plain domain expected, got "bot.localhost/r"'),
    ("BotDomain = 'a b'", 'Bad BotDomain: a plain domain expected, got "a b"'),
    ("BotDomain = 'a\\tb'", 'Bad BotDomain: a plain domain expected, got "a\tb"'),
    ("BotDomain = 42", "Bad BotDomain: a plain domain expected, got 42"),
    ("BotServer = ''", 'Bad BotServer: a non-empty string without blanks expected, got ""'),
    ("BotServer = {}", "Bad BotServer: a non-empty string without blanks expected, got table"),
    ("BotName = {}", "Bad BotName: a string expected, got table"),
    ("BotReconnect = 'yes'", 'Bad BotReconnect: true or false expected, got "yes"'),
])
def test_a_bad_setting_is_named_and_nothing_connects(settings, line):
    r = run("BotPass = 'secret'\n" + settings, connect=False, port=fake.PORT)
    assert r.returncode == 1, r
    assert r.lines == ["File loaded successfully.", line, ""], r


def test_a_long_domain_is_refused():
    r = run("BotPass = 'secret'\nBotDomain = string.rep('a', 1024)", connect=False, port=fake.PORT)
    assert r.returncode == 1, r
    assert r.lines[1].startswith('Bad BotDomain: a plain domain expected, got "aaaa'), r


def test_globals_that_raise_on_lookup_count_as_not_set():
    script = """BotPass = 'secret'
function onMessage(e) return {body = e.body} end
setmetatable(_G, {__index = function(_, name) error('undefined global ' .. name) end})
"""

    def conversation(c):
        c.send("<message from='a@b'><body>strict</body></message>")
        c.expect("<body>strict</body>")

    # As written: every setting is looked up, and each lookup raises.
    r = run(script, conversation, port=fake.PORT)
    assert r.error is None, r
    assert r.returncode == 0, r
