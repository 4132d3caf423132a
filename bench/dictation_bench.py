#!/usr/bin/env python3
"""Dictation on X11: hot key to capture, typing, pasting. Prints figures; never fails on a time.

Usage: bench/dictation_bench.py [BUILD_DIR] [--only hotkey|typing|paste] [--presses 30]
                                [--pastes 30]
Needs a developer build of `murmurline`, `text_receiver`, `dictation_inject_probe` and the
stand-in engine (`parakeet_standins`); Xvfb, xdotool, xclip, PulseAudio, dbus-daemon and
status-notifier-watcher. Everything runs on a private X server, session bus and sound server.

hotkey  The program (`--hidden --dev-stdin`) with the stand-in engine on the private source,
        which is fed silence in real time (and recorded by `parec`, so the FIFO never holds stale
        audio). Each dictation: a 1 s tone (440 Hz, amplitude 0.5) begins at the press, the hot
        key is pressed, "session:start" is awaited, a second press 1.6 s after the tone began
        stops. Done with the presses sent through XTest on a connection of the benchmark's own
        (the clock starts when the main key's press is flushed), then with `xdotool key` (the
        clock starts before xdotool does: its start-up, shown beside, is included). The engine's
        final text is "loud={loud}", the samples of |x| >= 0.1 it received; the share is that
        over the count of a tone begun 1 s after the session started (measured first, twice).
        The program's resident memory after each dictation shows whether it stays flat.
typing  A 2,000-character mixed text (ASCII, accents, symbols, some CJK, line feeds) typed into
        a fresh text receiver by `x11::Keyboard::type`, then by `xdotool type` (default 12 ms
        delay) and `xdotool type --delay 0`, one after the other: wall times, their ratio, and
        what each left in the receiver against the text.
paste   The injector's paste path (GTK clipboard, Ctrl+V, user's text put back) into a receiver,
        the user's text owned by xclip each time: from the dictated text on the clipboard to the
        receiver's request served and to the user's text put back, median/p95, against the fixed
        30 ms + 150 ms = 180 ms of a paste that waits blindly.
"""

import argparse
import difflib
import json
import math
import os
import re
import statistics
import struct
import subprocess
import sys
import threading
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "e2e"))
sys.path.insert(0, os.path.join(TESTS, "desktop_display"))
import harness  # noqa: E402
from desktop_env import (end_processes, private_folders, standin_engine,  # noqa: E402
                         start_session_bus, start_xvfb, wait_for)

HOTKEY = "ctrl+shift+space"
MODEL = """parakeet-standin
finalize "loud={loud} total={total}"
"""


def pct(values, p):
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(math.ceil(p / 100 * len(s))) - 1))
    return s[k]


def summary(values):
    return "median %.1f ms, p95 %.1f ms, min %.1f, max %.1f (n=%d; slowest %s)" % (
        statistics.median(values), pct(values, 95), min(values), max(values), len(values),
        " ".join("%.0f" % v for v in sorted(values)[-4:]))


def run(cmd, env, **kw):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=600, **kw)


class XTestKeys:
    """The hot key pressed through XTest on a connection of our own (ctypes: libX11, libXtst), so
    the moment the main key goes down is known; `xdotool key` spends ~50-100 ms starting up
    before it presses anything (its run time is shown beside)."""

    def __init__(self, display):
        import ctypes
        import ctypes.util
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)
        self.codes = [self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(k))
                      for k in (b"Control_L", b"Shift_L", b"space")]

    def press(self):
        """Presses and releases the hot key; returns the time the main key's press was sent."""
        for code in self.codes[:-1]:
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self.x.XSync(self.dpy, 0)
        self.xtst.XTestFakeKeyEvent(self.dpy, self.codes[-1], 1, 0)
        self.x.XFlush(self.dpy)
        sent = time.monotonic()
        self.x.XSync(self.dpy, 0)
        for code in reversed(self.codes):
            self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.x.XSync(self.dpy, 0)
        return sent


def tone_pcm(seconds, amplitude=0.5, freq=440):
    out = bytearray()
    for i in range(int(seconds * harness.RATE)):
        v = int(32767 * amplitude * math.sin(2 * math.pi * freq * i / harness.RATE))
        out += struct.pack("<hh", v, v)
    return bytes(out)


class Feeder:
    """Real-time source audio: silence in 10 ms blocks on an absolute schedule, a tone when asked
    (from the next block). `parec` keeps the source recording between sessions."""

    BLOCK = harness.RATE // 100 * harness.FRAME_BYTES

    def __init__(self, env, fifo):
        self.recorder = subprocess.Popen(["parec", "-d", "fakemic", "--raw"], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.fifo = fifo
        self.lock = threading.Lock()
        self.pending = b""
        self.tone_began = None
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def play(self, pcm):
        with self.lock:
            self.pending = pcm
            self.tone_began = None

    def began(self):
        with self.lock:
            return self.tone_began

    def _run(self):
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        silence = bytes(self.BLOCK)
        t0 = time.monotonic()
        n = 0
        try:
            while not self.stop_flag.is_set():
                with self.lock:
                    if self.pending:
                        block, self.pending = self.pending[:self.BLOCK], self.pending[self.BLOCK:]
                        if self.tone_began is None:
                            self.tone_began = time.monotonic()
                    else:
                        block = silence
                block = block.ljust(self.BLOCK, b"\0")
                try:
                    os.write(fd, block)
                except BlockingIOError:
                    pass
                n += 1
                wait = t0 + n * 0.01 - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                elif wait < -0.5:  # fell far behind (a stalled machine): start the clock again
                    t0, n = time.monotonic(), 0
        finally:
            os.close(fd)

    def stop(self):
        self.stop_flag.set()
        self.thread.join(5)
        self.recorder.terminate()
        self.recorder.wait(5)


class Desktop:
    """Private X server, session bus with a status-notifier watcher, sound server, folders."""

    def __init__(self, build):
        self.build = build
        self.tmp = harness.scratch_dir("mm-dictbench-")
        self.procs = []
        self.xvfb, display = start_xvfb()
        self.pulse = harness.PrivatePulse(self.tmp)
        self.pulse.start()
        env = dict(self.pulse.env)
        env["DISPLAY"] = display
        private_folders(env, self.tmp)
        self.procs += start_session_bus(env, self.tmp)
        self.env = env

    def receiver(self, name, flags=()):
        out = os.path.join(self.tmp, name)
        proc = subprocess.Popen([os.path.join(self.build, "bin", "text_receiver"), out, *flags],
                                env=self.env)
        if not wait_for(lambda: os.path.exists(out + ".ready"), 30, step=0.02):
            raise RuntimeError("the text receiver did not take the focus")
        return proc, out

    def close(self):
        end_processes(self.procs)
        self.pulse.stop()
        self.xvfb.terminate()
        self.xvfb.wait()
        harness.remove(self.tmp)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def bench_hotkey(d, presses):
    env = dict(d.env)
    standin_engine(env, d.build, os.path.join(d.tmp, "loud.model"), MODEL)
    env["BROOKVALE_API_BASE"] = "http://127.0.0.1:9"
    cfg = os.path.join(env["XDG_CONFIG_HOME"], "com.brookvale.stt")
    os.makedirs(cfg, exist_ok=True)
    with open(os.path.join(cfg, "settings.json"), "w") as f:
        f.write('{"onboarded": true, "analytics": false, "device": "fakemic"}')
    feeder = Feeder(env, d.pulse.fifo)
    receiver, _ = d.receiver("hotkey-received.txt")
    d.procs.append(receiver)
    app = harness.Headless(os.path.join(d.build, "bin", "murmurline"), env,
                           os.path.join(d.tmp, "stderr.txt"), ["--hidden", "--dev-stdin"])
    tone = tone_pcm(1.0)
    try:
        if "ok" not in app.call("get_status"):
            raise RuntimeError("the program does not answer")
        time.sleep(1.0)

        keys = XTestKeys(env["DISPLAY"])

        def press_xdotool():
            t0 = time.monotonic()
            run(["xdotool", "key", HOTKEY], env)
            return t0, time.monotonic()

        def press_xtest():
            t0 = keys.press()
            return t0, t0

        def dictation(press, tone_delay):
            time.sleep(0.5)  # presses closer than 350 ms are bounces
            mark = len(app.event_list())
            if tone_delay is None:
                feeder.play(tone)
            t0, t1 = press()
            i = app.wait_event("session:start", start=mark, timeout=20)
            started = app.event_list()[i][2]
            if tone_delay is not None:
                time.sleep(tone_delay)
                feeder.play(tone)
            wait_for(lambda: time.monotonic() > (feeder.began() or 1e18) + 1.6, 10, step=0.02)
            press()
            app.wait_event("session:stop", start=mark, timeout=20)
            j = app.wait_event("stt:text", lambda p: "loud=" in json.dumps(p), start=mark,
                               timeout=20)
            loud = int(re.search(r"loud=(\d+)", json.dumps(app.event_list()[j][1])).group(1))
            return started - t0, t1 - t0, (feeder.began() or t0) - t0, loud

        refs = [dictation(press_xtest, 1.0)[3] for _ in range(2)]
        ref = max(refs)
        print("hot key -> capture (%d presses each); a whole tone gives %s loud samples" %
              (presses, refs), flush=True)
        for name, press in (("XTest press", press_xtest), ("xdotool key", press_xdotool)):
            lat, xdo, lag, share, rss = [], [], [], [], []
            for _ in range(presses):
                a, b, c, loud = dictation(press, None)
                lat.append(a * 1000)
                xdo.append(b * 1000)
                lag.append(c * 1000)
                share.append(loud / ref)
                rss.append(rss_kib(app.proc.pid))
            print(" %s:" % name)
            if name == "XTest press":
                print("  main key's press sent -> \"session:start\": " + summary(lat))
            else:
                print("  xdotool started -> \"session:start\": " + summary(lat))
                print("  xdotool's own run (the press is inside it): " + summary(xdo))
            print("  tone's first block written, after the clock's zero: median %.1f ms" %
                  statistics.median(lag))
            print("  share of the 1 s tone (begun at zero) that reached the engine: median "
                  "%.3f, min %.3f, max %.3f" % (statistics.median(share), min(share),
                                                max(share)))
            print("  resident memory after each dictation (MiB): first %.1f, last %.1f, max "
                  "%.1f; all: %s" % (rss[0] / 1024, rss[-1] / 1024, max(rss) / 1024,
                                     " ".join("%.1f" % (r / 1024) for r in rss)), flush=True)
        print("  goal: median <= 100 ms, p95 <= 250 ms", flush=True)
    finally:
        app.close()
        feeder.stop()


def mixed_text(n=2000):
    parts = [
        "The quick brown fox jumps over the lazy dog. ",
        "Naïve café owners in Zürich serve crème brûlée, façade à la mode; ",
        "Señor Müller paid 42 € for 3 × 2 items (≈ 6 £). ",
        "日本語の文章と中文句子。 ",
        "Ärger über Öl, Übermut, straße; ",
        "“Quoted” — dash, ellipsis… bullet • arrow → check ✓ © ® ™. ",
        "Smørrebrød på Åland, Ægir, ðæt; ",
        "Line break here.\n",
        "Ελληνικά και кириллица, 한국어 문장. ",
        "Tabs? No: 1/2 + 3/4 = 5/4; 100% #1 @home ~tilde `tick` ^caret | pipe {brace} [bracket]. ",
    ]
    out = ""
    i = 0
    while len(out) < n:
        out += parts[i % len(parts)]
        i += 1
    return out[:n - 1] + "."


def diff_report(want, got):
    m = difflib.SequenceMatcher(None, want, got, autojunk=False)
    lost = added = changed = 0
    examples = []
    for op, a0, a1, b0, b1 in m.get_opcodes():
        if op == "equal":
            continue
        if op == "delete":
            lost += a1 - a0
        elif op == "insert":
            added += b1 - b0
        else:
            changed += max(a1 - a0, b1 - b0)
        if len(examples) < 8:
            examples.append("%r->%r" % (want[a0:a1], got[b0:b1]))
    if not (lost or added or changed):
        return "exact"
    return "%d lost, %d added, %d replaced; e.g. %s" % (lost, added, changed, ", ".join(examples))


def bench_typing(d):
    text = mixed_text()
    path = os.path.join(d.tmp, "text.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    non_ascii = sum(1 for c in text if ord(c) > 127)
    print("typing: %d characters (%d not ASCII, %d distinct), in one run" %
          (len(text), non_ascii, len(set(text))), flush=True)
    results = {}

    def one(name, cmd):
        proc, out = d.receiver("typed-%s.txt" % name.replace(" ", "-"))
        try:
            t0 = time.monotonic()
            r = run(cmd, d.env)
            wall = (time.monotonic() - t0) * 1000
            if r.returncode != 0:
                raise RuntimeError("%s failed: %s" % (name, r.stderr))
            # The receiver writes its text after every change: wait until it stops changing.
            last = None
            while True:
                time.sleep(0.5)
                got = read(out)
                if got == last:
                    break
                last = got
            results[name] = wall
            inner = ""
            if r.stdout.strip().startswith("{"):
                inner = " (type call %.0f ms)" % json.loads(r.stdout)["ms"]
            print("  %-22s %8.0f ms%s; read back: %s" % (name, wall, inner,
                                                          diff_report(text, got)), flush=True)
        finally:
            proc.terminate()
            proc.wait(5)
            time.sleep(0.3)

    one("ours", [os.path.join(d.build, "bin", "dictation_inject_probe"), "type", path])
    one("xdotool type", ["xdotool", "type", "--file", path])
    one("xdotool type --delay 0", ["xdotool", "type", "--delay", "0", "--file", path])
    print("  ratio ours / xdotool type: %.2f; ours / xdotool --delay 0: %.2f (goal <= 1.0)" %
          (results["ours"] / results["xdotool type"],
           results["ours"] / results["xdotool type --delay 0"]), flush=True)


def bench_paste(d, runs):
    proc, out = d.receiver("pasted.txt")
    text = "Pasted by the dictation benchmark. "
    try:
        r = run([os.path.join(d.build, "bin", "dictation_inject_probe"), "paste", text,
                 str(runs)], d.env)
        rows = [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]
        if r.returncode != 0 or len(rows) != runs:
            raise RuntimeError("the paste probe failed: %s" % r.stderr)
        wait_for(lambda: read(out).count(text) >= runs, 5, step=0.02)
        ok = sum(1 for row in rows if row["ok"])
        back = sum(1 for row in rows if row["back"])
        served = [row["served"] for row in rows if row["served"] is not None]
        restored = [row["restored"] for row in rows if row["restored"] is not None]
        total = [row["total"] for row in rows]
        print("paste (%d runs): %d reported pasted, receiver has %d of %d copies, the user's "
              "text back after %d" % (runs, ok, read(out).count(text), runs, back))
        print("  reading the user's text: " + summary([row["read_old"] for row in rows]))
        print("  on the clipboard -> request served: " + summary(served))
        print("  on the clipboard -> user's text put back: " + summary(restored))
        print("  key stroke (30 ms after) -> served: " + summary([s - 30 for s in served]))
        print("  key stroke -> put back: " + summary([s - 30 for s in restored]))
        print("  the whole paste (read, offer, key, wait, put back): " + summary(total))
        print("  fixed wait: put back 180 ms after the offer; ours/fixed (median) %.2f" %
              (statistics.median(restored) / 180.0), flush=True)
    finally:
        proc.terminate()
        proc.wait(5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--only", choices=["hotkey", "typing", "paste"])
    ap.add_argument("--presses", type=int, default=30)
    ap.add_argument("--pastes", type=int, default=30)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    print("load: " + open("/proc/loadavg").read().strip(), flush=True)
    d = Desktop(build)
    try:
        if args.only in (None, "typing"):
            bench_typing(d)
        if args.only in (None, "paste"):
            bench_paste(d, args.pastes)
        if args.only in (None, "hotkey"):
            bench_hotkey(d, args.presses)
    finally:
        d.close()
    print("load: " + open("/proc/loadavg").read().strip(), flush=True)


if __name__ == "__main__":
    main()
