#!/usr/bin/env python3
"""What the desktop program gives back when it restarts, quits and starts, as a user has it.

Its own Xvfb, a private PulseAudio server fed with silence, the stand-in engine (whose words hold
characters the keyboard map lacks, so typing binds spare keycodes), a GTK text view holding the
focus that swallows Ctrl+V and reads keys slowly, a clipboard manager, and an instance folder too
deep for a socket path (the instance socket gets an abstract name). Checked:
- restart ("restart_app" over the developer protocol) while a slow clipboard manager takes the
  clipboard: the new process starts, takes the hot key, and the manager holds the user's text;
- quit (SIGTERM) while a paste waits for its target: the manager gets the user's text, not the
  dictated one;
- a crash (SIGKILL) while typing leaves keycodes bound; the next start unbinds them;
- quit (SIGTERM) while typing: the bound keycodes are unbound.
Usage: exit_paths_e2e.py BUILD_DIR
"""
import ctypes
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from desktop_env import (finish, Silence, checker, end_processes, pids_with_environment,  # noqa: E402
                         private_folders, run, standin_engine, start_xvfb, wait_for)

BUILD = os.path.abspath(sys.argv[1])
PROGRAM = os.path.join(BUILD, "bin", "murmurline")
RECEIVER = os.path.join(BUILD, "bin", "text_receiver")
MANAGER = os.path.join(BUILD, "bin", "clipboard_manager")
HOTKEY = "ctrl+shift+space"

WORDS = "ça déjà über"
# Each dictation is a new stream: its 5th block of audio yields the words.
MODEL = 'parakeet-standin\nchunk 5 "%s"\n' % WORDS
# Keysyms of the words' characters that the keyboard map (US) lacks: c cedilla, e acute,
# a grave, u diaeresis.
MISSING_KEYSYMS = (0xe7, 0xe9, 0xe0, 0xfc)

_x11 = ctypes.CDLL("libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XKeysymToKeycode.restype = ctypes.c_ubyte
_x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


def bound_keysyms(display):
    """The keysyms of MISSING_KEYSYMS that some keycode gives now (a fresh connection: Xlib keeps
    the map it first read)."""
    d = _x11.XOpenDisplay(display.encode())
    if not d:
        raise AssertionError("cannot open " + display)
    try:
        return [k for k in MISSING_KEYSYMS if _x11.XKeysymToKeycode(d, k) != 0]
    finally:
        _x11.XCloseDisplay(d)


def write_settings(env, injection):
    folder = os.path.join(env["XDG_CONFIG_HOME"], "com.brookvale.stt")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.json"), "w") as f:
        json.dump({"onboarded": True, "analytics": False, "device": "fakemic",
                   "injection": injection}, f)


def clipboard(env):
    """The clipboard's text; None when nobody serves one (xclip then waits for ever)."""
    try:
        r = run(["xclip", "-selection", "clipboard", "-o"], env, timeout=10)
    except subprocess.TimeoutExpired:
        return None
    return r.stdout if r.returncode == 0 else None


def set_clipboard(env, text):
    # xclip stays behind to serve the text until another owner takes the clipboard.
    subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], env=env,
                     stdin=subprocess.PIPE).communicate(text.encode())


def ours(run_mark, only_program=False):
    """Pids of the processes this test's program started, itself and restarts included (its web
    processes hold the instance lock for a moment after it ends)."""
    pids = []
    for pid in pids_with_environment("MM_EXIT_TEST_RUN=" + run_mark):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if only_program and f.read().strip() != "murmurline":
                    continue
            if not gone(pid):
                pids.append(pid)
        except OSError:
            pass
    return pids


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1].startswith("Z")
    except OSError:
        return True


def main():
    failures, check = checker()
    tmp = harness.scratch_dir("mm-exit-")
    xvfb, display = start_xvfb()
    procs = []
    pulse = harness.PrivatePulse(tmp)
    silence = None
    apps = []
    try:
        pulse.start()
        env = dict(pulse.env)
        env["DISPLAY"] = display
        env["PULSE_SERVER"] = "unix:" + os.path.join(pulse.runtime, "pulse", "native")
        private_folders(env, tmp)
        # Too deep for a socket path: the instance socket's name is abstract, and a second
        # process cannot bind it while the first holds it.
        runtime = os.path.join(tmp, "run-" + "r" * 100)
        os.makedirs(runtime, mode=0o700)
        env["XDG_RUNTIME_DIR"] = runtime
        standin_engine(env, BUILD, os.path.join(tmp, "words.model"), MODEL)
        env["BROOKVALE_API_BASE"] = "http://127.0.0.1:9"
        write_settings(env, "paste")

        silence = Silence(env, pulse.fifo, harness.RATE // 100 * harness.FRAME_BYTES)
        out = os.path.join(tmp, "received.txt")
        receiver = subprocess.Popen([RECEIVER, out, "--ignore-paste", "--key-delay-ms=250"],
                                    env=env)
        procs.append(receiver)
        check(wait_for(lambda: os.path.exists(out + ".ready"), 30), "the receiver has the focus")

        def start_manager(*args):
            ready = os.path.join(tmp, "manager-%d.ready" % len(procs))
            p = subprocess.Popen([MANAGER, ready, *args], env=env)
            procs.append(p)
            check(wait_for(lambda: os.path.exists(ready), 30), "the clipboard manager runs")
            return p

        def start_app():
            # The last run's web processes hold the instance lock a moment after it ends.
            check(wait_for(lambda: not ours(tmp), 60), "no process of an earlier start is left")
            app = harness.Headless(PROGRAM, dict(env, MM_EXIT_TEST_RUN=tmp),
                                   os.path.join(tmp, "stderr-%d.txt" % len(apps)),
                                   ["--hidden", "--dev-stdin"])
            apps.append(app)
            check("ok" in app.call("get_status", timeout=60), "the program answers")
            return app

        def press():
            time.sleep(0.4)  # presses closer than 350 ms to the one before are a bounce
            run(["xdotool", "key", HOTKEY], env)

        def start_dictation(app, words=True):
            """Starts a dictation by the hot key and waits for its words (typing holds them back
            until the receiver has read the keys)."""
            mark = len(app.event_list())
            press()
            app.wait_event("session:start", start=mark, timeout=30)
            if words:
                app.wait_event("stt:text", lambda p: "über" in json.dumps(p, ensure_ascii=False),
                               start=mark, timeout=30)
            return mark

        def on_clipboard(text):
            return wait_for(lambda: clipboard(env) == text, 20, step=0.02)

        # Restart while a slow clipboard manager takes the clipboard (3 s): the text the program
        # owns after a paste (the user's, put back) reaches the manager, and the new process
        # binds the instance socket's name and takes the hot key.
        slow_manager = start_manager("--answer-after-ms=3000")
        set_clipboard(env, "the user's own text")
        first = start_app()
        mark = start_dictation(first)
        press()  # the stop pastes: the target never asks, the user's text goes back after 1 s
        check(on_clipboard(WORDS), "the dictated text is on the clipboard for the paste")
        check(on_clipboard("the user's own text"), "the user's text is back after the paste")
        first.wait_event("session:stop", start=mark, timeout=30)
        first.send("restart_app")
        check(first.proc.wait(60) == 0, "the restarting process ended with 0")
        check(clipboard(env) == "the user's own text",
              "restart: the clipboard manager holds the user's text (%r)" % clipboard(env))
        pids = wait_for(lambda: [p for p in ours(tmp, True) if p != first.proc.pid], 30)
        check(pids, "restart: a new process runs")
        second = pids[0] if pids else None
        check(second and "ok" in first.call("get_status", timeout=60),
              "restart: the new process answers")
        try:
            mark = start_dictation(first)
        except AssertionError:
            mark = None
        if not check(mark is not None, "restart: the new process took the hot key"):
            raise AssertionError("no hot key after the restart")
        press()
        check(on_clipboard(WORDS) and on_clipboard("the user's own text"),
              "the new process pastes and puts the user's text back")
        first.wait_event("session:stop", start=mark, timeout=30)
        slow_manager.terminate()
        slow_manager.wait(10)
        procs.remove(slow_manager)

        # Quit while the paste waits for its target (which never asks): the user's text goes
        # back before the manager takes the clipboard.
        start_manager()
        set_clipboard(env, "the user's second text")
        start_dictation(first)
        press()
        check(on_clipboard(WORDS), "quit: the dictated text is on the clipboard for the paste")
        os.kill(second, signal.SIGTERM)
        check(wait_for(lambda: gone(second), 30), "quit: the program ended")
        check(clipboard(env) == "the user's second text",
              "quit: the clipboard manager holds the user's text (%r)" % clipboard(env))

        # Typing binds the missing characters to spare keycodes until the slow receiver has read
        # the keys (5 s at most). A crash meanwhile leaves them bound; the next start unbinds
        # them.
        write_settings(env, "type")
        check(not bound_keysyms(display), "no missing character is bound before typing")
        crashing = start_app()
        start_dictation(crashing, words=False)
        check(wait_for(lambda: bound_keysyms(display), 20, step=0.02),
              "typing bound the missing characters")
        crashing.proc.kill()
        crashing.proc.wait(30)
        check(bound_keysyms(display), "a crash leaves them bound (%s)" % bound_keysyms(display))
        last = start_app()
        check(not bound_keysyms(display),
              "the next start unbound them (%s)" % bound_keysyms(display))

        # Quit while typing: the bound keycodes are unbound on the way out.
        start_dictation(last, words=False)
        check(wait_for(lambda: bound_keysyms(display), 20, step=0.02),
              "typing bound the missing characters again")
        last.proc.send_signal(signal.SIGTERM)
        check(last.proc.wait(30) == 0, "quit while typing ends with 0")
        check(not bound_keysyms(display),
              "quit unbound them (%s)" % bound_keysyms(display))
    except Exception:
        failures.append("exception")
        raise
    finally:
        if failures:
            for i in range(len(apps)):
                try:
                    with open(os.path.join(tmp, "stderr-%d.txt" % i), errors="replace") as f:
                        print("--- standard error of start %d:\n%s" % (i, f.read()[-4000:]))
                except OSError:
                    pass
        for pid in ours(tmp):
            os.kill(pid, signal.SIGKILL)
        for app in apps:
            if app.proc.poll() is None:
                app.proc.kill()
            app.proc.wait()
        if silence is not None:
            silence.stop()
        end_processes(procs)
        pulse.stop()
        xvfb.terminate()
        xvfb.wait()
        harness.remove(tmp)
    finish(failures)


if __name__ == "__main__":
    main()
