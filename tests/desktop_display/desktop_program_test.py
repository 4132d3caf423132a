#!/usr/bin/env python3
"""The desktop program as a user starts it: private XDG folders, its own Xvfb, the stand-in engine.

It starts once (no second start of the program before its window). One
instance (a second launch shows the first's main window and ends with 0, also with --hidden;
with the first stopped it ends with 1 after 5 s), --hidden keeps the main window unmapped, SIGTERM
runs the exit handling (telemetry writes its queue file), and restart_app over --dev-stdin starts
a new process with the same arguments, which puts the overlay where xdotool had moved it.
Usage: desktop_program_test.py BUILD_DIR
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_env import (finish, checker, dev_stdin_requests, pids_with_environment,  # noqa: E402
                         program_desktop, wait_for)

BUILD = sys.argv[1]
PROGRAM = os.path.join(BUILD, "bin", "murmurline")


def visible_windows(env, name):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=env,
                         capture_output=True, text=True).stdout
    return [w for w in out.split() if w]


def stored_on_disk(folder, text):
    """Whether some file under `folder` holds `text`, as UTF-8 or UTF-16."""
    needles = (text.encode(), text.encode("utf-16-le"))
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(n in data for n in needles):
                return True
    return False


def main():
    failures, check = checker()
    xvfb, env, tmp = program_desktop(BUILD, "mm-desktop-")
    procs = []
    try:
        # One process, not a second start of the program: OpenMP comes with the speech engine's
        # module on its first use, so a start loads none of it (OMP_DISPLAY_ENV would have it
        # print its settings; the loader's statistics are printed once per start).
        bare = {k: v for k, v in env.items() if k not in ("DISPLAY", "OMP_WAIT_POLICY")}
        bare["OMP_DISPLAY_ENV"] = "true"
        bare["LD_DEBUG"] = "statistics"
        out = subprocess.run([PROGRAM], env=bare, capture_output=True, text=True, timeout=20)
        starts = [l for l in out.stderr.splitlines() if "total startup time in dynamic loader" in l]
        policies = [l.strip() for l in out.stderr.splitlines() if "OMP_WAIT_POLICY" in l]
        check(len(starts) == 1 and not policies,
              f"one start, without OpenMP ({len(starts)} starts, {policies})")

        first = subprocess.Popen([PROGRAM, "--hidden"], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        procs.append(first)
        sock = os.path.join(env["XDG_RUNTIME_DIR"], "com.brookvale.stt", "instance.sock")
        wait_for(lambda: os.path.exists(sock))
        # A look of a few seconds for something that must not happen: the main window appearing.
        time.sleep(3)
        check(not visible_windows(env, "^Murmurline$"), "--hidden keeps the main window unmapped")
        # A second launch shows the main window, with --hidden too.
        check(subprocess.run([PROGRAM, "--hidden"], env=env, timeout=20).returncode == 0,
              "a second launch with --hidden ends with 0")
        check(wait_for(lambda: visible_windows(env, "^Murmurline$")),
              "the second launch (--hidden) showed the first's main window")
        check(subprocess.run([PROGRAM], env=env, timeout=20).returncode == 0,
              "a second launch ends with 0")
        check(wait_for(lambda: visible_windows(env, "^Murmurline$")),
              "the second launch showed the first's main window")

        first.send_signal(signal.SIGSTOP)
        t0 = time.monotonic()
        code = subprocess.run([PROGRAM], env=env, timeout=30).returncode
        took = time.monotonic() - t0
        first.send_signal(signal.SIGCONT)
        check(code == 1 and took >= 5.0, f"with the first stopped: exit {code} after {took:.1f} s")

        first.send_signal(signal.SIGTERM)
        check(first.wait(timeout=20) == 0, "SIGTERM ends the program with 0")
        queue_file = os.path.join(env["XDG_CONFIG_HOME"], "com.brookvale.stt",
                                  "telemetry-queue.jsonl")
        check(os.path.exists(queue_file), "the exit handling wrote the telemetry queue")

        # The first instance's web processes end a moment after it: until then the instance is
        # still held, and a new launch would only ask it to show its window.
        wait_for(lambda: not pids_with_environment("XDG_RUNTIME_DIR=" + env["XDG_RUNTIME_DIR"]),
                 timeout=20)

        # Restart over the developer stdin protocol: a new process, the same arguments, and the
        # overlay where the user (here xdotool) moved it. The new process inherits the pipes.
        dev = subprocess.Popen([PROGRAM, "--hidden", "--dev-stdin"], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        procs.append(dev)
        request = dev_stdin_requests(dev)

        def overlay_position():
            wins = visible_windows(env, "^Murmurline Subtitles$")
            if len(wins) != 1:
                return None
            out = subprocess.run(["xdotool", "getwindowgeometry", wins[0]], env=env,
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                if "Position:" in line:
                    x, y = line.split("Position:")[1].split()[0].split(",")
                    return int(x), int(y)
            return None

        shown = request("set_overlay_visible", {"visible": True})
        check(shown is not None and shown.get("ok"), f"the overlay is shown ({shown})")
        # The page places the overlay once it has loaded (bottom centre of the screen).
        check(wait_for(lambda: overlay_position() == (570, 814)),
              f"the overlay starts at the bottom centre ({overlay_position()})")
        wins = visible_windows(env, "^Murmurline Subtitles$")
        if wins:
            subprocess.run(["xdotool", "windowmove", wins[0], "123", "234"], env=env)
        check(wait_for(lambda: overlay_position() == (123, 234), timeout=60),
              f"xdotool moved the overlay ({overlay_position()})")
        # The page stores the place it was told of in its local storage, which WebKit writes to
        # the program's data folder (as UTF-16 text) some time later.
        check(wait_for(lambda: stored_on_disk(env["XDG_DATA_HOME"], '{"x":123,"y":234}'),
                       timeout=60, step=0.25), "the overlay's new place reached the disk")

        check(dev.poll() is None, f"the developer-stdin launch is running (exit {dev.poll()})")
        if dev.poll() is None:
            dev.stdin.write(b'{"id": 100, "cmd": "restart_app"}\n')
            dev.stdin.flush()
            check(dev.wait(timeout=20) == 0, "the restarting process ended with 0")

        def new_pid():
            out = subprocess.run(["pgrep", "-x", "-P", "1", "murmurline"], capture_output=True,
                                 text=True).stdout.split()
            for pid in out:
                try:
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        if ("XDG_RUNTIME_DIR=" + env["XDG_RUNTIME_DIR"]).encode() in f.read():
                            return int(pid)
                except OSError:
                    pass
            return None
        pid = wait_for(new_pid, timeout=20)
        check(pid is not None and pid != dev.pid, f"a new process took over (pid {pid})")
        if pid:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")[1:-1]
            check(args == [b"--hidden", b"--dev-stdin"], f"with the same arguments {args}")
            shown = request("set_overlay_visible", {"visible": True})
            check(shown is not None and shown.get("ok"),
                  f"the new process shows the overlay ({shown})")
            check(wait_for(lambda: overlay_position() == (123, 234), timeout=15),
                  f"the overlay is where it was moved to ({overlay_position()})")
            os.kill(pid, signal.SIGTERM)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        xvfb.terminate()
        xvfb.wait()
    finish(failures)


if __name__ == "__main__":
    main()
