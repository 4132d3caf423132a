"""The private desktop the whole-program tests and benchmarks run the program on.

Gives: `wait_for` (poll until a value), `checker` (a test's printed checks), `end_processes`,
`finish` (a script's exit status from its failed checks), `pids_with_environment`,
`program_desktop` (an X server and private folders for one run of the program),
`dev_stdin_requests` (requests over the developer stdin protocol),
`start_xvfb` (an X server on a free display number), `private_folders` (XDG folders of a
scratch directory in an environment), `standin_engine`, `start_session_bus`
(a private session bus with a status-notifier watcher on it), `Silence` (real-time silence into
the private PulseAudio source, kept recording) and `Tray` (the program's status-bar item as the
host sees it, over gdbus) and `Keyboard` (the X server's key map, changed as xmodmap changes it).
Standard library only; callers own every process they get back.
"""
import ctypes
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time

# 10 ms of the private source's audio: 48 kHz, two channels, s16le.
SILENCE_BLOCK_BYTES = 48000 // 100 * 2 * 2


def wait_for(pred, timeout=60.0, step=0.05):
    """The first true value of pred() within timeout seconds, else None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return None


def checker():
    """(failures, check): check(cond, what) prints "ok" or "FAIL" with what, keeps what failed in
    failures and returns cond."""
    failures = []

    def check(cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            failures.append(what)
        return cond
    return failures, check


def finish(failures):
    """Ends a test script: exit status 1 with the count when any check failed."""
    if failures:
        print("%d check(s) failed" % len(failures), flush=True)
        sys.exit(1)
    print("all passed", flush=True)


def pids_with_environment(entry):
    """Pids of the live processes whose environment holds entry ("NAME=value")."""
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if entry.encode() in f.read().split(b"\0"):
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


def end_processes(procs):
    """Ends each process, the last started first; one that outlives SIGTERM by 5 s is killed."""
    for p in reversed(procs):
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()


def program_desktop(build, prefix):
    """(xvfb, env, tmp) for one run of the whole program: its own Xvfb, private XDG folders and
    HOME in a new scratch folder tmp, and the stand-in engine with the echo model."""
    xvfb, display = start_xvfb()
    tmp = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ)
    private_folders(env, tmp, ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "HOME"))
    env["DISPLAY"] = display
    standin_engine(env, build, os.path.join(tmp, "echo.model"), ECHO_MODEL)
    return xvfb, env, tmp


def dev_stdin_requests(proc, timeout=60.0):
    """request(cmd, args=None): sends one request over proc's developer stdin protocol and
    returns its answer (a dict), or None when none came within timeout seconds. A thread reads
    proc's standard output (a restarted process that inherits the pipes is heard too)."""
    replies = queue.Queue()

    def read_replies():
        for line in proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if "id" in msg:
                replies.put(msg)
    threading.Thread(target=read_replies, daemon=True).start()
    next_id = [0]

    def request(cmd, args=None):
        next_id[0] += 1
        proc.stdin.write((json.dumps({"id": next_id[0], "cmd": cmd, "args": args or {}})
                          + "\n").encode())
        proc.stdin.flush()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                msg = replies.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                break
            if msg.get("id") == next_id[0]:
                return msg
        return None
    return request


def run(cmd, env, timeout=30, **kw):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout, **kw)


def start_xvfb():
    """(process, ":N"): Xvfb picks a free display and writes its number to our pipe."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24",
                             "-nolisten", "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 1)
        if not chunk:
            break
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()


def private_folders(env, base, keys=("XDG_CONFIG_HOME", "XDG_DATA_HOME"), exist_ok=False):
    """Points each of keys in env at a folder of its own (mode 0700) under base."""
    for key in keys:
        path = os.path.join(base, key.lower())
        os.makedirs(path, mode=0o700, exist_ok=exist_ok)
        env[key] = path
    return env


# The stand-in engine's model for runs that need an engine but check no words.
ECHO_MODEL = 'parakeet-standin\nevery "{total} "\n'


def standin_engine(env, build, model_path, text):
    """Points env at the stand-in speech engine of build, with text as its model file."""
    with open(model_path, "w") as f:
        f.write(text)
    env["STT_DLL"] = os.path.join(build, "lib", "libparakeet.so")
    env["STT_MODEL"] = model_path
    return env


def start_session_bus(env, base):
    """Starts a session bus at base/bus with a status-notifier watcher on it; sets
    DBUS_SESSION_BUS_ADDRESS in env. Returns [bus daemon, watcher] for the caller to end."""
    bus = os.path.join(base, "bus")
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
    procs = [subprocess.Popen(["dbus-daemon", "--session", "--nofork",
                               "--address=" + env["DBUS_SESSION_BUS_ADDRESS"]], env=env,
                              stderr=subprocess.DEVNULL)]
    wait_for(lambda: os.path.exists(bus))
    procs.append(subprocess.Popen(["status-notifier-watcher"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return procs


def watcher_ready(env, timeout=60.0):
    """Waits until the status-notifier watcher owns its name on the session bus."""
    return wait_for(lambda: "true" in run(["gdbus", "call", "--session", "--dest",
                                           "org.freedesktop.DBus", "--object-path",
                                           "/org/freedesktop/DBus", "--method",
                                           "org.freedesktop.DBus.NameHasOwner",
                                           "org.kde.StatusNotifierWatcher"], env).stdout,
                    timeout)


class Silence:
    """Feeds the source silence in real time (10 ms blocks on an absolute schedule), for ever, so
    every stream gets its blocks at the pace a microphone gives them. `parec` keeps the source
    recording between sessions, so the FIFO never holds stale audio that a new session would get
    in one burst."""

    def __init__(self, env, fifo, block_bytes=SILENCE_BLOCK_BYTES):
        self.stop_flag = threading.Event()
        self.recorder = subprocess.Popen(["parec", "-d", "fakemic", "--raw"], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.fifo = fifo
        self.block = bytes(block_bytes)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        t0, n = time.monotonic(), 0
        try:
            while not self.stop_flag.is_set():
                try:
                    os.write(fd, self.block)
                except BlockingIOError:
                    pass
                n += 1
                wait = t0 + n * 0.01 - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
        finally:
            os.close(fd)

    def stop(self):
        self.stop_flag.set()
        self.thread.join(5)
        self.recorder.terminate()
        self.recorder.wait(5)


class Tray:
    """The status-bar item as the host sees it, over the private bus."""

    def __init__(self, env):
        self.env = env
        self.service = self.path = None

    def find(self):
        out = run(["gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                   "--object-path", "/StatusNotifierWatcher", "--method",
                   "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                   "RegisteredStatusNotifierItems"], self.env).stdout
        m = re.search(r"\['([^']+)'", out)
        if not m:
            return False
        # Watchers list "service/path", or the bare service when the item sits at a path of the
        # library's own.
        service, _, path = m.group(1).partition("/")
        self.service = service
        self.path = "/" + path if path else "/org/ayatana/NotificationItem/murmurline"
        return True

    def title(self):
        out = run(["gdbus", "call", "--session", "--dest", self.service, "--object-path",
                   self.path, "--method", "org.freedesktop.DBus.Properties.Get",
                   "org.kde.StatusNotifierItem", "Title"], self.env).stdout
        m = re.search(r"<'(.*)'>", out)
        return m.group(1) if m else None

    def menu_path(self):
        out = run(["gdbus", "call", "--session", "--dest", self.service, "--object-path",
                   self.path, "--method", "org.freedesktop.DBus.Properties.Get",
                   "org.kde.StatusNotifierItem", "Menu"], self.env).stdout
        return re.search(r"objectpath '([^']+)'", out).group(1)

    def click(self, label):
        menu = self.menu_path()
        layout = run(["gdbus", "call", "--session", "--dest", self.service, "--object-path", menu,
                      "--method", "com.canonical.dbusmenu.GetLayout", "0", "10", "[]"],
                     self.env).stdout
        for item_id, text in re.findall(r"\((\d+), \{[^}]*'label': <'([^']*)'>", layout):
            if text == label:
                run(["gdbus", "call", "--session", "--dest", self.service, "--object-path", menu,
                     "--method", "com.canonical.dbusmenu.Event", item_id, "clicked", "<0>",
                     "0"], self.env)
                return
        raise AssertionError("no menu item %r in %s" % (label, layout))


class Keyboard:
    """The key map of the X server `display`, through libX11: which keysyms a key produces, and
    other ones given to it (every client is told of the change, as after xmodmap)."""

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
        x.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int,
                                          ctypes.POINTER(ctypes.c_int)]
        x.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                             ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.display = x.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("cannot open the X display " + display)

    def key_of(self, name):
        """(keycode, keysyms) of the key producing the keysym `name` (keycode 0: none)."""
        keycode = self.x.XKeysymToKeycode(self.display, self.x.XStringToKeysym(name.encode()))
        if keycode == 0:
            return 0, []
        per = ctypes.c_int(0)
        syms = self.x.XGetKeyboardMapping(self.display, keycode, 1, ctypes.byref(per))
        out = [syms[i] for i in range(per.value)]
        self.x.XFree(syms)
        return keycode, out

    def set_key(self, keycode, syms):
        """Gives the key `keycode` the keysyms `syms` (zeros: it produces nothing)."""
        array = (ctypes.c_ulong * len(syms))(*syms)
        self.x.XChangeKeyboardMapping(self.display, keycode, len(syms), array, 1)
        self.x.XSync(self.display, 0)

    def close(self):
        if self.display:
            self.x.XCloseDisplay(self.display)
            self.display = None
