"""The engine through tovra-cli against the real frpc and frps of the pinned frp release, or of the
releases TOVRA_FRPC and TOVRA_FRPS name (the version matrix, tests/integration/frp_matrix.py): the
demo platform runs frps and decides through its NewProxy hook which ports it accepts."""
import functools
import http.server
import os
import queue
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from cli_host import CliHost, bin_dir
from loopback import free_range
from test_engine_cli import EchoServer, free_port, process_gone, wait_port

SOURCE = os.environ.get("TOVRA_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FRP_BIN = os.path.join(SOURCE, "build", "frp", "bin")
# The programs of another release: frpc is then the user's own choice in the settings, as an
# operator's frpc would be.
CHOSEN_FRPC = os.environ.get("TOVRA_FRPC")
FRPC = CHOSEN_FRPC or os.path.join(FRP_BIN, "frpc")
FRPS = os.environ.get("TOVRA_FRPS") or os.path.join(FRP_BIN, "frps")
# frpc's echo of one status poll, in the words of any release.
POLL_ECHO = re.compile(r"(?i)http (request|response):? \[/api/status\]")


class PageServer:
    """A local web page on loopback."""

    def __init__(self, folder, body):
        with open(os.path.join(folder, "index.html"), "w", encoding="utf-8") as f:
            f.write(body)
        handler = functools.partial(QuietHandler, directory=folder)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def fetch(port, timeout=2):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/index.html", timeout=timeout) as r:
        return r.read().decode("utf-8")


def echo(port, data=b"ping through frps", timeout=2):
    # frp closes both directions when one ends, so read the answer before closing.
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(data)
        received = b""
        while len(received) < len(data):
            chunk = c.recv(4096)
            if not chunk:
                raise OSError("closed before the echo came back")
            received += chunk
    return received


def eventually(check, what, timeout=20):
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            return check()
        except (OSError, AssertionError) as e:
            last = e
            time.sleep(0.2)
    raise AssertionError(f"{what} did not happen: {last}")


class RealFrpCliTest(unittest.TestCase):
    def setUp(self):
        # The lines of the current run each host has shown so far (see status_until).
        self.run_lines = {}
        for path in (FRPC, FRPS):
            self.assertTrue(os.access(path, os.X_OK), f"{path} missing: run scripts/install-frp.sh")
        self.tmp = tempfile.TemporaryDirectory(prefix="tovra-realfrp-")
        self.addCleanup(self.tmp.cleanup)
        self.api_port = free_port()
        self.frps_port = free_port()
        self.lease_first = free_range(3)
        self.addCleanup(self._stop_platform)
        self._start_platform()
        self.page = PageServer(self.tmp.name, "<h1>隧道页面</h1>")
        self.addCleanup(self.page.close)
        self.echo = EchoServer()
        self.addCleanup(self.echo.close)

    def _start_platform(self, first=None):
        """The demo platform on this test's ports, again on the same ones after a stop; its lease
        range may start later, as after an operator took the first ports back."""
        first = self.lease_first if first is None else first
        self.platform = subprocess.Popen(
            [os.path.join(bin_dir(), "tovra-demo-platform"),
             "--listen", f"127.0.0.1:{self.api_port}", "--frps-port", str(self.frps_port),
             "--port-range", f"{first}-{self.lease_first + 2}",
             "--frps-bin", FRPS],
            stdout=subprocess.PIPE)
        self.assertIn(b"listening on", self.platform.stdout.readline())

    def _stop_platform(self):
        self.platform.terminate()
        self.platform.wait(timeout=15)
        self.platform.stdout.close()

    def host(self):
        host = CliHost()
        self.addCleanup(host.__exit__)
        return host

    def two_tunnels(self, host, leased=True):
        """A configuration with a web and an echo tunnel, both leased and switched on (or
        neither, without leasing)."""
        config = host.ok("get_config")
        config.update(apiBase=f"http://127.0.0.1:{self.api_port}", serverAddr="127.0.0.1",
                      serverPort=self.frps_port, webPort=free_port())
        if CHOSEN_FRPC:
            config["frpcProgram"] = CHOSEN_FRPC
        config["proxies"] = [
            {"name": name, "type": "tcp", "localIp": "127.0.0.1", "localPort": port,
             "remotePort": 0, "leaseId": "", "enabled": False, "remark": ""}
            for name, port in (("web", self.page.port), ("echo", self.echo.port))]
        if not leased:
            return config
        for index in range(2):
            config, _ = host.ok("allocate_remote_port", {"config": config, "proxyIndex": index})
        for p in config["proxies"]:
            p["enabled"] = True
        return config

    def status_until(self, host, run, done, timeout=30):
        """The first status event of the run that start_engine answered with (its lines begin
        with that run's start line) for which done(payload) holds."""
        start_line = f"[control] frpc started pid={run['pid']}\n"
        lines = self.run_lines.setdefault(id(host), [])
        deadline = time.time() + timeout
        while True:
            try:
                event = host.events.get(timeout=max(0.1, deadline - time.time()))
            except queue.Empty:
                self.fail(f"state not reached; last: {host.ok('get_engine_status')}")
            # Lines arrive as log events and a run event starts them afresh. The payload handed to
            # done() gets the lines of this run so far as "logs".
            if event["event"] == "frpc://run":
                lines[:] = []
                continue
            if event["event"] == "frpc://log":
                lines.append(event["payload"])
                continue
            if event["event"] != "frpc://status":
                continue
            self.assertNotIn("logs", event["payload"])
            payload = dict(event["payload"], logs=list(lines))
            if lines and lines[0].startswith(start_line) and done(payload):
                return payload

    def restart(self, host, config):
        """What the window does on a switch: stop frpc when it runs, start with the config."""
        host.ok("stop_engine")
        return host.ok("start_engine", {"config": config})

    def test_tunnels_through_real_frps_from_start_to_switch_off(self):
        host = self.host()
        config = self.two_tunnels(host)
        web, echo_port = (p["remotePort"] for p in config["proxies"])

        started = host.ok("start_engine", {"config": config})
        self.assertEqual(os.path.realpath(started["frpcPath"]), os.path.realpath(FRPC))
        version = subprocess.run([FRPC, "-v"], capture_output=True, text=True).stdout.strip()
        self.assertEqual((started["frpcVersion"], started["frpcSupport"]), (version, "tested"))
        connected = self.status_until(host, started, lambda s: s["status"] == "connected")
        # frpc's own lines said so (other lines, as the admin server's, may follow them).
        self.assertTrue(any(re.search(r"login to server success|start proxy success", line)
                            for line in connected["logs"]), connected["logs"])
        self.assertIsNone(connected["lastError"])
        self.assertEqual(eventually(lambda: fetch(web), "page through frps"), "<h1>隧道页面</h1>")
        self.assertEqual(eventually(lambda: echo(echo_port), "echo through frps"),
                         b"PING THROUGH FRPS")
        pid = started["pid"]

        with self.subTest("one switched off, the other keeps forwarding"):
            config["proxies"][1]["enabled"] = False
            run = self.restart(host, config)
            self.status_until(host, run, lambda s: s["status"] == "connected")
            self.assertTrue(process_gone(pid))
            self.assertEqual(eventually(lambda: fetch(web), "page after the switch"),
                             "<h1>隧道页面</h1>")
            with self.assertRaises(OSError):
                echo(echo_port)
            config["proxies"][1]["enabled"] = True

        with self.subTest("a port that is not leased is refused by the platform"):
            config["proxies"][1]["remotePort"] = self.lease_first + 2
            run = self.restart(host, config)
            status = self.status_until(
                host, run, lambda s: any("[echo] start error" in line for line in s["logs"]))
            self.assertTrue(any(line.endswith(f"[echo] start error: port {self.lease_first + 2} "
                                              "is not leased") for line in status["logs"]),
                            status["logs"])
            self.assertEqual(eventually(lambda: fetch(web), "page beside the refusal"),
                             "<h1>隧道页面</h1>")
            config["proxies"][1]["remotePort"] = echo_port

        with self.subTest("wrong token: refused login, frpc ends"):
            config["token"] = "wrong"
            run = self.restart(host, config)
            config["token"] = ""
            status = self.status_until(host, run, lambda s: s["pid"] is None)
            self.assertEqual(status["status"], "abnormal")
            # A refused login is a failure whatever the exit code (0.52 ends with 0), and the
            # error keeps frpc's reason beside the code.
            self.assertEqual(status["lastErrorCause"], "login-refused")
            self.assertRegex(status["lastError"], r"^frpc 退出 code=\d+: ")
            self.assertIn("token in login doesn't match", status["lastError"])
            self.assertTrue(any(line.endswith("token in login doesn't match token from "
                                              "configuration")
                                for line in status["logs"]), status["logs"])

        with self.subTest("frps lost while connected, then back: connected again by itself"):
            started = self.restart(host, config)
            self.status_until(host, started, lambda s: s["status"] == "connected")
            eventually(lambda: echo(echo_port), "echo before the loss")
            self.platform.send_signal(signal.SIGUSR1)
            lost = self.status_until(host, started, lambda s: s["status"] == "abnormal")
            self.assertEqual(lost["lastErrorCause"], "server-unreachable", lost["lastError"])
            self.assertEqual(lost["pid"], started["pid"])
            self.platform.send_signal(signal.SIGUSR2)
            # Without a click: frpc's own next try, or a new frpc the moment frps answers,
            # whichever comes first (a short outage is often met by frpc's quick first retries).
            deadline = time.time() + 30
            back = host.ok("get_engine_status")
            while back["status"] != "connected":
                self.assertLess(time.time(), deadline, back)
                time.sleep(0.1)
                back = host.ok("get_engine_status")
            if back["pid"] != started["pid"]:
                self.assertTrue(any("又能连上了" in line for line in back["logs"]), back["logs"])
            self.assertEqual(back["attempts"], 0)
            self.assertEqual(eventually(lambda: echo(echo_port), "echo after the reconnect"),
                             b"PING THROUGH FRPS")
            # frpc registers its tunnels again one after another.
            self.assertEqual(eventually(lambda: fetch(web), "page after the reconnect"),
                             "<h1>隧道页面</h1>")

        with self.subTest("the status polls leave no echo in the log"):
            # Polled every second and at each command since the start of this run.
            logs = host.ok("get_engine_status")["logs"]
            self.assertEqual([line for line in logs if POLL_ECHO.search(line)], [])
            self.assertTrue(any("start proxy success" in line for line in logs), logs)

        with self.subTest("switch off all: frpc gone"):
            pid = host.ok("get_engine_status")["pid"]
            stopped = host.ok("stop_engine")
            self.assertEqual((stopped["status"], stopped["pid"]), ("stopped", None))
            self.assertTrue(process_gone(pid))
            with self.assertRaises(OSError):
                fetch(web)

    def test_a_port_the_platform_gave_up_is_replaced_by_a_new_lease(self):
        host = self.host()
        host.ok("save_client_config", {"config": self.two_tunnels(host, leased=False)})
        old = host.ok("set_tunnel_enabled", {"proxyIndex": 0, "enabled": True})["proxies"][0]
        self.assertEqual(old["remotePort"], self.lease_first, "a fresh platform leases its first port")
        self.assertEqual(eventually(lambda: fetch(old["remotePort"]), "page"), "<h1>隧道页面</h1>")

        # The platform comes back without the old port in its range: the lease is gone for good.
        self._stop_platform()
        self._start_platform(first=self.lease_first + 1)

        def replaced():
            tunnel = host.ok("get_config")["proxies"][0]
            self.assertNotEqual(tunnel["remotePort"], old["remotePort"])
            return tunnel
        new = eventually(replaced, "a new lease saved", timeout=90)
        self.assertTrue(new["enabled"])
        self.assertEqual(eventually(lambda: fetch(new["remotePort"]), "page on the new port",
                                    timeout=60), "<h1>隧道页面</h1>")
        logs = host.ok("get_engine_status")["logs"]
        self.assertTrue(any(f"端口 {old['remotePort']} 已被管理平台收回，已改用新端口 "
                            f"{new['remotePort']}" in line for line in logs), logs)

    def test_switches_through_the_core_and_a_platform_restart(self):
        host = self.host()
        host.ok("save_client_config", {"config": self.two_tunnels(host, leased=False)})

        with self.subTest("switched on by the core: leased, saved and running"):
            saved = host.ok("set_tunnel_enabled", {"proxyIndex": 0, "enabled": True})
            web = saved["proxies"][0]["remotePort"]
            self.assertTrue(saved["proxies"][0]["enabled"])
            self.assertEqual(host.ok("get_config"), saved)

            def connected():
                status = host.ok("get_engine_status")
                self.assertEqual(status["status"], "connected")
                return status
            first = eventually(connected, "connected with one tunnel")
            saved = host.ok("set_tunnel_enabled", {"proxyIndex": 1, "enabled": True})
            echo_port = saved["proxies"][1]["remotePort"]
            # The second tunnel joins the running frpc by a hot reload, not a restart.
            now = host.ok("get_engine_status")
            self.assertEqual(now["pid"], first["pid"])
            self.assertIn("[control] tunnel list reloaded by frpc, no restart", now["logs"])
            self.assertEqual(eventually(lambda: fetch(web), "page"), "<h1>隧道页面</h1>")
            eventually(lambda: echo(echo_port), "echo")

        with self.subTest("a platform restart: the leases are bound again, no click"):
            self._stop_platform()
            self._start_platform()
            # frps refuses the tunnels until their leases are bound again; frpc retries them.
            self.assertEqual(eventually(lambda: fetch(web), "page after the restart", timeout=90),
                             "<h1>隧道页面</h1>")
            eventually(lambda: echo(echo_port), "echo after the restart", timeout=90)

            def summary_running():
                summary = host.ok("get_engine_status")["summary"]
                self.assertEqual((summary["state"], summary["text"]), ("running", "2 / 2 条隧道运行中"))
            eventually(summary_running, "the summary follows within a poll")

        with self.subTest("every tunnel switched off: no public port and no frpc"):
            pid = host.ok("get_engine_status")["pid"]
            host.ok("set_tunnel_enabled", {"proxyIndex": 0, "enabled": False})
            with self.assertRaises(OSError):
                fetch(web)
            eventually(lambda: echo(echo_port), "echo beside the switch-off")
            host.ok("set_tunnel_enabled", {"proxyIndex": 1, "enabled": False})
            self.assertTrue(process_gone(pid))
            self.assertEqual(host.ok("get_engine_status")["summary"]["state"], "idle")
            for port in (web, echo_port):
                with self.assertRaises(OSError):
                    echo(port)

        with self.subTest("a switch-on that fails is saved as off"):
            self._stop_platform()
            self.addCleanup(self._start_platform)  # _stop_platform runs at the end
            config = host.ok("get_config")
            config["proxies"][0].update(remotePort=0, leaseId="")
            host.ok("save_client_config", {"config": config})
            answer = host.call("set_tunnel_enabled", {"proxyIndex": 0, "enabled": True})
            self.assertIn("err", answer)
            self.assertFalse(host.ok("get_config")["proxies"][0]["enabled"])
            self.assertIsNone(host.ok("get_engine_status")["pid"])

    def test_an_unusable_frpc_is_named_at_once_and_the_switch_stays_off(self):
        host = self.host()
        host.ok("save_client_config", {"config": self.two_tunnels(host, leased=False)})
        programs = []
        # The matrix builds a release from before TOML and names it here.
        if os.environ.get("TOVRA_FRPC_TOO_OLD"):
            programs.append(("a release before TOML", os.environ["TOVRA_FRPC_TOO_OLD"],
                             "frpc 版本过旧"))
        for name, body, said in (("a foreign version", "echo 'frpc version 0.30.0'", "frpc version 0.30.0"),
                                 ("says nothing and hangs", "exec sleep 60", "没有回答 -v")):
            path = os.path.join(self.tmp.name, name.replace(" ", "-"))
            with open(path, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
            programs.append((name, path, said))
        for name, path, said in programs:
            with self.subTest(name):
                config = host.ok("get_config")
                config["frpcProgram"] = path
                host.ok("save_client_config", {"config": config})
                began = time.time()
                answer = host.call("set_tunnel_enabled", {"proxyIndex": 0, "enabled": True})
                self.assertLess(time.time() - began, 8, "named within seconds")
                self.assertEqual(answer.get("cause"), "frpc-unsupported", answer)
                for words in (path, said, "0.52.0"):
                    self.assertIn(words, answer["err"])
                self.assertFalse(host.ok("get_config")["proxies"][0]["enabled"])
                status = host.ok("get_engine_status")
                self.assertIsNone(status["pid"])
                self.assertIsNone(status["retryInMs"], "no retry loop")

    def test_killed_host_takes_the_real_frpc_with_it(self):
        host = self.host()
        started = host.ok("start_engine", {"config": self.two_tunnels(host)})
        self.status_until(host, started, lambda s: s["status"] == "connected")
        host.proc.send_signal(signal.SIGKILL)
        host.proc.wait(timeout=10)
        deadline = time.time() + 10
        while not process_gone(started["pid"]) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(process_gone(started["pid"]), "frpc outlived its host")


if __name__ == "__main__":
    unittest.main()
