#!/usr/bin/python3
"""The HTTP listener under load, beside the echo benchmark: the echo bot's
latency (the load generator's latency mode) alone, then with wrk against
/health and against a webhook, then with slow clients that send a byte a
second. Prints wrk's requests a second, the echo p99 of each run, and when
the bot closed the slow clients. Runs on loopback port 5347 and the HTTP
port given: run it in a network namespace of its own."""

import argparse
import os
import re
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BOT_LUA = """BotPass = 'secret'
BotHttp = %d
function onMessage(e) return {body = e.body} end
function onHttp(req)
  if req.path == '/hook' then Count('hooks') return 'ok' end
end
"""
POST_LUA = 'wrk.method = "POST"\nwrk.body = "build 42 passed"\n'


def wait_listening(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def latency_run(args, workdir, during=None):
    """One latency run of the load generator; `during(port)` runs beside it
    once the listener is up and returns what it measured."""
    cmd = [args.loadgen, "--mode", "latency", "--dir", workdir, "--rate", str(args.rate), "--seconds",
           str(args.seconds), "--output", "/dev/null", "--", args.bot]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    side = None
    if during:
        if not wait_listening(args.port):
            proc.kill()
            raise SystemExit("the bot does not listen on %d" % args.port)
        side = during(args.port)
    out, err = proc.communicate(timeout=args.seconds + 120)
    fields = dict(kv.split("=", 1) for kv in out.split() if "=" in kv)
    if proc.returncode != 0 or fields.get("error") != "none":
        raise SystemExit("the load generator failed: %s %s" % (out, err))
    return float(fields["p99_us"]), float(fields["p50_us"]), side


def wrk(path, script=None, seconds=8, connections=64, threads=2):
    def run(port):
        time.sleep(0.5)  # the echo load is under way
        cmd = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds]
        if script:
            cmd += ["-s", script]
        out = subprocess.run(cmd + ["http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True,
                             timeout=seconds + 30).stdout
        rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
        return float(rate.group(1)) if rate else None, errors.group(0) if errors else "no errors"
    return run


def slow_clients(count, seconds):
    """`count` clients that each send a byte of a request a second; the
    first generation's lifetimes, and how many were closed at all."""
    def run(port):
        sel = selectors.DefaultSelector()
        opened = {}
        lifetimes = []
        request = b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"X" * 100000
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.setblocking(False)
            opened[s] = [time.monotonic(), 0]
            sel.register(s, selectors.EVENT_READ)
        end = time.monotonic() + seconds
        next_byte = time.monotonic()
        while time.monotonic() < end and opened:
            for key, _ in sel.select(timeout=0.05):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    lifetimes.append(time.monotonic() - opened.pop(s)[0])
                    sel.unregister(s)
                    s.close()
            if time.monotonic() >= next_byte:
                next_byte += 1
                for s, state in list(opened.items()):
                    try:
                        s.send(request[state[1]:state[1] + 1])
                        state[1] += 1
                    except OSError:
                        pass
        still = len(opened)
        for s in opened:
            s.close()
        return lifetimes, still
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--port", type=int, default=18080)
    parser.add_argument("--rate", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=12)
    parser.add_argument("--slow", type=int, default=1000)
    parser.add_argument("--connections", type=int, nargs="+", default=[8, 64], help="wrk's connections, a run each")
    parser.add_argument("--skip-slow", action="store_true")
    args = parser.parse_args()
    args.loadgen = os.path.join(args.build, "bench", "loadgen")
    args.bot = os.path.join(args.build, "componentbot")
    workdir = tempfile.mkdtemp(prefix="componentbot-http-bench-")
    post = os.path.join(workdir, "post.lua")
    with open(post, "w") as f:
        f.write(POST_LUA)
    with open(os.path.join(workdir, "bot.lua"), "w") as f:
        f.write(BOT_LUA % args.port)
    try:
        alone, alone50, _ = latency_run(args, workdir)
        print("echo alone:                      p50 %6.0f us  p99 %6.0f us" % (alone50, alone))
        seconds = max(1, int(args.seconds) - 3)  # wrk ends before the echo run does
        for c in args.connections:
            for name, during in (("wrk -c%d GET /health" % c, wrk("/health", None, seconds, c)),
                                 ("wrk -c%d POST /hook" % c, wrk("/hook", post, seconds, c))):
                p99, p50, (rate, errors) = latency_run(args, workdir, during)
                print("echo with %-22s p50 %6.0f us  p99 %6.0f us (x%.2f)  wrk %s req/s, %s"
                      % (name + ":", p50, p99, p99 / alone, "%.0f" % rate if rate else "-", errors))
        if args.skip_slow:
            return 0
        p99, p50, (lifetimes, still) = latency_run(args, workdir, slow_clients(args.slow, args.seconds - 1))
        print("echo with %d slow clients:      p50 %6.0f us  p99 %6.0f us (x%.2f)" % (args.slow, p50, p99, p99 / alone))
        if lifetimes:
            print("slow clients closed by the bot: %d of %d, after %.1f to %.1f s (%d still open at the end)"
                  % (len(lifetimes), args.slow, min(lifetimes), max(lifetimes), still))
        else:
            print("slow clients closed by the bot: none (%d still open)" % still)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
