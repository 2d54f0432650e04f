#!/usr/bin/env python3
"""Draws the application icon (frontend/icon.png): a rounded indigo square with a white Z.

The same PNG is the page icon and the windows' icon. Run it again only to change the art:
    tools/make_icon.py frontend/icon.png
"""
import struct
import sys
import zlib

SIZE = 64


def inside_rounded_square(x, y, radius=12, margin=2):
    lo, hi = margin, SIZE - 1 - margin
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return lo <= x <= hi and lo <= y <= hi and (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def on_z(x, y):
    top, bottom, left, right, stroke = 16, 47, 17, 46, 5
    if left <= x <= right and (top <= y < top + stroke or bottom - stroke < y <= bottom):
        return True
    if top + stroke <= y <= bottom - stroke:
        # the diagonal from the top bar's right end to the bottom bar's left end
        t = (y - top) / (bottom - top)
        centre = right - t * (right - left)
        return abs(x - centre) <= stroke * 0.75
    return False


def pixel(x, y):
    if not inside_rounded_square(x, y):
        return (0, 0, 0, 0)
    if on_z(x, y):
        return (255, 255, 255, 255)
    t = (x + y) / (2 * SIZE)
    return (int(70 + 40 * t), int(90 + 30 * t), int(230 - 40 * t), 255)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(sys.argv[1], "wb") as out:
        out.write(png(SIZE, SIZE, rows))
