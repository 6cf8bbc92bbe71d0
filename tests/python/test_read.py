"""ofsgiu.read, info and write against sgitool, on the corpus and on fixtures made here."""

import errno
import io
import json
import os
import pathlib
import pickle
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy
import pytest

import ofsgiu
from conftest import corpus_files, corpus_path, sgitool_convert

CORPUS = corpus_files()

# Every kind of source read() takes, each made from a file name.
SOURCES = {
    "str": lambda path: path,
    "pathlib": pathlib.Path,
    "bytes": lambda path: pathlib.Path(path).read_bytes(),
    "bytearray": lambda path: bytearray(pathlib.Path(path).read_bytes()),
    "memoryview": lambda path: memoryview(pathlib.Path(path).read_bytes()),
    "BytesIO": lambda path: io.BytesIO(pathlib.Path(path).read_bytes()),
    "open file": lambda path: open(path, "rb"),
}


def read_from(kind, path, **options):
    source = SOURCES[kind](path)
    try:
        return ofsgiu.read(source, **options)
    finally:
        if hasattr(source, "close"):
            source.close()


def rounded(samples):
    """16-bit samples at 8 bits, by the documented rule."""
    return ((samples.astype(numpy.uint32) * 255 + 32767) // 65535).astype(numpy.uint8)


def as_sgitool(got):
    """What sgitool shows at --depth 8: 16-bit samples rounded by the same rule."""
    return rounded(got) if got.dtype == numpy.uint16 else got


@pytest.mark.parametrize("name", CORPUS)
def test_corpus_reads_as_sgitool_converts_to_pam(name, sgitool, tmp_path):
    path = corpus_path(name)
    expected, message = sgitool_convert(sgitool, path, tmp_path)
    for kind in SOURCES:
        if expected is None:
            with pytest.raises(ofsgiu.Error) as raised:
                read_from(kind, path)
            assert str(raised.value), kind
            where = os.path.basename(path) if kind in ("str", "pathlib") else "memory"
            assert where in str(raised.value), (kind, str(raised.value))
        else:
            got = read_from(kind, path)
            wide = ofsgiu.info(path)["bits_per_sample"] == 16
            assert got.dtype == (numpy.uint16 if wide else numpy.uint8), kind
            assert got.flags.c_contiguous and got.flags.writeable
            assert got.shape == expected.shape, (kind, got.shape, expected.shape)
            assert numpy.array_equal(as_sgitool(got), expected), kind
            eight = read_from(kind, path, depth=8)
            assert eight.dtype == numpy.uint8
            assert numpy.array_equal(eight, rounded(got) if wide else got), kind


@pytest.mark.parametrize("name", CORPUS)
def test_corpus_channels_asked_for_convert_as_sgitool(name, sgitool, tmp_path):
    path = corpus_path(name)
    own, _ = sgitool_convert(sgitool, path, tmp_path)
    if own is None:
        return  # the failures are the test above's
    facts = ofsgiu.info(path)
    for channels, ext in ((1, ".pgm"), (3, ".ppm")):
        expected, message = sgitool_convert(sgitool, path, tmp_path, ext)
        assert message is None
        got = ofsgiu.read(path, channels=channels)
        if facts["bits_per_sample"] == 16 and channels == 1 and facts["channels"] >= 3:
            # Gray from RGB is made from 16-bit samples here, from their rounding there.
            assert numpy.abs(as_sgitool(got).astype(int) - expected).max() <= 1
        else:
            assert numpy.array_equal(as_sgitool(got), expected), channels
    rgba = as_sgitool(ofsgiu.read(path, channels=4))
    own3 = own[..., None] if own.ndim == 2 else own
    if own3.shape[2] == 4:
        assert numpy.array_equal(rgba, own3)
    else:
        assert numpy.array_equal(rgba[..., :3], numpy.broadcast_to(own3, own3.shape[:2] + (3,)))
        assert (rgba[..., 3] == 255).all()


@pytest.mark.parametrize("name", CORPUS)
def test_corpus_channels_as_stored(name, tmp_path):
    path = corpus_path(name)
    try:
        facts = ofsgiu.info(path)
        default = ofsgiu.read(path)
    except ofsgiu.Error:
        return  # the failures are the tests above's
    stored = ofsgiu.read(path, channels="stored")
    count = facts["channels"]
    assert stored.shape == ((facts["height"], facts["width"]) if count == 1 else
                            (facts["height"], facts["width"], count))
    if count == 2:
        gray, alpha = stored[..., 0], stored[..., 1]
        assert numpy.array_equal(default, numpy.stack([gray, gray, gray, alpha], axis=2))
    elif count > 4:
        assert numpy.array_equal(default, stored[..., :4])
    else:
        assert numpy.array_equal(default, stored)
    # And written back as they are, at their depth.
    out = tmp_path / "stored.sgi"
    ofsgiu.write(out, stored, rle=True)
    assert numpy.array_equal(ofsgiu.read(out, channels="stored"), stored)
    assert ofsgiu.info(out)["bits_per_sample"] == facts["bits_per_sample"]


@pytest.mark.parametrize("name", CORPUS)
def test_corpus_info_is_what_sgitool_info_shows(name, sgitool):
    path = corpus_path(name)
    run = subprocess.run([sgitool, "info", "--json", path], capture_output=True, text=True,
                         timeout=60)
    shown = json.loads(run.stdout)
    if "error" in shown:
        with pytest.raises(ofsgiu.Error):
            ofsgiu.info(path)
        return
    expected = {
        "width": shown["width"], "height": shown["height"], "channels": shown["channels"],
        "bits_per_sample": shown["bitsPerSample"], "rle": shown["storage"] == "run-length",
        "storage": shown["storage"], "image_name": shown["imageName"],
        "pix_min": shown["pixMin"], "pix_max": shown["pixMax"], "file_size": shown["fileSize"],
        "bits_per_pixel": shown["bitsPerPixel"], "image_size": shown["imageSize"],
        "compression": shown["compression"],
    }
    assert ofsgiu.info(path) == expected
    assert ofsgiu.info(pathlib.Path(path).read_bytes()) == expected


def test_read_gives_an_array_of_its_own():
    rng = numpy.random.default_rng(7)
    image = rng.integers(0, 256, (20, 30, 3), numpy.uint8)
    encoded = io.BytesIO()
    ofsgiu.write(encoded, image)
    data = bytearray(encoded.getvalue())
    got = ofsgiu.read(data)
    data[600:] = bytes(len(data) - 600)  # the source changed after the read
    assert numpy.array_equal(got, image)
    got[0, 0] = 0  # and the array is the caller's to change
    assert numpy.array_equal(ofsgiu.read(encoded.getvalue())[1:], image[1:])


def fixture_image(height, width, channels, seed=1):
    """Noise with runs in it, so that run-length rows get both kinds of packet."""
    rng = numpy.random.default_rng(seed)
    image = rng.integers(0, 256, (height, width, channels), numpy.uint8)
    image[:, width // 3: width // 2] = image[:, width // 3: width // 3 + 1]
    return image


# Shapes of arrays written and what reading them back gives.
ROUND_TRIPS = [
    ((23, 37), (23, 37)),
    ((23, 37, 1), (23, 37)),
    ((23, 37, 3), (23, 37, 3)),
    ((23, 37, 4), (23, 37, 4)),
    ((1, 1, 4), (1, 1, 4)),
    ((1, 65535, 3), (1, 65535, 3)),
    ((300, 2), (300, 2)),
]


@pytest.mark.parametrize("rle", [False, True], ids=["verbatim", "rle"])
@pytest.mark.parametrize("shape,read_shape", ROUND_TRIPS, ids=[str(s) for s, _ in ROUND_TRIPS])
def test_write_then_read_round_trips(shape, read_shape, rle, sgitool, tmp_path):
    channels = shape[2] if len(shape) == 3 else 1
    image = fixture_image(shape[0], shape[1], channels).reshape(shape)
    expected = image.reshape(read_shape)
    path = tmp_path / "out.sgi"
    ofsgiu.write(path, image, rle=rle)
    with open(tmp_path / "object.sgi", "wb") as f:
        ofsgiu.write(f, image, rle=rle)
    memory = io.BytesIO()
    ofsgiu.write(memory, image, rle=rle)
    # One encoder behind every target.
    assert (tmp_path / "object.sgi").read_bytes() == path.read_bytes() == memory.getvalue()
    assert ofsgiu.info(path)["rle"] is rle
    assert ofsgiu.info(path)["channels"] == channels
    assert numpy.array_equal(ofsgiu.read(path), expected)
    # The tool reads what the package wrote.
    converted, message = sgitool_convert(sgitool, str(path), tmp_path)
    assert message is None and numpy.array_equal(converted, expected)


def test_write_to_a_file_keeps_the_mode_of_the_file_it_replaces(tmp_path):
    path = tmp_path / "private.sgi"
    path.write_bytes(b"old")
    path.chmod(0o600)
    ofsgiu.write(str(path), numpy.zeros((2, 2), numpy.uint8))
    assert path.stat().st_mode & 0o777 == 0o600
    assert ofsgiu.info(path)["width"] == 2
    assert [p.name for p in tmp_path.iterdir()] == ["private.sgi"]


class RawWriter(io.RawIOBase):
    """A raw file object that takes at most 1000 bytes a call, as a pipe may."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        taken = bytes(b[:1000])
        self.data += taken
        return len(taken)


def test_write_to_a_raw_file_object_that_takes_part_of_each_write():
    image = fixture_image(40, 50, 3)
    raw = RawWriter()
    ofsgiu.write(raw, image, rle=True)
    assert numpy.array_equal(ofsgiu.read(bytes(raw.data)), image)


class StuckWriter(io.RawIOBase):
    """A raw file object that takes some bytes, then none: None as a non-blocking file
    that cannot take more now, or 0."""

    def __init__(self, stuck):
        self.stuck = stuck
        self.calls = 0

    def writable(self):
        return True

    def write(self, b):
        self.calls += 1
        return 100 if self.calls == 1 else self.stuck


@pytest.mark.parametrize("stuck", [None, 0, -1], ids=["None", "zero", "negative"])
def test_write_to_a_file_object_that_takes_nothing_fails(stuck):
    writer = StuckWriter(stuck)
    with pytest.raises(ofsgiu.Error) as raised:
        ofsgiu.write(writer, fixture_image(20, 30, 3))
    assert raised.value.code == ofsgiu.ERR_WRITE
    assert writer.calls == 2  # neither reported done nor asked again and again


def fixture_image16(height, width, channels, seed=1):
    """16-bit noise over the whole range, with runs."""
    rng = numpy.random.default_rng(seed)
    image = rng.integers(0, 65536, (height, width, channels), numpy.uint16)
    image[:, width // 3: width // 2] = image[:, width // 3: width // 3 + 1]
    image[0, 0] = 65535
    return image


@pytest.mark.parametrize("rle", [False, True], ids=["verbatim", "rle"])
@pytest.mark.parametrize("channels", [1, 2, 3, 4, 5])
def test_16_bit_and_stored_channels_round_trip(channels, rle, tmp_path):
    image = fixture_image16(9, 37, channels)
    if channels == 1:
        image = image[..., 0].copy()
    path = tmp_path / "wide.sgi"
    ofsgiu.write(path, image, rle=rle, name="sixteen")
    memory = io.BytesIO()
    ofsgiu.write(memory, image, rle=rle, name="sixteen")
    assert path.read_bytes() == memory.getvalue()
    facts = ofsgiu.info(path)
    assert (facts["bits_per_sample"], facts["channels"], facts["rle"]) == (16, channels, rle)
    assert (facts["pix_min"], facts["pix_max"]) == (0, 65535)
    assert facts["image_name"] == "sixteen"
    got = ofsgiu.read(path, channels="stored")
    assert got.dtype == numpy.uint16 and numpy.array_equal(got, image)
    eight = ofsgiu.read(memory.getvalue(), channels="stored", depth=8)
    assert numpy.array_equal(eight, rounded(image))


rgb = numpy.zeros((4, 5, 3), numpy.uint8)
BAD_ARRAYS = {
    "float64": numpy.zeros((4, 5, 3)),
    "int16": numpy.zeros((4, 5, 3), numpy.int16),
    "int8": numpy.zeros((4, 5), numpy.int8),
    "bool": numpy.zeros((4, 5), bool),
    "one dimension": numpy.zeros(20, numpy.uint8),
    "four dimensions": numpy.zeros((1, 4, 5, 3), numpy.uint8),
    "no channels": numpy.zeros((4, 5, 0), numpy.uint8),
    "no rows": numpy.zeros((0, 5, 3), numpy.uint8),
    "no columns": numpy.zeros((4, 0), numpy.uint8),
    "65536 columns": numpy.zeros((1, 65536), numpy.uint8),
    "65536 rows": numpy.zeros((65536, 1), numpy.uint8),
    "every other column": rgb[:, ::2],
    "channels reversed": rgb[..., ::-1],
    "Fortran order": numpy.asfortranarray(rgb),
    "transposed": rgb.transpose(1, 0, 2),
    "a list": [[0, 1], [2, 3]],
    "bytes": bytes(12),
}


@pytest.mark.parametrize("name", BAD_ARRAYS)
def test_bad_arrays_raise_value_error_and_write_nothing(name, tmp_path):
    path = tmp_path / "out.sgi"
    with pytest.raises(ValueError):
        ofsgiu.write(path, BAD_ARRAYS[name])
    memory = io.BytesIO()
    with pytest.raises(ValueError):
        ofsgiu.write(memory, BAD_ARRAYS[name], rle=True)
    assert not path.exists() and memory.getvalue() == b""


def test_failures_raise_error_with_the_library_message(tmp_path):
    missing = tmp_path / "missing.rgb"
    for call in (ofsgiu.read, ofsgiu.info):
        with pytest.raises(ofsgiu.Error) as raised:
            call(missing)
        error = raised.value
        assert isinstance(error, OSError)
        assert error.errno == errno.ENOENT and error.code == ofsgiu.ERR_OPEN
        assert "missing.rgb" in str(error) and "\n" not in str(error)
        assert "missing.rgb" not in error.reason and str(error).endswith(error.reason)
        assert os.strerror(errno.ENOENT) in error.reason

    with pytest.raises(ofsgiu.Error) as raised:
        ofsgiu.read(b"P6\n1 1\n255\n" + bytes(600))
    assert raised.value.code == ofsgiu.ERR_NOT_SGI and raised.value.errno is None

    with pytest.raises(ofsgiu.Error) as raised:
        ofsgiu.read(b"")
    assert raised.value.code in (ofsgiu.ERR_ARGUMENT, ofsgiu.ERR_NOT_SGI)

    # A folder that does not exist: the system's reason comes along.
    with pytest.raises(ofsgiu.Error) as raised:
        ofsgiu.write(tmp_path / "no" / "such" / "out.sgi", numpy.zeros((2, 2), numpy.uint8))
    assert raised.value.code == ofsgiu.ERR_CREATE and raised.value.errno == errno.ENOENT

    # Errors cross process boundaries (dask, multiprocessing) intact.
    copy = pickle.loads(pickle.dumps(raised.value))
    assert (type(copy), str(copy), copy.code, copy.errno, copy.reason) == (
        ofsgiu.Error, str(raised.value), raised.value.code, raised.value.errno,
        raised.value.reason)


def test_what_is_not_a_regular_file_is_refused_at_once(tmp_path):
    fifo = tmp_path / "image.fifo"
    os.mkfifo(fifo)
    # In a child, so that a read waiting for a writer fails the test instead of hanging it.
    script = ("import ofsgiu, sys\n"
              "for call in (ofsgiu.read, ofsgiu.info):\n"
              "    try:\n"
              "        call(sys.argv[1])\n"
              "    except ofsgiu.Error as error:\n"
              "        print(error.code, error.reason)\n")
    for path in (fifo, tmp_path):
        run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                             text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        reason = ("not a regular file (a FIFO, a socket or a device)" if path == fifo else
                  "cannot open file: " + os.strerror(errno.EISDIR))
        assert run.stdout.splitlines() == ["%d %s" % (ofsgiu.ERR_OPEN, reason)] * 2


def sgi_header(storage, width, height, channels):
    fields = bytes([0x01, 0xDA, storage, 1, 0, 3]) + b"".join(
        n.to_bytes(2, "big") for n in (width, height, channels))
    return fields + bytes([0, 0, 0, 0, 0, 0, 0, 255]) + bytes(512 - 20)


@pytest.mark.parametrize("storage", [0, 1], ids=["verbatim", "rle"])
@pytest.mark.parametrize("tail", [0, 4096], ids=["header-only", "some-rows"])
def test_too_large_is_judged_from_the_header(storage, tail, tmp_path):
    # 65535 x 65535 x 4 samples, more than the library holds, whatever follows the header.
    data = sgi_header(storage, 65535, 65535, 4) + bytes(tail)
    path = tmp_path / "huge.sgi"
    path.write_bytes(data)
    for source in (data, path):
        with pytest.raises(ofsgiu.Error) as raised:
            ofsgiu.read(source)
        assert raised.value.code == ofsgiu.ERR_TOO_LARGE, str(raised.value)


BAD_CALLS = [
    (TypeError, lambda tmp: ofsgiu.read(12)),
    (TypeError, lambda tmp: ofsgiu.read(io.StringIO("text"))),
    (TypeError, lambda tmp: ofsgiu.write(12, numpy.zeros((2, 2), numpy.uint8))),
    (ValueError, lambda tmp: ofsgiu.read(b"", channels=2)),
    (ValueError, lambda tmp: ofsgiu.read(b"", depth=16)),
    (ValueError, lambda tmp: ofsgiu.read(memoryview(bytes(1024))[::2])),
    # Not the file whose name stops at the zero, as C would see it.
    (ValueError, lambda tmp: ofsgiu.read(str(tmp / "a.sgi\0.png"))),
    (ValueError, lambda tmp: ofsgiu.write(tmp / "a\0", numpy.zeros((2, 2), numpy.uint8))),
]


@pytest.mark.parametrize("error,call", BAD_CALLS)
def test_bad_arguments(error, call, tmp_path):
    with pytest.raises(error):
        call(tmp_path)


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("large") / "large.sgi"
    image = numpy.random.default_rng(3).integers(0, 256, (4096, 4096, 4), numpy.uint8)
    ofsgiu.write(path, image)
    return path, image


def test_the_gil_is_released_during_a_read(large_file):
    # The main thread notes the time at every turn of a loop while another thread reads a
    # 64 MiB image. Were the GIL held through the read, the loop would stop for all of it.
    # One read of five with the loop running throughout is the proof, so that a busy
    # machine that stalls the main thread now and then does not fail the test.
    path, image = large_file
    windows, results = [], []

    def reader():
        for _ in range(5):
            start = time.perf_counter()
            results.append(ofsgiu.read(path))
            windows.append((start, time.perf_counter()))

    ticks = []
    thread = threading.Thread(target=reader)
    thread.start()
    while thread.is_alive():
        ticks.append(time.perf_counter())
    thread.join()
    assert len(results) == 5 and all(numpy.array_equal(r, image) for r in results)
    seen = []
    for start, end in windows:
        inside = [t for t in ticks if start <= t <= end]
        longest = max(b - a for a, b in zip([start] + inside, inside + [end]))
        seen.append((len(inside), end - start, longest))
    assert any(count > 100 and longest < duration / 2 for count, duration, longest in seen), (
        "during each read (turns of the main loop, seconds of the read, longest stop): %s"
        % seen)


def test_threads_read_and_write_at_once(tmp_path):
    images = [fixture_image(64 + i, 48 + 2 * i, (1, 3, 4)[i % 3], seed=i) for i in range(24)]
    images = [im[..., 0] if im.shape[2] == 1 else im for im in images]

    def round_trip(i):
        path = tmp_path / ("%d.sgi" % i)
        ofsgiu.write(path, images[i], rle=i % 2 == 1)
        return ofsgiu.read(path), ofsgiu.read(path.read_bytes())

    with ThreadPoolExecutor(8) as pool:
        for i, (from_file, from_memory) in enumerate(pool.map(round_trip, range(len(images)))):
            assert numpy.array_equal(from_file, images[i])
            assert numpy.array_equal(from_memory, images[i])

