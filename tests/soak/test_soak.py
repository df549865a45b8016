# A million messages through an echo bot: every reply arrives, in order, with
# its body intact, and the bot's memory does not grow with the stanzas.
import os
import subprocess
import tempfile

BOT = os.environ["COMPONENTBOT"]
LOADGEN = os.environ["LOADGEN"]
MESSAGES = int(os.environ.get("SOAK_MESSAGES", "1000000"))
GROWTH_LIMIT_KB = 256


def test_a_million_messages_in_order_with_flat_memory():
    with tempfile.TemporaryDirectory(prefix="componentbot-soak-") as workdir:
        with open(os.path.join(workdir, "bot.lua"), "w") as f:
            f.write("BotPass = 'secret'\nfunction onMessage(e) return {body = e.body} end\n")
        run = subprocess.run([LOADGEN, "--mode", "soak", "--messages", str(MESSAGES), "--window", "64",
                              "--rss-early-at", "10000", "--timeout", "600", "--dir", workdir, "--", BOT],
                             capture_output=True, text=True, timeout=660)
    print(run.stdout, run.stderr)
    fields = dict(kv.split("=", 1) for kv in run.stdout.split())
    assert run.returncode == 0 and fields["error"] == "none", run.stdout
    assert int(fields["replies"]) == MESSAGES
    early, end = int(fields["rss_early_kb"]), int(fields["rss_end_kb"])
    assert 0 < early and end - early <= GROWTH_LIMIT_KB, "resident memory grew from %d kB to %d kB" % (early, end)
