# The example bots, each played through its scenario file by the fake
# server's command line, the way a bot author would run it.
import os
import subprocess
import tempfile

import pytest

from conftest import BOT, DOMAIN, ROOT

TOOL = os.path.join(ROOT, "tools", "fake_component_server.py")


def play(scenario, *extra):
    return subprocess.run(["/usr/bin/python3", TOOL, "--bot", BOT, "--domain", DOMAIN, "--quiet", scenario, *extra],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("example", ["echo", "muc", "presence", "reminder", "ping-time", "receipts", "roster"])
def test_example_passes_its_scenario(example):
    r = play(os.path.join(ROOT, "examples", example, "scenario.txt"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.strip().endswith("scenario passed")


@pytest.mark.parametrize("steps, why", [
    ("send <message from='a@b'><body>x</body></message>\nexpect <body>y</body>\n", "timed out waiting for '<body>y</body>'"),
    ("send <message from='a@b'><body>x</body></message>\nexpect-none\n", "line 2: the bot sent <message"),
])
def test_a_scenario_that_does_not_hold_fails(steps, why):
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
        f.write(steps)
        f.flush()
        r = play(f.name, "--script", os.path.join(ROOT, "examples", "echo", "bot.lua"))
    assert r.returncode == 1, r.stdout
    assert why in r.stdout
