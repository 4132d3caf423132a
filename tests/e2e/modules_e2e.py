#!/usr/bin/env python3
"""The heavy libraries' modules missing: each feature that needs one fails with a plain error.

The headless shell is placed in a folder of its own whose lib/ holds none of libmm_ffmpeg.so,
libmm_whisper.so, libmm_onnxruntime.so, libmm_curl.so and libmm_pulse.so (the shell finds its
modules beside its own bin/):
  * it still starts and serves commands on the stand-in engine (nothing needs them at start);
  * the device list is empty, and a listening start reports the sound server client's failure;
  * a file job with speaker labels on reports the decoder's load failure in "file:result", and
    the diarization runtime's on standard error, where label failures always go;
  * the update check answers with the HTTP client's load failure;
  * with a whisper.cpp model the engine load reports the speech engine's failure in "stt:status";
  * a libmm_whisper.so of another build there is refused with a word to restart the program.
Usage: modules_e2e.py BUILD_DIR
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ECHO_MODEL = """parakeet-standin
every "{total} "
finalize "end"
batch "one two three"
"""


def check(cond, what, shell=None):
    if not cond:
        extra = "" if shell is None else "\nevents: %s" % shell.summary(60)
        raise AssertionError(what + extra)


def lone_program(build, root):
    """murmurline-headless in ROOT/bin, with an empty ROOT/lib beside it."""
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(root, "lib"))
    exe = os.path.join(root, "bin", "murmurline-headless")
    source = os.path.join(build, "bin", "murmurline-headless")
    try:
        os.link(source, exe)  # the program's own path is where the link is
    except OSError:
        shutil.copy2(source, exe)
    return exe


def wait_state(shell, states):
    i = shell.wait_event("stt:status", lambda p: p["state"] in states, timeout=120)
    return shell.events[i][1]


def run(build):
    root = harness.scratch_dir("mm-modules-e2e-")
    shell = None
    try:
        exe = lone_program(build, root)
        lib = os.path.join(root, "lib")
        searched = "not found in %s, %s" % (lib, os.path.join(lib, "murmurline"))
        wav = os.path.join(root, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav, "synth", "2",
                        "sine", "440"], check=True, timeout=60)
        with harness.PrivatePulse(root) as pulse:
            model = os.path.join(root, "echo.txt")
            with open(model, "w") as f:
                f.write(ECHO_MODEL)
            env = harness.headless_env(pulse, root, os.path.join(build, "lib", "libparakeet.so"),
                                       model)
            env["DIAR_MODEL"] = os.path.join(build, "test-models", "diar-test.onnx")
            stderr_path = os.path.join(root, "headless.stderr")
            shell = harness.Headless(exe, env, stderr_path)
            status = wait_state(shell, ("ready", "error"))
            check(status["state"] == "ready", "stand-in engine %s" % status, shell)
            check(shell.call("list_devices")["result"] == [], "list_devices", shell)
            started = shell.call("start_listening", {"device": "fakemic"})
            check(started.get("error") == (
                "A backend-specific error has occurred: the sound server client (PulseAudio) "
                "could not be loaded: libmm_pulse.so " + searched), "start %s" % started, shell)
            settings = shell.call("get_settings")["result"]
            settings["speakerLabels"] = True
            check(shell.call("set_settings", {"settings": settings})["ok"], "set_settings", shell)

            mark = len(shell.event_list())
            check(shell.call("transcribe_file", {"id": 1, "path": wav, "lang": None})["ok"],
                  "transcribe_file", shell)
            done = shell.wait_event("file:result", lambda p: p["id"] == 1, start=mark,
                                    timeout=120)
            result = shell.events[done][1]
            check(not result["ok"] and result["error"] == (
                "the audio file decoder (FFmpeg) could not be loaded: libmm_ffmpeg.so " +
                searched), "file:result %s" % result, shell)
            update = shell.call("check_updates", timeout=60)
            check(not update["ok"] and update["error"].startswith("could not reach ") and
                  update["error"].endswith(
                      ": the HTTP client (libcurl) could not be loaded: libmm_curl.so " + searched),
                  "check_updates %s" % update, shell)
            check(shell.close() == 0, "exit code")
            shell = None
            with open(stderr_path, errors="replace") as f:
                err = f.read()
            expected = ("[diar] speaker-label model failed to load: ONNX Runtime error: the "
                        "diarization runtime (ONNX Runtime) could not be loaded: "
                        "libmm_onnxruntime.so " + searched)
            check(expected in err, "standard error:\n%s" % err)

            env["STT_MODEL"] = os.path.join(build, "test-models", "ggml-small-random.bin")
            shell = harness.Headless(exe, env, os.path.join(root, "headless-whisper.stderr"))
            status = wait_state(shell, ("ready", "error"))
            check(status["state"] == "error" and status["message"] == (
                "could not load the Tiny speech model: the speech engine (whisper.cpp) could not "
                "be loaded: libmm_whisper.so " + searched), "whisper engine %s" % status, shell)
            check(shell.close() == 0, "exit code")
            shell = None

            # A module left by another build (the program was upgraded or rebuilt while it ran)
            # is refused with a plain word to restart, before anything in it is called.
            shutil.copy2(os.path.join(build, "test-modules", "other-build", "libmm_stub.so"),
                         os.path.join(lib, "libmm_whisper.so"))
            shell = harness.Headless(exe, env, os.path.join(root, "headless-other.stderr"))
            status = wait_state(shell, ("ready", "error"))
            check(status["state"] == "error" and status["message"] == (
                "could not load the Tiny speech model: the speech engine (whisper.cpp) could not "
                "be loaded: libmm_whisper.so is from another build of Murmurline (it was updated "
                "or rebuilt while Murmurline was running): restart Murmurline"),
                "whisper engine of another build %s" % status, shell)
            check(shell.close() == 0, "exit code")
            shell = None
    finally:
        if shell is not None:
            shell.close()
        harness.remove(root)


if __name__ == "__main__":
    run(sys.argv[1])
    print("ok")
