#!/usr/bin/python3
"""The plug-ins in their hosts, each beside the host's other way of reading the same file:

  gimp  GIMP (gimp -i -b) opening a 4096 x 4096 16-bit RGB SGI file through file-ofsgiu, and
        through GIMP's own file-sgi (8 bits); each GIMP session loads it LOADS times, and a
        session that loads nothing gives GIMP's start, which the per-load times leave out.
  vips  vipsthumbnail of an 8192 x 8192 run-length RGB SGI file through our module (sgiload),
        and through libvips' ImageMagick loader (magickload).
  qt    QImageReader reading that file in Qt 6 through our plug-in, and in Qt 5 through
        kimageformats (bench/qt_read.py, PyQt6 and PyQt5); the time of read() alone.

Every case is a process of its own. The control is a second copy of our plug-in, in a folder
of its own, timed like the first: its ratio to the first shows what the machine's noise alone
makes. All cases of a host run in each round, in a new random order every round, after a round
that warms the page cache and is not counted. The table gives each case's median time and its
ratio to our first copy (the median of the rounds' ratios), so lower is faster.

    bench/compare_plugins.py [--build DIR] [--rounds N] [--work DIR] [gimp] [vips] [qt]

The build folder (default build/default) holds the plug-ins as built; run it again after a
change to a plug-in (cmake --build, then this) to measure the new one. The inputs are made once
in the work folder (default /tmp/sgi-plugins-bench) and kept. Needs gimp, libvips-tools,
ImageMagick, python3-pyqt6, python3-pyqt5 and kimageformat-plugins (scripts/install-deps.sh
test).
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"


class Case:
    """One way of reading: ARGV run with ENV; `inner` cases print their own seconds first."""

    def __init__(self, name, argv, env=None, inner=False):
        self.name, self.argv, self.env, self.inner = name, argv, env or {}, inner
        self.times = []

    def run(self):
        env = dict(os.environ)
        for key, value in self.env.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        start = time.perf_counter()
        r = subprocess.run(self.argv, env=env, capture_output=True, timeout=900)
        seconds = time.perf_counter() - start
        if r.returncode != 0:
            said = (r.stderr or r.stdout).decode(errors="replace")[-2000:]
            sys.exit("%s failed (%d): %s" % (self.name, r.returncode, said))
        if self.inner:
            seconds = float(r.stdout.split()[0])
        return seconds, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def run_rounds(cases, rounds, rng):
    for c in cases:  # warms the page cache and every profile; not counted
        c.run()
    for _ in range(rounds):
        order = cases[:]
        rng.shuffle(order)
        for c in order:
            c.times.append(c.run()[0])


def report(title, cases, reference, rounds, per_round=None):
    """The table: each case's median and its ratio to the reference, the median of the rounds'
    ratios; `per_round(case, i)` is the time of round i (by default the process's)."""
    def value(c, i):
        return per_round(c, i) if per_round else c.times[i]

    print("\n%s (median of %d rounds, each in a new random order)" % (title, rounds))
    print("| case | median s | / %s |" % reference.name)
    print("|---|---|---|")
    for c in cases:
        seconds = statistics.median(value(c, i) for i in range(rounds))
        ratio = statistics.median(value(c, i) / value(reference, i) for i in range(rounds))
        print("| %s | %.3f | %.2f |" % (c.name, seconds, ratio))


def need(path, what):
    if not os.path.exists(path):
        sys.exit("no %s at %s (build the default preset first)" % (what, path))
    return path


def copy_plugin(source, folder, name):
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, name)
    shutil.copy2(source, target)
    return target


def make_inputs(work, sgitool):
    """photo16.sgi: 4096 x 4096 RGB at 16 bits, verbatim, a photograph's statistics (made by
    ImageMagick, which every reader here reads); graphic.sgi: 8192 x 8192 RGB at 8 bits,
    run-length, a graphic of flat runs of 16 to 256 pixels with a noisy band (written by
    sgitool from a PAM)."""
    photo = os.path.join(work, "photo16.sgi")
    if not os.path.exists(photo):
        subprocess.run(["convert", "-seed", "7", "-size", "4096x4096", "plasma:steelblue-orange",
                        "-blur", "0x2", "-attenuate", "0.3", "+noise", "Gaussian", "-depth", "16",
                        photo + ".part.sgi"], check=True)
        os.replace(photo + ".part.sgi", photo)
    graphic = os.path.join(work, "graphic.sgi")
    if not os.path.exists(graphic):
        import numpy as np
        side = 8192
        pam = os.path.join(work, "graphic.pam")
        rng = np.random.default_rng(5)
        x = np.arange(side)
        with open(pam, "wb") as f:
            f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"
                    % (side, side))
            for top in range(0, side, 512):
                y = np.arange(top, top + 512)[:, None]
                band = np.empty((512, side, 3), np.uint8)
                band[..., 0] = (x // 16 * 37 + y // 16 * 11) % 256
                band[..., 1] = (x // 64 * 5 + y // 64 * 3) % 256
                band[..., 2] = x * 255 // side // 32 * 32
                noisy = (y % 1024) < 64  # rows with no runs
                band[..., 2] = np.where(noisy, rng.integers(0, 256, (512, side)), band[..., 2])
                f.write(band.tobytes())
        subprocess.run([sgitool, "convert", "--rle", pam, graphic + ".part.sgi"], check=True)
        os.replace(graphic + ".part.sgi", graphic)
        os.remove(pam)
    return photo, graphic


def bench_gimp(args, build, photo, rng):
    plugin = need(os.path.join(build, "gimp/plug-ins/file-ofsgiu/file-ofsgiu"), "GIMP plug-in")
    system = subprocess.run(["pkg-config", "--variable=gimplibdir", "gimp-2.0"], check=True,
                            capture_output=True, text=True).stdout.strip() + "/plug-ins"
    loads = args.loads
    cases = []

    def session(name, key, procedure):
        folder = os.path.join(args.work, "gimp-" + key)
        copy_plugin(plugin, os.path.join(folder, "plug-ins", "file-ofsgiu"), "file-ofsgiu")
        profile = os.path.join(folder, "profile")
        os.makedirs(profile, exist_ok=True)
        with open(os.path.join(profile, "gimprc"), "w") as f:
            f.write('(plug-in-path "%s:%s")\n' % (os.path.join(folder, "plug-ins"), system))
        script = os.path.join(folder, "load-%s.scm" % (procedure or "nothing"))
        with open(script, "w") as f:
            if procedure:
                f.write("(define (go n)\n"
                        "  (if (> n 0)\n"
                        "      (let ((image (car (%s RUN-NONINTERACTIVE \"%s\" \"%s\"))))\n"
                        "        (gimp-message (string-append \"precision \" (number->string\n"
                        "          (car (gimp-image-get-precision image)))))\n"
                        "        (gimp-image-delete image)\n"
                        "        (go (- n 1)))))\n"
                        "(go %d)\n" % (procedure, photo, photo, loads))
            else:
                f.write('(gimp-message "started")\n')
        # The copies find libofsgiu through the library path, as every case does.
        env = {"GIMP2_DIRECTORY": profile, "HOME": folder,
               "LD_LIBRARY_PATH": os.path.join(build, "bin")}
        cases.append(Case(name, ["gimp", "-i", "-n", "-d", "-f", "-b", '(load "%s")' % script,
                                 "-b", "(gimp-quit 0)"], env))

    session("file-ofsgiu (ours)", "ours-a", "file-ofsgiu-sgi-load")
    session("file-ofsgiu (ours, second copy)", "ours-b", "file-ofsgiu-sgi-load")
    session("file-sgi (GIMP's own)", "own", "file-sgi-load")
    session("GIMP's start alone", "start", None)
    # Each loads at the depth expected of it: 16 bits (250) ours, 8 (150) GIMP's own.
    for c, precision in zip(cases, (250, 250, 150)):
        said = c.run()[1]
        if "precision %d" % precision not in said:
            sys.exit("%s did not load %s at precision %d: %s" % (c.name, photo, precision, said))
    run_rounds(cases, args.rounds, rng)
    start = cases[3]

    def one_load(c, i):
        return (c.times[i] - start.times[i]) / loads

    report("GIMP 2.10 opening %s (4096 x 4096, 16-bit RGB, verbatim): one load, the session's "
           "time less GIMP's start, over %d loads" % (os.path.basename(photo), loads),
           cases[:3], cases[0], args.rounds, one_load)
    report("the same, whole sessions", cases, cases[0], args.rounds)


def bench_vips(args, build, graphic, rng):
    module = need(os.path.join(build, "vips/vips-sgi.so"), "libvips module")
    libdir = subprocess.run(["pkg-config", "--variable=libdir", "vips"], check=True,
                            capture_output=True, text=True).stdout.strip()
    series = subprocess.run(["pkg-config", "--modversion", "vips"], check=True,
                            capture_output=True, text=True).stdout.strip().split(".")[:2]
    modules = os.path.basename(libdir) + "/vips-modules-" + ".".join(series)
    magick = need(os.path.join(libdir, "vips-modules-" + ".".join(series), "vips-magick.so"),
                  "libvips' ImageMagick module")
    cases = []
    # VIPSHOME: libvips loads the modules of that prefix alone; ImageMagick's from a prefix
    # that holds only it.
    for name, home, expect in (("sgiload (ours)", "a", "sgiload"),
                               ("sgiload (ours, second copy)", "b", "sgiload"),
                               ("magickload (ImageMagick)", "magick", "magickload")):
        prefix = os.path.join(args.work, "vips-" + home)
        if expect == "sgiload":
            copy_plugin(module, os.path.join(prefix, modules), "vips-sgi.so")
        else:
            link = os.path.join(prefix, modules, "vips-magick.so")
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if not os.path.islink(link):
                os.symlink(magick, link)
        env = {"VIPSHOME": prefix, "LD_LIBRARY_PATH": os.path.join(build, "bin")}
        loader = subprocess.run(["vipsheader", "-f", "vips-loader", graphic], capture_output=True,
                                text=True, env=dict(os.environ, **env)).stdout.strip()
        if loader != expect:
            sys.exit("%s: libvips reads %s with %r" % (name, graphic, loader))
        out = os.path.join(args.work, "thumb-%s.png" % home)
        cases.append(Case(name, ["vipsthumbnail", graphic, "-s", "256", "-o", out], env))
    run_rounds(cases, args.rounds, rng)
    report("vipsthumbnail -s 256 of %s (8192 x 8192 RGB, run-length)" % os.path.basename(graphic),
           cases, cases[0], args.rounds)


def bench_qt(args, build, graphic, rng):
    plugin = need(os.path.join(build, "imageformats/plugins/imageformats/libqsgi.so"),
                  "Qt 6 image plug-in")
    reader = os.path.join(REPO, "bench", "qt_read.py")
    cases = []
    for name, copy in (("Qt 6, libqsgi (ours)", "a"), ("Qt 6, libqsgi (ours, second copy)", "b")):
        root = os.path.join(args.work, "qt-" + copy)
        copy_plugin(plugin, os.path.join(root, "imageformats"), "libqsgi.so")
        cases.append(Case(name, [PYTHON, reader, "6", graphic], {"QT_PLUGIN_PATH": root}, True))
    cases.append(Case("Qt 5, kimageformats", [PYTHON, reader, "5", graphic],
                      {"QT_PLUGIN_PATH": None}, True))
    # Each reads the same pixels through the plug-in meant.
    digests = set()
    meant = ("qt-a/imageformats/libqsgi.so", "qt-b/imageformats/libqsgi.so", "kimg_rgb.so")
    for c, plugin_name in zip(cases, meant):
        saw = Case(c.name, c.argv + ["--digest"], c.env, True).run()[1].split()
        if plugin_name not in saw[3]:
            sys.exit("%s read %s through %s, not %s" % (c.name, graphic, saw[3], plugin_name))
        digests.add((saw[1], saw[4]))
    if len(digests) != 1:
        sys.exit("Qt 6 and Qt 5 read different pixels: %s" % digests)
    run_rounds(cases, args.rounds, rng)
    report("QImageReader::read() of %s (8192 x 8192 RGB, run-length)" % os.path.basename(graphic),
           cases, cases[0], args.rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build", "default"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--loads", type=int, default=3, help="GIMP's loads a session")
    parser.add_argument("--work", default="/tmp/sgi-plugins-bench")
    parser.add_argument("hosts", nargs="*", help="gimp, vips, qt (default: all)")
    args = parser.parse_args()
    hosts = args.hosts or ["gimp", "vips", "qt"]
    for host in hosts:
        if host not in ("gimp", "vips", "qt"):
            parser.error("no host %r: gimp, vips or qt" % host)
    build = os.path.abspath(args.build)
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    sgitool = need(os.path.join(build, "bin", "sgitool"), "sgitool")
    photo, graphic = make_inputs(args.work, sgitool)
    rng = random.Random()
    if "gimp" in hosts:
        bench_gimp(args, build, photo, rng)
    if "vips" in hosts:
        bench_vips(args, build, graphic, rng)
    if "qt" in hosts:
        bench_qt(args, build, graphic, rng)
    return 0


if __name__ == "__main__":
    sys.exit(main())
