"""The tunnel engine through tovra-cli with the frpc stand-in and its fault modes, the demo platform
standing in for frps."""
import json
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

from cli_host import CliHost, bin_dir, build_version, standin_app
from loopback import EchoServer, free_port, listener, port_of, wait_port


def process_gone(pid):
    """True once pid no longer runs (gone, or a zombie nobody has reaped yet)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        # The process may end between opening its stat file and reading it.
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
                      serverPort=self.frps_port, webPort=free_port())
        config["proxies"] = [{"name": "echo", "type": "tcp", "localIp": "127.0.0.1",
                              "localPort": self.echo.port, "remotePort": 0, "leaseId": "",
                              "enabled": False, "remark": ""}]
        config, allocation = host.ok("allocate_remote_port", {"config": config, "proxyIndex": 0})
        self.assertEqual(allocation["port"], self.lease_port)
        config["proxies"][0]["enabled"] = True
        return config

    def events_until(self, host, done, timeout=20):
        """Collects events until done(state) holds. Lines arrive as log events; a run event starts
        the lines afresh. The status payloads in the returned list get the lines shown so far as
        "logs". Tunnel-state events travel on their own and are kept in self.tunnel_events, from
        the first call on: in one batch they come after the state, so a call that ends on a state
        may leave the same batch's tunnel events to the next."""
        if not hasattr(self, "tunnel_events"):
            self.tunnel_events = []
        seen = []
        lines = []
        deadline = time.time() + timeout
        while True:
            try:
                event = host.events.get(timeout=max(0.1, deadline - time.time()))
            except queue.Empty:
                self.fail(f"condition not reached; events: {seen}")
            # Per-tunnel state changes travel on their own event.
            if event["event"] == "frpc://tunnels":
                self.tunnel_events.append(event["payload"])
                continue
            if event["event"] == "frpc://run":
                self.assertEqual(list(event["payload"]), ["pid"])
                lines = []
            elif event["event"] == "frpc://log":
                lines.append(event["payload"])
            elif event["event"] == "frpc://status":
                self.assertEqual(list(event["payload"])[:2], ["status", "pid"])
                self.assertNotIn("logs", event["payload"])
                event = {"event": event["event"], "payload": dict(event["payload"], logs=list(lines))}
            seen.append(event)
            if event["event"] == "frpc://status" and done(event["payload"]):
                break
        return seen


class EngineCliTest(EngineFixture):
    def test_start_connect_forward_and_stop(self):
        host = self.host()
        config = self.leased_config(host)
        answer = host.ok("start_engine", {"config": config})
        self.assertEqual(list(answer), ["status", "pid", "logs", "lastError", "lastErrorCause", "frpcPath",
                                        "frpcVersion", "frpcSupport", "retryInMs", "attempts",
                                        "summary"])
        # The answer tells the state when it was written: on a busy machine the stand-in may
        # already have logged in by then.
        self.assertIn(answer["status"], ("starting", "connected"))
        self.assertTrue(answer["logs"][0].startswith(f"[control] frpc started pid={answer['pid']}\n"))
        self.assertEqual(answer["frpcPath"], os.path.join(os.path.realpath(self.tmp.name), "frpc"))

        seen = self.events_until(host, lambda s: s["status"] == "connected")
        shown = seen[-1]["payload"]["logs"]
        self.assertTrue(shown[0].startswith("[control] frpc started"))
        self.assertTrue(any("login to server success" in line for line in shown), shown)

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
        final = seen[-1]["payload"]
        self.assertEqual(final["lastError"], "frpc 退出 code=3")
        self.assertIsNone(final["pid"])
        # The tunnels are still wanted: a restart is planned (its line may follow the exit's state
        # on the stream), and retry_engine starts it now.
        line = "[control] restarting frpc in 2 s (attempt 1)"
        deadline = time.time() + 10
        while True:
            planned = host.ok("get_engine_status")
            if planned["attempts"] == 1 and line in planned["logs"]:
                break
            self.assertLess(time.time(), deadline, planned)
            time.sleep(0.05)
        exited = planned["logs"].index("[control] frpc exited code=3")
        self.assertEqual(planned["logs"][exited + 1:], [line])
        self.assertGreaterEqual(planned["retryInMs"], 0)
        self.assertEqual(planned["summary"]["state"], "retrying")
        host.ok("retry_engine")
        # The stand-in ends this run as fast as the first: its running state and its exit may
        # reach the reader as one batched state.
        restarted = self.events_until(host, lambda s: s["pid"] is not None or s["attempts"] == 2,
                                      timeout=3)
        # The new run was announced, so its lines begin with the start line.
        run = [e for e in restarted if e["event"] == "frpc://run"]
        self.assertEqual(len(run), 1)
        self.assertTrue(restarted[-1]["payload"]["logs"][0].startswith("[control] frpc started"))
        # The first run's tunnel list was announced, and emptied when frpc ended.
        self.assertEqual([t["name"] for t in self.tunnel_events[0]], ["echo"])
        self.assertIn([], self.tunnel_events)

    def test_closed_frps_port_turns_abnormal_on_the_refusal(self):
        host = self.host()
        config = self.leased_config(host)
        config["serverPort"] = free_port()
        host.ok("start_engine", {"config": config})
        # The refusal comes on standard output, its summary on standard error.
        seen = self.events_until(host, lambda s: s["status"] == "abnormal")
        refusal = seen[-1]["payload"]["lastError"]
        self.assertIn("dial tcp 127.0.0.1:", refusal)
        self.assertIn("connection refused", refusal)
        # The refusal line, or frpc's exit right after it (heard at once, so both may reach the
        # reader as one batched state) naming that line as its reason.
        line = re.sub(r"^frpc 退出 code=\d+: ", "", refusal)
        self.assertIn(line, seen[-1]["payload"]["logs"])

    def test_a_flood_is_bounded_and_answers_still_come(self):
        host = self.host(TOVRA_STANDIN_FLOOD=30000)
        host.ok("start_engine", {"config": self.leased_config(host)})
        seen = self.events_until(host, lambda s: s["status"] == "connected", timeout=60)
        # How soon it comes under a flood is bench/cli_flood.py's cli_answer_during_flood_ms.
        self.assertEqual(host.ok("get_app_version"), build_version())
        logs = [e["payload"] for e in seen if e["event"] == "frpc://log"]
        markers = [l for l in logs if l.startswith("… ") and l.endswith(" 行已省略")]
        # Lines are dropped (and counted in a marker) only when the reader falls behind by more
        # than the window within one batch; a fast reader gets every line.
        if not markers:
            self.assertEqual(sum(1 for l in logs if " flood line " in l), 30000)
        omitted = sum(int(m.split()[1]) for m in markers)
        # Every flood line is either written or counted in a marker; far fewer are written.
        self.assertGreaterEqual(len(logs) - len(markers) + omitted, 30000)
        if markers:
            self.assertLess(len(logs), 30000)
        self.assertTrue(any("login to server success" in l for l in seen[-1]["payload"]["logs"]))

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
        host.ok("save_client_config", {"config": dict(config, apiBase=f"http://127.0.0.1:{trickle.port}")})

        # The announcements call hangs on a byte a second; the stop behind it acts at once, and
        # so does a start (the desktop's lanes: platform reads hold up no ordered command).
        requests = [{"cmd": "fetch_announcements"}, {"cmd": "stop_engine"},
                    {"cmd": "start_engine", "args": {"config": config}}]
        for request in requests:
            host.proc.stdin.write(json.dumps(request).encode() + b"\n")
        host.proc.stdin.flush()
        deadline = time.time() + 5
        while not process_gone(pid) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(process_gone(pid), "frpc still runs behind the platform call")
        run, seen = None, []
        while run is None:
            try:
                event = host.events.get(timeout=30)
            except queue.Empty:
                answers = list(host.answers.queue)
                self.fail(f"no new run announced; events since the stop: {seen[-20:]}; answers: {answers}")
            seen.append((event["event"], event["payload"].get("status") if isinstance(event["payload"], dict)
                         else str(event["payload"])[:120]))
            if event["event"] == "frpc://run" and event["payload"]["pid"] != pid:
                run = event["payload"]
        self.assertTrue(host.answers.empty(), "the platform call is still waiting")

        # Answers keep the order of the requests.
        trickle.close()
        first = host.answers.get(timeout=30)
        second = host.answers.get(timeout=30)
        third = host.answers.get(timeout=30)
        self.assertIn("err", first)
        self.assertEqual(second["ok"]["status"], "stopped")
        self.assertEqual(third["ok"]["pid"], run["pid"])


class TrickleServer:
    """An HTTP peer that sends a reply head and then one body byte a second, for as long as it runs."""

    def __init__(self):
        self.sock = listener()
        self.port = port_of(self.sock)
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
