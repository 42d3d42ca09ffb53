"""The version matrix: TOVRA's main job, a hot reload, a switch-off and the failure causes against
frpc of each release in tools/frp/matrix.txt, with frps of the same release and of the pinned one;
and a release too old to read frpc.toml, which must be named and started not at all.

    python3 tests/integration/frp_matrix.py [--jobs N]

Builds what is missing first (scripts/install-frp-matrix.sh; cached), prints one line per pair
with its time and the total, and ends with 1 when a pair failed (its output is shown)."""
import argparse
import concurrent.futures
import os
import queue
import subprocess
import sys
import time

from loopback import PICK_FLOOR, first_source_port

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("TOVRA_SOURCE_DIR", os.path.join(HERE, "..", ".."))
PINNED_BIN = os.path.join(SOURCE, "build", "frp", "bin")
# The tests of test_real_frp_cli.py that each pair runs: the main job with its failure causes
# (wrong token, refused port, lost frps) and the switches that reload frpc through the core.
PAIR_TESTS = [
    "test_real_frp_cli.RealFrpCliTest.test_tunnels_through_real_frps_from_start_to_switch_off",
    "test_real_frp_cli.RealFrpCliTest.test_switches_through_the_core_and_a_platform_restart",
]
TOO_OLD_TEST = ("test_real_frp_cli.RealFrpCliTest."
                "test_an_unusable_frpc_is_named_at_once_and_the_switch_stays_off")


def releases():
    """[(version, folder)] and the too-old (version, folder), building what is missing."""
    out = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "install-frp-matrix.sh")],
                         check=True, capture_output=True, text=True, cwd=SOURCE)
    sys.stderr.write(out.stderr)
    matrix, too_old = [], None
    for line in out.stdout.splitlines():
        parts = line.split()
        if parts[0] == "too-old":
            too_old = (parts[1], os.path.join(SOURCE, parts[2]))
        else:
            matrix.append((parts[0], os.path.join(SOURCE, parts[1])))
    return matrix, too_old


def pinned_version():
    return subprocess.run([os.path.join(PINNED_BIN, "frpc"), "-v"], check=True,
                          capture_output=True, text=True).stdout.strip()


# One band of ports for each run at a time (see loopback.free_range).
BANDS = queue.Queue()


def run(label, tests, env):
    began = time.time()
    band = BANDS.get()
    try:
        proc = subprocess.run([sys.executable, "-m", "unittest", *tests], cwd=HERE,
                              env=dict(os.environ, **env, TOVRA_PORT_BAND=band),
                              capture_output=True, text=True)
    finally:
        BANDS.put(band)
    return label, proc.returncode == 0, time.time() - began, proc.stdout + proc.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=2)
    jobs = parser.parse_args().jobs
    floor, ceiling = PICK_FLOOR, first_source_port()
    width = (ceiling - floor) // jobs
    for j in range(jobs):
        BANDS.put(f"{floor + j * width}-{floor + (j + 1) * width}")
    began = time.time()
    matrix, too_old = releases()
    pinned = pinned_version()
    runs = []
    for version, folder in matrix + [(pinned, PINNED_BIN)]:
        frpc = os.path.join(folder, "frpc")
        for frps_version, frps_folder in {version: folder, pinned: PINNED_BIN}.items():
            runs.append((f"frpc {version} / frps {frps_version}", PAIR_TESTS,
                         {"TOVRA_FRPC": frpc, "TOVRA_FRPS": os.path.join(frps_folder, "frps")}))
    if too_old:
        runs.append((f"frpc {too_old[0]} (too old)", [TOO_OLD_TEST],
                     {"TOVRA_FRPC_TOO_OLD": os.path.join(too_old[1], "frpc")}))
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for label, ok, seconds, output in pool.map(lambda r: run(*r), runs):
            print(f"frp matrix: {label}: {'ok' if ok else 'FAILED'} ({seconds:.0f} s)", flush=True)
            if not ok:
                failed.append((label, output))
    for label, output in failed:
        print(f"\n==== {label} ====\n{output}")
    print(f"frp matrix: {len(runs) - len(failed)} of {len(runs)} passed in "
          f"{time.time() - began:.0f} s with {jobs} at a time")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
