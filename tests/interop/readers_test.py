#!/usr/bin/env python3
"""Every reader that Debian packages opens the SGI files we write, exactly.

The table: gray, RGB and RGBA images of 1 x 1, 37 x 5, 129 x 3 and 256 x 256 pixels (rows of
runs and of noise), and two flat ones (64 x 64 RGB, 256 x 256 gray, whose run-length files are
small), verbatim and run-length, at 8 bits and at 16 where the reader keeps 16, written by the
library (sgi_write, over ofsgiu_write) and by sgitool (8 bits), each decoded by the reader as a
black box and compared sample by sample with its source.

sgitool writes through the library too, so its files read exactly wherever the library's do.

Usage: readers_test.py --sgi-write PATH [--sgitool PATH] --reader NAME...
A reader that is not installed skips; when every reader asked for skipped, the exit status is 77
(CTest's SKIP_RETURN_CODE). SGI_INTEROP_KEEP=DIR keeps the files in DIR.
"""

import argparse
import array
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from netpbm import netpbm_header  # noqa: E402

SKIP_EXIT = 77
TIMEOUT = 120

# ---------------------------------------------------------------------------------------------
# Images: samples top row first, interleaved, as an array of ints (8 or 16 bits).


class Pixels:
    def __init__(self, width, height, channels, bits, samples):
        assert len(samples) == width * height * channels, (width, height, channels, len(samples))
        self.width, self.height, self.channels, self.bits = width, height, channels, bits
        self.samples = array.array("H", samples)

    def raw_le(self):
        """The samples as bytes: 8-bit ones as they are, 16-bit ones little-endian."""
        if self.bits == 8:
            return bytes(self.samples.tolist())
        a = array.array("H", self.samples)
        if sys.byteorder == "big":
            a.byteswap()
        return a.tobytes()


def samples_from(blob, bits, big_endian):
    if bits == 8:
        return array.array("H", list(blob))
    a = array.array("H")
    a.frombytes(blob[:len(blob) // 2 * 2])
    if (sys.byteorder == "big") != big_endian:
        a.byteswap()
    return a


def fixture(rng, width, height, channels, bits, flat):
    top = (1 << bits) - 1
    if flat:
        return Pixels(width, height, channels, bits, [top * 3 // 7] * (width * height * channels))
    samples = []
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                # No sample is 0, so that a row lost as black always shows.
                if (x // 6 + y + c) % 3 == 0:
                    samples.append(((40 * c + y) % 255 + 1) * top // 255)  # runs along the row
                else:
                    samples.append(rng.randrange(1, top + 1))
    return Pixels(width, height, channels, bits, samples)


SIZES = ((1, 1), (37, 5), (129, 3), (256, 256))
# Run-length files under Blender's least size: flat images.
FLAT = ((64, 64, 3), (256, 256, 1))


def kinds():
    """(name, channels, width, height, flat) of every image in the table."""
    out = []
    for channels in (1, 3, 4):
        for w, h in SIZES:
            out.append(("%s_%dx%d" % (CHANNEL_NAMES[channels], w, h), channels, w, h, False))
    for w, h, channels in FLAT:
        out.append(("%s_%dx%d_flat" % (CHANNEL_NAMES[channels], w, h), channels, w, h, True))
    return out


CHANNEL_NAMES = {1: "gray", 3: "rgb", 4: "rgba"}

# ---------------------------------------------------------------------------------------------
# Decoders of what readers hand back: netpbm files and PNG.


def parse_netpbm(blob, what):
    """P5, P6 or P7 at maxval 255 or 65535, as Pixels."""
    try:
        w, h, d, maxval, pos = netpbm_header(blob)
    except ValueError as error:
        raise AssertionError("%s: %s" % (what, error))
    if maxval not in (255, 65535):
        raise AssertionError("%s: maxval %d" % (what, maxval))
    bits = 8 if maxval == 255 else 16
    body = blob[pos:pos + w * h * d * bits // 8]
    return Pixels(w, h, d, bits, samples_from(body, bits, True))


def parse_png(blob, what):
    """A non-interlaced PNG of gray, gray + alpha, RGB or RGBA at 8 or 16 bits, as Pixels."""
    if blob[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s: not a PNG file" % what)
    pos, idat, head = 8, b"", None
    while pos < len(blob):
        (length,), kind = struct.unpack(">I", blob[pos:pos + 4]), blob[pos + 4:pos + 8]
        body = blob[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    w, h, bits, color, _, _, interlace = head
    channels = {0: 1, 4: 2, 2: 3, 6: 4}.get(color)
    if channels is None or bits not in (8, 16) or interlace:
        raise AssertionError("%s: PNG of colour type %d, %d bits, interlace %d" % (what, color, bits, interlace))
    raw = zlib.decompress(idat)
    bpp = channels * bits // 8
    stride = w * bpp
    out, prior = bytearray(), bytearray(stride)
    for y in range(h):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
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
        out += line
        prior = line
    return Pixels(w, h, channels, bits, samples_from(bytes(out), bits, True))


def planes_joined(color, alpha):
    """RGB Pixels and a gray one of alpha, as RGBA."""
    if color.channels != 3 or alpha.channels != 1 or (color.width, color.height) != (alpha.width, alpha.height):
        raise AssertionError("colour of %d and alpha of %d channels" % (color.channels, alpha.channels))
    out = array.array("H", bytes(len(color.samples) // 3 * 8))
    for c in range(3):
        out[c::4] = color.samples[c::3]
    out[3::4] = alpha.samples
    return Pixels(color.width, color.height, 4, color.bits, out)


def run(cmd, env=None, stdin=None):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT, env=env,
                       stdin=subprocess.DEVNULL if stdin is None else stdin)
    if p.returncode != 0:
        said = p.stderr.decode(errors="replace").strip().splitlines() or [""]
        raise AssertionError("%s exited with %d: %s" % (os.path.basename(cmd[0]), p.returncode, said[-1][:300]))
    return p


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------------------------
# Readers. Each turns an SGI file (of the channels and bits given, which it is told because some
# readers' raw outputs carry no shape) into Pixels, or raises AssertionError with the reader's
# complaint. `bits` lists the depths a reader keeps; `read_all` reads many files in one start.


class Reader:
    name = "?"
    bits = (8, 16)
    heavy = False

    def available(self):
        """None when usable, else why not."""
        raise NotImplementedError

    def read(self, sgi, channels, bits, tmp):
        raise NotImplementedError

    def read_all(self, jobs, tmp):
        """jobs: (sgi, channels, bits); gives Pixels or an AssertionError for each."""
        out = []
        for sgi, channels, bits in jobs:
            try:
                out.append(self.read(sgi, channels, bits, tmp))
            except AssertionError as e:
                out.append(e)
        return out


def raw_pixels(path, width, height, channels, bits, what):
    blob = read_file(path)
    want = width * height * channels * bits // 8
    if len(blob) != want:
        raise AssertionError("%s gave %d bytes, not %d" % (what, len(blob), want))
    return Pixels(width, height, channels, bits, samples_from(blob, bits, False))


def sgi_shape(path):
    xsize, ysize = struct.unpack(">HH", read_file(path)[6:10])
    return xsize, ysize


class ImageMagick(Reader):
    name = "imagemagick"
    RAW = {1: "GRAY", 3: "RGB", 4: "RGBA"}

    def available(self):
        self.exe = shutil.which("convert-im6.q16") or shutil.which("magick")
        return None if self.exe else "no ImageMagick (convert-im6.q16 or magick)"

    def read(self, sgi, channels, bits, tmp):
        out = os.path.join(tmp, "im.raw")
        run([self.exe, "SGI:" + sgi, "-depth", str(bits), "-endian", "LSB", "%s:%s" % (self.RAW[channels], out)])
        return raw_pixels(out, *sgi_shape(sgi), channels, bits, "ImageMagick")


class GraphicsMagick(ImageMagick):
    name = "graphicsmagick"

    def available(self):
        self.exe = shutil.which("gm")
        return None if self.exe else "no gm on PATH"

    def read(self, sgi, channels, bits, tmp):
        out = os.path.join(tmp, "gm.raw")
        run([self.exe, "convert", "SGI:" + sgi, "-depth", str(bits), "-endian", "LSB",
             "%s:%s" % (self.RAW[channels], out)])
        return raw_pixels(out, *sgi_shape(sgi), channels, bits, "GraphicsMagick")


class Netpbm(Reader):
    # sgitopnm gives PGM for gray and PPM of the first three channels; alpha with -channel 3.
    name = "netpbm"

    def available(self):
        return None if shutil.which("sgitopnm") else "no sgitopnm on PATH"

    def read(self, sgi, channels, bits, tmp):
        color = parse_netpbm(run(["sgitopnm", sgi]).stdout, "sgitopnm")
        if channels != 4:
            return color
        return planes_joined(color, parse_netpbm(run(["sgitopnm", "-channel", "3", sgi]).stdout, "sgitopnm"))


class OpenImageIO(Reader):
    # oiiotool --dumpdata prints every pixel's samples as the file's type holds them.
    name = "oiio"

    def available(self):
        return None if shutil.which("oiiotool") else "no oiiotool on PATH"

    def read(self, sgi, channels, bits, tmp):
        lines = run(["oiiotool", "--dumpdata", sgi]).stdout.decode().splitlines()
        head = lines[0].split(":", 1)[1].split(",")
        w, h = (int(v) for v in head[0].split("x"))
        got_channels = int(head[1].split()[0])
        got_bits = {"uint8": 8, "uint16": 16}.get(head[2].split()[0])
        if got_bits is None:
            raise AssertionError("oiiotool gave %s" % head[2].strip())
        samples = []
        for line in lines[1:]:
            samples += [int(v) for v in line.split(":", 1)[1].split("(")[0].split()]
        return Pixels(w, h, got_channels, got_bits, samples)


class FFmpeg(Reader):
    name = "ffmpeg"
    PIX = {(1, 8): "gray", (3, 8): "rgb24", (4, 8): "rgba",
           (1, 16): "gray16le", (3, 16): "rgb48le", (4, 16): "rgba64le"}

    def available(self):
        return None if shutil.which("ffmpeg") else "no ffmpeg on PATH"

    def read(self, sgi, channels, bits, tmp):
        out = os.path.join(tmp, "ffmpeg.raw")
        run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "image2", "-c:v", "sgi", "-i", sgi,
             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", self.PIX[channels, bits], out])
        return raw_pixels(out, *sgi_shape(sgi), channels, bits, "ffmpeg")


PILLOW_HELPER = r"""
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
if im.format != "SGI":
    sys.exit("opened as %s" % im.format)
sys.stdout.buffer.write(b"%s %d %d\n" % (im.mode.encode(), im.size[0], im.size[1]) + im.tobytes())
"""


class Pillow(Reader):
    # Debian's Pillow, without our plugin; it gives 16-bit files as 8-bit samples.
    name = "pillow"
    bits = (8,)

    def available(self):
        p = subprocess.run(["/usr/bin/python3", "-c", "import PIL.SgiImagePlugin"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        return None if p.returncode == 0 else "/usr/bin/python3 cannot import PIL"

    def read(self, sgi, channels, bits, tmp):
        head, _, body = run(["/usr/bin/python3", "-I", "-c", PILLOW_HELPER, sgi]).stdout.partition(b"\n")
        mode, w, h = head.decode().split()
        got = {"L": 1, "RGB": 3, "RGBA": 4}.get(mode)
        if got is None:
            raise AssertionError("Pillow gave mode %s" % mode)
        return Pixels(int(w), int(h), got, 8, samples_from(body, 8, False))


class Vips(Reader):
    name = "vips"

    def available(self):
        return None if shutil.which("vips") else "no vips on PATH"

    def read(self, sgi, channels, bits, tmp):
        fmt = run(["vipsheader", "-f", "format", sgi]).stdout.decode().strip()
        bands = int(run(["vipsheader", "-f", "bands", sgi]).stdout.decode().strip())
        got_bits = {"uchar": 8, "ushort": 16}.get(fmt.rsplit("_", 1)[-1].rstrip(")").lower())
        if got_bits is None:
            raise AssertionError("vips gave format %s" % fmt)
        out = os.path.join(tmp, "vips.raw")
        run(["vips", "rawsave", sgi, out])
        return raw_pixels(out, *sgi_shape(sgi), bands, got_bits, "vips")


QT_HELPER = r"""
import sys
from PyQt5.QtGui import QGuiApplication, QImage, QImageReader
app = QGuiApplication(["qt"])
out = sys.stdout.buffer
for path in sys.argv[1:]:
    reader = QImageReader(path)
    image = reader.read()
    if image.isNull():
        out.write(b"ERR %s\n" % reader.errorString().encode())
        continue
    deep = image.depth() == 64
    image = image.convertToFormat(QImage.Format_RGBA64 if deep else QImage.Format_RGBA8888)
    w, h = image.width(), image.height()
    row = w * (8 if deep else 4)
    bits = image.constBits()
    bits.setsize(image.bytesPerLine() * h)
    data = b"".join(bytes(bits[y * image.bytesPerLine():y * image.bytesPerLine() + row]) for y in range(h))
    out.write(b"OK %d %d %d %d\n" % (w, h, 16 if deep else 8, len(data)) + data)
"""


class Qt(Reader):
    # A tiny PyQt5 program; the SGI plugin is kimageformats' (kimageformat-plugins), which gives
    # 16-bit files as 8-bit images.
    name = "qt"
    bits = (8,)

    def available(self):
        p = subprocess.run(["/usr/bin/python3", "-c", "from PyQt5.QtGui import QImageReader, QGuiApplication;"
                            "import sys; a = QGuiApplication(['q']);"
                            "sys.exit(0 if b'sgi' in [bytes(f) for f in QImageReader.supportedImageFormats()] else 1)"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env())
        return None if p.returncode == 0 else "no PyQt5 with kimageformats' SGI plugin (kimageformat-plugins)"

    def env(self):
        return dict(os.environ, QT_QPA_PLATFORM="offscreen")

    def read_all(self, jobs, tmp):
        blob = run(["/usr/bin/python3", "-I", "-c", QT_HELPER] + [j[0] for j in jobs], env=self.env()).stdout
        out, pos = [], 0
        for _ in jobs:
            end = blob.index(b"\n", pos)
            head = blob[pos:end].decode(errors="replace").split(" ", 1)
            pos = end + 1
            if head[0] == "ERR":
                out.append(AssertionError("Qt: %s" % head[1]))
                continue
            w, h, bits, n = map(int, head[1].split())
            out.append(Pixels(w, h, 4, bits, samples_from(blob[pos:pos + n], bits, sys.byteorder == "big")))
            pos += n
        return out


BLENDER_HELPER = r"""
import sys, bpy, numpy
args = sys.argv[sys.argv.index("--") + 1:]
for path, out in zip(args[0::2], args[1::2]):
    image = bpy.data.images.load(path)
    image.colorspace_settings.name = "Non-Color"  # the samples as stored
    w, h = image.size
    if w * h == 0:
        continue  # refused: no output, and Blender's complaint on stderr
    px = numpy.empty(w * h * 4, numpy.float32)
    image.pixels.foreach_get(px)
    scale = 65535 if image.is_float else 255
    v = numpy.rint(px.astype(numpy.float64) * scale).astype("<u2").reshape(h, w, 4)[::-1]
    with open(out, "wb") as f:
        f.write(b"%d %d %d\n" % (w, h, 16 if image.is_float else 8) + v.tobytes())
"""


class Blender(Reader):
    # Headless; pixels come as floats, bottom row first, always RGBA. A file that loses data prints
    # its complaint (longimagedata: corrupt file content) and still gives an image.
    name = "blender"
    heavy = True

    def available(self):
        return None if shutil.which("blender") else "no blender on PATH"

    def read_all(self, jobs, tmp):
        script = os.path.join(tmp, "blender_read.py")
        with open(script, "w") as f:
            f.write(BLENDER_HELPER)
        outs = [os.path.join(tmp, "blender_%d.out" % i) for i in range(len(jobs))]
        for o in outs:
            if os.path.exists(o):
                os.remove(o)
        args = [a for job, o in zip(jobs, outs) for a in (job[0], o)]
        # Blender's Python is the system's: it must not find another on PATH first.
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        env["PATH"] = "/usr/bin:/bin:" + env.get("PATH", "")
        p = subprocess.run(["blender", "-b", "--factory-startup", "-noaudio", "--python", script, "--"] + args,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600, env=env)
        log = p.stdout.decode(errors="replace")
        results = []
        for job, o in zip(jobs, outs):
            if not os.path.exists(o):
                results.append(AssertionError("Blender refused it (%s)" % blender_says(log, job[0])))
                continue
            head, _, body = read_file(o).partition(b"\n")
            w, h, bits = map(int, head.split())
            results.append(Pixels(w, h, 4, bits, samples_from(body, 16, False)))
        if not any(isinstance(r, Pixels) for r in results):
            raise AssertionError("Blender read nothing: %s" % log[-1000:])
        return results


def blender_says(log, path):
    lines = [l for l in log.splitlines() if os.path.basename(path) in l]
    return lines[0].strip() if lines else "no image"


GIMP_LOAD = """(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE "%s" "%s")))
       (layer (car (gimp-image-get-active-drawable image))))
  (file-png-save2 RUN-NONINTERACTIVE image layer "%s" "%s" 0 1 0 0 0 0 0 0 0)
  (gimp-image-delete image))
"""


class Gimp(Reader):
    # Batch mode with a private profile folder; each file exported as PNG. GIMP 2.10 loads 16-bit
    # files as 8-bit images.
    name = "gimp"
    bits = (8,)
    heavy = True

    def available(self):
        return None if shutil.which("gimp") else "no gimp on PATH"

    def batch(self, pairs, tmp):
        env = dict(os.environ, GIMP2_DIRECTORY=os.path.join(tmp, "gimp-profile"), GEGL_SWAP=os.path.join(tmp, "swap"))
        script = "".join(GIMP_LOAD % (s, s, o, o) for s, o in pairs) + "(gimp-quit 0)\n"
        return subprocess.run(["gimp", "-i", "-d", "-f", "--no-interface", "-b", "-"], input=script.encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=900)

    def read_all(self, jobs, tmp):
        outs = [os.path.join(tmp, "gimp_%d.png" % i) for i in range(len(jobs))]
        for o in outs:
            if os.path.exists(o):
                os.remove(o)
        self.batch(list(zip([j[0] for j in jobs], outs)), tmp)
        results = []
        for job, o in zip(jobs, outs):
            if not os.path.exists(o):
                # A failed load ends the batch: the file alone, for GIMP's own words.
                log = self.batch([(job[0], o)], tmp).stdout.decode(errors="replace")
                if not os.path.exists(o):
                    said = [l for l in log.splitlines() if "rror" in l]
                    results.append(AssertionError("GIMP: %s" % (said[0].strip() if said else "no image")))
                    continue
            results.append(parse_png(read_file(o), "GIMP's PNG"))
        return results


READERS = {r.name: r for r in (Gimp(), Blender(), Qt(), OpenImageIO(), FFmpeg(), ImageMagick(),
                                GraphicsMagick(), Netpbm(), Pillow(), Vips())}

# ---------------------------------------------------------------------------------------------
# Writers: the library through sgi_write, and sgitool (8 bits, from PAM).


def write_library(exe, img, storage, out, tmp):
    raw = os.path.join(tmp, "source.raw")
    with open(raw, "wb") as f:
        f.write(img.raw_le())
    run([exe, str(img.width), str(img.height), str(img.channels), str(img.bits), storage, raw, out])


def write_tool(exe, img, storage, out, tmp):
    pam = os.path.join(tmp, "source.pam")
    tupl = {1: b"GRAYSCALE", 3: b"RGB", 4: b"RGB_ALPHA"}[img.channels]
    with open(pam, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n"
                % (img.width, img.height, img.channels, tupl) + img.raw_le())
    run([exe, "convert", "--" + storage, pam, out])


# Readers' own limits, in their own files as in ours: (reader, channels, bits) -> why, and what
# they give instead (a function of each source sample) or None where the cell is not run.
LIMITS = {
    ("imagemagick", 1, 16): ("16-bit gray: the sample 65535 comes back 0 (InvalidColormapIndex)",
                             lambda v: 0 if v == 65535 else v),
    ("vips", 1, 16): ("16-bit gray through ImageMagick's loader: the sample 65535 comes back 0",
                      lambda v: 0 if v == 65535 else v),
    ("graphicsmagick", 1, 16): ("16-bit gray comes back as red alone", None),
}


# ---------------------------------------------------------------------------------------------
# Comparison: the reader's samples, narrowed to the source's channels where the reader widened
# them (gray spread to RGB, an opaque alpha added), against the source.


def narrowed(got, want):
    if got.channels == want.channels:
        return got, None
    n, top = got.channels, (1 << got.bits) - 1
    s = got.samples
    if want.channels == 1 and n >= 3:
        if s[0::n] != s[1::n] or s[0::n] != s[2::n]:
            return None, "gray came back with R, G and B unequal"
    elif not (want.channels == 3 and n == 4):
        return None, "%d channels, expected %d" % (n, want.channels)
    if n == 4 and any(a != top for a in s[3::4]):
        return None, "an alpha that is not opaque was added"
    keep = array.array("H", bytes(len(s) // n * want.channels * 2))
    for c in range(want.channels):
        keep[c::want.channels] = s[c::n]
    return Pixels(got.width, got.height, want.channels, got.bits, keep), None


def difference(want, got):
    """None when exact, else what differs."""
    if (got.width, got.height) != (want.width, want.height):
        return "%d x %d, expected %d x %d" % (got.width, got.height, want.width, want.height)
    if got.bits != want.bits:
        return "%d-bit samples, expected %d" % (got.bits, want.bits)
    got, why = narrowed(got, want)
    if why:
        return why
    if got.samples == want.samples:
        return None
    diffs = [i for i in range(len(want.samples)) if want.samples[i] != got.samples[i]]
    pixel, c = divmod(diffs[0], want.channels)
    y, x = divmod(pixel, want.width)
    rows = sorted({i // want.channels // want.width for i in diffs})
    return "%d of %d samples differ, in rows %s (top 0); first x=%d y=%d channel %d: %d, expected %d" % (
        len(diffs), len(want.samples), rows if len(rows) < 6 else "%d to %d" % (rows[0], rows[-1]),
        x, y, c, got.samples[diffs[0]], want.samples[diffs[0]])

# ---------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sgi-write", required=True, help="the library's writer (tests/interop/sgi_write.c)")
    parser.add_argument("--sgitool", help="sgitool, whose 8-bit files are read too")
    parser.add_argument("--reader", action="append", required=True, choices=sorted(READERS))
    args = parser.parse_args()

    rng = random.Random(0x5617)
    keep = os.environ.get("SGI_INTEROP_KEEP")
    tmp = keep or tempfile.mkdtemp(prefix="sgi-readers-")
    os.makedirs(tmp, exist_ok=True)
    try:
        writers = [("library", lambda *a: write_library(args.sgi_write, *a), (8, 16))]
        if args.sgitool:
            writers.append(("sgitool", lambda *a: write_tool(args.sgitool, *a), (8,)))
        # Every file once, for all readers.
        files = []  # (label, writer, storage, source, path)
        for name, channels, w, h, flat in kinds():
            for bits in (8, 16):
                img = fixture(rng, w, h, channels, bits, flat)
                for writer, write, depths in writers:
                    if bits not in depths:
                        continue
                    for storage in ("verbatim", "rle"):
                        label = "%s %s %d-bit %s" % (writer, name, bits, storage)
                        path = os.path.join(tmp, "%s_%s_%d_%s.sgi" % (writer, name, bits, storage))
                        write(img, storage, path, tmp)
                        files.append((label, writer, storage, img, path))

        failures, skipped, ran = [], [], 0
        for rname in args.reader:
            reader = READERS[rname]
            why = reader.available()
            if why:
                print("SKIPPED: %s: %s" % (rname, why))
                skipped.append(rname)
                continue
            ran += 1
            jobs = [f for f in files if f[3].bits in reader.bits
                    and LIMITS.get((rname, f[3].channels, f[3].bits), (0, 1))[1] is not None]
            for (r, channels, bits), (why, expect) in LIMITS.items():
                if r == rname:
                    print("  limit  %-14s %s %d-bit: %s%s" % (rname, CHANNEL_NAMES[channels], bits, why,
                                                           "" if expect else " (not run)"))
            work = os.path.join(tmp, rname)
            os.makedirs(work, exist_ok=True)
            results = reader.read_all([(f[4], f[3].channels, f[3].bits) for f in jobs], work)
            exact = 0
            for (label, writer, storage, img, path), got in zip(jobs, results):
                limit = LIMITS.get((rname, img.channels, img.bits))
                if limit:
                    img = Pixels(img.width, img.height, img.channels, img.bits, [limit[1](v) for v in img.samples])
                wrong = str(got) if isinstance(got, Exception) else difference(img, got)
                if wrong:
                    failures.append("%s, %s: %s" % (rname, label, wrong))
                else:
                    exact += 1
            print("%-14s %d files exact, %d wrong (depths %s)" % (
                rname, exact, len(jobs) - exact, "/".join(map(str, reader.bits))))
        for f in failures:
            print("FAIL: " + f)
        if failures:
            return 1
        return SKIP_EXIT if ran == 0 else 0
    finally:
        if not keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
