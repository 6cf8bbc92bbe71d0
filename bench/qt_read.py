#!/usr/bin/python3
"""Reads an image with QImageReader, through PyQt6 (Qt 6) or PyQt5 (Qt 5), and prints
the seconds read() took, the image's size and format, and the image plug-ins that the
process mapped; with --digest also the MD5 of its pixels as 8-bit RGB. Qt 6's limit on the
size of an image (128 MiB) is lifted, as Qt 5 has none.

    bench/qt_read.py 6|5 FILE [--digest]

Exit status 1 when Qt cannot read the file.
"""
import hashlib
import sys
import time


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ("5", "6"):
        sys.exit(__doc__)
    if sys.argv[1] == "6":
        from PyQt6.QtCore import QCoreApplication
        from PyQt6.QtGui import QImage, QImageReader
        rgb888 = QImage.Format.Format_RGB888
        # Qt 6 refuses images over 128 MiB unless told; Qt 5 has no such limit.
        QImageReader.setAllocationLimit(0)
    else:
        from PyQt5.QtCore import QCoreApplication
        from PyQt5.QtGui import QImage, QImageReader
        rgb888 = QImage.Format_RGB888
    app = QCoreApplication(sys.argv[:1])  # noqa: F841 (plug-ins look for the application)
    reader = QImageReader(sys.argv[2])
    start = time.perf_counter()
    image = reader.read()
    seconds = time.perf_counter() - start
    if image.isNull():
        print("%s: %s" % (sys.argv[2], reader.errorString()), file=sys.stderr)
        return 1
    # Which plug-in read it: the image format plug-ins in the process.
    with open("/proc/self/maps") as maps:
        plugins = sorted({line.split()[-1] for line in maps if "/imageformats/" in line})
    fields = ["%.6f" % seconds, "%dx%d" % (image.width(), image.height()),
              getattr(image.format(), "name", str(image.format())), ",".join(plugins)]
    if len(sys.argv) == 4:
        rgb = image.convertToFormat(rgb888)
        digest = hashlib.md5()
        for y in range(rgb.height()):
            line = rgb.constScanLine(y)
            line.setsize(rgb.width() * 3)
            digest.update(bytes(line))
        fields.append(digest.hexdigest())
    print(" ".join(fields))
    return 0


if __name__ == "__main__":
    sys.exit(main())
