#!/usr/bin/env python3
"""End to end: speaker labels through murmurline-headless.

Usage: diar_e2e.py BUILD_DIR

Two voices (espeak-ng's default voice low-passed at 900 Hz and a higher voice high-passed at
2 kHz, 3 s of silence between turns: A, B, A) against the generated diarization model, which
calls low bands speaker 0 and high bands speaker 1 (tests/tools/gen_diar_model.py). With
`speakerLabels` on and DIAR_MODEL set:
  * "diar_available" answers true;
  * "transcribe_file" on the stand-in engine's evenly spread batch words: words inside a turn
    carry its speaker, words a second or more from every turn carry none;
  * a listening session on the private PulseAudio source with the echo model labels every piece
    once, and its labels in order (nulls aside) run 0, 1, 0, each run at least 2 s long;
  * a session on whisper.cpp emits no "stt:speaker".
"""

import json
import os
import subprocess
import sys
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ECHO_MODEL = """parakeet-standin
every "{total} "
finalize "end"
batch "%s"
"""
GAP = 3.0
WORDS = 80


def check(cond, what, shell=None):
    if not cond:
        extra = "" if shell is None else "\nevents: %s" % shell.summary(60)
        raise AssertionError(what + extra)


def voices(root):
    """The two-voice recording as a 16 kHz mono WAV, and its turns [(start s, end s, speaker)]."""
    parts = []
    specs = [(["-v", "en"], "lowpass 900", 0, "the first speaker talks about the weather today"),
             (["-v", "en+f3", "-p", "80"], "highpass 2000", 1,
              "and the second voice answers with another long sentence"),
             (["-v", "en"], "lowpass 900", 0, "then the first one speaks once more to finish")]
    for i, (voice, effect, speaker, text) in enumerate(specs):
        raw = os.path.join(root, "v%d-raw.wav" % i)
        out = os.path.join(root, "v%d.wav" % i)
        subprocess.run(["espeak-ng", *voice, "-w", raw, text], check=True, timeout=60)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", out, *effect.split()],
                       check=True, timeout=60)
        parts.append((out, speaker))
    samples = b""
    turns = []
    for i, (path, speaker) in enumerate(parts):
        if i:
            samples += bytes(int(GAP * 16000) * 2)
        with wave.open(path) as w:
            frames = w.readframes(w.getnframes())
        start = len(samples) // 2 / 16000
        samples += frames
        turns.append((start, len(samples) // 2 / 16000, speaker))
    wav = os.path.join(root, "two-voices.wav")
    with wave.open(wav, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(samples)
    return wav, turns


def fifo_pcm(root, wav, silence_after=1.0):
    raw = os.path.join(root, "two-voices.raw")
    subprocess.run(["sox", wav, "-r", str(harness.RATE), "-c", str(harness.CHANNELS), "-b", "16",
                    "-e", "signed", "-t", "raw", raw], check=True, timeout=60)
    with open(raw, "rb") as f:
        pcm = f.read()
    return pcm + bytes(int(silence_after * harness.RATE) * harness.FRAME_BYTES)


def turn_on_labels(shell):
    settings = shell.call("get_settings")["result"]
    settings["speakerLabels"] = True
    saved = shell.call("set_settings", {"settings": settings})
    check(saved["ok"], "set_settings: %s" % saved, shell)


def wait_ready(shell, start=0):
    i = shell.wait_event("stt:status", lambda p: p["state"] in ("ready", "error"), start=start,
                         timeout=120)
    check(shell.events[i][1]["state"] == "ready", "engine %s" % shell.events[i][1], shell)


def file_labels(shell, wav, turns):
    mark = len(shell.event_list())
    job = shell.call("transcribe_file", {"id": 3, "path": wav, "lang": None})
    check(job["ok"], "transcribe_file: %s" % job, shell)
    done = shell.wait_event("file:result", lambda p: p["id"] == 3, start=mark, timeout=300)
    result = shell.events[done][1]
    check(result["ok"], "file:result %s" % result, shell)
    words = json.loads(result["json"])[0]["words"]
    check(len(words) == WORDS, "words %d" % len(words))
    inside = far = 0
    for w in words:
        for start, end, speaker in turns:
            if start + 0.3 <= w["start"] and w["end"] <= end - 0.3:
                check(w.get("speaker") == speaker, "word %s in turn %s" % (w, (start, end)))
                inside += 1
        if all(w["end"] <= start - 1.0 or w["start"] >= end + 1.0 for start, end, _ in turns):
            check("speaker" not in w, "word %s far from every turn" % w)
            far += 1
    check(inside >= 20 and far >= 2, "too few words checked: %d inside, %d far" % (inside, far))


def live_labels(shell, pulse, pcm):
    mark = len(shell.event_list())
    started = shell.call("start_listening", {"device": "fakemic"})
    check(started["ok"], "start_listening: %s" % started, shell)
    shell.wait_event("stt:status", lambda p: p["state"] == "listening", start=mark)
    writer = harness.FifoWriter(pulse.fifo, pcm)
    writer.start()
    writer.join(120)
    before_stop = len(shell.event_list())
    check(shell.call("stop_listening")["ok"], "stop_listening", shell)
    done = shell.wait_event("stt:status", lambda p: p["state"] == "ready", start=before_stop,
                            timeout=120)
    writer.stop()
    session = shell.event_list()[mark:done + 1]
    texts = {}
    labels = {}
    for name, payload, _ in session:
        if name == "stt:text" and payload["text"]:
            texts[payload["seq"]] = payload["text"]
        if name == "stt:speaker":
            check(payload["seq"] in texts, "label before its text: %s" % payload, shell)
            check(payload["seq"] not in labels, "second label for %s" % payload, shell)
            labels[payload["seq"]] = payload["speaker"]
    check(set(labels) == set(texts), "pieces without a label: %s" %
          sorted(set(texts) - set(labels)), shell)
    # Runs of equal labels in seq order, with the audio position each piece echoes.
    runs = []
    for seq in sorted(labels):
        speaker = labels[seq]
        if speaker is None or not texts[seq].strip().isdigit():
            continue
        at = int(texts[seq]) / 16000
        if runs and runs[-1][0] == speaker:
            runs[-1][2] = at
        else:
            runs.append([speaker, at, at])
    check([r[0] for r in runs] == [0, 1, 0], "label runs %s" % runs, shell)
    check(all(end - start >= 2.0 for _, start, end in runs), "short runs %s" % runs, shell)


def whisper_session(shell, pulse, pcm):
    mark = len(shell.event_list())
    check(shell.call("start_listening", {"device": "fakemic"})["ok"], "whisper start", shell)
    writer = harness.FifoWriter(pulse.fifo, pcm[:6 * harness.RATE * harness.FRAME_BYTES])
    writer.start()
    writer.join(60)
    before_stop = len(shell.event_list())
    check(shell.call("stop_listening")["ok"], "whisper stop", shell)
    shell.wait_event("stt:status", lambda p: p["state"] == "ready", start=before_stop,
                     timeout=300)
    writer.stop()
    names = [n for n, _, _ in shell.event_list()[mark:]]
    check("stt:speaker" not in names, "a whisper session labelled speakers", shell)


def run(build):
    root = harness.scratch_dir("mm-diar-e2e-")
    shell = None
    try:
        wav, turns = voices(root)
        pcm = fifo_pcm(root, wav)
        with harness.PrivatePulse(root) as pulse:
            model = os.path.join(root, "echo.txt")
            with open(model, "w") as f:
                f.write(ECHO_MODEL % " ".join("w%d" % i for i in range(WORDS)))
            env = harness.headless_env(pulse, root, os.path.join(build, "lib", "libparakeet.so"),
                                       model)
            env["DIAR_MODEL"] = os.path.join(build, "test-models", "diar-test.onnx")
            exe = os.path.join(build, "bin", "murmurline-headless")
            shell = harness.Headless(exe, env, os.path.join(root, "headless.stderr"))
            wait_ready(shell)
            check(shell.call("diar_available")["result"] is True, "diar_available", shell)
            turn_on_labels(shell)
            file_labels(shell, wav, turns)
            live_labels(shell, pulse, pcm)
            check(shell.close() == 0, "exit code")

            env["STT_MODEL"] = os.path.join(build, "test-models", "ggml-small-random.bin")
            shell = harness.Headless(exe, env, os.path.join(root, "headless-whisper.stderr"))
            wait_ready(shell)
            whisper_session(shell, pulse, pcm)
            check(shell.close() == 0, "exit code")
            shell = None
    finally:
        if shell is not None:
            shell.close()
        harness.remove(root)


if __name__ == "__main__":
    run(sys.argv[1])
    print("ok")
