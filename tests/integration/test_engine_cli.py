"""The tunnel engine through tovra-cli with the frpc stand-in and its fault modes, the demo platform
standing in for frps."""
import json
import os
import queue
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from cli_host import CliHost, bin_dir, standin_app
from loopback import EchoServer, free_port, wait_port


def process_gone(pid):
    """True once pid no longer runs (gone, or a zombie nobody has reaped yet)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class EngineFixture(unittest.TestCase):
    """The demo platform as frps, one leasable port and an echo service behind it."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tovra-engine-")
        data = os.path.join(self.tmp.name, "data.json")
        with open(data, "w") as f:
            json.dump({"announcements": [], "releases": []}, f)
        files = os.path.join(self.tmp.name, "files")
        os.makedirs(files)
        self.api_port = free_port()
        self.frps_port = free_port()
        self.lease_port = free_port()
        self.platform = subprocess.Popen(
            [os.path.join(bin_dir(), "tovra-demo-platform"),
             "--listen", f"127.0.0.1:{self.api_port}", "--frps-port", str(self.frps_port),
             "--data", data, "--files", files,
             "--port-range", f"{self.lease_port}-{self.lease_port}"],
            stdout=subprocess.DEVNULL)
        self.addCleanup(self._stop_platform)
        wait_port(self.api_port)
        self.echo = EchoServer()
        self.addCleanup(self.echo.close)

    def _stop_platform(self):
        self.platform.terminate()
        self.platform.wait(timeout=10)
        self.tmp.cleanup()

    def host(self, **env):
        app = standin_app(self.tmp.name)
        host = CliHost(env={k: str(v) for k, v in env.items()}, executable=app)
        self.addCleanup(host.__exit__)
        return host

    def leased_config(self, host):
        """A configuration with one tcp tunnel to the echo service, its port leased."""
        config = host.ok("get_config")
        config.update(apiBase=f"http://127.0.0.1:{self.api_port}", serverAddr="127.0.0.1",
                      serverPort=self.frps_port)
        config["proxies"] = [{"name": "echo", "type": "tcp", "localIp": "127.0.0.1",
                              "localPort": self.echo.port, "remotePort": 0, "leaseId": "",
                              "enabled": False, "remark": ""}]
        config, allocation = host.ok("allocate_remote_port", {"config": config, "proxyIndex": 0})
        self.assertEqual(allocation["port"], self.lease_port)
        config["proxies"][0]["enabled"] = True
        return config

    def events_until(self, host, done, timeout=20, one_stream=True):
        """Collects log and status events until done(status_payload) holds; checks each line's
        pair order. Lines of frpc's two streams arrive from two readers, so their pairs may
        interleave: one_stream=False checks only that events come as log/status pairs. Tunnel-state
        events travel on their own and are kept in self.tunnel_events."""
        self.tunnel_events = []
        seen = []
        deadline = time.time() + timeout
        while True:
            try:
                event = host.events.get(timeout=max(0.1, deadline - time.time()))
            except queue.Empty:
                self.fail(f"condition not reached; events: {seen}")
            if event["event"] == "frpc://tunnels":
                self.tunnel_events.append(event["payload"])
                continue
            seen.append(event)
            if event["event"] == "frpc://status" and done(event["payload"]):
                break
        if one_stream:
            for log, status in zip(seen[0::2], seen[1::2]):
                self.assertEqual((log["event"], status["event"]), ("frpc://log", "frpc://status"))
                self.assertEqual(status["payload"]["logs"][-1], log["payload"])
        else:
            # The engine's own lines (an exit, a retry planned) join frpc's two readers, so only
            # the counts are sure: every line comes with its status, and when the wait ends each
            # of the two readers may still owe the status of its last line.
            kinds = [e["event"] for e in seen]
            owed = kinds.count("frpc://log") - kinds.count("frpc://status")
            self.assertIn(owed, (0, 1, 2), kinds)
        return seen


class EngineCliTest(EngineFixture):
    def test_start_connect_forward_and_stop(self):
        host = self.host()
        config = self.leased_config(host)
        answer = host.ok("start_engine", {"config": config})
        self.assertEqual(list(answer), ["status", "pid", "logs", "lastError", "frpcPath",
                                        "nextAttemptAt", "attempts"])
        self.assertEqual(answer["status"], "starting")
        self.assertTrue(answer["logs"][0].startswith(f"[control] frpc started pid={answer['pid']}\n"))
        self.assertEqual(answer["frpcPath"], os.path.join(os.path.realpath(self.tmp.name), "frpc"))

        seen = self.events_until(host, lambda s: s["status"] == "connected")
        self.assertTrue(seen[0]["payload"].startswith("[control] frpc started"))
        self.assertIn("login to server success", seen[-2]["payload"])

        # The tunnel carries real bytes both ways.
        wait_port(self.lease_port)
        with socket.create_connection(("127.0.0.1", self.lease_port), timeout=10) as c:
            c.sendall(b"hello through the tunnel")
            c.shutdown(socket.SHUT_WR)
            received = b""
            while chunk := c.recv(4096):
                received += chunk
        self.assertEqual(received, b"HELLO THROUGH THE TUNNEL")

        stopped = host.ok("stop_engine")
        self.assertEqual((stopped["status"], stopped["pid"], stopped["lastError"]),
                         ("stopped", None, None))
        self.assertEqual(stopped["logs"][-1], "[control] frpc stopped")
        self.assertTrue(process_gone(answer["pid"]))

    def test_frpc_exiting_by_itself_turns_abnormal(self):
        host = self.host(TOVRA_STANDIN_EXIT_AFTER=3, TOVRA_STANDIN_EXIT_CODE=3)
        host.ok("start_engine", {"config": self.leased_config(host)})
        seen = self.events_until(host, lambda s: s["status"] == "abnormal")
        # The tunnel list of the run was announced, and emptied when frpc ended.
        self.assertEqual([t["name"] for t in self.tunnel_events[0]], ["echo"])
        final = seen[-1]["payload"]
        self.assertEqual(final["lastError"], "frpc 退出 code=3")
        self.assertEqual(final["logs"][-1], "[control] frpc exited code=3")
        self.assertIsNone(final["pid"])
        # The tunnels are still wanted: a restart is planned, and retry_engine starts it now.
        planned = self.events_until(host, lambda s: s["attempts"] == 1)[-1]["payload"]
        self.assertEqual(planned["logs"][-1], "[control] restarting frpc in 2 s (attempt 1)")
        self.assertIsNotNone(planned["nextAttemptAt"])
        host.ok("retry_engine")
        restarted = self.events_until(host, lambda s: s["pid"] is not None, timeout=2)
        self.assertTrue(restarted[-2]["payload"].startswith("[control] frpc started"))

    def test_closed_frps_port_turns_abnormal_on_the_refusal(self):
        host = self.host()
        config = self.leased_config(host)
        config["serverPort"] = free_port()
        host.ok("start_engine", {"config": config})
        # The refusal comes on standard output, its summary on standard error.
        seen = self.events_until(host, lambda s: s["status"] == "abnormal", one_stream=False)
        refusal = seen[-1]["payload"]["lastError"]
        self.assertIn("dial tcp 127.0.0.1:", refusal)
        self.assertIn("connection refused", refusal)
        self.assertIn(refusal, seen[-1]["payload"]["logs"])

    def test_killed_host_leaves_no_frpc(self):
        host = self.host()
        answer = host.ok("start_engine", {"config": self.leased_config(host)})
        self.events_until(host, lambda s: s["status"] == "connected")
        host.proc.send_signal(signal.SIGKILL)
        host.proc.wait(timeout=10)
        deadline = time.time() + 10
        while not process_gone(answer["pid"]) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(process_gone(answer["pid"]), "frpc outlived its host")

    def test_stop_is_obeyed_while_a_platform_call_trickles(self):
        host = self.host()
        config = self.leased_config(host)
        pid = host.ok("start_engine", {"config": config})["pid"]
        trickle = TrickleServer()
        self.addCleanup(trickle.close)
        config["apiBase"] = f"http://127.0.0.1:{trickle.port}"
        host.ok("save_client_config", {"config": config})

        # The announcements call hangs on a byte a second; the stop behind it acts at once.
        for cmd in ("fetch_announcements", "stop_engine"):
            host.proc.stdin.write(json.dumps({"cmd": cmd}).encode() + b"\n")
        host.proc.stdin.flush()
        deadline = time.time() + 5
        while not process_gone(pid) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(process_gone(pid), "frpc still runs behind the platform call")
        self.assertTrue(host.answers.empty(), "the platform call is still waiting")

        # Answers keep the order of the requests.
        trickle.close()
        first = host.answers.get(timeout=30)
        second = host.answers.get(timeout=30)
        self.assertIn("err", first)
        self.assertEqual(second["ok"]["status"], "stopped")


class TrickleServer:
    """An HTTP peer that sends a reply head and then one body byte a second, for as long as it runs."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.closed = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._trickle, args=(conn,), daemon=True).start()

    def _trickle(self, conn):
        try:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
            while not self.closed.wait(1):
                conn.sendall(b"1\r\n \r\n")
        except OSError:
            pass

    def close(self):
        self.closed.set()
        self.sock.close()
        for conn in self.conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


if __name__ == "__main__":
    unittest.main()
