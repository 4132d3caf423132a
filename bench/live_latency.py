#!/usr/bin/env python3
"""Latency of a live session through the headless shell, on a private PulseAudio server.

Usage: bench/live_latency.py [BUILD_DIR] [--seconds 60] [--stops 5] [--speakers]

The stand-in engine runs an echo model: every feed returns the running count of 16 kHz samples
it has received, so each "stt:text" line names the audio it comes from. Audio goes into the
PulseAudio source's FIFO in real time, 10 ms at a time, and the time each block went in is
noted (as the moment its write began). For each piece N the delay is the time of its line minus the time the block holding its
last sample (48 kHz frame 3 (N - 1)) went in; the delay from the chunk's first sample (160 ms of
audio earlier) is shown too. Stop latency: "stop_listening" sent while audio still flows, to the
final piece and to "ready", over a few short sessions.

--speakers: speaker labels too, with the diarization benchmark model (build/test-models/
diar-bench.onnx). The same feed runs once without labels and once with them; for each piece the
delay from its last sample to its "stt:speaker" is shown (design: 20,159 samples, 1.26 s, plus
the model's time), and the "stt:text" delays of the two runs are compared.
"""

import argparse
import bisect
import math
import os
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

ECHO_MODEL = """parakeet-standin
every "{total} "
finalize "final"
"""
CHUNK = 2560


def tone(seconds):
    frames = int(seconds * harness.RATE)
    out = bytearray()
    for i in range(frames):
        v = int(8000 * math.sin(2 * math.pi * 440 * i / harness.RATE))
        out += struct.pack("<hh", v, v)
    return bytes(out)


def pct(values, p):
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(math.ceil(p / 100 * len(s))) - 1))
    return s[k]


def session(shell, pulse, pcm, stop_after=None):
    """One listening session fed with `pcm`; returns (pieces, writer, stop timings)."""
    mark = len(shell.event_list())
    r = shell.call("start_listening", {"device": "fakemic"})
    assert r["ok"], r
    shell.wait_event("stt:status", lambda p: p["state"] == "listening", start=mark)
    shell.wait_event("session:start", start=mark)
    writer = harness.FifoWriter(pulse.fifo, pcm)
    writer.start()
    if stop_after is None:
        writer.join()
        time.sleep(0.3)
    else:
        time.sleep(stop_after)
    before = len(shell.event_list())
    t_stop = time.monotonic()
    rid = shell.send("stop_listening")
    reply = shell.reply(rid)
    assert reply["ok"], reply
    final = shell.wait_event("stt:text", lambda p: p["text"] == "final", start=before, timeout=30)
    ready = shell.wait_event("stt:status", lambda p: p["state"] == "ready", start=before,
                             timeout=30)
    writer.stop()
    events = shell.event_list()
    pieces = [(p["text"], t) for n, p, t in events[mark:before] if n == "stt:text" and p["text"]]
    stop = {"final": events[final][2] - t_stop, "ready": events[ready][2] - t_stop}
    texts = {p["seq"]: p["text"] for n, p, _ in events[mark:ready] if n == "stt:text" and p["text"]}
    labels = [(texts.get(p["seq"], ""), t) for n, p, t in events[mark:before]
              if n == "stt:speaker"]
    session.labels = labels
    return pieces, writer, stop


def delays(writer, pieces):
    """(delay from the last sample, delay from the first sample, audio position) per piece, in
    ms and s, for (echoed sample count, event time) pairs."""
    ends = [f for f, _ in writer.block_times]
    times = [t for _, t in writer.block_times]

    def written(frame):  # time the block holding this 48 kHz frame went in
        k = bisect.bisect_right(ends, frame)
        return times[k] if k < len(times) else None

    last, first, at = [], [], []
    for text, t in pieces:
        if not text.strip().isdigit():
            continue
        n = int(text)
        w_last = written(3 * (n - 1))
        w_first = written(3 * (n - CHUNK))
        if w_last is None:
            continue
        last.append((t - w_last) * 1000)
        first.append((t - w_first) * 1000)
        at.append(n / 16000)
    return last, first, at


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "..",
                                                             "build"))
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--stops", type=int, default=5)
    ap.add_argument("--speakers", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)

    root = harness.scratch_dir("mm-bench-")
    try:
        with harness.PrivatePulse(root) as pulse:
            model = os.path.join(root, "echo.model")
            with open(model, "w") as f:
                f.write(ECHO_MODEL)
            env = harness.headless_env(pulse, root, os.path.join(build, "lib", "libparakeet.so"),
                                       model)
            if a.speakers:
                env["DIAR_MODEL"] = os.path.join(build, "test-models", "diar-bench.onnx")
            shell = harness.Headless(os.path.join(build, "bin", "murmurline-headless"), env,
                                     os.path.join(root, "headless.stderr"))
            try:
                i = shell.wait_event("stt:status", lambda p: p["state"] in ("ready", "error"),
                                     timeout=60)
                assert shell.events[i][1]["state"] == "ready", shell.events[i][1]

                runs = [False, True] if a.speakers else [False]
                results = {}
                for labelled in runs:
                    if a.speakers:
                        settings = shell.call("get_settings")["result"]
                        settings["speakerLabels"] = labelled
                        assert shell.call("set_settings", {"settings": settings})["ok"]
                    pieces, writer, stop = session(shell, pulse, tone(a.seconds))
                    results[labelled] = delays(writer, pieces)
                    if labelled:
                        spk = delays(writer, session.labels)
                last, first, at = results[runs[-1]]
                stops = [stop]
                for _ in range(a.stops - 1):
                    stops.append(session(shell, pulse, tone(3.0), stop_after=2.0)[2])
            finally:
                code = shell.close()
    finally:
        harness.remove(root)

    early = [v for v, s in zip(last, at) if s <= 10]
    late = [v for v, s in zip(last, at) if s >= at[-1] - 10]
    print("live latency, stand-in echo engine, %.0f s real-time feed, %d pieces" %
          (a.seconds, len(last)))
    print("  from the chunk's last sample:  median %.1f ms  p95 %.1f ms  min %.1f ms  max %.1f ms" %
          (statistics.median(last), pct(last, 95), min(last), max(last)))
    print("  from the chunk's first sample: median %.1f ms  p95 %.1f ms" %
          (statistics.median(first), pct(first, 95)))
    print("  drift: median of the first 10 s %.1f ms, of the last 10 s %.1f ms" %
          (statistics.median(early), statistics.median(late)))
    fin = [s["final"] * 1000 for s in stops]
    rdy = [s["ready"] * 1000 for s in stops]
    print("  stop (%d sessions): to the final piece median %.1f ms max %.1f ms; "
          "to \"ready\" median %.1f ms max %.1f ms" %
          (len(stops), statistics.median(fin), max(fin), statistics.median(rdy), max(rdy)))
    if a.speakers:
        plain = results[False][0]
        print("  \"stt:text\" with labels median %.1f ms, without %.1f ms: ratio %.2f (goal <= 1.1)"
              % (statistics.median(last), statistics.median(plain),
                 statistics.median(last) / statistics.median(plain)))
        s_last, _, s_at = spk
        s_early = [v for v, s in zip(s_last, s_at) if s <= 10]
        s_late = [v for v, s in zip(s_last, s_at) if s >= s_at[-1] - 10]
        print("  \"stt:speaker\" from the piece's last sample (%d labels): median %.1f ms  "
              "p95 %.1f ms  (goal: median <= 1480, p95 <= 1730)" %
              (len(s_last), statistics.median(s_last), pct(s_last, 95)))
        print("  speaker drift: median of the first 10 s %.1f ms, of the last 10 s %.1f ms" %
              (statistics.median(s_early), statistics.median(s_late)))
    print("  headless exit code %s" % code)


if __name__ == "__main__":
    main()
