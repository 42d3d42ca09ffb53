#!/usr/bin/env python3
"""The console attacks of a local user without the secret, run against a live host: the service
(`tovra-cli --run --console`) and the Linux desktop app (`tovra`, offscreen, its window program
replaced by a stand-in that only records the address it is given).

Each attack runs for ATTACK_SECONDS (default 10) while the owner sends a command every 200 ms in
its own session. Prints one line per host and attack:

    <host> <attack> rss_before_mb=… rss_peak_mb=… owner_max_ms=… owner_failed=…

and ends with code 1 when the host grew by more than ATTACK_RSS_MB (default 64) or the owner
waited longer than a second or failed. Run it from the repository (TOVRA_BIN_DIR: the programs,
default build/bin)."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.environ.get("TOVRA_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
SECONDS = float(os.environ.get("ATTACK_SECONDS", "10"))
RSS_LIMIT_MB = float(os.environ.get("ATTACK_RSS_MB", "64"))


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def trade(port, ticket):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", "/api/session", json.dumps({"ticket": ticket}),
                 {"Host": f"127.0.0.1:{port}", "Content-Type": "application/json"})
    res = conn.getresponse()
    body = res.read()
    conn.close()
    if res.status != 200:
        raise SystemExit(f"cannot open a session: HTTP {res.status} {body!r}")
    return json.loads(body)["session"]


def owner_call(port, session):
    """One command in the owner's session; its time in ms, or None when it failed."""
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        conn.request("POST", "/api/invoke", json.dumps({"cmd": "get_app_version"}),
                     {"Host": f"127.0.0.1:{port}", "X-Tovra-Session": session,
                      "Content-Type": "application/json"})
        res = conn.getresponse()
        ok = res.status == 200 and b"0.1.5" in res.read()
        conn.close()
    except OSError:
        ok = False
    return (time.monotonic() - start) * 1000 if ok else None


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\0" * 8)
    return s


def attacker(port, stop, body):
    """Runs body(socket) over and over on fresh connections until stop is set."""
    while not stop.is_set():
        try:
            with connect(port) as s:
                body(s, stop)
        except OSError:
            time.sleep(0.01)


def no_line_feed(s, stop):
    chunk = b"a" * 65536
    s.sendall(b"GET /")
    while not stop.is_set():
        s.sendall(chunk)


def many_headers(s, stop):
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(60000)) + b"\r\n")
    s.recv(4096)


def slow_head(s, stop):
    s.sendall(b"GET / HTTP/1.1\r\n")
    while not stop.is_set():
        s.sendall(b"X")
        time.sleep(1)


def slow_ticket_body(s, stop):
    # The one request that needs no credential: a ticket's trade, whose body never ends.
    s.sendall(b"POST /api/session HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{")
    while not stop.is_set():
        s.sendall(b" ")
        time.sleep(1)


def idle(s, stop):
    while not stop.is_set() and s.recv(1):
        pass


def chunked_body(port, session):
    head = (f"POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Tovra-Session: {session}\r\n"
            "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n").encode()
    chunk = b"100000\r\n" + b" " * 0x100000 + b"\r\n"

    def body(s, stop):
        s.sendall(head)
        for _ in range(300):  # 300 MiB
            if stop.is_set():
                return
            s.sendall(chunk)
        s.sendall(b"0\r\n\r\n")
        s.recv(4096)
    return body


def attacks(port, session):
    return [
        ("no-line-feed", [no_line_feed]),
        ("60000-headers", [many_headers] * 4),
        ("16-slow", [slow_head] * 16),
        ("30-idle", [idle] * 30),
        ("20-slow-ticket-bodies", [slow_ticket_body] * 20),
        ("chunked-300MiB", [chunked_body(port, session)] * 2),
    ]


def run_attacks(name, pid, port, session):
    failed = False
    for attack, bodies in attacks(port, session):
        stop = threading.Event()
        threads = [threading.Thread(target=attacker, args=(port, stop, b), daemon=True) for b in bodies]
        before = rss_mb(pid)
        peak = before
        worst = 0.0
        missed = 0
        for t in threads:
            t.start()
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            took = owner_call(port, session)
            if took is None:
                missed += 1
            else:
                worst = max(worst, took)
            peak = max(peak, rss_mb(pid))
            time.sleep(0.2)
        stop.set()
        for t in threads:
            t.join(timeout=10)
        print(f"{name} {attack} rss_before_mb={before:.1f} rss_peak_mb={peak:.1f} "
              f"owner_max_ms={worst:.0f} owner_failed={missed}", flush=True)
        failed |= peak - before > RSS_LIMIT_MB or worst > 1000 or missed > 0
    return failed


def wait_for(check, what, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise SystemExit(f"{what}: not within {timeout} s")


def address_parts(url):
    rest = url.split("http://127.0.0.1:", 1)[1]
    port, ticket = rest.split("/#ticket=")
    return int(port), ticket


def service(tmp):
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"), HOME=tmp)
    proc = subprocess.Popen([os.path.join(BIN, "tovra-cli"), "--run", "--console", "127.0.0.1:0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    for raw in proc.stderr:
        line = raw.decode("utf-8", "replace").strip()
        if line.startswith("console: "):
            threading.Thread(target=lambda: proc.stderr.read(), daemon=True).start()
            return proc, address_parts(line[len("console: "):])
    raise SystemExit("tovra-cli printed no console address")


def desktop(tmp):
    # The app beside a window stand-in that keeps the address it is handed (the real window would
    # spend the ticket).
    folder = os.path.join(tmp, "app")
    os.makedirs(folder)
    shutil.copy2(os.path.join(BIN, "tovra"), os.path.join(folder, "tovra"))
    got = os.path.join(tmp, "window-url")
    stand_in = os.path.join(folder, "tovra-window")
    with open(stand_in, "w") as f:
        f.write(f"#!/bin/sh\nhead -n1 > '{got}'\nexec cat >/dev/null\n")
    os.chmod(stand_in, 0o755)
    env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=os.path.join(tmp, "data"),
               XDG_CONFIG_HOME=os.path.join(tmp, "config"), XDG_RUNTIME_DIR=tmp, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.Popen([os.path.join(folder, "tovra")], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    url = wait_for(lambda: os.path.exists(got) and open(got).read().strip(), "the desktop's window address")
    return proc, address_parts(url)


def main():
    failed = False
    hosts = sys.argv[1:] or ["service", "desktop"]
    for name in hosts:
        with tempfile.TemporaryDirectory(prefix=f"tovra-attack-{name}-") as tmp:
            proc, (port, ticket) = (service if name == "service" else desktop)(tmp)
            try:
                session = trade(port, ticket)
                failed |= run_attacks(name, proc.pid, port, session)
            finally:
                proc.kill()
                proc.wait()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
