"""The per-user NSIS installer under Wine: silent install without administrator rights into
%LOCALAPPDATA%\\Programs\\TOVRA, the installed tovra-cli.exe answers, and the silent uninstall
removes the files, the uninstall key and the autostart value."""
import glob
import http.client
import os
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
BUILD = os.environ.get("TOVRA_WINDOWS_BUILD_DIR", os.path.join(ROOT, "build", "windows"))
WINE_RUN = os.path.join(ROOT, "cmake", "wine-run.sh")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TOVRA"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def wine(*args, stdin=None, timeout=180):
    return subprocess.run([WINE_RUN, *args], input=stdin, capture_output=True, timeout=timeout)


def reg_has(key, value=None):
    args = ["reg", "query", key] + (["/v", value] if value else [])
    return wine(*args).returncode == 0


def unix_path(windows_path):
    out = subprocess.run(["winepath", "-u", windows_path], capture_output=True, text=True,
                         env=dict(os.environ, WINEPREFIX=os.environ.get(
                             "WINEPREFIX", os.path.join(ROOT, "build", "windows", "wine")),
                             WINEDEBUG="-all"))
    return out.stdout.strip()


class Installer(unittest.TestCase):
    def test_silent_install_answer_and_silent_uninstall(self):
        installers = glob.glob(os.path.join(BUILD, "TOVRA_*_x64-setup.exe"))
        if not installers:
            self.skipTest("no installer built (target installer)")
        installer = installers[0]
        self.assertRegex(os.path.basename(installer), r"^TOVRA_\d+\.\d+\.\d+_x64-setup\.exe$")

        local = wine("cmd", "/c", "echo %LOCALAPPDATA%").stdout.decode().strip()
        install_dir = local + r"\Programs\TOVRA"
        unix_dir = unix_path(install_dir)
        self.assertTrue(unix_dir, "winepath gave nothing")

        self.assertEqual(wine(installer, "/S").returncode, 0)
        for name in ("tovra-cli.exe", "frpc.exe", "frpc-LICENSE.txt", "uninstall.exe"):
            self.assertTrue(os.path.isfile(os.path.join(unix_dir, name)), name)
        self.assertTrue(reg_has(UNINSTALL_KEY, "UninstallString"))
        menu = wine("cmd", "/c", "echo %APPDATA%").stdout.decode().strip()
        self.assertTrue(glob.glob(os.path.join(
            unix_path(menu + r"\Microsoft\Windows\Start Menu\Programs\TOVRA"), "*.lnk")))

        if os.path.exists(os.path.join(BUILD, "bin", "tovra.exe")):
            self.check_installed_desktop_app(install_dir, unix_dir)

        # The installed program answers, and registers itself to start at log-on.
        out = wine(install_dir + r"\tovra-cli.exe",
                   stdin=b'{"cmd":"get_app_version"}\n{"cmd":"set_autostart_enabled","args":{"enabled":true}}\n').stdout
        lines = out.decode().splitlines()
        self.assertTrue(lines[0].startswith('{"ok":"'), out)
        self.assertEqual(lines[1], '{"ok":null}', out)
        self.assertTrue(reg_has(RUN_KEY, "TOVRA"))

        self.assertEqual(wine(install_dir + r"\uninstall.exe", "/S").returncode, 0)
        # The uninstaller runs from a copy of itself in the temporary folder and returns at once.
        deadline = time.time() + 60
        while os.path.exists(unix_dir) and time.time() < deadline:
            time.sleep(0.5)
        self.assertFalse(os.path.exists(unix_dir), os.listdir(unix_dir) if os.path.exists(unix_dir) else "")
        self.assertFalse(reg_has(UNINSTALL_KEY))
        self.assertFalse(reg_has(RUN_KEY, "TOVRA"))

    def check_installed_desktop_app(self, install_dir, unix_dir):
        """tovra.exe and its page are installed, the Start menu starts it, and it runs from there:
        its console serves the installed page."""
        self.assertTrue(os.path.isfile(os.path.join(unix_dir, "tovra.exe")))
        # A Wine server started by the earlier command-line tests, with no display, would serve the
        # app without one: no tray and no window. It starts afresh under this test's display.
        subprocess.run(["wineserver", "-k"], capture_output=True)
        subprocess.run(["wineserver", "-w"], capture_output=True)
        self.assertTrue(os.path.isfile(os.path.join(unix_dir, "ui", "index.html")))
        with tempfile.TemporaryDirectory(prefix="tovra-installed-") as tmp:
            urls = os.path.join(tmp, "urls.txt")
            env = dict(os.environ, TOVRA_DATA_HOME="Z:" + tmp.replace("/", "\\"),
                       TOVRA_OPEN_WITH="Z:" + os.path.join(BUILD, "bin", "record-url.exe").replace("/", "\\"),
                       TOVRA_URL_FILE="Z:" + urls.replace("/", "\\"))
            app = subprocess.Popen(["xvfb-run", "-a", WINE_RUN, install_dir + r"\tovra.exe"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.time() + 120
                def recorded():
                    if not os.path.exists(urls):
                        return ""
                    with open(urls, encoding="utf-8") as f:
                        return f.read().strip()
                while not recorded() and time.time() < deadline:
                    time.sleep(0.5)
                url = recorded().split()[0]
                port = url.split(":")[2].split("/")[0]
                conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=20)
                conn.request("GET", "/", headers={"Host": f"127.0.0.1:{port}"})
                res = conn.getresponse()
                with open(os.path.join(unix_dir, "ui", "index.html"), "rb") as f:
                    self.assertEqual((res.status, res.read()), (200, f.read()))
                conn.close()
            finally:
                wine("taskkill", "/im", "tovra.exe")
                app.wait(timeout=60)


if __name__ == "__main__":
    unittest.main()
