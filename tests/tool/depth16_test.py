#!/usr/bin/env python3
"""16-bit samples through sgitool: PNG and netpbm of 16 bits kept sample for sample, netpbm maxvals
scaled to 65535, the one rule that takes 16 bits to 8 (rounded, said once), 8 bits widened by 257,
--depth and its errors, and 16-bit files that other programs write, read exactly (and sgitool's read
by them). Files are built and decoded here, independently of the tool; a peer that is not installed
skips its cases, said on stdout.

Usage: depth16_test.py --sgitool PATH
"""

import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from netpbm import netpbm_samples  # noqa: E402

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
    return ok


# ---- files built and read here ----

EDGES = [0, 1, 127, 128, 129, 255, 256, 257, 32767, 32768, 65278, 65279, 65534, 65535]


def samples16(count, seed):
    """Noise with the values where rounding and byte order go wrong first."""
    rng = random.Random(seed)
    values = [rng.randrange(65536) for _ in range(count)]
    for i, v in enumerate(EDGES[:count]):
        values[(i * 7919) % count] = v
    return values


def pam(width, height, depth, maxval, values):
    types = {1: "GRAYSCALE", 2: "GRAYSCALE_ALPHA", 3: "RGB", 4: "RGB_ALPHA"}
    head = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n" % (
        width, height, depth, maxval, types[depth])
    fmt = ">%dH" % len(values) if maxval > 255 else "%dB" % len(values)
    return head.encode() + struct.pack(fmt, *values)


def pnm(magic, width, height, maxval, values):
    """P5 or P6 binary, P2 or P3 plain."""
    head = b"%s\n%d %d\n%d\n" % (magic, width, height, maxval)
    if magic in (b"P2", b"P3"):
        return head + " ".join(map(str, values)).encode() + b"\n"
    fmt = ">%dH" % len(values) if maxval > 255 else "%dB" % len(values)
    return head + struct.pack(fmt, *values)


def read_netpbm(blob):
    """(width, height, depth, maxval, samples) of a binary PAM, PPM or PGM of any maxval."""
    return netpbm_samples(blob)


COLOR_TYPES = {1: 0, 2: 4, 3: 2, 4: 6}


def png(width, height, channels, bits, values):
    """A non-interlaced PNG, each row filtered by a different filter type."""
    wide = bits == 16
    stride = width * channels * (2 if wide else 1)
    raw = struct.pack((">%dH" if wide else "%dB") % len(values), *values)
    bpp = channels * (2 if wide else 1)
    out = bytearray()
    prior = bytes(stride)
    for y in range(height):
        row = raw[y * stride:(y + 1) * stride]
        kind = y % 5
        filtered = bytearray(stride)
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            filtered[i] = (row[i] - [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]) & 255
        out += bytes([kind]) + filtered
        prior = row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, bits, COLOR_TYPES[channels], 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(out)))
            + chunk(b"IEND", b""))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def read_png(blob):
    """(width, height, channels, bits, samples) of a non-interlaced PNG of 8 or 16 bits, or of an
    8-bit palette (as RGB, or RGBA with tRNS)."""
    assert blob[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, plte, trns = 8, b"", b"", b""
    while at < len(blob):
        size, kind = struct.unpack(">I4s", blob[at:at + 8])
        data = blob[at + 8:at + 8 + size]
        if kind == b"IHDR":
            width, height, bits, color, _, _, interlace = struct.unpack(">IIBBBBB", data)
        elif kind == b"IDAT":
            idat += data
        elif kind == b"PLTE":
            plte = data
        elif kind == b"tRNS":
            trns = data
        at += 12 + size
    assert interlace == 0 and bits in (8, 16)
    if color == 3:
        width, height, _, _, indices = unfilter(width, height, 1, bits, zlib.decompress(idat))
        alpha = trns + b"\xff" * 256
        channels = 4 if trns else 3
        values = []
        for i in indices:
            values += list(plte[3 * i:3 * i + 3]) + ([alpha[i]] if trns else [])
        return width, height, channels, 8, values
    channels = {v: k for k, v in COLOR_TYPES.items()}[color]
    return unfilter(width, height, channels, bits, zlib.decompress(idat))


def unfilter(width, height, channels, bits, data):
    """(width, height, channels, bits, samples) of a PNG's inflated rows."""
    bpp = channels * bits // 8
    stride = width * bpp
    raw = bytearray()
    prior = bytearray(stride)
    for y in range(height):
        kind = data[y * (stride + 1)]
        row = bytearray(data[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            row[i] = (row[i] + [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]) & 255
        raw += row
        prior = row
    count = width * height * channels
    values = list(struct.unpack((">%dH" if bits == 16 else "%dB") % count, bytes(raw)))
    return width, height, channels, bits, values


def read_sgi(blob):
    """(width, height, channels, bits, samples, storage, name) of an SGI file of 8 or 16 bits,
    verbatim or run-length, interleaved, top row first."""
    storage, bpc, _, width, height, channels = struct.unpack(">xxBBHHHH", blob[:12])
    name = blob[24:104].split(b"\0")[0]
    size = bpc
    fmt = ">H" if bpc == 2 else ">B"

    def sample(at):
        return struct.unpack(fmt, blob[at:at + size])[0]

    planes = []
    if storage == 0:
        for c in range(channels):
            for y in range(height):
                at = 512 + ((c * height + y) * width) * size
                planes.append([sample(at + x * size) for x in range(width)])
    else:
        count = height * channels
        starts = struct.unpack(">%dI" % count, blob[512:512 + 4 * count])
        for start in starts:
            row, at = [], start
            # A row ends at its zero count, or where its samples are all in.
            while len(row) < width:
                head = sample(at)
                at += size
                run = head & 0x7F
                if run == 0:
                    break
                if head & 0x80:
                    row += [sample(at + i * size) for i in range(run)]
                    at += run * size
                else:
                    row += [sample(at)] * run
                    at += size
            assert len(row) == width, "a row of %d samples" % len(row)
            planes.append(row)
    values = [0] * (width * height * channels)
    for c in range(channels):
        for y in range(height):
            top = height - 1 - y
            for x in range(width):
                values[(top * width + x) * channels + c] = planes[c * height + y][x]
    return width, height, channels, 8 * bpc, values, storage, name


def sgi16(width, height, channels, values, rle, name=b""):
    """An SGI file of 16-bit samples, verbatim or run-length (a literal packet, then a run of
    the row's last sample where it repeats), built here; values interleaved, top row first."""
    header = struct.pack(">HBBHHHH", 474, 1 if rle else 0, 2, 3 if channels > 1 else 2, width,
                         height, channels) + struct.pack(">II", 0, 65535)
    header = (header + bytes(4) + name.ljust(80, b"\0")).ljust(512, b"\0")
    rows = [[values[((height - 1 - y) * width + x) * channels + c] for x in range(width)]
            for c in range(channels) for y in range(height)]
    if not rle:
        return header + b"".join(struct.pack(">%dH" % width, *row) for row in rows)
    packed = []
    for row in rows:
        tail = 1
        while tail < len(row) and tail < 127 and row[-1 - tail] == row[-1]:
            tail += 1
        body, out = row[:len(row) - tail], b""
        for i in range(0, len(body), 127):
            part = body[i:i + 127]
            out += struct.pack(">H%dH" % len(part), 0x80 | len(part), *part)
        packed.append(out + struct.pack(">HHH", tail, row[-1], 0))
    table = 512 + 8 * len(rows)
    starts, at = [], table
    for out in packed:
        starts.append(at)
        at += len(out)
    return (header + struct.pack(">%dI" % len(rows), *starts) +
            struct.pack(">%dI" % len(rows), *[len(o) for o in packed]) + b"".join(packed))


def read_any(path):
    """(width, height, channels, bits, samples) of a PNG, PAM, PPM, PGM or SGI."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:4] == b"\x89PNG":
        return read_png(blob)
    if blob[:2] == b"\x01\xda":
        return read_sgi(blob)[:5]
    w, h, d, maxval, v = read_netpbm(blob)
    assert maxval in (255, 65535), "maxval %d" % maxval
    return w, h, d, 16 if maxval == 65535 else 8, v


def reduce_rounded(v):
    """v / 65535 * 255 to the nearest whole number (no value lies half way)."""
    return (2 * v * 255 + 65535) // (2 * 65535)


# ---- the cases ----


class Tool:
    def __init__(self, path, tmp):
        self.path, self.tmp = path, tmp

    def file(self, name, blob):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(blob)
        return path

    def out(self, name):
        path = os.path.join(self.tmp, name)
        if os.path.exists(path):
            os.remove(path)
        return path

    def run(self, *args):
        return subprocess.run([self.path, "convert"] + list(args), capture_output=True, timeout=120)

    def convert(self, what, src, dst, *options):
        done = self.run(*options, src, dst)
        if not check(done.returncode == 0, "%s: sgitool failed: %s" % (what, done.stderr)):
            return None, done
        return read_any(dst), done


# in, out, channels, width, height, options: every pairing of 16-bit PNG and PAM, each channel
# count, widths of no round number, and one image cut into many stripes on four threads.
KEPT = [
    ("png", "png", 1, 1, 1, []),
    ("png", "png", 2, 7, 5, []),
    ("png", "png", 3, 33, 9, []),
    ("png", "png", 4, 5, 17, []),
    ("png", "pam", 1, 9, 3, []),
    ("png", "pam", 2, 3, 3, []),
    ("png", "pam", 3, 31, 7, []),
    ("png", "pam", 4, 13, 2, []),
    ("pam", "pam", 1, 1, 9, []),
    ("pam", "pam", 2, 11, 4, []),
    ("pam", "pam", 3, 17, 3, []),
    ("pam", "pam", 4, 3, 1, []),
    ("pam", "png", 1, 301, 5, []),
    ("pam", "png", 2, 7, 7, []),
    ("pam", "png", 4, 19, 6, []),
    ("pam", "png", 3, 1531, 300, ["-j", "4"]),
    ("png", "ppm", 3, 15, 4, []),
    ("pam", "pgm", 1, 21, 3, []),
]


def test_kept(tool):
    """16-bit in, 16-bit out: every sample as it was, no note."""
    for seed, (src, dst, channels, width, height, options) in enumerate(KEPT):
        what = "%s to %s, %d channels, %dx%d %s" % (src, dst, channels, width, height, options)
        values = samples16(width * height * channels, seed)
        blob = png(width, height, channels, 16, values) if src == "png" else pam(
            width, height, channels, 65535, values)
        got, done = tool.convert(what, tool.file("in." + src, blob), tool.out("out." + dst),
                                 *options)
        if got is not None:
            check(got == (width, height, channels, 16, values), what + ": samples differ")
            check(done.stderr == b"", what + ": said %r" % done.stderr)


# in, channels, width, height, storage option
SGI_OUT = [
    ("png", 1, 1, 1, "--verbatim"),
    ("png", 3, 33, 9, "--rle"),
    ("png", 4, 5, 17, "--verbatim"),
    ("pam", 1, 301, 5, "--rle"),
    ("pam", 3, 17, 3, "--verbatim"),
    ("pam", 4, 19, 6, "--rle"),
    ("png", 2, 7, 5, "--rle"),
    ("pam", 2, 11, 4, "--verbatim"),
]


def test_sgi_written(tool):
    """16-bit PNG and PAM to SGI of 16 bits, both storages, every sample kept (gray+alpha as
    RGBA), decoded here and by ImageMagick Q16."""
    magick = imagemagick()
    for seed, (src, channels, width, height, storage) in enumerate(SGI_OUT):
        what = "%s of %d channels, %dx%d, to SGI %s" % (src, channels, width, height, storage)
        values = samples16(width * height * channels, 50 + seed)
        blob = png(width, height, channels, 16, values) if src == "png" else pam(
            width, height, channels, 65535, values)
        out = tool.out("out.sgi")
        done = tool.run(storage, tool.file("in." + src, blob), out)
        if not check(done.returncode == 0 and done.stderr == b"",
                     "%s: %r" % (what, done.stderr)):
            continue
        with open(out, "rb") as f:
            got = read_sgi(f.read())
        given = (width, height, channels, 16, values)
        if channels == 2:
            channels, values = 4, [v for i in range(0, len(values), 2)
                                   for v in (values[i],) * 3 + (values[i + 1],)]
        check(got[:5] == (width, height, channels, 16, values), what + ": samples differ")
        check(got[5] == (1 if storage == "--rle" else 0), what + ": storage %d" % got[5])
        # Back to PNG: gray+alpha again, R = G = B.
        back, _ = tool.convert(what + ", back to PNG", out, tool.out("back.png"))
        if back is not None:
            check(back == given, what + ": back to PNG differs")
        if magick and channels == 1:
            # ImageMagick 6.9 reads a gray 16-bit SGI's 65535 as 0, its own files too.
            print("SKIPPED: ImageMagick on gray 16-bit SGI (%s)" % what)
        elif magick:
            read = subprocess.run(magick + [out, "-depth", "16", "PAM:-"], capture_output=True,
                                  timeout=120)
            if check(read.returncode == 0, what + ": ImageMagick failed: %r" % read.stderr):
                w, h, d, maxval, theirs = read_netpbm(read.stdout)
                check((w, h, d, maxval, theirs) == (width, height, channels, 65535, values),
                      what + ": ImageMagick reads other samples")


# channels, width, height, run-length, output: each channel count in both storages, widths of
# no round number, to every output that holds 16 bits.
SGI16_IN = [
    (1, 1, 1, False, "png"),
    (1, 37, 5, True, "pgm"),
    (2, 7, 5, False, "pam"),
    (2, 13, 3, True, "png"),
    (3, 33, 9, True, "png"),
    (3, 5, 17, False, "ppm"),
    (4, 19, 6, False, "png"),
    (4, 301, 4, True, "pam"),
]


def test_sgi16_read(tool):
    """16-bit SGI to 16-bit PNG, PAM, PPM and PGM: every sample as stored, gray+alpha kept,
    no note; as ImageMagick Q16 reads the same file."""
    magick = imagemagick()
    for seed, (channels, width, height, rle, dst) in enumerate(SGI16_IN):
        what = "SGI16 %s of %d channels, %dx%d, to %s" % ("rle" if rle else "verbatim", channels,
                                                           width, height, dst)
        values = samples16(width * height * channels, 300 + seed)
        src = tool.file("in.sgi", sgi16(width, height, channels, values, rle))
        got, done = tool.convert(what, src, tool.out("out." + dst))
        if got is None:
            continue
        check(got == (width, height, channels, 16, values), what + ": samples differ")
        check(done.stderr == b"", what + ": said %r" % done.stderr)
        if not magick:
            continue
        if channels == 1:
            # ImageMagick 6.9 reads a gray 16-bit SGI's 65535 as 0: compared without it.
            values = [min(v, 65534) for v in values]
            src = tool.file("in.sgi", sgi16(width, height, channels, values, rle))
            got, _ = tool.convert(what, src, tool.out("out." + dst))
            if got is None:
                continue
        read = subprocess.run(magick + [src, "-depth", "16", "PAM:-"], capture_output=True,
                              timeout=120)
        if check(read.returncode == 0, what + ": ImageMagick failed: %r" % read.stderr):
            w, h, d, maxval, theirs = read_netpbm(read.stdout)
            if channels <= 2 and d == 3 and theirs[0::3] == theirs[1::3] == theirs[2::3]:
                # It gives gray as RGB, and of gray+alpha drops the alpha: its gray compared
                # (the alpha is checked against the file's own above).
                d, theirs = channels, theirs[0::3]
                if channels == 2:
                    theirs = [s for pair in zip(theirs, got[4][1::2]) for s in pair]
            check((w, h, d, maxval, theirs) == got[:3] + (65535, got[4]),
                  what + ": ImageMagick reads other samples")


def test_sgi16_to_sgi16(tool):
    """SGI16 to SGI16 byte for byte in either storage, and through the other storage and back;
    the image name kept; --depth 8 to SGI rounds."""
    for channels, width in [(1, 9), (3, 31), (4, 5)]:
        height = 7
        values = samples16(width * height * channels, 400 + channels)
        src = tool.file("in.png", png(width, height, channels, 16, values))
        for storage, other in [("--verbatim", "--rle"), ("--rle", "--verbatim")]:
            what = "%d channels %s" % (channels, storage)
            first = tool.out("first.sgi")
            done = tool.run(storage, "--name", "kept name", src, first)
            if not check(done.returncode == 0, what + ": %r" % done.stderr):
                continue
            with open(first, "rb") as f:
                made = f.read()
            again, through, back = tool.out("again.sgi"), tool.out("through.sgi"), tool.out(
                "back.sgi")
            runs = [tool.run(storage, first, again), tool.run(other, first, through),
                    tool.run(storage, through, back)]
            if not check(all(r.returncode == 0 and r.stderr == b"" for r in runs),
                         what + ": %r" % [r.stderr for r in runs]):
                continue
            for path in (again, back):
                with open(path, "rb") as f:
                    check(f.read() == made, what + ": %s differs" % os.path.basename(path))
            with open(through, "rb") as f:
                theirs = read_sgi(f.read())
            check(theirs[:5] == (width, height, channels, 16, values) and theirs[6] == b"kept name",
                  what + ": the other storage's samples or name differ")
    values = samples16(5 * 3 * 3, 9)
    src = tool.file("named.sgi", sgi16(5, 3, 3, values, True, b"from a file made here"))
    got, done = tool.convert("SGI16 named", src, tool.out("named-copy.sgi"))
    if got is not None:
        with open(os.path.join(tool.tmp, "named-copy.sgi"), "rb") as f:
            check(read_sgi(f.read())[6] == b"from a file made here", "the name was not kept")
        check(got == (5, 3, 3, 16, values), "SGI16 named: samples differ")
    got, done = tool.convert("SGI16 to SGI8", src, tool.out("eight.sgi"), "--depth", "8")
    if got is not None:
        check(got == (5, 3, 3, 8, [reduce_rounded(v) for v in values]), "SGI16 to SGI8: not rounded")


def test_name(tool):
    """--name sets the SGI image name, at 8 bits and 16, up to 79 bytes; a longer one, or one for
    another format, is a usage error that writes nothing."""
    eight = tool.file("n8.pam", pam(3, 2, 3, 255, list(range(18))))
    deep = tool.file("n16.pam", pam(3, 2, 3, 65535, samples16(18, 9)))
    for src, name in [(eight, "moon"), (deep, "a name of 16-bit samples"), (eight, "x" * 79),
                      (eight, "")]:
        out = tool.out("named.sgi")
        done = tool.run("--name", name, src, out)
        if check(done.returncode == 0, "--name %r: %r" % (name, done.stderr)):
            with open(out, "rb") as f:
                check(read_sgi(f.read())[6] == name.encode(), "--name %r: not written" % name)
    for args, message in [(["--name", "x" * 80, eight, tool.out("long.sgi")],
                           b"--name takes at most 79 bytes, not 80"),
                          (["--name", "moon", eight, tool.out("named.png")],
                           b"--name applies to SGI output only")]:
        done = tool.run(*args)
        check(done.returncode == 2 and message in done.stderr and not os.path.exists(args[-1]),
              "%s: %r" % (message.decode(), done.stderr))


def test_netpbm_scaled(tool):
    """Netpbm above maxval 255 is read as 16 bits, scaled to 65535 with rounding, binary and plain;
    65535 kept as it is."""
    rng = random.Random(5)
    for magic, depth, maxval in [(b"P5", 1, 1000), (b"P2", 1, 1000), (b"P6", 3, 256),
                                 (b"P3", 3, 65535), (b"P5", 1, 65535)]:
        what = "%s maxval %d" % (magic.decode(), maxval)
        width, height = 5, 3
        values = [rng.randrange(maxval + 1) for _ in range(width * height * depth)]
        values[0], values[-1] = 0, maxval
        got, _ = tool.convert(what, tool.file("in.pnm", pnm(magic, width, height, maxval, values)),
                              tool.out("out.pam"))
        expected = [(v * 65535 + maxval // 2) // maxval for v in values]
        if got is not None:
            check(got == (width, height, depth, 16, expected), what + ": samples differ")


def test_reduced(tool):
    """16 bits to 8 by one rule for every output, at the edges where it rounds up, the note said
    once; -q keeps it quiet."""
    # Each level's first value and the one before it, both ends, and the midpoint.
    values = sorted({0, 1, 65535, 32767, 32768} |
                    {t for k in range(1, 256) for t in ((65535 * k - 32767 + 254) // 255 - 1,
                                                        (65535 * k - 32767 + 254) // 255)})
    width = len(values)
    sources = [tool.file("edges.pam", pam(width, 1, 1, 65535, values)),
               tool.file("edges.sgi", sgi16(width, 1, 1, values, False)),
               tool.file("edges-rle.sgi", sgi16(width, 1, 1, values, True))]
    expected = [reduce_rounded(v) for v in values]
    for src, (dst, options) in [(s, o) for s in sources for o in [
            ("pgm", ["--depth", "8"]), ("png", ["--depth", "8"]), ("pam", ["--depth", "8"]),
            ("sgi", ["--depth", "8"]), ("bw", ["--rle", "--depth", "8"])]]:
        what = "16-bit gray %s to %s %s" % (os.path.basename(src), dst, options)
        got, done = tool.convert(what, src, tool.out("out." + dst), *options)
        if got is not None:
            check(got[:4] == (width, 1, 1, 8) and got[4] == expected, what + ": not rounded")
            check(done.stderr.count(b"16-bit samples written as 8 bits (rounded)") == 1
                  and done.stderr.count(b"\n") == 1, what + ": note %r" % done.stderr)
    rgb = tool.file("rgb.png", png(3, 2, 3, 16, values[-18:]))
    got, done = tool.convert("quiet", rgb, tool.out("q.ppm"), "-q", "--depth", "8")
    if got is not None:
        check(got[4] == [reduce_rounded(v) for v in values[-18:]], "quiet PPM: not rounded")
        check(done.stderr == b"", "-q: said %r" % done.stderr)


def test_widened(tool):
    """8 bits to 16 with --depth 16: v * 257, no note; --depth 8 of 8 bits changes nothing."""
    values = list(range(256)) * 3
    src = tool.file("ramp.pam", pam(16, 16, 3, 255, values))
    for dst in ("png", "pam", "ppm", "sgi"):
        got, done = tool.convert("widen to " + dst, src, tool.out("w." + dst), "--depth", "16")
        if got is not None:
            check(got == (16, 16, 3, 16, [v * 257 for v in values]), "widen to %s: samples" % dst)
            check(done.stderr == b"", "widen to %s: said %r" % (dst, done.stderr))
    got, _ = tool.convert("8 to 8", src, tool.out("same.png"), "--depth", "8")
    if got is not None:
        check(got == (16, 16, 3, 8, values), "8-bit PAM to PNG at --depth 8 changed")


def test_depth_errors(tool):
    """A depth other than 8 or 16 is a usage error; a depth the output cannot hold fails and
    leaves no file."""
    src = tool.file("e.pam", pam(2, 2, 1, 255, [1, 2, 3, 4]))
    for value in ("12", "", "0", "16x"):
        done = tool.run("--depth", value, src, tool.out("e.png"))
        check(done.returncode == 2 and b"--depth takes 8 or 16" in done.stderr
              and not os.path.exists(tool.out("e.png")), "--depth %r: %r" % (value, done.stderr))
    done = tool.run("--depth", src, tool.out("e.png"))
    check(done.returncode == 2, "--depth without a value: %r" % done.stderr)


# ---- peers ----


def imagemagick():
    for cmd in (["magick"], ["convert"]):
        if shutil.which(cmd[0]):
            out = subprocess.run(cmd + ["-version"], capture_output=True, timeout=30).stdout
            if b"ImageMagick" in out and b"Q16" in out:
                return cmd
    return None


def peer_writers():
    """name, channels, command making OUT from the reference file REF (a PAM, or a PPM where the
    peer reads no PAM)."""
    magick = imagemagick()
    writers = []
    if magick:
        for c in (1, 2, 3, 4):
            writers.append(("ImageMagick PNG", c, magick + ["{ref}", "-depth", "16", "PNG:{out}"]))
        writers.append(("ImageMagick PPM", 3, magick + ["{ref}", "-depth", "16", "PPM:{out}"]))
        writers.append(("ImageMagick interlaced PNG", 3,
                        magick + ["{ref}", "-depth", "16", "-interlace", "PNG", "PNG:{out}"]))
    if shutil.which("gm"):
        for c in (1, 3, 4):
            writers.append(("GraphicsMagick PNG", c, ["gm", "convert", "{ref}", "-depth", "16",
                                                      "PNG:{out}"]))
        writers.append(("GraphicsMagick PAM", 3, ["gm", "convert", "{ref}", "-depth", "16",
                                                  "PAM:{out}"]))
    if shutil.which("oiiotool"):
        for c in (1, 3):
            writers.append(("OpenImageIO PNG", c, ["oiiotool", "{ppm}", "-d", "uint16", "-o",
                                                   "{out}.png"]))
    if shutil.which("ffmpeg"):
        formats = {1: "gray16be", 2: "ya16be", 3: "rgb48be", 4: "rgba64be"}
        for c in (1, 2, 3, 4):
            writers.append(("ffmpeg PNG", c, ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                                              "-i", "{ref}", "-pix_fmt", formats[c], "{out}.png"]))
    if shutil.which("pamtopng"):
        for c in (1, 2, 3, 4):
            writers.append(("netpbm pamtopng", c, ["sh", "-c", "pamtopng {ref} > {out}"]))
    return writers


def test_peer_files(tool):
    """16-bit files that other programs write, read by sgitool sample for sample."""
    names = {"ImageMagick": imagemagick(), "GraphicsMagick": shutil.which("gm"),
             "OpenImageIO": shutil.which("oiiotool"), "ffmpeg": shutil.which("ffmpeg"),
             "netpbm": shutil.which("pamtopng")}
    for name, present in names.items():
        if not present:
            print("SKIPPED: %s is not installed" % name)
    for seed, (name, channels, command) in enumerate(peer_writers()):
        width, height = 37, 11
        values = samples16(width * height * channels, 100 + seed)
        ref = tool.file("ref.pam", pam(width, height, channels, 65535, values))
        ppm = tool.file("ref.%s" % ("pgm" if channels == 1 else "ppm"),
                        pnm(b"P5" if channels == 1 else b"P6", width, height, 65535, values)
                        if channels in (1, 3) else b"")
        out = tool.out("peer")
        args = [a.replace("{ref}", ref).replace("{ppm}", ppm).replace("{out}", out)
                for a in command]
        made = subprocess.run(args, capture_output=True, timeout=120)
        written = out + ".png" if os.path.exists(out + ".png") else out
        what = "%s, %d channels" % (name, channels)
        if not check(made.returncode == 0 and os.path.exists(written),
                     "%s: the peer failed: %r" % (what, made.stderr)):
            continue
        # What the peer wrote, decoded here; the reference where it is interlaced (which the
        # peers that write it keep exact). OpenImageIO rounds PPM's samples on the way in.
        try:
            expected = read_any(written)
        except AssertionError:
            expected = (width, height, channels, 16, values)
        got, _ = tool.convert(what, written, tool.out("from-peer.pam"))
        if os.path.exists(out + ".png"):
            os.remove(out + ".png")
        if got is not None:
            check(expected[3] == 16, what + ": the peer wrote %d bits" % expected[3])
            check(got == expected, what + ": samples differ")


def peer_sgi_writers():
    """name, channels, command making OUT (an SGI file) from the reference REF (a PAM), PNM
    (a PPM or PGM) or PNG, for every peer that writes 16-bit SGI."""
    magick = imagemagick()
    writers = []
    if magick:
        for c in (1, 3, 4):
            writers.append(("ImageMagick", c, magick + ["{ref}", "-depth", "16", "SGI:{out}"]))
    if shutil.which("oiiotool"):
        for c in (1, 3):
            writers.append(("OpenImageIO", c, ["oiiotool", "{png}", "-d", "uint16", "-o",
                                               "{out}.sgi"]))
    if shutil.which("ffmpeg"):
        formats = {1: "gray16be", 3: "rgb48be", 4: "rgba64be"}
        for c in (1, 3, 4):
            for rle in ("1", "0"):
                writers.append(("ffmpeg -rle " + rle, c, [
                    "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", "{ref}", "-pix_fmt",
                    formats[c], "-rle", rle, "{out}.sgi"]))
    if shutil.which("pnmtosgi"):
        for c in (1, 3):
            for storage in ("-rle", "-verbatim"):
                writers.append(("netpbm pnmtosgi " + storage, c,
                                ["sh", "-c", "pnmtosgi %s {pnm} > {out}" % storage]))
    return writers


def test_peer_sgi_files(tool):
    """16-bit SGI files that other programs write, converted to PAM sample for sample: as
    decoded here and as the reference they were made from."""
    if shutil.which("gm"):
        # GraphicsMagick 1.3 writes 8-bit SGI whatever -depth says.
        print("SKIPPED: GraphicsMagick writes no 16-bit SGI")
    if not shutil.which("pamtosgi"):
        print("SKIPPED: netpbm has no pamtosgi here; pnmtosgi writes its 16-bit files")
    for seed, (name, channels, command) in enumerate(peer_sgi_writers()):
        width, height = 37, 11
        values = samples16(width * height * channels, 500 + seed)
        ref = tool.file("ref.pam", pam(width, height, channels, 65535, values))
        pnm_file = tool.file("ref.%s" % ("pgm" if channels == 1 else "ppm"),
                             pnm(b"P5" if channels == 1 else b"P6", width, height, 65535, values)
                             if channels in (1, 3) else b"")
        png_file = tool.file("ref.png", png(width, height, channels, 16, values))
        out = tool.out("peer")
        for stale in (out, out + ".sgi"):
            if os.path.exists(stale):
                os.remove(stale)
        args = [a.replace("{ref}", ref).replace("{pnm}", pnm_file).replace("{png}", png_file)
                .replace("{out}", out) for a in command]
        made = subprocess.run(args, capture_output=True, timeout=120)
        written = out + ".sgi" if os.path.exists(out + ".sgi") else out
        what = "%s, %d channels" % (name, channels)
        if not check(made.returncode == 0 and os.path.exists(written),
                     "%s: the peer failed: %r" % (what, made.stderr)):
            continue
        with open(written, "rb") as f:
            theirs = read_sgi(f.read())
        check(theirs[:5] == (width, height, channels, 16, values),
              what + ": the peer did not write the reference at 16 bits")
        got, done = tool.convert(what, written, tool.out("from-peer.pam"))
        if got is not None:
            check(got == theirs[:5], what + ": samples differ")
            check(done.stderr == b"", what + ": said %r" % done.stderr)


def test_peers_read(tool):
    """The 16-bit PNG and PAM sgitool writes, read by ImageMagick Q16 and netpbm as written."""
    magick = imagemagick()
    readers = []
    if magick:
        readers.append(("ImageMagick", lambda f: magick + [f, "-depth", "16", "PAM:-"]))
    if shutil.which("pngtopam"):
        readers.append(("pngtopam", lambda f: ["pngtopam", "-alphapam", f]))
    for channels in (1, 2, 3, 4):
        width, height = 29, 13
        values = samples16(width * height * channels, 200 + channels)
        src = tool.file("mine.pam", pam(width, height, channels, 65535, values))
        out = tool.out("mine.png")
        if tool.convert("PAM to PNG for peers", src, out)[0] is None:
            continue
        for name, command in readers:
            if name == "pngtopam" and channels in (1, 3):
                command = lambda f: ["pngtopam", f]  # noqa: E731 (no alpha: plain PGM or PPM)
            read = subprocess.run(command(out), capture_output=True, timeout=120)
            what = "%s reads a %d-channel 16-bit PNG" % (name, channels)
            if check(read.returncode == 0, what + ": failed: %r" % read.stderr):
                w, h, d, maxval, got = read_netpbm(read.stdout)
                check((w, h, d, maxval, got) == (width, height, channels, 65535, values),
                      what + ": samples differ")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sgitool", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="sgitool-depth16-") as tmp:
        tool = Tool(args.sgitool, tmp)
        for test in (test_kept, test_sgi_written, test_sgi16_read, test_sgi16_to_sgi16, test_name,
                     test_netpbm_scaled, test_reduced, test_widened, test_depth_errors,
                     test_peer_files, test_peer_sgi_files, test_peers_read):
            test(tool)
    for failure in FAILURES:
        print("FAIL:", failure)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
