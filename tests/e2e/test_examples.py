# The example bots, each played through its scenario file by the test kit's
# command line, the way a bot author runs it.
import os
import subprocess
import tempfile

import pytest

from conftest import BOT, ROOT

TOOL = os.path.join(ROOT, "tools", "componentbot_testkit.py")
EXAMPLES = sorted(d for d in os.listdir(os.path.join(ROOT, "examples"))
                  if os.path.exists(os.path.join(ROOT, "examples", d, "scenario.txt")))


def play(scenario, *extra):
    return subprocess.run(["/usr/bin/python3", TOOL, "--bot", BOT, "--quiet", scenario, *extra],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("example", EXAMPLES)
def test_example_passes_its_scenario(example):
    r = play(os.path.join(ROOT, "examples", example, "scenario.txt"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.strip().endswith("scenario passed")


def test_every_example_has_a_scenario():
    assert set(EXAMPLES) == set(os.listdir(os.path.join(ROOT, "examples")))


@pytest.mark.parametrize("steps, why", [
    ("send <message from='a@b'><body>x</body></message>\nexpect <message type='chat' to='a@b' from='bot.localhost'><body>y</body></message>\n",
     "line 2"),
    ("send <message from='a@b'><body>x</body></message>\nexpect-none\n", "which no step expects"),
    ("send <message from='a@b'><body>x</body></message>\n", "which no step expects"),
])
def test_a_scenario_that_does_not_hold_fails(steps, why):
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "scenario.txt"), "w") as f:
            f.write(steps)
        r = play(os.path.join(d, "scenario.txt"), "--bot-dir", os.path.join(ROOT, "examples", "echo"))
    assert r.returncode == 1, r.stdout
    assert "scenario failed" in r.stdout and why in r.stdout, r.stdout
