"""Shared fixtures of the Python package's tests: the built sgitool, the corpus, PAM files.

The tests run from CTest with PYTHONPATH naming the build tree's package and OFSGIU_SGITOOL
and OFSGIU_CORPUS naming the tool and the corpus (tests/python/CMakeLists.txt).
"""

import os
import subprocess
import sys

import numpy
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from netpbm import netpbm_header  # noqa: E402

SGITOOL = os.environ.get("OFSGIU_SGITOOL", "")
CORPUS = os.environ.get("OFSGIU_CORPUS", "")


def corpus_files():
    """The corpus's file names as pytest parameters; one skipped parameter without it."""
    manifest = os.path.join(CORPUS, "MANIFEST.tsv")
    if not CORPUS or not os.path.isfile(manifest):
        return [pytest.param(None, marks=pytest.mark.skip(
            reason="no corpus at %r (CMake variable SGI_CORPUS_DIR)" % CORPUS))]
    with open(manifest, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t") for line in f][1:]
    return [row[0] for row in rows if row and row[0]]


def corpus_path(name):
    return os.path.join(CORPUS, name)


@pytest.fixture(scope="session")
def sgitool():
    assert os.access(SGITOOL, os.X_OK), "OFSGIU_SGITOOL must name the built sgitool, not %r" % SGITOOL
    return SGITOOL


def read_pam(path):
    """A PAM file of maxval 255 (uint8) or 65535 (uint16) as an array: (height, width) for
    depth 1, else with depth."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:2] == b"P7", data[:2]
    return netpbm_array(data, (255, 65535))


def netpbm_array(data, maxvals):
    """The samples of a P5, P6 or P7 file whose maxval is one of `maxvals`, as an array:
    (height, width) for depth 1, else with depth; uint16 above maxval 255."""
    width, height, depth, maxval, end = netpbm_header(data)
    assert maxval in maxvals, maxval
    kind = numpy.uint8 if maxval <= 255 else numpy.dtype(">u2")
    pixels = numpy.frombuffer(data, kind, width * height * depth, end).astype(
        numpy.uint8 if maxval <= 255 else numpy.uint16)
    return pixels.reshape((height, width) if depth == 1 else (height, width, depth))


def read_netpbm(path):
    """A binary PGM or PPM of maxval 255 as an array."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:2] in (b"P5", b"P6"), data[:2]
    return netpbm_array(data, (255,))


def sgitool_convert(tool, source, folder, ext=".pam"):
    """What sgitool makes of an SGI file at 8 bits (16-bit samples rounded as ofsgiu's
    depth=8 rounds them): (array, None), or (None, its message)."""
    out = os.path.join(str(folder), os.path.basename(source) + ext)
    run = subprocess.run([tool, "convert", "--depth", "8", source, out], capture_output=True, text=True,
                         timeout=60)
    if run.returncode != 0:
        assert not os.path.exists(out)
        return None, run.stderr.strip()
    return (read_pam(out) if ext == ".pam" else read_netpbm(out)), None


def verbatim_sgi(planes, bytes_per_sample=1, name=b""):
    """A verbatim SGI file of any channel count, made here and not by ofsgiu, so that a
    test of ofsgiu's reading does not rest on its writing: planes is (height, width,
    channels), rows from the top, of uint8 or (for 2 bytes a sample) uint16."""
    height, width, channels = planes.shape
    header = bytearray(512)
    header[0:12] = (474).to_bytes(2, "big") + bytes([0, bytes_per_sample]) + \
        (3).to_bytes(2, "big") + width.to_bytes(2, "big") + height.to_bytes(2, "big") + \
        channels.to_bytes(2, "big")
    header[12:20] = (0).to_bytes(4, "big") + (255 if bytes_per_sample == 1 else 65535).to_bytes(4, "big")
    header[24:24 + len(name)] = name
    dtype = numpy.dtype(numpy.uint8 if bytes_per_sample == 1 else ">u2")
    # Channel by channel, each from the bottom row up.
    body = numpy.ascontiguousarray(planes.transpose(2, 0, 1)[:, ::-1, :]).astype(dtype).tobytes()
    return bytes(header) + body


def rle_sgi_without_end_packets(planes):
    """An 8-bit run-length SGI file whose rows are literal packets only, with no packet of
    no samples after each row's last, as some writers leave them."""
    height, width, channels = planes.shape
    header = bytearray(512)
    header[0:12] = (474).to_bytes(2, "big") + bytes([1, 1]) + (3).to_bytes(2, "big") + \
        width.to_bytes(2, "big") + height.to_bytes(2, "big") + channels.to_bytes(2, "big")
    header[16:20] = (255).to_bytes(4, "big")
    rows, starts, lengths = [], [], []
    at = 512 + 8 * height * channels
    for c in range(channels):
        for y in range(height):  # file rows count from the bottom
            samples = bytes(planes[height - 1 - y, :, c])
            row = b"".join(bytes([0x80 | len(samples[i:i + 127])]) + samples[i:i + 127]
                           for i in range(0, width, 127))
            starts.append(at)
            lengths.append(len(row))
            rows.append(row)
            at += len(row)
    tables = b"".join(v.to_bytes(4, "big") for v in starts + lengths)
    return bytes(header) + tables + b"".join(rows)
