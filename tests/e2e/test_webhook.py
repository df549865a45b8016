# The HTTP listener (BotHttp): what onHttp returns, HttpRespond, the token,
# the limits, /health and /metrics, bad settings and the stop.
import http.client
import resource
import signal
import socket
import threading
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import Server, run
from componentbot_testkit import run_bot


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, headers=None, timeout=10):
    """One request on a connection of its own: (status, headers by lower-case name, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode()
    finally:
        conn.close()


def wait_listening(port, proc=None, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return
        except OSError:
            assert proc is None or proc.poll() is None, "the bot ended"
            time.sleep(0.02)
    raise AssertionError("nothing listens on %d" % port)


def metrics(port, headers=None):
    status, _, text = request(port, "GET", "/metrics", headers=headers)
    assert status == 200
    samples = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def sample(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0)


RETURNS = r"""
function onHttp(req)
  local p = req.path
  if p == '/string' then return 'plain text'
  elseif p == '/number' then return 42
  elseif p == '/table' then return {status = 201, body = 'made', headers = {['X-Made'] = 'yes'}}
  elseif p == '/typed' then return {body = '<a/>', headers = {['Content-Type'] = 'application/xml'}}
  elseif p == '/empty-table' then return {}
  elseif p == '/nil' then return nil
  elseif p == '/false' then return false
  elseif p == '/nothing' then return
  elseif p == '/status-700' then return {status = 700}
  elseif p == '/status-text' then return {status = '200'}
  elseif p == '/body-table' then return {body = {}}
  elseif p == '/header-newline' then return {headers = {['X-A'] = 'a\r\nX-B: b'}}
  elseif p == '/header-name' then return {headers = {['X A'] = 'a'}}
  elseif p == '/function' then return print
  elseif p == '/error' then error('broken hook')
  elseif p == '/echo' then
    local names = {}
    for k in pairs(req.headers) do names[#names + 1] = k end
    table.sort(names)
    return table.concat({req.method, req.path, req.query, req.body, req.remote, req.headers['x-twice'],
                         table.concat(names, ','), type(req.id)}, '|')
  end
end
"""

RETURN_CASES = [
    # path, status, body, a header that must be there, the error line
    ("/string", 200, "plain text", ("content-type", "text/plain; charset=utf-8"), None),
    ("/number", 200, "42", None, None),
    ("/table", 201, "made", ("x-made", "yes"), None),
    ("/typed", 200, "<a/>", ("content-type", "application/xml"), None),
    ("/empty-table", 200, "", None, None),
    ("/nil", 404, "", None, None),
    ("/false", 404, "", None, None),
    ("/nothing", 404, "", None, None),
    ("/status-700", 500, "", None, "response field 'status': a whole number from 100 to 599 expected"),
    ("/status-text", 500, "", None, "response field 'status'"),
    ("/body-table", 500, "", None, "response field 'body': string expected, got table"),
    ("/header-newline", 500, "", None, "response header 'X-A': a value without line ends expected"),
    ("/header-name", 500, "", None, "response headers: 'X A' is not a header name"),
    ("/function", 500, "", None, "a string or a response table expected, got function"),
    ("/error", 500, "", None, "bot.lua:20: broken hook"),
]


def test_every_kind_of_onhttp_return_gets_its_answer():
    port = free_port()
    got = {}

    def conversation(c):
        wait_listening(port)
        for path, *_ in RETURN_CASES:
            got[path] = request(port, "GET", path)
        # The request as the script sees it: a repeated header joined.
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /echo?a=1&b HTTP/1.1\r\nHost: x\r\nX-Twice: one\r\nX-Twice: two\r\n"
                  b"Content-Length: 5\r\nConnection: close\r\n\r\nhello")
        got["echo"] = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            got["echo"] += data
        s.close()

    r = run("BotPass = 'secret'\nBotHttp = %d\n" % port + RETURNS, conversation)
    assert r.returncode == 0, r
    for path, status, body, header, error in RETURN_CASES:
        got_status, headers, got_body = got[path]
        assert (got_status, got_body) == (status, body), path
        if header:
            assert headers.get(header[0]) == header[1], (path, headers)
        if error:
            assert "Error running function `onHttp': " + error in r.stdout, (path, r.stdout)
    echo = got["echo"].decode().split("\r\n\r\n", 1)[1]
    assert echo == "POST|/echo|a=1&b|hello|127.0.0.1|one, two|connection,content-length,host,x-twice|number"


def test_without_onhttp_every_request_is_404_and_without_bothttp_no_new_names():
    port = free_port()
    got = []

    def conversation(c):
        wait_listening(port)
        got.append(request(port, "POST", "/hook", body="x")[0])

    r = run("BotPass = 'secret'\nBotHttp = '127.0.0.1:%d'\n" % port, conversation)
    assert got == [404] and r.returncode == 0, r
    r = run("BotPass = 'secret'\nfunction onConnect() print('names: ' .. type(HttpRespond) .. ' ' .. type(Count)) end\n")
    assert "names: nil nil" in r.lines, r


# onMessage answers a kept request: the body is "ID" or "ID bad" (a response
# of the wrong kind); the reply says what HttpRespond returned.
KEEPER = r"""
function onHttp(req)
  print('kept ' .. req.id)
  return true
end
function onMessage(e)
  local id, how = e.body:match('^(%d+) ?(.*)$')
  local answer = how == 'bad' and {status = 'x'} or {status = 202, body = 'late ' .. id}
  return {body = tostring(HttpRespond(tonumber(id), answer))}
end
"""


def test_httprespond_answers_late_once_and_not_after_the_client_left(tmp_path):
    (tmp_path / "bot.lua").write_text("BotPass = 'x'\nBotHttp = 1\n" + KEEPER)
    with run_bot(str(tmp_path), clock=True) as bot:
        wait_listening(bot.http_port)
        first = bot.request("GET", "/one")
        while not any(line.startswith("kept ") for line in bot.console):
            bot.wait(0.01)
        id_ = [line for line in bot.console if line.startswith("kept ")][-1].split()[1]
        bot.send("<message from='a@b' to='bot.localhost'><body>%s</body></message>" % id_)
        bot.expect("<message type='chat' to='a@b' from='bot.localhost'><body>true</body></message>")
        assert bot.expect_response(202, "late " + id_, call=first).headers["Content-Type"].startswith("text/plain")
        # Twice, and an id that never was: nothing is waiting.
        for body in (id_, "999"):
            bot.send("<message from='a@b' to='bot.localhost'><body>%s</body></message>" % body)
            bot.expect("<message type='chat' to='a@b' from='bot.localhost'><body>false</body></message>")
        # The client left while its request was kept.
        s = socket.create_connection(("127.0.0.1", bot.http_port))
        s.sendall(b"GET /two HTTP/1.1\r\nHost: x\r\n\r\n")
        while sum(line.startswith("kept ") for line in bot.console) < 2:
            bot.wait(0.01)
        s.close()
        id_ = [line for line in bot.console if line.startswith("kept ")][-1].split()[1]
        bot.wait(0.1)
        bot.send("<message from='a@b' to='bot.localhost'><body>%s</body></message>" % id_)
        bot.expect("<message type='chat' to='a@b' from='bot.localhost'><body>false</body></message>")


def test_a_kept_request_times_out_with_504_after_30_seconds(tmp_path):
    (tmp_path / "bot.lua").write_text("BotPass = 'x'\nBotHttp = 1\n" + KEEPER)
    with run_bot(str(tmp_path), clock=True) as bot:
        wait_listening(bot.http_port)
        call = bot.request("GET", "/slow")
        while not any(line.startswith("kept ") for line in bot.console):
            bot.wait(0.01)
        id_ = [line for line in bot.console if line.startswith("kept ")][-1].split()[1]
        bot.advance(29.9)
        bot.wait(0.2)
        assert not call.done
        bot.advance(0.1)
        bot.expect_response(504, call=call)
        bot.send("<message from='a@b' to='bot.localhost'><body>%s</body></message>" % id_)
        bot.expect("<message type='chat' to='a@b' from='bot.localhost'><body>false</body></message>")


def test_a_bad_httprespond_answer_is_500_and_its_error_line():
    port = free_port()
    answers = []

    def conversation(c):
        wait_listening(port)
        t = threading.Thread(target=lambda: answers.append(request(port, "GET", "/kept")))
        t.start()
        deadline = time.monotonic() + 10
        while "kept 1" not in c.console.text if hasattr(c.console, "text") else False:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        time.sleep(0.3)  # the request is kept by now: onHttp printed before returning
        c.send("<message from='a@b'><body>1 bad</body></message>")
        c.expect("<body>true</body>")
        t.join(10)

    r = run("BotPass = 'secret'\nBotHttp = %d\n" % port + KEEPER, conversation)
    assert [a[0] for a in answers] == [500], r
    assert "Error running function `HttpRespond': response field 'status'" in r.stdout, r


TOKEN_CASES = [
    # Authorization header, path, status
    (None, "/health", 401), (None, "/metrics", 401), (None, "/hook", 401),
    ("Bearer wrong", "/health", 401), ("Bearer wrong", "/hook", 401), ("Bearer s3cre", "/hook", 401),
    ("Bearer s3cret-and-more", "/hook", 401), ("s3cret", "/hook", 401), ("Basic czNjcmV0", "/metrics", 401),
    ("Bearer s3cret", "/health", 200), ("Bearer s3cret", "/metrics", 200), ("Bearer s3cret", "/hook", 200),
]


def test_the_token_guards_every_path_and_the_script():
    port = free_port()
    got = []

    def conversation(c):
        wait_listening(port)
        for auth, path, _ in TOKEN_CASES:
            status, headers, _ = request(port, "GET", path, headers={"Authorization": auth} if auth else {})
            got.append((status, headers.get("www-authenticate")))

    r = run("BotPass = 'secret'\nBotHttp = %d\nBotHttpToken = 's3cret'\nfunction onHttp(req) print('reached ' .. req.path) "
            "return 'ok' end\n" % port, conversation)
    assert r.returncode == 0, r
    for (auth, path, status), (got_status, challenge) in zip(TOKEN_CASES, got):
        assert got_status == status, (auth, path)
        assert challenge == ("Bearer" if status == 401 else None), (auth, path)
    assert [line for line in r.lines if line.startswith("reached")] == ["reached /hook"], r


def raw(port, data, timeout=10):
    """Sends `data` on a connection of its own and reads the answer to the end."""
    s = socket.create_connection(("127.0.0.1", port), timeout)
    try:
        s.sendall(data)
        out = b""
        while True:
            more = s.recv(65536)
            if not more:
                return out
            out += more
    finally:
        s.close()


def post(path, body, extra=b""):
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%sContent-Length: %d\r\n\r\n"
            % (path, extra, len(body)) + body)


def test_limits_on_the_body_and_the_headers():
    port = free_port()
    got = {}
    mib = 1 << 20

    def conversation(c):
        wait_listening(port)
        got["body at the limit"] = raw(port, post(b"/len", b"a" * mib))
        got["body beyond"] = raw(port, post(b"/len", b"a" * (mib + 1)))
        got["headers at 15 KiB"] = raw(port, post(b"/len", b"x", b"X-Big: %s\r\n" % (b"h" * (15 << 10))))
        got["headers beyond 16 KiB"] = raw(port, post(b"/len", b"x", b"X-Big: %s\r\n" % (b"h" * (17 << 10))))
        got["headers far beyond"] = raw(port, post(b"/len", b"x", b"X-Big: %s\r\n" % (b"h" * (200 << 10))))

    r = run("BotPass = 'secret'\nBotHttp = %d\nfunction onHttp(req) return tostring(#req.body) end\n" % port, conversation)
    assert r.returncode == 0, r
    status = {k: v.split(b"\r\n", 1)[0].decode() for k, v in got.items()}
    assert status["body at the limit"] == "HTTP/1.1 200 OK" and got["body at the limit"].endswith(b"\r\n1048576")
    assert status["body beyond"].startswith("HTTP/1.1 413")
    assert status["headers at 15 KiB"] == "HTTP/1.1 200 OK"
    assert status["headers beyond 16 KiB"].startswith("HTTP/1.1 431")
    assert status["headers far beyond"].startswith("HTTP/1.1 431")


def test_beyond_1000_connections_a_new_one_is_closed_at_once():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 2048:  # the test holds 1000 sockets itself
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    port = free_port()
    result = {}

    def conversation(c):
        wait_listening(port)
        held = []
        try:
            for _ in range(1000):
                held.append(socket.create_connection(("127.0.0.1", port)))
            # Each is the listener's before the next test: a request on the last one answers.
            held[-1].sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            held[-1].settimeout(10)
            result["last"] = held[-1].recv(100)
            extra = socket.create_connection(("127.0.0.1", port))
            extra.settimeout(10)
            try:
                result["extra"] = extra.recv(100)
            except ConnectionResetError:
                result["extra"] = b""
            extra.close()
            held.pop().close()
            deadline = time.monotonic() + 10
            while True:  # room again once the bot has seen the close
                try:
                    status = raw(port, b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                except ConnectionResetError:
                    status = b""
                if status or time.monotonic() > deadline:
                    result["after"] = status
                    break
                time.sleep(0.05)
        finally:
            for s in held:
                s.close()

    r = run("BotPass = 'secret'\nBotHttp = %d\n" % port, conversation)
    assert r.returncode == 0 and r.error is None, r
    assert result["last"].startswith(b"HTTP/1.1 200"), result
    assert result["extra"] == b"", result
    assert result["after"].startswith(b"HTTP/1.1 200"), result


def test_a_slow_client_is_closed_10_seconds_after_its_request_began(tmp_path):
    # One byte now and then keeps the library's own timeout from ever
    # running out; the bot's deadline ends it. On the virtual clock.
    (tmp_path / "bot.lua").write_text("BotPass = 'x'\nBotHttp = 1\nfunction onHttp() return 'ok' end\n")
    with run_bot(str(tmp_path), clock=True) as bot:
        wait_listening(bot.http_port)
        slow = socket.create_connection(("127.0.0.1", bot.http_port))
        slow.settimeout(5)
        slow.sendall(b"GET / HTTP/1.1\r\n")
        bot.wait(0.1)
        for _ in range(9):
            bot.advance(1)
            slow.sendall(b"X")
        slow.setblocking(False)
        with pytest.raises(BlockingIOError):
            slow.recv(1)  # still open after 9 s
        slow.setblocking(True)
        bot.advance(1)
        assert slow.recv(100) == b""  # closed without an answer
        slow.close()
        # A whole request in time is answered, and keep-alive goes on.
        conn = http.client.HTTPConnection("127.0.0.1", bot.http_port, timeout=5)
        for _ in range(2):
            conn.request("GET", "/x")
            assert conn.getresponse().read() == b"ok"
        conn.close()


def test_metrics_count_the_traffic_the_test_sends():
    port = free_port()
    seen = {}
    script = ("BotPass = 'secret'\nBotHttp = %d\n"
              "function onMessage(e) if e.body == 'fail' then error('no') end Count('messages') "
              "Count('weight', 2.5) return {body = e.body} end\n"
              "function onHttp(req) return 'hook' end\n"
              "function onConnect() After(3600, function() end) Count('no-dashes') Count('n', -1) end\n" % port)

    def conversation(c):
        wait_listening(port)
        for i in range(5):
            c.send("<message from='a@b'><body>m%d</body></message>" % i)
        c.send("<message from='a@b'><body>fail</body></message>")
        c.send("<presence from='a@b'/>")
        c.sync()
        for _ in range(3):
            request(port, "GET", "/hook")
        request(port, "GET", "/missing-is-a-hook-too")
        seen["m"] = metrics(port)

    r = run(script, conversation)
    assert r.returncode == 0, r
    m = seen["m"]
    assert sample(m, "componentbot_connected") == 1
    assert sample(m, "componentbot_connections_total") == 1
    assert sample(m, "componentbot_stanzas_received_total", kind="message") == 6
    assert sample(m, "componentbot_stanzas_received_total", kind="presence") == 1
    assert sample(m, "componentbot_stanzas_received_total", kind="iq") >= 1  # the sync
    assert sample(m, "componentbot_stanzas_sent_total", kind="message") == 5
    assert sample(m, "componentbot_callback_errors_total", callback="onMessage") == 1
    assert sample(m, "componentbot_callback_errors_total", callback="onHttp") == 0
    assert sample(m, "componentbot_callback_duration_seconds_count", callback="onMessage") == 6
    assert sample(m, "componentbot_callback_duration_seconds_bucket", callback="onMessage", le="+Inf") == 6
    assert sample(m, "componentbot_callback_duration_seconds_count", callback="onHttp") == 4
    assert sample(m, "componentbot_http_requests_total", code="200") == 4
    assert sample(m, "componentbot_timers_pending") == 1
    assert sample(m, "componentbot_lua_memory_bytes") > 10000
    assert sample(m, "componentbot_script_messages_total") == 5
    assert sample(m, "componentbot_script_weight_total") == 12.5
    assert r.stdout.count("Count: a name of letters, digits and _ and a number of at least 0 expected") == 2, r
    assert not any(name.startswith(("componentbot_script_no", "componentbot_script_n_")) for name, _ in m)


def test_health_follows_the_connection():
    port = free_port()
    script = "BotPass = 'secret'\nBotReconnect = true\nBotHttp = %d\n" % port
    srv = Server(script, listening=False)
    try:
        wait_listening(port, srv.proc)
        before = request(port, "GET", "/health")
        srv.listen()
        c = srv.connect()
        during = request(port, "GET", "/health")
        c.close() if hasattr(c, "close") else c.sock.close()
        srv.wait_for_line("Disconnected:")
        after = request(port, "GET", "/health")
        srv.proc.send_signal(signal.SIGTERM)
    finally:
        status, out = srv.finish()
    assert (before[0], before[2]) == (503, "disconnected"), out
    assert (during[0], during[2]) == (200, "connected"), out
    assert (after[0], after[2]) == (503, "disconnected"), out
    assert status == 0, out


BAD_HTTP = [
    ("BotHttp = 0", "Bad BotHttp: a port, 'ADDRESS:PORT' or '[IPv6]:PORT' (the address in numbers) expected, got 0"),
    ("BotHttp = 65536", "Bad BotHttp: a port, 'ADDRESS:PORT' or '[IPv6]:PORT' (the address in numbers) expected, got 65536"),
    ("BotHttp = 80.5", "Bad BotHttp: a port, 'ADDRESS:PORT' or '[IPv6]:PORT' (the address in numbers) expected, got 80.5"),
    ("BotHttp = 'localhost:8080'", "Bad BotHttp: a port, 'ADDRESS:PORT' or '[IPv6]:PORT' (the address in numbers) expected, got \"localhost:8080\""),
    ("BotHttp = '1.2.3:80'", "Bad BotHttp: a port, 'ADDRESS:PORT' or '[IPv6]:PORT' (the address in numbers) expected, got \"1.2.3:80\""),
    ("BotHttp = '::1:80'", "Bad BotHttp: a port, 'ADDRESS:PORT' or '[IPv6]:PORT' (the address in numbers) expected, got \"::1:80\""),
    ("BotHttp = '[::1]:'", "Bad BotHttp: a port, 'ADDRESS:PORT' or '[IPv6]:PORT' (the address in numbers) expected, got \"[::1]:\""),
    ("BotHttp = true", "Bad BotHttp: a port, 'ADDRESS:PORT' or '[IPv6]:PORT' (the address in numbers) expected, got boolean"),
    ("BotHttp = 8080 BotHttpToken = ''", 'Bad BotHttpToken: a non-empty string expected, got ""'),
    ("BotHttp = 8080 BotHttpToken = 42", "Bad BotHttpToken: a non-empty string expected, got 42"),
    ("BotHttp = '192.0.2.1:8080'", "Bad BotHttp: cannot listen on 192.0.2.1:8080: Cannot assign requested address"),
    ("BotHttp = '[2001:db8::1]:8080'", "Bad BotHttp: cannot listen on [2001:db8::1]:8080: Cannot assign requested address"),
]


@pytest.mark.parametrize("settings, line", BAD_HTTP)
def test_a_bad_bothttp_is_named_and_nothing_connects(settings, line):
    r = run("BotPass = 'secret'\n" + settings, connect=False)
    assert r.returncode == 1, r
    assert r.lines == ["File loaded successfully.", line, ""], r


def test_a_port_in_use_stops_the_bot_before_it_connects():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        r = run("BotPass = 'secret'\nBotHttp = %d\n" % port, connect=False)
    assert r.returncode == 1, r
    assert "Bad BotHttp: cannot listen on 127.0.0.1:%d: Address already in use" % port in r.lines, r
    assert "Connecting..." not in r.stdout, r


def test_ipv6_listens_too():
    port = free_port()
    got = []

    def conversation(c):
        deadline = time.monotonic() + 10
        while True:
            try:
                conn = http.client.HTTPConnection("::1", port, timeout=5)
                conn.request("GET", "/health")
                got.append(conn.getresponse().status)
                conn.close()
                return
            except OSError:
                assert time.monotonic() < deadline
                time.sleep(0.05)

    r = run("BotPass = 'secret'\nBotHttp = '[::1]:%d'\n" % port, conversation)
    assert got == [200], r


def test_the_stop_closes_the_listener_first_and_answers_waiting_requests_503():
    port = free_port()
    script = ("BotPass = 'secret'\nBotHttp = %d\nfunction onHttp(req) print('kept ' .. req.id) return true end\n"
              "function onStop() print('onStop: listening ' .. tostring(os.execute('true') ~= nil)) end\n" % port)
    srv = Server(script)
    answers = []
    try:
        c = srv.connect()
        wait_listening(port, srv.proc)
        kept = [threading.Thread(target=lambda: answers.append(request(port, "GET", "/wait"))) for _ in range(3)]
        for t in kept:
            t.start()
        srv.wait_for_line("kept ", count=3)
        srv.proc.send_signal(signal.SIGTERM)
        srv.wait_for_line("onStop")
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), 2).close()
        c.answer_stream_end()
        for t in kept:
            t.join(10)
    finally:
        status, out = srv.finish()
    assert status == 0, out
    assert sorted(a[0] for a in answers) == [503, 503, 503], out
