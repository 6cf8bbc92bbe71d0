"""Pillow opens and saves SGI files through ofsgiu.

    import ofsgiu.pillow
    from PIL import Image
    image = Image.open("photo.rgb")             # any SGI file ofsgiu reads
    image.save("copy.sgi")                      # verbatim
    image.save("copy.rgb", rle=True)            # run-length

Importing this module replaces Pillow's own SGI opener and saver (format "SGI") for the
extensions .sgi, .rgb, .rgba, .bw, .int and .inta and for every file that starts with the SGI
magic number 0x01DA, whatever its name. It then reads every file ofsgiu reads, among them
run-length files whose rows end without a zero count and files of 2 channels, which Pillow
itself refuses.

Modes: gray files open as "L", 16-bit gray files as "I;16" (every bit kept), RGB files as
"RGB", and files of 2 channels (gray and alpha) and of 4 or more as "RGBA" (a 2-channel
file's gray copied to R, G and B). Pillow has no 16-bit RGB or RGBA modes, so 16-bit files of
more than one channel open at 8 bits per sample, each sample v rounded to
(v * 255 + 32767) // 65535. ``image.info`` holds "rle" (the file's storage) and "image_name"
(the header's name).

Saving writes "L", "RGB" and "RGBA" as 8-bit files and "I;16" as a 16-bit gray file; "1" is
saved as "L", "LA" and "PA" as "RGBA", "P" as "RGB" (or "RGBA" when it has transparency);
other modes raise ``OSError``. The save option ``rle=True`` writes run-length storage, whose
rows end with a packet of no samples as other readers need.
"""

import numpy
from PIL import Image, ImageFile
# Pillow's plugin registers itself on import; imported first, so that ours replaces it and
# a later Image.init() does not put it back.
from PIL import SgiImagePlugin  # noqa: F401

import ofsgiu

FORMAT = "SGI"
EXTENSIONS = [".sgi", ".rgb", ".rgba", ".bw", ".int", ".inta"]
MAGIC = b"\x01\xda"

_MODE_CHANNELS = {"L": 1, "I;16": 1, "RGB": 3, "RGBA": 4}
# Pillow can lend these modes the array's memory; RGB it stores 4 bytes a pixel.
_SHARED_MODES = ("L", "RGBA")


def _accept(prefix):
    return prefix[:2] == MAGIC


class OfsgiuImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "SGI image (ofsgiu)"

    def _open(self):
        # A file name given to Image.open is read by the library itself; a file object is
        # read whole, once, and decoded from memory.
        if self.filename:
            source = self.filename
        else:
            self.fp.seek(0)
            source = self.fp.read()
        try:
            facts = ofsgiu.info(source)
        except ofsgiu.Error as error:
            if error.code == ofsgiu.ERR_NOT_SGI:
                raise SyntaxError(str(error)) from error
            raise
        if facts["channels"] == 1:
            self.mode = "I;16" if facts["bits_per_sample"] == 16 else "L"
        else:
            self.mode = "RGB" if facts["channels"] == 3 else "RGBA"
        self._size = (facts["width"], facts["height"])
        self.info["rle"] = facts["rle"]
        self.info["image_name"] = facts["image_name"]
        self.tile = []
        self._ofsgiu_source = source

    def load(self):
        source = getattr(self, "_ofsgiu_source", None)
        if source is not None:
            wide = self.mode == "I;16"
            pixels = ofsgiu.read(source, channels=_MODE_CHANNELS[self.mode],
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
            self._ofsgiu_source = None
            if self._exclusive_fp and self._close_exclusive_fp_after_loading:
                self.fp.close()
            self.fp = None
        return super().load()


def _save(image, fp, filename):
    rle = bool(getattr(image, "encoderinfo", {}).get("rle", False))
    mode = image.mode
    if mode == "1":
        image = image.convert("L")
    elif mode in ("LA", "PA") or (mode == "P" and "transparency" in image.info):
        image = image.convert("RGBA")
    elif mode == "P":
        image = image.convert("RGB")
    elif mode not in _MODE_CHANNELS:
        raise OSError("cannot write mode %s as SGI" % mode)
    pixels = numpy.asarray(image)
    if mode == "I;16":
        pixels = pixels.astype(numpy.uint16)  # in the machine's order
    ofsgiu.write(fp, pixels, rle=rle)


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
