"""tovra-cli --run --console: the service's window on a loopback port, guarded by a per-run
secret, the Host and the Origin."""
import os
import queue
import signal
import subprocess
import tempfile
import threading
import socket
import unittest

from cli_host import build_version, standin_app
from loopback import free_port
from console_checks import check_guards, collect, invoke, open_events, open_session, parse_console_line
from test_service_cli import Service


class ConsoleService(Service):
    def __init__(self, data_home, executable, address):
        env = dict(os.environ, XDG_DATA_HOME=data_home)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        self.proc = subprocess.Popen([executable, "--run", "--console", address],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()


class ConsoleCliTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tovra-console-")
        self.addCleanup(self.tmp.cleanup)
        # The program with a page of its own beside it, where an installed program finds it.
        self.app = standin_app(self.tmp.name)
        os.makedirs(os.path.join(self.tmp.name, "ui"))
        with open(os.path.join(self.tmp.name, "ui", "index.html"), "w") as f:
            f.write("<!doctype html><title>TOVRA</title>")

    def start(self, address="127.0.0.1:0"):
        service = ConsoleService(os.path.join(self.tmp.name, "data"), self.app, address)
        self.addCleanup(service.end)
        return service

    def test_console_serves_the_bridge_behind_its_guards_and_ends_with_the_service(self):
        service = self.start()
        url, port, ticket = parse_console_line(service.wait_line("console: "))
        self.assertGreaterEqual(len(ticket) * 4, 128)
        secret = open_session(port, ticket)
        check_guards(self, port, secret, ticket)

        self.assertEqual(invoke(port, secret, "get_app_version"), {"ok": build_version()})
        self.assertIn("err", invoke(port, secret, "no_such_command"))
        # Events reach the stream as the command line host writes them.
        conn, res = open_events(port, secret)
        try:
            config = invoke(port, secret, "get_config")["ok"]
            config["serverAddr"] = "127.0.0.1"
            config["serverPort"] = 9  # nothing listens: frpc's refusal is logged and streamed
            config["proxies"] = [{"name": "echo", "type": "tcp", "localIp": "127.0.0.1",
                                  "localPort": 9, "remotePort": 6000, "leaseId": "",
                                  "enabled": True, "remark": ""}]
            self.assertIn("ok", invoke(port, secret, "start_engine", {"config": config}))
            events = collect(res, lambda got: any(e["event"] == "frpc://status" for e in got))
            self.assertTrue(all(set(e) == {"event", "payload"} for e in events))
        finally:
            conn.close()
        invoke(port, secret, "stop_engine")

        service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(service.proc.wait(timeout=20), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()

    def test_each_run_has_its_own_secret_and_a_given_port(self):
        free = free_port()
        first = self.start(f"127.0.0.1:{free}")
        _, port, ticket = parse_console_line(first.wait_line("console: "))
        self.assertEqual(port, free)
        # A reload prints a fresh address for a window opened later.
        first.proc.send_signal(signal.SIGHUP)
        _, _, fresh = parse_console_line(first.wait_line("console: "))
        self.assertNotEqual(fresh, ticket)
        open_session(port, fresh)
        first.proc.send_signal(signal.SIGTERM)
        first.proc.wait(timeout=20)
        second = self.start()
        _, _, again = parse_console_line(second.wait_line("console: "))
        self.assertNotEqual(ticket, again)

    def test_only_a_loopback_address_is_accepted(self):
        for address in ("0.0.0.0:0", "192.0.2.1:8080", "127.0.0.1:", "127.0.0.1:70000", "localhost"):
            proc = subprocess.run([self.app, "--run", "--console", address], capture_output=True,
                                  env=dict(os.environ, XDG_DATA_HOME=os.path.join(self.tmp.name, "data")),
                                  timeout=30)
            self.assertEqual(proc.returncode, 2, address)
            self.assertIn("127.0.0.1:端口", proc.stderr.decode("utf-8"), address)


if __name__ == "__main__":
    unittest.main()
