"""Loopback helpers shared by the scripted checks: free ports, listeners, waiting for a listener,
and a local service that echoes what it receives."""
import socket
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
