#!/usr/bin/env python3
"""A switch at frpc's pace: how long switching tunnels on takes to "running" through tovra-cli,
against the bare frpc of the same release started with the same frpc.toml (to its last "start
proxy success"), at 1, 10, 100 and 1,000 tunnels; then one tunnel switched on beside the others
against a bare frpc's own reload; then one switched off and on again quickly. Every run is on
loopback: the demo platform with a real frps, echo services, tovra-cli and frpc.

Prints "name value" lines; each ratio is the median of BENCH_SWITCH_RUNS (default 5) interleaved
pairs, with its min-max.
  BENCH_SWITCH_SIZES  tunnel counts (default "1 10 100 1000")
"""
import json
import os
import queue
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
os.environ.setdefault("TOVRA_BIN_DIR", os.path.join(ROOT, "build", "bin"))

from cli_host import CliHost, bin_dir  # noqa: E402
from loopback import free_port, free_range  # noqa: E402

FRP_BIN = os.path.join(ROOT, "build", "frp", "bin")
RUNS = int(os.environ.get("BENCH_SWITCH_RUNS", "5"))
SIZES = [int(n) for n in os.environ.get("BENCH_SWITCH_SIZES", "1 10 100 1000").split()]


class Echo:
    """One loopback service every tunnel points at."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c):
        with c:
            while True:
                data = c.recv(4096)
                if not data:
                    return
                c.sendall(data)


class Platform:
    def __init__(self, ports):
        self.first = free_range(ports)

        def outside():
            # Not one of the leased ports: frps could not listen there for a tunnel.
            while True:
                port = free_port()
                if not self.first <= port < self.first + ports:
                    return port
        self.api_port = outside()
        self.frps_port = outside()
        self.proc = subprocess.Popen(
            [os.path.join(bin_dir(), "tovra-demo-platform"),
             "--listen", f"127.0.0.1:{self.api_port}", "--frps-port", str(self.frps_port),
             "--port-range", f"{self.first}-{self.first + ports - 1}",
             "--frps-bin", os.path.join(FRP_BIN, "frps")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if b"listening on" not in self.proc.stdout.readline():
            raise SystemExit("switch_pace: the demo platform did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=15)
        self.proc.stdout.close()


def tunnel_events_until(host, done, timeout):
    """Waits for a frpc://tunnels event for which done(list) holds; the time it came."""
    deadline = time.time() + timeout
    last = []
    while True:
        try:
            event = host.events.get(timeout=max(0.05, deadline - time.time()))
        except queue.Empty:
            states = {}
            for t in last:
                key = t.get("state", "") + (": " + t["error"] if t.get("error") else "")
                states[key] = states.get(key, 0) + 1
            failing = [t["name"] for t in last if t.get("error")][:3]
            raise SystemExit(f"switch_pace: no such tunnel state within {timeout} s; last: {states}; "
                             f"failing: {failing}; listeners: {holders(host, failing)}")
        if event["event"] == "frpc://tunnels":
            last = event["payload"]
            if done(last):
                return time.monotonic()


def holders(host, names):
    """Who listens on the public ports of the named tunnels (for a refusal that does not pass)."""
    try:
        config = host.ok("get_config")
        ports = [p["remotePort"] for p in config["proxies"] if p["name"] in names]
        out = subprocess.run(["ss", "-Htlnp"], capture_output=True, text=True).stdout.splitlines()
        return [line for line in out for port in ports if f":{port} " in line]
    except Exception as e:  # only a diagnostic
        return str(e)


def drain(host):
    while True:
        try:
            host.events.get_nowait()
        except queue.Empty:
            return


def all_running(names):
    def done(tunnels):
        running = {t["name"] for t in tunnels if t.get("state") == "running"}
        return names <= running
    return done


class Setup:
    """A tovra-cli with n leased tunnels, all saved as off."""

    def __init__(self, n, platform, echo):
        self.host = CliHost()
        config = self.host.ok("get_config")
        config.update(apiBase=f"http://127.0.0.1:{platform.api_port}", serverAddr="127.0.0.1",
                      serverPort=platform.frps_port, webPort=free_port())
        config["proxies"] = [
            {"name": f"bench{i}", "type": "tcp", "localIp": "127.0.0.1", "localPort": echo.port,
             "remotePort": 0, "leaseId": "", "enabled": False, "remark": ""} for i in range(n)]
        for i in range(n):
            config, _ = self.host.ok("allocate_remote_port", {"config": config, "proxyIndex": i})
        self.host.ok("save_client_config", {"config": config})
        self.config = config
        self.names = {p["name"] for p in config["proxies"]}

    def close(self):
        self.host.ok("stop_engine")
        self.host.close()


def switch_all_on(setup):
    """All tunnels saved as on but the last, then the last one's switch: frpc starts with all."""
    config = json.loads(json.dumps(setup.config))
    for p in config["proxies"][:-1]:
        p["enabled"] = True
    setup.host.ok("save_client_config", {"config": config})
    drain(setup.host)
    began = time.monotonic()
    setup.host.ok("set_tunnel_enabled", {"proxyIndex": len(config["proxies"]) - 1,
                                         "enabled": True}, timeout=120)
    ended = tunnel_events_until(setup.host, all_running(setup.names), 120)
    return ended - began


def switch_off_all(setup):
    setup.host.ok("stop_engine")
    setup.host.ok("save_client_config", {"config": setup.config})


def bare_frpc(toml_text, count, reload_one=None):
    """The bare frpc with the same file: seconds to its count-th "start proxy success"; with
    reload_one (a file with one tunnel more), the seconds from its reload to that tunnel's line."""
    work = tempfile.mkdtemp(prefix="tovra-bench-frpc-")
    try:
        admin = free_port()
        toml = os.path.join(work, "frpc.toml")

        def write(text):
            # The same file as TOVRA's, with the admin credentials spelled out.
            text = re.sub(r'webServer\.port = \d+', f'webServer.port = {admin}', text)
            text = re.sub(r'\{\{ \.Envs\.[A-Za-z0-9_]+ \}\}', 'bench', text)
            with open(toml, "w", encoding="utf-8") as f:
                f.write(text)

        write(toml_text)
        began = time.monotonic()
        proc = subprocess.Popen([os.path.join(FRP_BIN, "frpc"), "-c", toml], cwd=work,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        seen = 0
        took = None
        # frps may refuse some of the tunnels for a while (it still holds them from the frpc
        # before); the bare frpc waits for its own retries, but not for ever.
        killer = threading.Timer(120, proc.kill)
        killer.start()
        try:
            for raw in proc.stdout:
                if b"start proxy success" in raw:
                    seen += 1
                    if seen == count:
                        took = time.monotonic() - began
                        break
            if took is None:
                raise SystemExit(f"switch_pace: the bare frpc saw {seen} of {count} tunnels start")
            if reload_one is None:
                return took
            write(reload_one)
            began = time.monotonic()
            subprocess.run([os.path.join(FRP_BIN, "frpc"), "reload", "-c", toml], cwd=work,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for raw in proc.stdout:
                if b"start proxy success" in raw:
                    return time.monotonic() - began
            raise SystemExit("switch_pace: the bare frpc's reload started no tunnel")
        finally:
            killer.cancel()
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def toml_of(setup):
    with open(os.path.join(setup.host.data_dir, "frpc.toml"), encoding="utf-8") as f:
        return f.read()


def summary(name, pairs):
    ratios = sorted(a / b for a, b in pairs)
    ours = statistics.median(a for a, _ in pairs) * 1000
    bare = statistics.median(b for _, b in pairs) * 1000
    print(f"{name}_ms {ours:.0f}")
    print(f"{name}_bare_ms {bare:.0f}")
    print(f"{name}_ratio {statistics.median(ratios):.2f} (min {ratios[0]:.2f}, max {ratios[-1]:.2f})")


def main():
    for name in ("frpc", "frps"):
        if not os.access(os.path.join(FRP_BIN, name), os.X_OK):
            raise SystemExit(f"switch_pace: {FRP_BIN}/{name} missing: run scripts/install-frp.sh")
    echo = Echo()
    largest = max(SIZES)
    platform = Platform(sum(SIZES) + largest + 2)
    try:
        for n in SIZES:
            setup = Setup(n, platform, echo)
            try:
                pairs = []
                toml = None
                for _ in range(RUNS):
                    ours = switch_all_on(setup)
                    toml = toml_of(setup)
                    switch_off_all(setup)
                    pairs.append((ours, bare_frpc(toml, n)))
                summary(f"switch_on_{n}", pairs)
            finally:
                setup.close()

        # One more beside the others: what a reload of the bare frpc takes.
        n = largest
        setup = Setup(n, platform, echo)
        try:
            pairs = []
            for _ in range(RUNS):
                config = json.loads(json.dumps(setup.config))
                for p in config["proxies"][:-1]:
                    p["enabled"] = True
                setup.host.ok("save_client_config", {"config": config})
                setup.host.ok("reconnect_tunnels", timeout=120)
                names_before = {p["name"] for p in config["proxies"][:-1]}
                tunnel_events_until(setup.host, all_running(names_before), 120)
                before = toml_of(setup)
                drain(setup.host)
                began = time.monotonic()
                setup.host.ok("set_tunnel_enabled", {"proxyIndex": n - 1, "enabled": True},
                              timeout=120)
                ended = tunnel_events_until(setup.host, all_running(setup.names), 120)
                after = toml_of(setup)
                switch_off_all(setup)
                pairs.append((ended - began, bare_frpc(before, n - 1, reload_one=after)))
            summary(f"switch_one_beside_{n - 1}", pairs)

            # Off and on again quickly: the tunnel must come back.
            config = json.loads(json.dumps(setup.config))
            for p in config["proxies"]:
                p["enabled"] = True
            setup.host.ok("save_client_config", {"config": config})
            setup.host.ok("reconnect_tunnels", timeout=120)
            tunnel_events_until(setup.host, all_running(setup.names), 120)
            setup.host.ok("set_tunnel_enabled", {"proxyIndex": n // 2, "enabled": False})
            time.sleep(1.5)
            drain(setup.host)
            began = time.monotonic()
            setup.host.ok("set_tunnel_enabled", {"proxyIndex": n // 2, "enabled": True})
            ended = tunnel_events_until(setup.host, all_running(setup.names), 60)
            print(f"off_on_again_{n}_ms {(ended - began) * 1000:.0f}")
        finally:
            setup.close()
    finally:
        platform.close()


if __name__ == "__main__":
    main()
