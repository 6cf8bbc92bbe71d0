"""The Pillow plugin: Image.open and Image.save of SGI files through ofsgiu."""

import io
import subprocess
import sys
import textwrap

import numpy
import pytest
from PIL import Image, SgiImagePlugin

import ofsgiu
import ofsgiu.pillow
from conftest import (corpus_files, corpus_path, rle_sgi_without_end_packets, sgitool_convert,
                      verbatim_sgi)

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


def test_not_sgi_behind_the_magic_number_is_refused(tmp_path):
    path = tmp_path / "fake.sgi"
    path.write_bytes(b"\x01\xda" + bytes(100))
    with pytest.raises((OSError, Image.UnidentifiedImageError)):
        with Image.open(path) as image:
            image.load()


GRAY = noise(21, 33, 1)[..., 0]
RGB = noise(21, 33, 3)
RGBA = noise(21, 33, 4)
# Pillow images saved, the name they are saved under (every extension of the format), and
# the array the saved file holds.
SAVES = {
    "L": (lambda: Image.fromarray(GRAY, "L"), ".bw", GRAY),
    "RGB": (lambda: Image.fromarray(RGB, "RGB"), ".rgb", RGB),
    "RGBA": (lambda: Image.fromarray(RGBA, "RGBA"), ".rgba", RGBA),
    "1": (lambda: Image.fromarray(GRAY > 128), ".sgi",
          numpy.where(GRAY > 128, 255, 0).astype(numpy.uint8)),
    "LA": (lambda: Image.fromarray(numpy.dstack([GRAY, GRAY[::-1]]), "LA"), ".inta",
           numpy.dstack([GRAY, GRAY, GRAY, GRAY[::-1]])),
    "P": (lambda: Image.fromarray(RGB, "RGB").quantize(16), ".int",
          numpy.asarray(Image.fromarray(RGB, "RGB").quantize(16).convert("RGB"))),
}


@pytest.mark.parametrize("rle", [False, True], ids=["verbatim", "rle"])
@pytest.mark.parametrize("mode", SAVES)
def test_save_round_trips(mode, rle, tmp_path):
    make, ext, expected = SAVES[mode]
    path = tmp_path / ("out" + ext)
    options = {"rle": True} if rle else {}
    make().save(path, **options)
    memory = io.BytesIO()
    make().save(memory, format="SGI", **options)
    assert path.read_bytes() == memory.getvalue()
    assert ofsgiu.info(path)["rle"] is rle
    assert numpy.array_equal(ofsgiu.read(path), expected)
    with Image.open(path) as image:
        assert numpy.array_equal(numpy.asarray(image), expected)
    if not rle:
        # Pillow's own reader takes the verbatim files.
        with SgiImagePlugin.SgiImageFile(str(path)) as own:
            assert numpy.array_equal(numpy.asarray(own), expected)


def test_save_of_a_mode_without_sgi_form_fails_and_leaves_nothing(tmp_path):
    path = tmp_path / "out.sgi"
    with pytest.raises(OSError):
        Image.new("F", (4, 4)).save(path)
    assert not path.exists()


@pytest.mark.parametrize("rle", [False, True], ids=["verbatim", "rle"])
def test_16_bit_gray_saved_and_opened_as_i16(rle, tmp_path):
    path = tmp_path / "gray16.sgi"
    samples = (numpy.arange(21 * 33, dtype=numpy.uint32).reshape(21, 33) * 97 % 65536)
    samples = samples.astype(numpy.uint16)
    Image.fromarray(samples, "I;16").save(path, rle=rle)
    facts = ofsgiu.info(path)
    assert (facts["bits_per_sample"], facts["channels"], facts["rle"]) == (16, 1, rle)
    assert numpy.array_equal(ofsgiu.read(path), samples)
    with Image.open(path) as image:
        assert image.mode == "I;16"
        assert numpy.array_equal(numpy.asarray(image), samples)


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

