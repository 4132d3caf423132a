#!/usr/bin/env python3
"""End to end: a listening session on a real PulseAudio source through murmurline-headless.

Usage: live_session_e2e.py BUILD_DIR standin|whisper|crash|unplug

Starts a private PulseAudio server whose source "fakemic" is fed from an espeak-ng recording,
runs the headless shell on it with the stand-in Parakeet engine (a scripted model) or with a
random-weight whisper model, and checks what a page would see: the device list, the session's
events while audio flows, and the end of the session after "stop_listening". "crash" has the
engine fail in the middle of a session: the back end's own listener must end the capture.
"unplug" first freezes the sound server (a start fails with the start's own text once its 5 s are
up, while the device list still answers at once), then removes the input in the middle of a
session: the session ends by itself, as a stop does, with a notice that says why.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

STANDIN_MODEL = """parakeet-standin
every "{total} "
chunk 3 "" eou
finalize "the end"
"""

CRASH_MODEL = """parakeet-standin
every "{total} "
panic 4 "decoder fell over"
"""


def names(events):
    return [n for n, _, _ in events if n != "stt:level"]


def check(cond, what, shell=None):
    if not cond:
        extra = "" if shell is None else "\nevents: %s" % shell.summary(60)
        raise AssertionError(what + extra)


def crash_end(shell, mark, writer):
    crashed = shell.wait_event("stt:session-crashed", start=mark, timeout=30)
    notice = shell.wait_event("stt:notice", start=crashed)
    check(shell.events[notice][1] == {"message": "The speech engine stopped unexpectedly and "
                                      "was restarted. Start listening again to continue."},
          "notice %s" % shell.events[notice][1])
    # The listener ran inside the crash announcement: the capture is gone before the notice.
    stop = shell.wait_event("session:stop", start=crashed)
    check(stop < notice, "session:stop after the notice", shell)
    shell.wait_event("stt:status", lambda p: p["state"] == "ready", start=notice, timeout=60)
    writer.stop()
    again = shell.call("stop_listening")
    check(again["error"] == "not listening", "capture still running after the crash: %s" % again)
    restarted = shell.call("start_listening", {"device": "fakemic"})
    check(restarted["ok"], "no new session after the crash: %s" % restarted, shell)
    check(shell.call("stop_listening")["ok"], "stop after restart")
    code = shell.close()
    check(code == 0, "exit code %s" % code)


def unplug_end(shell, pulse, writer, stderr_path, label):
    shell.wait_event("stt:text", lambda p: p["seq"] >= 1, timeout=30)
    mark = len(shell.event_list())
    unplugged = time.monotonic()
    pulse.unplug()
    writer.stop()
    line = ("[audio] stream error: The requested device is no longer available. For example, it "
            "has been unplugged.\n")
    deadline = time.monotonic() + 60
    while line not in open(stderr_path).read():
        check(time.monotonic() < deadline, "no stream error line on standard error")
        time.sleep(0.05)
    # The session ends by itself, as "stop_listening" ends it, and the page is told why.
    stop = shell.wait_event("session:stop", start=mark, timeout=60)
    notice = shell.wait_event("stt:notice", start=mark, timeout=60)
    check(stop < notice, "notice before session:stop", shell)
    check(shell.events[notice][1] == {"message": "the input %s went away" % label},
          "notice %s" % shell.events[notice][1], shell)
    took = shell.events[notice][2] - unplugged
    check(took < 5.0, "the session took %.1f s to end after the unplug" % took, shell)
    after = names(shell.event_list()[mark:])
    check(after.count("session:stop") == 1 and after.count("stt:notice") == 1,
          "one stop and one notice: %s" % after, shell)
    shell.wait_event("stt:status", lambda p: p["state"] == "ready", start=mark)
    check(shell.call("get_status")["result"]["state"] == "ready", "status after unplug")
    again = shell.call("stop_listening")
    check(again["error"] == "not listening", "still listening after the unplug: %s" % again)
    # The device list follows the server: the input is gone from it.
    deadline = time.monotonic() + 60
    while True:
        ids = [d["id"] for d in shell.call("list_devices")["result"]]
        if "fakemic" not in ids:
            break
        check(time.monotonic() < deadline, "fakemic still listed: %s" % ids)
        time.sleep(0.1)
    gone = shell.call("start_listening", {"device": "fakemic"})
    check(gone["error"] == "input device not found: fakemic", "start on a gone device: %s" % gone)
    code = shell.close()
    check(code == 0, "exit code %s" % code)


def run(build, engine):
    root = harness.scratch_dir("mm-e2e-")
    shell = None
    try:
        with harness.PrivatePulse(root) as pulse:
            if engine == "unplug":
                # What the computer plays is captured through the monitor of an output.
                pulse.pactl("load-module", "module-null-sink", "sink_name=speakers")
            if engine in ("standin", "crash", "unplug"):
                model = os.path.join(root, "model.txt")
                with open(model, "w") as f:
                    f.write(CRASH_MODEL if engine == "crash" else STANDIN_MODEL)
            else:
                model = os.path.join(build, "test-models", "ggml-small-random.bin")
            env = harness.headless_env(pulse, root, os.path.join(build, "lib", "libparakeet.so"),
                                       model)
            stderr_path = os.path.join(root, "headless.stderr")
            shell = harness.Headless(os.path.join(build, "bin", "murmurline-headless"), env,
                                     stderr_path)

            # The engine loads on the worker thread and reports through "stt:status".
            ready = shell.wait_event("stt:status", lambda p: p["state"] in ("ready", "error"),
                                     timeout=60)
            check(shell.events[ready][1]["state"] == "ready",
                  "engine did not load: %s" % shell.events[ready][1], shell)

            missing = shell.call("no_such_command")
            check(missing == {"id": missing["id"], "ok": False,
                              "error": "Command no_such_command not found"},
                  "unknown command: %s" % missing)
            bad = shell.call("start_listening", {"device": 5})
            check(not bad["ok"] and bad["error"].startswith(
                "invalid args `device` for command `start_listening`"), "bad args: %s" % bad)

            # The list is what the back end last heard from the sound server, which it follows
            # from the start: the input shows up in it within moments.
            deadline = time.monotonic() + 60
            while True:
                devices = shell.call("list_devices")
                check(devices["ok"], "list_devices failed: %s" % devices)
                ids = [d["id"] for d in devices["result"]]
                if "fakemic" in ids or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            check("fakemic" in ids, "fakemic not listed: %s" % devices["result"])
            check(all(set(d) == {"id", "label"} for d in devices["result"]), "row keys")
            if engine == "unplug":
                check(any(d["id"] == "speakers.monitor" and d["label"].startswith("Monitor of")
                          for d in devices["result"]), "no monitor row: %s" % devices["result"])

            status = shell.call("get_status")
            check(status["result"] == {"state": "ready", "message": None}, str(status))

            label = None
            if engine == "unplug":
                label = next(d["label"] for d in devices["result"] if d["id"] == "fakemic")
                # A sound server that hangs: the start gives up after its 5 s with its own text
                # (and releases the speech worker's session), and the device list, a main-thread
                # command, still answers at once from what was last seen.
                mark = len(shell.event_list())
                pulse.pause(True)
                try:
                    began = time.monotonic()
                    listed = shell.call("list_devices", timeout=10)
                    list_took = time.monotonic() - began
                    began = time.monotonic()
                    hung = shell.call("start_listening", {"device": "fakemic"}, timeout=60)
                    start_took = time.monotonic() - began
                finally:
                    pulse.pause(False)
                check(list_took < 4.5, "list_devices took %.1f s on a hung server" % list_took)
                check("fakemic" in [d["id"] for d in listed["result"]],
                      "list on a hung server: %s" % listed)
                check(hung == {"id": hung["id"], "ok": False,
                               "error": "audio device did not start within 5s"},
                      "start on a hung server: %s" % hung)
                check(4.5 <= start_took <= 30.0,
                      "the start on a hung server took %.1f s" % start_took)
                check("session:start" not in names(shell.event_list()[mark:]), "hung start", shell)
                shell.wait_event("stt:status", lambda p: p["state"] == "ready", start=mark)

            pcm = harness.speech_pcm(root, "hello world, this is a test of the live session",
                                     seconds_of_silence_after=0.5)
            mark = len(shell.event_list())
            started = shell.call("start_listening", {"device": "fakemic", "lang": None})
            check(started == {"id": started["id"], "ok": True, "result": None},
                  "start_listening: %s" % started, shell)
            i = shell.wait_event("session:start", start=mark)
            check(shell.events[i][1] == {"device": "fakemic", "kind": "listen"},
                  "session:start payload %s" % shell.events[i][1])
            shell.wait_event("stt:status", lambda p: p["state"] == "listening", start=mark)
            again = shell.call("start_listening", {"device": "fakemic"})
            check(again["error"] == "already listening", str(again))

            writer = harness.FifoWriter(pulse.fifo, pcm)
            writer.start()
            if engine == "crash":
                crash_end(shell, mark, writer)
                shell = None
                return
            if engine == "unplug":
                unplug_end(shell, pulse, writer, stderr_path, label)
                shell = None
                return
            shell.wait_event("stt:level", start=mark, timeout=30)
            if engine == "standin":
                # A piece per chunk, numbered from 0.
                shell.wait_event("stt:text", lambda p: p["seq"] >= 4, start=mark, timeout=30)
            writer.join(60)
            if engine == "whisper":
                # Stop in the middle of speech, so the last segment is transcribed at the end.
                pcm2 = harness.speech_pcm(root, "and some more words that keep going on")
                writer = harness.FifoWriter(pulse.fifo, pcm2)
                writer.start()
                shell.wait_event("stt:level", lambda p: p["peak"] > 0.05,
                                 start=len(shell.event_list()), timeout=30)

            before_stop = len(shell.event_list())
            stopped = shell.call("stop_listening")
            check(stopped["ok"], "stop_listening: %s" % stopped, shell)
            shell.wait_event("session:stop", start=before_stop)
            done = shell.wait_event("stt:status", lambda p: p["state"] == "ready",
                                    start=before_stop, timeout=120)
            writer.stop()
            events = shell.event_list()
            session = events[mark:done + 1]
            texts = [p for n, p, _ in session if n == "stt:text"]
            seqs = [p["seq"] for p in texts if p["text"]]
            check(seqs == sorted(seqs) and len(set(seqs)) == len(seqs),
                  "seq not rising: %s" % seqs, shell)
            after = names(events[before_stop:done + 1])
            check(after.index("session:stop") < after.index("stt:status"), str(after))

            if engine == "standin":
                check(all(p["text"].strip().isdigit() for p in texts[:-1] if p["text"]),
                      "echoed sample counts: %s" % texts[:5])
                check(seqs[:4] == [0, 1, 2, 3], "first pieces %s" % seqs[:4])
                check([p["seq"] for p in texts if p["eou"]][:1] == [2], "end of utterance")
                final = texts[-1]
                check(final["text"] == "the end" and not final["eou"],
                      "final piece %s" % final, shell)
                check(final["seq"] == max(seqs[:-1]) + 1, "final seq %s" % final)
                # The final piece comes after the stop: the capture's last chunk ended the audio.
                final_at = max(i for i, (n, p, _) in enumerate(events)
                               if n == "stt:text" and p == final)
                check(final_at > before_stop, "final piece before stop")
            else:
                states = [p["state"] for n, p, _ in events[before_stop:done + 1]
                          if n == "stt:status"]
                check(states == ["transcribing", "ready"], "whisper end states %s" % states,
                      shell)
                check(all(p["eou"] for p in texts), "whisper pieces end utterances")

            again = shell.call("stop_listening")
            check(again["error"] == "not listening", str(again))
            check(shell.call("get_status")["result"]["state"] == "ready", "status after stop")
            check(not shell.bad_lines, "non-JSON output: %s" % shell.bad_lines[:3])

            code = shell.close()
            shell = None
            check(code == 0, "exit code %s" % code)
    finally:
        if shell is not None:
            shell.close(5)
        harness.remove(root)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[2] not in ("standin", "whisper", "crash", "unplug"):
        sys.exit(__doc__)
    run(os.path.abspath(sys.argv[1]), sys.argv[2])
    print("ok")
