"""tovra-cli --diagnose against the real frpc and frps of the pinned frp release (frps run by the
demo platform), with one thing broken at a time: the report names that check as the first failure
and says what to do about it, and it never prints a token."""
import json
import os
import stat
import subprocess
import tempfile
import unittest

from cli_host import bin_dir, standin_app
from loopback import EchoServer, free_port, free_range, listener, port_of, wait_port

SOURCE = os.environ.get("TOVRA_SOURCE_DIR",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FRP_BIN = os.path.join(SOURCE, "build", "frp", "bin")
FRPS_TOKEN = "frps-secret-4711"
API_TOKEN = "api-secret-0815"


def diagnose(data_home, config, executable=None):
    folder = os.path.join(data_home, "com.molvek.tovra")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "client-config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f)
    env = dict(os.environ, TOVRA_DATA_HOME=data_home)
    # The platform is on loopback; a proxy of the machine running the tests must not matter.
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    run = subprocess.run([executable or os.path.join(bin_dir(), "tovra-cli"), "--diagnose"],
                         env=env, capture_output=True, timeout=90)
    return run.returncode, run.stdout.decode("utf-8"), run.stderr.decode("utf-8", "replace")


def first_failure(report):
    """The title of the first failing check and its action line."""
    lines = report.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("[FAIL]") or line.startswith("[失败]"):
            title = line.split("]", 1)[1].split(":", 1)[0].strip()
            action = lines[i + 1].strip() if i + 1 < len(lines) else ""
            return title, action
    return None, None


class DiagnoseCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name in ("frpc", "frps"):
            path = os.path.join(FRP_BIN, name)
            if not os.access(path, os.X_OK):
                raise AssertionError(f"{path} missing: run scripts/install-frp.sh")
        cls.api_port = free_port()
        cls.frps_port = free_port()
        first = free_range(2)
        cls.platform = subprocess.Popen(
            [os.path.join(bin_dir(), "tovra-demo-platform"),
             "--listen", f"127.0.0.1:{cls.api_port}", "--frps-port", str(cls.frps_port),
             "--port-range", f"{first}-{first + 1}", "--frps-bin", os.path.join(FRP_BIN, "frps"),
             "--frps-token", FRPS_TOKEN, "--token", API_TOKEN],
            stdout=subprocess.PIPE)
        assert b"listening on" in cls.platform.stdout.readline()
        wait_port(cls.frps_port)
        cls.echo = EchoServer()
        cls.remote = first

    @classmethod
    def tearDownClass(cls):
        cls.echo.close()
        cls.platform.terminate()
        cls.platform.wait(timeout=15)
        cls.platform.stdout.close()

    def config(self, **changes):
        config = {
            "serverAddr": "127.0.0.1", "serverPort": self.frps_port, "token": FRPS_TOKEN,
            "webPort": free_port(), "apiBase": f"http://127.0.0.1:{self.api_port}",
            "apiToken": API_TOKEN, "clientId": "tovra-diagnose-test", "bypassProxy": True,
            "language": "en",
            "proxies": [{"name": "echo", "type": "tcp", "localIp": "127.0.0.1",
                         "localPort": self.echo.port, "remotePort": self.remote,
                         "leaseId": "", "enabled": True, "remark": ""}],
        }
        config.update(changes)
        return config

    def run_case(self, config, executable=None):
        with tempfile.TemporaryDirectory(prefix="tovra-diagnose-") as home:
            code, report, err = diagnose(home, config, executable)
            # The login's trial configuration holds the token: it is gone afterwards.
            self.assertEqual(
                [n for n in os.listdir(os.path.join(home, "com.molvek.tovra")) if "diagnose" in n],
                [])
        self.assertNotIn(FRPS_TOKEN, report)
        self.assertNotIn(API_TOKEN, report)
        return code, report, err

    def test_everything_in_order_passes(self):
        code, report, err = self.run_case(self.config())
        self.assertEqual(code, 0, report + err)
        lines = [line for line in report.splitlines() if line.startswith("[")]
        titles = [line.split("]", 1)[1].split(":", 1)[0].strip() for line in lines]
        self.assertEqual(titles, ["The frpc program", "Server address", "The frps port",
                                  "Login to frps", "Management platform", "Local service “echo”",
                                  "frpc's admin port", "Proxy environment"])
        self.assertIn("version 0.71.0", lines[0])
        self.assertRegex(lines[2], r"answers, in \d+ ms")
        self.assertIn("the server accepted the token", lines[3])
        self.assertRegex(lines[5], rf"127\.0\.0\.1:{self.echo.port} is served by \S+ \(pid {os.getpid()}\)")

    def test_each_fault_is_the_first_failure_with_its_action(self):
        held = listener()
        self.addCleanup(held.close)
        cases = [
            ("wrong server address", self.config(serverAddr="frps_host"),
             "Server address", "Correct the server address in Settings"),
            ("frps down", self.config(serverPort=free_port()),
             "The frps port", "Make sure frps runs on the server"),
            ("wrong token", self.config(token="not-the-token"),
             "Login to frps", "Enter the token the server expects in Settings"),
            ("platform down", self.config(apiBase=f"http://127.0.0.1:{free_port()}"),
             "Management platform", "the platform is running"),
            ("wrong API token", self.config(apiToken="not-the-api-token"),
             "Management platform", "Enter the right API Token in Settings"),
            ("local service down",
             self.config(proxies=[dict(self.config()["proxies"][0], localPort=free_port())]),
             "Local service “echo”", "Start the local service this tunnel forwards"),
            ("admin port taken", self.config(webPort=port_of(held)),
             "frpc's admin port", "give frpc another admin port in Settings"),
        ]
        for name, config, title, action in cases:
            with self.subTest(name):
                code, report, err = self.run_case(config)
                self.assertEqual(code, 1, report + err)
                first, todo = first_failure(report)
                self.assertEqual(first, title, report)
                self.assertTrue(todo.startswith("To do: "), report)
                self.assertIn(action, todo, report)

    def test_frpc_that_does_not_run_is_the_first_failure(self):
        with tempfile.TemporaryDirectory(prefix="tovra-diagnose-app-") as folder:
            app = standin_app(folder)
            # A file named frpc beside the program that is no program.
            frpc = os.path.join(folder, "frpc")
            os.remove(frpc)
            with open(frpc, "w") as f:
                f.write("not a program\n")
            os.chmod(frpc, stat.S_IRUSR | stat.S_IWUSR)
            code, report, err = self.run_case(self.config(), executable=app)
        self.assertEqual(code, 1, report + err)
        first, todo = first_failure(report)
        self.assertEqual(first, "The frpc program", report)
        self.assertIn("Replace frpc with one built for this system", todo)
        self.assertIn("[skip] Login to frps", report)

    def test_report_speaks_chinese(self):
        code, report, _ = self.run_case(self.config(language="zh-CN", token="不对"))
        self.assertEqual(code, 1)
        self.assertTrue(report.startswith("TOVRA 诊断"), report)
        self.assertEqual(first_failure(report),
                         ("登录 frps", "怎么办: 在设置中填写与服务器一致的令牌（Token）"))


if __name__ == "__main__":
    unittest.main()
