"""A pytest plugin for bot authors: the fixture `run_bot` starts a bot on its
directory and ends every run at the end of the test.

    # conftest.py
    pytest_plugins = ["componentbot_pytest"]

    # test_mybot.py
    def test_echo(run_bot):
        bot = run_bot("mybot")
        bot.send("<message from='alice@localhost/x' to='bot.localhost'><body>hi</body></message>")
        bot.expect("<message type='chat' to='alice@localhost' from='bot.localhost'><body>hi</body></message>")
"""

import pytest

import componentbot_testkit


@pytest.fixture
def run_bot():
    runs = []

    def start(bot_dir, **kw):
        run = componentbot_testkit.run_bot(bot_dir, **kw)
        runs.append(run)
        return run

    yield start
    # A run the test did not close is closed here, with the same checks.
    for run in runs:
        if not run.finished:
            run.close()
