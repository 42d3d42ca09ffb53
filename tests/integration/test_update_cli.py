"""A whole update as a user meets it: the platform offers a newer release, the app downloads and
verifies it, stops frpc, exits, and the hand-over installs and relaunches the new copy."""
import hashlib
import os
import shutil
import queue
import tempfile
import time
import unittest

from cli_host import CliHost, bin_dir
from demo_platform import DemoPlatform, free_port


def wait_for(predicate, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:  # a zombie left for its parent counts as gone
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def write_tool(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


class UpdateEndToEnd(unittest.TestCase):
    def run_update(self, file_name, installer, env=None):
        """One whole update of a copy of tovra-cli from a release named file_name. Returns the
        work folder, the copy's path and the hand-over log's text once the script has ended."""
        work = tempfile.mkdtemp(prefix="tovra-update-")
        self.addCleanup(shutil.rmtree, work, True)
        app_dir = os.path.join(work, "app")
        os.makedirs(app_dir)
        app = os.path.join(app_dir, "tovra-cli")
        shutil.copy2(os.path.join(bin_dir(), "tovra-cli"), app)
        # The stand-in beside the copy is found before any other frpc.
        shutil.copy2(os.path.join(bin_dir(), "frpc-standin"), os.path.join(app_dir, "frpc"))
        release = {"id": 7, "version": "9.9.9", "platform": "", "channel": "",
                   "title": "新版本", "changelog": "- 修复", "file_name": file_name,
                   "file_size": len(installer), "sha256": hashlib.sha256(installer).hexdigest(),
                   "force_update": False, "published": True, "download_url": ""}
        tmpdir = os.path.join(work, "tmp")
        os.makedirs(tmpdir)
        # The update folder lives in the user's private runtime folder, not the shared temp one.
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime)
        os.chmod(runtime, 0o700)
        host_env = {"TMPDIR": tmpdir, "XDG_RUNTIME_DIR": runtime}
        host_env.update(env or {})
        with DemoPlatform(releases=[release], files={file_name: installer}) as demo, \
                CliHost(env=host_env, executable=app) as host:
            config = host.ok("get_config")
            config.update(apiBase=demo.base, serverAddr="127.0.0.1", serverPort=demo.frps_port,
                          webPort=free_port())
            config["proxies"][0].update(enabled=True, remotePort=free_port())
            host.ok("save_client_config", {"config": config})
            check = host.ok("check_app_update")
            self.assertTrue(check["updateAvailable"])
            self.assertEqual(check["latest"]["version"], "9.9.9")

            status = host.ok("start_engine", {"config": config})
            frpc_pid = status["pid"]
            self.assertTrue(pid_alive(frpc_pid))

            log_path = os.path.join(runtime, "tovra-ota", "ota.log")
            answer = host.ok("apply_app_update", timeout=60)
            # The message names the log where it really is on this system.
            self.assertEqual(answer, f"正在安装 9.9.9，应用将退出并自动重启（日志 {log_path}）")
            # Events are written in batches beside the answers, so the last ones may follow it.
            stages = []
            deadline = time.time() + 10
            while stages[-1:] != [("install", 100)] and time.time() < deadline:
                try:
                    e = host.events.get(timeout=max(0.1, deadline - time.time()))
                except queue.Empty:
                    break
                if e["event"] == "ota-progress":
                    stages.append((e["payload"]["stage"], e["payload"]["percent"]))
            self.assertEqual(stages[0], ("download", 0))
            self.assertEqual(stages[-2:], [("verify", 100), ("install", 100)])
            self.assertFalse(pid_alive(frpc_pid), "frpc is stopped before the hand-over")

            self.assertEqual(host.proc.wait(timeout=10), 0, "the app exits by itself")
            self.assertEqual(os.stat(os.path.join(runtime, "tovra-ota")).st_mode & 0o777, 0o700)
            self.assertFalse(os.path.exists(os.path.join(tmpdir, "tovra-ota")))
            with open(os.path.join(runtime, "tovra-ota", file_name), "rb") as f:
                self.assertEqual(f.read(), installer, "saved under the release's own name")

            def log_text():
                with open(log_path, encoding="utf-8") as f:
                    return f.read()
            self.assertTrue(wait_for(lambda: "OTA done" in log_text() or
                                     "ERROR update not installed" in log_text(), 40))
            return work, app, log_text()

    def test_install_and_relaunch(self):
        marker = tempfile.mktemp(prefix="tovra-relaunched-")
        self.addCleanup(lambda: os.path.exists(marker) and os.remove(marker))
        # The installer puts a marked copy in place of the app; the copy records its start.
        installer = ("#!/bin/sh\n"
                     "cat > \"$TOVRA_PREFERRED_APP\" <<'APP'\n"
                     "#!/bin/sh\n"
                     f"echo marked-9.9.9 > '{marker}'\n"
                     "APP\n"
                     "chmod +x \"$TOVRA_PREFERRED_APP\"\n").encode()
        _, app, log = self.run_update("tovra-setup.sh", installer)
        self.assertTrue(wait_for(lambda: os.path.exists(marker), 40), "new copy relaunched")
        with open(marker) as f:
            self.assertEqual(f.read().strip(), "marked-9.9.9")
        for step in ["parent scheduled OTA script=", "OTA start pid=", "setup=", "preferredApp=",
                     "running silent installer", "installer exit=0", "resolved app=" + app,
                     "relaunch attempt #1", "OTA done"]:
            self.assertIn(step, log)

    def test_deb_goes_to_the_package_tools_and_a_refusal_is_no_success(self):
        """A .deb release for a packaged copy reaches apt-get under its own name; when the
        package tools refuse it, the copy there is relaunched and nothing claims success."""
        package = b"!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n"
        for apt_exit in (0, 100):
            with self.subTest(apt_exit=apt_exit):
                fake = tempfile.mkdtemp(prefix="tovra-fake-tools-")
                self.addCleanup(shutil.rmtree, fake, True)
                calls = os.path.join(fake, "calls")
                # The package tools as the script meets them on a packaged install: the copy
                # belongs to the package, rights are granted, apt-get records what it was given.
                write_tool(fake, "dpkg-query", 'echo "tovra: $2"')
                write_tool(fake, "pkexec", 'exec "$@"')
                write_tool(fake, "apt-get", f'echo "$*" >> \'{calls}\'; exit {apt_exit}')
                path = fake + os.pathsep + os.environ.get("PATH", "")
                work, _, log = self.run_update("tovra_9.9.9_amd64.deb", package,
                                               env={"PATH": path})
                with open(calls) as f:
                    self.assertEqual(f.read(), "install -y " + os.path.join(
                        work, "runtime", "tovra-ota", "tovra_9.9.9_amd64.deb") + "\n")
                self.assertIn("installing package through apt-get", log)
                self.assertIn(f"installer exit={apt_exit}", log)
                self.assertIn("relaunch attempt #1", log)
                self.assertNotIn("cannot run", log)
                if apt_exit == 0:
                    self.assertIn("OTA done", log)
                else:
                    self.assertIn("installer failed: exit=100", log)
                    self.assertNotIn("OTA done", log)


if __name__ == "__main__":
    unittest.main()
