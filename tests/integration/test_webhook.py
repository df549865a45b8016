# examples/webhook on a private Prosody: curl posts, and a real client sees
# the text in the room and in a chat of its own.
import os
import subprocess

import pytest

from conftest import DOMAIN, ROOT, SECRET, USERS, Client, local_server, running

PORT = 25242
HTTP_PORT = 28080
ROOM = "lobby@conference.localhost"


@pytest.fixture(scope="module")
def server():
    with running(local_server.start_prosody, c2s_port=PORT, domain=DOMAIN, secret=SECRET, users=USERS) as server:
        yield server


@pytest.fixture
def alice(server):
    client = Client("alice@localhost/it", "alice-pw", PORT)
    yield client
    client.close()


def curl(*args):
    out = subprocess.run(["curl", "-s", "-o", "/dev/stderr", "-w", "%{http_code}", "--max-time", "10",
                          "-H", "Authorization: Bearer change-me", *args,
                          "http://127.0.0.1:%d/notify" % HTTP_PORT], capture_output=True, text=True, timeout=20)
    return out.stdout, out.stderr


def test_curl_posts_reach_the_room_and_a_person(alice, bots):
    with open(os.path.join(ROOT, "examples", "webhook", "bot.lua")) as f:
        script = f.read().replace("BotPass = 'secret'", "BotPass = '%s'" % SECRET)
    script = script.replace("BotHttp = 8080", "BotHttp = %d" % HTTP_PORT)
    alice.join(ROOM, "alice")
    alice.wait_presence(lambda p: p["from"].bare == ROOM)
    bot = bots(script)
    alice.wait_presence(lambda p: str(p["from"]) == ROOM + "/notifier")
    assert curl("-d", "build 42 passed") == ("200", "sent\n"), bot.output()
    said = alice.wait_message(lambda m: m["type"] == "groupchat" and m["from"] == ROOM + "/notifier")
    assert said["body"] == "build 42 passed"
    assert curl("-H", "Content-Type: application/json", "-d",
                '{"to": "alice@localhost", "text": "disk full"}') == ("200", "sent\n")
    direct = alice.wait_message(lambda m: m["type"] == "chat" and m["from"].bare == DOMAIN)
    assert direct["body"] == "disk full"
    # Without the token nothing is said.
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-d", "intruder",
                          "http://127.0.0.1:%d/notify" % HTTP_PORT], capture_output=True, text=True, timeout=20)
    assert out.stdout == "401"
    with pytest.raises(TimeoutError):
        alice.wait_message(lambda m: m["body"] == "intruder", timeout=1)
