#!/usr/bin/python3
"""Times the plug-ins' reads of only the rows they need, side by side: wall
time and peak resident memory of whole programs, each way once a round, the
ways in a new random order every round.

    bench/compare_rows.py [--rounds N] [--before REV] [--work DIR] [BUILD]

BUILD (default build/default) holds the plug-ins; REV (default where HEAD
left main) is the revision whose libvips module and gdk-pixbuf loader are
"before", built here from that revision's sources against BUILD's
libofsgiu. Every group has a control: a copy of BUILD's plug-in elsewhere
on disk, which should time as BUILD's does.

  vipsthumbnail  an 8192 x 8192 RGB run-length file (photo-like) to 128
                 pixels through our module, with the file's [shrink=32],
                 through the module before, and through libvips' ImageMagick
                 loader (our module not on libvips' module path)
  vips copy      the same file to a .v file, our module now and before
  thumbnailer    gdk-pixbuf-thumbnailer -s 64 of a 1 MiB run-length file of
                 32768 x 32768 RGBA, our loader now and before
"""
import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def measure(argv, env):
    """Wall seconds and peak resident KiB of one run; fails on a non-zero exit."""
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"failed ({child.returncode}): {' '.join(argv)}\n{err}")
    return seconds, usage.ru_maxrss


def pkg_flags(*packages):
    out = subprocess.run(["pkg-config", "--cflags", "--libs", *packages], check=True,
                         capture_output=True, text=True).stdout
    return out.split()


def build_old(rev, path, out, packages, build):
    """The plug-in's source at `rev`, built against BUILD's libofsgiu."""
    source = subprocess.run(["git", "-C", REPO, "show", f"{rev}:{path}"], check=True,
                            capture_output=True, text=True).stdout
    c = out + ".c"
    with open(c, "w") as f:
        f.write(source)
    lib = os.path.join(build, "bin")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", out, c,
                    f"-I{REPO}/hostlib/include", f"-L{lib}", "-lofsgiu", f"-Wl,-rpath,{lib}",
                    *pkg_flags(*packages)], check=True)


def vips_prefix(work, name, module):
    """A VIPSHOME holding only `module`, where libvips 8.14 looks for modules."""
    libdir = subprocess.run(["pkg-config", "--variable=libdir", "vips"], check=True,
                            capture_output=True, text=True).stdout.strip()
    version = subprocess.run(["pkg-config", "--modversion", "vips"], check=True,
                             capture_output=True, text=True).stdout.strip()
    series = ".".join(version.split(".")[:2])
    folder = os.path.join(work, name, os.path.basename(libdir), f"vips-modules-{series}")
    os.makedirs(folder, exist_ok=True)
    shutil.copy2(module, os.path.join(folder, "vips-sgi.so"))
    return os.path.join(work, name)


def pixbuf_cache(work, name, loader, build):
    """A loaders.cache naming `loader` where BUILD's names its own."""
    with open(os.path.join(build, "pixbuf", "loaders.cache")) as f:
        text = f.read()
    ours = os.path.join(build, "pixbuf", "loaders", "libpixbufloader-sgi.so")
    if ours not in text:
        sys.exit(f"{ours} is not in BUILD's loaders.cache")
    path = os.path.join(work, name + ".cache")
    with open(path, "w") as f:
        f.write(text.replace(ours, loader))
    return path


def make_photo(path, size=8192):
    """A photograph's statistics in RGB: smooth colour fields (a coarse random
    grid, interpolated) with mild noise, so run-length rows find short runs."""
    import numpy  # only here: the rest needs no numpy

    rng = numpy.random.default_rng(7)
    coarse = rng.uniform(30, 225, size=(size // 256 + 2, size // 256 + 2, 3))
    t = (numpy.arange(size) + 0.5) / 256
    i = t.astype(int)
    f = (t - i)[:, None]
    rows = coarse[i] * (1 - f[:, :, None]) + coarse[i + 1] * f[:, :, None]  # along y
    with open(path, "wb") as out:
        out.write(f"P7\nWIDTH {size}\nHEIGHT {size}\nDEPTH 3\nMAXVAL 255\n"
                  f"TUPLTYPE RGB\nENDHDR\n".encode())
        for y in range(0, size, 512):  # a band at a time
            band = rows[y:y + 512]
            image = band[:, i] * (1 - f[None, :, :]) + band[:, i + 1] * f[None, :, :]
            image += rng.normal(0, 2.0, size=image.shape)
            out.write(numpy.clip(image, 0, 255).astype(numpy.uint8).tobytes())


def make_bomb(path, size=32768):
    """Run-length RGBA whose rows all share two rows of runs."""
    channels = 4
    header = bytearray(512)
    header[0:4] = b"\x01\xda\x01\x01"
    struct.pack_into(">HHHH", header, 4, 3, size, size, channels)
    header[19] = 255
    entries = size * channels
    base = 512 + 8 * entries
    data = bytearray()
    rows = []
    for c in range(channels):
        for value in (40 + c, 200 - c):
            start = base + len(data)
            left = size
            while left:
                n = min(left, 127)
                data += bytes([n, value])
                left -= n
            data.append(0)
            rows.append((start, base + len(data) - start))
    starts = bytearray(4 * entries)
    lengths = bytearray(4 * entries)
    for c in range(channels):
        for y in range(size):
            start, length = rows[2 * c + (y >= size // 2)]
            struct.pack_into(">I", starts, 4 * (c * size + y), start)
            struct.pack_into(">I", lengths, 4 * (c * size + y), length)
    with open(path, "wb") as f:
        f.write(header + starts + lengths + data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--before", default=None)
    parser.add_argument("--work", default="/tmp/sgi-rows-bench")
    parser.add_argument("--make-photo", help=argparse.SUPPRESS)
    parser.add_argument("build", nargs="?", default=os.path.join(REPO, "build", "default"))
    args = parser.parse_args()
    if args.make_photo:
        make_photo(args.make_photo)
        return
    build = os.path.abspath(args.build)
    if args.before is None:
        args.before = subprocess.run(["git", "-C", REPO, "merge-base", "HEAD", "main"], check=True,
                                     capture_output=True, text=True).stdout.strip()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    sgitool = os.path.join(build, "bin", "sgitool")

    big = os.path.join(work, "big.sgi")
    if not os.path.exists(big):
        pam = os.path.join(work, "big.pam")
        # In a process of its own: a child's peak resident size counts its
        # parent's before exec, so this process stays small.
        subprocess.run([sys.executable, __file__, "--make-photo", pam], check=True)
        subprocess.run([sgitool, "convert", "--rle", pam, big], check=True)
        os.remove(pam)
    bomb = os.path.join(work, "bomb.sgi")
    if not os.path.exists(bomb):
        make_bomb(bomb)

    new_vips = os.path.join(build, "vips", "vips-sgi.so")
    old_vips = os.path.join(work, "old-vips-sgi.so")
    build_old(args.before, "vips/vips-sgi.c", old_vips, ["vips", "gmodule-2.0"], build)
    homes = {name: vips_prefix(work, name, module) for name, module in
             [("now", new_vips), ("control", new_vips), ("before", old_vips)]}
    new_loader = os.path.join(build, "pixbuf", "loaders", "libpixbufloader-sgi.so")
    control_loader = os.path.join(work, "control-libpixbufloader-sgi.so")
    shutil.copy2(new_loader, control_loader)
    old_loader = os.path.join(work, "old-libpixbufloader-sgi.so")
    build_old(args.before, "pixbuf/io-sgi.c", old_loader, ["gdk-pixbuf-2.0", "gmodule-2.0"], build)
    caches = {name: pixbuf_cache(work, name, loader, build) for name, loader in
              [("now", new_loader), ("control", control_loader), ("before", old_loader)]}

    base = dict(os.environ)
    base.pop("VIPSHOME", None)
    thumb = os.path.join(work, "thumb.png")
    copy = os.path.join(work, "copy.v")
    png = os.path.join(work, "bomb.png")

    def vips_env(name):
        return dict(base, VIPSHOME=homes[name])

    def pixbuf_env(name):
        return dict(base, GDK_PIXBUF_MODULE_FILE=caches[name],
                    XDG_DATA_DIRS=os.path.join(build, "pixbuf", "share") + ":/usr/share")

    groups = {
        "vipsthumbnail 8192 x 8192 RGB to 128": [
            ("our module", ["vipsthumbnail", big, "-s", "128", "-o", thumb], vips_env("now")),
            ("our module, control copy", ["vipsthumbnail", big, "-s", "128", "-o", thumb],
             vips_env("control")),
            ("our module, [shrink=32]", ["vipsthumbnail", big + "[shrink=32]", "-s", "128", "-o",
                                         thumb], vips_env("now")),
            ("our module before", ["vipsthumbnail", big, "-s", "128", "-o", thumb],
             vips_env("before")),
            ("ImageMagick (magickload)", ["vipsthumbnail", big, "-s", "128", "-o", thumb], base),
        ],
        "vips copy 8192 x 8192 RGB to .v": [
            ("our module", ["vips", "copy", big, copy], vips_env("now")),
            ("our module, control copy", ["vips", "copy", big, copy], vips_env("control")),
            ("our module before", ["vips", "copy", big, copy], vips_env("before")),
        ],
        "gdk-pixbuf-thumbnailer -s 64, 32768 x 32768 RGBA in 1 MiB": [
            ("our loader", ["gdk-pixbuf-thumbnailer", "-s", "64", bomb, png], pixbuf_env("now")),
            ("our loader, control copy", ["gdk-pixbuf-thumbnailer", "-s", "64", bomb, png],
             pixbuf_env("control")),
            ("our loader before", ["gdk-pixbuf-thumbnailer", "-s", "64", bomb, png],
             pixbuf_env("before")),
        ],
    }
    ways = [(group, name, argv, env) for group, cases in groups.items()
            for name, argv, env in cases]
    for group, name, argv, env in ways:  # a warm-up round, the files in the page cache
        measure(argv, env)
    results = {(group, name): [] for group, name, _, _ in ways}
    for _ in range(args.rounds):
        random.shuffle(ways)
        for group, name, argv, env in ways:
            results[(group, name)].append(measure(argv, env))
    for group, cases in groups.items():
        first = statistics.median(t for t, _ in results[(group, cases[0][0])])
        print(f"\n{group}")
        print(f"  {'':34} {'median s':>9} {'/ first':>8} {'peak MiB':>9}")
        for name, _, _ in cases:
            runs = results[(group, name)]
            seconds = statistics.median(t for t, _ in runs)
            peak = max(p for _, p in runs) / 1024
            print(f"  {name:34} {seconds:9.3f} {seconds / first:8.2f} {peak:9.0f}")
    print(f"\n(medians of {args.rounds} rounds, every way once a round in a new random order, "
          f"after a warm-up round; peak: the largest of the rounds; before: {args.before})")


if __name__ == "__main__":
    main()
