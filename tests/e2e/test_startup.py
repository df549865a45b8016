# Start-up: loading bot.lua, the BotPass check, and the exit status.
import pytest

from conftest import run

CONNECTS = "BotPass = 'secret'\n"


@pytest.mark.parametrize(
    "script, first, second",
    [
        (None, "Unable to load/run the bot file", "\tcannot open bot.lua: No such file or directory"),
        ("x = = 1", "Unable to load/run the bot file", "\tbot.lua:1: unexpected symbol near '='"),
        ("\n\nerror('boom')", "Unable to load/run the bot file", "\tbot.lua:3: boom"),
        ("error({})", "Unable to load/run the bot file", "\t(error object is a table value)"),
        ("SendMessage('a@b')", "Unable to load/run the bot file",
         "\tbot.lua:1: attempt to call global 'SendMessage' (a nil value)"),
    ],
)
def test_load_or_run_failure_exits_with_status_1(script, first, second):
    r = run(script, connect=False)
    assert r.returncode == 1, r
    assert r.lines[:3] == [first, second, ""], r


@pytest.mark.parametrize(
    "script",
    [
        "",                                        # sets no globals at all
        "BotPass = nil",
        "BotPass = true",
        "BotPass = {}",
        "#!/usr/bin/env componentbot\nreturn 1, 2",  # a first line with '#' is skipped
        "BotPass = 'x'; BotPass = nil; return 'ignored'",
    ],
)
def test_missing_botpass_exits_without_connecting(script):
    r = run(script, connect=False)
    assert r.returncode == 1, r
    assert r.stdout == ("File loaded successfully.\n"
                        "Please, in the body of the script, set BotJID, BotPass, and BotName!\n"), r


def test_numeric_botpass_is_the_secret_in_its_text_form():
    r = run("BotPass = 1.5e300\nfunction onConnect() SendMessage('a@b', nil, tostring(arg)) end", secret="1.5e+300")
    assert r.error is None, r
    assert "<message to='a@b' from='bot.localhost' type='normal'><body>nil</body></message>" in r.received


def test_no_server_reports_unknown_error():
    r = run(CONNECTS + "function onConnect() print('never') end", connect=False)
    assert r.returncode == 1, r  # no connection ever came up
    lines = r.lines
    assert lines[:2] == ["File loaded successfully.", "Connecting..."], r
    assert any(line.startswith("Log: ") for line in lines), r
    assert lines[-2:] == ["Disconnected: Unknown error", ""], r
    assert "never" not in r.stdout
