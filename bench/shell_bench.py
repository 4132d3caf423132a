#!/usr/bin/env python3
"""The desktop shell against a bare WebKitGTK program with the same three pages (shell_peer).

Measured side by side, runs interleaved (the order alternates), medians over the runs:
- cold start: spawn to the main page's first call (both programs print a line then; developer
  builds), ratio shell / peer, limit 1.10;
- round trip: 2,000 sequential "get_status" calls from the main page, as gaps between arrivals at
  the page-message handler (shell_roundtrip vs shell_peer --roundtrip), median limit 1.25x,
  p99 limit 1.5x;
- idle memory: PSS of the whole process tree (program and its WebKit processes) 10 s after the
  spawn, limit 1.10x.
Each side keeps its own private XDG folders across runs (one discarded warm-up run each), the
shell runs with the stand-in speech engine, both on one Xvfb with one session bus and a
status-notifier watcher, as on a desktop (without a bus, a program that asks for one has D-Bus
start one on the X display first).
Usage: shell_bench.py BUILD_DIR [--runs N]   (a developer build: -DMURMURLINE_DEV_BUILD=ON)
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "desktop_display"))
from desktop_env import (ECHO_MODEL, private_folders, standin_engine, start_session_bus,  # noqa: E402
                         start_xvfb, watcher_ready)

IDLE_AFTER_S = 10.0
LIMITS = {"cold start": 1.10, "round trip median": 1.25, "round trip p99": 1.5, "idle PSS": 1.10}


def private_env(base, display, build, bus):
    env = private_folders(dict(os.environ), base,
                          ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "HOME"),
                          exist_ok=True)
    env["DISPLAY"] = display
    env["DBUS_SESSION_BUS_ADDRESS"] = bus
    standin_engine(env, build, os.path.join(base, "echo.model"), ECHO_MODEL)
    return env


def children():
    """parent pid -> [child pids] of every process now."""
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        tree.setdefault(ppid, []).append(int(name))
    return tree


def process_tree(root):
    tree, out, todo = children(), [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(tree.get(pid, []))
    return out


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def end_tree(proc):
    pids = process_tree(proc.pid)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    end = time.monotonic() + 20
    while time.monotonic() < end:
        alive = [p for p in pids if os.path.exists(f"/proc/{p}")]
        if not alive:
            return
        time.sleep(0.1)
    for p in pids:  # only the processes this run started
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass


def start_run(cmd, env, marker):
    """Spawn to the marker line on stderr (s), and the PSS of the tree IDLE_AFTER_S after spawn."""
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    seen = threading.Event()
    at = [None]

    def read():
        for line in proc.stderr:
            if not seen.is_set() and marker in line:
                at[0] = time.monotonic() - t0
                seen.set()
    threading.Thread(target=read, daemon=True).start()
    seen.wait(timeout=60)
    time.sleep(max(0.0, t0 + IDLE_AFTER_S - time.monotonic()))
    pss = pss_kib(process_tree(proc.pid))
    end_tree(proc)
    return at[0], pss


def roundtrip(cmd, env):
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=180).stdout
    for line in out.splitlines():
        if line.startswith('{"calls"'):
            gaps = sorted(json.loads(line)["gaps_us"])
            if len(gaps) < 1000:
                return None
            return statistics.median(gaps), gaps[min(len(gaps) - 1, int(len(gaps) * 0.99))]
    return None


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=15)
    opts = parser.parse_args()
    bin_dir = os.path.join(opts.build, "bin")
    xvfb, display = start_xvfb()
    tmp = tempfile.mkdtemp(prefix="mm-shell-bench-")
    bus_env = dict(os.environ)
    bus_procs = start_session_bus(bus_env, tmp)
    if not watcher_ready(bus_env):
        sys.exit("the status-notifier watcher did not start")
    bus = bus_env["DBUS_SESSION_BUS_ADDRESS"]
    sides = {
        "shell": {"start": [os.path.join(bin_dir, "murmurline")],
                  "marker": b"[shell] first call from the main page",
                  "roundtrip": [os.path.join(bin_dir, "shell_roundtrip")],
                  "env": private_env(os.path.join(tmp, "shell"), display, opts.build, bus)},
        "peer": {"start": [os.path.join(bin_dir, "shell_peer")],
                 "marker": b"[peer] first call from the main page",
                 "roundtrip": [os.path.join(bin_dir, "shell_peer"), "--roundtrip"],
                 "env": private_env(os.path.join(tmp, "peer"), display, opts.build, bus)},
    }
    results = {name: {"cold": [], "pss": [], "rt_median": [], "rt_p99": []} for name in sides}
    print(f"load before: {load()}", flush=True)
    try:
        for name, side in sides.items():  # warm-up, discarded
            start_run(side["start"], side["env"], side["marker"])
            roundtrip(side["roundtrip"], side["env"])
        for i in range(opts.runs):
            order = ["shell", "peer"] if i % 2 == 0 else ["peer", "shell"]
            for name in order:
                side = sides[name]
                cold, pss = start_run(side["start"], side["env"], side["marker"])
                rt = roundtrip(side["roundtrip"], side["env"])
                r = results[name]
                if cold is not None:
                    r["cold"].append(cold)
                r["pss"].append(pss)
                if rt:
                    r["rt_median"].append(rt[0])
                    r["rt_p99"].append(rt[1])
                print(f"run {i + 1:2} {name:5}: cold {cold if cold is None else round(cold, 3)} s,"
                      f" PSS {pss / 1024:.1f} MiB, round trip median/p99 "
                      f"{rt and round(rt[0])}/{rt and round(rt[1])} us", flush=True)
    finally:
        for p in bus_procs + [xvfb]:
            p.terminate()
            p.wait()
    print(f"load after: {load()}", flush=True)

    def med(name, key):
        values = results[name][key]
        return statistics.median(values) if values else float("nan")
    rows = [("cold start", "cold", "s"), ("round trip median", "rt_median", "us"),
            ("round trip p99", "rt_p99", "us"), ("idle PSS", "pss", "KiB")]
    failed = False
    print(f"\nmedians of {opts.runs} interleaved runs")
    for label, key, unit in rows:
        s, p = med("shell", key), med("peer", key)
        ratio = s / p if p else float("nan")
        ok = ratio <= LIMITS[label]
        failed = failed or not ok
        print(f"{label:18} shell {s:10.3f} {unit:3}  peer {p:10.3f} {unit:3}  ratio {ratio:.3f}"
              f"  (limit {LIMITS[label]}) {'ok' if ok else 'OVER'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
