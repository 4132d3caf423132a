#!/usr/bin/env python3
"""A panic on the main thread of each program, as its own start-up installed the handling: with
analytics on, the crash hook keeps a report for the next start, and the process ends with 101.

The panic is asked for with "dev_panic" over the developer protocol (developer builds only), once
the program has answered a request (the setup step, telemetry included, has run). The desktop
program runs on its own Xvfb; both run on private folders, with no sound server and no network
service.
Usage: crash_report_e2e.py BUILD_DIR
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from desktop_env import finish, checker, private_folders, standin_engine, start_xvfb  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
MESSAGE = "a panic asked for over the developer protocol"


def crash_once(check, name, exe, args, env, tmp):
    folder = os.path.join(env["XDG_CONFIG_HOME"], "com.brookvale.stt")
    report_file = os.path.join(folder, "crash-pending.json")
    app = harness.Headless(exe, env, os.path.join(tmp, name + ".stderr"), args)
    try:
        check("ok" in app.call("get_status", timeout=60), name + ": the program answers")
        app.send("dev_panic")
        code = app.proc.wait(60)
    finally:
        if app.proc.poll() is None:
            app.proc.kill()
        app.close()
    check(code == 101, "%s: the panic ends the process with 101 (got %s)" % (name, code))
    try:
        with open(report_file) as f:
            report = json.load(f)
    except (OSError, ValueError) as e:
        report = {"error": str(e)}
    check(report.get("message") == MESSAGE and report.get("thread") == "main",
          "%s: the crash report for the next start (%s)" %
          (name, {k: report.get(k) for k in ("message", "thread", "error") if k in report}))
    if "error" in report:
        with open(os.path.join(tmp, name + ".stderr"), errors="replace") as f:
            print("--- standard error:\n" + f.read()[-3000:])


def main():
    failures, check = checker()
    tmp = harness.scratch_dir("mm-crash-")
    xvfb, display = start_xvfb()
    try:
        for name, exe, args, desktop in (
                ("murmurline-headless", "murmurline-headless", [], False),
                ("murmurline", "murmurline", ["--hidden", "--dev-stdin"], True)):
            base = os.path.join(tmp, name)
            os.makedirs(base)
            env = dict(os.environ)
            private_folders(env, base, ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                        "HOME"))
            env["PULSE_SERVER"] = "unix:" + os.path.join(base, "no-sound-server")
            env["BROOKVALE_API_BASE"] = "http://127.0.0.1:9"
            if desktop:
                env["DISPLAY"] = display
            else:
                env.pop("DISPLAY", None)
            standin_engine(env, BUILD, os.path.join(base, "echo.model"),
                           'parakeet-standin\nevery "x"\n')
            # No settings file: analytics counts as on.
            crash_once(check, name, os.path.join(BUILD, "bin", exe), args, env, base)
    finally:
        xvfb.terminate()
        xvfb.wait()
        harness.remove(tmp)
    finish(failures)


if __name__ == "__main__":
    main()
