"""The demo platform program on a free loopback port, for scripted checks."""
import json
import os
import socket
import subprocess
import tempfile
import time

from cli_host import bin_dir
from loopback import free_port


class DemoPlatform:
    def __init__(self, announcements=(), releases=(), files=None, frps_port=None):
        self._tmp = tempfile.TemporaryDirectory(prefix="tovra-demo-")
        data = os.path.join(self._tmp.name, "data.json")
        with open(data, "w", encoding="utf-8") as f:
            json.dump({"announcements": list(announcements), "releases": list(releases)}, f)
        self.files_dir = os.path.join(self._tmp.name, "files")
        os.makedirs(self.files_dir)
        for name, content in (files or {}).items():
            with open(os.path.join(self.files_dir, name), "wb") as f:
                f.write(content)
        self.port = free_port()
        self.frps_port = frps_port if frps_port is not None else free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(
            [os.path.join(bin_dir(), "tovra-demo-platform"), "--listen", f"127.0.0.1:{self.port}",
             "--frps-port", str(self.frps_port), "--data", data, "--files", self.files_dir],
            stdout=subprocess.DEVNULL)
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("demo platform did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
