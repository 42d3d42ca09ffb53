"""The Linux desktop host (tovra) without its window program: the core it holds owns the tunnels,
so what is saved as on comes up at launch with no page ever open."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from cli_host import bin_dir
from console_checks import invoke, open_session, parse_console_line
import socket
from test_real_frp_cli import SOURCE
import test_service_cli
from test_engine_cli import EngineFixture

# The desktop host comes from the app build (the ci preset), built before these checks run.
DESKTOP = os.path.join(SOURCE, "build", "bin", "tovra")


class DesktopHostTest(EngineFixture):
    saved_config = test_service_cli.ServiceCliTest.saved_config
    echo_through = test_service_cli.ServiceCliTest.echo_through
    app = test_service_cli.ServiceCliTest.app

    def setUp(self):
        super().setUp()
        # Shared by every program of this test, as one user's session would be.
        self.runtime = tempfile.mkdtemp(prefix="tovra-run-", dir=self.tmp.name)
        os.chmod(self.runtime, 0o700)

    def service(self, data_home, *options):
        service = test_service_cli.Service(data_home, self.app(), *options,
                                           env={"XDG_RUNTIME_DIR": self.runtime})
        self.addCleanup(service.end)
        return service

    def desktop(self, data_home, window_log=None):
        """tovra with the frpc stand-in beside it. Without `window_log` there is no tovra-window,
        so no page can open; with it, a stand-in window that writes the address it was given."""
        folder = tempfile.mkdtemp(prefix="tovra-desktop-", dir=self.tmp.name)
        self.assertTrue(os.path.exists(DESKTOP), f"{DESKTOP} is missing: build the ci preset first")
        shutil.copy2(DESKTOP, os.path.join(folder, "tovra"))
        shutil.copy2(os.path.join(bin_dir(), "frpc-standin"), os.path.join(folder, "frpc"))
        if window_log:
            window = os.path.join(folder, "tovra-window")
            with open(window, "w") as f:
                # The host hands the window its address on the first line of its input.
                f.write(f'#!/bin/sh\nread url\necho "$url" >> {window_log}\nexec sleep 600\n')
            os.chmod(window, 0o755)
        env = dict(os.environ, XDG_DATA_HOME=data_home, XDG_RUNTIME_DIR=self.runtime,
                   QT_QPA_PLATFORM="offscreen", HOME=self.tmp.name)
        env.pop("TOVRA_DATA_HOME", None)
        proc = subprocess.Popen([os.path.join(folder, "tovra")], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def echo_eventually(self, payload, timeout=30):
        deadline = time.time() + timeout
        while True:
            try:
                return self.echo_through(payload)
            except (OSError, RuntimeError):
                if time.time() > deadline:
                    raise
                time.sleep(0.3)

    def test_tunnels_saved_as_on_come_up_at_launch_without_a_page(self):
        host, _ = self.saved_config()
        app = self.desktop(host.data_home)
        try:
            self.assertEqual(self.echo_eventually(b"no page needed"), b"NO PAGE NEEDED")
        except Exception:
            app.kill()
            print(app.stderr.read().decode("utf-8", "replace"))
            raise
        self.assertIsNone(app.poll())

    def test_a_desktop_launched_beside_the_service_becomes_its_window(self):
        host, _ = self.saved_config()
        service = self.service(host.data_home)
        service.wait_line("[state] connected")
        self.assertEqual(self.echo_through(b"served"), b"SERVED")
        data_dir = os.path.join(host.data_home, "com.molvek.tovra")

        # A second service says who holds the folder and ends with an error.
        second = subprocess.run([self.app(), "--run"], capture_output=True, timeout=30,
                                stdin=subprocess.DEVNULL,
                                env=dict(os.environ, XDG_DATA_HOME=host.data_home,
                                         XDG_RUNTIME_DIR=self.runtime))
        self.assertEqual(second.returncode, 1)
        self.assertIn(f"tovra-cli --run (pid {service.proc.pid})", second.stderr.decode("utf-8"))

        # The desktop shows the service's own console: the window is handed its address.
        log = os.path.join(self.tmp.name, "window.log")
        app = self.desktop(host.data_home, window_log=log)
        deadline = time.time() + 30
        while not (os.path.exists(log) and open(log).read().strip()):
            if time.time() > deadline:
                app.kill()
                self.fail("the window was not opened: " + app.stderr.read().decode("utf-8", "replace"))
            time.sleep(0.2)
        url = [l for l in open(log).read().split() if l.startswith("http://127.0.0.1:")][0]
        # A ticket of the service's own console, traded as the page trades it.
        _, port, ticket = parse_console_line("console: " + url)
        secret = open_session(port, ticket)
        status = invoke(port, secret, "get_engine_status")["ok"]
        self.assertEqual(status["status"], "connected")
        self.assertEqual(status["pid"], [int(l.split("pid=")[1]) for l in service.seen
                                         if "frpc started pid=" in l][-1])

        # Switching the tunnel off there closes its public port: one core, one truth.
        invoke(port, secret, "set_tunnel_enabled", {"proxyIndex": 0, "enabled": False})
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.lease_port), 1).close()
            except OSError:
                break
            self.assertLess(time.time(), deadline, "the public port stayed open")
            time.sleep(0.2)

        # Closing the window host leaves the service running.
        app.terminate()
        app.wait(timeout=20)
        self.assertIsNone(service.proc.poll())
        self.assertIn("ok", invoke(port, secret, "get_engine_status"))
        self.assertTrue(os.path.isdir(data_dir))

    def test_a_service_without_a_window_is_named_and_left_alone(self):
        host, _ = self.saved_config()
        service = self.service(host.data_home, "--no-console")
        service.wait_line("[state] connected")
        data_dir = os.path.join(host.data_home, "com.molvek.tovra")
        before = test_service_cli.folder_digest(data_dir)
        app = self.desktop(host.data_home)
        line = b""
        deadline = time.time() + 30
        while f"pid {service.proc.pid}".encode() not in line:
            self.assertLess(time.time(), deadline, "the desktop did not say who runs the tunnels")
            line = app.stderr.readline()
        self.assertIn(b"tovra-cli --run", line)
        app.kill()
        app.wait()
        self.assertEqual(test_service_cli.folder_digest(data_dir), before)
        self.assertEqual(self.echo_through(b"untouched"), b"UNTOUCHED")


if __name__ == "__main__":
    unittest.main()
