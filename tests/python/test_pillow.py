"""The Pillow plugin: Image.open and Image.save of SGI files through ofsgiu."""

import io
import os
import shutil
import subprocess
import sys
import textwrap

import numpy
import pytest
from PIL import Image, SgiImagePlugin

import ofsgiu
import ofsgiu.pillow
from conftest import (corpus_files, corpus_path, read_netpbm, rle_sgi_without_end_packets,
                      sgitool_convert, verbatim_sgi)

CORPUS = corpus_files()
MODES = {1: "L", 3: "RGB", 4: "RGBA"}


def noise(height, width, channels, seed=5):
    rng = numpy.random.default_rng(seed)
    image = rng.integers(0, 256, (height, width, channels), numpy.uint8)
    image[:, :width // 2] = image[:, :1]  # runs, for run-length rows
    return image


@pytest.mark.parametrize("name", CORPUS)
def test_corpus_opens_as_sgitool_converts_to_pam(name, sgitool, tmp_path):
    path = corpus_path(name)
    expected, _ = sgitool_convert(sgitool, path, tmp_path)
    for source in (path, io.BytesIO(open(path, "rb").read())):
        if expected is None:
            # Pillow's own guard against huge images may come first.
            with pytest.raises((OSError, Image.DecompressionBombError)):
                with Image.open(source) as image:
                    image.load()
            continue
        wide = ofsgiu.info(path)["bits_per_sample"] == 16
        with Image.open(source) as image:
            assert isinstance(image, ofsgiu.pillow.OfsgiuImageFile)
            channels = 1 if expected.ndim == 2 else expected.shape[2]
            gray16 = wide and channels == 1
            assert image.format == "SGI"
            assert image.mode == ("I;16" if gray16 else MODES[channels])
            assert image.size == (expected.shape[1], expected.shape[0])
            got = numpy.asarray(image)
            if gray16:
                # Every bit; sgitool at --depth 8 shows them rounded.
                assert numpy.array_equal(got, ofsgiu.read(path))
                assert numpy.array_equal(ofsgiu.read(path, depth=8), expected)
            elif wide:
                # Pillow has no 16-bit RGB: rounded to 8 bits.
                assert numpy.array_equal(got, ofsgiu.read(path, depth=8))
            else:
                assert numpy.array_equal(got, expected)


# Files Pillow 9.4's own plugin refuses or reads otherwise, and what they hold.
RLE_IMAGE = noise(40, 60, 3)
TWO_CHANNELS = noise(30, 20, 2)
GRAY16 = (numpy.arange(24 * 16, dtype=numpy.uint16).reshape(24, 16, 1) * 171)


REFUSED = {
    "run-length rows without a terminating zero": (
        lambda: rle_sgi_without_end_packets(RLE_IMAGE), "RGB", RLE_IMAGE),
    "gray and alpha": (
        lambda: verbatim_sgi(TWO_CHANNELS), "RGBA",
        numpy.dstack([TWO_CHANNELS[..., :1]] * 3 + [TWO_CHANNELS[..., 1:]])),
    "16-bit gray": (
        lambda: verbatim_sgi(GRAY16, 2), "I;16", GRAY16[..., 0]),
}


@pytest.mark.parametrize("name", REFUSED)
def test_files_pillow_refuses_open_through_the_plugin(name, tmp_path):
    make, mode, expected = REFUSED[name]
    path = tmp_path / "refused.rgb"
    path.write_bytes(make())
    # Pillow's own plugin, asked directly, fails or gives something else.
    try:
        with SgiImagePlugin.SgiImageFile(str(path)) as own:
            own.load()
            assert own.mode != mode or not numpy.array_equal(numpy.asarray(own), expected)
    except (OSError, ValueError):
        pass
    with Image.open(path) as image:
        assert image.mode == mode
        assert numpy.array_equal(numpy.asarray(image), expected)


def test_image_open_picks_the_plugin_after_import(tmp_path):
    # In a fresh interpreter: Pillow's own plugin first, ours after the import, also once
    # Pillow has loaded every plugin it has (Image.init()), and for any file name.
    path = tmp_path / "image.dat"
    path.write_bytes(verbatim_sgi(noise(8, 8, 3)))
    script = textwrap.dedent("""
        import sys
        from PIL import Image
        def opener(path):
            with Image.open(path) as image:
                return type(image).__module__ + "." + type(image).__name__
        print(opener(sys.argv[1]))
        import ofsgiu.pillow
        print(opener(sys.argv[1]))
        Image.init()
        print(opener(sys.argv[1]))
        print(sorted(e for e, f in Image.registered_extensions().items() if f == "SGI"))
        print(Image.SAVE["SGI"].__module__, Image.ID.count("SGI"))
    """)
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True,
                         text=True, timeout=60, check=True)
    own, ours = "PIL.SgiImagePlugin.SgiImageFile", "ofsgiu.pillow.OfsgiuImageFile"
    assert run.stdout.splitlines() == [
        own, ours, ours, "['.bw', '.int', '.inta', '.rgb', '.rgba', '.sgi']",
        "ofsgiu.pillow 1"]


def test_open_is_lazy_and_the_file_is_closed_after_load(tmp_path):
    path = tmp_path / "lazy.sgi"
    ofsgiu.write(path, noise(10, 12, 4), rle=True)
    image = Image.open(path)
    assert (image.size, image.mode, image.info["rle"]) == ((12, 10), "RGBA", True)
    fp = image.fp
    image.load()
    assert fp.closed
    # The pixels are the image's to change, by either of Pillow's ways.
    image.putpixel((0, 0), (1, 2, 3, 4))
    image.load()[1, 0] = (5, 6, 7, 8)
    assert numpy.asarray(image)[0, :2].tolist() == [[1, 2, 3, 4], [5, 6, 7, 8]]
    assert numpy.array_equal(numpy.asarray(image)[1:], noise(10, 12, 4)[1:])


def test_a_failed_load_fails_again(tmp_path):
    path = tmp_path / "cut.rgb"
    whole = io.BytesIO()
    ofsgiu.write(whole, noise(40, 40, 3))
    path.write_bytes(whole.getvalue()[:2000])
    image = Image.open(path)
    for _ in range(2):
        with pytest.raises(ofsgiu.Error):
            image.load()


def test_a_lazy_load_reads_the_file_that_was_opened_not_its_name(tmp_path):
    path, other = tmp_path / "first.sgi", tmp_path / "second.sgi"
    ofsgiu.write(path, noise(10, 12, 3, seed=1), rle=True)
    ofsgiu.write(other, noise(10, 12, 3, seed=2), rle=True)
    with Image.open(path) as image:
        os.replace(other, path)  # the name now names another file of the same size
        assert numpy.array_equal(numpy.asarray(image), noise(10, 12, 3, seed=1))


class HugeStream(io.RawIOBase):
    """A seekable stream of `size` bytes, `head` and then zeros, made as they are read;
    `served` counts the bytes read."""

    def __init__(self, head, size):
        self.head, self.size, self.position, self.served = head, size, 0, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self.position, io.SEEK_END: self.size}[whence]
        self.position = max(0, base + offset)
        return self.position

    def tell(self):
        return self.position

    def readinto(self, buffer):
        count = max(0, min(len(buffer), self.size - self.position))
        chunk = (self.head + bytes(count))[self.position:self.position + count]
        chunk += bytes(count - len(chunk))
        buffer[:count] = chunk
        self.position += count
        self.served += count
        return count


def test_a_stream_is_probed_by_its_header_and_read_only_when_loaded():
    # Not SGI behind the magic number, 2 GiB long: refused from its header.
    stream = HugeStream(b"\x01\xda", 2 << 30)
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(stream)
    assert stream.served < 1 << 20
    # An SGI file: described from its header, its rows read when loaded.
    whole = io.BytesIO()
    ofsgiu.write(whole, noise(40, 50, 3), rle=True)
    stream = HugeStream(whole.getvalue(), len(whole.getvalue()))
    with Image.open(stream) as image:
        assert (image.size, image.mode) == ((50, 40), "RGB")
        assert stream.served <= 4096
        assert numpy.array_equal(numpy.asarray(image), noise(40, 50, 3))


def test_not_sgi_behind_the_magic_number_is_refused(tmp_path):
    path = tmp_path / "fake.sgi"
    path.write_bytes(b"\x01\xda" + bytes(100))
    with pytest.raises((OSError, Image.UnidentifiedImageError)):
        with Image.open(path) as image:
            image.load()


GRAY = noise(21, 33, 1)[..., 0]
RGB = noise(21, 33, 3)
RGBA = noise(21, 33, 4)
GRAY_ALPHA = numpy.dstack([GRAY, GRAY[::-1]])
PALETTED = Image.fromarray(RGB, "RGB").quantize(16)
PALETTE_RGB = numpy.asarray(PALETTED.convert("RGB"))
# 16-bit samples whose two bytes differ, so that a swap of them shows.
WIDE = (numpy.arange(21 * 33, dtype=numpy.uint32).reshape(21, 33) * 97 % 65536).astype(
    numpy.uint16)


def paletted_with_transparency():
    image = PALETTED.copy()
    image.info["transparency"] = 3
    return image


def paletted_with_alpha():
    image = PALETTED.convert("PA")
    image.putalpha(Image.fromarray(GRAY, "L"))
    return image


# Each mode the saver is given: the image, the name it is saved under (every extension of
# the format), the samples the file holds (as ofsgiu.read gives them with
# channels="stored") and the mode the file opens in (asking for "LA"); None for a mode the
# saver refuses.
SAVES = {
    "1": (lambda: Image.fromarray(GRAY > 128), ".sgi",
          numpy.where(GRAY > 128, 255, 0).astype(numpy.uint8), "L"),
    "L": (lambda: Image.fromarray(GRAY, "L"), ".bw", GRAY, "L"),
    "LA": (lambda: Image.fromarray(GRAY_ALPHA, "LA"), ".inta", GRAY_ALPHA, "LA"),
    "P": (lambda: PALETTED, ".int", PALETTE_RGB, "RGB"),
    "P with transparency": (
        paletted_with_transparency, ".sgi",
        numpy.dstack([PALETTE_RGB, numpy.where(numpy.asarray(PALETTED) == 3, 0, 255).astype(
            numpy.uint8)]), "RGBA"),
    "PA": (paletted_with_alpha, ".sgi", numpy.dstack([PALETTE_RGB, GRAY]), "RGBA"),
    "RGB": (lambda: Image.fromarray(RGB, "RGB"), ".rgb", RGB, "RGB"),
    "RGBA": (lambda: Image.fromarray(RGBA, "RGBA"), ".rgba", RGBA, "RGBA"),
    "I;16": (lambda: Image.fromarray(WIDE, "I;16"), ".sgi", WIDE, "I;16"),
    "I;16B": (lambda: Image.frombytes("I;16B", (33, 21), WIDE.astype(">u2").tobytes()), ".sgi",
              WIDE, "I;16"),
    "I": (lambda: Image.fromarray(GRAY.astype(numpy.int32), "I"), ".sgi", None, None),
    "F": (lambda: Image.fromarray(GRAY.astype(numpy.float32), "F"), ".sgi", None, None),
    "CMYK": (lambda: Image.fromarray(RGBA, "CMYK"), ".sgi", None, None),
}
SAVED = [mode for mode in SAVES if SAVES[mode][2] is not None]
REFUSED_MODES = [mode for mode in SAVES if SAVES[mode][2] is None]


def at_bpc(held, bpc):
    """The samples a file holds when saved with the option bpc: 8-bit v as v * 257 at 2
    bytes, 16-bit v rounded to 8 bits at 1."""
    if bpc == 2 and held.dtype == numpy.uint8:
        return held.astype(numpy.uint16) * 257
    if bpc == 1 and held.dtype == numpy.uint16:
        return ((held.astype(numpy.uint32) * 255 + 32767) // 65535).astype(numpy.uint8)
    return held


def pillow_own_reads(path):
    """The samples Pillow's own plugin gives for a file, at 8 bits."""
    with SgiImagePlugin.SgiImageFile(str(path)) as own:
        return numpy.asarray(own)


@pytest.mark.parametrize("bpc", [None, 1, 2], ids=["bpc-default", "bpc-1", "bpc-2"])
@pytest.mark.parametrize("rle", [False, True], ids=["verbatim", "rle"])
@pytest.mark.parametrize("mode", SAVED)
def test_save_writes_each_mode_as_listed(mode, rle, bpc, tmp_path):
    make, ext, held, opens_as = SAVES[mode]
    options = dict(rle=rle, **({} if bpc is None else {"bpc": bpc}))
    path = tmp_path / ("out" + ext)
    make().save(path, **options)
    memory = io.BytesIO()
    make().save(memory, format="SGI", **options)
    assert path.read_bytes() == memory.getvalue()
    want = at_bpc(held, bpc)
    facts = ofsgiu.info(path)
    channels = 1 if want.ndim == 2 else want.shape[2]
    assert (facts["channels"], facts["bits_per_sample"], facts["rle"]) == (
        channels, 8 * want.itemsize, rle)
    got = ofsgiu.read(path, channels="stored")
    assert got.dtype == want.dtype and numpy.array_equal(got, want)
    if bpc is None:
        with Image.open(path) as image:
            image.draft("LA", None)
            assert image.mode == opens_as
            assert numpy.array_equal(numpy.asarray(image), held)
    if channels != 2:
        # Pillow's own reader takes these files too, 16-bit ones by their high bytes.
        eight = (want >> 8).astype(numpy.uint8) if want.dtype == numpy.uint16 else want
        assert numpy.array_equal(pillow_own_reads(path), eight)


def pillow_own_save(image, fp, **options):
    image.encoderinfo = options
    SgiImagePlugin._save(image, fp, "")


@pytest.mark.parametrize("mode", REFUSED_MODES)
def test_save_of_a_mode_without_sgi_form_raises_value_error_and_leaves_nothing(mode,
                                                                            tmp_path):
    make = SAVES[mode][0]
    path = tmp_path / "out.sgi"
    with pytest.raises(ValueError):
        make().save(path)
    assert not path.exists()
    memory = io.BytesIO()
    with pytest.raises(ValueError):
        make().save(memory, format="SGI")
    assert memory.getvalue() == b""
    # As Pillow's own saver refuses it.
    with pytest.raises(ValueError):
        pillow_own_save(make(), io.BytesIO())


BAD_OPTIONS = {
    "rle='yes'": {"rle": "yes"},
    "rle=None": {"rle": None},
    "bpc=0": {"bpc": 0},
    "bpc=3": {"bpc": 3},
    "bpc='2'": {"bpc": "2"},
    "bpc=1.5": {"bpc": 1.5},
    "bpc=None": {"bpc": None},
}


@pytest.mark.parametrize("name", BAD_OPTIONS)
def test_bad_value_of_a_save_option_raises_value_error(name, tmp_path):
    path = tmp_path / "out.sgi"
    with pytest.raises(ValueError, match="rle|bpc"):
        Image.fromarray(RGB, "RGB").save(path, **BAD_OPTIONS[name])
    assert not path.exists()


def test_unknown_save_options_are_ignored():
    plain, other = io.BytesIO(), io.BytesIO()
    Image.fromarray(RGB, "RGB").save(plain, format="SGI")
    Image.fromarray(RGB, "RGB").save(other, format="SGI", quality=90, compression="rle",
                                     dpi=(72, 72))
    assert other.getvalue() == plain.getvalue()
    # Options of other formats, and the numbers and booleans Pillow's saver takes for bpc.
    for bpc in (True, numpy.int64(1)):
        again = io.BytesIO()
        Image.fromarray(RGB, "RGB").save(again, format="SGI", bpc=bpc)
        assert again.getvalue() == plain.getvalue()


FILE_OBJECTS = {
    "buffered": lambda path: open(path, "wb"),
    "buffered, read and write": lambda path: open(path, "w+b"),
    "raw": lambda path: open(path, "wb", buffering=0),
    "BytesIO": lambda path: io.BytesIO(),
}


@pytest.mark.parametrize("kind", FILE_OBJECTS)
def test_save_to_a_file_object_flushes_it_and_leaves_it_open_at_the_end(kind, tmp_path):
    # A file well under a buffer's size, which stays in the buffer unless flushed.
    image = Image.fromarray(RGB, "RGB")
    image.save(tmp_path / "reference.sgi")
    whole = (tmp_path / "reference.sgi").read_bytes()
    path = tmp_path / "out.sgi"
    with FILE_OBJECTS[kind](path) as fp:
        fp.write(b"head")
        image.save(fp, format="SGI")
        assert not fp.closed
        assert fp.tell() == 4 + len(whole)
        held = fp.getvalue() if isinstance(fp, io.BytesIO) else path.read_bytes()
        assert held == b"head" + whole
        fp.write(b"tail")
        if isinstance(fp, io.BytesIO):
            assert fp.getvalue() == b"head" + whole + b"tail"
    if kind != "BytesIO":
        assert path.read_bytes() == b"head" + whole + b"tail"


@pytest.mark.parametrize("bits", [8, 16])
@pytest.mark.parametrize("channels", [1, 2, 3, 4, 5])
def test_mimetype_is_image_rgb_for_three_channels_else_image_sgi(channels, bits, tmp_path):
    planes = noise(5, 6, channels).astype(numpy.uint16 if bits == 16 else numpy.uint8)
    path = tmp_path / "image.sgi"
    path.write_bytes(verbatim_sgi(planes, bits // 8))
    for source in (path, io.BytesIO(path.read_bytes())):
        with Image.open(source) as image:
            assert image.get_format_mimetype() == (
                "image/rgb" if channels == 3 else "image/sgi")
    if channels in (3, 4):
        # Files Pillow's own plugin opens (of these, it takes gray only as 2-D files): the
        # same answer.
        with SgiImagePlugin.SgiImageFile(str(path)) as own:
            assert own.get_format_mimetype() == image.get_format_mimetype()


SMALL_GRAY_ALPHA = noise(6, 7, 2)
SMALL_GRAY_ALPHA_16 = numpy.random.default_rng(9).integers(0, 65536, (6, 7, 2), numpy.uint16)
SMALL_RGB = noise(6, 7, 3)


def as_rgba(gray_alpha):
    return numpy.dstack([gray_alpha[..., :1]] * 3 + [gray_alpha[..., 1:]])


def rounded(samples):
    return ((samples.astype(numpy.uint32) * 255 + 32767) // 65535).astype(numpy.uint8)


# Files opened, the draft calls made before (or after) the pixels are loaded, each with the
# mode it should report as changed (None: no change), and the mode and pixels then given.
DRAFTS = {
    "gray and alpha as LA": (
        SMALL_GRAY_ALPHA, 1, False, [("LA", "LA")], "LA", SMALL_GRAY_ALPHA),
    "16-bit gray and alpha as LA, at 8 bits": (
        SMALL_GRAY_ALPHA_16, 2, False, [("LA", "LA")], "LA", rounded(SMALL_GRAY_ALPHA_16)),
    "gray and alpha as LA, then RGBA again": (
        SMALL_GRAY_ALPHA, 1, False, [("LA", "LA"), ("RGBA", "RGBA")], "RGBA",
        as_rgba(SMALL_GRAY_ALPHA)),
    "gray and alpha, a size only (as thumbnail asks)": (
        SMALL_GRAY_ALPHA, 1, False, [(None, None), ("RGBA", None)], "RGBA",
        as_rgba(SMALL_GRAY_ALPHA)),
    "gray and alpha, LA once loaded": (
        SMALL_GRAY_ALPHA, 1, True, [("LA", None)], "RGBA", as_rgba(SMALL_GRAY_ALPHA)),
    "RGB keeps its mode": (SMALL_RGB, 1, False, [("LA", None)], "RGB", SMALL_RGB),
    "gray keeps its mode": (
        SMALL_GRAY_ALPHA[..., :1], 1, False, [("LA", None)], "L", SMALL_GRAY_ALPHA[..., 0]),
}


@pytest.mark.parametrize("name", DRAFTS)
def test_draft_la_gives_a_two_channel_file_its_own_channels(name, tmp_path):
    planes, sample_bytes, load_first, calls, mode, pixels = DRAFTS[name]
    path = tmp_path / "draft.sgi"
    path.write_bytes(verbatim_sgi(planes, sample_bytes))
    with Image.open(path) as image:
        if load_first:
            image.load()
        for asked, changed in calls:
            result = image.draft(asked, image.size)
            assert result == (None if changed is None else (changed, (0, 0) + image.size))
        assert image.mode == mode
        assert numpy.array_equal(numpy.asarray(image), pixels)


def pgm(plane):
    return b"P5\n%d %d\n255\n" % (plane.shape[1], plane.shape[0]) + plane.tobytes()


@pytest.mark.skipif(shutil.which("oiiotool") is None, reason="OpenImageIO's oiiotool is not "
                    "installed")
@pytest.mark.parametrize("rle", [False, True], ids=["verbatim", "rle"])
def test_gray_and_alpha_pass_between_the_plugin_and_openimageio(rle, tmp_path):
    # OpenImageIO writes 2 channels from two gray images; the plugin opens them as LA.
    for c in (0, 1):
        (tmp_path / ("plane%d.pgm" % c)).write_bytes(pgm(GRAY_ALPHA[..., c]))
    theirs = tmp_path / "theirs.sgi"
    subprocess.run(["oiiotool", str(tmp_path / "plane0.pgm"), str(tmp_path / "plane1.pgm"),
                    "--chappend", "-o", str(theirs)], check=True, capture_output=True,
                   timeout=60)
    with Image.open(theirs) as image:
        image.draft("LA", None)
        assert image.mode == "LA"
        assert numpy.array_equal(numpy.asarray(image), GRAY_ALPHA)
    # The plugin's LA file, channel by channel as OpenImageIO reads it.
    ours = tmp_path / "ours.sgi"
    Image.fromarray(GRAY_ALPHA, "LA").save(ours, rle=rle)
    for c in (0, 1):
        out = tmp_path / ("back%d.pgm" % c)
        subprocess.run(["oiiotool", str(ours), "--ch", str(c), "-o", str(out)], check=True,
                       capture_output=True, timeout=60)
        assert numpy.array_equal(read_netpbm(str(out)), GRAY_ALPHA[..., c])


def test_16_bit_rgb_opens_rounded_to_8_bits(tmp_path):
    path = tmp_path / "rgb16.sgi"
    rng = numpy.random.default_rng(3)
    samples = rng.integers(0, 65536, (7, 9, 3), numpy.uint16)
    ofsgiu.write(path, samples, rle=True)
    with Image.open(path) as image:
        assert image.mode == "RGB"
        want = (samples.astype(numpy.uint32) * 255 + 32767) // 65535
        assert numpy.array_equal(numpy.asarray(image), want.astype(numpy.uint8))


def test_saved_file_is_read_by_sgitool(sgitool, tmp_path):
    path = tmp_path / "out.rgba"
    Image.fromarray(RGBA, "RGBA").save(path, rle=True)
    converted, message = sgitool_convert(sgitool, str(path), tmp_path)
    assert message is None and numpy.array_equal(converted, RGBA)

