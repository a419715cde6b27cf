#!/usr/bin/env python3
"""Draws pellnor-config's application icon: three sliders on a rounded
square, at the sizes Explorer and the taskbar ask for, as PNG images in one
.ico file. Run it again only to change the icon; the build uses the file it
wrote, config-tool/pellnor-config.ico.

Usage: scripts/make-icon.py [OUTPUT]
"""
import math
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)
SUPERSAMPLE = 4

BACKGROUND = (0x2B, 0x6C, 0xB0)
TRACK = (0xE2, 0xE8, 0xF0)
KNOB = (0xF6, 0xAD, 0x55)


def inside_rounded_square(x, y, radius):
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def colour_at(x, y):
    """The colour at (x, y) in the unit square, or None outside the icon."""
    if not inside_rounded_square(x, y, 0.2):
        return None
    for row, knob in ((0.30, 0.34), (0.50, 0.64), (0.70, 0.46)):
        if (x - knob) ** 2 + (y - row) ** 2 <= 0.095 ** 2:
            return KNOB
        if 0.18 <= x <= 0.82 and abs(y - row) <= 0.035:
            return TRACK
    return BACKGROUND


def render(size):
    rows = []
    n = size * SUPERSAMPLE
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    c = colour_at((px * SUPERSAMPLE + sx + 0.5) / n, (py * SUPERSAMPLE + sy + 0.5) / n)
                    if c is not None:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            samples = SUPERSAMPLE * SUPERSAMPLE
            if a:
                row += bytes((r // a, g // a, b // a, round(255 * a / samples)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else "config-tool/pellnor-config.ico"
    images = [render(size) for size in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        # A width or height of 0 stands for 256.
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(output, "wb") as out:
        out.write(directory + b"".join(images))


if __name__ == "__main__":
    main()
