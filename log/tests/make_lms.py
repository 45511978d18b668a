#!/usr/bin/env python3
"""Writes a catalogue file: the CRC line, then the body given in a file.

The CRC is zlib's crc32 over the body without its CR and LF bytes, as 8 hex digits.
Usage: make_lms.py BODY OUT [lower]
"""
import sys
import zlib

body = open(sys.argv[1], "rb").read()
crc = zlib.crc32(body.replace(b"\r", b"").replace(b"\n", b"")) & 0xFFFFFFFF
line = ("%08x" if len(sys.argv) > 3 and sys.argv[3] == "lower" else "%08X") % crc
with open(sys.argv[2], "wb") as out:
    out.write(line.encode("ascii") + b"\n" + body)
