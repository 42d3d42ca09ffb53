"""Checks of a running loopback console from outside, shared by every host that serves one
(tovra-cli --run --console on Linux, tovra.exe under Wine)."""
import http.client
import json
import re
import urllib.parse

from cli_host import build_version

URL_LINE = re.compile(r"console: (http://127\.0\.0\.1:(\d+)/#ticket=([0-9a-f]+))$")


def parse_console_line(line):
    """(url, port, ticket) from the host's `console: …` line: the address a window opens."""
    m = URL_LINE.search(line)
    if not m:
        raise AssertionError(f"not a console line: {line!r}")
    return m.group(1), int(m.group(2)), m.group(3)


def request(port, method, path, headers, body=None, timeout=20):
    """One request with exactly these headers (Host included); (status, headers, body text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers)
        res = conn.getresponse()
        return res.status, dict(res.getheaders()), res.read().decode("utf-8", "replace")
    finally:
        conn.close()


def trade_ticket(port, ticket, origin=None):
    """(status, body) of trading a window's ticket for a session, as the page does."""
    headers = {"Host": f"127.0.0.1:{port}", "Content-Type": "application/json"}
    if origin:
        headers["Origin"] = origin
    status, _, body = request(port, "POST", "/api/session", headers, json.dumps({"ticket": ticket}))
    return status, body


def open_session(port, ticket):
    """The session a page gets for a window's ticket."""
    status, body = trade_ticket(port, ticket, f"http://127.0.0.1:{port}")
    if status != 200:
        raise AssertionError(f"session: HTTP {status} {body}")
    return json.loads(body)["session"]


def invoke(port, session, cmd, args=None, timeout=60):
    """A command through the console in a page's session; the parsed answer object."""
    status, _, body = request(port, "POST", "/api/invoke",
                              {"Host": f"127.0.0.1:{port}", "X-Tovra-Session": session,
                               "Content-Type": "application/json"},
                              json.dumps({"cmd": cmd, "args": args or {}}), timeout)
    if status != 200:
        raise AssertionError(f"{cmd}: HTTP {status} {body}")
    return json.loads(body)


def check_guards(test, port, session, used_ticket):
    """Every API request without a session, with a foreign Host or a foreign Origin is refused
    and learns nothing; a spent ticket opens nothing; no answer sets a cookie."""
    own = f"127.0.0.1:{port}"
    call = json.dumps({"cmd": "get_app_version"})
    refused = [
        ("no credentials, command", "POST", "/api/invoke", {"Host": own}),
        ("no credentials, events", "GET", "/api/events", {"Host": own}),
        ("wrong session", "POST", "/api/invoke", {"Host": own, "X-Tovra-Session": "0" * len(session)}),
        ("the ticket as a session", "POST", "/api/invoke", {"Host": own, "X-Tovra-Session": used_ticket}),
        ("rebinding host", "POST", "/api/invoke",
         {"Host": f"attacker.example:{port}", "X-Tovra-Session": session}),
        ("rebinding host, the page", "GET", "/", {"Host": f"attacker.example:{port}"}),
        ("foreign page with the session", "POST", "/api/invoke",
         {"Host": own, "X-Tovra-Session": session, "Origin": "http://attacker.example"}),
    ]
    for what, method, path, headers in refused:
        status, got, body = request(port, method, path, dict(headers, **{"Content-Type": "application/json"}),
                                    call if method == "POST" else None)
        test.assertIn(status, (401, 403), what)
        test.assertNotIn(build_version(), body, what)
        test.assertFalse(any(k.lower().startswith("access-control-") for k in got), what)
        test.assertNotIn("Set-Cookie", got, what)

    test.assertEqual(trade_ticket(port, used_ticket, f"http://{own}")[0], 403, "a spent ticket")

    status, got, body = request(port, "GET", "/", {"Host": own})
    test.assertEqual(status, 200)
    test.assertIn("script-src 'self'", got.get("Content-Security-Policy", ""))
    test.assertIn("connect-src 'self'", got.get("Content-Security-Policy", ""))
    test.assertNotIn("Set-Cookie", got)
    test.assertIn("<", body)

    status, got, body = request(port, "POST", "/api/invoke",
                                {"Host": f"localhost:{port}", "X-Tovra-Session": session,
                                 "Origin": f"http://localhost:{port}",
                                 "Content-Type": "application/json"}, call)
    test.assertEqual((status, json.loads(body)), (200, {"ok": build_version()}))
    test.assertFalse(any(k.lower().startswith("access-control-") for k in got))


def open_events(port, session, timeout=20):
    """Opens the event stream; (connection, response) to read with collect()."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("GET", "/api/events", headers={"Host": f"127.0.0.1:{port}",
                                                 "X-Tovra-Session": session})
    res = conn.getresponse()
    if res.status != 200 or not res.getheader("Content-Type", "").startswith("text/event-stream"):
        raise AssertionError(f"event stream: HTTP {res.status}")
    return conn, res


def collect(res, until):
    """Reads `data:` lines from an open stream until until(events) holds."""
    events = []
    while not until(events):
        line = res.readline()
        if not line:
            raise AssertionError(f"stream ended; got {events}")
        line = line.decode("utf-8").rstrip("\r\n")
        if line.startswith("data: "):
            events.extend(json.loads(line[6:]))
    return events
