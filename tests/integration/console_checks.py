"""Checks of a running loopback console from outside, shared by every host that serves one
(tovra-cli --run --console on Linux, tovra.exe under Wine)."""
import http.client
import json
import re
import urllib.parse

from cli_host import build_version

URL_LINE = re.compile(r"console: (http://127\.0\.0\.1:(\d+)/\?k=([0-9a-f]+))$")


def parse_console_line(line):
    """(url, port, secret) from the host's `console: …` line."""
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


def invoke(port, secret, cmd, args=None, timeout=60):
    """A command through the console with the bearer secret; the parsed answer object."""
    status, _, body = request(port, "POST", "/api/invoke",
                              {"Host": f"127.0.0.1:{port}", "Authorization": f"Bearer {secret}",
                               "Content-Type": "application/json"},
                              json.dumps({"cmd": cmd, "args": args or {}}), timeout)
    if status != 200:
        raise AssertionError(f"{cmd}: HTTP {status} {body}")
    return json.loads(body)


def check_guards(test, port, secret):
    """Every request without the secret, with a foreign Host or a foreign Origin is refused and
    learns nothing; the window URL's key becomes a strict, script-proof cookie."""
    own = f"127.0.0.1:{port}"
    cookie = f"tovra_console={secret}"
    call = json.dumps({"cmd": "get_app_version"})
    refused = [
        ("no credentials", "GET", "/", {"Host": own}),
        ("no credentials, command", "POST", "/api/invoke", {"Host": own}),
        ("no credentials, events", "GET", "/api/events", {"Host": own}),
        ("wrong secret", "POST", "/api/invoke", {"Host": own, "Authorization": "Bearer " + "0" * len(secret)}),
        ("wrong key", "GET", "/?k=" + "0" * len(secret), {"Host": own}),
        ("rebinding host", "POST", "/api/invoke",
         {"Host": f"attacker.example:{port}", "Authorization": f"Bearer {secret}"}),
        ("rebinding host with the key", "GET", f"/?k={secret}", {"Host": f"attacker.example:{port}"}),
        ("foreign page with the cookie", "POST", "/api/invoke",
         {"Host": own, "Cookie": cookie, "Origin": "http://attacker.example"}),
        ("cookie without origin", "POST", "/api/invoke", {"Host": own, "Cookie": cookie}),
    ]
    for what, method, path, headers in refused:
        status, got, body = request(port, method, path, dict(headers, **{"Content-Type": "application/json"}),
                                    call if method == "POST" else None)
        test.assertIn(status, (401, 403), what)
        test.assertNotIn(build_version(), body, what)
        test.assertFalse(any(k.lower().startswith("access-control-") for k in got), what)

    status, got, _ = request(port, "GET", f"/?k={secret}", {"Host": own})
    test.assertEqual(status, 303)
    test.assertEqual(got.get("Location"), "/")
    set_cookie = got.get("Set-Cookie", "")
    test.assertTrue(set_cookie.startswith(cookie + ";"), set_cookie)
    test.assertIn("HttpOnly", set_cookie)
    test.assertIn("SameSite=Strict", set_cookie)

    status, got, body = request(port, "GET", "/", {"Host": own, "Cookie": cookie})
    test.assertEqual(status, 200)
    test.assertIn("script-src 'self'", got.get("Content-Security-Policy", ""))
    test.assertIn("<", body)

    status, got, body = request(port, "POST", "/api/invoke",
                                {"Host": f"localhost:{port}", "Cookie": cookie,
                                 "Origin": f"http://localhost:{port}",
                                 "Content-Type": "application/json"}, call)
    test.assertEqual((status, json.loads(body)), (200, {"ok": build_version()}))
    test.assertFalse(any(k.lower().startswith("access-control-") for k in got))


def open_events(port, secret, timeout=20):
    """Opens the event stream; (connection, response) to read with collect()."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("GET", "/api/events", headers={"Host": f"127.0.0.1:{port}",
                                                 "Authorization": f"Bearer {secret}"})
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


def window_path(url):
    """The path and query of the window URL."""
    parts = urllib.parse.urlsplit(url)
    return parts.path + "?" + parts.query
