"""The Linux desktop host (tovra) without its window program: the core it holds owns the tunnels,
so what is saved as on comes up at launch with no page ever open."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from cli_host import bin_dir
from test_real_frp_cli import SOURCE
import test_service_cli
from test_engine_cli import EngineFixture

# The desktop host comes from the app build (the ci preset), built before these checks run.
DESKTOP = os.path.join(SOURCE, "build", "bin", "tovra")


class DesktopHostTest(EngineFixture):
    saved_config = test_service_cli.ServiceCliTest.saved_config
    echo_through = test_service_cli.ServiceCliTest.echo_through
    host_app = test_service_cli.ServiceCliTest.app

    def desktop(self, data_home):
        """tovra alone with the frpc stand-in beside it: no tovra-window, so no page can open."""
        folder = tempfile.mkdtemp(prefix="tovra-desktop-", dir=self.tmp.name)
        self.assertTrue(os.path.exists(DESKTOP), f"{DESKTOP} is missing: build the ci preset first")
        shutil.copy2(DESKTOP, os.path.join(folder, "tovra"))
        shutil.copy2(os.path.join(bin_dir(), "frpc-standin"), os.path.join(folder, "frpc"))
        runtime = tempfile.mkdtemp(prefix="tovra-run-", dir=self.tmp.name)
        os.chmod(runtime, 0o700)
        env = dict(os.environ, XDG_DATA_HOME=data_home, XDG_RUNTIME_DIR=runtime,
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


if __name__ == "__main__":
    unittest.main()
