"""The time from frps listening again to the tunnel carrying bytes, after frps was down for 5, 20
and 60 s: TOVRA (tovra-cli driving the real frpc) against the bare frpc run with the frpc.toml
TOVRA wrote, one after the other in one run, against the same real frps on loopback.

Prints `reconnect_tovra_ms_down<N>` and `reconnect_bare_frpc_ms_down<N>` lines.
  BENCH_RECONNECT_DOWNS   outage lengths in seconds, comma-separated (default 5,20,60)
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from loopback import EchoServer, free_port  # noqa: E402

BIN = os.environ.get("TOVRA_BIN_DIR", os.path.join(ROOT, "build", "bin"))
FRP = os.environ.get("TOVRA_FRP_BIN_DIR", os.path.join(ROOT, "build", "frp", "bin"))
DOWNS = [int(s) for s in os.environ.get("BENCH_RECONNECT_DOWNS", "5,20,60").split(",")]
TOKEN = "bench-token"


class Frps:
    def __init__(self, tmp):
        self.port = free_port()
        self.toml = os.path.join(tmp, "frps.toml")
        with open(self.toml, "w") as f:
            f.write(f'bindAddr = "127.0.0.1"\nbindPort = {self.port}\n'
                    f'proxyBindAddr = "127.0.0.1"\nauth.token = "{TOKEN}"\n')
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([os.path.join(FRP, "frps"), "-c", self.toml],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The moment a connection is accepted again is when "frps is back" counts from.
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.05).close()
                return time.monotonic()
            except OSError:
                time.sleep(0.002)

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None


def carries(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.settimeout(0.5)
            s.sendall(b"ping")
            return s.recv(16) == b"PING"
    except OSError:
        return False


def wait_carries(port, limit=120):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if carries(port):
            return time.monotonic()
        time.sleep(0.01)
    raise RuntimeError(f"the tunnel on {port} never carried bytes again")


def outage(frps, remote, down):
    """frps goes away for `down` seconds; milliseconds from its return to bytes through."""
    wait_carries(remote)
    frps.stop()
    time.sleep(down)
    back = frps.start()
    return (wait_carries(remote) - back) * 1000


class Tovra:
    """tovra-cli's line protocol, with the real frpc beside it (found there first)."""

    def __init__(self, tmp):
        app = os.path.join(tmp, "tovra-cli")
        shutil.copy2(os.path.join(BIN, "tovra-cli"), app)
        os.symlink(os.path.join(FRP, "frpc"), os.path.join(tmp, "frpc"))
        self.data = os.path.join(tmp, "data")
        env = dict(os.environ, TOVRA_DATA_HOME=self.data)
        self.proc = subprocess.Popen([app], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.answers = []
        self.got = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            msg = json.loads(raw)
            if "event" in msg:
                continue
            with self.got:
                self.answers.append(msg)
                self.got.notify_all()

    def call(self, cmd, args=None):
        with self.got:
            n = len(self.answers)
            self.proc.stdin.write((json.dumps({"cmd": cmd, "args": args or {}}) + "\n").encode())
            self.proc.stdin.flush()
            self.got.wait_for(lambda: len(self.answers) > n, timeout=60)
            msg = self.answers[n]
        if "err" in msg:
            raise RuntimeError(f"{cmd}: {msg['err']}")
        return msg["ok"]

    def toml_path(self):
        return os.path.join(self.data, "com.molvek.tovra", "frpc.toml")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def main():
    tmp = tempfile.mkdtemp(prefix="tovra-bench-reconnect-")
    echo = EchoServer()
    frps = Frps(tmp)
    frps.start()
    remote = free_port()
    tovra = Tovra(tmp)
    try:
        config = tovra.call("get_config")
        config.update({
            # No operator's platform: a closed port refuses the lease confirmations at once.
            "apiBase": f"http://127.0.0.1:{free_port()}",
            "serverAddr": "127.0.0.1", "serverPort": frps.port, "token": TOKEN,
            "webPort": free_port(),
            "proxies": [{"name": "bench", "type": "tcp", "localIp": "127.0.0.1",
                         "localPort": echo.port, "remotePort": remote, "leaseId": "",
                         "enabled": True, "remark": ""}],
        })
        tovra.call("start_engine", {"config": config})
        tovra_ms = {down: outage(frps, remote, down) for down in DOWNS}
        with open(tovra.toml_path()) as f:
            toml = f.read()
        tovra.call("stop_engine")
    finally:
        tovra.close()

    # The very file TOVRA ran frpc with; its admin credentials come from the environment.
    bare_toml = os.path.join(tmp, "frpc.toml")
    with open(bare_toml, "w") as f:
        f.write(toml)
    env = dict(os.environ, TOVRA_FRPC_ADMIN_USER="bench", TOVRA_FRPC_ADMIN_PASSWORD="bench")
    bare = subprocess.Popen([os.path.join(FRP, "frpc"), "-c", bare_toml], cwd=tmp, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        bare_ms = {down: outage(frps, remote, down) for down in DOWNS}
    finally:
        bare.kill()
        bare.wait()
        frps.stop()
    for down in DOWNS:
        print(f"reconnect_tovra_ms_down{down} {tovra_ms[down]:.0f}")
        print(f"reconnect_bare_frpc_ms_down{down} {bare_ms[down]:.0f}")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
