"""Runs the installed user service's command against a real frps on loopback until a tunnel
carries bytes, then stops it the way systemd does (SIGTERM) and expects exit code 0.

usage: service_check.py <frps> <unit file> <data home>
"""
import json
import os
import queue
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from loopback import EchoServer, free_port, wait_port  # noqa: E402


def exec_start(unit):
    with open(unit, encoding="utf-8") as f:
        for line in f:
            if line.startswith("ExecStart="):
                return shlex.split(line[len("ExecStart="):])
    raise SystemExit(f"no ExecStart in {unit}")


def echo_server():
    return EchoServer(transform=lambda data: data[::-1]).port


def main():
    frps_bin, unit, data_home = sys.argv[1:4]
    work = os.path.join(data_home, "..", "frps")
    os.makedirs(work, exist_ok=True)
    frps_port, remote_port = free_port(), free_port()
    token = "loopback-test-" + os.urandom(6).hex()
    frps_toml = os.path.join(work, "frps.toml")
    with open(frps_toml, "w") as f:
        f.write(f'bindAddr = "127.0.0.1"\nbindPort = {frps_port}\n'
                f'proxyBindAddr = "127.0.0.1"\nauth.token = "{token}"\n')
    frps = subprocess.Popen([frps_bin, "-c", frps_toml], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_port(frps_port)
        local_port = echo_server()
        data_dir = os.path.join(data_home, "com.molvek.tovra")
        os.makedirs(data_dir, exist_ok=True)
        config = {
            "serverAddr": "127.0.0.1", "serverPort": frps_port, "token": token,
            "webPort": free_port(), "apiBase": f"http://127.0.0.1:{free_port()}",
            "proxies": [{"name": "echo", "type": "tcp", "localIp": "127.0.0.1",
                         "localPort": local_port, "remotePort": remote_port, "leaseId": "",
                         "enabled": True, "remark": ""}],
        }
        with open(os.path.join(data_dir, "client-config.json"), "w") as f:
            json.dump(config, f)

        command = exec_start(unit)
        env = dict(os.environ, XDG_DATA_HOME=data_home)
        service = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=env)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l.decode("utf-8", "replace").rstrip())
                                         for l in service.stderr], daemon=True).start()
        seen = []
        deadline = time.time() + 60
        while not any("start proxy success" in l for l in seen):
            try:
                seen.append(lines.get(timeout=0.5))
                print("  service:", seen[-1])
            except queue.Empty:
                if service.poll() is not None:
                    raise SystemExit(f"the service ended with {service.returncode}")
                if time.time() > deadline:
                    raise SystemExit("the tunnel did not come up")
        if not any(l.startswith("  bin=") and l.endswith("/lib/tovra/frpc") for l in seen):
            raise SystemExit("the service did not run the packaged frpc")

        wait_port(remote_port)
        payload = b"bytes through the packaged frpc"
        with socket.create_connection(("127.0.0.1", remote_port), timeout=10) as c:
            # frp closes both ways on a half-close, so read back the known length instead.
            c.sendall(payload)
            got = b""
            while len(got) < len(payload) and (chunk := c.recv(4096)):
                got += chunk
        if got != payload[::-1]:
            raise SystemExit(f"the tunnel returned {got!r}")
        print(f"  {len(payload)} bytes went through 127.0.0.1:{remote_port} and back")

        service.send_signal(signal.SIGTERM)
        code = service.wait(timeout=30)
        if code != 0:
            raise SystemExit(f"the service ended with {code} on SIGTERM")
        print("  SIGTERM: exit code 0")
    finally:
        frps.terminate()
        frps.wait(timeout=10)


if __name__ == "__main__":
    main()
