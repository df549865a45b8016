#!/usr/bin/python3
"""SendIq round trips through the load generator: bench/iq_bot.lua asks the
generator one IQ for every message and replies once the answer is in. Prints
the round trips a second (median of several runs) and, over a long run, the
bot's resident memory early on and at the end. Run it where port 5347 is
free (a network namespace of its own: unshare -n)."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def loadgen(args, workdir, mode, messages):
    cmd = [os.path.join(args.build, "bench", "loadgen"), "--mode", mode, "--messages", str(messages),
           "--window", str(args.window), "--answer-iqs", "1", "--rss-early-at", str(args.rss_early_at),
           "--timeout", str(args.timeout), "--dir", workdir, "--", os.path.join(args.build, "componentbot")]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout + 30)
    fields = dict(kv.split("=", 1) for kv in out.stdout.split() if "=" in kv)
    if out.returncode != 0 or fields.get("error") != "none":
        sys.exit("loadgen failed: %s" % (out.stdout.strip() or out.stderr.strip()))
    return fields


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--messages", type=int, default=200000, help="round trips of each throughput run")
    parser.add_argument("--soak", type=int, default=1000000, help="round trips of the memory run (0: none)")
    parser.add_argument("--window", type=int, default=64, help="requests in flight")
    parser.add_argument("--rss-early-at", type=int, default=10000)
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="componentbot-iq-bench-")
    try:
        shutil.copy(os.path.join(ROOT, "bench", "iq_bot.lua"), os.path.join(workdir, "bot.lua"))
        rates = []
        for i in range(args.runs):
            fields = loadgen(args, workdir, "throughput", args.messages)
            rates.append(float(fields["replies_per_s"]))
            print("run %d/%d: %s round trips/s, %s IQs answered, CPU %s s" % (
                i + 1, args.runs, fields["replies_per_s"], fields["iqs_answered"], fields["cpu_s"]), flush=True)
        print("SendIq round trips/s (median of %d runs of %d, window %d): %.0f"
              % (args.runs, args.messages, args.window, statistics.median(rates)))
        if args.soak:
            fields = loadgen(args, workdir, "soak", args.soak)
            early, end = int(fields["rss_early_kb"]), int(fields["rss_end_kb"])
            print("memory over %d round trips: RSS %d KiB after %d, %d KiB at the end (%+d KiB), peak %s KiB, "
                  "%s round trips/s" % (args.soak, early, args.rss_early_at, end, end - early, fields["peak_rss_kb"],
                                        fields["replies_per_s"]))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
