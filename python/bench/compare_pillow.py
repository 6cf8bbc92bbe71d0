#!/usr/bin/python3
"""ofsgiu against Pillow's own SGI plugin, and against sgitool, side by side in one run.

    PYTHONPATH=build/default/python /usr/bin/python3 python/bench/compare_pillow.py \
        [--sgitool build/default/bin/sgitool] [--runs 5] [--work DIR]

Reads: ofsgiu.read(path) against Pillow's Image.open(path).load() and numpy.asarray (Pillow's
own plugin, PIL.SgiImagePlugin) and against `sgitool convert IN OUT.pam`, on a 4096 x 4096
RGBA photo-like image (ImageMagick's plasma with noise, as bench/compare_imagemagick.sh makes
it) stored verbatim and run-length, and on 200 files of 256 x 256 RGB cut from it. The
run-length files end every row with a zero count, so that Pillow reads them. Writes: the same
arrays through ofsgiu.write against Pillow's save (which writes verbatim only) and `sgitool
convert IN.pam OUT.sgi`. Each cell is the median of --runs runs, the programs taking turns
run by run after a round that warms the page cache; every write goes to a new file.

Targets: ofsgiu.read at least 5 times as fast as Pillow on the large files, and at most 10 %
slower than sgitool's conversion to PAM. Last, the peak memory of one read of each large file
in a fresh process, which must stay within 1.25 times the image's bytes (the array, and no
copy of it). The exit status is 1 when a target is missed.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy
from PIL import Image, SgiImagePlugin

import ofsgiu
import ofsgiu.pillow

SIDE, TILE, TILES = 4096, 256, 200


def with_terminators(data):
    """A run-length SGI file whose rows each end with a zero count: the rows of `data`
    (written by ofsgiu, which ends a row with its last packet) with a 0 appended."""
    height = int.from_bytes(data[8:10], "big")
    channels = int.from_bytes(data[10:12], "big")
    rows = height * channels
    table = numpy.frombuffer(data, ">u4", 2 * rows, 512)
    starts, lengths = table[:rows], table[rows:]
    first = 512 + 8 * rows
    out = bytearray(data[:first])
    new_starts, new_lengths = [], []
    for start, length in zip(starts.tolist(), lengths.tolist()):
        new_starts.append(len(out))
        row = data[start:start + length]
        out += row + b"\x00"
        new_lengths.append(len(out) - new_starts[-1])
    out[512:first] = numpy.array(new_starts + new_lengths, ">u4").tobytes()
    return bytes(out)


def read_pam(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2])
    width, height, depth = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH"))
    return numpy.frombuffer(data, numpy.uint8, width * height * depth, end).reshape(
        height, width, depth)


def make_inputs(work):
    photo = os.path.join(work, "photo.pam")
    if not os.path.isfile(photo):
        subprocess.run(
            ["convert", "-seed", "7", "-size", "%dx%d" % (SIDE, SIDE),
             "plasma:steelblue-orange", "-blur", "0x2", "-attenuate", "0.3", "+noise",
             "Gaussian", "(", "-size", "%dx%d" % (SIDE, SIDE), "gradient:white-gray30", ")",
             "-alpha", "off", "-compose", "CopyOpacity", "-composite", "-depth", "8", photo],
            check=True)
    image = read_pam(photo)
    assert image.shape == (SIDE, SIDE, 4), image.shape
    files = {"verbatim": os.path.join(work, "large-verbatim.sgi"),
             "rle": os.path.join(work, "large-rle.sgi")}
    ofsgiu.write(files["verbatim"], image)
    encoded = []

    class Sink:
        def write(self, b):
            encoded.append(bytes(b))

    ofsgiu.write(Sink(), image, rle=True)
    with open(files["rle"], "wb") as f:
        f.write(with_terminators(b"".join(encoded)))
    tiles = {"verbatim": [], "rle": []}
    os.makedirs(os.path.join(work, "tiles"), exist_ok=True)
    per_row = SIDE // TILE
    for i in range(TILES):
        y, x = divmod(i, per_row)
        tile = numpy.ascontiguousarray(image[y * TILE:(y + 1) * TILE, x * TILE:(x + 1) * TILE, :3])
        for storage in ("verbatim", "rle"):
            path = os.path.join(work, "tiles", "%03d-%s.sgi" % (i, storage))
            encoded.clear()
            ofsgiu.write(Sink(), tile, rle=storage == "rle")
            data = b"".join(encoded)
            with open(path, "wb") as f:
                f.write(with_terminators(data) if storage == "rle" else data)
            tiles[storage].append(path)
    return photo, image, files, tiles


def pillow_read(path):
    with SgiImagePlugin.SgiImageFile(path) as image:
        image.load()
        return numpy.asarray(image)


def plugin_read(path):
    with ofsgiu.pillow.OfsgiuImageFile(path) as image:
        image.load()
        return numpy.asarray(image)


def pillow_write(path, array):
    Image.fromarray(array).save(path, format="SGI")


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def medians(candidates, runs, clear=None):
    """Median seconds of each (name, call) after a warm-up round, taking turns run by run;
    clear(), when given, runs before each call outside the timed span (removes outputs)."""
    times = {name: [] for name, _ in candidates}
    for _ in range(runs + 1):
        for name, call in candidates:
            if clear:
                clear()
            times[name].append(timed(call))
    return {name: statistics.median(t[1:]) for name, t in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sgitool", default=os.path.join(
        os.path.dirname(__file__), "..", "..", "build", "default", "bin", "sgitool"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", help="scratch folder (photo.pam there is reused)")
    options = parser.parse_args()
    work = options.work or tempfile.mkdtemp(prefix="ofsgiu-bench-")
    os.makedirs(work, exist_ok=True)
    tool = os.path.abspath(options.sgitool)
    photo, image, files, tiles = make_inputs(work)
    for path in files.values():
        assert numpy.array_equal(pillow_read(path), image)  # Pillow reads them, and right
        assert numpy.array_equal(ofsgiu.read(path), image)
    out = os.path.join(work, "out")

    def clear():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    def fresh(name):
        return os.path.join(out, name)

    def sgitool(source, target):
        subprocess.run([tool, "convert", source, fresh(target)], check=True)

    missed = []
    print("| case | ofsgiu (s) | Pillow (s) | Pillow / ofsgiu | via plugin (s) | "
          "sgitool (s) | ofsgiu / sgitool |")
    print("|---|---|---|---|---|---|---|")

    def row(case, t, pillow=None, plugin=None, tool_time=None, target=True):
        speedup = pillow / t if pillow else None
        to_tool = t / tool_time if tool_time else None
        cells = [case, "%.4f" % t, "%.4f" % pillow if pillow else "n/a",
                 "%.1fx" % speedup if speedup else "n/a",
                 "%.4f" % plugin if plugin else "n/a",
                 "%.4f" % tool_time if tool_time else "n/a",
                 "%.2f" % to_tool if to_tool else "n/a"]
        print("| " + " | ".join(cells) + " |", flush=True)
        if target and speedup is not None and speedup < 5:
            missed.append("%s: %.1fx faster than Pillow, below 5x" % (case, speedup))
        if target and to_tool is not None and to_tool > 1.10:
            missed.append("%s: %.2f of sgitool's time, above 1.10" % (case, to_tool))

    for storage, path in files.items():
        m = medians([("ofsgiu", lambda: ofsgiu.read(path)),
                     ("pillow", lambda: pillow_read(path)),
                     ("plugin", lambda: plugin_read(path)),
                     ("sgitool", lambda: sgitool(path, "large.pam"))], options.runs, clear)
        row("read 4096² RGBA %s" % storage, m["ofsgiu"], m["pillow"], m["plugin"], m["sgitool"])
    for storage, paths in tiles.items():
        m = medians([("ofsgiu", lambda: [ofsgiu.read(p) for p in paths]),
                     ("pillow", lambda: [pillow_read(p) for p in paths]),
                     ("plugin", lambda: [plugin_read(p) for p in paths])], options.runs)
        row("read 200 x 256² RGB %s" % storage, m["ofsgiu"], m["pillow"], m["plugin"],
            target=False)

    for storage in ("verbatim", "rle"):
        rle = storage == "rle"
        candidates = [("ofsgiu", lambda: ofsgiu.write(fresh("w.sgi"), image, rle=rle)),
                      ("plugin", lambda: Image.fromarray(image).save(fresh("p.sgi"), rle=rle)),
                      ("sgitool", lambda: subprocess.run(
                          [tool, "convert", *(["--rle"] if rle else []), photo, fresh("t.sgi")],
                          check=True))]
        if not rle:
            candidates.append(("pillow", lambda: pillow_write(fresh("q.sgi"), image)))
        m = medians(candidates, options.runs, clear)
        row("write 4096² RGBA %s" % storage, m["ofsgiu"], m.get("pillow"), m["plugin"],
            m["sgitool"], target=False)
    small = [ofsgiu.read(p) for p in tiles["verbatim"]]
    for storage in ("verbatim", "rle"):
        rle = storage == "rle"
        names = [os.path.join(out, "%03d.sgi" % i) for i in range(len(small))]

        def ours():
            for name, array in zip(names, small):
                ofsgiu.write(name, array, rle=rle)

        def theirs():
            for name, array in zip(names, small):
                pillow_write(name, array)

        candidates = [("ofsgiu", ours)] + ([] if rle else [("pillow", theirs)])
        m = medians(candidates, options.runs, clear)
        row("write 200 x 256² RGB %s" % storage, m["ofsgiu"], m.get("pillow"), target=False)

    # The memory a read takes beyond the interpreter's, in a fresh process: the array's
    # bytes and little more, since nothing is copied after the decode.
    for storage, path in files.items():
        # VmHWM, the process's own peak (ru_maxrss would carry this process's over exec).
        probe = ("import sys, ofsgiu\n"
                 "def peak():\n"
                 "    return int(next(l for l in open('/proc/self/status')\n"
                 "                    if l.startswith('VmHWM')).split()[1])\n"
                 "before = peak()\n"
                 "pixels = ofsgiu.read(sys.argv[1])\n"
                 "print(peak() - before)")
        grown = int(subprocess.run([sys.executable, "-c", probe, path], capture_output=True,
                                   text=True, check=True).stdout) / 1024
        print("peak memory of ofsgiu.read, %s: %.1f MiB for an image of %.1f MiB"
              % (storage, grown, image.nbytes / 2**20))
        if grown > 1.25 * image.nbytes / 2**20:
            missed.append("read %s: %.1f MiB at the peak" % (storage, grown))

    if not options.work:
        shutil.rmtree(work)
    for message in missed:
        print("target missed: " + message, file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
