#!/usr/bin/env python3
"""Writes samples/sample.sgi: a 64 x 48 verbatim RGB SGI image of gradients."""
import os
import struct

WIDTH, HEIGHT, CHANNELS = 64, 48, 3


def main():
    header = bytearray(512)
    # magic, storage (verbatim), bytes per sample, dimension, sizes, pixmin, pixmax
    struct.pack_into(">HBBHHHHII", header, 0, 474, 0, 1, 3, WIDTH, HEIGHT, CHANNELS, 0, 255)
    header[24:24 + 6] = b"sample"
    planes = bytearray()
    for c in range(CHANNELS):
        for y in range(HEIGHT):  # bottom row first
            for x in range(WIDTH):
                value = (x * 4, y * 5, (x + y) * 2)[c]
                planes.append(value & 0xFF)
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples", "sample.sgi")
    with open(out, "wb") as f:
        f.write(header + planes)


if __name__ == "__main__":
    main()
