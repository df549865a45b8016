#!/usr/bin/python3
"""Memory over many HTTP requests: componentbot makes --requests requests,
100 in flight, against bench/http_server, and reports its script memory
(MemUsage) every tenth of the way; the resident size of the process is read
at the same moments. Flat figures after the first tenth mean that nothing is
kept per request. Runs on loopback only (the test kit plays the XMPP server)."""

import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import componentbot_testkit as kit  # noqa: E402

BOT = """BotPass = 'secret'
local url, total, step = '%(url)s', %(total)d, %(step)d
local done, started = 0, 0
local function again(r)
  if r then
    if r.status ~= 200 then error('request failed: ' .. r.error) end
    done = done + 1
    if done %% step == 0 then
      collectgarbage()
      SendMessage('bench@localhost', nil, string.format('%%d %%d', done, MemUsage()), 'chat')
    end
  end
  if started < total then
    started = started + 1
    HttpRequest({ url = url, headers = { ['X-Bench'] = tostring(started) } }, again)
  end
end
function onConnect() for _ = 1, 100 do again() end end
"""


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--requests", type=int, default=1000000)
    args = parser.parse_args()
    step = max(args.requests // 10, 1)
    server = subprocess.Popen([os.path.join(args.build, "bench", "http_server"), "--body-bytes", "256"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    url = "http://127.0.0.1:%s/m" % server.stdout.readline().strip().split("=")[1]
    try:
        with tempfile.TemporaryDirectory(prefix="componentbot-bench-") as d:
            with open(os.path.join(d, "bot.lua"), "w") as f:
                f.write(BOT % {"url": url, "total": args.requests, "step": step})
            with kit.run_bot(d, binary=os.path.join(args.build, "componentbot"), timeout=600) as bot:
                print("| requests done | script KiB | RSS KiB |")
                print("|---:|---:|---:|")
                for _ in range(args.requests // step):
                    got = bot.expect("<message to='bench@localhost'><body>*</body></message>", partial=True)
                    done, kb = kit.parse(got).find("{jabber:component:accept}body").text.split()
                    print("| %s | %s | %d |" % (done, kb, rss_kb(bot.proc.pid)), flush=True)
    finally:
        server.stdin.close()
        server.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
