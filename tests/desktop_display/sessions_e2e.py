#!/usr/bin/env python3
"""One run of the whole desktop program into the library: a dictation by the hot key and a
listening session started from the main window by keyboard, on a private X server, session bus,
and PulseAudio source, with the stand-in engine. After the program quits, its library file holds
both sessions with their text.

The main window is shown (no --hidden); the text receiver then takes the focus for the
dictation. The listening session is started as a keyboard user does: the main window gets the
focus, Tab walks the sidebar (maker link, five views, Settings) and the Listen view's toolbar
(input device, language) to its start button, Enter presses it, and Enter again stops.
Usage: sessions_e2e.py BUILD_DIR
"""
import glob
import json
import os
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from desktop_env import (finish, Silence, checker, end_processes, private_folders,  # noqa: E402
                         run, standin_engine, start_session_bus, start_xvfb, wait_for)

BUILD = os.path.abspath(sys.argv[1])
PROGRAM = os.path.join(BUILD, "bin", "murmurline")
RECEIVER = os.path.join(BUILD, "bin", "text_receiver")
HOTKEY = "ctrl+shift+space"
WORDS = "hello from murmurline and more"
# Each session is a new stream: its 5th block of audio yields the words, the 8th ends the
# utterance with more.
MODEL = """parakeet-standin
chunk 5 "hello from murmurline"
chunk 8 " and more" eou
"""
# Focusable controls before the Listen view's start button: the maker link, the five views,
# Settings, the input device and the language (no translation choice without a local model).
TABS_TO_LISTEN_BUTTON = 10


def library_rows(path):
    """(kind, source, ended, text of its lines) of every session, oldest first."""
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
    try:
        rows = con.execute("SELECT id, kind, source, duration_ms FROM sessions ORDER BY id").fetchall()
        out = []
        for sid, kind, source, duration in rows:
            text = " ".join(t for (t,) in con.execute(
                "SELECT text FROM lines WHERE session_id = ? ORDER BY id", (sid,)))
            out.append((kind, source, duration is not None, text))
        return out
    finally:
        con.close()


def main():
    failures, check = checker()
    tmp = harness.scratch_dir("mm-sessions-")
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
        standin_engine(env, BUILD, os.path.join(tmp, "words.model"), MODEL)
        env["BROOKVALE_API_BASE"] = "http://127.0.0.1:9"
        cfg = os.path.join(env["XDG_CONFIG_HOME"], "com.brookvale.stt")
        os.makedirs(cfg)
        with open(os.path.join(cfg, "settings.json"), "w") as f:
            f.write('{"onboarded": true, "analytics": false, "device": "fakemic"}')
        silence = Silence(env, pulse.fifo, harness.RATE // 100 * harness.FRAME_BYTES)

        app = harness.Headless(PROGRAM, env, os.path.join(tmp, "stderr.txt"), ["--dev-stdin"])
        check("ok" in app.call("get_status"), "the program answers")
        main_window = wait_for(lambda: run(["xdotool", "search", "--onlyvisible", "--name",
                                            "^Murmurline$"], env).stdout.split(), 60)
        if not check(main_window, "the main window is shown"):
            raise AssertionError("no main window")
        main_window = main_window[0]

        # Dictation by the hot key into the focused receiver.
        out = os.path.join(tmp, "received.txt")
        procs.append(subprocess.Popen([RECEIVER, out], env=env))
        check(wait_for(lambda: os.path.exists(out + ".ready"), 60), "the receiver has the focus")

        def received():
            try:
                with open(out) as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        def library_file():
            paths = glob.glob(os.path.join(env["XDG_CONFIG_HOME"], "**", "library.db"),
                              recursive=True)
            return paths[0] if paths else None

        def sessions_of(kind):
            try:
                return [r for r in library_rows(library_file()) if r[0] == kind]
            except (sqlite3.Error, TypeError):
                return []

        # A dictation at once, while the main page may still be loading: its events wait for the
        # page, which records the session.
        time.sleep(0.4)  # presses closer than 350 ms to the one before are bounces
        mark = len(app.event_list())
        before = received()
        run(["xdotool", "key", HOTKEY], env)
        i = app.wait_event("session:start", start=mark, timeout=60)
        check(app.event_list()[i][1].get("kind") == "dictation", "the hot key starts a dictation")
        check(wait_for(lambda: WORDS in received()[len(before):], 60),
              "the receiver got %r" % WORDS)
        time.sleep(0.4)
        run(["xdotool", "key", HOTKEY], env)
        app.wait_event("session:stop", start=mark, timeout=60)
        wait_for(lambda: sessions_of("dictation"), 60)
        check(sessions_of("dictation"), "the page opened a library session for the dictation")

        # A listening session from the main window, by keyboard.
        time.sleep(0.5)
        mark = len(app.event_list())
        run(["xdotool", "windowfocus", "--sync", main_window], env)
        check(run(["xdotool", "getwindowfocus"], env).stdout.strip() == main_window,
              "the main window has the focus")
        run(["xdotool", "key", "--delay", "60"] + ["Tab"] * TABS_TO_LISTEN_BUTTON + ["Return"],
            env)
        i = app.wait_event("session:start", start=mark, timeout=60)
        check(app.event_list()[i][1].get("kind") == "listen",
              "Enter on the Listen view's button starts a listening session")
        app.wait_event("stt:text", lambda p: "more" in json.dumps(p), start=mark, timeout=60)
        run(["xdotool", "key", "Return"], env)  # the button keeps the focus: now it stops
        app.wait_event("session:stop", start=mark, timeout=60)

        # The page ends a session in the library a few seconds after it stopped.
        path = library_file()

        def both_ended():
            try:
                rows = library_rows(path)
            except sqlite3.Error:
                return None
            done = rows and rows[-1][0] == "listen" and all(r[2] for r in rows)
            return rows if done else None

        wait_for(both_ended, 60)
        code = app.close()
        check(code == 0, "the program ends with 0 (got %s)" % code)
        app = None

        rows = library_rows(path)
        print("library after quitting: %s" % rows, flush=True)
        # One dictation, unless the page took the first one's start late and so recorded the
        # next one as well; one listening session; every one ended and holding the words.
        kinds = [r[0] for r in rows]
        check(kinds.count("listen") == 1 and kinds.count("dictation") >= 1 and len(rows) ==
              kinds.count("listen") + kinds.count("dictation"),
              "a dictation and a listening session in the library (%s)" % kinds)
        for kind, source, ended, text in rows:
            check(ended, "the %s session was ended" % kind)
            check(WORDS in text.replace("  ", " "),
                  "the %s session holds %r (has %r)" % (kind, WORDS, text))
    except Exception:
        failures.append("exception")
        raise
    finally:
        if failures:
            try:
                with open(os.path.join(tmp, "stderr.txt"), errors="replace") as f:
                    print("--- the program's standard error:\n" + f.read()[-6000:])
                if app is not None:
                    print("--- exit status %s; events: %s" % (app.proc.poll(), app.summary(40)))
            except OSError:
                pass
        if app is not None:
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
