"""An update of the installed tovra.exe under Wine, end to end: the platform offers a release, the
app downloads and verifies it and exits, and the native hand-over program waits for it, runs the
installer silently, checks its exit code and starts the app again. Over a running copy the new copy
comes up; with a failing installer the old copy comes back and ota.log says it was not installed.
Every child program on the way is started without a console window."""
import glob
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from console_checks import invoke, open_session, parse_console_line  # noqa: E402
from prerequisite import missing  # noqa: E402
from demo_platform import DemoPlatform  # noqa: E402
from test_installer import RELEASE, unix_path, wine  # noqa: E402
from test_cli_exe import LINUX_BIN, WIN_BIN, WINE_RUN  # noqa: E402
from test_desktop_exe import Display  # noqa: E402

CREATE_NO_WINDOW = 0x08000000


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


class UpdateExe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        installers = glob.glob(os.path.join(RELEASE, "TOVRA_*_x64-setup.exe"))
        if not installers or not os.path.exists(os.path.join(RELEASE, "bin", "tovra.exe")):
            missing("no release installer with tovra.exe (windows-release, target installer)")
        for tool in ("Xvfb", "trayer", "xdotool"):
            if shutil.which(tool) is None:
                missing(f"{tool} is not installed")
        for path in (os.path.join(WIN_BIN, "record-url.exe"), os.path.join(WIN_BIN, "failing-installer.exe"),
                     os.path.join(LINUX_BIN, "tovra-demo-platform")):
            if not os.path.exists(path):
                missing(f"missing {path}")
        cls.installer = installers[0]
        subprocess.run(["wineserver", "-k"], capture_output=True)
        subprocess.run(["wineserver", "-w"], capture_output=True)
        local = wine("cmd", "/c", "echo %LOCALAPPDATA%").stdout.decode().strip()
        cls.install_dir = local + r"\Programs\TOVRA"
        cls.unix_dir = unix_path(cls.install_dir)
        temp = wine("cmd", "/c", "echo %TEMP%").stdout.decode().strip()
        cls.ota_log = os.path.join(unix_path(temp + r"\tovra-ota"), "ota.log")

    def setUp(self):
        self.assertEqual(wine(self.installer, "/S").returncode, 0)
        self.addCleanup(lambda: wine(self.install_dir + r"\uninstall.exe", "/S"))
        # The app and the copy the hand-over starts share one display that outlives them both, and
        # a Wine server started under it (the installer's ran with none).
        subprocess.run(["wineserver", "-k"], capture_output=True)
        subprocess.run(["wineserver", "-w"], capture_output=True)
        self.display = Display()
        self.addCleanup(self.display.close)
        self.tmp = tempfile.TemporaryDirectory(prefix="tovra-update-exe-")
        self.addCleanup(self.tmp.cleanup)
        self.url_file = os.path.join(self.tmp.name, "urls.txt")
        open(self.url_file, "w").close()
        self.trace = os.path.join(self.tmp.name, "children.txt")
        self.data_home = os.path.join(self.tmp.name, "data")
        os.makedirs(self.data_home)
        # Inherited along the way: the relaunched app opens its window with the same stand-in.
        self.env = dict(self.display.env, TOVRA_DATA_HOME=wine_path(self.data_home),
                        TOVRA_OPEN_WITH=wine_path(os.path.join(WIN_BIN, "record-url.exe")),
                        TOVRA_URL_FILE=wine_path(self.url_file), TOVRA_CHILD_TRACE=wine_path(self.trace))

    def urls(self):
        with open(self.url_file, encoding="utf-8") as f:
            return [line.strip() for line in f if line.strip()]

    def log_lines(self):
        if not os.path.exists(self.ota_log):
            return []
        with open(self.ota_log, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f]

    def wait(self, what, check, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = check()
            if value:
                return value
            time.sleep(0.5)
        self.fail(f"{what}: not within {timeout} s; ota.log: {self.log_lines()}")

    def update_to(self, installer_bytes):
        """The installed app, running under its own display, updated to a release whose installer
        is installer_bytes. Returns the ota.log lines once the hand-over has ended and the
        console address of the copy it started."""
        release = {"id": 7, "version": "9.9.9", "platform": "", "channel": "", "title": "新版本",
                   "changelog": "- 修复", "file_name": "TOVRA_9.9.9_x64-setup.exe",
                   "file_size": len(installer_bytes), "sha256": hashlib.sha256(installer_bytes).hexdigest(),
                   "force_update": False, "published": True, "download_url": ""}
        with DemoPlatform(releases=[release], files={release["file_name"]: installer_bytes}) as demo:
            app = subprocess.Popen([WINE_RUN, self.install_dir + r"\tovra.exe"],
                                   env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: app.poll() is None and app.kill())
            url = self.wait("the window address", lambda: self.urls() and self.urls()[0])
            # The window's ticket buys a session, as the page's does.
            _, port, ticket = parse_console_line("console: " + url)
            secret = open_session(port, ticket)
            config = invoke(port, secret, "get_config")["ok"]
            config.update(apiBase=demo.base + "/", bypassProxy=True)
            self.assertIn("ok", invoke(port, secret, "save_client_config", {"config": config}))
            answer = invoke(port, secret, "apply_app_update", timeout=120)
            self.assertIn("9.9.9", answer.get("ok", ""), answer)
            self.assertEqual(app.wait(timeout=60), 0, "the app exits for the hand-over")
            self.wait("the hand-over's end", lambda: any(
                line.endswith(("OTA done", "previous copy was relaunched")) for line in self.log_lines()), 240)
            lines = self.log_lines()
            relaunched = self.wait("the relaunched copy's window", lambda: len(self.urls()) >= 2 and self.urls()[1])
        _, new_port, new_ticket = parse_console_line("console: " + relaunched)
        new_secret = open_session(new_port, new_ticket)
        self.assertNotEqual(new_secret, secret, "a new run of the app")
        self.assertIn("ok", invoke(new_port, new_secret, "get_app_version"))
        # The relaunched copy is no child of this test: asked to end as Windows would ask it.
        subprocess.run([WINE_RUN, "taskkill", "/im", "tovra.exe"], env=self.env, capture_output=True)
        def console_gone():
            try:
                socket.create_connection(("127.0.0.1", int(new_port)), timeout=1).close()
                return False
            except OSError:
                return True
        self.wait("the relaunched copy's end", console_gone, 60)
        return lines

    def check_children_had_no_window(self, at_least):
        with open(self.trace, encoding="utf-8") as f:
            children = [line.split(" ", 1) for line in f if line.strip()]
        programs = [program.strip().lower() for _, program in children]
        for name in at_least:
            self.assertTrue(any(p.endswith(name) for p in programs), f"{name} not among {programs}")
        for flags, program in children:
            self.assertTrue(int(flags, 16) & CREATE_NO_WINDOW, f"{program.strip()} started with {flags}")

    def message_of(self, lines):
        """The log's lines without their time stamps."""
        return [line.split("] ", 1)[1] if line.startswith("[") else line for line in lines]

    def test_update_over_the_running_copy_relaunches_the_new_one(self):
        with open(self.installer, "rb") as f:
            lines = self.message_of(self.update_to(f.read()))
        self.assertTrue(lines[0].startswith("parent scheduled OTA script="), lines)
        for wanted in ("running silent installer", "installer exit=0", "OTA done"):
            self.assertIn(wanted, lines)
        self.assertTrue(any(line.startswith("relaunch ok pid=") for line in lines), lines)
        self.check_children_had_no_window(["record-url.exe", "tovra-handover.exe",
                                           "tovra_9.9.9_x64-setup.exe", "tovra.exe"])

    def test_failing_installer_relaunches_the_old_copy_and_says_not_installed(self):
        with open(os.path.join(self.unix_dir, "tovra.exe"), "rb") as f:
            old = f.read()
        with open(os.path.join(WIN_BIN, "failing-installer.exe"), "rb") as f:
            lines = self.message_of(self.update_to(f.read()))
        self.assertIn("installer exit=2", lines)
        self.assertIn("installer failed: exit=2", lines)
        self.assertEqual(lines[-1], "ERROR update not installed; the previous copy was relaunched")
        self.assertNotIn("OTA done", lines)
        with open(os.path.join(self.unix_dir, "tovra.exe"), "rb") as f:
            self.assertEqual(f.read(), old, "the old copy is the one relaunched")


if __name__ == "__main__":
    unittest.main()
