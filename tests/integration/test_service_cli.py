"""tovra-cli --run, the headless service, and the one-host-per-data-folder rule between hosts."""
import hashlib
import os
import queue
import signal
import socket
import subprocess
import threading
import time
import unittest

from cli_host import CliHost, standin_app
from test_engine_cli import EngineFixture, process_gone, wait_port

BUSY = "正被另一个 TOVRA 程序使用"


def folder_digest(folder):
    """Names and bytes of every file in the folder, to show that nothing changed."""
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


class Service:
    """`tovra-cli --run` on a data folder; its standard error read line by line."""

    def __init__(self, data_home, executable, *options, env=None, **extra_env):
        env = dict(os.environ, XDG_DATA_HOME=data_home, **(env or {}), **extra_env)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        self.proc = subprocess.Popen([executable, "--run", *options],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.put(raw.decode("utf-8").rstrip("\n"))

    def wait_line(self, wanted, timeout=20):
        deadline = time.time() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.time()))
            except queue.Empty:
                raise AssertionError(f"no line with {wanted!r}; seen: {self.seen}")
            self.seen.append(line)
            if wanted in line:
                return line

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class ServiceCliTest(EngineFixture):
    def saved_config(self):
        """A data folder whose saved configuration has one leased tunnel switched on."""
        host = self.host()
        config = self.leased_config(host)
        host.ok("save_client_config", {"config": config})
        return host, config

    def app(self):
        """tovra-cli with the frpc stand-in beside it (placed once per test)."""
        placed = os.path.join(self.tmp.name, "tovra-cli")
        return placed if os.path.exists(placed) else standin_app(self.tmp.name)

    def service(self, data_home, **extra_env):
        service = Service(data_home, self.app(), **extra_env)
        self.addCleanup(service.end)
        return service

    def echo_through(self, payload):
        wait_port(self.lease_port)
        with socket.create_connection(("127.0.0.1", self.lease_port), 10) as c:
            c.sendall(payload)
            c.shutdown(1)
            received = b""
            while chunk := c.recv(4096):
                received += chunk
        return received

    def test_runs_saved_tunnels_reloads_on_hup_and_stops_on_term(self):
        host, config = self.saved_config()
        service = self.service(host.data_home)
        service.wait_line("login to server success")
        service.wait_line("[state] connected")
        self.assertEqual(self.echo_through(b"via the service"), b"VIA THE SERVICE")

        # The configuration changed on disk is taken on SIGHUP (the engine applies it).
        config["proxies"][0]["name"] = "renamed"
        host.ok("save_client_config", {"config": config})
        service.proc.send_signal(signal.SIGHUP)
        service.wait_line("[control] 重新加载配置")
        service.wait_line("proxy added: [renamed]")
        self.assertEqual(self.echo_through(b"after the reload"), b"AFTER THE RELOAD")
        pids = [int(l.split("pid=")[1]) for l in service.seen if "frpc started pid=" in l]

        # A file broken by a hand edit: the reload says why, naming the file, and the tunnels
        # stay up.
        path = os.path.join(host.data_dir, "client-config.json")
        with open(path, "rb") as f:
            good = f.read()
        with open(path, "wb") as f:
            f.write(good[: len(good) // 2])
        service.proc.send_signal(signal.SIGHUP)
        line = service.wait_line("[control] 重新加载失败，保持当前的隧道")
        self.assertIn(f"配置文件 {path} 无法读取", line)
        self.assertEqual(self.echo_through(b"still there"), b"STILL THERE")
        with open(path, "wb") as f:
            f.write(good)

        # With every tunnel switched off, a reload stops frpc and the service waits.
        config["proxies"][0]["enabled"] = False
        host.ok("save_client_config", {"config": config})
        service.proc.send_signal(signal.SIGHUP)
        service.wait_line("[control] frpc stopped")
        service.wait_line("[control] 没有启用的隧道")
        self.assertTrue(all(process_gone(p) for p in pids))
        self.assertIsNone(service.proc.poll())

        service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(service.proc.wait(timeout=20), 0)
        service.wait_line("[control] 收到停止请求")
        # Plain lines for the journal: no JSON anywhere.
        for line in service.seen:
            self.assertFalse(line.lstrip().startswith(("{", "[\"", "\"")), line)

    def test_control_bytes_from_frpc_are_shown_not_obeyed(self):
        host, _ = self.saved_config()
        # A clear screen, a colour, a window title, a hyperlink, a bell and C1's CSI.
        hostile = "\x1b[2J\x1b[31mred\x1b]0;owned\x07\x1b]8;;http://example.invalid/\x1b\\link\x07 \x9b6n"
        service = self.service(host.data_home, TOVRA_STANDIN_SAY=hostile)
        line = service.wait_line("owned")
        service.wait_line("[state] connected")
        self.assertIn("\\x1b[2J\\x1b[31mred\\x1b]0;owned\\x07\\x1b]8;;http://example.invalid/\\x1b\\link", line)
        self.assertIn("\\u009b6n", line)
        service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(service.proc.wait(timeout=20), 0)
        for seen in service.seen:
            self.assertFalse(any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in seen), repr(seen))

    def test_service_and_another_host_refuse_each_other(self):
        host, config = self.saved_config()
        service = self.service(host.data_home)
        service.wait_line("[state] connected")
        data_dir = os.path.join(host.data_home, "com.molvek.tovra")
        before = folder_digest(data_dir)

        # A JSON host (as the desktop app would) cannot start frpc on the service's folder.
        config["proxies"][0]["name"] = "intruder"
        answer = host.call("start_engine", {"config": config})
        self.assertIn(BUSY, answer.get("err", ""))
        # A second service refuses to start at all.
        second = subprocess.run([self.app(), "--run"],
                                env=dict(os.environ, XDG_DATA_HOME=host.data_home),
                                capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 1)
        self.assertIn(BUSY, second.stderr.decode("utf-8"))
        self.assertEqual(folder_digest(data_dir), before)

        # The reverse: while a host runs frpc, the service does not start.
        service.proc.send_signal(signal.SIGTERM)
        self.assertEqual(service.proc.wait(timeout=20), 0)
        host.ok("start_engine", {"config": config})
        refused = subprocess.run([self.app(), "--run"],
                                 env=dict(os.environ, XDG_DATA_HOME=host.data_home),
                                 capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(refused.returncode, 1)
        self.assertIn(BUSY, refused.stderr.decode("utf-8"))

    def test_two_json_hosts_on_one_folder_run_one_frpc(self):
        first, config = self.saved_config()
        first.ok("start_engine", {"config": config})
        data_dir = os.path.join(first.data_home, "com.molvek.tovra")
        before = folder_digest(data_dir)
        second = CliHost(data_home=first.data_home, executable=self.app())
        self.addCleanup(second.__exit__)
        config["serverPort"] = 1
        self.assertIn(BUSY, second.call("start_engine", {"config": config}).get("err", ""))
        self.assertEqual(folder_digest(data_dir), before)
        # Once the first host has stopped frpc the folder is free for the other one.
        first.ok("stop_engine")
        config["serverPort"] = self.frps_port
        second.ok("start_engine", {"config": config})


if __name__ == "__main__":
    unittest.main()
