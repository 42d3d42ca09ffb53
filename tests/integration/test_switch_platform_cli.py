"""A switch through tovra-cli against a platform that takes every request and never answers: it
turns back within the platform's time-out with its cause, and 取消 ends the wait at once. A port
change leases the new port before giving the old one back."""
import json
import os
import socket
import threading
import time
import unittest

from cli_host import CliHost
from demo_platform import DemoPlatform
from loopback import EchoServer, free_port

PLATFORM_TIMEOUT = 15


class SilentPlatform:
    """Accepts connections, reads what comes and never says a word."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def send(host, cmd, args=None):
    req = {"cmd": cmd} if args is None else {"cmd": cmd, "args": args}
    host.proc.stdin.write(json.dumps(req).encode("utf-8") + b"\n")
    host.proc.stdin.flush()


class SwitchAgainstPlatform(unittest.TestCase):
    def setUp(self):
        self.echo = EchoServer()
        self.addCleanup(self.echo.close)

    def saved_tunnel(self, host, api_base, remote_port):
        config = host.ok("get_config")
        config.update(apiBase=api_base, serverAddr="127.0.0.1", serverPort=free_port(),
                      webPort=free_port())
        config["proxies"] = [{"name": "echo", "type": "tcp", "localIp": "127.0.0.1",
                              "localPort": self.echo.port, "remotePort": remote_port,
                              "leaseId": "L1" if remote_port else "", "enabled": False,
                              "remark": ""}]
        host.ok("save_client_config", {"config": config})

    def stored(self, host):
        with open(os.path.join(host.data_dir, "client-config.json"), encoding="utf-8") as f:
            return json.load(f)

    def test_a_silent_platform_turns_the_switch_back_within_its_time_out(self):
        silent = SilentPlatform()
        self.addCleanup(silent.close)
        with CliHost() as host:
            self.saved_tunnel(host, f"http://127.0.0.1:{silent.port}", 0)
            began = time.monotonic()
            answer = host.call("set_tunnel_enabled", {"proxyIndex": 0, "enabled": True},
                               timeout=PLATFORM_TIMEOUT + 15)
            took = time.monotonic() - began
            self.assertEqual(answer.get("cause"), "timeout", answer)
            self.assertLess(took, PLATFORM_TIMEOUT + 3)
            self.assertFalse(self.stored(host)["proxies"][0]["enabled"])
            self.assertEqual(host.ok("get_engine_status")["status"], "stopped")

    def test_a_tunnel_with_its_port_is_switched_on_without_waiting_for_the_platform(self):
        # The platform hears of the lease beside frpc's start; its silence holds nothing back.
        silent = SilentPlatform()
        self.addCleanup(silent.close)
        with CliHost() as host:
            self.saved_tunnel(host, f"http://127.0.0.1:{silent.port}", free_port())
            answer = host.call("set_tunnel_enabled", {"proxyIndex": 0, "enabled": True},
                               timeout=PLATFORM_TIMEOUT + 15)
            self.assertIn("ok", answer)
            self.assertTrue(self.stored(host)["proxies"][0]["enabled"])
            self.assertNotEqual(host.ok("get_engine_status")["status"], "stopped")
            host.ok("stop_engine")

    def test_cancel_ends_a_waiting_switch_at_once(self):
        silent = SilentPlatform()
        self.addCleanup(silent.close)
        with CliHost() as host:
            # A tunnel without its port: the switch waits for the platform's lease.
            self.saved_tunnel(host, f"http://127.0.0.1:{silent.port}", 0)
            send(host, "set_tunnel_enabled", {"proxyIndex": 0, "enabled": True})
            time.sleep(1)
            began = time.monotonic()
            send(host, "cancel_tunnel_switch")
            switched = host.answers.get(timeout=10)
            self.assertLess(time.monotonic() - began, 3)
            self.assertIn("已取消", switched.get("err", ""), switched)
            self.assertEqual(host.answers.get(timeout=5), {"ok": None})
            self.assertFalse(self.stored(host)["proxies"][0]["enabled"])
            # The call-off was for that switch: the next one is not called off by it.
            self.saved_tunnel(host, f"http://127.0.0.1:{free_port()}", free_port())
            answer = host.call("set_tunnel_enabled", {"proxyIndex": 0, "enabled": True})
            self.assertNotEqual(answer.get("err"), "已取消", answer)
            host.ok("stop_engine")

    def test_a_new_port_is_leased_before_the_old_is_given_back(self):
        with DemoPlatform() as demo, CliHost() as host:
            self.saved_tunnel(host, demo.base, 0)
            config = host.ok("get_config")
            config, _ = host.ok("allocate_remote_port", {"config": config, "proxyIndex": 0})
            old = config["proxies"][0]
            changed = host.ok("change_tunnel_port", {"proxyIndex": 0})
            new = changed["proxies"][0]
            self.assertNotEqual(new["remotePort"], old["remotePort"])
            self.assertNotEqual(new["leaseId"], old["leaseId"])
            self.assertTrue(new["enabled"])
            self.assertEqual(self.stored(host)["proxies"][0], new)
            # The old port went back to the platform: the next lease gets it.
            again, wire = host.ok("allocate_remote_port", {"config": changed, "proxyIndex": 0})
            self.assertEqual(wire["port"], old["remotePort"])
            host.ok("stop_engine")


if __name__ == "__main__":
    unittest.main()
