"""The per-user NSIS installer of the release build under Wine: silent install without
administrator rights into %LOCALAPPDATA%\\Programs\\TOVRA, binaries that carry nothing of the build
machine's folders, the installed tovra-cli.exe answers, a removed frpc.exe is told as missing, an
install over a running tovra.exe closes it first, and the silent uninstall removes the files, the
uninstall key and the autostart value but keeps the user's data."""
import glob
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from prerequisite import missing  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
BUILD = os.environ.get("TOVRA_WINDOWS_BUILD_DIR", os.path.join(ROOT, "build", "windows"))
# The installer ships the release build (the windows-release preset); the test helpers come from
# the test build.
RELEASE = os.environ.get("TOVRA_WINDOWS_RELEASE_DIR", os.path.join(ROOT, "build", "windows-release"))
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
        installers = glob.glob(os.path.join(RELEASE, "TOVRA_*_x64-setup.exe"))
        if not installers:
            missing("no release installer built (windows-release, target installer)")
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

        self.check_no_build_paths(unix_dir)
        if os.path.exists(os.path.join(RELEASE, "bin", "tovra.exe")):
            self.assertTrue(os.path.isfile(os.path.join(unix_dir, "tovra-handover.exe")))
            self.check_installed_desktop_app(install_dir, unix_dir, installer)

        # The installed program answers, and registers itself to start at log-on.
        out = wine(install_dir + r"\tovra-cli.exe",
                   stdin=b'{"cmd":"get_app_version"}\n{"cmd":"set_autostart_enabled","args":{"enabled":true}}\n').stdout
        lines = out.decode().splitlines()
        self.assertTrue(lines[0].startswith('{"ok":"'), out)
        self.assertEqual(lines[1], '{"ok":null}', out)
        self.assertTrue(reg_has(RUN_KEY, "TOVRA"))
        self.check_frpc_missing(install_dir, unix_dir)

        # The user's data (tunnels, API token) outlives a silent uninstall.
        roaming = unix_path(wine("cmd", "/c", "echo %APPDATA%").stdout.decode().strip())
        data_file = os.path.join(roaming, "com.molvek.tovra", "client-config.json")
        had_data = os.path.exists(data_file)
        if not had_data:
            os.makedirs(os.path.dirname(data_file), exist_ok=True)
            with open(data_file, "w") as f:
                f.write("{}")
        self.assertEqual(wine(install_dir + r"\uninstall.exe", "/S").returncode, 0)
        # The uninstaller runs from a copy of itself in the temporary folder and returns at once.
        deadline = time.time() + 60
        while os.path.exists(unix_dir) and time.time() < deadline:
            time.sleep(0.5)
        self.assertFalse(os.path.exists(unix_dir), os.listdir(unix_dir) if os.path.exists(unix_dir) else "")
        self.assertFalse(reg_has(UNINSTALL_KEY))
        self.assertFalse(reg_has(RUN_KEY, "TOVRA"))
        self.assertTrue(os.path.exists(data_file), "a silent uninstall keeps the user's data")
        if not had_data:
            shutil.rmtree(os.path.dirname(data_file), ignore_errors=True)

    def test_uninstall_asks_before_removing_the_users_data(self):
        """An uninstall by hand asks whether the user's data goes too; "Yes" removes the data
        folder (the browser profile in it) and the app's registry key."""
        installers = glob.glob(os.path.join(RELEASE, "TOVRA_*_x64-setup.exe"))
        if not installers:
            missing("no release installer built (windows-release, target installer)")
        for tool in ("Xvfb", "xdotool"):
            if shutil.which(tool) is None:
                missing(f"{tool} is not installed")
        self.assertEqual(wine(installers[0], "/S").returncode, 0)
        local = wine("cmd", "/c", "echo %LOCALAPPDATA%").stdout.decode().strip()
        unix_dir = unix_path(local + r"\Programs\TOVRA")
        roaming = unix_path(wine("cmd", "/c", "echo %APPDATA%").stdout.decode().strip())
        data_dir = os.path.join(roaming, "com.molvek.tovra")
        os.makedirs(os.path.join(data_dir, "browser"), exist_ok=True)
        with open(os.path.join(data_dir, "client-config.json"), "w") as f:
            f.write("{}")
        self.assertEqual(wine("reg", "add", r"HKCU\Software\molvek\TOVRA\tray", "/v", "closeNoticeShown",
                              "/d", "true", "/f").returncode, 0)

        sys.path.insert(0, HERE)
        from test_desktop_exe import Display  # noqa: E402
        # The uninstaller's windows need a Wine server started under the display.
        subprocess.run(["wineserver", "-k"], capture_output=True)
        subprocess.run(["wineserver", "-w"], capture_output=True)
        # Last: no later test gets a Wine server whose display is gone.
        self.addCleanup(lambda: subprocess.run(["wineserver", "-k"], capture_output=True))
        display = Display()
        self.addCleanup(display.close)
        env = dict(display.env, LANG="en_US.UTF-8", LC_ALL="C.UTF-8")
        subprocess.Popen([WINE_RUN, local + r"\Programs\TOVRA\uninstall.exe"], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def window(name):
            out = subprocess.run(["xdotool", "search", "--name", name], env=env, capture_output=True,
                                 text=True).stdout.split()
            return out[-1] if out else None

        def wait(what, check, timeout=90):
            deadline = time.time() + timeout
            while time.time() < deadline:
                value = check()
                if value:
                    return value
                time.sleep(0.5)
            self.fail(f"{what}: not within {timeout} s")

        page = wait("the uninstaller", lambda: window("^TOVRA Uninstall: Confirmation$"))
        subprocess.run(["xdotool", "key", "--window", page, "Return"], env=env)
        question = wait("the question about the data", lambda: window("^TOVRA Uninstall$"))
        self.assertTrue(os.path.isdir(data_dir), "nothing of the data goes before the answer")
        subprocess.run(["xdotool", "key", "--window", question, "y"], env=env)
        wait("the data removed", lambda: not os.path.exists(data_dir))
        wait("the program removed", lambda: not os.path.exists(unix_dir))
        self.assertFalse(reg_has(r"HKCU\Software\molvek\TOVRA"))
        done = wait("the last page", lambda: window("^TOVRA Uninstall: Completed$"))
        subprocess.run(["xdotool", "key", "--window", done, "Return"], env=env)

    def check_no_build_paths(self, unix_dir):
        """No installed binary names the folder it was built in: a shipped program must not look
        there for anything, and a user reading it learns nothing of the build machine."""
        forms = set()
        for path in (ROOT, os.path.realpath(ROOT)):
            for text in (path, path.replace("/", "\\"), "Z:" + path.replace("/", "\\")):
                forms.add(text.encode())
                forms.add(text.encode("utf-16-le"))
        checked = 0
        for name in os.listdir(unix_dir):
            if not name.lower().endswith((".exe", ".dll")):
                continue
            with open(os.path.join(unix_dir, name), "rb") as f:
                data = f.read()
            checked += 1
            for form in forms:
                self.assertNotIn(form, data, f"{name} contains {form!r}")
        self.assertGreaterEqual(checked, 3)

    def check_frpc_missing(self, install_dir, unix_dir):
        """frpc.exe gone (an antivirus took it): the explained frpc-missing cause, naming the
        installed folder and nothing outside it."""
        frpc = os.path.join(unix_dir, "frpc.exe")
        kept = frpc + ".kept"
        os.rename(frpc, kept)
        try:
            out = wine(install_dir + r"\tovra-cli.exe", stdin=b'{"cmd":"resolve_frpc_path"}\n').stdout
            answer = json.loads(out.decode().splitlines()[0])
        finally:
            os.rename(kept, frpc)
        self.assertEqual(answer.get("cause"), "frpc-missing", answer)
        tried = answer["err"].split("\n")[1:]
        self.assertIn(install_dir + r"\frpc.exe", tried)
        for candidate in tried:
            self.assertTrue(candidate.lower().startswith(install_dir.lower()), candidate)

    def check_installed_desktop_app(self, install_dir, unix_dir, installer):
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
                # Installing again over the running copy closes it first and upgrades in place.
                self.assertEqual(wine(installer, "/S").returncode, 0)
                self.assertEqual(app.wait(timeout=60), 0, "the running copy was closed")
                self.assertTrue(os.path.isfile(os.path.join(unix_dir, "tovra.exe")))
            finally:
                if app.poll() is None:
                    wine("taskkill", "/im", "tovra.exe")
                    app.wait(timeout=60)


if __name__ == "__main__":
    unittest.main()
