#!/usr/bin/env python3
"""End to end: the language-model assistant through murmurline-headless on the real llama.cpp.

Usage: llm_e2e.py BUILD_DIR

A loopback model server of the test's own serves the engine pack and two scripted models (written
by tests/tools/gen_llama_model.py at build time); the developer build's --dev-models-url and
--dev-engine-pack-sha256 point the shell at it. The test downloads `aiengine` (verified and
unpacked), `translate` and `assistant`, asks for a translation, an explanation and a summary,
unloads, deletes the models, and then starts a shell whose LLM_DIR is an empty folder.
"""

import functools
import hashlib
import http.server
import os
import shutil
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PACK = "llama-v0.9.0-bin-linux-x64.zip"
TRANSLATE = "translategemma-4b-it-Q4_K_M.gguf"
ASSISTANT = "gemma-4-E2B-it-Q4_K_M.gguf"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def check(cond, what, shell=None):
    if not cond:
        extra = "" if shell is None else "\nevents: %s" % shell.summary(40)
        raise AssertionError(what + extra)


def shell_env(root, build, config, **extra):
    env = dict(os.environ)
    for k in ("LLM_DIR", "LLM_MODEL", "LLM_TRANSLATE_MODEL", "LLM_GPU", "LLM_RS_LOG", "STT_MODEL"):
        env.pop(k, None)
    env.update({"XDG_CONFIG_HOME": config, "HOME": root, "GGML_NO_BACKTRACE": "1",
                "STT_DLL": os.path.join(build, "lib", "libparakeet.so"),
                "BROOKVALE_API_BASE": "http://127.0.0.1:9"})
    env.update(extra)
    return env


def result_of(shell, event, rid, start):
    i = shell.wait_event(event, lambda p: p["id"] == rid, start=start, timeout=240)
    return shell.events[i][1]


def run(build):
    root = harness.scratch_dir("mm-llm-e2e-")
    server = shell = None
    try:
        served = os.path.join(root, "served", "models")
        os.makedirs(served)
        pack = os.path.join(build, "test-models", PACK)
        shutil.copyfile(pack, os.path.join(served, PACK))
        models = os.path.join(build, "test-models", "llm")
        shutil.copyfile(os.path.join(models, "translate.gguf"), os.path.join(served, TRANSLATE))
        shutil.copyfile(os.path.join(models, "assistant.gguf"), os.path.join(served, ASSISTANT))
        with open(pack, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        handler = functools.partial(QuietHandler, directory=os.path.join(root, "served"))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/models" % server.server_address[1]

        config = os.path.join(root, "config")
        llm = os.path.join(config, "com.brookvale.stt", "llm")
        shell = harness.Headless(os.path.join(build, "bin", "murmurline-headless"),
                                 shell_env(root, build, config),
                                 os.path.join(root, "headless.stderr"),
                                 args=["--dev-models-url=" + url,
                                       "--dev-engine-pack-sha256=" + digest])
        status = shell.call("ai_status")["result"]
        check(status == {"engine": False, "translate": False, "assistant": False,
                         "translateModel": False, "assistantModel": False}, str(status))
        refused = shell.call("llm_summarize", {"id": 1, "text": "x"})
        check(refused["error"] == "The AI engine is not downloaded yet. Download it in Settings "
              "first", str(refused))

        for quant, target in (("aiengine", os.path.join(llm, "bin")),
                              ("translate", os.path.join(llm, TRANSLATE)),
                              ("assistant", os.path.join(llm, ASSISTANT))):
            mark = len(shell.event_list())
            started = shell.call("download_model", {"quant": quant})
            check(started["ok"], "download_model %s: %s" % (quant, started))
            end = shell.wait_event("model:done", start=mark, timeout=240)
            check(shell.events[end][1] == {"path": target, "quant": quant},
                  "model:done %s" % (shell.events[end][1],), shell)
        check(os.path.exists(os.path.join(llm, "bin", "libllama.so")), "pack not unpacked")
        check(not os.path.exists(os.path.join(llm, PACK)), "pack left behind")
        rows = shell.call("ai_models")["result"]
        check([(r["quant"], r["installed"]) for r in rows] ==
              [("aiengine", True), ("translate", True), ("assistant", True)], str(rows))
        status = shell.call("ai_status")["result"]
        check(all(status.values()), str(status))

        mark = len(shell.event_list())
        check(shell.call("llm_translate", {"id": 5, "from": None, "lang": "de", "text": "hello",
                                           "context": None})["result"] is None, "translate")
        check(shell.call("llm_explain", {"id": 6, "text": "hello", "context": None,
                                         "translation": "Hallo", "lang": "de"})["ok"], "explain")
        check(shell.call("llm_summarize", {"id": 7, "text": "able back call dark " * 1200})["ok"],
              "summarize")
        t = result_of(shell, "llm:translated", 5, mark)
        check(t == {"id": 5, "ok": True, "text": "Hallo Welt", "error": None}, str(t), shell)
        e = result_of(shell, "llm:explained", 6, mark)
        check(e == {"id": 6, "ok": True, "text": "- The point.", "error": None}, str(e), shell)
        s = result_of(shell, "llm:summary", 7, mark)
        check(s == {"id": 7, "ok": True, "text": "- The point.", "error": None}, str(s), shell)

        mark = len(shell.event_list())
        check(shell.call("llm_unload")["result"] is None, "llm_unload")
        shell.wait_event("llm:status", lambda p: p["state"] == "unloaded", start=mark, timeout=60)
        deleted = shell.call("delete_models", timeout=60)
        check(deleted["ok"], "delete_models: %s" % deleted, shell)
        status = shell.call("ai_status")["result"]
        check(status == {"engine": True, "translate": False, "assistant": False,
                         "translateModel": False, "assistantModel": False}, str(status))
        check(shell.close() == 0, "exit code")

        # An engine folder without libraries: the job is accepted, the worker reports the
        # missing ggml library, and the job is answered with that text.
        empty = os.path.join(root, "empty")
        os.makedirs(empty)
        shell = harness.Headless(
            os.path.join(build, "bin", "murmurline-headless"),
            shell_env(root, build, config, LLM_DIR=empty,
                      LLM_MODEL=os.path.join(models, "assistant.gguf")),
            os.path.join(root, "headless2.stderr"))
        mark = len(shell.event_list())
        check(shell.call("llm_summarize", {"id": 8, "text": "x"})["result"] is None, "accepted")
        err = shell.wait_event("llm:status", lambda p: p["state"] == "error", start=mark,
                               timeout=120)
        message = "libggml.so not found in " + empty
        check(shell.events[err][1] == {"state": "error", "message": message},
              str(shell.events[err][1]), shell)
        s = result_of(shell, "llm:summary", 8, mark)
        check(s == {"id": 8, "ok": False, "text": None, "error": message}, str(s), shell)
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
