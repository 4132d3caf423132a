#!/usr/bin/env python3
"""The program file removed or replaced while the program runs (an uninstall, a package upgrade).

A copy of the program runs from a scratch folder, driven over --dev-stdin. With its file removed
(/proc/PID/exe then reads "... (deleted)"), "set_autostart" true and "restart_app" are refused
with a message that names the file, no entry is written, "get_autostart" answers false and the
program keeps running. With a new file in its place, as an upgrade leaves it, "set_autostart"
writes an entry whose Exec names that path and "restart_app" starts the new file.
Usage: replaced_program_test.py BUILD_DIR
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_env import (finish, checker, dev_stdin_requests, program_desktop,  # noqa: E402
                         wait_for)

BUILD = sys.argv[1]
PROGRAM = os.path.join(BUILD, "bin", "murmurline")


def main():
    failures, check = checker()
    xvfb, env, tmp = program_desktop(BUILD, "mm-replaced-")
    copy = os.path.join(tmp, "bin", "murmurline")
    os.makedirs(os.path.dirname(copy))
    shutil.copy2(PROGRAM, copy)
    entry = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "com.brookvale.stt.desktop")
    procs = []
    try:
        prog = subprocess.Popen([copy, "--hidden", "--dev-stdin"], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(prog)
        request = dev_stdin_requests(prog)

        first = request("get_autostart")
        check(first == {"id": 1, "ok": True, "result": False}, f"the program answers ({first})")

        # Removed while it runs.
        os.unlink(copy)
        exe = os.readlink(f"/proc/{prog.pid}/exe")
        check(exe == copy + " (deleted)", f"the kernel names the running file {exe!r}")
        r = request("set_autostart", {"enabled": True})
        check(r is not None and not r["ok"] and copy in r["error"]
              and "no longer there" in r["error"], f"set_autostart is refused ({r})")
        check(not os.path.exists(entry), "no entry was written for a missing file")
        r = request("get_autostart")
        check(r is not None and r.get("result") is False, f"get_autostart answers false ({r})")
        r = request("restart_app")
        check(r is not None and not r["ok"] and copy in r["error"],
              f"restart_app is refused ({r})")
        check(prog.poll() is None, "the program still runs")

        # An upgrade: a new file at the same path.
        shutil.copy2(PROGRAM, copy)
        r = request("set_autostart", {"enabled": True})
        check(r is not None and r["ok"], f"set_autostart with the new file in place ({r})")
        text = open(entry).read() if os.path.exists(entry) else ""
        check(f"\nExec={copy} --hidden\n" in text, f"the entry starts the file's path ({text!r})")
        r = request("get_autostart")
        check(r is not None and r.get("result") is True, f"get_autostart answers true ({r})")
        prog.stdin.write(b'{"id": 100, "cmd": "restart_app"}\n')
        prog.stdin.flush()
        check(prog.wait(timeout=60) == 0, "the restarting process ended with 0")

        def new_pid():
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or int(pid) == prog.pid:
                    continue
                try:
                    if os.readlink(f"/proc/{pid}/exe") == copy:
                        return int(pid)
                except OSError:
                    pass
            return None
        pid = wait_for(new_pid, timeout=60)
        check(pid is not None, "the new file runs (not a deleted one)")
        if pid:
            os.kill(pid, 15)
            wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    finish(failures)


if __name__ == "__main__":
    main()
