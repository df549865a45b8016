#!/usr/bin/python3
"""The demo: a private Prosody on loopback, componentbot on an example bot,
one message from a real client and the bot's answer; then the bot keeps
running until Ctrl-C, which stops it and the server."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import local_server  # noqa: E402


def room_of(script):
    """The room a room bot joins: the ROOM it sets, or None."""
    match = re.search(r"^ROOM\s*=\s*'([^']+)'", script, re.M)
    return match.group(1) if match else None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bot", required=True, help="the componentbot binary")
    parser.add_argument("--example", required=True, help="a directory holding bot.lua")
    parser.add_argument("--domain", default="bot.localhost")
    parser.add_argument("--port", type=int, default=5222, help="the port clients log in on")
    parser.add_argument("--secret", default="secret", help="BotPass of the example")
    parser.add_argument("--account", default="demo", help="the demo account on localhost")
    parser.add_argument("--password", default="demo", help="the demo account's password")
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="componentbot-demo-")
    server = bot = None
    try:
        print("Starting a private Prosody in %s (clients on 127.0.0.1:%d, components on 5347)..." % (workdir, args.port))
        server = local_server.start_prosody(os.path.join(workdir, "prosody"), c2s_port=args.port,
                                            domain=args.domain, secret=args.secret, users=[(args.account, args.password)])
        botdir = os.path.join(workdir, "bot")
        shutil.copytree(args.example, botdir)
        # The server knows the bot under --domain, whatever domain the build
        # has: the copy sets BotDomain first, on the script's own first line so
        # that its line numbers stay (a BotDomain of the example's own wins).
        script = os.path.join(botdir, "bot.lua")
        with open(script) as f:
            text = f.read()
        with open(script, "w") as f:
            f.write("BotDomain = %r; " % args.domain + text)
        print("Starting componentbot on %s; its console follows.\n" % os.path.join(args.example, "bot.lua"))
        sys.stdout.flush()
        bot = subprocess.Popen([os.path.abspath(args.bot)], cwd=botdir, stdin=subprocess.DEVNULL)
        time.sleep(0.5)

        from xmpp_client import Client
        client = Client("%s@localhost/demo" % args.account, args.password, args.port)
        target = room_of(text) or args.domain
        try:
            if room_of(text):
                # A room bot: join its room as a human and ask there.
                client.join(target, args.account)
                time.sleep(1)
                client.send_message(target, "!ping", mtype="groupchat")
                answer = client.wait_message(lambda m: m["type"] == "groupchat" and m["body"] == "pong", timeout=10)
                print("\n*** %s@localhost said \"!ping\" in %s and the bot answered: \"%s\"\n"
                      % (args.account, target, answer["body"]))
            else:
                client.send_message(target, "Hello, bot!")
                answer = client.wait_message(lambda m: m["from"].bare == target, timeout=10)
                print("\n*** %s@localhost sent \"Hello, bot!\" to %s and got back: \"%s\"\n"
                      % (args.account, target, answer["body"]))
            time.sleep(0.2)
        except TimeoutError:
            print("\n*** The bot did not answer within 10 seconds.\n")
        finally:
            client.close()

        print("The bot keeps running. Talk to it with any XMPP client:")
        print("  account  %s@localhost   password %s" % (args.account, args.password))
        print("  server   127.0.0.1, port %d, no TLS (allow plain-text login)" % args.port)
        print("  write to %s" % target)
        print("Press Ctrl-C to stop the bot and the server.\n")
        sys.stdout.flush()
        bot.wait()
        print("componentbot exited with status %d." % bot.returncode)
    except KeyboardInterrupt:
        print("\nStopping...")
    finally:
        if bot is not None and bot.poll() is None:
            # Ctrl-C reached the bot too, and it is stopping by itself; a
            # second signal would cut its stop short.
            try:
                bot.wait(3)
            except subprocess.TimeoutExpired:
                bot.send_signal(signal.SIGTERM)
                try:
                    bot.wait(5)
                except subprocess.TimeoutExpired:
                    bot.kill()
                    bot.wait()
        if server is not None:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
