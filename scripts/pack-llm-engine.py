#!/usr/bin/env python3
"""Packs a llama.cpp engine folder into the zip the language-model worker downloads, and prints
its SHA-256 (the value packagers give as MURMURLINE_ENGINE_PACK_SHA256).

Usage: pack-llm-engine.py ENGINE_FOLDER OUT.zip

The archive is reproducible: the regular files of the folder (no sub-folders, no links) in
sorted byte order of their names, every time stamp 1980-01-01 00:00, mode 0644, deflate level 9.
The same folder gives the same bytes and the same digest on every machine with the same zlib.
The zip is written under a temporary name and renamed, so a failed run leaves no partial pack.
"""

import hashlib
import os
import stat
import sys
import zipfile


def pack(folder, out):
    names = sorted(
        (n for n in os.listdir(folder)
         if stat.S_ISREG(os.lstat(os.path.join(folder, n)).st_mode)),
        key=lambda n: n.encode("utf-8", "surrogateescape"))
    if not names:
        raise SystemExit("pack-llm-engine: %s holds no files" % folder)
    temp = out + ".part"
    with zipfile.ZipFile(temp, "w") as z:
        for name in names:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so the mode below is read as one
            info.external_attr = (stat.S_IFREG | 0o644) << 16
            with open(os.path.join(folder, name), "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)
    os.replace(temp, out)
    h = hashlib.sha256()
    with open(out, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    print(pack(sys.argv[1], sys.argv[2]))
