#!/usr/bin/python3
"""The demo: a private Prosody on loopback, componentbot on an example bot,
one message from a real client and the bot's answer; then the bot keeps
running until Ctrl-C, which stops it and the server.

However the demo ends (Ctrl-C, SIGTERM, SIGHUP, an error), it stops the bot
and the server it started and removes its directory."""

import argparse
import contextlib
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

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stopped(Exception):
    """A stop signal came."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class StopSignals:
    """Turns the first stop signal into Stopped, raised in the main thread.
    While held, a signal only waits: a process being started is then always
    known to the cleanup by the time the signal takes effect. Later signals
    change nothing: the cleanup runs to its end."""

    def __init__(self):
        self.held = False
        self.pending = None
        self.stopping = False
        for signum in STOP_SIGNALS:
            signal.signal(signum, self._arrived)

    def _arrived(self, signum, frame):
        if self.stopping:
            return
        if self.held:
            self.pending = self.pending or signum
        else:
            self.stopping = True
            raise Stopped(signum)

    @contextlib.contextmanager
    def hold(self):
        self.held = True
        try:
            yield
        finally:
            self.held = False
        if self.pending and not self.stopping:
            self.stopping = True
            raise Stopped(self.pending)

    def hold_for_good(self):
        """For the cleanup, which no signal may cut short."""
        self.stopping = True


def say(text=""):
    """Prints, and carries on when the terminal or pipe has gone away (a
    SIGHUP, `scripts/demo | head`): the cleanup must still run."""
    try:
        print(text)
        sys.stdout.flush()
    except OSError:
        pass


def room_of(script):
    """The room a room bot joins: the ROOM it sets, or None."""
    match = re.search(r"^ROOM\s*=\s*'([^']+)'", script, re.M)
    return match.group(1) if match else None


def stop_bot(bot):
    """One SIGTERM, which the bot answers with a clean stop (onStop, the end
    of its stream, at most 2 seconds of waiting for the server's); SIGKILL if
    it is still there after 5 seconds."""
    if bot.poll() is None:
        bot.send_signal(signal.SIGTERM)
        try:
            bot.wait(5)
        except subprocess.TimeoutExpired:
            bot.kill()
            bot.wait()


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

    signals = StopSignals()
    workdir = server = bot = None
    status = 0
    try:
        with signals.hold():
            workdir = tempfile.mkdtemp(prefix="componentbot-demo-")
            say("Starting a private Prosody in %s (clients on 127.0.0.1:%d, components on 5347)..."
                % (workdir, args.port))
            # Held until Prosody is up (a second or two): a signal meanwhile
            # stops it right after.
            server = local_server.start_prosody(os.path.join(workdir, "prosody"), c2s_port=args.port,
                                                domain=args.domain, secret=args.secret,
                                                users=[(args.account, args.password)])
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
        say("Starting componentbot on %s; its console follows.\n" % os.path.join(args.example, "bot.lua"))
        # A session of its own: Ctrl-C reaches the demo alone, and the bot
        # gets exactly one SIGTERM from it (a second signal would cut the
        # bot's own clean stop short).
        with signals.hold():
            bot = subprocess.Popen([os.path.abspath(args.bot)], cwd=botdir, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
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
                say("\n*** %s@localhost said \"!ping\" in %s and the bot answered: \"%s\"\n"
                    % (args.account, target, answer["body"]))
            else:
                client.send_message(target, "Hello, bot!")
                answer = client.wait_message(lambda m: m["from"].bare == target, timeout=10)
                say("\n*** %s@localhost sent \"Hello, bot!\" to %s and got back: \"%s\"\n"
                    % (args.account, target, answer["body"]))
            time.sleep(0.2)
        except TimeoutError:
            say("\n*** The bot did not answer within 10 seconds.\n")
        finally:
            client.close()

        say("The bot keeps running. Talk to it with any XMPP client:")
        say("  account  %s@localhost   password %s" % (args.account, args.password))
        say("  server   127.0.0.1, port %d, no TLS (allow plain-text login)" % args.port)
        say("  write to %s" % target)
        say("Press Ctrl-C to stop the bot and the server.\n")
        bot.wait()
        say("componentbot exited with status %d." % bot.returncode)
    except Stopped:
        say("\nStopping...")
    except Exception as error:
        say("\nThe demo failed: %s: %s" % (type(error).__name__, error))
        status = 1
    finally:
        signals.hold_for_good()
        if bot is not None:
            stop_bot(bot)
        if server is not None:
            server.stop()
        if workdir is not None:
            shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
