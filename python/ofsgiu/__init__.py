"""SGI images (.sgi, .rgb, .rgba, .bw, .int) as NumPy arrays, through libofsgiu.

    import ofsgiu
    pixels = ofsgiu.read("photo.rgb")          # numpy.uint8 or uint16, (height, width[, channels])
    ofsgiu.write("copy.sgi", pixels, rle=True) # 8 or 16 bits, as the array's dtype
    ofsgiu.info("photo.rgb")["channels"]

Images are arrays of samples, rows from the top of the image: ``(height, width)`` for gray,
``(height, width, channels)`` otherwise. Every verbatim and run-length file is read, of 8 or
16 bits per sample and any number of channels: 8-bit files give ``numpy.uint8`` arrays and
16-bit files ``numpy.uint16`` arrays (``depth=8`` asks for 8 bits, rounded). By default files
of 2 channels (gray and alpha) come as RGBA with R = G = B and files of 5 or more channels as
their first four; ``channels="stored"`` gives the channels as the file stores them.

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


class _Descriptor:
    """An open descriptor of a regular file, read by position from the file's start (the
    Pillow plugin reads the very file Pillow opened through it)."""

    def __init__(self, fd):
        self.fd = int(fd)


def _contents(source, what):
    """The bytes-like object (or descriptor) to read from a source that is not a file name."""
    if isinstance(source, _Descriptor):
        return source.fd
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
        return None
    if channels == "stored":
        return 0
    if channels not in (1, 3, 4):
        raise ValueError("channels must be 1, 3 or 4, \"stored\" or None (the file's own), not %r"
                         % (channels,))
    return int(channels)


def _depth(depth):
    if depth is None:
        return 0
    if depth != 8:
        raise ValueError("depth must be 8 or None (the file's own), not %r" % (depth,))
    return 8


def read(source, channels=None, depth=None):
    """Read a whole SGI image into a new NumPy array.

    ``source`` is a file name (``str`` or ``os.PathLike``), a bytes-like object holding the
    whole file, or a binary file object (read from its position to its end). Returns an array
    of shape ``(height, width)`` for one channel and ``(height, width, channels)`` otherwise,
    rows from the top of the image: ``numpy.uint8`` for 8-bit files, ``numpy.uint16`` for
    16-bit files. ``depth=8`` gives 8 bits whatever the file holds, 16-bit samples v becoming
    (v * 255 + 32767) // 65535.

    By default (``channels=None``) files of 1, 3 and 4 channels give them as they are, files
    of 2 channels give RGBA (gray copied to R, G and B) and files of 5 or more their first
    four. ``channels="stored"`` gives every channel as the file stores it (2 are gray and
    alpha). ``channels`` 1, 3 or 4 asks for that many channels whatever the file holds: gray
    is copied to R, G and B; RGB becomes gray as (299 R + 587 G + 114 B + 500) // 1000; alpha
    is dropped, or added as the largest sample.

    The array owns the pixels the library decoded: nothing is copied after the decode (but
    for the default view of 2 or of 5 or more channels). Raises ``ofsgiu.Error`` (an
    ``OSError``) when the file cannot be opened or is not a readable SGI file, with the
    library's message.
    """
    wanted = _channels(channels)
    bits = _depth(depth)
    path = _path(source)
    data = None if path is not None else _contents(source, "read")
    pixels = _ofsgiu.read(path, data, bits, 0 if wanted is None else wanted)
    if wanted is None and pixels.ndim == 3 and pixels.shape[2] not in (3, 4):
        if pixels.shape[2] == 2:
            gray, alpha = pixels[:, :, 0], pixels[:, :, 1]
            pixels = numpy.stack([gray, gray, gray, alpha], axis=2)
        else:
            pixels = numpy.ascontiguousarray(pixels[:, :, :4])
    return pixels


def info(source):
    """The header's facts, without decoding pixels.

    ``source`` is as for ``read``. Returns a dict: ``width``, ``height``, ``channels`` (the
    file's ZSIZE, which may be 2 or more than 4), ``bits_per_sample`` (8 or 16), ``rle`` (True
    for run-length storage), ``storage`` (``"verbatim"`` or ``"run-length"``), ``image_name``
    (the header's name up to its first zero byte; bytes that are not UTF-8 become U+FFFD),
    ``pix_min``, ``pix_max`` and ``file_size`` (bytes in the file or the buffer); and as the
    module describes the file to its hosts, ``bits_per_pixel`` (8 per channel),
    ``image_size`` (bytes at that depth, rows padded to 4 bytes) and ``compression``
    (``"None"`` or ``"Run Length"``).
    """
    path = _path(source)
    return _ofsgiu.info(path, None if path is not None else _contents(source, "info"))


def _checked_image(array):
    if not isinstance(array, numpy.ndarray):
        raise ValueError("the image must be a numpy.ndarray, not %s" % type(array).__name__)
    if array.dtype != numpy.uint8 and array.dtype != numpy.uint16:
        raise ValueError("the image must have dtype uint8 or uint16, not %s (SGI files hold 8- "
                         "or 16-bit samples)" % array.dtype)
    if array.ndim not in (2, 3) or (array.ndim == 3 and not 1 <= array.shape[2] <= MAX_SIZE):
        raise ValueError("the image must have shape (height, width) or (height, width, 1 to "
                         "%d channels), not %s" % (MAX_SIZE, array.shape))
    height, width = array.shape[:2]
    if not (1 <= width <= MAX_SIZE and 1 <= height <= MAX_SIZE):
        raise ValueError("SGI images have 1 to %d rows and columns, not %d x %d"
                         % (MAX_SIZE, width, height))
    if not array.flags.c_contiguous:
        raise ValueError("the image must be C-contiguous (numpy.ascontiguousarray makes such a "
                         "copy)")
    if array.dtype.byteorder not in ("=", "|") and array.dtype.byteorder != (
            "<" if numpy.little_endian else ">"):
        array = array.astype(array.dtype.newbyteorder("="))
    return array


def _write_all(write_bytes, data):
    """Writes all of ``data`` through a file object's write, or raises ofsgiu.Error."""
    view = memoryview(data)
    while view:
        written = write_bytes(view)
        if written is None:
            # A raw file in non-blocking mode that cannot take bytes now.
            raise Error("write: the file object took no bytes (it would block)", ERR_WRITE)
        if written <= 0:
            raise Error("write: the file object wrote no bytes", ERR_WRITE)
        view = view[written:]


def write(target, array, rle=False, name=None):
    """Write an array as an SGI file of 8- or 16-bit samples.

    ``array`` is a C-contiguous ``numpy.uint8`` array (an 8-bit file) or ``numpy.uint16``
    array (a 16-bit file) of shape ``(height, width)`` (gray) or ``(height, width,
    channels)``: 1 (gray), 2 (gray and alpha), 3 (RGB), 4 (RGBA) or more channels, stored as
    they are; rows from the top, at most 65535 rows and columns; anything else raises
    ``ValueError``. ``rle=True`` writes run-length storage, else verbatim. Every run-length
    row ends with a packet of no samples, which some readers need. PIXMIN and PIXMAX are 0
    and 255 or 65535, as other writers set them. ``name`` sets the header's image name (at
    most 79 bytes of UTF-8).

    ``target`` is a file name (``str`` or ``os.PathLike``), written to a file no one else can
    reach and moved over it once complete (a replaced file keeps its mode), or a binary file
    object, which gets the whole file: short writes are completed, and a file object that
    takes no bytes (a write returning 0, or None from a non-blocking raw file) raises
    ``ofsgiu.Error``. Raises ``ofsgiu.Error`` when the file cannot be written, with the
    library's message.
    """
    image = _checked_image(array)
    label = None if name is None else str(name)
    path = _path(target)
    if path is not None:
        _ofsgiu.write_file(path, image, bool(rle), label)
        return
    write_bytes = getattr(target, "write", None)
    if write_bytes is None:
        raise TypeError("write: expected a file name or a binary file object, not %s"
                        % type(target).__name__)
    _write_all(write_bytes, _ofsgiu.write_memory(image, bool(rle), label))
