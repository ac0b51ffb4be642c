#!/usr/bin/env python3
"""Writes plugin package zips, well-formed and hostile, for the security suite
and the zip staging fuzz seeds. Python's zipfile writes names, modes and
duplicate entries exactly as asked, which the zip tool refuses to do.

  packages.py OUTDIR [--abs PATH] [--link PATH] KIND...   writes OUTDIR/KIND.zip

--abs is the absolute entry name of the "absolute" kind, --link the target of
the "symlink" kinds (point both somewhere the test watches).
"""
import hashlib
import json
import struct
import sys
import warnings
import zipfile

warnings.filterwarnings("ignore", "Duplicate name")


def manifest(pid):
    return json.dumps({
        "schema": "kavo-plugin/1", "id": pid, "name": "Package " + pid, "version": "1.0.0",
        "types": ["image"], "entry": {"runtime": "node", "command": "main.js"},
        "capabilities": [{"id": pid.replace("-", "") + ".run", "type": "image", "title": "Run",
                          "params": {"type": "object"}}],
    }, indent=2).encode()


def checksums(files):
    return "".join("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name)
                   for name, data in sorted(files.items())).encode()


def add(zf, name, data=b"x", mode=None):
    info = zipfile.ZipInfo(name)
    info.compress_type = zipfile.ZIP_DEFLATED
    if mode is not None:
        info.create_system = 3  # unix: the high 16 bits are the file mode
        info.external_attr = mode << 16
    zf.writestr(info, data)


def set_declared_size(path, name, size):
    """Makes the entry claim `size` uncompressed bytes in both headers."""
    data = bytearray(open(path, "rb").read())
    raw = name.encode()
    i = 0
    while True:
        i = data.index(b"PK\x03\x04", i)
        if data[i + 30:i + 30 + len(raw)] == raw:
            break
        i += 4
    struct.pack_into("<I", data, i + 22, size)
    c = 0
    while True:
        c = data.index(b"PK\x01\x02", c)
        if data[c + 46:c + 46 + len(raw)] == raw:
            break
        c += 4
    struct.pack_into("<I", data, c + 24, size)
    open(path, "wb").write(data)


def make(path, kind, abs_name, link):
    pid = "good-pkg" if kind in ("good", "wrapped") else "hostile-" + kind.replace("_", "-")
    files = {"manifest.json": manifest(pid), "main.js": b"run()\n"}
    prefix = "good-pkg-1.0/" if kind == "wrapped" else ""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in files.items():
            add(zf, prefix + name, data, 0o100644)
        add(zf, prefix + "CHECKSUMS.sha256", checksums(files), 0o100644)
        if kind in ("good", "wrapped"):
            pass
        elif kind == "slip":
            add(zf, "../evil.txt")
        elif kind == "slip-deep":
            add(zf, "docs/../../evil.txt")
        elif kind == "slip-backslash":
            add(zf, "docs\\..\\..\\evil.txt")
        elif kind == "absolute":
            add(zf, abs_name)
        elif kind == "drive":
            add(zf, "C:/evil.txt")
        elif kind == "symlink":
            add(zf, "link", link.encode(), 0o120777)
        elif kind == "symlink-dir":
            add(zf, "d", link.encode(), 0o120777)
            add(zf, "d/evil.txt")
        elif kind == "duplicate":
            add(zf, "docs/a.txt", b"first")
            add(zf, "docs/a.txt", b"second")
        elif kind == "duplicate-backslash":
            add(zf, "docs/a.txt", b"first")
            add(zf, "docs\\a.txt", b"second")
        elif kind == "lying":
            add(zf, "data.bin", b"\0" * 4096)
        elif kind == "bomb":
            info = zipfile.ZipInfo("big.bin")
            info.compress_type = zipfile.ZIP_DEFLATED
            with zf.open(info, "w", force_zip64=False) as f:
                chunk = b"\0" * (1 << 20)
                for _ in range(201):
                    f.write(chunk)
        else:
            sys.exit("unknown kind " + kind)
    if kind == "bomb":
        set_declared_size(path, "big.bin", 1024)
    elif kind == "lying":
        set_declared_size(path, "data.bin", 16)


def main(argv):
    out, abs_name, link, kinds = argv[0], "/evil.txt", "/etc/passwd", []
    i = 1
    while i < len(argv):
        if argv[i] == "--abs":
            abs_name, i = argv[i + 1], i + 2
        elif argv[i] == "--link":
            link, i = argv[i + 1], i + 2
        else:
            kinds.append(argv[i])
            i += 1
    for kind in kinds:
        make(out + "/" + kind + ".zip", kind, abs_name, link)


if __name__ == "__main__":
    main(sys.argv[1:])
