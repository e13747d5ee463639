#!/usr/bin/env python3
"""Draws the program's icon and writes it as a PNG (the window's icon) and
as an ICNS container (the macOS bundle's icon.icns) holding PNG images.

    make_icons.py OUTPUT_FOLDER

The icon: a rounded square in a blue gradient with a white arrow pointing
up from a bar, the bank being lifted across.
"""
import struct
import sys
import zlib
from pathlib import Path


def inside_rounded_square(x, y, size, radius):
    lo, hi = radius, size - 1 - radius
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_arrow(x, y, size):
    s = size / 256.0
    mid = size / 2.0
    # Shaft, head (a triangle) and the bar below.
    if abs(x - mid) <= 22 * s and 96 * s <= y <= 176 * s:
        return True
    if 48 * s <= y <= 112 * s:
        half = (y - 48 * s) * 1.0
        if abs(x - mid) <= half:
            return True
    return 192 * s <= y <= 212 * s and 64 * s <= x <= size - 64 * s


def pixels(size):
    rows = []
    radius = int(size * 0.18)
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            if not inside_rounded_square(x, y, size, radius):
                row += bytes((0, 0, 0, 0))
            elif inside_arrow(x, y, size):
                row += bytes((255, 255, 255, 255))
            else:
                t = y / max(size - 1, 1)
                row += bytes((int(40 + 30 * t), int(110 - 50 * t), int(220 - 60 * t), 255))
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(pixels(size), 9)) + chunk(b"IEND", b""))


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    large = png(256)
    (out / "icon.png").write_bytes(large)
    (out / "icon.icns").write_bytes(icns([(b"ic07", png(128)), (b"ic08", large)]))


if __name__ == "__main__":
    main()
