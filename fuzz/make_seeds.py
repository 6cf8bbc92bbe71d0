#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz harnesses into fuzz/corpus/.

Load seeds are small SGI files built byte by byte (both storages, one and two
bytes per sample, one to four channels); roundtrip and rle seeds are short
byte strings in the layout each harness reads; readers seeds are small PNG
and netpbm files (every PNG colour type, tRNS, 16-bit samples; P2, P3, P5,
P6 and P7 of maxval 255 and 65535) behind the byte that chooses how they are
read. Deterministic: rerunning gives the same files.
"""
import os
import random
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def header(x, y, z, storage, bpc, dimension):
    h = bytearray(512)
    struct.pack_into(">HBBHHHH", h, 0, 474, storage, bpc, dimension, x, y, z)
    struct.pack_into(">II", h, 12, 0, 255 if bpc == 1 else 65535)
    h[24:24 + 4] = b"seed"
    return h


def sample(c, yy, xx, bpc):
    v = (37 * c + 11 * yy + 5 * xx) & 0xFF
    return v * 257 if bpc == 2 else v


def unit(v, bpc):
    return struct.pack(">H", v) if bpc == 2 else bytes([v])


def encode_row(values, bpc):
    """Runs of three or more as run packets, the rest as literals."""
    out = bytearray()
    i = 0
    n = len(values)
    while i < n:
        j = i
        while j < n and values[j] == values[i] and j - i < 127:
            j += 1
        if j - i >= 3:
            out += unit(j - i, bpc) + unit(values[i], bpc)
            i = j
            continue
        k = i
        while k < n and k - i < 127:
            if k + 2 < n and values[k] == values[k + 1] == values[k + 2]:
                break
            k += 1
        out += unit(0x80 | (k - i), bpc)
        for v in values[i:k]:
            out += unit(v, bpc)
        i = k
    return bytes(out)


def verbatim(x, y, z, bpc, dimension, flat=False):
    f = header(x, y, z, 0, bpc, dimension)
    for c in range(z):
        for yy in range(y):
            for xx in range(x):
                f += unit(sample(c, yy, 0 if flat else xx, bpc), bpc)
    return bytes(f)


def run_length(x, y, z, bpc, dimension, flat=False):
    f = header(x, y, z, 1, bpc, dimension)
    entries = y * z
    rows = []
    for c in range(z):
        for yy in range(y):
            rows.append(encode_row([sample(c, yy, 0 if flat else xx, bpc) for xx in range(x)], bpc))
    start = bytearray()
    length = bytearray()
    offset = 512 + 8 * entries
    for r in rows:
        start += struct.pack(">I", offset)
        length += struct.pack(">I", len(r))
        offset += len(r)
    return bytes(f + start + length + b"".join(rows))


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png(width, height, depth, colour, rows, extra=b""):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra +
            png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b""))


def reader_seeds():
    palette = png_chunk(b"PLTE", bytes([0, 0, 0, 255, 255, 255])) + png_chunk(b"tRNS", b"\x80")
    return {
        "gray.png": png(2, 2, 8, 0, [b"\x01\x02", b"\x03\x04"]),
        "gray-trns.png": png(2, 2, 8, 0, [b"\x01\x02", b"\x03\x04"],
                             png_chunk(b"tRNS", b"\x00\x01")),
        "rgb.png": png(2, 1, 8, 2, [b"abcdef"]),
        "rgba.png": png(1, 2, 8, 6, [b"abcd", b"efgh"]),
        "gray-alpha.png": png(2, 2, 8, 4, [b"abcd", b"efgh"]),
        "palette.png": png(2, 2, 8, 3, [b"\x00\x01", b"\x01\x00"], palette),
        "rgb16.png": png(3, 1, 16, 2, [b"a" * 18]),
        "gray1.png": png(4, 1, 1, 0, [b"\xa0"]),
        "p5.pgm": b"P5\n3 2\n255\nabcdef",
        "p5-16.pgm": b"P5 # comment\n2 1\n65535\nabcd",
        "p6.ppm": b"P6\n2 2\n255\nabcdefghijkl",
        "p2.pgm": b"P2\n2 2\n15\n1 2 3 4\n",
        "p3.ppm": b"P3\n1 2\n65535\n1 2 3 4 5 6\n",
        "p7-ga.pam": (b"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\n"
                      b"TUPLTYPE GRAYSCALE_ALPHA\nENDHDR\nabcdefgh"),
        "p7-rgba.pam": (b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\n"
                        b"TUPLTYPE RGB_ALPHA\nENDHDR\nabcd"),
    }


def write(folder, name, data):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as out:
        out.write(data)


def main():
    for z, dimension in ((1, 2), (2, 3), (3, 3), (4, 3), (1, 1)):
        y = 1 if dimension == 1 else 5
        for bpc in (1, 2):
            write("load", f"v-z{z}-b{bpc}.sgi", verbatim(7, y, z, bpc, dimension))
            write("load", f"r-z{z}-b{bpc}.sgi", run_length(7, y, z, bpc, dimension))
            write("load", f"r-flat-z{z}-b{bpc}.sgi", run_length(300, y, z, bpc, dimension, True))
    # With a depth byte in front: the harness takes it off before loading.
    for depth_byte in (0, 1, 2):
        write("load", f"d{depth_byte}-r-z3.sgi", bytes([depth_byte]) + run_length(9, 3, 3, 1, 3))
    # A run-length file whose last row is cut short.
    write("load", "r-truncated.sgi", run_length(20, 4, 3, 1, 3)[:-5])

    rng = random.Random(1)
    for i, (w, h, d, o) in enumerate(((1, 1, 0, 0), (5, 3, 1, 1), (130, 2, 2, 0), (299, 4, 3, 1),
                                      (64, 63, 4, 0), (17, 9, 5, 1))):
        head = bytes([w & 0xFF, w >> 8, h, d, o])
        body = bytes(rng.choice((0, 0, 0, 7, rng.randrange(256))) for _ in range(97))
        write("roundtrip", f"seed{i}", head + body)

    write("rle", "literal", bytes(range(200)))
    write("rle", "runs", bytes([3] * 300 + [9] * 2 + [4] * 130))
    write("rle", "mixed", bytes(rng.choice((0, 1, 1, 1, 200)) for _ in range(500)))
    write("rle", "packets", bytes([16, 0]) + bytes([0x85, 1, 2, 3, 4, 5, 10, 7, 0x81, 9, 0, 3]))
    # 16-bit: samples whose neighbours share a high or a low byte, runs of
    # 127 and 128 and a long literal; and word packets behind a width.
    words = [0x0141, 0x0241, 0x4101, 0x4101, 0x4101] + [0xBEEF] * 128 + [0xABCD] * 127
    words += [(0x1020 + 0x0103 * i) & 0xFFFF for i in range(300)]
    write("rle", "samples16", b"".join(struct.pack(">H", w) for w in words))
    write("rle", "packets16", bytes([12, 0]) + struct.pack(
        ">14H", 0x0085, 0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0xFF03, 0x1111,
        0x0000, 0x7777, 0x0081, 0x2222, 0x0004, 0x0000))

    # Each file read the three ways: a regular file, a stream, rows served again.
    for name, data in reader_seeds().items():
        for way in (0, 1, 2):
            write("readers", f"{way}-{name}", bytes([way]) + data)


if __name__ == "__main__":
    main()
