#!/usr/bin/env python3
"""PNG files that sgitool writes, read back by other programs: Pillow, ImageMagick, netpbm's
pngtopam (libpng) give the exact pixels and pngcheck finds nothing wrong, across sizes (one pixel,
one stripe, many stripes, widths of no round number), channels (gray, gray+alpha, RGB, RGBA),
compression levels and thread counts; and images of few colours, gray or opaque, written in the
smallest colour type and bit depth that holds them (a palette of 1 to 8 bits with tRNS, gray of 1
to 16 bits, no alpha), read back exactly by the same programs and by sgitool itself.
png_browser_test.py decodes the same files in Chromium.

Usage: png_peers_test.py --sgitool PATH
A program that is not installed skips its checks, said on stdout; with none at all the exit
status is 77 (CTest's SKIP_RETURN_CODE).
"""

import argparse
import itertools
import os
import random
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from netpbm import netpbm_samples  # noqa: E402

SKIP_EXIT = 77

# name, width, height, channels; the large ones are cut into many stripes at -j 4.
CASES = [
    ("one pixel gray", 1, 1, 1),
    ("one stripe RGBA", 64, 48, 4),
    ("many stripes RGB", 1531, 700, 3),
    ("many stripes gray, odd width", 2001, 1001, 1),
    ("many stripes gray+alpha", 777, 555, 2),
    ("tall RGBA", 301, 2000, 4),
]
LEVELS = [None, "0", "1", "9"]  # None: the default
JOBS = ["1", "4"]


def pixels(width, height, channels, seed):
    """Rows of noise, of shifted gradients and of flat runs, top row first, interleaved."""
    rng = random.Random(seed)
    stride = width * channels
    gradient = bytes((i * 3) & 255 for i in range(2 * stride + 256))
    rows = []
    for y in range(height):
        kind = y % 3
        if kind == 0:
            rows.append(rng.randbytes(stride))
        elif kind == 1:
            shift = y % 256
            rows.append(gradient[shift:shift + stride])
        else:
            rows.append(bytes([y & 255]) * stride)
    return b"".join(rows)


def write_sgi(path, width, height, channels, data):
    """Verbatim SGI: planar rows, bottom row first; 8 bits from bytes, 16 from a list."""
    wide = isinstance(data, list)
    if wide:
        data = struct.pack(">%dH" % len(data), *data)
    size = 2 if wide else 1
    head = struct.pack(">hbbHHHHII", 474, 0, size, 3 if channels > 1 else 2, width, height,
                       channels, 0, 65535 if wide else 255)
    head = (head + b"\0" * 4 + b"png test".ljust(80, b"\0") + struct.pack(">I", 0)).ljust(512, b"\0")
    parts = [head]
    stride = width * channels * size
    for c in range(channels):
        for y in reversed(range(height)):
            row = data[y * stride:(y + 1) * stride]
            parts.extend(row[i:i + size] for i in range(c * size, stride, channels * size))
    with open(path, "wb") as f:
        f.write(b"".join(parts))


def as_rgba(data, channels):
    """The pixels as RGBA: gray repeated, an opaque alpha added; bytes, or a list of 16-bit
    samples."""
    if channels == 4:
        return data
    n = len(data) // channels
    wide = isinstance(data, list)
    out = [0] * (4 * n) if wide else bytearray(4 * n)
    gray = channels in (1, 2)
    for c in range(3):
        out[c::4] = data[0::channels] if gray else data[c::channels]
    out[3::4] = data[channels - 1::channels] if channels in (2, 4) else (
        [65535] * n if wide else b"\xff" * n)
    return out if wide else bytes(out)


def netpbm_rgba(blob, bits):
    """(width, height, RGBA samples) of a PAM, PPM or PGM, scaled to `bits` (8 or 16): bytes at
    8 bits, a list at 16."""
    width, height, depth, maxval, samples = netpbm_samples(blob)
    top = (1 << bits) - 1
    if maxval != top:
        samples = [v * top // maxval for v in samples]
    return width, height, as_rgba(bytes(samples) if bits == 8 else samples, depth)


class Written:
    """One PNG that sgitool wrote, or the reason it could not: `png` is the file's path, reused by
    the next one; `rgba` the pixels it must hold as RGBA, bytes or (16 bits) a list; `form` the
    (colour type, bit depth) it must have, None for any; `case` the table's label."""

    def __init__(self, case, what, width, height, bits, rgba, png, error, form=None):
        self.case, self.what, self.width, self.height, self.bits = case, what, width, height, bits
        self.rgba, self.png, self.error, self.form = rgba, png, error, form


def run_sgitool(sgitool, args):
    done = subprocess.run([sgitool, "convert", "-q"] + args, capture_output=True, timeout=120)
    if done.returncode != 0:
        return "sgitool failed: %s" % done.stderr.decode(errors="replace")
    return None


def written_pngs(sgitool, tmp):
    """Every case of the table at every level and thread count, converted by sgitool in `tmp`."""
    sgi = os.path.join(tmp, "in.sgi")
    png = os.path.join(tmp, "out.png")
    for seed, (label, width, height, channels) in enumerate(CASES):
        data = pixels(width, height, channels, seed)
        write_sgi(sgi, width, height, channels, data)
        for level in LEVELS:
            for jobs in JOBS:
                what = "%s, %dx%d, level %s, -j %s" % (label, width, height, level or "default",
                                                      jobs)
                if os.path.exists(png):
                    os.remove(png)
                args = ["-j", jobs, sgi, png] + (["--png-level", level] if level else [])
                yield Written(label, what, width, height, 8, as_rgba(data, channels), png,
                              run_sgitool(sgitool, args))


def pick(colours, width, height, seed, last):
    """width x height pixels drawn from `colours` (tuples of one sample a channel), every colour
    at least once where they fit, `last` (or None) the very last pixel."""
    rng = random.Random(seed)
    count = width * height
    chosen = [colours[i % len(colours)] for i in range(count)]
    rng.shuffle(chosen)
    if last is not None:
        chosen[-1] = last
    return [v for pixel in chosen for v in pixel]


GRAY16 = [(17 * i,) * 3 for i in range(16)]
# name, width, height, channels, bits, colours, last pixel, (colour type, bit depth) expected.
# Colour types: 0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA.
REDUCED = [
    ("1 colour, 1x1", 1, 1, 4, 8, [(10, 20, 30, 255)], None, (3, 1)),
    ("1 gray pixel, 1x1", 1, 1, 1, 8, [(7,)], None, (3, 1)),
    ("white, RGB", 5, 3, 3, 8, [(255, 255, 255)], None, (0, 1)),
    ("black and white, odd width", 13, 7, 3, 8, [(0, 0, 0), (255, 255, 255)], None, (0, 1)),
    ("2 colours, varying alpha", 13, 7, 4, 8, [(200, 10, 10, 255), (10, 200, 10, 0)], None, (3, 1)),
    ("4 grays exact at 2 bits, opaque RGBA", 9, 9, 4, 8,
     [(v, v, v, 255) for v in (0, 85, 170, 255)], None, (0, 2)),
    ("16 colours", 31, 9, 3, 8, [(i * 16, 255 - i * 9, i * 5) for i in range(16)], None, (3, 4)),
    ("16 grays exact at 4 bits", 31, 9, 1, 8, [(17 * i,) for i in range(16)], None, (0, 4)),
    ("16 grays not exact at 4 bits", 31, 9, 1, 8, [(i + 1,) for i in range(16)], None, (3, 4)),
    ("17 grays", 31, 9, 1, 8, [(i + 1,) for i in range(17)], None, (0, 8)),
    ("200 grays as RGB", 33, 17, 3, 8, [(i, i, i) for i in range(200)], None, (0, 8)),
    ("256 colours", 61, 17, 3, 8, [(i, 255 - i, i // 2) for i in range(256)], None, (3, 8)),
    ("256 colours, varying alpha", 61, 17, 4, 8, [(i, i // 3, 7, 255 - (i % 5) * 60)
                                                  for i in range(256)], None, (3, 8)),
    ("257 colours", 61, 17, 3, 8, [(i % 256, i // 256, 9) for i in range(257)], None, (2, 8)),
    ("257 colours, varying alpha", 61, 17, 4, 8,
     [(i % 256, 3, 9, 255 - i // 256) for i in range(257)], None, (6, 8)),
    ("256 colours then a 257th in the last pixel", 61, 17, 4, 8,
     [(i, 0, 0, 255) for i in range(256)], (1, 2, 3, 255), (2, 8)),
    ("16 grays, then a colour in the last pixel", 31, 9, 3, 8, [g for g in GRAY16], (1, 2, 3),
     (3, 8)),
    ("300 grays with alpha as RGBA", 41, 23, 4, 8, [(i % 256, i % 256, i % 256, i // 2 % 256)
                                                    for i in range(300)], None, (4, 8)),
    ("300 colours, opaque RGBA", 41, 23, 4, 8, [(i % 256, i // 256, 5, 255) for i in range(300)],
     None, (2, 8)),
    ("300 colours opaque, then alpha in the last pixel", 41, 23, 4, 8,
     [(i % 256, i // 256, 5, 255) for i in range(300)], (1, 1, 1, 0), (6, 8)),
    ("300 colours gray, then a colour in the last pixel", 41, 23, 3, 8,
     [(i % 256,) * 3 for i in range(300)], (1, 2, 3), (2, 8)),
    ("100 colours, many stripes", 1531, 700, 4, 8,
     [(i * 2, 255 - i, i % 7 * 30, 255 - i % 3 * 100) for i in range(100)], None, (3, 8)),
    ("16-bit gray as opaque RGBA", 7, 5, 4, 16, [(v, v, v, 65535) for v in (0, 1, 300, 65535)],
     None, (0, 16)),
    ("16-bit, 2 colours", 7, 5, 3, 16, [(1, 2, 3), (65535, 0, 258)], None, (2, 16)),
    ("16-bit gray with alpha as RGBA", 9, 3, 4, 16, [(v, v, v, 65535 - v) for v in (0, 2, 999)],
     None, (4, 16)),
    ("16-bit, varying alpha", 9, 3, 4, 16, [(1, 2, 3, 4), (5, 6, 7, 65535)], None, (6, 16)),
]


def reduced_pngs(sgitool, tmp):
    """Each image of REDUCED, written by sgitool at -j 1 and -j 4, at the default level (zlib, in
    stripes) and at 9 (held whole: libdeflate, one stream)."""
    sgi = os.path.join(tmp, "in.sgi")
    png = os.path.join(tmp, "out.png")
    for seed, (label, width, height, channels, bits, colours, last, form) in enumerate(REDUCED):
        data = pick(colours, width, height, seed, last)
        data = bytes(data) if bits == 8 else data
        write_sgi(sgi, width, height, channels, data)
        for jobs, level in itertools.product(JOBS, [None, "9"]):
            if os.path.exists(png):
                os.remove(png)
            what = "%s, %dx%d, %d bits, -j %s, level %s" % (label, width, height, bits, jobs,
                                                           level or "default")
            args = ["-j", jobs, sgi, png] + (["--png-level", level] if level else [])
            yield Written(label, what, width, height, bits, as_rgba(data, channels), png,
                          run_sgitool(sgitool, args), form)


def rgba16(blob):
    return list(struct.unpack(">%dH" % (len(blob) // 2), blob))


def imagemagick():
    for cmd in (["magick"], ["convert"]):
        if shutil.which(cmd[0]):
            try:
                out = subprocess.run(cmd + ["-version"], capture_output=True, timeout=30).stdout
            except OSError:
                continue
            if b"ImageMagick" in out:
                return cmd
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sgitool", required=True)
    args = parser.parse_args()

    try:
        from PIL import Image  # noqa: F401 (Debian's python3-pil)
        have_pillow = True
    except ImportError:
        # Debian's Pillow is the system Python's; another python3 may come first on PATH.
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system) and os.access(system, os.X_OK):
            os.execv(system, [system] + sys.argv)
        have_pillow = False
    magick = imagemagick()
    pngtopam = shutil.which("pngtopam")
    pngcheck = shutil.which("pngcheck")
    readers = {"Pillow": have_pillow, "ImageMagick": bool(magick), "pngtopam": bool(pngtopam),
               "pngcheck": bool(pngcheck)}
    for name, present in readers.items():
        if not present:
            print("SKIPPED: %s is not installed" % name)
    if not any(readers.values()):
        return SKIP_EXIT

    failures = []
    checked = 0
    with tempfile.TemporaryDirectory(prefix="sgitool-png-") as tmp:
        back = os.path.join(tmp, "back.pam")
        for written in itertools.chain(written_pngs(args.sgitool, tmp),
                                       reduced_pngs(args.sgitool, tmp)):
            what, png, width, height = written.what, written.png, written.width, written.height
            bits, rgba = written.bits, written.rgba
            if written.error:
                failures.append("%s: %s" % (what, written.error))
                continue
            results = {}
            with open(png, "rb") as f:
                ihdr = f.read(33)
            if written.form is not None:
                form = (ihdr[25], ihdr[24])
                results["colour type and depth %r" % (written.form,)] = form == written.form
            if have_pillow and bits == 8:
                from PIL import Image
                with Image.open(png) as img:
                    results["Pillow"] = (img.size == (width, height) and
                                         img.convert("RGBA").tobytes() == rgba)
            if magick:
                out = subprocess.run(magick + [png, "-depth", str(bits), "-endian", "MSB", "rgba:-"],
                                     capture_output=True, timeout=120)
                got = out.stdout if bits == 8 else rgba16(out.stdout)
                results["ImageMagick"] = out.returncode == 0 and got == rgba
            if pngtopam:
                # PAM where the PNG has alpha or tRNS, else PBM, PGM or PPM: made PAM.
                out = subprocess.run("%s -alphapam %s | pamtopam" % (shlex.quote(pngtopam),
                                                                      shlex.quote(png)),
                                     shell=True, capture_output=True, timeout=120)
                results["pngtopam"] = (out.returncode == 0 and netpbm_rgba(out.stdout, bits) ==
                                       (width, height, rgba))
            if os.path.exists(back):
                os.remove(back)
            error = run_sgitool(args.sgitool, [png, back])
            with open(back, "rb") as f:
                results["sgitool"] = error is None and netpbm_rgba(f.read(), bits) == (
                    width, height, rgba)
            if pngcheck:
                out = subprocess.run([pngcheck, "-q", png], capture_output=True, timeout=120)
                results["pngcheck"] = out.returncode == 0 and not out.stdout
                if not results["pngcheck"]:
                    what += " (" + out.stdout.decode(errors="replace").strip() + ")"
            for reader, ok in results.items():
                checked += 1
                if not ok:
                    failures.append("%s: %s disagrees" % (what, reader))
    for failure in failures:
        print("FAIL:", failure)
    print("%d checks, %d failed" % (checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
