"""Helpers for driving murmurline-headless against a private PulseAudio server.

PrivatePulse starts a PulseAudio server of its own (private HOME and XDG_RUNTIME_DIR, so it never
touches a user's sound server) with one virtual input, "fakemic", fed through a FIFO, and stops it
again. Headless runs the headless shell with a given environment and speaks its JSON-lines
protocol: requests with ids, replies matched by id, and every event kept with the monotonic time
at which its line arrived. Standard library only.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

RATE = 48000
CHANNELS = 2
FRAME_BYTES = 2 * CHANNELS  # s16le


class PrivatePulse:
    def __init__(self, root):
        self.root = root
        self.home = os.path.join(root, "pulse-home")
        self.runtime = os.path.join(root, "pulse-run")
        self.fifo = os.path.join(root, "fakemic")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.env = dict(os.environ)
        self.env.update({"HOME": self.home, "XDG_RUNTIME_DIR": self.runtime})
        self.env.pop("PULSE_SERVER", None)
        self.started = False

    def start(self, timeout=60.0):
        # The module creates the FIFO itself.
        cmd = [
            "pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit",
            "--load=module-native-protocol-unix",
            "--load=module-pipe-source source_name=fakemic file=%s format=s16le rate=%d "
            "channels=%d" % (self.fifo, RATE, CHANNELS),
        ]
        subprocess.run(cmd, env=self.env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout)
        self.started = True
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = subprocess.run(["pactl", "list", "short", "sources"], env=self.env,
                               capture_output=True, text=True, timeout=timeout)
            if r.returncode == 0 and "fakemic" in r.stdout:
                return
            time.sleep(0.05)
        raise RuntimeError("the private PulseAudio server did not come up")

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, check=True, capture_output=True,
                              text=True, timeout=60).stdout

    def pause(self, on):
        """Freezes the server (SIGSTOP) or lets it go on (SIGCONT): a sound server that hangs."""
        with open(os.path.join(self.runtime, "pulse", "pid")) as f:
            os.kill(int(f.read().split()[0]), signal.SIGSTOP if on else signal.SIGCONT)

    def unplug(self):
        """Removes the "fakemic" source, as pulling a USB microphone out does."""
        for line in self.pactl("list", "short", "modules").splitlines():
            if "module-pipe-source" in line:
                self.pactl("unload-module", line.split()[0])
                return
        raise RuntimeError("no fakemic module to unload")

    def stop(self):
        if self.started:
            subprocess.run(["pulseaudio", "--kill"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
            self.started = False

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


class FifoWriter:
    """Writes raw 48 kHz stereo s16le audio into the source's FIFO in real time, in 10 ms blocks,
    noting the monotonic time just before each block went in (an upper bound for delays measured
    from it: the writer's own thread may be held up after the write)."""

    BLOCK_FRAMES = RATE // 100

    def __init__(self, fifo, pcm):
        self.fifo = fifo
        self.pcm = pcm
        self.block_times = []  # (end frame of the block, time its write began)
        self.thread = None
        self.stop_flag = threading.Event()

    def start(self):
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        # Non-blocking: with no recording stream the source stops reading and the FIFO fills up;
        # the writer must still notice that it is told to stop.
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            block = self.BLOCK_FRAMES * FRAME_BYTES
            t0 = time.monotonic()
            frames = 0
            for off in range(0, len(self.pcm), block):
                data = memoryview(self.pcm[off:off + block])
                began = time.monotonic()
                while data:
                    if self.stop_flag.is_set():
                        return
                    try:
                        data = data[os.write(fd, data):]
                    except BlockingIOError:
                        time.sleep(0.002)
                    except BrokenPipeError:
                        return
                frames += len(self.pcm[off:off + block]) // FRAME_BYTES
                self.block_times.append((frames, began))
                wait = t0 + frames / RATE - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
        finally:
            os.close(fd)

    def join(self, timeout=None):
        self.thread.join(timeout)

    def stop(self):
        self.stop_flag.set()
        if self.thread:
            self.thread.join(10)


def speech_pcm(root, text, seconds_of_silence_after=0.0):
    """espeak-ng speech as raw 48 kHz stereo s16le, with silence appended."""
    wav = os.path.join(root, "speech.wav")
    raw = os.path.join(root, "speech.raw")
    subprocess.run(["espeak-ng", "-w", wav, text], check=True, timeout=60)
    subprocess.run(["sox", wav, "-r", str(RATE), "-c", str(CHANNELS), "-b", "16", "-e", "signed",
                    "-t", "raw", raw], check=True, timeout=60)
    with open(raw, "rb") as f:
        pcm = f.read()
    pcm += bytes(int(seconds_of_silence_after * RATE) * FRAME_BYTES)
    return pcm


class Headless:
    def __init__(self, exe, env, stderr_path, args=()):
        self.err = open(stderr_path, "wb")
        self.proc = subprocess.Popen([exe, *args], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err)
        self.lock = threading.Condition()
        self.events = []  # (name, payload, time)
        self.replies = {}
        self.bad_lines = []
        self.next_id = 1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            now = time.monotonic()
            try:
                msg = json.loads(raw)
            except ValueError:
                with self.lock:
                    self.bad_lines.append(raw)
                continue
            with self.lock:
                if "event" in msg:
                    self.events.append((msg["event"], msg.get("payload"), now))
                else:
                    self.replies[msg.get("id")] = msg
                self.lock.notify_all()
        with self.lock:
            self.lock.notify_all()

    def send_raw(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def send(self, cmd, args=None):
        with self.lock:
            rid = self.next_id
            self.next_id += 1
        req = {"id": rid, "cmd": cmd}
        if args is not None:
            req["args"] = args
        self.send_raw(json.dumps(req))
        return rid

    def reply(self, rid, timeout=30.0):
        with self.lock:
            if not self.lock.wait_for(lambda: rid in self.replies, timeout):
                raise AssertionError("no reply to request %d" % rid)
            return self.replies[rid]

    def call(self, cmd, args=None, timeout=30.0):
        return self.reply(self.send(cmd, args), timeout)

    def wait_event(self, name, pred=None, start=0, timeout=30.0):
        """Index of the first event `name` at or after `start` for which `pred` holds."""
        def find():
            for i in range(start, len(self.events)):
                n, p, _ = self.events[i]
                if n == name and (pred is None or pred(p)):
                    return i
            return None
        with self.lock:
            found = [None]

            def ready():
                found[0] = find()
                return found[0] is not None
            if not self.lock.wait_for(ready, timeout):
                raise AssertionError("no event %s (after %d) within %.0f s; events: %s" %
                                     (name, start, timeout, self.summary()))
            return found[0]

    def event_list(self):
        with self.lock:
            return list(self.events)

    def summary(self, last=30):
        return [(n, p) for n, p, _ in self.events[-last:] if n != "stt:level"]

    def close(self, timeout=20.0):
        """Ends input (the shell's Quit) and returns the exit code."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(5)
            self.err.close()


def scratch_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def remove(path):
    shutil.rmtree(path, ignore_errors=True)


def headless_env(pulse, root, engine_library, model):
    env = dict(pulse.env)
    env["XDG_CONFIG_HOME"] = os.path.join(root, "config")
    env["STT_DLL"] = engine_library
    env["STT_MODEL"] = model
    # Nothing of this run may reach a network service.
    env["BROOKVALE_API_BASE"] = "http://127.0.0.1:9"
    return env


def serve_pulse(root, text):
    """Command-line service for test programs in other languages: starts the private server,
    prints one JSON line {"env": {...}, "source": "fakemic"}, then reads commands from standard
    input: "feed" plays `text` as speech (then 2 s of silence) into the source in real time and
    answers "fed"; end of input stops the server."""
    import sys
    with PrivatePulse(root) as pulse:
        pcm = speech_pcm(root, text, seconds_of_silence_after=2.0)
        env = {k: pulse.env[k] for k in ("HOME", "XDG_RUNTIME_DIR")}
        print(json.dumps({"env": env, "source": "fakemic"}), flush=True)
        for line in sys.stdin:
            if line.strip() == "feed":
                writer = FifoWriter(pulse.fifo, pcm)
                writer.start()
                writer.join()
                print("fed", flush=True)


if __name__ == "__main__":
    import sys
    if len(sys.argv) != 4 or sys.argv[1] != "serve-pulse":
        sys.exit("usage: harness.py serve-pulse ROOT TEXT")
    serve_pulse(sys.argv[2], sys.argv[3])
