# Two instances of one bot behind ejabberd, sharing one Redis store: a
# counter that both increment counts every message exactly once.
import os
import sys
import time

import pytest

from conftest import DOMAIN, ROOT, SECRET, Client, ask_until_answered, local_server, running, wait_body

sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from store_helpers import Redis  # noqa: E402

PORT = 25224
COUNTER = """BotPass = '%s'
BotStore = 'redis+unix://%s'
function onMessage(e)
  if e.type ~= MSG_ERROR then return {body = '%s ' .. StoreIncr('hits')} end
end
"""


@pytest.fixture(scope="module")
def server():
    with running(local_server.start_ejabberd, c2s_port=PORT, domain=DOMAIN, secret=SECRET) as server:
        yield server


@pytest.fixture
def redis():
    r = Redis()
    try:
        yield r
    finally:
        r.close()




def test_two_instances_on_one_redis_count_every_message_once(server, redis, bots):
    client = Client("localhost", "", PORT)
    try:
        bots(COUNTER % (SECRET, redis.sock, "A"))
        ask_until_answered(client, "warm-up")
        bots(COUNTER % (SECRET, redis.sock, "B"))
        time.sleep(1)  # the second route is in place, as in the test of two instances
        before = redis.get(DOMAIN, "hits")
        count = 100
        for i in range(count):
            client.send_message(DOMAIN, "m%d" % i)
        answers = [wait_body(client, DOMAIN) for _ in range(count)]
        assert redis.get(DOMAIN, "hits") == before + count
        numbers = sorted(int(a.split()[1]) for a in answers)
        assert numbers == list(range(before + 1, before + count + 1)), answers  # no number twice
        assert {a.split()[0] for a in answers} == {"A", "B"}, answers  # both counted
    finally:
        client.close()
