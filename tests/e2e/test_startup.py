# Start-up: loading bot.lua, the BotPass check, and the exit status.
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import ENGINE, fake, run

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


@pytest.mark.skipif(not shutil.which("luac5.1"), reason="needs luac5.1")
def test_a_chunk_precompiled_by_luac_loads_on_lua_5_1_only():
    # An engine difference a script can see: LuaJIT has bytecode of its own
    # and refuses Lua 5.1's.
    with tempfile.TemporaryDirectory() as d:
        source = os.path.join(d, "bot.lua")
        with open(source, "w") as f:
            f.write("print('precompiled')\n")
        subprocess.run(["luac5.1", "-o", os.path.join(d, "bot.luac"), source], check=True)
        with open(os.path.join(d, "bot.luac"), "rb") as f:
            chunk = f.read()
    r = run(chunk, connect=False, port=fake.PORT)  # the chunk as it is, with no settings line before it
    if ENGINE == "luajit":
        assert r.returncode == 1, r
        assert r.lines[0] == "Unable to load/run the bot file", r
    else:
        assert r.lines[:2] == ["precompiled", "File loaded successfully."], r
