"""tovra-cli under a steady flood of frpc output: CPU per line, bytes written per line, RSS.

The frpc stand-in writes TOVRA_STANDIN_FLOOD_RATE lines a second once connected; the demo platform
stands in for frps. Prints one figure per line."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = os.environ.get("TOVRA_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
RATE = int(os.environ.get("BENCH_RATE", "5000"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "60"))
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    tmp = tempfile.mkdtemp(prefix="tovra-bench-")
    api, frps, lease = free_port(), free_port(), free_port()
    data = os.path.join(tmp, "data.json")
    json.dump({"announcements": [], "releases": []}, open(data, "w"))
    platform = subprocess.Popen(
        [os.path.join(BIN, "tovra-demo-platform"), "--listen", f"127.0.0.1:{api}",
         "--frps-port", str(frps), "--data", data, "--port-range", f"{lease}-{lease}"],
        stdout=subprocess.DEVNULL)
    app = os.path.join(tmp, "tovra-cli")
    shutil.copy2(os.path.join(BIN, "tovra-cli"), app)
    shutil.copy2(os.path.join(BIN, "frpc-standin"), os.path.join(tmp, "frpc"))
    env = dict(os.environ, XDG_DATA_HOME=tmp, TOVRA_STANDIN_FLOOD_RATE=str(RATE))
    host = subprocess.Popen([app], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    answers = []
    # What reached tovra-cli's output: bytes, frpc's lines (each one sent, or counted in an
    # omission line when the batch dropped it) and the latest engine state.
    counts = {"bytes": 0, "lines": 0, "state": ""}
    got = threading.Condition()

    def read():
        for raw in host.stdout:
            msg = json.loads(raw)
            with got:
                counts["bytes"] += len(raw)
                if "event" not in msg:
                    answers.append(msg)
                elif msg["event"] == "frpc://log":
                    p = msg["payload"]
                    omitted = p.endswith(" 行已省略") and p.split()[1].isdigit()
                    counts["lines"] += int(p.split()[1]) if omitted else 1
                elif msg["event"] == "frpc://status":
                    counts["state"] = msg["payload"].get("status", "")
                got.notify_all()

    threading.Thread(target=read, daemon=True).start()

    def call(cmd, args=None):
        with got:
            n = len(answers)
            host.stdin.write((json.dumps({"cmd": cmd, "args": args or {}}) + "\n").encode())
            host.stdin.flush()
            if not got.wait_for(lambda: len(answers) > n, timeout=30):
                raise SystemExit(f"cli flood: no answer to {cmd} in 30 s")
            answer = answers[n]
            if "ok" not in answer:
                raise SystemExit(f"cli flood: {cmd} failed: {answer}")
            return answer["ok"]

    def snapshot():
        with got:
            return counts["bytes"], counts["lines"]

    try:
        config = call("get_config")
        config.update(apiBase=f"http://127.0.0.1:{api}", serverAddr="127.0.0.1", serverPort=frps,
                      webPort=free_port())
        config["proxies"] = [{"name": "flood", "type": "tcp", "localIp": "127.0.0.1",
                              "localPort": 9, "remotePort": 0, "leaseId": "", "enabled": False,
                              "remark": ""}]
        config, _ = call("allocate_remote_port", {"config": config, "proxyIndex": 0})
        config["proxies"][0]["enabled"] = True
        call("start_engine", {"config": config})
        # Timed from the moment frpc is connected and its flood has begun, so neither the start
        # nor a flood that never comes is counted as cheap lines.
        with got:
            started = got.wait_for(lambda: counts["state"] == "connected", timeout=30)
            lines_then = counts["lines"]
            started = started and got.wait_for(lambda: counts["lines"] > lines_then + RATE // 100,
                                               timeout=10)
        if not started:
            raise SystemExit(f"cli flood: the flood never started (state {counts['state']!r}, "
                             f"{counts['lines']} lines)")
        cpu0, t0 = cpu_seconds(host.pid), time.time()
        bytes0, lines0 = snapshot()
        peak = rss_kib(host.pid)
        while time.time() - t0 < SECONDS:
            time.sleep(min(1, max(0.01, SECONDS - (time.time() - t0))))
            peak = max(peak, rss_kib(host.pid))
        elapsed = time.time() - t0
        cpu = cpu_seconds(host.pid) - cpu0
        bytes1, lines1 = snapshot()
        written, lines = bytes1 - bytes0, lines1 - lines0
        if lines < RATE * elapsed / 10:
            raise SystemExit(f"cli flood: only {lines} lines arrived in {elapsed:.1f} s "
                             f"(asked for {RATE} a second)")
        asked = time.time()
        call("get_app_version")
        answer_ms = (time.time() - asked) * 1000
        print(f"cli_flood_seconds {elapsed:.0f}")
        print(f"cli_flood_lines_per_second {RATE}")
        print(f"cli_flood_lines_arrived_per_second {lines / elapsed:.0f}")
        print(f"cli_cpu_us_per_line {cpu / lines * 1e6:.2f}")
        print(f"cli_bytes_per_line {written / lines:.1f}")
        print(f"cli_rss_peak_mib {peak / 1024:.1f}")
        print(f"cli_answer_during_flood_ms {answer_ms:.1f}")
        call("stop_engine")
    finally:
        host.stdin.close()
        host.wait(timeout=30)
        platform.terminate()
        platform.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
