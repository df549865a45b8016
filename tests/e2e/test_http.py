# HttpRequest(req, fn): what goes out, what the function gets back, the
# failures and refusals, the limits, and the bot's life around transfers
# (a stop, a reconnection). The requests go to the test kit's HTTP server.
import os
import re
import resource
import subprocess
from xml.sax.saxutils import escape

import pytest

from conftest import BOT, run
import componentbot_testkit as kit

# A bot that runs each message's body as Lua, answers with what that
# returned, and sends what each request's function got to t@localhost.
BOT_LUA = r"""
BotPass = 'secret'
function show(r)
  local extra = {}
  for name, value in pairs(r.headers) do
    if name:match('^x%-') then extra[#extra + 1] = name .. '=' .. value end
  end
  table.sort(extra)
  return string.format('%s|%s|%s|%s|%s|%s', r.id, r.status, r.error, r.body, r.url, table.concat(extra, ','))
end
function reply(r) SendMessage('t@localhost', nil, show(r), 'chat') end
local function pack(...) return select('#', ...), {...} end
function onMessage(e)
  local n, results = pack(pcall(assert(loadstring(e.body))))
  local parts = {}
  for i = 1, n do parts[i] = tostring(results[i]) end
  return { body = table.concat(parts, ' ') }
end
"""


@pytest.fixture
def bot(tmp_path):
    (tmp_path / "bot").mkdir()
    (tmp_path / "bot" / "bot.lua").write_text(BOT_LUA)
    run = kit.run_bot(str(tmp_path / "bot"), binary=BOT, http=True, timeout=20)
    yield run
    run._stop()


def body(stanza):
    return kit.parse(stanza).find("{jabber:component:accept}body").text or ""


def call(bot, code):
    """Runs `code` in the bot; what it returned, as text."""
    bot.send("<message from='t@localhost/x' to='bot.localhost' type='chat'><body>%s</body></message>" % escape(code))
    return body(bot.expect("<message type='chat' to='t@localhost' from='bot.localhost'><body>*</body></message>"))


def outcome(bot, within=None):
    """What the next request's function got: id|status|error|body|url|x-headers."""
    return body(bot.expect("<message type='chat' to='t@localhost' from='bot.localhost'><body>*</body></message>",
                           within=within))


def request(bot, fields):
    """Starts HttpRequest({fields}, reply) and returns what its function got."""
    started = call(bot, "return HttpRequest({%s}, reply)" % fields)
    assert re.fullmatch(r"true \d+", started), started
    return outcome(bot)


def closed_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_methods_headers_and_bodies_go_out_as_given(bot):
    u = bot.http.url
    bot.http.answer("/echo", 200, "ok")
    for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"):
        got = request(bot, "url = '%s/echo', method = '%s', body = %s" % (
            u, method, "'payload'" if method in ("POST", "PUT", "PATCH") else "nil"))
        asked = bot.http.wait_for(method, "/echo")
        assert got.split("|")[1:4] == ["200", "", "" if method == "HEAD" else "ok"], (method, got)
        assert asked.body == (b"payload" if method in ("POST", "PUT", "PATCH") else b""), method
    got = request(bot, "url = '%s/echo?q=1', headers = { ['X-One'] = 'a b', ['X-Two'] = 2, ['X-Empty'] = '' }, "
                       "body = 'a\\0b'" % u)
    asked = bot.http.wait_for("GET", "/echo?q=1")
    assert (asked.headers["x-one"], asked.headers["x-two"], asked.headers["x-empty"]) == ("a b", "2", "")
    assert asked.body == b"a\0b"
    assert "cookie" not in asked.headers and asked.headers["user-agent"].startswith("componentbot/")


def test_responses_reach_the_function_with_status_body_and_headers(bot):
    u = bot.http.url
    bot.http.answer("/teapot", 418, "short and stout", headers=[("X-Rep", "a"), ("X-Rep", "b"), ("X-Case", "Kept")])
    bot.http.answer("/missing", 404, "gone")
    bot.http.answer("/broken", 500, "")
    bot.http.answer("/empty", 204, "")
    assert request(bot, "url = '%s/teapot'" % u) == "1|418||short and stout|%s/teapot|x-case=Kept,x-rep=a, b" % u
    assert request(bot, "url = '%s/missing'" % u) == "2|404||gone|%s/missing|" % u
    assert request(bot, "url = '%s/broken'" % u) == "3|500|||%s/broken|" % u
    assert request(bot, "url = '%s/empty'" % u) == "4|204|||%s/empty|" % u


def test_redirects_are_followed_only_when_asked(bot):
    u = bot.http.url
    bot.http.answer("/target", 200, "here")
    bot.http.redirect("/moved", "/target")
    for i in range(6):
        bot.http.redirect("/loop%d" % i, "/loop%d" % (i + 1))
    bot.http.redirect("/to-ftp", "ftp://127.0.0.1/file")
    assert request(bot, "url = '%s/moved'" % u).split("|")[1:5] == ["302", "", "", u + "/moved"]
    assert request(bot, "url = '%s/moved', follow = true" % u).split("|")[1:5] == ["200", "", "here", u + "/target"]
    # Five redirects at most; none to a scheme other than http and https.
    assert request(bot, "url = '%s/loop0', follow = true" % u).split("|")[1:3] == ["0", "too many redirects"]
    assert request(bot, "url = '%s/to-ftp', follow = true" % u).split("|")[1:3] == [
        "0", "redirect to a scheme other than http or https"]


def test_failures_have_short_reasons(bot):
    u = bot.http.url
    bot.http.answer("/slow", 200, "late", delay=30)
    bot.http.answer("/huge", 200, b"x" * (16 * 1024 * 1024 + 1))
    bot.http.answer("/huge-chunked", 200, b"x" * (16 * 1024 * 1024 + 1), chunked=True)
    bot.http.answer("/just-fits", 200, b"x" * (16 * 1024 * 1024), chunked=True)
    bot.http.answer("/reset", fail="reset")
    cases = [
        ("url = '%s/slow', timeout = 0.3" % u, "timeout"),
        ("url = 'http://127.0.0.1:%d/'" % closed_port(), "could not connect"),
        ("url = 'http://no-such-host.invalid/'", "could not resolve host"),
        ("url = '%s/huge'" % u, "response too large"),
        ("url = '%s/huge-chunked'" % u, "response too large"),
    ]
    for fields, error in cases:
        got = request(bot, fields).split("|")
        assert got[1:4] == ["0", error, ""], (fields, got)
    got = call(bot, "return HttpRequest({url = '%s/just-fits'}, function(r) reply({id = r.id, status = r.status, "
                    "error = r.error, body = #r.body, url = r.url, headers = {}}) end)" % u)
    assert outcome(bot).split("|")[1:4] == ["200", "", str(16 * 1024 * 1024)]
    got = request(bot, "url = '%s/reset'" % u).split("|")
    assert got[1] == "0" and got[2] not in ("", "timeout"), got


@pytest.mark.parametrize("code, returned", [
    # A request the bot cannot make is refused at once, with why; nothing is sent.
    ("HttpRequest({url = 'file:///etc/passwd'}, reply)", "true nil url: only http:// and https:// are allowed"),
    ("HttpRequest({url = 'ftp://127.0.0.1/x'}, reply)", "true nil url: only http:// and https:// are allowed"),
    ("HttpRequest({url = 'no scheme here'}, reply)", "true nil url: "),
    ("HttpRequest({}, reply)", "true nil url: a string expected"),
    ("HttpRequest({url = 'http://h/', method = 'GE T'}, reply)", "true nil method: "),
    ("HttpRequest({url = 'http://h/', method = 5}, reply)", "true nil method: "),
    ("HttpRequest({url = 'http://h/', body = {}}, reply)", "true nil body: a string expected"),
    ("HttpRequest({url = 'http://h/', timeout = 0}, reply)", "true nil timeout: "),
    ("HttpRequest({url = 'http://h/', timeout = '5'}, reply)", "true nil timeout: "),
    ("HttpRequest({url = 'http://h/', timeout = 0/0}, reply)", "true nil timeout: "),
    ("HttpRequest({url = 'http://h/', follow = 'yes'}, reply)", "true nil follow: "),
    ("HttpRequest({url = 'http://h/', cafile = 1}, reply)", "true nil cafile: "),
    ("HttpRequest({url = 'http://h/', headers = 'x'}, reply)", "true nil headers: "),
    ("HttpRequest({url = 'http://h/', headers = {['Bad Name'] = 'x'}}, reply)", "true nil headers: "),
    ("HttpRequest({url = 'http://h/', headers = {X = 'a\\r\\nInjected: 1'}}, reply)", "true nil headers: "),
    ("HttpRequest({url = 'http://h/', headers = {'positional'}}, reply)", "true nil headers: "),
    # Arguments of the wrong kind are the script's error, as for After.
    # (LuaJIT does not name a function called in a tail call.)
    ("HttpRequest('http://h/', reply)", "false *bad argument #1 to * (table expected, got string)"),
    ("HttpRequest({url = 'http://h/'})", "false *bad argument #2 to * (function expected, got no value)"),
])
def test_bad_requests_are_refused_or_raise(bot, code, returned):
    got = call(bot, "return " + code)
    assert re.fullmatch(".*".join(map(re.escape, returned.split("*"))) + ("" if "*" in returned else ".*"), got), got
    bot.expect_nothing()
    assert bot.http.requests == []


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    """A CA made here, and a certificate it signed for 127.0.0.1."""
    d = tmp_path_factory.mktemp("tls")

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=str(d), check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=componentbot test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    (d / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "ext")
    (d / "ext-other").write_text("subjectAltName=DNS:elsewhere.example\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "other.pem", "-days", "2", "-extfile", "ext-other")
    return d


def test_https_is_verified_against_the_system_or_the_given_cas(bot, tls_files):
    good = kit.HttpServer(tls=(str(tls_files / "server.pem"), str(tls_files / "server.key")))
    wrong_name = kit.HttpServer(tls=(str(tls_files / "other.pem"), str(tls_files / "server.key")))
    try:
        for server in (good, wrong_name):
            server.answer("/", 200, "secure")
        ca = str(tls_files / "ca.pem")
        assert request(bot, "url = '%s/', cafile = '%s'" % (good.url, ca)).split("|")[1:4] == ["200", "", "secure"]
        for fields in ("url = '%s/'" % good.url,                             # not a CA the system knows
                       "url = '%s/', cafile = '%s'" % (wrong_name.url, ca),  # a certificate for another name
                       "url = '%s/', cafile = 'no-such-file.pem'" % good.url):
            got = request(bot, fields).split("|")
            assert got[1] == "0" and got[2].startswith("TLS: "), (fields, got)
        assert len(good.requests) == 1 and wrong_name.requests == []
    finally:
        good.close()
        wrong_name.close()


def test_a_thousand_requests_fly_at_once_and_no_more(bot):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the kit's server holds a thousand sockets too
    try:
        bot.http.answer("/wait", 200, "done", delay=2)
        code = ("done = 0 for i = 1, 1000 do assert(HttpRequest({url = '%s/wait'}, function(r) "
                "if r.status == 200 then done = done + 1 end "
                "if done == 1000 then SendMessage('t@localhost', nil, 'all done', 'chat') end end)) end "
                "return HttpRequest({url = '%s/wait'}, reply)" % (bot.http.url, bot.http.url))
        assert call(bot, code) == "true nil too many requests in flight"
        bot.http.wait_for_count(1000, timeout=30)
        assert outcome(bot, within=30) == "all done"
        assert len(bot.http.requests) == 1000
        # Room again once they are over.
        bot.http.answer("/wait", 200, "done")
        assert request(bot, "url = '%s/wait'" % bot.http.url).split("|")[:3] == ["1001", "200", ""]
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_a_stop_drops_pending_requests_before_on_stop(bot):
    bot.http.answer("/slow", 200, "late", delay=5)
    assert call(bot, "function onStop() SendMessage('t@localhost', nil, 'stopping', 'chat') end "
                     "return HttpRequest({url = '%s/slow'}, reply)" % bot.http.url) == "true 1"
    bot.expect_http("GET", "/slow")
    bot.stop()
    assert outcome(bot) == "stopping"
    bot.expect_exit(0)  # and nothing else: the function never ran


def test_transfers_go_on_while_the_bot_reconnects(tmp_path):
    (tmp_path / "bot").mkdir()
    (tmp_path / "bot" / "bot.lua").write_text(BOT_LUA + "BotReconnect = true\n")
    with kit.run_bot(str(tmp_path / "bot"), binary=BOT, http=True, timeout=20) as bot:
        bot.http.answer("/slow", 200, "late", delay=3)
        assert call(bot, "return HttpRequest({url = '%s/slow'}, reply)" % bot.http.url) == "true 1"
        bot.expect_http("GET", "/slow")
        bot.disconnect("reset")
        bot.expect_reconnect()
        assert outcome(bot).split("|")[:4] == ["1", "200", "", "late"]


def test_a_function_that_raises_is_reported_and_the_bot_goes_on():
    server = kit.HttpServer()
    try:
        server.answer("/", 200, "x")
        script = ("BotPass = 'secret'\nfunction onConnect()\n"
                  "  HttpRequest({url = '%s/'}, function(r) error('boom ' .. r.status) end)\n"
                  "end\nfunction onMessage(e)\n"
                  "  HttpRequest({url = '%s/'}, function(r) SendMessage(e.fromFull, nil, 'after ' .. r.status) end)\n"
                  "end\n" % (server.url, server.url))

        def conversation(conn):
            server.wait_for_count(1)
            conn.send("<message from='a@localhost/r' to='bot.localhost' type='chat'><body>go</body></message>")
            conn.expect("<message to='a@localhost/r' from='bot.localhost' type='normal'><body>after 200</body></message>")

        r = run(script, conversation)
        assert r.error is None, r
        assert "Error running function `HttpRequest': bot.lua:3: boom 200" in r.stdout
    finally:
        server.close()


def test_memory_stays_flat_over_many_requests(bot):
    """Measured, not timed: the bot's memory after 2 000 requests and after 10 000."""
    bot.http.answer("/m", 200, "y" * 2000, headers={"X-A": "1"})
    code = ("local n, left = 0, 2000 for i = 1, 100 do local function again(r) n = n + 1 "
            "if n + 99 < left then HttpRequest({url = '%s/m', headers = {X = 'y'}, body = 'z'}, again) end "
            "if n == left then collectgarbage() SendMessage('t@localhost', nil, 'kb ' .. math.floor(MemUsage()), 'chat') "
            "end end HttpRequest({url = '%s/m'}, again) end" % (bot.http.url, bot.http.url))
    samples = []
    for _ in range(5):
        call(bot, code)
        lua_kb = int(outcome(bot, within=60).split()[1])
        with open("/proc/%d/status" % bot.proc.pid) as f:
            rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        samples.append((lua_kb, rss))
    assert samples[-1][0] <= samples[0][0] + 64, samples
    sanitized = "libasan" in subprocess.run(["ldd", BOT], capture_output=True, text=True).stdout
    if not sanitized:  # AddressSanitizer keeps freed memory aside on purpose
        assert samples[-1][1] <= samples[0][1] + 2048, samples


def test_cjson_loads_in_the_script_engine(bot):
    got = call(bot, "local cjson = require 'cjson' local t = cjson.decode('{\"a\": [1, 2, {\"b\": null}]}') "
                    "return #t.a, t.a[3].b == cjson.null, cjson.encode({x = 'y'})")
    assert got == 'true 3 true {"x":"y"}'


@pytest.mark.parametrize("steps, why", [
    ("http /x nine\n", "line 1 (http /x nine): http takes PATH STATUS [TEXT]"),
    ("http x 200\n", "line 1 (http x 200): http takes PATH"),
    ("http /x fail sideways\n", "line 1 (http /x fail sideways): http takes PATH"),
    ("http /x after soon 200\n", "line 1 (http /x after soon 200): 'soon' is not a duration"),
    ("expect-http get /x\n", "line 1 (expect-http get /x): expect-http takes METHOD PATH"),
])
def test_the_kits_http_steps_are_checked_before_the_bot_starts(tmp_path, steps, why):
    (tmp_path / "scenario.txt").write_text(steps)
    r = subprocess.run(["/usr/bin/python3", kit.__file__, "--bot", BOT, "--quiet", str(tmp_path / "scenario.txt"),
                        "--bot-dir", os.path.join(os.path.dirname(kit.__file__), "..", "examples", "fetch")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and why in r.stdout, r.stdout + r.stderr


def test_the_kit_says_what_the_bot_asked_instead(tmp_path):
    (tmp_path / "scenario.txt").write_text(
        "send <message from='a@localhost/r' to='bot.localhost' type='chat'><body>!status {http}/other</body></message>\n"
        "expect-http GET /wanted\n")
    r = subprocess.run(["/usr/bin/python3", kit.__file__, "--bot", BOT, "--quiet", "--timeout", "2",
                        str(tmp_path / "scenario.txt"),
                        "--bot-dir", os.path.join(os.path.dirname(kit.__file__), "..", "examples", "fetch")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "step expect-http GET /wanted: the bot did not ask GET /wanted within 2 s (it asked: [GET /other])" \
        in r.stdout, r.stdout
