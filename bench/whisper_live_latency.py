#!/usr/bin/env python3
"""Latency of live segments on whisper.cpp, through the headless shell on a private PulseAudio
server.

Usage: bench/whisper_live_latency.py BUILD_DIR MODEL [--segments 6] [--json]

MODEL is a "ggml-" model file (bench/whisper_busy_cores.sh writes a tiny-shaped one). The feed is
one second of silence, then SEGMENTS times: a spoken sentence (espeak-ng) followed by three
seconds of digital silence, written into the source's FIFO in real time. A segment ends with the
eighth quiet chunk after its last loud one; the delay of a segment is the time its "stt:text"
line arrived minus the time the block holding that ending chunk's last sample went in. Chunks are
counted from the first sample of the feed (2,560 samples at 16 kHz each, 48 kHz frame = 3 x 16 kHz
sample), as bench/live_latency.py does. The speech is shifted so that its last loud sample sits
in the middle of a chunk, away from the edges the resampler blurs.

Prints the median and the largest delay in ms, or one JSON object with --json.
"""

import argparse
import json
import os
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

CHUNK = 2560  # 16 kHz samples per chunk
QUIET_TO_END = 8
LOUD = 0.02 * 32768  # the segmenter's speech peak, on the s16 scale
SENTENCE = "the quarterly review covered shipping delays and a new warehouse in the north"


def last_loud_frame(pcm):
    """Index of the last 48 kHz frame whose larger channel exceeds the speech peak."""
    n = len(pcm) // harness.FRAME_BYTES
    values = struct.unpack("<%dh" % (n * harness.CHANNELS), pcm[:n * harness.FRAME_BYTES])
    for f in range(n - 1, -1, -1):
        if max(abs(values[2 * f]), abs(values[2 * f + 1])) > LOUD:
            return f
    raise RuntimeError("the speech is silent")


def feed(root, segments):
    """(pcm, ending frames): the feed and, per segment, the 48 kHz frame that is the last sample
    of the chunk ending it."""
    speech = harness.speech_pcm(root, SENTENCE)
    frame = harness.FRAME_BYTES
    silence = bytes(3 * harness.RATE * frame)
    pcm = bytearray(bytes(harness.RATE * frame))  # one second before the first words
    ends = []
    for _ in range(segments):
        start = len(pcm) // frame
        last = start + last_loud_frame(speech)
        # Centre the last loud sample in its chunk.
        within = (last // 3) % CHUNK
        shift = (CHUNK // 2 - within) % CHUNK
        pcm += bytes(3 * shift * frame)
        last += 3 * shift
        pcm += speech
        pcm += silence
        chunk = (last // 3) // CHUNK + QUIET_TO_END
        ends.append(3 * ((chunk + 1) * CHUNK) - 1)
    return bytes(pcm), ends


def written_at(writer, frame):
    for end, began in writer.block_times:
        if end > frame:
            return began
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("model")
    ap.add_argument("--segments", type=int, default=6)
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)

    root = harness.scratch_dir("mm-bench-live-")
    try:
        with harness.PrivatePulse(root) as pulse:
            pcm, ends = feed(root, a.segments)
            env = harness.headless_env(pulse, root, os.path.join(build, "lib", "libparakeet.so"),
                                       os.path.abspath(a.model))
            shell = harness.Headless(os.path.join(build, "bin", "murmurline-headless"), env,
                                     os.path.join(root, "headless.stderr"))
            try:
                i = shell.wait_event("stt:status", lambda p: p["state"] in ("ready", "error"),
                                     timeout=120)
                assert shell.events[i][1]["state"] == "ready", shell.events[i][1]
                mark = len(shell.event_list())
                r = shell.call("start_listening", {"device": "fakemic"})
                assert r["ok"], r
                shell.wait_event("session:start", start=mark)
                writer = harness.FifoWriter(pulse.fifo, pcm)
                writer.start()
                writer.join()
                # Every segment's text, however slow the machine (each has its own deadline).
                for n in range(a.segments):
                    shell.wait_event("stt:text", lambda p, n=n: p["seq"] >= n, start=mark,
                                     timeout=120)
                before = len(shell.event_list())
                assert shell.call("stop_listening")["ok"]
                shell.wait_event("stt:status", lambda p: p["state"] == "ready", start=before,
                                 timeout=120)
                writer.stop()
                texts = [(p["seq"], t) for n, p, t in shell.event_list()[mark:before]
                         if n == "stt:text"]
            finally:
                shell.close()
    finally:
        harness.remove(root)

    delays = []
    for seq, t in texts:
        if seq < len(ends):
            w = written_at(writer, ends[seq])
            if w is not None:
                delays.append((t - w) * 1000)
    if len(delays) != a.segments:
        print("expected %d segments, got %d" % (a.segments, len(delays)), file=sys.stderr)
        sys.exit(1)
    out = {"median_ms": statistics.median(delays), "max_ms": max(delays), "segments": len(delays)}
    if a.json:
        print(json.dumps(out))
    else:
        print("live segment latency (%d segments): median %.0f ms, max %.0f ms" %
              (out["segments"], out["median_ms"], out["max_ms"]))


if __name__ == "__main__":
    main()
