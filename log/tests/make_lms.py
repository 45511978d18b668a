#!/usr/bin/env python3
"""Writes catalogue files: each the CRC line, then the body given in a file.

The CRC is zlib's crc32 over the body without its CR and LF bytes, as 8 hex digits.
Usage: make_lms.py BODY OUT CASE [BODY OUT CASE]...   (CASE: upper or lower)
"""
import sys
import zlib

args = sys.argv[1:]
for i in range(0, len(args) - 2, 3):
    body_path, out_path, case = args[i : i + 3]
    body = open(body_path, "rb").read()
    crc = zlib.crc32(body.replace(b"\r", b"").replace(b"\n", b"")) & 0xFFFFFFFF
    line = ("%08x" if case == "lower" else "%08X") % crc
    with open(out_path, "wb") as out:
        out.write(line.encode("ascii") + b"\n" + body)
