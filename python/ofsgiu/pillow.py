"""Pillow opens and saves SGI files through ofsgiu.

    import ofsgiu.pillow
    from PIL import Image
    image = Image.open("photo.rgb")             # any SGI file ofsgiu reads
    image.save("copy.sgi")                      # verbatim, 8 bits a sample
    image.save("copy.rgb", rle=True, bpc=2)     # run-length, 16 bits a sample

Importing this module replaces Pillow's own SGI opener and saver (format "SGI") for the
extensions .sgi, .rgb, .rgba, .bw, .int and .inta and for every file that starts with the SGI
magic number 0x01DA, whatever its name. It then reads every file ofsgiu reads, among them
run-length files whose rows end without a zero count and files of 2 channels, which Pillow
itself refuses.

Opening reads the very file Pillow opened, through its descriptor, when the image is loaded
(a name replaced meanwhile changes nothing); a stream without a descriptor is told from its
first 512 bytes and read whole only when loaded. Gray files open as "L", 16-bit gray files
as "I;16" (every bit kept), RGB files as "RGB", and files of 2 channels (gray and alpha)
and of 4 or more as "RGBA" (a 2-channel file's gray copied to R, G and B).
``image.draft("LA", None)`` before the pixels are loaded asks for a 2-channel file's own
channels: it then opens as "LA" (other files keep their mode). Pillow has no 16-bit modes
of more than one channel, so 16-bit files of more than one channel open at 8 bits per
sample, each sample v rounded to (v * 255 + 32767) // 65535.
``image.info`` holds "rle" (the file's storage) and "image_name" (the header's name);
``image.get_format_mimetype()`` is "image/rgb" for files of 3 channels and "image/sgi" for
the others, as Pillow gives them.

Saving, mode by mode (the file's channels, at 8 bits a sample unless ``bpc=2``):

    "1"                      1 channel, black 0 and white 255
    "L"                      1 channel
    "LA"                     2 channels, gray and alpha
    "P"                      3 channels, the palette's RGB; 4 (RGBA) when it has transparency
    "PA"                     4 channels, the palette's RGB and the alpha
    "RGB"                    3 channels
    "RGBA"                   4 channels
    "I;16", "I;16L", "I;16B" 1 channel at 16 bits a sample unless ``bpc=1``
    "I", "F", "CMYK" and every other mode raise ``ValueError``, as Pillow's saver does.

Save options: ``rle=True`` writes run-length storage, whose rows end with a packet of no
samples as other readers need (default verbatim). ``bpc=2`` writes 16-bit samples, an 8-bit
sample v becoming v * 257; ``bpc=1`` writes 8-bit samples, a 16-bit v becoming (v * 255 +
32767) // 65535. Any other value of either raises ``ValueError``; options the saver does not
know are ignored, as Pillow ignores them. A file object saved to is flushed and left open,
at the end of what was written.
"""

import operator
import os
import stat

import numpy
from PIL import Image, ImageFile
# Pillow's plugin registers itself on import; imported first, so that ours replaces it and
# a later Image.init() does not put it back.
from PIL import SgiImagePlugin  # noqa: F401

import ofsgiu

FORMAT = "SGI"
EXTENSIONS = [".sgi", ".rgb", ".rgba", ".bw", ".int", ".inta"]
MAGIC = b"\x01\xda"
# What is read of a stream to tell an SGI file: its header.
HEADER_SIZE = 512

# The channels ofsgiu.read is asked for, by the mode an image opens in.
_READ_CHANNELS = {"L": 1, "I;16": 1, "LA": "stored", "RGB": 3, "RGBA": 4}
# Pillow can lend these modes the array's memory; RGB it stores 4 bytes a pixel.
_SHARED_MODES = ("L", "RGBA")

# The mode whose samples the file holds, by the mode of the image saved.
_SAVED_AS = {"1": "L", "L": "L", "LA": "LA", "P": "RGB", "PA": "RGBA", "RGB": "RGB",
             "RGBA": "RGBA", "I;16": "I;16", "I;16L": "I;16", "I;16B": "I;16"}


def _accept(prefix):
    return prefix[:2] == MAGIC


class OfsgiuImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "SGI image (ofsgiu)"

    def _open(self):
        # The file Pillow opened is read through its descriptor, by position, at open and at
        # load: never reopened by name, which may by then name another file. A stream without
        # one is probed by its header alone, and read whole only when loaded.
        descriptor = self._descriptor()
        if descriptor is not None:
            probe = descriptor
        else:
            self.fp.seek(0)
            probe = self.fp.read(HEADER_SIZE)
        try:
            facts = ofsgiu.info(probe)
        except ofsgiu.Error as error:
            if error.code == ofsgiu.ERR_NOT_SGI:
                raise SyntaxError(str(error)) from error
            raise
        channels = facts["channels"]
        if channels == 1:
            self.mode = "I;16" if facts["bits_per_sample"] == 16 else "L"
        else:
            self.mode = "RGB" if channels == 3 else "RGBA"
        self.custom_mimetype = "image/rgb" if channels == 3 else "image/sgi"
        self._size = (facts["width"], facts["height"])
        self.info["rle"] = facts["rle"]
        self.info["image_name"] = facts["image_name"]
        self.tile = []
        self._ofsgiu_pending = True
        self._ofsgiu_channels = channels

    def _descriptor(self):
        """The descriptor of the regular file self.fp reads, or None (a stream in memory, a
        file object closed since)."""
        try:
            fd = self.fp.fileno()
            regular = stat.S_ISREG(os.fstat(fd).st_mode)
        except (AttributeError, OSError, ValueError):
            return None
        return ofsgiu._Descriptor(fd) if regular else None

    def _source(self):
        descriptor = self._descriptor()
        if descriptor is not None:
            return descriptor
        self.fp.seek(0)
        return self.fp.read()

    def draft(self, mode, size):
        # Pillow's way to ask a loader for a mode before it loads: a file of gray and alpha
        # gives its own two channels as "LA", or goes back to "RGBA".
        if not getattr(self, "_ofsgiu_pending", False) or self._ofsgiu_channels != 2:
            return None
        if mode not in ("LA", "RGBA") or mode == self.mode:
            return None
        self.mode = mode
        return self.mode, (0, 0) + self.size

    def load(self):
        if getattr(self, "_ofsgiu_pending", False):
            wide = self.mode == "I;16"
            pixels = ofsgiu.read(self._source(), channels=_READ_CHANNELS[self.mode],
                                 depth=None if wide else 8)
            if wide:
                # "I;16" is little-endian whatever the machine's order.
                self.im = Image.frombuffer(self.mode, self.size, pixels.astype("<u2"), "raw",
                                           self.mode, 0, 1).im
            elif self.mode in _SHARED_MODES:
                # The array is this image's alone: Pillow keeps its pixels there, and may
                # write to them.
                self.im = Image.frombuffer(self.mode, self.size, pixels, "raw", self.mode, 0,
                                           1).im
            else:
                self.im = Image.core.new(self.mode, self.size)
                self.frombytes(pixels)
            self.readonly = 0
            self._ofsgiu_pending = False
            if self._exclusive_fp and self._close_exclusive_fp_after_loading:
                self.fp.close()
            self.fp = None
        return super().load()


def _save_options(options):
    """(rle, bytes per sample or None for the mode's own) from Image.save's options."""
    rle = options.get("rle", False)
    if rle not in (False, True):
        raise ValueError("the SGI save option rle must be True or False, not %r" % (rle,))
    bpc = options.get("bpc")
    if "bpc" in options:
        try:
            bpc = operator.index(bpc)
        except TypeError:
            bpc = None
        if bpc not in (1, 2):
            raise ValueError("the SGI save option bpc must be 1 or 2 (bytes a sample), not %r"
                             % (options["bpc"],))
    return bool(rle), bpc


def _save(image, fp, filename):
    rle, bpc = _save_options(getattr(image, "encoderinfo", {}))
    mode = image.mode
    if mode not in _SAVED_AS:
        raise ValueError("cannot write mode %s as SGI" % mode)
    saved_as = _SAVED_AS[mode]
    if mode == "P" and "transparency" in image.info:
        saved_as = "RGBA"
    if saved_as != mode and saved_as != "I;16":
        image = image.convert(saved_as)
    pixels = numpy.asarray(image)
    if saved_as == "I;16":
        pixels = pixels.astype(numpy.uint16)  # in the machine's order
        if bpc == 1:
            wide = pixels.astype(numpy.uint32)
            pixels = ((wide * 255 + 32767) // 65535).astype(numpy.uint8)
    elif bpc == 2:
        pixels = pixels.astype(numpy.uint16) * numpy.uint16(257)
    ofsgiu.write(fp, pixels, rle=rle)
    # As Pillow's own savers leave a file object: all written through, open.
    flush = getattr(fp, "flush", None)
    if flush is not None:
        flush()


def _register():
    # Replace the entry of Pillow's plugin where it stands in the list of formats.
    if FORMAT in Image.ID:
        Image.OPEN[FORMAT] = (OfsgiuImageFile, _accept)
    else:
        Image.register_open(FORMAT, OfsgiuImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extensions(FORMAT, EXTENSIONS)
    Image.register_mime(FORMAT, "image/sgi")


_register()
