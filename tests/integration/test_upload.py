# examples/upload for real: a private Prosody with mod_http_file_share and a
# private ejabberd with mod_http_upload, a real client asking "!upload", and
# the file fetched back from the address the bot sent.
import tempfile
import urllib.request

import pytest

from conftest import DOMAIN, SECRET, USERS, Client, ask_until_answered, local_server

PROSODY_PORT, PROSODY_HTTP = 25224, 25280
EJABBERD_PORT, EJABBERD_HTTP = 25225, 25281


def upload_bot():
    with open(local_server.__file__.replace("tools/local_server.py", "examples/upload/bot.lua")) as f:
        return f.read().replace("BotPass = 'secret'", "BotPass = '%s'" % SECRET)


def fetched(url):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback, never a proxy
    with opener.open(url, timeout=10) as answer:
        return answer.read()




def check_upload(client, bot, server):
    try:
        first = ask_until_answered(client, "!upload")
    except TimeoutError:
        pytest.fail("no answer; the bot's console ends:\n%s\nthe server's log ends:\n%s"
                    % (bot.output()[-3000:], server.log_text()[-3000:]))
    assert first == "Uploading hello.txt..."
    message = client.wait_message(lambda m: m["from"].bare == DOMAIN and m["body"] != "Uploading hello.txt...",
                                  timeout=20)
    url = message["body"]
    assert url.startswith("http://127.0.0.1:"), "%s\n%s" % (url, bot.output()[-3000:])
    assert "<url>%s</url>" % url.replace("&", "&amp;") in str(message), str(message)  # the out-of-band link
    assert fetched(url) == b"Hello from componentbot!\n"


def test_upload_example_on_prosody(bots):
    with tempfile.TemporaryDirectory(prefix="componentbot-prosody-upload-") as workdir:
        server = local_server.start_prosody(workdir, c2s_port=PROSODY_PORT, domain=DOMAIN, secret=SECRET,
                                            users=USERS, upload_port=PROSODY_HTTP)
        client = None
        try:
            bot = bots(upload_bot())
            client = Client("alice@localhost/it", "alice-pw", PROSODY_PORT)
            check_upload(client, bot, server)
        finally:
            if client:
                client.close()
            server.stop()


def test_upload_example_on_ejabberd(bots):
    with tempfile.TemporaryDirectory(prefix="componentbot-ejabberd-upload-") as workdir:
        server = local_server.start_ejabberd(workdir, c2s_port=EJABBERD_PORT, domain=DOMAIN, secret=SECRET,
                                             upload_port=EJABBERD_HTTP)
        client = None
        try:
            bot = bots(upload_bot())
            client = Client("localhost", "", EJABBERD_PORT)  # SASL ANONYMOUS
            check_upload(client, bot, server)
        finally:
            if client:
                client.close()
            server.stop()
