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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # The outcome of the test itself, for the fixture's end.
    report = (yield).get_result()
    if report.when == "call":
        item.componentbot_failed = report.failed


@pytest.fixture
def run_bot(request):
    runs = []

    def start(bot_dir, **kw):
        run = componentbot_testkit.run_bot(bot_dir, **kw)
        runs.append(run)
        return run

    yield start
    # A run the test did not end is ended here with the same checks as
    # close(), unless the test failed already; every process is stopped,
    # whatever happens to the others.
    first = None
    for run in runs:
        try:
            if not run.finished and not getattr(request.node, "componentbot_failed", False):
                run.close()
        except BaseException as e:  # noqa: BLE001
            first = first or e
        finally:
            run._stop()
    if first is not None:
        raise first
