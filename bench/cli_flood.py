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
    counts = {"bytes": 0, "events": 0, "omitted": 0}
    got = threading.Condition()

    def read():
        for raw in host.stdout:
            counts["bytes"] += len(raw)
            msg = json.loads(raw)
            if "event" in msg:
                counts["events"] += 1
                p = msg["payload"]
                if isinstance(p, str) and p.endswith(" 行已省略"):
                    counts["omitted"] += int(p.split()[1])
            else:
                with got:
                    answers.append(msg)
                    got.notify()

    threading.Thread(target=read, daemon=True).start()

    def call(cmd, args=None):
        with got:
            n = len(answers)
            host.stdin.write((json.dumps({"cmd": cmd, "args": args or {}}) + "\n").encode())
            host.stdin.flush()
            got.wait_for(lambda: len(answers) > n, timeout=30)
            return answers[n]["ok"]

    try:
        time.sleep(0.5)
        config = call("get_config")
        config.update(apiBase=f"http://127.0.0.1:{api}", serverAddr="127.0.0.1", serverPort=frps,
                      webPort=free_port())
        config["proxies"] = [{"name": "flood", "type": "tcp", "localIp": "127.0.0.1",
                              "localPort": 9, "remotePort": 0, "leaseId": "", "enabled": False,
                              "remark": ""}]
        config, _ = call("allocate_remote_port", {"config": config, "proxyIndex": 0})
        config["proxies"][0]["enabled"] = True
        call("start_engine", {"config": config})
        time.sleep(2)  # connected and flooding
        cpu0, bytes0, t0 = cpu_seconds(host.pid), counts["bytes"], time.time()
        peak = 0
        while time.time() - t0 < SECONDS:
            time.sleep(1)
            peak = max(peak, rss_kib(host.pid))
        elapsed = time.time() - t0
        cpu = cpu_seconds(host.pid) - cpu0
        written = counts["bytes"] - bytes0
        lines = RATE * elapsed
        asked = time.time()
        call("get_app_version")
        answer_ms = (time.time() - asked) * 1000
        print(f"cli_flood_seconds {elapsed:.0f}")
        print(f"cli_flood_lines_per_second {RATE}")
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
