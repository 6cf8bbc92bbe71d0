"""SGI images (.sgi, .rgb, .rgba, .bw, .int) as NumPy arrays, through libofsgiu.

    import ofsgiu
    pixels = ofsgiu.read("photo.rgb")          # numpy.uint8, (height, width[, channels])
    ofsgiu.write("copy.sgi", pixels, rle=True)
    ofsgiu.info("photo.rgb")["channels"]

Images are arrays of 8-bit samples, rows from the top of the image: ``(height, width)`` for
gray, ``(height, width, 3)`` for RGB and ``(height, width, 4)`` for RGBA. Every verbatim and
run-length file is read, of 8 or 16 bits per sample and any number of channels; 16-bit files
give 8-bit samples (the high byte of each sample). Files of 2 channels (gray and alpha) come
as RGBA with R = G = B, files of 5 or more channels as their first four.

Sources are file names (``str`` or ``os.PathLike``), bytes-like objects holding a whole file
(``bytes``, ``bytearray``, ``memoryview``, ``mmap``) or binary file objects, read from their
position to their end. Targets are file names or binary file objects. The GIL is released
while the library reads or writes, so threads read and write files in parallel.

Failures raise ``ofsgiu.Error``, an ``OSError`` carrying the library's message. ``import
ofsgiu.pillow`` makes Pillow open and save SGI files through this package.
"""

import os

import numpy

from ._error import Error
from . import _ofsgiu
from ._ofsgiu import (ERR_ARGUMENT, ERR_CREATE, ERR_MODULE, ERR_NOT_SGI, ERR_NO_MEMORY,
                      ERR_OPEN, ERR_STOPPED, ERR_TOO_LARGE, ERR_TRUNCATED, ERR_UNSUPPORTED,
                      ERR_WRITE)

__version__ = _ofsgiu.version()  # the build's, as setup.py takes it from pkg-config

__all__ = ["read", "write", "info", "Error", "library_version"] + [
    name for name in dir(_ofsgiu) if name.startswith("ERR_")]

# SGI stores its width and height in 16 bits.
MAX_SIZE = 65535


def library_version():
    """The version of libofsgiu in use, "MAJOR.MINOR.PATCH"."""
    return _ofsgiu.version()


def _path(source):
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if isinstance(path, str):
            path = os.fsencode(path)
        if b"\0" in path:
            raise ValueError("embedded null byte in file name %r" % (path,))
        return path
    return None


def _contents(source, what):
    """The bytes-like object to read from a source that is not a file name."""
    try:
        view = memoryview(source)
    except TypeError:
        view = None
    if view is not None:
        if not view.c_contiguous:
            raise ValueError("%s: a bytes-like object must be contiguous" % what)
        return source
    read = getattr(source, "read", None)
    if read is None:
        raise TypeError("%s: expected a file name, a bytes-like object or a binary file object, "
                        "not %s" % (what, type(source).__name__))
    data = read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError("%s: the file object must be opened in binary mode" % what)
    return data


def _channels(channels):
    if channels is None:
        return 0
    if channels not in (1, 3, 4):
        raise ValueError("channels must be 1, 3 or 4 (or None for the file's own), not %r"
                         % (channels,))
    return int(channels)


def read(source, channels=None):
    """Read a whole SGI image into a new ``numpy.uint8`` array.

    ``source`` is a file name (``str`` or ``os.PathLike``), a bytes-like object holding the
    whole file, or a binary file object (read from its position to its end). Returns an array
    of shape ``(height, width)`` for a gray file and ``(height, width, channels)`` otherwise,
    rows from the top of the image. 16-bit files give 8-bit samples, the high byte of each.
    Files of 2 channels give RGBA (gray copied to R, G and B); files of 5 or more channels,
    their first four.

    ``channels`` (1, 3 or 4) asks for that many channels whatever the file holds: gray is
    copied to R, G and B; RGB becomes gray as (299 R + 587 G + 114 B + 500) // 1000; alpha is
    dropped, or added as 255.

    The array owns the pixels the library decoded: nothing is copied after the decode.
    Raises ``ofsgiu.Error`` (an ``OSError``) when the file cannot be opened or is not a
    readable SGI file, with the library's message.
    """
    wanted = _channels(channels)
    path = _path(source)
    if path is not None:
        return _ofsgiu.read_file(path, wanted)
    return _ofsgiu.read_memory(_contents(source, "read"), wanted)


def info(source):
    """The header's facts, without decoding pixels.

    ``source`` is as for ``read``. Returns a dict: ``width``, ``height``, ``channels`` (the
    file's ZSIZE, which may be 2 or more than 4), ``bits_per_sample`` (8 or 16), ``rle`` (True
    for run-length storage), ``storage`` (``"verbatim"`` or ``"run-length"``), ``image_name``
    (the header's name up to its first zero byte; bytes that are not UTF-8 become U+FFFD),
    ``pix_min``, ``pix_max`` and ``file_size`` (bytes in the file or the buffer); and as the
    codec's probe reports them, ``bits_per_pixel`` (the depth it loads at: 8 per channel, at
    most 32), ``image_size`` (bytes at that depth, rows padded to 4 bytes) and ``compression``
    (``"None"`` or ``"Run Length"``).
    """
    path = _path(source)
    if path is not None:
        return _ofsgiu.info_file(path)
    return _ofsgiu.info_memory(_contents(source, "info"))


def _checked_image(array):
    if not isinstance(array, numpy.ndarray):
        raise ValueError("the image must be a numpy.ndarray, not %s" % type(array).__name__)
    if array.dtype != numpy.uint8:
        raise ValueError("the image must have dtype uint8, not %s (SGI files written here hold "
                         "8-bit samples)" % array.dtype)
    if array.ndim not in (2, 3) or (array.ndim == 3 and array.shape[2] not in (1, 3, 4)):
        raise ValueError("the image must have shape (height, width) or (height, width, 1, 3 or "
                         "4), not %s" % (array.shape,))
    height, width = array.shape[:2]
    if not (1 <= width <= MAX_SIZE and 1 <= height <= MAX_SIZE):
        raise ValueError("SGI images have 1 to %d rows and columns, not %d x %d"
                         % (MAX_SIZE, width, height))
    if not array.flags.c_contiguous:
        raise ValueError("the image must be C-contiguous (numpy.ascontiguousarray makes such a "
                         "copy)")
    return array


def write(target, array, rle=False):
    """Write an array as an SGI file of 8-bit samples.

    ``array`` is a C-contiguous ``numpy.uint8`` array of shape ``(height, width)`` (gray) or
    ``(height, width, channels)`` with 1 (gray), 3 (RGB) or 4 (RGBA) channels, rows from the
    top, at most 65535 rows and columns; anything else raises ``ValueError``. ``rle=True``
    writes run-length storage, else verbatim, which every SGI reader takes. Run-length rows
    end with their last packet, with no terminating zero count: some readers (Pillow 9's own
    SGI plugin, netpbm) refuse such rows.

    ``target`` is a file name (``str`` or ``os.PathLike``), written to a temporary file beside
    it and moved over it once complete (a replaced file keeps its mode), or a binary file
    object, which gets the whole file by one ``write`` call. Raises ``ofsgiu.Error`` when the
    file cannot be written, with the library's message.
    """
    image = _checked_image(array)
    path = _path(target)
    if path is not None:
        _ofsgiu.write_file(path, image, bool(rle))
        return
    write_bytes = getattr(target, "write", None)
    if write_bytes is None:
        raise TypeError("write: expected a file name or a binary file object, not %s"
                        % type(target).__name__)
    view = memoryview(_ofsgiu.write_memory(image, bool(rle)))
    # A raw file object may take part of the bytes; buffered ones take all.
    while view:
        written = write_bytes(view)
        if written is None or written >= len(view):
            break
        view = view[written:]
