"""The frpc stand-in against the real frpc: the same scenarios (login, proxies added, a proxy
started, a public port already in use, a refused login) must give the same lines wherever the
engine reads meaning from them, and the same admin API answers where the stand-in serves one, so a
change in frpc's wording shows up here."""
import base64
import json
import os
import re
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from cli_host import bin_dir
from test_engine_cli import EngineFixture
from loopback import free_port, free_range, listener
from test_real_frp_cli import FRP_BIN

API_TOKEN = "qubo-wyx-reservekit-ham"
ADMIN_ENV = {"SPEAK_ADMIN_USER": "admin-user", "SPEAK_ADMIN_PASSWORD": "pa:ss word"}

# The phrases the engine turns into a state, and the per-tunnel start error.
MEANINGFUL = re.compile(r"login to server success|start proxy success|proxy added|"
                        r"login to server failed|login to the server failed|"
                        r"connect to server error|dial tcp.*(refused|timeout)|start error",
                        re.IGNORECASE)
PREFIX = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[([A-Z])\] \[[^\]]+\] "
                    r"(?:\[[0-9a-f]{16}\] )?")


def normalised(line):
    """A log line without its time, source position and run id; ports replaced."""
    line = re.sub(r"\x1b\[[0-9;]*m", "", line).strip()
    line = PREFIX.sub(lambda m: f"[{m.group(1)}] ", line)
    line = re.sub(r"get run id \[[0-9a-f]+\]", "get run id [ID]", line)
    return re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", line)


class Scenario:
    """A demo platform (with a real frps, or its own login listener) and two leased tunnels, the
    second one's public port taken by someone else."""

    def __init__(self, frps):
        self.tmp = tempfile.TemporaryDirectory(prefix="tovra-speak-")
        self.api = free_port()
        self.frps_port = free_port()
        first = free_range(2)
        args = [os.path.join(bin_dir(), "tovra-demo-platform"), "--listen",
                f"127.0.0.1:{self.api}", "--frps-port", str(self.frps_port),
                "--port-range", f"{first}-{first + 1}"]
        if frps:
            args += ["--frps-bin", os.path.join(FRP_BIN, "frps")]
        self.platform = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.platform.stdout.readline()
        self.ports = [self.lease(name) for name in ("alpha", "beta")]
        self.squatter = listener(self.ports[1], backlog=1)

    def lease(self, name):
        body = json.dumps({"client_id": "c", "device_label": "TOVRA", "protocol": "tcp",
                           "proxy_name": name}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.api}/api/v1/ports/allocate",
                                     data=body, headers={"X-API-Token": API_TOKEN,
                                                         "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())["port"]

    def toml(self, server_port):
        self.web_port = free_port()
        text = (f'serverAddr = "127.0.0.1"\nserverPort = {server_port}\n\n'
                'log.level = "info"\nlog.to = "console"\nlog.disablePrintColor = true\n\n'
                f'webServer.addr = "127.0.0.1"\nwebServer.port = {self.web_port}\n'
                'webServer.user = "{{ .Envs.SPEAK_ADMIN_USER }}"\n'
                'webServer.password = "{{ .Envs.SPEAK_ADMIN_PASSWORD }}"\n\n')
        for name, port in zip(("alpha", "beta"), self.ports):
            text += (f'[[proxies]]\nname = "{name}"\ntype = "tcp"\nlocalIP = "127.0.0.1"\n'
                     f'localPort = {free_port()}\nremotePort = {port}\n\n')
        path = os.path.join(self.tmp.name, f"frpc-{server_port}.toml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def close(self):
        self.squatter.close()
        self.platform.terminate()
        self.platform.wait(timeout=15)
        self.platform.stdout.close()
        self.tmp.cleanup()


def admin_get(port, path, user=None, password=None):
    """(HTTP status, body) of a GET on the admin API, with basic auth when user is given."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}")
    if user is not None:
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        req.add_header("Authorization", f"Basic {token}")
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def admin_answers(program, scenario, env, timeout=15):
    """What frpc's admin API says once both proxies have left "new": the status it reports for
    each proxy (the fields the engine reads, ports replaced), and the HTTP status of the same
    request without credentials and with a wrong password."""
    toml = scenario.toml(scenario.frps_port)
    proc = subprocess.Popen([program, "-c", toml], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=dict(os.environ, **ADMIN_ENV, **env))
    try:
        user, password = ADMIN_ENV["SPEAK_ADMIN_USER"], ADMIN_ENV["SPEAK_ADMIN_PASSWORD"]
        deadline = time.time() + timeout
        reported = None
        while time.time() < deadline:
            try:
                code, body = admin_get(scenario.web_port, "/api/status", user, password)
            except OSError:  # not listening yet
                time.sleep(0.05)
                continue
            if code == 200:
                proxies = [p for ps in json.loads(body).values() for p in ps]
                reported = sorted((p["name"], p["type"], p["status"], p["err"],
                                   normalised(p["remote_addr"])) for p in proxies)
                if len(reported) == 2 and all(p[2] not in ("new", "wait start")
                                              for p in reported):
                    break
            time.sleep(0.1)
        refusals = (admin_get(scenario.web_port, "/api/status")[0],
                    admin_get(scenario.web_port, "/api/status", user, "wrong")[0])
        return reported, refusals
    finally:
        proc.kill()
        proc.wait()


def run_frpc(program, toml, until, timeout=15):
    """frpc's lines (both streams) until until(lines) holds or it ends, then it is stopped."""
    proc = subprocess.Popen([program, "-c", toml], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    os.set_blocking(proc.stdout.fileno(), False)
    lines, pending = [], b""
    deadline = time.time() + timeout
    while time.time() < deadline and not until(lines):
        chunk = proc.stdout.read()
        if chunk:
            pending += chunk
            *done, pending = pending.split(b"\n")
            lines += [normalised(line.decode("utf-8")) for line in done]
        elif proc.poll() is not None:
            break
        else:
            time.sleep(0.05)
    proc.kill()
    rest = proc.communicate()[0] or b""
    lines += [normalised(line.decode("utf-8")) for line in (pending + rest).split(b"\n")]
    return sorted(line for line in lines if MEANINGFUL.search(line))


class StandinSpeaksLikeFrpc(unittest.TestCase):
    def scenario_lines(self, program, frps):
        scenario = Scenario(frps)
        try:
            started = run_frpc(program, scenario.toml(scenario.frps_port),
                               lambda ls: sum("start proxy success" in line or
                                              "start error" in line for line in ls) >= 2)
            refused = run_frpc(program, scenario.toml(free_port()), lambda ls: False)
        finally:
            scenario.close()
        return started, refused

    def test_same_meaningful_lines_as_the_real_frpc(self):
        real = self.scenario_lines(os.path.join(FRP_BIN, "frpc"), frps=True)
        standin = self.scenario_lines(os.path.join(bin_dir(), "frpc-standin"), frps=False)
        self.assertEqual(real[0], [
            "[I] [alpha] start proxy success",
            "[I] login to server success, get run id [ID]",
            "[I] proxy added: [alpha beta]",
            "[W] [beta] start error: port unavailable",
        ])
        self.assertEqual(real[1], [
            "[W] connect to server error: dial tcp 127.0.0.1:PORT: connect: connection refused",
            "login to the server failed: dial tcp 127.0.0.1:PORT: connect: connection refused. "
            "With loginFailExit enabled, no additional retries will be attempted",
        ])
        self.assertEqual(standin, real)

    def test_same_admin_status_as_the_real_frpc(self):
        def answers(program, frps, env):
            scenario = Scenario(frps)
            try:
                return admin_answers(program, scenario, env)
            finally:
                scenario.close()

        real = answers(os.path.join(FRP_BIN, "frpc"), frps=True, env={})
        self.assertEqual(real, ([
            ("alpha", "tcp", "running", "", "127.0.0.1:PORT"),
            ("beta", "tcp", "start error", "port unavailable", ""),
        ], (401, 401)))
        standin = answers(os.path.join(bin_dir(), "frpc-standin"), frps=False,
                          env={"TOVRA_STANDIN_ADMIN": "1"})
        self.assertEqual(standin, real)


class EngineHearsTheStandin(EngineFixture):
    """One host per fixture (it holds the single leasable port), so one case per test."""

    def tunnel_states(self, admin, wait, whole=False):
        """The tunnel states the engine reports once connected, after it saw "running" or after
        wait seconds of polling (always the whole wait with whole)."""
        host = self.host(TOVRA_STANDIN_ADMIN=admin)
        host.ok("start_engine", {"config": self.leased_config(host)})
        self.events_until(host, lambda s: s["status"] == "connected")
        deadline = time.time() + wait
        states = []
        while time.time() < deadline and (whole or "running" not in states):
            states = [t["state"] for t in host.ok("get_tunnel_status")]
            time.sleep(0.2)
        host.ok("stop_engine")
        return states

    def test_tunnel_runs_when_the_standin_answers_the_status_poll(self):
        self.assertEqual(self.tunnel_states("1", wait=10), ["running"])

    def test_tunnel_runs_by_its_start_line_when_the_standin_is_silent(self):
        # The poll keeps failing; frpc's own "start proxy success" line is what the state goes by,
        # and a few of the poll's intervals do not undo it.
        self.assertEqual(self.tunnel_states("0", wait=3, whole=True), ["running"])


if __name__ == "__main__":
    unittest.main()
