#!/usr/bin/env python3
"""The overlay's buttons driven over WebDriver (WebKitWebDriver, the program's --automation switch).

A+ steps the caption font (22 -> 24 px, remembered by the page), the pin makes the overlay let the
pointer through (X's own answer to "which window is under the pointer"), and the cross hides it.
Private XDG folders, its own Xvfb, the stand-in engine. Developer builds only.
Usage: desktop_webdriver_test.py BUILD_DIR
"""
import ctypes
import ctypes.util
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_env import (ECHO_MODEL, checker, private_folders, standin_engine,  # noqa: E402
                         start_xvfb, wait_for)
from desktop_program_test import PROGRAM, BUILD, visible_windows  # noqa: E402

OVERLAY_TITLE = "^Murmurline Subtitles$"
# A command from the current page, as the pages send them: (name, args) -> "ok" or the error.
INVOKE = """
    const [cmd, args, done] = arguments;
    const text = JSON.stringify({kind: 'invoke', cmd, args});
    window.webkit.messageHandlers.murmurline.postMessage(text)
      .then(() => done('ok'), (e) => done('error: ' + e));"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """The few WebDriver calls the test needs, over urllib (127.0.0.1 only)."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:300]!r}") from None

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def script(self, source, *args):
        return self.s("POST", "/execute/sync", {"script": source, "args": list(args)})

    def click(self, css, timeout=60):
        element = self.s("POST", "/element", {"using": "css selector", "value": css})
        (key,) = element.values()
        self.call("POST", f"/session/{self.session}/element/{key}/click", {}, timeout=timeout)


def overlay_window(env):
    wins = visible_windows(env, OVERLAY_TITLE)
    return wins[0] if len(wins) == 1 else None


def window_under_pointer(env, x, y):
    """The top-level window X gives the pointer at (x, y) (input shapes honoured), as "0x..."."""
    subprocess.run(["xdotool", "mousemove", str(x), str(y)], env=env)
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    ulong, uint, cint = ctypes.c_ulong, ctypes.c_uint, ctypes.c_int
    xlib.XQueryPointer.argtypes = [ctypes.c_void_p, ulong] + [ctypes.POINTER(ulong)] * 2 + \
        [ctypes.POINTER(cint)] * 4 + [ctypes.POINTER(uint)]
    dpy = xlib.XOpenDisplay(env["DISPLAY"].encode())
    if not dpy:
        return None
    try:
        root, child = ulong(), ulong()
        a, b, c, e = cint(), cint(), cint(), cint()
        mask = uint()
        xlib.XQueryPointer(dpy, xlib.XDefaultRootWindow(dpy), ctypes.byref(root),
                           ctypes.byref(child), ctypes.byref(a), ctypes.byref(b), ctypes.byref(c),
                           ctypes.byref(e), ctypes.byref(mask))
        return child.value
    finally:
        xlib.XCloseDisplay(dpy)


def overlay_centre(env, xid):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", xid], env=env,
                         capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    # A point on the caption box, away from the buttons in the top right corner.
    return int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) * 2 // 3


def main():
    failures, check = checker()
    xvfb, display = start_xvfb()
    tmp = tempfile.mkdtemp(prefix="mm-webdriver-")
    env = dict(os.environ)
    private_folders(env, tmp, ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "HOME"))
    env["DISPLAY"] = display
    standin_engine(env, BUILD, os.path.join(tmp, "echo.model"), ECHO_MODEL)
    port = free_port()
    driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=local"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    d = Driver(port)
    try:
        ready = wait_for(lambda: _status(d), timeout=20)
        check(bool(ready), "WebKitWebDriver is ready")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": PROGRAM, "args": ["--automation"]}}}}
        d.session = d.call("POST", "/session", caps, timeout=120)["sessionId"]
        check(bool(d.session), "a session drives the program")

        # Find the overlay's page among the program's views.
        overlay = None
        for handle in d.s("GET", "/window/handles"):
            d.s("POST", "/window", {"handle": handle})
            if d.s("GET", "/url").endswith("/overlay.html"):
                overlay = handle
                break
        check(overlay is not None, "the overlay's page is one of the session's windows")
        if overlay is None:
            return failures

        shown = d.s("POST", "/execute/async", {"script": INVOKE, "args": [
            "set_overlay_visible", {"visible": True}]})
        check(shown == "ok", f"the page showed the overlay ({shown})")
        xid = wait_for(lambda: overlay_window(env))
        check(xid is not None, "the overlay is mapped")
        # Once placed by its page (bottom centre), the overlay stays put.
        wait_for(lambda: overlay_centre(env, xid)[1] > 800 if xid else False, timeout=60)

        font = "return [getComputedStyle(document.querySelector('.box')).fontSize," \
               " localStorage.getItem('subtitle-font')];"
        check(d.script(font) == ["22px", None], f"the caption starts at 22 px ({d.script(font)})")
        d.click("button[title='Larger text']")
        check(wait_for(lambda: d.script(font) == ["24px", "24"], timeout=60),
              f"A+ made the caption 24 px and the page remembers it ({d.script(font)})")

        x, y = overlay_centre(env, xid)
        under = window_under_pointer(env, x, y)
        check(under == int(xid),
              f"before the pin the pointer is over the overlay ({under} vs {xid})")
        d.click("button[title^='Click-through']")
        check(wait_for(lambda: window_under_pointer(env, x, y) != int(xid), timeout=60),
              "after the pin the pointer goes through the overlay "
              f"({window_under_pointer(env, x, y)})")
        check(overlay_window(env) == xid, "the pinned overlay stays shown")

        # The pinned overlay shows no buttons; the main window unpins it, as a user would.
        d.s("POST", "/execute/async", {"script": INVOKE, "args": [
            "set_overlay_click_through", {"enabled": False}]})
        check(wait_for(lambda: window_under_pointer(env, x, y) == int(xid), timeout=60),
              "unpinned, the overlay takes the pointer again")
        try:
            d.click("button[title='Hide subtitles']", timeout=60)
        except (RuntimeError, OSError) as e:
            # The click hides the view it was sent to: the driver may not see the click's end
            # (it answers with an error or not at all). What counts is the window.
            print(f"note: the driver's answer to the last click: {e}", flush=True)
        check(wait_for(lambda: overlay_window(env) is None, timeout=60), "✕ hid the overlay")
    finally:
        if d.session:
            try:
                d.call("DELETE", f"/session/{d.session}", timeout=10)
            except (RuntimeError, OSError):
                pass
        driver_proc.terminate()
        try:
            driver_proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver_proc.kill()
        xvfb.terminate()
        xvfb.wait()
    return failures


def _status(d):
    try:
        return d.call("GET", "/status", timeout=2).get("ready")
    except (OSError, RuntimeError):
        return False


if __name__ == "__main__":
    failed = main()
    if failed:
        print(f"{len(failed)} failed", flush=True)
        sys.exit(1)
    print("all passed", flush=True)
