"""A tovra-cli child process with its own data folder, spoken to one JSON line at a time."""
import functools
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading


def bin_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("TOVRA_BIN_DIR", os.path.join(here, "..", "..", "build", "bin"))


@functools.lru_cache(maxsize=None)
def build_version():
    """The version the build under test carries, as its tovra-cli --version says it."""
    out = subprocess.run([os.path.join(bin_dir(), "tovra-cli"), "--version"], capture_output=True,
                         text=True, check=True).stdout
    return out.split()[1]


def standin_app(folder):
    """tovra-cli placed in folder with the frpc stand-in beside it as frpc, so that host runs the
    stand-in (discovery looks beside the program first). Returns the program's path."""
    app = os.path.join(folder, "tovra-cli")
    for name, target in (("tovra-cli", app), ("frpc-standin", os.path.join(folder, "frpc"))):
        source = os.path.join(bin_dir(), name)
        try:
            os.link(source, target)
        except OSError:  # another file system
            shutil.copy2(source, target)
    return app


class CliHost:
    def __init__(self, data_home=None, env=None, executable=None, host_data_home=None):
        """executable: a path, or a whole command line (a Windows build under Wine);
        host_data_home: the data folder as the program names it, when that differs."""
        self._tmp = None
        if data_home is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="tovra-cli-")
            data_home = self._tmp.name
        self.data_home = data_home
        self.data_dir = os.path.join(data_home, "com.molvek.tovra")
        full_env = dict(os.environ)
        full_env["TOVRA_DATA_HOME"] = host_data_home or data_home
        full_env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        full_env.update(env or {})
        argv = executable if isinstance(executable, list) else [
            executable or os.path.join(bin_dir(), "tovra-cli")]
        self.proc = subprocess.Popen(
            argv,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=full_env)
        self.answers = queue.Queue()
        self.events = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            msg = json.loads(raw.decode("utf-8"))
            (self.events if "event" in msg else self.answers).put(msg)

    def send_raw(self, line, timeout=30):
        self.proc.stdin.write(line.encode("utf-8") + b"\n")
        self.proc.stdin.flush()
        return self.answers.get(timeout=timeout)

    def call(self, cmd, args=None, timeout=30):
        req = {"cmd": cmd}
        if args is not None:
            req["args"] = args
        return self.send_raw(json.dumps(req, ensure_ascii=False), timeout)

    def ok(self, cmd, args=None, timeout=30):
        answer = self.call(cmd, args, timeout)
        if "ok" not in answer:
            raise AssertionError(f"{cmd} failed: {answer}")
        return answer["ok"]

    def close(self, timeout=30):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        self.proc.stdout.close()
        if self._tmp:
            self._tmp.cleanup()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            try:
                self.close()
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        elif self._tmp:
            self._tmp.cleanup()
