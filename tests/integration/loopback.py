"""Loopback helpers shared by the scripted checks: free ports, listeners, waiting for a listener,
and a local service that echoes what it receives."""
import os
import random
import socket
import threading
import time

# Below this the ports of well-known services crowd; the picks stay above it.
PICK_FLOOR = 20000


def first_source_port():
    """Where the system's range for the source ports of outgoing connections begins."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_range(size=1):
    """size consecutive loopback ports that nothing listens on, picked at random below the source
    port range. Such a port is often handed to another program (frps, the demo platform) to listen
    on later; a port the system picked could meanwhile become the source port of a connection made
    by a test running beside, and then that listen fails."""
    floor, ceiling = PICK_FLOOR, first_source_port()
    # Runs side by side (the frp version matrix) each get their own band, so one cannot take the
    # ports another was handed before it listens on them.
    if band := os.environ.get("TOVRA_PORT_BAND"):
        floor, ceiling = (int(p) for p in band.split("-"))
    last_first = ceiling - size
    while True:
        first = random.randint(floor, last_first)
        try:
            for port in range(first, first + size):
                with socket.socket() as s:
                    s.bind(("127.0.0.1", port))
            return first
        except OSError:
            continue


def free_port():
    return free_range(1)


def listener(port=0, backlog=8):
    """A socket listening on 127.0.0.1:port (0: a free port the system picks); the caller closes it."""
    sock = socket.socket()
    try:
        sock.bind(("127.0.0.1", port))
        sock.listen(backlog)
    except OSError:
        sock.close()
        raise
    return sock


def port_of(sock):
    return sock.getsockname()[1]


def wait_port(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port}")


class EchoServer:
    """A local service on loopback that sends back what it receives, upper-cased unless told
    otherwise."""

    def __init__(self, transform=bytes.upper):
        self.sock = listener()
        self.port = port_of(self.sock)
        self.transform = transform
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                while data := conn.recv(4096):
                    conn.sendall(self.transform(data))

    def close(self):
        self.sock.close()
