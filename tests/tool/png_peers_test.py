#!/usr/bin/env python3
"""PNG files that sgitool writes, read back by other programs: Pillow, ImageMagick, netpbm's
pngtopam (libpng) give the exact pixels and pngcheck finds nothing wrong, across sizes (one pixel,
one stripe, many stripes, widths of no round number), channels (gray, gray+alpha, RGB, RGBA),
compression levels and thread counts. png_browser_test.py decodes the same files in Chromium.

Usage: png_peers_test.py --sgitool PATH
A program that is not installed skips its checks, said on stdout; with none at all the exit
status is 77 (CTest's SKIP_RETURN_CODE).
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from netpbm import netpbm_header  # noqa: E402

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
    """Verbatim SGI, 8 bits: planar rows, bottom row first."""
    head = struct.pack(">hbbHHHHII", 474, 0, 1, 3 if channels > 1 else 2, width, height, channels,
                       0, 255)
    head = (head + b"\0" * 4 + b"png test".ljust(80, b"\0") + struct.pack(">I", 0)).ljust(512, b"\0")
    parts = [head]
    stride = width * channels
    for c in range(channels):
        for y in reversed(range(height)):
            parts.append(data[y * stride:(y + 1) * stride][c::channels])
    with open(path, "wb") as f:
        f.write(b"".join(parts))


def as_rgba(data, channels):
    """The pixels as RGBA: gray repeated, an opaque alpha added."""
    if channels == 4:
        return data
    n = len(data) // channels
    out = bytearray(4 * n)
    gray = channels in (1, 2)
    for c in range(3):
        out[c::4] = data[0::channels] if gray else data[c::channels]
    out[3::4] = data[channels - 1::channels] if channels in (2, 4) else b"\xff" * n
    return bytes(out)


def read_netpbm(blob):
    """(width, height, depth, samples) of a PAM, or of a PGM or PPM of maxval 255."""
    width, height, depth, maxval, offset = netpbm_header(blob)
    if blob[:2] != b"P7" and maxval != 255:
        raise ValueError("maxval %d, expected 255" % maxval)
    return width, height, depth, blob[offset:]


class Written:
    """One PNG that sgitool wrote, or the reason it could not: `png` is the file's path, reused by
    the next one; `expected` the samples it must hold, `channels` to a pixel."""

    def __init__(self, case, what, width, height, channels, expected, png, error):
        self.case, self.what, self.width, self.height = case, what, width, height
        self.channels, self.expected, self.png, self.error = channels, expected, png, error


def written_pngs(sgitool, tmp):
    """Every case of the table at every level and thread count, converted by sgitool in `tmp`."""
    for seed, (label, width, height, channels) in enumerate(CASES):
        data = pixels(width, height, channels, seed)
        sgi = os.path.join(tmp, "in.sgi")
        write_sgi(sgi, width, height, channels, data)
        # sgitool writes gray+alpha as RGBA.
        expected_channels = 4 if channels == 2 else channels
        expected = as_rgba(data, channels) if channels == 2 else data
        for level in LEVELS:
            for jobs in JOBS:
                what = "%s, %dx%d, level %s, -j %s" % (label, width, height, level or "default",
                                                      jobs)
                png = os.path.join(tmp, "out.png")
                if os.path.exists(png):
                    os.remove(png)
                cmd = [sgitool, "convert", "-q", "-j", jobs, sgi, png]
                if level is not None:
                    cmd[2:2] = ["--png-level", level]
                done = subprocess.run(cmd, capture_output=True, timeout=120)
                error = None
                if done.returncode != 0:
                    error = "sgitool failed: %s" % done.stderr.decode(errors="replace")
                yield Written(label, what, width, height, expected_channels, expected, png, error)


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
        for written in written_pngs(args.sgitool, tmp):
            what, png, width, height = written.what, written.png, written.width, written.height
            expected_channels, expected = written.channels, written.expected
            if written.error:
                failures.append("%s: %s" % (what, written.error))
                continue
            results = {}
            if have_pillow:
                from PIL import Image
                with Image.open(png) as img:
                    mode = {1: "L", 3: "RGB", 4: "RGBA"}[expected_channels]
                    results["Pillow"] = (img.mode == mode and img.size == (width, height)
                                         and img.tobytes() == expected)
            if magick:
                out = subprocess.run(magick + [png, "-depth", "8", "rgba:-"],
                                     capture_output=True, timeout=120)
                results["ImageMagick"] = (out.returncode == 0 and
                                          out.stdout == as_rgba(expected, expected_channels))
            if pngtopam:
                # Without alpha: plain PGM or PPM, which have no PAM header.
                alpha = ["-alphapam"] if expected_channels == 4 else []
                out = subprocess.run([pngtopam] + alpha + [png], capture_output=True,
                                     timeout=120)
                results["pngtopam"] = (out.returncode == 0 and read_netpbm(out.stdout) ==
                                       (width, height, expected_channels, expected))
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
