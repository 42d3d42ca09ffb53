"""tovra-cli.exe under Wine, driven by the Linux demo platform over loopback with a real frps, and
running the real frpc.exe: WinHTTP leases, the engine to connected, data through the tunnel, LF
lines, and frpc.exe ending with a SIGKILLed host (the job object)."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

sys.path.insert(0, os.path.dirname(HERE))
from cli_host import CliHost  # noqa: E402
from loopback import EchoServer, free_port, free_range, wait_port  # noqa: E402
from prerequisite import missing  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
WIN_BIN = os.environ.get("TOVRA_WINDOWS_BIN_DIR", os.path.join(ROOT, "build", "windows", "bin"))
LINUX_BIN = os.environ.get("TOVRA_BIN_DIR", os.path.join(ROOT, "build", "bin"))
FRPS = os.path.join(ROOT, "build", "frp", "bin", "frps")
WINE_RUN = os.path.join(ROOT, "cmake", "wine-run.sh")


def unix_pids_with(text):
    """Linux processes whose command line mentions text (Wine runs each Windows process as one)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().decode("utf-8", "replace")
            with open(f"/proc/{entry}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        if text in cmdline:
            pids.append(int(entry))
    return pids


class WindowsCli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path in (os.path.join(WIN_BIN, "tovra-cli.exe"), os.path.join(WIN_BIN, "frpc.exe"),
                     FRPS, os.path.join(LINUX_BIN, "tovra-demo-platform")):
            if not os.path.exists(path):
                missing(path)
        cls.tmp = tempfile.TemporaryDirectory(prefix="tovra-win-demo-")
        data = os.path.join(cls.tmp.name, "data.json")
        with open(data, "w") as f:
            json.dump({"announcements": [], "releases": []}, f)
        cls.api_port, cls.frps_port = free_port(), free_port()
        first = free_range(20)
        cls.demo = subprocess.Popen(
            [os.path.join(LINUX_BIN, "tovra-demo-platform"), "--listen", f"127.0.0.1:{cls.api_port}",
             "--frps-port", str(cls.frps_port), "--frps-bin", FRPS, "--data", data,
             "--port-range", f"{first}-{first + 19}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(cls.api_port)
        wait_port(cls.frps_port)
        cls.echo = EchoServer()

    @classmethod
    def tearDownClass(cls):
        cls.demo.terminate()
        cls.demo.wait(timeout=15)
        cls.tmp.cleanup()

    def host(self):
        data_home = tempfile.mkdtemp(prefix="tovra-win-data-", dir=self.tmp.name)
        # Wine shows the Linux file system as drive Z:.
        return CliHost(data_home=data_home, host_data_home="Z:" + data_home,
                       executable=[WINE_RUN, os.path.join(WIN_BIN, "tovra-cli.exe")])

    def leased_config(self, host):
        config = host.ok("get_config", timeout=60)
        config.update(apiBase=f"http://127.0.0.1:{self.api_port}/", serverAddr="127.0.0.1",
                      serverPort=self.frps_port, webPort=free_port(), bypassProxy=True)
        config["proxies"] = [{"name": "echo", "type": "tcp", "localIp": "127.0.0.1",
                              "localPort": self.echo.port, "remotePort": 0, "leaseId": "",
                              "enabled": False, "remark": "回声"}]
        # The lease comes over WinHTTP from the Linux demo platform.
        config, allocation = host.ok("allocate_remote_port", {"config": config, "proxyIndex": 0})
        self.assertEqual(config["proxies"][0]["remotePort"], allocation["port"])
        config["proxies"][0]["enabled"] = True
        return config

    def wait_status(self, host, state, timeout=60):
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                msg = host.events.get(timeout=1)
            except Exception:
                continue
            if msg["event"] == "frpc://status":
                last = msg["payload"]
                if last["status"] == state:
                    return last
        self.fail(f"no {state} status within {timeout} s; last {last}")

    def test_answers_are_plain_lf_lines(self):
        env = dict(os.environ, TOVRA_DATA_HOME="Z:" + self.tmp.name)
        out = subprocess.run([WINE_RUN, os.path.join(WIN_BIN, "tovra-cli.exe")],
                             input=b'{"cmd":"get_app_version"}\r\n{"cmd":"nope"}\n',
                             capture_output=True, env=env, timeout=120).stdout
        self.assertNotIn(b"\r", out)
        lines = out.split(b"\n")
        self.assertTrue(lines[0].startswith(b'{"ok":"'), out)
        self.assertTrue(lines[1].startswith(b'{"err":'), out)

    def test_lease_over_winhttp_then_real_frpc_connects_and_carries_data(self):
        with self.host() as host:
            config = self.leased_config(host)
            answer = host.ok("start_engine", {"config": config}, timeout=60)
            self.assertIn(answer["status"], ("starting", "connected"))
            self.assertTrue(answer["frpcPath"].endswith("\\frpc.exe"), answer["frpcPath"])
            self.wait_status(host, "connected")
            port = config["proxies"][0]["remotePort"]
            # frps opens the public port once the proxy is registered, just after the login.
            wait_port(port)
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"hello")
                self.assertEqual(s.recv(16), b"HELLO")
            stopped = host.ok("stop_engine", timeout=60)
            self.assertEqual(stopped["status"], "stopped")
            # The configuration went into the data folder named by TOVRA_DATA_HOME.
            with open(os.path.join(host.data_dir, "client-config.json"), encoding="utf-8") as f:
                self.assertEqual(json.load(f)["proxies"][0]["remark"], "回声")

    def test_sigkill_of_the_host_ends_frpc_exe(self):
        host = self.host()
        try:
            config = self.leased_config(host)
            host.ok("start_engine", {"config": config}, timeout=60)
            self.wait_status(host, "connected")
            # frpc.exe was given the config in this host's own data folder.
            marker = os.path.basename(host.data_home)
            deadline = time.time() + 10
            while not unix_pids_with(marker) and time.time() < deadline:
                time.sleep(0.2)
            frpc = [p for p in unix_pids_with(marker) if p != host.proc.pid]
            self.assertTrue(frpc, "frpc.exe not found among the Linux processes")
            host.proc.send_signal(signal.SIGKILL)
            host.proc.wait(timeout=20)
            deadline = time.time() + 20
            while unix_pids_with(marker) and time.time() < deadline:
                time.sleep(0.2)
            self.assertEqual(unix_pids_with(marker), [], "frpc.exe outlived its killed host")
        finally:
            if host.proc.poll() is None:
                host.proc.kill()
            host.proc.wait()
            host.proc.stdin.close()
            host.proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
