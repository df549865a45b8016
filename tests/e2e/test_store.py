# The store: where BotStore puts it, what a script without it still sees,
# a Redis that goes away under a running bot, and the promise that no answer
# leaves before the state it reports is kept, tried by killing the bot.
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import tempfile
import threading
import urllib.error
import urllib.request

import pytest

from conftest import DOMAIN, SANITIZER_REPORT, Server, run
from store_helpers import Redis, sqlite_get

MESSAGE = "<message from='u@localhost/r' to='%s' type='chat' id='m%d'><body>%s</body></message>"
COUNTER = """BotPass = 'secret'
%s
function onMessage(e)
  if e.body == 'go' then
    local n
    if INCR then n = StoreIncr('count')
    else n = (StoreGet('count') or 0) + 1; StoreSet('count', n) end
    return {body = 'count ' .. n}
  elseif e.body == 'set' then
    StoreSet('other', true)
    return {body = 'set'}
  end
  local ok, why = pcall(StoreIncr, 'count')
  return {body = ok and ('count ' .. why) or ('error ' .. why)}
end
"""
BODY = re.compile(r"<body>([^<]*)</body>")


@pytest.fixture(scope="module")
def redis():
    r = Redis()
    try:
        yield r
    finally:
        r.close()


@pytest.fixture
def tmp():
    d = tempfile.mkdtemp(prefix="componentbot-store-")
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


def bodies(conn):
    return [m.group(1) for e in conn.received for m in [BODY.search(e)] if m]


def counts(conn):
    return [int(b.split()[1]) for b in bodies(conn) if b.startswith("count ")]


def test_each_botstore_form_keeps_the_count_where_it_says(redis, tmp):
    state = os.path.join(tmp, "state")
    os.mkdir(state)
    forms = [
        # (BotStore, environment, where the count is then read)
        (None, {}, lambda d: sqlite_get(os.path.join(d, "store.sqlite"), "count")),
        (None, {"STATE_DIRECTORY": state}, lambda d: sqlite_get(os.path.join(state, "store.sqlite"), "count")),
        ("'%s/kept.db'" % tmp, {}, lambda d: sqlite_get(os.path.join(tmp, "kept.db"), "count")),
        ("'redis://127.0.0.1:%d/2'" % redis.port, {}, lambda d: redis.cli("-n", "2", "GET", "componentbot:%s:count" % DOMAIN)),
        ("'redis+unix://%s?db=3'" % redis.sock, {}, lambda d: redis.cli("-n", "3", "GET", "componentbot:%s:count" % DOMAIN)),
    ]
    for store, env, read in forms:
        setting = "BotStore = %s\nBotStoreSync = 'full'" % store if store else ""
        server = Server(COUNTER % setting, env=env)
        try:
            c = server.connect()
            c.send("".join(MESSAGE % (DOMAIN, i, "go") for i in range(3)))
            c.wait_for(lambda e: "count 3" in e, 10, "count 3")
            assert str(read(server.dir)) == "3", store
            server.stop(c)
        finally:
            status, out = server.finish()
        assert status == 0, out
    # A Redis store is shared: the same counter, under the domain's prefix.
    assert redis.cli("-n", "2", "KEYS", "*") == "componentbot:%s:count" % DOMAIN


def test_a_bad_botstore_stops_the_bot_before_it_connects(redis, tmp):
    not_a_database = os.path.join(tmp, "notes.txt")
    with open(not_a_database, "w") as f:
        f.write("just text, no database here\n" * 100)
    expected = "a path, a redis:// or redis+unix:// address, or false expected, got "
    cases = [
        ("BotStore = 42", "Bad BotStore: " + expected + "42"),
        ("BotStore = true", "Bad BotStore: " + expected + "boolean"),
        ("BotStore = ''", "Bad BotStore: " + expected + '""'),
        ("BotStore = {}", "Bad BotStore: " + expected + "table"),
        ("BotStore = '/nonexistent/store.sqlite'", "Bad BotStore: /nonexistent/store.sqlite: the directory cannot be written"),
        ("BotStore = '%s'" % not_a_database, "Bad BotStore: %s: file is not a database" % not_a_database),
        ("BotStore = 'redis://127.0.0.1:%d/x'" % redis.port,
         'Bad BotStore: a redis://HOST:PORT/DB or redis+unix:///PATH?db=N address expected, got "redis://127.0.0.1:%d/x"' % redis.port),
        ("BotStore = 'redis://127.0.0.1:%d/99'" % redis.port, "Bad BotStore: redis://127.0.0.1:%d/99: ERR DB index is out of range" % redis.port),
        ("BotStore = 'redis://user:pw@127.0.0.1/0'", "Bad BotStore: a redis://HOST:PORT/DB"),
        ("BotStore = 'redis+unix://%s?db=x'" % redis.sock, "Bad BotStore: a redis://HOST:PORT/DB"),
        ("BotStore = 'redis+unix://%s/none.sock'" % tmp, "Bad BotStore: redis+unix://%s/none.sock: No such file or directory" % tmp),
        ("BotStoreSync = 'fast'", "Bad BotStoreSync: 'normal' or 'full' expected, got \"fast\""),
    ]
    refused_port = fake_refused_port()
    cases.append(("BotStore = 'redis://127.0.0.1:%d/0'" % refused_port,
                  "Bad BotStore: redis://127.0.0.1:%d/0: Connection refused" % refused_port))
    for setting, line in cases:
        result = run("BotPass = 'secret'\n" + setting + "\n", connect=False)
        assert result.returncode == 1, (setting, result.stdout)
        assert line in result.stdout, (setting, result.stdout)
        assert "Connecting..." not in result.stdout, setting


def fake_refused_port():
    from store_helpers import free_port
    return free_port()  # nothing listens there once it is given back


def test_a_script_without_the_store_makes_no_file_and_false_refuses_the_calls():
    for script, reply in [
        ("BotPass = 'secret'\nfunction onMessage(e) return {body = e.body} end\n", "<body>go</body>"),
        ("BotPass = 'secret'\nBotStore = false\nfunction onMessage(e) return {body = select(2, pcall(StoreGet, 'k'))} end\n",
         "<body>no store (BotStore = false)</body>"),
    ]:
        server = Server(script)
        try:
            c = server.connect()
            c.send(MESSAGE % (DOMAIN, 1, "go"))
            c.expect(reply)
            server.stop(c)
            server.proc.wait(10)
            assert sorted(os.listdir(server.dir)) == ["bot.lua"]
        finally:
            status, out = server.finish()
        assert status == 0, out


def health(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=5) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def test_redis_stopped_and_started_under_a_running_bot(redis):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    script = COUNTER % ("BotStore = 'redis+unix://%s?db=5'\nBotHttp = %d" % (redis.sock, port))
    server = Server(script)
    try:
        c = server.connect()
        sent = [0]

        def ask(body):
            sent[0] += 1
            c.send(MESSAGE % (DOMAIN, sent[0], body))
            return BODY.search(c.expect("<body>")).group(1)

        assert ask("incr") == "count 1"
        redis.stop()
        answer = ask("incr")
        assert answer.startswith("error store unavailable: "), answer  # pcall calls it: no position
        assert health(port) == (503, "store unavailable")
        # A write that cannot be committed: its answer is not sent.
        c.send(MESSAGE % (DOMAIN, 1000, "set"))
        server.wait_for_line("Store commit failed, 1 stanzas not sent: store unavailable: ")
        redis.start()
        # The bot tries again by itself, after waits that grow with each failure.
        server.wait_for_line("Store reachable again.", timeout=20)
        assert ask("incr") == "count 1"  # the new server started empty
        assert health(port) == (200, "connected")
        assert "set" not in bodies(c)
        server.stop(c)
    finally:
        status, out = server.finish()
        if redis.proc is None:
            redis.start()  # for the tests after this one
    assert status == 0, out
    assert "Store unavailable: " in out


@pytest.mark.parametrize("backend", ["sqlite", "redis"])
def test_no_answer_leaves_before_its_count_is_kept_across_50_kills(backend, redis, tmp):
    burst = 3000
    if backend == "sqlite":
        script = COUNTER % "INCR = true"
        read = lambda: sqlite_get(os.path.join(tmp, "store.sqlite"), "count") or 0
    else:
        script = COUNTER % ("BotStore = 'redis+unix://%s?db=6'" % redis.sock)
        redis.cli("-n", "6", "DEL", "componentbot:%s:count" % DOMAIN)
        read = lambda: int(redis.cli("-n", "6", "GET", "componentbot:%s:count" % DOMAIN) or 0)
    chance = random.Random(20)
    told_before = 0
    cut_short = 0
    console = open(os.path.join(tmp, "console.txt"), "w+b")  # a burst's log lines fill a pipe
    for kill in range(50):
        server = Server(script, env={"STATE_DIRECTORY": tmp}, stdout=console)
        try:
            c = server.connect()
            # Killed once a random number of answers has come back.
            after = chance.randrange(burst // 2)
            data = "".join(MESSAGE % (DOMAIN, i, "go") for i in range(burst)).encode()
            sender = threading.Thread(target=lambda: send_quietly(c.sock, data))
            sender.start()
            while len(c.received) - 1 < after and c.read_some(1):
                pass
            os.kill(server.proc.pid, signal.SIGKILL)
            server.proc.wait(10)
            while c.read_some(1):
                pass  # everything it wrote before it died
            sender.join(10)
            told = counts(c)
            assert told, "no answer before kill %d" % kill
            assert told[0] == told_before + 1, (kill, told[0], told_before)
            stored = read()
            assert stored >= max(told), "kill %d: told %d, kept %d" % (kill, max(told), stored)
            if len(told) < burst:
                cut_short += 1
            told_before = stored
        finally:
            server.finish()
    console.seek(0)
    out = console.read().decode("utf-8", "replace")
    console.close()
    assert not SANITIZER_REPORT.search(out), out[-3000:]
    assert "Store commit failed" not in out
    # The kills came in the middle of the bursts, not after them.
    assert cut_short >= 25, cut_short


def send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass  # the bot was killed


def test_the_kit_gives_each_run_a_fresh_store_to_seed_and_read():
    from conftest import ROOT
    import componentbot_testkit as kit
    karma = os.path.join(ROOT, "examples", "karma")
    ask = "<message from='alice@localhost/phone' to='bot.localhost' type='chat'><body>%s</body></message>"
    answer = "<message type='chat' to='alice@localhost' from='bot.localhost'><body>%s</body></message>"
    with kit.run_bot(karma) as bot:
        bot.send(ask % "tea++")
        bot.expect(answer % "tea is now at 1")
        bot.send(ask % "tea++")
        bot.expect(answer % "tea is now at 2")
        kept = bot.stored()
    assert kept == {"karma:tea": 2}
    # A restart, as the kit plays it: a new run seeded with what the last one kept.
    with kit.run_bot(karma, store=kept) as bot:
        bot.send(ask % "!karma tea")
        bot.expect(answer % "tea is at 2")
    with kit.run_bot(karma) as bot:
        bot.send(ask % "!karma tea")
        bot.expect(answer % "tea is at 0")
        assert bot.stored() == {}
