# A throwaway redis-server for the store's tests: a Unix socket and a free
# loopback port, nothing kept on disk, stopped by its process id. And what
# the store holds, read as another tool would.
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Redis:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="componentbot-redis-")
        self.sock = os.path.join(self.dir, "redis.sock")
        self.port = free_port()
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--unixsocket", self.sock,
             "--unixsocketperm", "700", "--save", "", "--appendonly", "no", "--dir", self.dir],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = b""
        deadline = time.monotonic() + 10
        while b"ready to accept connections" not in out:
            line = self.proc.stdout.readline()
            if not line or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("redis-server did not start:\n" + out.decode(errors="replace"))
            out += line
        # What it writes from now on is read and dropped, so that it never blocks.
        self._drain = subprocess.Popen(["cat"], stdin=self.proc.stdout, stdout=subprocess.DEVNULL)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        if self.proc:
            self.proc.stdout.close()
            drain = getattr(self, "_drain", None)
            if drain:
                drain.wait(10)
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def cli(self, *words):
        return subprocess.run(["redis-cli", "-s", self.sock, "--raw"] + list(words), capture_output=True, text=True,
                              timeout=10, check=True).stdout.strip()

    def get(self, domain, key):
        text = self.cli("GET", "componentbot:%s:%s" % (domain, key))
        return json.loads(text) if text else None


def sqlite_get(path, key):
    with sqlite3.connect(path) as db:
        row = db.execute("select value from store where key = ?", (key,)).fetchone()
    return json.loads(row[0]) if row else None
