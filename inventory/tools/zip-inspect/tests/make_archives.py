#!/usr/bin/env python3
"""Writes the zip archives of the inspection tests into one folder.

Usage: make_archives.py FOLDER [--only NAME]
Good archives come from zipfile as it is; the damaged ones are zipfile's
output with header fields patched, as a hostile archive would hold them.
"""

import os
import struct
import sys
import warnings
import zipfile

# Two entries of one name are part of the overlap case.
warnings.filterwarnings("ignore", "Duplicate name")

CD_SIGNATURE = b"PK\x01\x02"
LOCAL_SIGNATURE = b"PK\x03\x04"
END_SIGNATURE = b"PK\x05\x06"


def write(folder, name, entries, compression=zipfile.ZIP_STORED):
    """entries: (name, bytes) pairs, a name ending in "/" is a folder."""
    path = os.path.join(folder, name)
    with zipfile.ZipFile(path, "w", compression) as archive:
        for entry_name, data in entries:
            info = zipfile.ZipInfo(entry_name, date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = compression if not entry_name.endswith("/") else zipfile.ZIP_STORED
            archive.writestr(info, data)
    return path


def directory_headers(data):
    """Offsets of the central directory headers, in order."""
    end = data.rindex(END_SIGNATURE)
    offset = struct.unpack_from("<I", data, end + 16)[0]
    headers = []
    while data[offset:offset + 4] == CD_SIGNATURE:
        headers.append(offset)
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, offset + 28)
        offset += 46 + name_length + extra_length + comment_length
    return headers


def patch(path, edit):
    with open(path, "rb") as handle:
        data = bytearray(handle.read())
    edit(data)
    with open(path, "wb") as handle:
        handle.write(data)


def make_all(folder):
    lines = b"".join(b"version=%d.%d\r\nother line\n" % (i, i * 2) for i in range(3))
    write(folder, "stored.zip", [("a.txt", b"hello\nversion=1.2\n"), ("dir/", b""), ("dir/b.cfg", lines)])
    write(folder, "deflated.zip", [("a.txt", b"hello\nversion=1.2\n" * 20), ("dir/b.cfg", lines),
                                  ("c.bin", os.urandom(4096))], zipfile.ZIP_DEFLATED)
    write(folder, "empty.zip", [])

    # Written to a stream that cannot seek: each entry's sizes follow its
    # data in a data descriptor (flag bit 3).
    class Unseekable:
        def __init__(self, handle):
            self.handle = handle

        def write(self, data):
            return self.handle.write(data)

        def flush(self):
            self.handle.flush()

    with open(os.path.join(folder, "streamed.zip"), "wb") as handle:
        with zipfile.ZipFile(Unseekable(handle), "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("one.txt", b"version=3.1\n")
            archive.writestr("two.txt", b"version=3.2\n" * 5)
    write(folder, "many10000.zip", [("f%05d.txt" % i, b"x") for i in range(10000)])
    write(folder, "many10001.zip", [("f%05d.txt" % i, b"x") for i in range(10001)])
    # 150 matching lines (100 are listed), a match longer than a protocol
    # line, a binary line with a NUL and UTF-8 text.
    capture_text = b"".join(b"key%d=v%d\n" % (i, i) for i in range(150))
    # (varied text: a repeated one would deflate above the ratio limit)
    long_line = b"key=" + "".join("\u00e9" + "%02x" % b for b in os.urandom(1200)).encode() + b"\n"
    write(folder, "captures.zip", [("many.txt", capture_text), ("long.txt", long_line),
                                  ("nul.bin", b"a\x00key=nul\x00z\nkey=\xc3\xa9t\xc3\xa9\n"), ("none.txt", b"nothing\n")],
          zipfile.ZIP_DEFLATED)

    # Bombs: zeros that deflate 1000:1; and sizes stated above the limits on
    # random (incompressible) data, so the ratio stays below 100.
    write(folder, "bomb_ratio.zip", [("zeros.bin", b"\0" * (10 << 20))], zipfile.ZIP_DEFLATED)
    path = write(folder, "bomb_entry_size.zip", [("big.bin", os.urandom(1 << 20))], zipfile.ZIP_DEFLATED)
    patch(path, lambda d: [struct.pack_into("<I", d, h + 24, 65 << 20) for h in directory_headers(d)])
    path = write(folder, "bomb_archive_size.zip", [("big%d.bin" % i, os.urandom(1 << 20)) for i in range(5)],
                 zipfile.ZIP_DEFLATED)
    patch(path, lambda d: [struct.pack_into("<I", d, h + 24, 60 << 20) for h in directory_headers(d)])

    # Right at the limits: four entries stated at 64 MiB each, 256 MiB in
    # all; a ratio of exactly 100, and one byte more.
    path = write(folder, "at_limits.zip", [("big%d.bin" % i, os.urandom(1 << 20)) for i in range(4)],
                 zipfile.ZIP_DEFLATED)
    patch(path, lambda d: [struct.pack_into("<I", d, h + 24, 64 << 20) for h in directory_headers(d)])

    def stated_ratio(extra):
        def edit(d):
            header = directory_headers(d)[0]
            compressed = struct.unpack_from("<I", d, header + 20)[0]
            struct.pack_into("<I", d, header + 24, 100 * compressed + extra)
        return edit
    patch(write(folder, "ratio_100.zip", [("r.bin", os.urandom(4096))], zipfile.ZIP_DEFLATED), stated_ratio(0))
    patch(write(folder, "ratio_over.zip", [("r.bin", os.urandom(4096))], zipfile.ZIP_DEFLATED), stated_ratio(1))

    write(folder, "dotdot.zip", [("ok.txt", b"1"), ("../x", b"2")])
    write(folder, "dotdot_inner.zip", [("a/../../x", b"2")])
    write(folder, "absolute.zip", [("/etc/x", b"2")])
    write(folder, "backslash.zip", [("a\\..\\x", b"2")])
    write(folder, "newline.zip", [("a\nb", b"2")])
    write(folder, "encrypted.zip", [("secret.txt", b"2")])

    def set_encrypted(d):
        for h in directory_headers(d):
            d[h + 8] |= 1
        local = d.index(LOCAL_SIGNATURE)
        d[local + 6] |= 1
    patch(os.path.join(folder, "encrypted.zip"), set_encrypted)

    good = open(os.path.join(folder, "stored.zip"), "rb").read()
    end = good.rindex(END_SIGNATURE)
    # Cut inside the directory: no end record any more.
    with open(os.path.join(folder, "truncated.zip"), "wb") as handle:
        handle.write(good[:end - 10])
    # The end record counts one entry more than the directory holds.
    short = bytearray(good)
    count = struct.unpack_from("<H", short, end + 10)[0]
    struct.pack_into("<HH", short, end + 8, count + 1, count + 1)
    with open(os.path.join(folder, "short_directory.zip"), "wb") as handle:
        handle.write(short)

    # Two directory entries of one name on one local header.
    path = write(folder, "overlap.zip", [("same.txt", b"first data"), ("same.txt", b"other data")])

    def point_second_at_first(d):
        first, second = directory_headers(d)
        struct.pack_into("<I", d, second + 42, struct.unpack_from("<I", d, first + 42)[0])
        struct.pack_into("<II", d, second + 20, 10, 10)
    patch(path, point_second_at_first)
    path = write(folder, "outside.zip", [("a.txt", b"1")])
    patch(path, lambda d: struct.pack_into("<I", d, directory_headers(d)[0] + 42, 1 << 30))
    # A CRC that does not fit the data, and a stream longer than its size.
    path = write(folder, "bad_crc.zip", [("a.txt", b"hello\n")], zipfile.ZIP_DEFLATED)
    patch(path, lambda d: struct.pack_into("<I", d, directory_headers(d)[0] + 16, 0x12345678))
    path = write(folder, "lying_size.zip", [("a.txt", b"hello hello\n" * 10)], zipfile.ZIP_DEFLATED)
    patch(path, lambda d: struct.pack_into("<I", d, directory_headers(d)[0] + 24, 50))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    make_all(folder)


if __name__ == "__main__":
    main()
