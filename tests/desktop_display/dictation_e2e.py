#!/usr/bin/env python3
"""Dictation end to end in the desktop program, as a user has it on an X11 desktop.

Its own Xvfb, a private session bus with a status-notifier watcher, a private PulseAudio server
whose input is fed with speech, the stand-in speech engine, and a GTK text view holding the
keyboard focus. The program runs hidden with its developer protocol on standard input/output
(events are read there). Checked: the hot key starts dictation, the engine's text reaches the
focused window, the listening indicator shows without taking the focus and hides again, the
status-bar title follows; the second press stops; paste mode puts the user's clipboard back;
push-to-talk dictates while the key is held; "Start/Stop Dictation" of the status-bar menu over
D-Bus; a keyboard change that takes the hot key's key away is reported at once, and the key works
again once saved after the key is back.
Usage: dictation_e2e.py BUILD_DIR
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from desktop_env import (finish, Keyboard, Silence, Tray, checker, end_processes,  # noqa: E402
                         private_folders, run, standin_engine, start_session_bus, start_xvfb,
                         wait_for, watcher_ready)

BUILD = os.path.abspath(sys.argv[1])
PROGRAM = os.path.join(BUILD, "bin", "murmurline")
RECEIVER = os.path.join(BUILD, "bin", "text_receiver")
HOTKEY = "ctrl+shift+space"

# Each dictation is a new stream: its 5th block of audio yields the words, the 8th ends the
# utterance with more; the stop yields nothing further.
MODEL = """parakeet-standin
chunk 5 "hello from murmurline"
chunk 8 " and more" eou
"""


def answer(reply):
    """(whether the request succeeded, its result) of a reply of the developer protocol."""
    return reply.get("ok"), reply.get("result")


def main():
    failures, check = checker()
    tmp = harness.scratch_dir("mm-dictation-")
    xvfb, display = start_xvfb()
    procs = []
    pulse = harness.PrivatePulse(tmp)
    silence = None
    app = None
    try:
        pulse.start()
        env = dict(pulse.env)
        env["DISPLAY"] = display
        private_folders(env, tmp)
        procs += start_session_bus(env, tmp)
        tray = Tray(env)
        watcher_ready(env)
        standin_engine(env, BUILD, os.path.join(tmp, "words.model"), MODEL)
        env["BROOKVALE_API_BASE"] = "http://127.0.0.1:9"
        os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "com.brookvale.stt"))
        with open(os.path.join(env["XDG_CONFIG_HOME"], "com.brookvale.stt", "settings.json"),
                  "w") as f:
            f.write('{"onboarded": true, "analytics": false, "device": "fakemic"}')

        silence = Silence(env, pulse.fifo, harness.RATE // 100 * harness.FRAME_BYTES)
        out = os.path.join(tmp, "received.txt")
        receiver = subprocess.Popen([RECEIVER, out], env=env)
        procs.append(receiver)
        check(wait_for(lambda: os.path.exists(out + ".ready"), 30), "the receiver has the focus")
        focus = run(["xdotool", "getwindowfocus"], env).stdout.strip()

        app = harness.Headless(PROGRAM, env, os.path.join(tmp, "stderr.txt"),
                               ["--hidden", "--dev-stdin"])
        check("ok" in app.call("get_status"), "the program answers")
        check(wait_for(tray.find, 30), "the status-bar item registered with the watcher")
        if not check(wait_for(lambda: tray.title() == "Murmurline", 10), "idle tray title"):
            raise AssertionError("no status-bar item")

        def received():
            try:
                with open(out) as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        def indicator_shown():
            return run(["xdotool", "search", "--onlyvisible", "--name", "^Murmurline Listening$"],
                       env).stdout.strip() != ""

        def dictate(start, stop, expect, what, held=False):
            # Presses closer than 350 ms to the one before are taken for a bounce.
            time.sleep(0.4)
            mark = len(app.event_list())
            before = received()
            start()
            app.wait_event("session:start", start=mark, timeout=20)
            check(wait_for(indicator_shown, 10), what + ": the indicator shows")
            check(wait_for(lambda: tray.title() == "Murmurline is listening", 10),
                  what + ": the tray title says it listens")
            # The user stops once the words are there; push-to-talk types them at the release.
            last = expect.split()[-1]
            app.wait_event("stt:text", lambda p: last in json.dumps(p), start=mark, timeout=20)
            if not held:
                wait_for(lambda: expect in received()[len(before):], 20)
            stop()
            app.wait_event("session:stop", start=mark, timeout=20)
            got = wait_for(lambda: expect in received()[len(before):], 10)
            check(got, what + ": the focused window got %r (has %r)" % (expect, received()))
            check(run(["xdotool", "getwindowfocus"], env).stdout.strip() == focus,
                  what + ": the focus stayed on the receiver")
            check(wait_for(lambda: not indicator_shown(), 10), what + ": the indicator hides")
            check(wait_for(lambda: tray.title() == "Murmurline", 10),
                  what + ": the tray title is back")

        press = lambda: run(["xdotool", "key", HOTKEY], env)  # noqa: E731
        words = "hello from murmurline and more"
        dictate(press, press, words, "typed, by the hot key")

        # Paste mode: the user's clipboard comes back once the receiver took our text.
        check("ok" in app.call("set_settings", {"settings": {"onboarded": True, "analytics": False,
                                                     "device": "fakemic",
                                                     "injection": "paste"}}), "paste mode saved")
        clip = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], env=env,
                                stdin=subprocess.PIPE)
        clip.communicate(b"the user's own text")
        dictate(press, press, words, "pasted, by the hot key")
        restored = wait_for(lambda: run(["xclip", "-selection", "clipboard", "-o"], env).stdout
                            == "the user's own text", 5)
        check(restored, "the user's clipboard text is back")

        # Push-to-talk, typing: dictates while the key is held, types at the release.
        check("ok" in app.call("set_settings", {"settings": {"onboarded": True, "analytics": False,
                                                     "device": "fakemic", "hotkeyMode": "ptt"}}),
          "push-to-talk saved")

        def hold():
            run(["xdotool", "keydown", HOTKEY], env)

        def release():
            run(["xdotool", "keyup", HOTKEY], env)

        dictate(hold, release, "hello from murmurline", "push-to-talk", held=True)

        # The status-bar menu.
        dictate(lambda: tray.click("Start/Stop Dictation"), lambda: tray.click("Start/Stop Dictation"),
                words, "the status-bar menu")

        # A keyboard change takes the hot key's key away: the program says at once that no hot
        # key works, and the next save registers the key again once the key is back.
        keyboard = Keyboard(display)
        try:
            space, syms = keyboard.key_of("space")
            mark = len(app.event_list())
            keyboard.set_key(space, [0] * len(syms))
            lost = ('"Ctrl+Shift+Space" is no longer registered after a keyboard change: '
                    "no key of this keyboard produces it")
            app.wait_event("hotkey:error", lambda p: p == {"message": lost}, start=mark,
                           timeout=20)
            check(answer(app.call("get_hotkey_error")) == (True, lost),
                  "the lost hot key is the program's hot-key error")
            keyboard.set_key(space, syms)
        finally:
            keyboard.close()
        toggle_settings = {"onboarded": True, "analytics": False, "device": "fakemic"}
        check(answer(app.call("set_settings", {"settings": toggle_settings})) == (True, None),
              "the same hot key saved again")
        check(answer(app.call("get_hotkey_error")) == (True, None), "the hot-key error is gone")
        dictate(press, press, words, "by the hot key saved again after a keyboard change")

        code = app.close()
        check(code == 0, "the program ends with 0 (got %s)" % code)
        app = None
    except Exception:
        failures.append("exception")
        raise
    finally:
        if failures:
            try:
                with open(os.path.join(tmp, "stderr.txt"), errors="replace") as f:
                    print("--- the program's standard error:\n" + f.read()[-6000:])
                if app is not None and app.proc.poll() is None and os.environ.get("MM_STACKS"):
                    print(subprocess.run(["gdb", "-p", str(app.proc.pid), "-batch", "-ex",
                                          "thread apply all bt 15"], capture_output=True,
                                         text=True).stdout)
                if app is not None:
                    print("--- exit status %s; events: %s" % (app.proc.poll(), app.summary(40)))
            except OSError:
                pass
        if app is not None:
            app.proc.kill()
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
