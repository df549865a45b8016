#!/usr/bin/python3
"""Runs every echo bot through the load generator, one after another, and
prints one table with the medians of several runs and the ratios of
componentbot to each peer, all measured in this one run."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ECHO_LUA = "BotPass = 'secret'\nfunction onMessage(e) return {body = e.body} end\n"
# The same echo bot over Direct TLS and over a Unix socket; @DIR@ is the
# run's directory, where the certificates and the socket are.
TLS_LUA = "BotTLS = true\nBotCA = '@DIR@/ca/ca.pem'\n" + ECHO_LUA
UNIX_LUA = "BotServer = 'unix:@DIR@/component.sock'\n" + ECHO_LUA
TLS_ARGS = ["--tls-cert", "@DIR@/ca/server1.pem", "--tls-key", "@DIR@/ca/server1.key"]
UNIX_ARGS = ["--unix", "@DIR@/component.sock"]
# The echo with one write to the store per message: each answer waits for
# its commit (the messages of one read share one).
STORE_LUA = ("BotPass = 'secret'\n%s\n"
             "function onMessage(e) StoreSet('last:' .. e.fromBare, e.body) return {body = e.body} end\n")


with open(os.path.join(ROOT, "bench", "busy_bot.lua")) as f:
    BUSY_LUA = f.read()
with open(os.path.join(ROOT, "bench", "http_bot.lua")) as f:
    HTTP_LUA = f.read()  # %(url)s: the local server that answers after 100 ms
HTTP_ROW = "componentbot, 50 HTTP in flight"


def peers(build, luajit_build, node_dir, redis_socket, http_url):
    """(name, command, console to a file, bot.lua, body size[, load generator
    arguments]) of every row."""
    bench = os.path.join(build, "bench")
    ours = [os.path.join(build, "componentbot")]
    rows = [
        ("componentbot", ours, True, ECHO_LUA, 0),
        ("componentbot, TLS", ours, True, TLS_LUA, 0, TLS_ARGS),
        ("componentbot, Unix socket", ours, True, UNIX_LUA, 0, UNIX_ARGS),
        ("echo + StoreSet, SQLite", ours, True, STORE_LUA % "", 0),
    ]
    if redis_socket:
        rows.append(("echo + StoreSet, Redis", ours, True, STORE_LUA % ("BotStore = 'redis+unix://%s'" % redis_socket), 0))
    rows += [
        (HTTP_ROW, ours, True, HTTP_LUA % {"url": http_url}, 0),
        ("componentbot, 5 KiB bodies", ours, True, ECHO_LUA, 5120),
        ("busy bot, Lua 5.1", ours, True, BUSY_LUA, 0),
    ]
    jit = os.path.join(luajit_build, "componentbot")
    if os.path.exists(jit):
        rows += [("componentbot, LuaJIT", [jit], True, ECHO_LUA, 0), ("busy bot, LuaJIT", [jit], True, BUSY_LUA, 0)]
    return rows + [
        ("gloox echo (no script)", [os.path.join(bench, "gloox_echo")], False, None, 0),
        ("slixmpp ComponentXMPP", ["/usr/bin/python3", os.path.join(ROOT, "bench", "peers", "slixmpp_echo.py")], False,
         None, 0),
        ("xmpp.js @xmpp/component", ["node", os.path.join(node_dir, "xmppjs_echo.js")], False, None, 0),
        ("raw responder (ceiling)", [os.path.join(bench, "raw_echo")], False, None, 0),
    ]


def run_once(loadgen, command, workdir, console, mode, args, body_bytes=0, link=()):
    cmd = [loadgen, "--mode", mode, "--dir", workdir, "--timeout", str(args.timeout),
           "--output", console if console else "/dev/null", "--body-bytes", str(body_bytes)] + list(link)
    if mode == "throughput":
        cmd += ["--messages", str(args.messages), "--window", str(args.window)]
    else:
        cmd += ["--rate", str(args.rate), "--seconds", str(args.seconds)]
    out = subprocess.run(cmd + ["--"] + command, capture_output=True, text=True, timeout=args.timeout + 30)
    fields = dict(kv.split("=", 1) for kv in out.stdout.split() if "=" in kv)
    if out.returncode != 0 or fields.get("error") != "none":
        return None, fields.get("error", out.stderr.strip() or "no output")
    return {k: float(v) for k, v in fields.items() if k != "error"}, None


def start_redis(workdir):
    """A redis-server on a Unix socket in `workdir`, keeping nothing on disk,
    once it says it is ready; None when there is none."""
    if not shutil.which("redis-server"):
        return None
    proc = subprocess.Popen(["redis-server", "--port", "0", "--unixsocket", os.path.join(workdir, "redis.sock"),
                             "--save", "", "--appendonly", "no", "--dir", workdir],
                            stdout=subprocess.PIPE, text=True)
    for line in proc.stdout:
        if "ready to accept connections" in line:
            # What it writes later is read and dropped, so that it never blocks.
            threading.Thread(target=proc.stdout.read, daemon=True).start()
            return proc
    proc.wait()
    return None


def median(runs, key):
    values = [r[key] for r in runs if r]
    return statistics.median(values) if values else None


def compare(args):
    """Echo runs of this build and of `args.against`, interleaved, so that a
    change in the machine's load falls on both alike."""
    loadgen = os.path.join(args.build, "bench", "loadgen")
    builds = [("this build", os.path.join(args.build, "componentbot")),
              ("against", os.path.join(args.against, "componentbot"))]
    sizes = [("100 B", 0), ("5 KiB", 5120)]
    results = {(b, z): {"throughput": [], "latency": []} for b, _ in builds for z, _ in sizes}
    workdir = tempfile.mkdtemp(prefix="componentbot-bench-")
    try:
        with open(os.path.join(workdir, "bot.lua"), "w") as f:
            f.write(ECHO_LUA)
        console = os.path.join(workdir, "console.txt")
        for i in range(args.runs):
            for size, body_bytes in sizes:
                for mode in ("throughput", "latency"):
                    if mode == "latency" and body_bytes:
                        continue
                    for name, binary in builds:
                        print("%-10s %-6s %-10s run %d/%d ..." % (name, size, mode, i + 1, args.runs), end=" ",
                              flush=True)
                        result, error = run_once(loadgen, [binary], workdir, console, mode, args, body_bytes)
                        print("failed: %s" % error if error else "ok")
                        results[(name, size)][mode].append(result)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    def fmt(value, spec="%.0f"):
        return spec % value if value is not None else "-"

    print()
    print("Median of %d interleaved runs against %s: throughput over %d messages (window %d); latency at %d "
          "messages/s for %g s, 100-byte bodies." % (args.runs, args.against, args.messages, args.window, args.rate,
                                                     args.seconds))
    print()
    print("| build | bodies | replies/s | peak RSS KiB | p50 us | p99 us | max us |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for (name, size), runs in results.items():
        t, l = runs["throughput"], runs["latency"]
        print("| %s | %s | %s | %s | %s | %s | %s |" % (
            name, size, fmt(median(t, "replies_per_s")), fmt(median(t, "peak_rss_kb")), fmt(median(l, "p50_us")),
            fmt(median(l, "p99_us")), fmt(median(l, "max_us"))))
    print()
    for size, _ in sizes:
        a = median(results[("this build", size)]["throughput"], "replies_per_s")
        b = median(results[("against", size)]["throughput"], "replies_per_s")
        print("%-6s throughput x%s" % (size, fmt(a / b if a and b else None, "%.2f")))
    ok = all(all(r) for runs in results.values() for r in runs.values())
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--luajit-build", default=os.path.join(ROOT, "build-luajit"),
                        help="a build with -DCOMPONENTBOT_LUA=luajit, for the LuaJIT rows")
    parser.add_argument("--node-dir", default=os.path.join(ROOT, "build", "bench-node"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--messages", type=int, default=200000)
    parser.add_argument("--window", type=int, default=64)
    parser.add_argument("--rate", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--against", metavar="BUILD",
                        help="the build folder of another version of componentbot: only the echo rows, of 100-byte "
                             "and 5 KiB bodies, each run of this build next to one of that build, and the ratios")
    parser.add_argument("--only", action="append", default=[],
                        help="run only the rows whose name contains this (repeatable); componentbot always runs")
    args = parser.parse_args()
    # The bots run in a directory of their own: their paths must not be relative.
    args.build = os.path.abspath(args.build)
    if args.against:
        args.against = os.path.abspath(args.against)
    if args.against:
        return compare(args)

    # The web service of the HTTP row, answering after 100 ms; it ends when
    # its standard input closes.
    http = subprocess.Popen([os.path.join(args.build, "bench", "http_server"), "--delay-ms", "100",
                             "--body-bytes", "512"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    http_url = "http://127.0.0.1:%s/slow" % http.stdout.readline().strip().split("=")[1]

    loadgen = os.path.join(args.build, "bench", "loadgen")
    results = {}
    workdir = tempfile.mkdtemp(prefix="componentbot-bench-")
    redis = start_redis(workdir)
    try:
        console = os.path.join(workdir, "console.txt")
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        import tls_certs
        tls_certs.CA(os.path.join(workdir, "ca")).issue("localhost")
        for name, command, has_console, script, body_bytes, *link in peers(
                args.build, args.luajit_build, args.node_dir, redis and os.path.join(workdir, "redis.sock"), http_url):
            link = [a.replace("@DIR@", workdir) for a in (link[0] if link else [])]
            if args.only and name != "componentbot" and not any(o in name for o in args.only):
                continue
            for f in ("store.sqlite", "store.sqlite-wal", "store.sqlite-shm"):
                if os.path.exists(os.path.join(workdir, f)):
                    os.unlink(os.path.join(workdir, f))
            if script:
                with open(os.path.join(workdir, "bot.lua"), "w") as f:
                    f.write(script.replace("@DIR@", workdir))
            runs = {"throughput": [], "latency": []}
            for i in range(args.runs):
                for mode in ("throughput", "latency"):
                    print("%-26s %-10s run %d/%d ..." % (name, mode, i + 1, args.runs), end=" ", flush=True)
                    result, error = run_once(loadgen, command, workdir, console if has_console else None, mode, args,
                                             body_bytes, link)
                    print("failed: %s" % error if error else "ok")
                    runs[mode].append(result)
            results[name] = runs
    finally:
        if redis:
            redis.terminate()
            redis.wait()
        shutil.rmtree(workdir, ignore_errors=True)
        http.stdin.close()
        http.wait(10)

    def fmt(value, spec="%.0f"):
        return spec % value if value is not None else "-"

    print()
    print("Median of %d runs: throughput over %d messages (window %d); latency at %d messages/s for %g s."
          % (args.runs, args.messages, args.window, args.rate, args.seconds))
    print()
    print("| bot | replies/s | p50 us | p99 us | max us | peak RSS KiB | RSS at 10k KiB | CPU s (throughput) "
          "| CPU us per reply |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name, runs in results.items():
        t, l = runs["throughput"], runs["latency"]
        cpu = median(t, "cpu_s")
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, fmt(median(t, "replies_per_s")), fmt(median(l, "p50_us")), fmt(median(l, "p99_us")),
            fmt(median(l, "max_us")), fmt(median(t, "peak_rss_kb")), fmt(median(t, "rss_early_kb")),
            fmt(cpu, "%.2f"), fmt(cpu * 1e6 / args.messages if cpu is not None else None, "%.1f")))
    ours = results["componentbot"]
    print()
    print("componentbot compared with each peer (same run):")
    for name, runs in results.items():
        if name == "componentbot" or name.startswith(("componentbot,", "busy bot", "echo + ")):
            continue
        a, b = median(ours["throughput"], "replies_per_s"), median(runs["throughput"], "replies_per_s")
        c, d = median(ours["latency"], "p99_us"), median(runs["latency"], "p99_us")
        print("  %-26s throughput x%s   p99 latency x%s" % (
            name, fmt(a / b if a and b else None, "%.2f"), fmt(c / d if c and d else None, "%.2f")))
    for name in ("componentbot, TLS", "componentbot, Unix socket"):
        if name in results:
            a, b = median(results[name]["throughput"], "replies_per_s"), median(ours["throughput"], "replies_per_s")
            print("%s / plain TCP throughput x%s" % (name, fmt(a / b if a and b else None, "%.2f")))
    for name in ("echo + StoreSet, SQLite", "echo + StoreSet, Redis"):
        if name in results:
            a = median(results[name]["throughput"], "replies_per_s")
            b = median(ours["throughput"], "replies_per_s")
            print("%s / plain echo throughput x%s" % (name, fmt(a / b if a and b else None, "%.2f")))
    if HTTP_ROW in results:
        a = median(results[HTTP_ROW]["latency"], "p99_us")
        b = median(ours["latency"], "p99_us")
        print("\necho p99 with 50 HTTP requests in flight (answered after 100 ms) / with none: x%s (%s us / %s us)"
              % (fmt(a / b if a and b else None, "%.2f"), fmt(a), fmt(b)))
    if "busy bot, LuaJIT" in results:
        a = median(results["busy bot, LuaJIT"]["throughput"], "replies_per_s")
        b = median(results["busy bot, Lua 5.1"]["throughput"], "replies_per_s")
        print("\nbusy bot: LuaJIT / Lua 5.1 throughput x%s" % fmt(a / b if a and b else None, "%.2f"))
    failed = [n for n, runs in results.items() if not all(runs["throughput"]) or not all(runs["latency"])]
    if failed:
        print("\nruns failed for: " + ", ".join(failed))
    return 1 if not all(ours["throughput"]) or not all(ours["latency"]) else 0


if __name__ == "__main__":
    sys.exit(main())
