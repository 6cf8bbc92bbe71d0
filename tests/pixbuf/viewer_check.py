#!/usr/bin/python3
"""Writes an SGI test card, or looks for it in a screenshot.

  viewer_check.py card PAM        the card (four coloured quadrants) as PAM
  viewer_check.py find SHOT.xwd   exit 0 if the card is on screen at 1:1
"""
import struct
import sys

SIZE = 200  # the card is SIZE x SIZE
# Colours no desktop or window theme draws, one per quadrant:
# top left, top right, bottom left, bottom right.
COLOURS = [(13, 200, 77), (230, 30, 160), (20, 90, 240), (250, 220, 10)]


def card(path):
    half = SIZE // 2
    rows = []
    for y in range(SIZE):
        left, right = COLOURS[2 * (y >= half)], COLOURS[2 * (y >= half) + 1]
        rows.append(bytes(left) * half + bytes(right) * (SIZE - half))
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" % (SIZE, SIZE))
        f.write(b"".join(rows))


def read_xwd(path):
    """The screen as rows of (r, g, b), from a 24- or 32-bit ZPixmap XWD."""
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _, pixmap_format, _, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14:17]
    ncolors = fields[19]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        sys.exit(f"viewer_check: unexpected screenshot format {pixmap_format}/{bits_per_pixel}")
    start = header_size + 12 * ncolors
    step = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [(m, shift(m)) for m in (red_mask, green_mask, blue_mask)]
    screen = []
    for y in range(height):
        row = data[start + y * bytes_per_line : start + y * bytes_per_line + width * step]
        pixels = []
        for x in range(0, len(row), step):
            v = int.from_bytes(row[x : x + step], order)
            pixels.append(tuple((v & m) >> s for m, s in shifts))
        screen.append(pixels)
    return screen


def find(path):
    screen = read_xwd(path)
    where = {c: [] for c in COLOURS}
    for y, row in enumerate(screen):
        for x, p in enumerate(row):
            if p in where:
                where[p].append((x, y))
    quarter = (SIZE // 2) ** 2
    for c, points in where.items():
        if len(points) < quarter * 0.95:
            print(f"viewer_check: colour {c}: {len(points)} of {quarter} pixels on screen")
            return 1
    # Each quadrant in its place: its box is a half-card square beside the others.
    boxes = {}
    for c, points in where.items():
        xs, ys = [p[0] for p in points], [p[1] for p in points]
        boxes[c] = (min(xs), min(ys), max(xs), max(ys))
    tl, tr, bl, br = (boxes[c] for c in COLOURS)
    half = SIZE // 2
    ok = (tr[0] == tl[2] + 1 and bl[1] == tl[3] + 1 and br[0] == bl[2] + 1 and br[1] == tr[3] + 1
          and all(b[2] - b[0] + 1 == half and b[3] - b[1] + 1 == half for b in boxes.values()))
    if not ok:
        print(f"viewer_check: quadrants misplaced: {boxes}")
        return 1
    print(f"viewer_check: the card is on screen at {tl[0]},{tl[1]}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("card", "find"):
        sys.exit(__doc__)
    sys.exit(card(sys.argv[2]) if sys.argv[1] == "card" else find(sys.argv[2]))
