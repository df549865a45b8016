# The example bots, each played through its scenario file by the test kit's
# command line, the way a bot author runs it; the steps for connections and
# stops against them; and scenarios that do not hold or cannot be played.
import os
import re
import shutil
import subprocess
import textwrap

import pytest

from conftest import BOT, ROOT

TOOL = os.path.join(ROOT, "tools", "componentbot_testkit.py")
EXAMPLES = sorted(d for d in os.listdir(os.path.join(ROOT, "examples"))
                  if os.path.exists(os.path.join(ROOT, "examples", d, "scenario.txt")))
HELLO = "<message from='alice@localhost/phone' to='bot.localhost' type='chat'><body>Hello!</body></message>"
REPLY = "<message type='chat' to='alice@localhost' from='bot.localhost'><body>Hello!</body></message>"
JOIN = ("<presence to='lobby@conference.localhost/bot' from='bot.localhost'>"
        "<x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='0'/></x></presence>")


def play(scenario, *extra):
    return subprocess.run(["/usr/bin/python3", TOOL, "--bot", BOT, "--quiet", scenario, *extra],
                          capture_output=True, text=True, timeout=120)


def play_text(tmp_path, steps, bot_dir, *extra):
    (tmp_path / "scenario.txt").write_text(steps)
    return play(str(tmp_path / "scenario.txt"), "--bot-dir", bot_dir, *extra)


@pytest.mark.parametrize("example", EXAMPLES)
def test_example_passes_its_scenario(example):
    r = play(os.path.join(ROOT, "examples", example, "scenario.txt"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.strip().endswith("scenario passed")


def test_every_example_has_a_scenario():
    assert set(EXAMPLES) == set(os.listdir(os.path.join(ROOT, "examples")))


def guide_block(heading, language):
    """The first block of `language` after `heading` in the guide."""
    with open(os.path.join(ROOT, "docs", "guide.md")) as f:
        text = f.read()
    found = re.search(r"\n#+ %s\n.*?```%s\n(.*?)```" % (re.escape(heading), language), text, re.S)
    assert found, "no %s block under %r in the guide" % (language, heading)
    return textwrap.dedent(found.group(1))


def test_the_guides_quick_start_passes(tmp_path):
    (tmp_path / "mybot").mkdir()
    (tmp_path / "mybot" / "bot.lua").write_text(guide_block("Quick start", "lua"))
    (tmp_path / "mybot" / "scenario.txt").write_text(guide_block("Quick start", "text"))
    r = play(str(tmp_path / "mybot" / "scenario.txt"))
    assert r.returncode == 0, r.stdout + r.stderr


# A room bot leaves its room when it stops.
LEAVE = """function onStop() SendStanza("<presence type='unavailable' to='" .. ROOM .. '/' .. NICK .. "'/>") end\n"""


def service(tmp_path, example):
    """A copy of an example set up as a service: BotReconnect = true, as the guide advises."""
    directory = tmp_path / example
    shutil.copytree(os.path.join(ROOT, "examples", example), str(directory))
    with open(str(directory / "bot.lua"), "a") as f:
        f.write("\nBotReconnect = true\n" + (LEAVE if example == "muc" else ""))
    return str(directory)


def test_the_guides_reconnecting_room_bot_passes(tmp_path):
    r = play_text(tmp_path, guide_block("Connections and stops", "text"), service(tmp_path, "muc"))
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("example, steps, service_copy", [
    # Stopped with SIGTERM, the bot exits cleanly; so it does when the server drops it.
    ("echo", "send %s\nexpect %s\nstop\nexpect-exit 0\n" % (HELLO, REPLY), False),
    ("echo", "send %s\nexpect %s\ndisconnect stream-error system-shutdown\nexpect-exit\n" % (HELLO, REPLY), False),
    # As a service the room bot connects again and rejoins its room, whatever ended the connection.
    ("muc", "expect %s\ndisconnect reset\nexpect-reconnect\nexpect %s\n" % (JOIN, JOIN), True),
    ("muc", "expect %s\ndisconnect close\nexpect-reconnect\nexpect %s\nstop\nexpect %s\nexpect-exit 0\n"
     % (JOIN, JOIN, "<presence type='unavailable' to='lobby@conference.localhost/bot' from='bot.localhost'/>"), True),
    ("echo", "disconnect stream-error conflict\nexpect-reconnect\nsend %s\nexpect %s\n" % (HELLO, REPLY), True),
], ids=["echo stopped", "echo dropped", "muc reset", "muc closed and stopped", "echo in conflict"])
def test_examples_reconnect_and_stop(tmp_path, example, steps, service_copy):
    bot_dir = service(tmp_path, example) if service_copy else os.path.join(ROOT, "examples", example)
    r = play_text(tmp_path, steps, bot_dir)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.strip().endswith("scenario passed")


@pytest.mark.parametrize("steps, why", [
    ("send <message from='a@b'><body>x</body></message>\nexpect <message type='chat' to='a@b' from='bot.localhost'><body>y</body></message>\n",
     "line 2, step expect"),
    ("send <message from='a@b'><body>x</body></message>\nexpect-none\n", "which no step expects"),
    ("send <message from='a@b'><body>x</body></message>\n", "at the end, step expect-none: the bot sent"),
    ("disconnect reset\nexpect-reconnect\n",
     "line 2, step expect-reconnect: the bot exited with status 0 instead of reconnecting"),
    ("stop\nexpect-exit 1\n", "line 2, step expect-exit 1: the bot exited with status 0, expected status 1"),
])
def test_a_scenario_that_does_not_hold_fails(tmp_path, steps, why):
    r = play_text(tmp_path, steps, os.path.join(ROOT, "examples", "echo"))
    assert r.returncode == 1, r.stdout
    assert "scenario failed" in r.stdout and why in r.stdout, r.stdout


@pytest.mark.parametrize("steps, why", [
    # Found before the bot starts, with the line.
    ("sync\nsend <message from='a@b'><body>x</message>\n",
     "scenario error at line 2 (send <message from='a@b'><body>x</message>): the stanza is not well-formed XML"),
    ("expect-within soon <message/>\n", "line 1 (expect-within soon <message/>): 'soon' is not a duration"),
    ("expect hello\n", "line 1 (expect hello): expect needs a stanza (XML), got 'hello'"),
    ("expect <a/><b/>\n", "line 1 (expect <a/><b/>): expect needs one element, got 2"),
    ("ignore messages\n", "ignore takes message, presence or iq, got 'messages'"),
    ("disconnect sideways\n", "disconnect takes close, reset or stream-error CONDITION, got 'sideways'"),
    ("expect-exit zero\n", "expect-exit takes a status, a whole number, got 'zero'"),
    ("\n# a comment\nsleep 1\n", "scenario error at line 3 (sleep 1): unknown step 'sleep'"),
    # Found as it plays: a step that cannot be taken where it stands.
    ("expect-reconnect\n", "line 1, step expect-reconnect: the connection is still up (drop it with a disconnect step "
                           "first) (a mistake in the test, not in the bot)"),
    ("disconnect\nsend %s\n" % HELLO, "line 2, step send"),
])
def test_a_scenario_that_cannot_be_played_is_said_to_be_wrong(tmp_path, steps, why):
    r = play_text(tmp_path, steps, os.path.join(ROOT, "examples", "echo"))
    assert r.returncode == 2, r.stdout
    assert r.stdout.startswith("scenario error") and why in r.stdout, r.stdout
    assert "Traceback" not in r.stdout + r.stderr


def test_the_run_has_the_domain_and_secret_given(tmp_path):
    (tmp_path / "bot").mkdir()
    (tmp_path / "bot" / "bot.lua").write_text("BotPass = 'mine'\nBotDomain = 'bot.example.org'\n"
                                              "function onMessage(e) return {body = BotPass .. ' ' .. BotDomain} end\n")
    steps = ("send <message from='a@b' to='chat.localhost' type='chat'><body>x</body></message>\n"
             "expect <message type='chat' to='a@b' from='chat.localhost'><body>s3cr3t chat.localhost</body></message>\n")
    r = play_text(tmp_path, steps, str(tmp_path / "bot"), "--domain", "chat.localhost", "--secret", "s3cr3t")
    assert r.returncode == 0, r.stdout + r.stderr


def test_durations_take_units(tmp_path):
    steps = "send %s\nexpect-within 1s %s\nwait 50ms\nsend %s\nexpect-within 0.5m partial %s\n" % (
        HELLO, REPLY, HELLO, "<message to='alice@localhost'/>")
    r = play_text(tmp_path, steps, os.path.join(ROOT, "examples", "echo"))
    assert r.returncode == 0, r.stdout + r.stderr
