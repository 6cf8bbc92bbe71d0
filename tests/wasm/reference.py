#!/usr/bin/env python3
"""libofsgiu's answers for SGI files, for the package's tests to compare with: for each FILE,
OUT/NAME.json ({"width", "height", "channels", "bits", "imageName", "rle"} or {"message",
"code"}) and OUT/NAME.raw (the samples as stored, rows from the top, 16-bit ones little-endian) and
OUT/NAME.raw8 (the same at 8 bits, as the library reduces 16),
NAME being FILE's index in the list. Each file is read from its bytes, as the package reads them.

Usage: reference.py --python-dir DIR --out OUT FILE...   (DIR: the build's python folder)
"""

import argparse
import json
import os
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    sys.path.insert(0, args.python_dir)
    import numpy
    import ofsgiu

    for index, path in enumerate(args.files):
        with open(path, "rb") as f:
            data = f.read()
        try:
            facts = ofsgiu.info(data)
            pixels = ofsgiu.read(data, channels="stored")
            pixels8 = ofsgiu.read(data, channels="stored", depth=8)
        except ofsgiu.Error as e:
            answer = {"message": e.message, "code": e.code}
        else:
            answer = {"width": facts["width"], "height": facts["height"],
                      "channels": facts["channels"], "bits": facts["bits_per_sample"],
                      "imageName": facts["image_name"], "rle": facts["rle"]}
            with open(os.path.join(args.out, "%d.raw" % index), "wb") as f:
                f.write(numpy.ascontiguousarray(pixels).astype(pixels.dtype.newbyteorder("<"))
                        .tobytes())
            with open(os.path.join(args.out, "%d.raw8" % index), "wb") as f:
                f.write(numpy.ascontiguousarray(pixels8).tobytes())
        with open(os.path.join(args.out, "%d.json" % index), "w") as f:
            json.dump(answer, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
