#!/usr/bin/env python3
"""Builds the Windows icon file of the panel from the PNG sizes of its icon
(../resources/icons, rendered from the SVG source), with no image library.

    make_icon.py OUT.ico PNG_DIR

Thirteen images: 48, 32, 24 and 16 pixels at 4 and at 8 bits per pixel (a
palette and a transparency mask, for displays with few colours), and 256,
48, 32, 24 and 16 pixels at 32 bits per pixel with alpha; the 256-pixel one
is stored as PNG, as Windows expects of that size.
"""
import struct
import sys
import zlib
from pathlib import Path

LOW_COLOUR_SIZES = (48, 32, 24, 16)
TRUE_COLOUR_SIZES = (256, 48, 32, 24, 16)

# The 16 colours every Windows display has (the VGA palette).
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
       (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
       (255, 0, 255), (0, 255, 255), (255, 255, 255)]
# 256 colours: the 6x6x6 colour cube and 40 greys.
CUBE = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)] + \
       [(v, v, v) for v in (round(i * 255 / 41) for i in range(1, 41))]


def read_png(path):
    """RGBA rows of an 8-bit RGBA, non-interlaced PNG."""
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 6, 0):
                sys.exit(f"{path}: need 8-bit RGBA without interlacing")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x * 4:x * 4 + 4]) for x in range(width)])
        prev = line
    return rows


def mask_rows(rows):
    """The AND mask, bottom row first: 1 where the pixel is transparent."""
    out = b""
    for row in reversed(rows):
        bits = bytearray((len(row) + 31) // 32 * 4)
        for x, (_, _, _, alpha) in enumerate(row):
            if alpha < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bytes(bits)
    return out


def nearest(palette, rgb):
    return min(range(len(palette)), key=lambda i: sum((p - c) ** 2 for p, c in zip(palette[i], rgb)))


def bitmap_image(rows, bits):
    width, height = len(rows[0]), len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, bits, 0, 0, 0, 0, 0, 0)
    pixels = b""
    if bits == 32:
        for row in reversed(rows):
            pixels += b"".join(bytes((b, g, r, a)) for r, g, b, a in row)
        return header + pixels + mask_rows(rows)
    palette = VGA if bits == 4 else CUBE
    cache = {}
    for row in reversed(rows):
        indexes = [cache.setdefault(p[:3], nearest(palette, p[:3])) if p[3] >= 128 else 0 for p in row]
        line = bytes(indexes) if bits == 8 else \
            bytes((indexes[x] << 4) | (indexes[x + 1] if x + 1 < width else 0) for x in range(0, width, 2))
        pixels += line + b"\0" * (-len(line) % 4)
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + colours + pixels + mask_rows(rows)


def main():
    out, png_dir = Path(sys.argv[1]), Path(sys.argv[2])
    png = {size: png_dir / f"Kestrun_IO_Sample-{size}.png" for size in (16, 24, 32, 48, 256)}
    images = []  # (size, bits, data)
    for bits in (4, 8):
        for size in LOW_COLOUR_SIZES:
            images.append((size, bits, bitmap_image(read_png(png[size]), bits)))
    for size in TRUE_COLOUR_SIZES:
        data = png[size].read_bytes() if size == 256 else bitmap_image(read_png(png[size]), 32)
        images.append((size, 32, data))

    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries, blobs = b"", b""
    for size, bits, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 16 if bits == 4 else 0, 0, 1, bits,
                               len(data), offset)
        offset += len(data)
        blobs += data
    out.write_bytes(directory + entries + blobs)


if __name__ == "__main__":
    main()
