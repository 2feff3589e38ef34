#!/usr/bin/env python3
"""Draws the application icon (a white Z on a rounded orange square) at every
size the program and its packages use, and writes icons/. Run once by hand
when the design changes; the PNG, ICO and ICNS files are committed."""
import struct
import sys
import zlib
from pathlib import Path

ORANGE = (201, 86, 43)
WHITE = (255, 250, 245)
SAMPLES = 4


def inside_rounded(x, y, r):
    # unit square with corner radius r
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_poly(x, y, poly):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


GLYPH = [
    [(0.27, 0.25), (0.73, 0.25), (0.73, 0.36), (0.27, 0.36)],
    [(0.27, 0.64), (0.73, 0.64), (0.73, 0.75), (0.27, 0.75)],
    [(0.60, 0.36), (0.73, 0.36), (0.40, 0.64), (0.27, 0.64)],
]


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter byte
        for px in range(size):
            bg = fg = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if inside_rounded(x, y, 0.22):
                        if any(inside_poly(x, y, p) for p in GLYPH):
                            fg += 1
                        else:
                            bg += 1
            total = SAMPLES * SAMPLES
            cover = bg + fg
            if cover == 0:
                row += bytes(4)
                continue
            rgb = [round((ORANGE[k] * bg + WHITE[k] * fg) / cover) for k in range(3)]
            row += bytes(rgb + [round(255 * cover / total)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, png in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(body))
        body += png
    return out + body


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(png) + 8) + png for kind, png in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "icons")
    folder.mkdir(parents=True, exist_ok=True)
    png = {size: render(size) for size in (16, 24, 32, 48, 64, 128, 256)}
    for size in (16, 24, 32, 48, 64, 128):
        (folder / f"{size}x{size}.png").write_bytes(png[size])
    (folder / "128x128@2x.png").write_bytes(png[256])
    (folder / "icon.png").write_bytes(png[256])
    (folder / "icon.ico").write_bytes(ico([(s, png[s]) for s in (16, 24, 32, 48, 64, 256)]))
    (folder / "icon.icns").write_bytes(icns([(b"icp4", png[16]), (b"icp5", png[32]), (b"icp6", png[64]),
                                             (b"ic07", png[128]), (b"ic08", png[256])]))


if __name__ == "__main__":
    main()
