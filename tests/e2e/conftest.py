# Shared pieces of the end-to-end tests: the binary under test, and helpers
# that run one bot.lua against the fake server.
import os
import re
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import fake_component_server as fake  # noqa: E402

BOT = os.environ.get("COMPONENTBOT", os.path.join(ROOT, "build", "componentbot"))
DOMAIN = os.environ.get("COMPONENTBOT_DOMAIN", "bot.localhost")


# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print
# when the binary under test was built with them and finds a fault.
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error: |SUMMARY: \w+Sanitizer")


def run(script, conversation=None, **kw):
    kw.setdefault("domain", DOMAIN)
    result = fake.run_bot(BOT, script, conversation, **kw)
    if DOMAIN != "bot.localhost":
        # The tests are written for the default domain: a build with another
        # one shows its own domain where they expect that one.
        result.stdout = result.stdout.replace(DOMAIN, "bot.localhost")
        result.received = [e.replace(DOMAIN, "bot.localhost") for e in result.received]
    report = SANITIZER_REPORT.search(result.stdout)
    if report:
        pytest.fail("sanitizer report:\n" + result.stdout[max(0, report.start() - 2000):])
    return result


def in_order(lines, expected):
    """True when `expected` appear in `lines` in this order (others may stand between)."""
    i = 0
    for line in lines:
        if i < len(expected) and line == expected[i]:
            i += 1
    return i == len(expected)


def sent(result, prefix=("<message", "<presence")):
    """What the bot sent apart from the handshake and the IQ answers."""
    return [e for e in result.received if e.startswith(prefix)]


@pytest.fixture
def bot():
    return run


def _engine():
    import subprocess
    try:
        libraries = subprocess.run(["ldd", BOT], capture_output=True, text=True).stdout
    except OSError:
        return "lua5.1"
    return "luajit" if "libluajit" in libraries else "lua5.1"


# The script engine the binary under test is linked with: "lua5.1" or "luajit".
ENGINE = _engine()
