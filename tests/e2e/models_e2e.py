#!/usr/bin/env python3
"""End to end: a speech model downloaded from a loopback model server becomes the active model
and transcribes a file, all through murmurline-headless.

Usage: models_e2e.py BUILD_DIR

Serves the random-weight whisper test model as "ggml-tiny.bin" from a model server of its own on
127.0.0.1 (the developer build's --dev-models-url points the shell at it), downloads it as `tiny`,
makes it the active model and runs "transcribe_file" on an espeak-ng recording.
"""

import functools
import http.server
import os
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def check(cond, what, shell=None):
    if not cond:
        extra = "" if shell is None else "\nevents: %s" % shell.summary(40)
        raise AssertionError(what + extra)


def run(build):
    root = harness.scratch_dir("mm-models-e2e-")
    server = shell = None
    try:
        served = os.path.join(root, "served", "models")
        os.makedirs(served)
        model = os.path.join(build, "test-models", "ggml-small-random.bin")
        shutil.copyfile(model, os.path.join(served, "ggml-tiny.bin"))
        shutil.copyfile(os.path.join(build, "test-models", "diar-test.onnx"),
                        os.path.join(served, "diar-streaming-sortformer-4spk-v2.1.onnx"))
        handler = functools.partial(QuietHandler, directory=os.path.join(root, "served"))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/models" % server.server_address[1]

        wav = os.path.join(root, "speech.wav")
        subprocess.run(["espeak-ng", "-w", wav, "hello from the model download test"],
                       check=True, timeout=60)

        config = os.path.join(root, "config")
        env = dict(os.environ)
        env.pop("STT_MODEL", None)
        env.pop("DIAR_MODEL", None)
        env.update({"XDG_CONFIG_HOME": config, "HOME": root,
                    "STT_DLL": os.path.join(build, "lib", "libparakeet.so"),
                    "BROOKVALE_API_BASE": "http://127.0.0.1:9"})
        shell = harness.Headless(os.path.join(build, "bin", "murmurline-headless"), env,
                                 os.path.join(root, "headless.stderr"),
                                 args=["--dev-models-url=" + url])

        # No speech model yet: the first load fails and says so.
        first = shell.wait_event("stt:status", lambda p: p["state"] in ("ready", "error"),
                                 timeout=60)
        check(shell.events[first][1]["state"] == "error", "loaded without a model", shell)

        rows = shell.call("list_models")["result"]
        check([r["quant"] for r in rows] == ["q8_0", "q6_k", "q5_k", "q4_k", "f16", "tiny"],
              "catalog %s" % rows)
        check(not any(r["installed"] for r in rows), "nothing installed yet")
        refused = shell.call("set_active_model", {"quant": "tiny"})
        check(refused["error"] == "that model is not downloaded yet", str(refused))

        mark = len(shell.event_list())
        started = shell.call("download_model", {"quant": "tiny"})
        check(started["ok"] and started["result"] is None, "download_model: %s" % started)
        end = shell.wait_event("model:done", start=mark, timeout=120)
        target = os.path.join(config, "com.brookvale.stt", "models", "ggml-tiny.bin")
        check(shell.events[end][1] == {"path": target, "quant": "tiny"},
              "model:done %s" % (shell.events[end][1],), shell)
        progress = [p for n, p, _ in shell.event_list()[mark:end] if n == "model:progress"]
        size = os.path.getsize(model)
        check(progress and progress[-1] == {"quant": "tiny", "received": size, "total": size},
              "final progress %s" % progress[-1:], shell)
        with open(model, "rb") as a, open(target, "rb") as b:
            check(a.read() == b.read(), "downloaded file differs")

        mark = len(shell.event_list())
        active = shell.call("set_active_model", {"quant": "tiny"})
        check(active["ok"], "set_active_model: %s" % active, shell)
        ready = shell.wait_event("stt:status", lambda p: p["state"] in ("ready", "error"),
                                 start=mark, timeout=120)
        check(shell.events[ready][1]["state"] == "ready", "tiny did not load", shell)
        info = shell.call("engine_info")["result"]
        check(info["model"] == target, "engine_info %s" % info)
        rows = shell.call("list_models")["result"]
        check([r["quant"] for r in rows if r["active"]] == ["tiny"], "active row %s" % rows)
        settings = shell.call("get_settings")["result"]
        check(settings["modelPath"] == target, "modelPath %s" % settings["modelPath"])

        mark = len(shell.event_list())
        job = shell.call("transcribe_file", {"id": 7, "path": wav, "lang": None})
        check(job["ok"], "transcribe_file: %s" % job, shell)
        done = shell.wait_event("file:result", lambda p: p["id"] == 7, start=mark, timeout=300)
        result = shell.events[done][1]
        check(result["ok"] and result["error"] is None, "file:result %s" % result, shell)

        # The speaker-label model: "diar_available" follows the download.
        check(shell.call("diar_available")["result"] is False, "diar_available before download")
        mark = len(shell.event_list())
        check(shell.call("download_model", {"quant": "speakers"})["ok"], "download speakers")
        shell.wait_event("model:done", lambda p: p["quant"] == "speakers", start=mark, timeout=120)
        check(shell.call("diar_available")["result"] is True, "diar_available after download")

        storage = shell.call("storage_info")["result"]
        check(storage["modelsBytes"] >= size, "storage %s" % storage)
        check(shell.close() == 0, "exit code")
        shell = None
    finally:
        if shell is not None:
            shell.close()
        if server is not None:
            server.shutdown()
        harness.remove(root)


if __name__ == "__main__":
    run(sys.argv[1])
    print("ok")
