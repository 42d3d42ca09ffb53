#!/usr/bin/env python3
"""Loopback ports for the scripts.

  ports.py pick PORT...   prints, for each PORT, PORT itself when 127.0.0.1:PORT is free, else a
                          free port the system hands out (one per line, in order).
  ports.py hold PORT...   listens on 127.0.0.1:PORT for each PORT until stopped (SIGTERM/SIGINT),
                          closing every connection at once, so a program that still expects its
                          own server on one of them fails instead of waiting. Prints "holding"
                          with the ports once they are held; a port some other program already
                          holds is reported and stays taken all the same.
"""
import selectors
import signal
import socket
import sys


def is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def any_free(taken):
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in taken:
            return port


def pick(ports):
    chosen = []
    for port in ports:
        chosen.append(port if port not in chosen and is_free(port) else any_free(chosen))
    for port in chosen:
        print(port)


def hold(ports):
    sel = selectors.DefaultSelector()
    held = []
    for port in ports:
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError as e:
            print(f"ports: 127.0.0.1:{port} is already taken by another program ({e.strerror})",
                  flush=True)
            s.close()
            continue
        s.listen(16)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        held.append(port)
    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(True))
    print("holding", " ".join(map(str, held)), flush=True)
    while not stop:
        for key, _ in sel.select(timeout=0.5):
            try:
                conn, _ = key.fileobj.accept()
                conn.close()
            except OSError:
                pass


def main(argv):
    if len(argv) < 3 or argv[1] not in ("pick", "hold"):
        sys.exit(__doc__)
    try:
        ports = [int(p) for p in argv[2:]]
    except ValueError:
        sys.exit(__doc__)
    (pick if argv[1] == "pick" else hold)(ports)


if __name__ == "__main__":
    main(sys.argv)
