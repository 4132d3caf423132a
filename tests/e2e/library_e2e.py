#!/usr/bin/env python3
"""End to end: the transcript library and the exports through murmurline-headless.

Usage: library_e2e.py BUILD_DIR

Records a session into the library, edits it, searches it (a hostile line of 30,000 repeats of
one word among them), reads it back, exports it as text (through a symbolic link) and as a Word
document, and deletes it; also sends request lines a hostile page could send (nesting 100,000
levels deep, an id beyond 64 bits, a path holding a NUL) and checks that the shell answers them
and goes on.
"""

import json
import os
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def check(cond, what, shell=None):
    if not cond:
        extra = "" if shell is None else "\nevents: %s" % shell.summary(40)
        raise AssertionError(what + extra)


def ok(reply, what):
    check(reply.get("ok"), "%s: %s" % (what, reply))
    return reply["result"]


def run(build):
    root = harness.scratch_dir("mm-library-e2e-")
    shell = None
    try:
        env = dict(os.environ)
        env.pop("STT_MODEL", None)
        env.update({"XDG_CONFIG_HOME": os.path.join(root, "config"), "HOME": root,
                    "STT_DLL": os.path.join(build, "lib", "libparakeet.so"),
                    "BROOKVALE_API_BASE": "http://127.0.0.1:9"})
        shell = harness.Headless(os.path.join(build, "bin", "murmurline-headless"), env,
                                 os.path.join(root, "headless.stderr"))

        # The library exists once the setup step has run.
        deadline = time.monotonic() + 60
        while True:
            started = shell.call("library_start_session", {"kind": "listen", "source": "mic"})
            if started["ok"] or "state not managed" not in started["error"]:
                break
            check(time.monotonic() < deadline, "the library never came up: %s" % started)
            time.sleep(0.1)
        session = ok(started, "library_start_session")
        texts = ["We set the budget for the next quarter.",
                 "The meeting moves to Friday.",
                 "Budget review is done."]
        lines = [ok(shell.call("library_add_line", {"session": session, "at": i * 1000,
                                                    "speaker": i % 2, "text": t}),
                    "library_add_line") for i, t in enumerate(texts)]
        kept = ok(shell.call("library_end_session", {"session": session, "durationMs": 3000,
                                                     "words": 16}), "library_end_session")
        check(kept is True, "end_session kept %s" % kept)
        ok(shell.call("library_rename", {"session": session, "title": "Planning"}), "rename")
        ok(shell.call("library_set_tags", {"session": session, "tags": "work"}), "tags")
        ok(shell.call("library_set_summary", {"session": session, "summary": "Budget set."}),
           "summary")
        ok(shell.call("library_set_translation", {"line": lines[1], "text": "Das Treffen."}),
           "translation")
        ok(shell.call("library_set_speaker", {"line": lines[2], "speaker": None}), "speaker")

        # A second session holding one hostile line: the word 30,000 times.
        other = ok(shell.call("library_start_session", {"kind": "file", "source": None}), "start")
        ok(shell.call("library_add_line", {"session": other, "at": None, "speaker": None,
                                           "text": " ".join(["word"] * 30000)}), "hostile line")

        found = ok(shell.call("library_search", {"query": "budget"}), "search")
        check([m["id"] for m in found] == [session], "search budget %s" % found)
        check(found[0]["title"] == "Planning" and found[0]["tags"] == "work" and
              found[0]["hasSummary"] and found[0]["translated"], "meta %s" % found[0])
        check("[budget]" in found[0]["snippet"].lower() and found[0]["lineId"] in lines,
              "snippet %s" % found[0])
        hostile = ok(shell.call("library_search", {"query": "word"}), "hostile search")
        check([m["id"] for m in hostile] == [other] and "[word]" in hostile[0]["snippet"],
              "hostile search %s" % hostile)
        many = ok(shell.call("library_search", {"query": " ".join(["word"] * 300) + " wo"}),
                  "many terms")
        check([m["id"] for m in many] == [other], "many terms %s" % many)
        listed = ok(shell.call("library_list"), "list")
        check([m["id"] for m in listed] == [other, session], "list %s" % listed)

        detail = ok(shell.call("library_get", {"session": session}), "get")
        check([l["text"] for l in detail["lines"]] == texts, "lines %s" % detail["lines"])
        check(detail["summary"] == "Budget set." and
              detail["lines"][1]["translation"] == "Das Treffen." and
              detail["lines"][2]["speaker"] is None, "detail %s" % detail)

        # Exports: text through a link (which stays a link), a Word document, and a path that a
        # NUL would cut short to an existing file.
        out = os.path.join(root, "out")
        os.makedirs(out)
        text = "\n".join(texts)
        os.symlink("real.txt", os.path.join(out, "link.txt"))
        ok(shell.call("save_text_file", {"path": os.path.join(out, "link.txt"),
                                         "contents": text}), "save_text_file")
        check(os.path.islink(os.path.join(out, "link.txt")), "the link was replaced")
        with open(os.path.join(out, "real.txt")) as f:
            check(f.read() == text, "text export")
        docx = os.path.join(out, "t.docx")
        ok(shell.call("save_docx", {"path": docx, "title": detail["title"],
                                    "paragraphs": [{"label": "Speaker %d" % (l["speaker"] or 0),
                                                    "text": l["text"]}
                                                   for l in detail["lines"]]}), "save_docx")
        with zipfile.ZipFile(docx) as z:
            check(z.namelist() == ["[Content_Types].xml", "_rels/.rels", "word/document.xml"],
                  "parts %s" % z.namelist())
            body = z.read("word/document.xml").decode()
            check("Planning" in body and "Budget review is done." in body, "document body")
        victim = os.path.join(out, "real.txt")
        cut = shell.call("save_text_file", {"path": victim + "\u0000.new", "contents": "x"})
        check(not cut["ok"] and cut["error"] == "could not write %s\u0000.new: path contains an "
              "interior NUL byte" % victim, "NUL path %s" % cut)
        with open(victim) as f:
            check(f.read() == text, "the NUL path wrote over the file")

        # Hostile request lines are answered, and the shell goes on.
        shell.send_raw('{"id": ' + "[" * 100000 + "]" * 100000 + ', "cmd": "get_status"}')
        shell.send_raw('{"id": 18446744073709551616, "cmd": "library_list"}')
        shell.send_raw('{"id": 18446744073709551615, "cmd": "library_list"}')
        big = shell.reply(18446744073709551615)
        check(big["ok"], "64-bit id %s" % big)
        refused = shell.reply(None)
        check(not refused["ok"], "refused line %s" % refused)
        ok(shell.call("library_delete", {"session": other}), "delete")
        ok(shell.call("library_delete", {"session": session}), "delete")
        check(ok(shell.call("library_list"), "list") == [], "library not empty")
        check(shell.close() == 0, "exit code")
        shell = None
    finally:
        if shell is not None:
            shell.close()
        harness.remove(root)


if __name__ == "__main__":
    run(sys.argv[1])
    print("ok")
