#!/usr/bin/env python3
"""Interoperability: other SGI programs read the files sgitool saves, and sgitool reads theirs.

Each peer (Pillow, ImageMagick, netpbm, OpenImageIO, FFmpeg) runs as a black box. The fixtures are
generated here, written as PAM (and PNG or raw samples where a peer wants them), saved as SGI by
sgitool, converted by the peer to something plain and compared sample by sample with the fixture.
In the other direction the peer writes SGI and sgitool converts it back to PAM.

Usage: interop_test.py --sgitool PATH [--peer NAME]... [TEST-NAME-PATTERN]...
SGI_INTEROP_VERBOSE=1 also prints how many channels each peer's own files hold.
A peer that is not installed skips its tests; when every test of the run skipped, the exit
status is 77 (CTest's SKIP_RETURN_CODE).
"""

import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from netpbm import netpbm_header  # noqa: E402

SKIP_EXIT = 77
SGITOOL = None
PEER_TIMEOUT = 60

# ---------------------------------------------------------------------------------------------
# Images: width, height, samples per pixel and the samples, top row first, interleaved.


class Image:
    def __init__(self, width, height, channels, data):
        assert len(data) == width * height * channels, (width, height, channels, len(data))
        self.width, self.height, self.channels, self.data = width, height, channels, bytes(data)

    def row(self, y):
        stride = self.width * self.channels
        return self.data[y * stride:(y + 1) * stride]

    def flipped(self):
        return Image(self.width, self.height, self.channels,
                     b"".join(self.row(y) for y in reversed(range(self.height))))

    def plane(self, c):
        return self.data[c::self.channels]

    def widened(self, channels):
        """The same pixels with gray expanded to RGB and an opaque alpha added, as asked."""
        if channels == self.channels:
            return self
        has_alpha = self.channels in (2, 4)
        if channels < self.channels or (has_alpha and channels != 4):
            raise ValueError("cannot widen %d channels to %d" % (self.channels, channels))
        gray = self.channels in (1, 2)
        planes = [self.plane(0)] * 3 if gray else [self.plane(i) for i in range(3)]
        if channels == 4:
            planes.append(self.plane(self.channels - 1) if has_alpha else b"\xff" * (self.width * self.height))
        return Image(self.width, self.height, channels, interleave(planes))

    def sgi_layout(self):
        """The pixels as sgitool stores them: gray+alpha becomes RGBA."""
        return self.widened(4) if self.channels == 2 else self


def interleave(planes):
    out = bytearray(len(planes[0]) * len(planes))
    for c, p in enumerate(planes):
        out[c::len(planes)] = p
    return bytes(out)


TUPLTYPES = {1: b"GRAYSCALE", 2: b"GRAYSCALE_ALPHA", 3: b"RGB", 4: b"RGB_ALPHA"}


def write_pam(path, img):
    head = b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n" % (
        img.width, img.height, img.channels, TUPLTYPES[img.channels])
    with open(path, "wb") as f:
        f.write(head + img.data)


def write_pnm(path, img):
    """PGM for gray, PPM for RGB; no alpha."""
    assert img.channels in (1, 3)
    with open(path, "wb") as f:
        f.write(b"P%d\n%d %d\n255\n" % (5 if img.channels == 1 else 6, img.width, img.height) + img.data)


def write_png(path, img):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    color_type = {1: 0, 2: 4, 3: 2, 4: 6}[img.channels]
    raw = b"".join(b"\0" + img.row(y) for y in range(img.height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", img.width, img.height, 8, color_type, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def read_netpbm(path):
    """P5, P6 or P7 with maxval 255, as an Image."""
    with open(path, "rb") as f:
        blob = f.read()
    w, h, d, maxval, pos = netpbm_header(blob)
    if maxval != 255:
        raise ValueError("%s: maxval %d, expected 255" % (path, maxval))
    return Image(w, h, d, blob[pos:pos + w * h * d])


# ---------------------------------------------------------------------------------------------
# SGI header facts the tests rely on: which storage a file uses and its channel count.

def sgi_header(path):
    with open(path, "rb") as f:
        head = f.read(512)
    magic, storage, bpc, dimension, xsize, ysize, zsize = struct.unpack(">HBBHHHH", head[:12])
    if magic != 474:
        raise ValueError("%s: not an SGI file (magic %d)" % (path, magic))
    return {"storage": storage, "bpc": bpc, "dimension": dimension, "xsize": xsize, "ysize": ysize, "zsize": zsize}


def sgi_rle_rows(path):
    """Each run-length row's bytes, by the offset and length tables, keyed (channel, y from bottom)."""
    with open(path, "rb") as f:
        blob = f.read()
    h = sgi_header(path)
    n = h["ysize"] * h["zsize"]
    starts = struct.unpack(">%dI" % n, blob[512:512 + 4 * n])
    lengths = struct.unpack(">%dI" % n, blob[512 + 4 * n:512 + 8 * n])
    return {(i // h["ysize"], i % h["ysize"]): blob[s:s + l] for i, (s, l) in enumerate(zip(starts, lengths))}


# ---------------------------------------------------------------------------------------------
# Fixtures. Rows are built from segments: ("run", n, value), ("noise", n), ("ramp", n, start).

def make_row(rng, width, segments):
    out = bytearray()
    for seg in segments:
        kind, n = seg[0], seg[1]
        if kind == "run":
            out += bytes([seg[2]]) * n
        elif kind == "noise":
            # No two neighbours equal, so the stretch is all literal.
            for _ in range(n):
                v = rng.randrange(256)
                while out and v == out[-1]:
                    v = rng.randrange(256)
                out.append(v)
        elif kind == "ramp":
            out += bytes((seg[2] + i) & 0xFF for i in range(n))
        else:
            raise ValueError(kind)
    if len(out) < width:
        out += bytes([0x5A]) * (width - len(out))
    return bytes(out[:width])


def image_from_rows(width, channels, rows_per_channel):
    """rows_per_channel[c][y]: one channel's row, top row first."""
    height = len(rows_per_channel[0])
    data = b"".join(interleave([rows_per_channel[c][y] for c in range(channels)]) for y in range(height))
    return Image(width, height, channels, data)


def noise_image(rng, width, height, channels):
    return Image(width, height, channels, bytes(rng.randrange(256) for _ in range(width * height * channels)))


def mixed_rows(rng, width, height, salt):
    """Rows that change character from one to the next: runs, literals, short runs of 2 and 3."""
    patterns = [
        [("run", width, salt)],
        [("noise", width)],
        [("run", 2, 0x80), ("run", 3, 0x81), ("noise", 1), ("run", 2, 0xFF), ("noise", 2), ("run", width, 0)],
        [("ramp", width, salt)],
        [("noise", 5), ("run", 4, 0x7F), ("noise", width)],
        [("run", 1, 9), ("run", 1, 10), ("run", 2, 10), ("run", width, 0xFE)],
    ]
    return [make_row(rng, width, patterns[(y + salt) % len(patterns)]) for y in range(height)]


def run_rows(rng, width, shift):
    """Runs of 127, 128 and 129 and longer ones, between literal stretches of those lengths too."""
    return [
        make_row(rng, width, [("run", 127, 1), ("run", 128, 2), ("run", 129, 3), ("run", 255, 4),
                              ("run", 256, 5), ("run", 300, 6)]),
        make_row(rng, width, [("noise", shift), ("run", 127, 0xC0), ("noise", 127), ("run", 128, 0xC1),
                              ("noise", 128), ("run", 129, 0xC2), ("noise", 129)]),
        make_row(rng, width, [("run", 126 + shift, 0x00), ("noise", 3), ("run", 130, 0xFF), ("run", 1, 0),
                              ("run", width, 0x80)]),
    ]


def fixtures():
    rng = random.Random(20240607)
    fx = {}
    fx["gray_7x6_mixed"] = image_from_rows(7, 1, [mixed_rows(rng, 7, 6, 0)])
    fx["gray_1x9_column"] = image_from_rows(1, 1, [[bytes([v]) for v in (0, 255, 255, 7, 128, 127, 0, 1, 1)]])
    fx["gray_600x3_runs"] = image_from_rows(600, 1, [run_rows(rng, 600, 0)])
    fx["gray_131x4_noise"] = noise_image(rng, 131, 4, 1)
    fx["graya_7x5_mixed"] = image_from_rows(7, 2, [mixed_rows(rng, 7, 5, 1), mixed_rows(rng, 7, 5, 4)])
    fx["rgb_131x6_mixed"] = image_from_rows(131, 3, [mixed_rows(rng, 131, 6, s) for s in (0, 2, 3)])
    fx["rgb_300x1_row"] = image_from_rows(300, 3, [[make_row(rng, 300, [("noise", 100), ("run", 129, s),
                                                                         ("noise", 71)])] for s in (1, 2, 3)])
    fx["rgb_1x1"] = Image(1, 1, 3, b"\x12\x80\xff")
    fx["rgb_1x5_column"] = noise_image(rng, 1, 5, 3)
    fx["rgb_200x5_noise"] = noise_image(rng, 200, 5, 3)
    fx["rgb_601x3_runs"] = image_from_rows(601, 3, [run_rows(rng, 601, s) for s in (0, 1, 2)])
    fx["rgba_131x6_mixed"] = image_from_rows(131, 4, [mixed_rows(rng, 131, 6, s) for s in (0, 1, 2, 5)])
    fx["rgba_7x1_row"] = noise_image(rng, 7, 1, 4)
    fx["rgba_256x2_flat"] = image_from_rows(256, 4, [[bytes([v]) * 256] * 2 for v in (0, 0xFF, 0x80, 0x7F)])
    fx["rgba_129x4_noise"] = noise_image(rng, 129, 4, 4)
    fx["rgba_602x3_runs"] = image_from_rows(602, 4, [run_rows(rng, 602, s) for s in (3, 0, 1, 2)])
    return fx


FIXTURES = fixtures()


# ---------------------------------------------------------------------------------------------
# Running programs.

def run(cmd, **kw):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=PEER_TIMEOUT, **kw)
    if p.returncode != 0:
        raise AssertionError("%s exited with %d\nstderr: %s" % (
            " ".join(map(str, cmd)), p.returncode, p.stderr.decode(errors="replace").strip()))
    return p


def version_says(cmd, word):
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=PEER_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return word in p.stdout.decode(errors="replace")


def find_imagemagick():
    """ImageMagick's converter: `magick` (7) or `convert` (6) whose -version names ImageMagick."""
    candidates = []
    for name in ("magick", "convert-im6.q16", "convert"):
        for d in ["/usr/bin"] + os.environ.get("PATH", "").split(os.pathsep):
            path = os.path.join(d, name)
            if os.path.isfile(path) and os.access(path, os.X_OK) and path not in candidates:
                candidates.append(path)
    for path in candidates:
        if version_says([path, "-version"], "ImageMagick"):
            return path
    return None


PILLOW_HELPER = r"""
import sys
from PIL import Image
if sys.argv[1] == "read":
    im = Image.open(sys.argv[2])
    im.load()
    sys.stdout.buffer.write(b"%s %d %d %s\n" % (im.mode.encode(), im.size[0], im.size[1], im.format.encode()))
    sys.stdout.buffer.write(im.tobytes())
else:
    _, _, mode, w, h, src, dst = sys.argv
    with open(src, "rb") as f:
        Image.frombytes(mode, (int(w), int(h)), f.read()).save(dst, format="SGI")
"""


def find_pillow_python():
    """A Python that can import PIL: Debian's first (PATH may hold one without it)."""
    seen = []
    for path in ["/usr/bin/python3", sys.executable, shutil.which("python3"), shutil.which("python")]:
        if path and path not in seen:
            seen.append(path)
            try:
                p = subprocess.run([path, "-c", "import PIL, PIL.SgiImagePlugin; print(PIL.__version__)"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=PEER_TIMEOUT)
            except (OSError, subprocess.TimeoutExpired):
                continue
            if p.returncode == 0:
                return path, p.stdout.decode().strip()
    return None, None


# ---------------------------------------------------------------------------------------------
# Peers: how each reads an SGI file into an Image, and how each writes one.
# A reader gets the file and the channel count it holds and returns the pixels, top row first,
# in that many channels.

class Peer:
    name = "?"
    # Storages whose files from sgitool this peer reads: "verbatim", "rle".
    reads = ()
    # Storages this peer writes, and the fixture channel counts it can write.
    writes = ()
    write_channels = (1, 3, 4)

    def available(self):
        """None when usable, else why not."""
        raise NotImplementedError

    def read(self, sgi, channels, tmp):
        raise NotImplementedError

    def write(self, img, storage, out, tmp):
        raise NotImplementedError


class Pillow(Peer):
    # Image.open gives mode L, RGB or RGBA for 1, 3 or 4 channels; tobytes is top row first.
    # Pillow 9 ends a run-length row only at a zero count byte, which sgitool's rows do not carry,
    # so it is run on verbatim files only (see test_run_length_rows_end_without_zero_count).
    name = "pillow"
    reads = ("verbatim",)
    writes = ("verbatim",)  # Pillow's SGI writer stores verbatim only

    def available(self):
        self.python, version = find_pillow_python()
        if not self.python:
            return "no Python here can import PIL (tried /usr/bin/python3, %s, python3)" % sys.executable
        self.version = version
        return None

    def read(self, sgi, channels, tmp):
        p = run([self.python, "-c", PILLOW_HELPER, "read", sgi])
        head, _, data = p.stdout.partition(b"\n")
        mode, w, h, fmt = head.decode().split()
        if fmt != "SGI":
            raise AssertionError("Pillow opened %s as %s" % (sgi, fmt))
        got_channels = {"L": 1, "RGB": 3, "RGBA": 4}.get(mode)
        if got_channels is None:
            raise AssertionError("Pillow gave mode %s" % mode)
        return Image(int(w), int(h), got_channels, data)

    def write(self, img, storage, out, tmp):
        raw = os.path.join(tmp, "pillow_in.raw")
        with open(raw, "wb") as f:
            f.write(img.data)
        mode = {1: "L", 3: "RGB", 4: "RGBA"}[img.channels]
        run([self.python, "-c", PILLOW_HELPER, "write", mode, str(img.width), str(img.height), raw, out])


class ImageMagick(Peer):
    # Read as raw RGBA samples: every image comes out as 4 samples per pixel, gray expanded to RGB
    # and an opaque alpha added where the file has none, so the expected pixels are widened alike.
    name = "imagemagick"
    reads = ("verbatim", "rle")
    writes = ("verbatim", "rle")  # -compress None / -compress RLE
    write_channels = (1, 2, 3, 4)

    def available(self):
        self.exe = find_imagemagick()
        return None if self.exe else "no ImageMagick (magick or convert whose -version says ImageMagick)"

    def read(self, sgi, channels, tmp):
        out = os.path.join(tmp, "im_out.rgba")
        run([self.exe, "SGI:" + sgi, "-depth", "8", "RGBA:" + out])
        with open(out, "rb") as f:
            data = f.read()
        h = sgi_header(sgi)
        if len(data) != h["xsize"] * h["ysize"] * 4:
            raise AssertionError("ImageMagick gave %d bytes for %dx%d RGBA" % (len(data), h["xsize"], h["ysize"]))
        return ("widened", 4, Image(h["xsize"], h["ysize"], 4, data))

    def write(self, img, storage, out, tmp):
        src = os.path.join(tmp, "im_in.pam")
        write_pam(src, img)
        run([self.exe, "PAM:" + src, "-depth", "8", "-compress", "None" if storage == "verbatim" else "RLE",
             "SGI:" + out])


class Netpbm(Peer):
    # sgitopnm writes PGM for 1 channel and PPM of the first three for 3 or 4; the alpha channel of a
    # 4-channel file is taken out on its own with -channel 3 (a PGM). Like Pillow it expects a zero
    # count at the end of each run-length row, so only verbatim files are read.
    name = "netpbm"
    reads = ("verbatim",)
    writes = ("verbatim", "rle")  # pnmtosgi -verbatim / -rle
    write_channels = (1, 3)  # from PGM and PPM: no alpha

    def available(self):
        missing = [t for t in ("sgitopnm", "pnmtosgi") if not shutil.which(t)]
        return "no %s on PATH" % " or ".join(missing) if missing else None

    def read(self, sgi, channels, tmp):
        out = os.path.join(tmp, "netpbm_out.pnm")
        with open(out, "wb") as f:
            f.write(run(["sgitopnm", sgi]).stdout)
        img = read_netpbm(out)
        if channels == 4:
            with open(out, "wb") as f:
                f.write(run(["sgitopnm", "-channel", "3", sgi]).stdout)
            alpha = read_netpbm(out)
            if img.channels != 3 or alpha.channels != 1 or (alpha.width, alpha.height) != (img.width, img.height):
                raise AssertionError("sgitopnm gave %d+%d channels" % (img.channels, alpha.channels))
            img = Image(img.width, img.height, 4, interleave([img.plane(0), img.plane(1), img.plane(2), alpha.data]))
        return img

    def write(self, img, storage, out, tmp):
        src = os.path.join(tmp, "netpbm_in.pnm")
        write_pnm(src, img)
        with open(out, "wb") as f:
            f.write(run(["pnmtosgi", "-verbatim" if storage == "verbatim" else "-rle", src]).stdout)


class OpenImageIO(Peer):
    # oiiotool writes PGM for 1 channel, PPM for 3; of a 4-channel file R,G,B go to a PPM and A to a
    # PGM (its PNM writer keeps at most 3 channels).
    name = "oiio"
    reads = ("verbatim", "rle")
    # OpenImageIO 2.4 writes verbatim SGI only (asked for "--compression rle" it still writes
    # storage 0), so its files test sgitool's verbatim reading alone.
    writes = ("verbatim",)
    write_channels = (1, 2, 3, 4)

    def available(self):
        return None if shutil.which("oiiotool") else "no oiiotool on PATH"

    def read(self, sgi, channels, tmp):
        if channels == 1:
            out = os.path.join(tmp, "oiio_out.pgm")
            run(["oiiotool", sgi, "-d", "uint8", "-o", out])
            return read_netpbm(out)
        rgb, a = os.path.join(tmp, "oiio_out.ppm"), os.path.join(tmp, "oiio_a.pgm")
        run(["oiiotool", sgi, "-d", "uint8", "--ch", "R,G,B", "-o", rgb])
        img = read_netpbm(rgb)
        if channels == 3:
            return img
        run(["oiiotool", sgi, "-d", "uint8", "--ch", "A", "-o", a])
        alpha = read_netpbm(a)
        return Image(img.width, img.height, 4, interleave([img.plane(0), img.plane(1), img.plane(2), alpha.data]))

    def write(self, img, storage, out, tmp):
        # From a PNG (its PNM reader takes no alpha), read without premultiplying by alpha, which
        # would change the colour of every pixel that is not opaque.
        src = os.path.join(tmp, "oiio_in.png")
        write_png(src, img)
        run(["oiiotool", "--no-autopremult", src, "-d", "uint8", "-o", out])


class FFmpeg(Peer):
    # Decoded to raw samples in the layout of the file: gray, rgb24 or rgba, top row first.
    name = "ffmpeg"
    reads = ("verbatim", "rle")
    writes = ("verbatim", "rle")  # -c:v sgi -rle 0 / 1
    PIX = {1: "gray", 3: "rgb24", 4: "rgba"}

    def available(self):
        if not shutil.which("ffmpeg"):
            return "no ffmpeg on PATH"
        p = subprocess.run(["ffmpeg", "-hide_banner", "-codecs"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=PEER_TIMEOUT)
        sgi = [l for l in p.stdout.decode(errors="replace").splitlines() if l.split()[1:2] == ["sgi"]]
        if not sgi or "D" not in sgi[0].split()[0] or "E" not in sgi[0].split()[0]:
            return "this ffmpeg has no SGI decoder and encoder"
        return None

    def read(self, sgi, channels, tmp):
        out = os.path.join(tmp, "ffmpeg_out.raw")
        run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "image2", "-c:v", "sgi", "-i", sgi,
             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", self.PIX[channels], out])
        with open(out, "rb") as f:
            data = f.read()
        h = sgi_header(sgi)
        if len(data) != h["xsize"] * h["ysize"] * channels:
            raise AssertionError("ffmpeg gave %d bytes for %dx%dx%d" % (len(data), h["xsize"], h["ysize"], channels))
        return Image(h["xsize"], h["ysize"], channels, data)

    def write(self, img, storage, out, tmp):
        src = os.path.join(tmp, "ffmpeg_in.raw")
        with open(src, "wb") as f:
            f.write(img.data)
        run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", self.PIX[img.channels],
             "-s", "%dx%d" % (img.width, img.height), "-i", src, "-frames:v", "1", "-c:v", "sgi",
             "-rle", "0" if storage == "verbatim" else "1", "-f", "image2", "-update", "1", out])


PEERS = {p.name: p for p in (Pillow(), ImageMagick(), Netpbm(), OpenImageIO(), FFmpeg())}
# "default": no storage option, which must give verbatim files.
STORAGE_CODE = {"verbatim": 0, "rle": 1, "default": 0}


# ---------------------------------------------------------------------------------------------
# Comparison.

def describe_difference(expected, got):
    if (got.width, got.height, got.channels) != (expected.width, expected.height, expected.channels):
        return "got %dx%d with %d channels, expected %dx%d with %d" % (
            got.width, got.height, got.channels, expected.width, expected.height, expected.channels)
    n = expected.channels
    diffs = [i for i in range(len(expected.data)) if expected.data[i] != got.data[i]]
    first = diffs[0]
    pixel, c = divmod(first, n)
    y, x = divmod(pixel, expected.width)
    msg = "%d of %d samples differ; first at x=%d y=%d (top row 0) channel %d: expected %d, got %d" % (
        len(diffs), len(expected.data), x, y, c, expected.data[first], got.data[first])
    if expected.height > 1 and got.data == expected.flipped().data:
        msg += "; the rows are upside down (bottom row first)"
    return msg


def assert_same(test, expected, got, what):
    if not (got.width == expected.width and got.height == expected.height
            and got.channels == expected.channels and got.data == expected.data):
        test.fail("%s: %s" % (what, describe_difference(expected, got)))


def sgitool_save(src, out, storage):
    options = {"verbatim": ["--verbatim"], "rle": ["--rle"], "default": []}[storage]
    cmd = [SGITOOL, "convert"] + options + [src, out]
    run(cmd)
    h = sgi_header(out)
    if h["storage"] != STORAGE_CODE[storage]:
        raise AssertionError("sgitool wrote storage %d for %s" % (h["storage"], storage))
    return h


def sgitool_load(sgi, tmp):
    out = os.path.join(tmp, "sgitool_out.pam")
    run([SGITOOL, "convert", sgi, out])
    return read_netpbm(out)


# ---------------------------------------------------------------------------------------------
# Tests, one class per peer, built from the table of fixtures.

class PeerTest(unittest.TestCase):
    peer = None
    verbose = bool(os.environ.get("SGI_INTEROP_VERBOSE"))

    @classmethod
    def setUpClass(cls):
        why = cls.peer.available()
        if why:
            raise unittest.SkipTest("%s: %s" % (cls.peer.name, why))

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="sgi_interop_")
        self.tmp = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def check_peer_reads(self, storage, source="pam"):
        """The peer reads every fixture that sgitool saved with this storage from a source of this
        kind (PAM, PNG, or a run-length SGI file sgitool wrote; "batch": PAM converted as one of
        many files, with --to), sample for sample."""
        if (storage if storage != "default" else "verbatim") not in self.peer.reads:
            self.skipTest("%s is not run on %s files from sgitool" % (self.peer.name, storage))
        for name, fixture in FIXTURES.items():
            with self.subTest(fixture=name, storage=storage, source=source):
                src = os.path.join(self.tmp, name + {"pam": ".pam", "batch": ".pam", "png": ".png",
                                                     "rle": "_rle.sgi"}[source])
                sgi = os.path.join(self.tmp, name + ".sgi")
                if source == "png":
                    write_png(src, fixture)
                else:
                    pam = os.path.join(self.tmp, name + ".pam")
                    write_pam(pam, fixture)
                    if source == "rle":
                        sgitool_save(pam, src, "rle")
                expected = fixture.sgi_layout()
                if source == "batch":
                    # Many files to a format: the output named after the input, in a folder.
                    folder = os.path.join(self.tmp, "batch")
                    os.makedirs(folder, exist_ok=True)
                    run([SGITOOL, "convert", "-q", src, "--to", "sgi", "-o", folder])
                    sgi = os.path.join(folder, name + ".sgi")
                    h = sgi_header(sgi)
                    self.assertEqual(h["storage"], STORAGE_CODE["default"], "batch output storage")
                else:
                    h = sgitool_save(src, sgi, storage)
                self.assertEqual((h["xsize"], h["ysize"], h["zsize"], h["bpc"]),
                                 (fixture.width, fixture.height, expected.channels, 1))
                got = self.peer.read(sgi, expected.channels, self.tmp)
                if isinstance(got, tuple):  # ("widened", channels, image)
                    _, channels, got = got
                    expected = expected.widened(channels)
                assert_same(self, expected, got, "%s reading sgitool's %s %s" % (self.peer.name, storage, name))

    def check_peer_writes(self, storage):
        """sgitool reads what the peer writes with this storage."""
        if storage not in self.peer.writes:
            self.skipTest("%s does not write %s SGI" % (self.peer.name, storage))
        for name, fixture in FIXTURES.items():
            if fixture.channels not in self.peer.write_channels:
                continue
            with self.subTest(fixture=name, storage=storage):
                sgi = os.path.join(self.tmp, name + "_peer.sgi")
                self.peer.write(fixture, storage, sgi, self.tmp)
                h = sgi_header(sgi)
                self.assertEqual(h["storage"], STORAGE_CODE[storage], "%s wrote the wrong storage" % self.peer.name)
                self.assertEqual((h["xsize"], h["ysize"], h["bpc"]), (fixture.width, fixture.height, 1))
                if self.verbose:
                    print("\n  %s %s %s: %d channels in the file" % (self.peer.name, storage, name, h["zsize"]),
                          end="", flush=True)
                got = sgitool_load(sgi, self.tmp)
                # A peer may store gray as RGB or add an opaque alpha; sgitool then shows those
                # channels, so the fixture is widened to match (never narrowed).
                self.assertGreaterEqual(got.channels, fixture.channels, "%s dropped channels" % self.peer.name)
                assert_same(self, fixture.widened(got.channels), got,
                            "sgitool reading %s's %s %s (%d channels in the file)" % (
                                self.peer.name, storage, name, h["zsize"]))

    def test_reads_sgitool_verbatim(self):
        self.check_peer_reads("verbatim")

    def test_reads_sgitool_rle(self):
        self.check_peer_reads("rle")

    def test_reads_sgitool_default(self):
        self.check_peer_reads("default")

    def test_reads_sgitool_default_from_png(self):
        self.check_peer_reads("default", "png")

    def test_reads_sgitool_default_from_rle(self):
        self.check_peer_reads("default", "rle")

    def test_reads_sgitool_default_of_many_files(self):
        self.check_peer_reads("default", "batch")

    def test_sgitool_reads_peer_verbatim(self):
        self.check_peer_writes("verbatim")

    def test_sgitool_reads_peer_rle(self):
        self.check_peer_writes("rle")


class PillowTest(PeerTest):
    peer = PEERS["pillow"]

    def test_run_length_rows_end_with_zero_count(self):
        """Every run-length row sgitool writes ends with a zero count just after its last sample,
        which Pillow 9 needs to end a row: Pillow reads the run-length file exactly, as it does the
        verbatim one."""
        fixture = FIXTURES["rgb_131x6_mixed"]
        src, rle, verbatim = (os.path.join(self.tmp, n) for n in ("in.pam", "rle.sgi", "verbatim.sgi"))
        write_pam(src, fixture)
        sgitool_save(src, rle, "rle")
        sgitool_save(src, verbatim, "verbatim")
        rows = sgi_rle_rows(rle)
        self.assertEqual(len(rows), fixture.height * 3)
        for key, row in rows.items():
            # Walk the packets: the row's samples, then one zero count, then nothing.
            i, samples = 0, 0
            while samples < fixture.width and i < len(row):
                count = row[i] & 0x7F
                self.assertNotEqual(count, 0, "zero count inside row %s" % (key,))
                literal = row[i] & 0x80
                i += 1 + (count if literal else 1)
                samples += count
            self.assertEqual(samples, fixture.width, "row %s" % (key,))
            self.assertEqual(row[i:], b"\x00", "row %s ends with %r" % (key, row[i:]))
        assert_same(self, fixture, self.peer.read(rle, 3, self.tmp), "Pillow reading the run-length file")
        assert_same(self, fixture, self.peer.read(verbatim, 3, self.tmp), "Pillow reading the verbatim file")


class ImageMagickTest(PeerTest):
    peer = PEERS["imagemagick"]


class NetpbmTest(PeerTest):
    peer = PEERS["netpbm"]


class OpenImageIOTest(PeerTest):
    peer = PEERS["oiio"]


class FFmpegTest(PeerTest):
    peer = PEERS["ffmpeg"]


CLASSES = {"pillow": PillowTest, "imagemagick": ImageMagickTest, "netpbm": NetpbmTest,
           "oiio": OpenImageIOTest, "ffmpeg": FFmpegTest}


def main():
    global SGITOOL
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sgitool", required=True)
    parser.add_argument("--peer", choices=sorted(CLASSES), action="append",
                        help="run this peer's tests (repeatable; default all)")
    args, rest = parser.parse_known_args()
    SGITOOL = os.path.abspath(args.sgitool)
    if not os.access(SGITOOL, os.X_OK):
        sys.exit("no sgitool at %s" % SGITOOL)
    loader = unittest.TestLoader()
    if rest:  # names or patterns of tests to run, as unittest's -k takes them
        loader.testNamePatterns = [r if "*" in r else "*%s*" % r for r in rest]
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(CLASSES[p]) for p in (args.peer or sorted(CLASSES)))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if len(result.skipped) >= result.testsRun:
        reasons = sorted({why for _, why in result.skipped})
        print("SKIPPED: %s" % ("; ".join(reasons) if reasons else "no tests ran"))
        return SKIP_EXIT
    return 0


if __name__ == "__main__":
    sys.exit(main())
