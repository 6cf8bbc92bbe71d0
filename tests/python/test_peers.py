"""Files ofsgiu writes (16-bit verbatim and run-length, 8-bit run-length) read by other SGI
readers, run as black boxes, sample for sample: ImageMagick, GraphicsMagick, netpbm's
sgitopnm, ffmpeg, OpenImageIO's oiiotool, and Pillow without ofsgiu's plugin. A reader
that is not installed skips with the reason."""

import os
import shutil
import subprocess
import sys

import numpy
import pytest

import ofsgiu
from conftest import netpbm_array


def read_netpbm(data):
    """The samples of a P5, P6 or P7 file as (height, width, depth); 16-bit when MAXVAL is
    above 255, as the format stores them, big-endian."""
    array = netpbm_array(data, range(1, 65536))
    return array.reshape(array.shape[:2] + (-1,))


def magick():
    return shutil.which("magick") or shutil.which("convert")


# Each reader: whether it is here, the command that decodes IN to OUT, and what it gives:
# "all" channels, or "rgb" (alpha dropped); whether it gives gray as RGB.
PEERS = {
    "imagemagick": (magick, lambda i, o: [magick(), i, "-depth", "DEPTH", "pam:" + o]),
    "graphicsmagick": (lambda: shutil.which("gm"),
                       lambda i, o: ["gm", "convert", i, "-depth", "DEPTH", "pam:" + o]),
    "netpbm": (lambda: shutil.which("sgitopnm"), None),
    "ffmpeg": (lambda: shutil.which("ffmpeg"),
               lambda i, o: ["ffmpeg", "-v", "error", "-y", "-i", i, "-f", "image2",
                             "-c:v", "pam", o]),
    "oiio": (lambda: shutil.which("oiiotool"),
             lambda i, o: ["oiiotool", i, "-d", "DTYPE", "-o", o + ".pnm"]),
}

PILLOW_SCRIPT = """
import sys, numpy
from PIL import Image
with Image.open(sys.argv[1]) as image:
    print(image.mode)
    numpy.save(sys.argv[2], numpy.asarray(image))
"""

# What ofsgiu writes for the peers: 16 bits both ways, and 8-bit run-length rows, which
# end with a packet of no samples that GraphicsMagick, sgitopnm and Pillow need.
FILES = [(16, False), (16, True), (8, True)]


def image_for(bits, channels):
    rng = numpy.random.default_rng(bits * 10 + channels)
    top = 65536 if bits == 16 else 256
    image = rng.integers(0, top, (11, 13, channels), numpy.uint16 if bits == 16 else numpy.uint8)
    image[:, 4:9] = image[:, 4:5]  # runs, for run-length packets of both kinds
    return image[..., 0].copy() if channels == 1 else image


def run_peer(peer, path, bits, tmp_path):
    present, command = PEERS[peer]
    if not present():
        pytest.skip("%s is not installed" % peer)
    out = str(tmp_path / "decoded")
    if peer == "netpbm":
        run = subprocess.run(["sgitopnm", str(path)], capture_output=True, timeout=60)
        assert run.returncode == 0, run.stderr
        return read_netpbm(run.stdout)
    args = [a.replace("DEPTH", str(bits)).replace("DTYPE", "uint%d" % bits)
            for a in command(str(path), out)]
    run = subprocess.run(args, capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    name = out + ".pnm" if peer == "oiio" else out
    with open(name, "rb") as f:
        return read_netpbm(f.read())


def pam_bytes(image):
    planes = image.reshape(image.shape[0], image.shape[1], -1)
    depth = planes.shape[2]
    kind = {1: "GRAYSCALE", 3: "RGB", 4: "RGB_ALPHA"}[depth]
    top = 65535 if image.dtype == numpy.uint16 else 255
    header = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n" % (
        planes.shape[1], planes.shape[0], depth, top, kind)
    dtype = ">u2" if image.dtype == numpy.uint16 else numpy.uint8
    return header.encode() + planes.astype(dtype).tobytes()


def matches(got, image):
    """Whether a reader's samples are the image's: gray may come as three equal channels,
    and a reader may drop alpha."""
    channels = 1 if image.ndim == 2 else image.shape[2]
    want = image.reshape(image.shape[0], image.shape[1], channels)
    if channels == 1 and got.shape[2] == 3:
        if not (numpy.array_equal(got[..., 0], got[..., 1]) and
                numpy.array_equal(got[..., 0], got[..., 2])):
            return False
        got = got[..., :1]
    if channels == 4 and got.shape[2] == 3:
        want = want[..., :3]
    return got.shape == want.shape and got.dtype == want.dtype and numpy.array_equal(got, want)


@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("bits,rle", FILES, ids=["16-bit-verbatim", "16-bit-rle", "8-bit-rle"])
@pytest.mark.parametrize("peer", sorted(PEERS))
def test_peer_reads_what_ofsgiu_writes(peer, bits, rle, channels, tmp_path):
    image = image_for(bits, channels)
    path = tmp_path / "ours.sgi"
    ofsgiu.write(path, image, rle=rle)
    got = run_peer(peer, path, bits, tmp_path)
    if not matches(got, image) and magick() and peer != "imagemagick":
        # The same samples written by ImageMagick: a reader that misreads that file too
        # cannot read such files at all, whoever wrote them.
        source = tmp_path / "samples.pam"
        source.write_bytes(pam_bytes(image))
        reference = tmp_path / "reference.sgi"
        subprocess.run([magick(), str(source), "-depth", str(bits), "-compress",
                        "RLE" if rle else "None", str(reference)], check=True, timeout=60)
        if not matches(run_peer(peer, reference, bits, tmp_path), image):
            pytest.skip("%s misreads %d-bit %s files of %d channels from ImageMagick too"
                        % (peer, bits, "run-length" if rle else "verbatim", channels))
    assert matches(got, image)


@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("bits,rle", FILES, ids=["16-bit-verbatim", "16-bit-rle", "8-bit-rle"])
def test_pillow_without_the_plugin_reads_what_ofsgiu_writes(bits, rle, channels, tmp_path):
    image = image_for(bits, channels)
    path = tmp_path / "ours.sgi"
    ofsgiu.write(path, image, rle=rle)
    # A fresh interpreter, in which ofsgiu.pillow was never imported.
    run = subprocess.run([sys.executable, "-c", PILLOW_SCRIPT, str(path),
                          str(tmp_path / "pillow.npy")], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ, PYTHONPATH=""))
    if run.returncode != 0 and "No module named 'PIL'" in run.stderr:
        pytest.skip("Pillow is not installed")
    assert run.returncode == 0, run.stderr
    got = numpy.load(tmp_path / "pillow.npy")
    mode = run.stdout.split()[0]
    if bits == 16:
        # This Pillow reads 16-bit files at 8 bits: it gives the high bytes.
        assert mode in ("L", "RGB", "RGBA")
        assert numpy.array_equal(got, (image >> 8).astype(numpy.uint8))
    else:
        assert numpy.array_equal(got.astype(image.dtype), image)
