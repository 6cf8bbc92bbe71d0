#!/usr/bin/env python3
"""GIMP 2.10 with the file-ofsgiu plug-in, run for real in batch mode.

One GIMP session (gimp -i -b, a Script-Fu script) with a private profile whose gimprc puts the
build tree's plug-in folder before the system's, so that the plug-in competes with GIMP's own
SGI plug-in as it does once installed. The session loads every case with gimp-file-load (which
picks the handler by extension, magic and priority), reports the image's precision, exports it
as PNG (a neutral format GIMP writes at the image's depth) and through the plug-in as SGI. The
tests then hold each result against libofsgiu's own reading of the same file (sgi_samples):
  - the loaded pixels (the PNG, decoded by ImageMagick) equal the library's, at the file's depth;
  - the plug-in's SGI export reads back, through libofsgiu and through ImageMagick Q16, as the
    same samples, at the image's depth, with the storage and image name asked for;
  - the export's depth follows the image's precision (8 bits, else 16); gimp-file-save picks
    the plug-in by extension, an export with the last values takes the stored storage, and a
    failed export is an error;
  - the thumbnail procedure gives the whole image and its size;
  - a file the library refuses is refused by GIMP with the library's reason, leaves no image
    behind and does not crash the plug-in, all within the session's time limit.

Usage: gimp_test.py --samples PATH --plugin-dir DIR --system-plugin-dir DIR [--corpus DIR]
Exit status 77 (CTest's skip) when gimp, xvfb-run or ImageMagick is missing.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

SKIP_EXIT = 77
SESSION_TIMEOUT = 240
ARGS = None
SESSION = None  # the one GIMP run, made by the first test that needs it

PRECISION_BITS = {150: 8, 250: 16}  # GIMP's u8 and u16 gamma precisions
EXTENSIONS = ["sgi", "rgb", "rgba", "bw", "int", "inta"]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=120, **kw)


def library_read(path, out, channels=0, depth=0):
    """libofsgiu's reading (at the file's depth, or at `depth` 8): (width, height, channels,
    bits, rle, name) and the samples, or the reason it gives for refusing the file."""
    r = run([ARGS.samples, "read", path, str(channels), out, str(depth)])
    line = r.stdout.decode("utf-8", "replace").rstrip("\n")
    if r.returncode == 1 and line.startswith("error "):
        return None, line[len("error "):]
    if r.returncode != 0:
        raise AssertionError("sgi_samples read %s: %r %r" % (path, r.stdout, r.stderr))
    fields = line.split(" ", 5)
    width, height, chans, bits, rle = (int(f) for f in fields[:5])
    if chans > 4:  # GIMP shows the first 4, as the plug-in asks the library for
        return library_read(path, out, 4, depth)
    with open(out, "rb") as f:
        data = f.read()
    return (width, height, chans, bits, rle, fields[5] if len(fields) > 5 else ""), data


def as_rgba(chans, bits, data):
    """Samples widened as ImageMagick's rgba: output gives them: gray spread, alpha opaque."""
    size = bits // 8
    full = b"\xff" * size
    px = len(data) // (chans * size)
    out = bytearray()
    for i in range(px):
        p = data[i * chans * size:(i + 1) * chans * size]
        s = [p[k * size:(k + 1) * size] for k in range(chans)]
        if chans <= 2:
            s = [s[0], s[0], s[0]] + s[1:]
        if len(s) == 3:
            s.append(full)
        out += b"".join(s)
    return bytes(out)


def without_alpha(rgba, bits):
    size = bits // 8
    return b"".join(rgba[i:i + 3 * size] for i in range(0, len(rgba), 4 * size))


def magick_rgba(path, bits):
    """The file's pixels as ImageMagick (Q16) reads them, RGBA at `bits`, big-endian."""
    r = run(["convert", path, "-depth", str(bits), "-endian", "MSB", "rgba:-"])
    if r.returncode != 0:
        raise AssertionError("ImageMagick cannot read %s: %s" % (path, r.stderr.decode()))
    return r.stdout


def first_difference(a, b):
    if len(a) != len(b):
        return "sizes %d and %d" % (len(a), len(b))
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "byte %d: %d, not %d" % (i, x, y)
    return None


# ---------------------------------------------------------------------------------------------
# Fixtures: written by libofsgiu itself, gray, gray+alpha, RGB, RGBA at 8 and 16 bits, verbatim
# and run-length, of odd widths and of more rows than one band of the plug-in, with runs (for
# run-length packets), extremes, and transparent pixels of non-zero colour.


def fixture_samples(rng, width, height, chans, bits):
    top = (1 << bits) - 1
    out = bytearray()
    for y in range(height):
        for x in range(width):
            for c in range(chans):
                if x < width // 3:  # a run
                    v = (y * 37 + c * 1000) % (top + 1)
                elif (x + y) % 11 == 0:
                    v = top if c % 2 else 0
                else:
                    v = rng.randrange(top + 1)
                if chans in (2, 4) and c == chans - 1 and x % 7 == 3:
                    v = 0  # transparent, colour kept
                out += v.to_bytes(bits // 8, "big")
    return bytes(out)


class Case:
    def __init__(self, name, path, storage=1, image_name="", sgi=None, how="arguments",
                 precision=None, thumb=False):
        self.name, self.path, self.storage, self.image_name = name, path, storage, image_name
        self.png, self.sgi = None, sgi
        # GIMP's precision the image is converted to before the export: None, or "U8" or
        # "FLOAT" (gamma), exported at 8 and 16 bits.
        self.precision = precision
        self.thumb = thumb  # also loaded through the thumbnail procedure
        self.expected_name = None  # the name the export holds, where not image_name
        # How the export is asked for: "arguments": the plug-in's procedure with this storage
        # and name; "extension": gimp-file-save, which picks the handler by the name's
        # extension (.sgi) and passes the defaults (verbatim, the loaded name); "last": the
        # plug-in's procedure with the values of its last export (storage) and the loaded name.
        self.how = how


def write_fixture(folder, rng, name, ext, width, height, chans, bits, storage):
    raw = os.path.join(folder, name + ".raw")
    with open(raw, "wb") as f:
        f.write(fixture_samples(rng, width, height, chans, bits))
    path = os.path.join(folder, name + "." + ext)
    r = run([ARGS.samples, "write", raw, path, str(width), str(height), str(chans), str(bits),
             str(storage), "fixture " + name])
    if r.returncode != 0:
        raise RuntimeError("fixture %s: %s" % (name, r.stderr.decode()))
    return path


def make_fixtures(folder):
    rng = random.Random(474)
    cases = []
    shapes = [(37, 131), (1, 1), (129, 3), (2, 70)]
    n = 0
    for chans in (1, 2, 3, 4):
        for bits in (8, 16):
            for storage in (0, 1):
                width, height = shapes[n % len(shapes)]
                ext = EXTENSIONS[n % len(EXTENSIONS)]
                n += 1
                name = "c%d-%dbit-%s" % (chans, bits, "rle" if storage else "verbatim")
                path = write_fixture(folder, rng, name, ext, width, height, chans, bits, storage)
                # Exported with the other storage, and a name of GIMP's.
                cases.append(Case(name, path, 1 - storage, "from GIMP: " + name))
    # A name longer than the header's 79 bytes is cut at a character's boundary.
    long_name = Case("long-name", cases[-1].path, 1, "\u00e9" * 50)
    long_name.expected_name = "\u00e9" * 39
    cases.append(long_name)
    # Of 5 channels GIMP shows the first 4, as RGBA.
    path = write_fixture(folder, rng, "c5-16bit-rle", "sgi", 33, 67, 5, 16, 1)
    cases.append(Case("c5-16bit-rle", path, 1, "four of five"))
    # The magic number alone, with no extension.
    src = [c for c in cases if c.name == "c4-16bit-rle"][0].path
    magic = os.path.join(folder, "by-magic")
    shutil.copyfile(src, magic)
    cases.append(Case("by-magic", magic, storage=0, how="extension", thumb=True))
    # Right after the verbatim export above, with arguments that ask otherwise.
    src = [c for c in cases if c.name == "c3-16bit-rle"][0].path
    cases.append(Case("last-values", src, storage=0, how="last"))
    for precision, source in (("U8", "c4-16bit-verbatim"), ("FLOAT", "c2-16bit-rle")):
        src = [c for c in cases if c.name == source][0].path
        cases.append(Case("to-" + precision, src, precision=precision))
    return cases


def damaged_case(folder, fixtures):
    """A run-length file whose bottom row (the last one read, after a whole band of rows has
    gone to GIMP) lies past the end of the file."""
    src = [c for c in fixtures if c.name == "c3-16bit-rle"][0].path
    with open(src, "rb") as f:
        data = bytearray(f.read())
    # The first entry of the row-start table (after the 512-byte header): channel 0, bottom row.
    data[512:516] = (0xFFFFFF00).to_bytes(4, "big")
    path = os.path.join(folder, "damaged-bottom-row.rgb")
    with open(path, "wb") as f:
        f.write(data)
    return Case("damaged-bottom-row", path, thumb=True)


def unwritable_case(folder, fixtures):
    """An export into a folder that does not exist."""
    src = [c for c in fixtures if c.name == "c3-8bit-rle"][0].path
    return Case("unwritable", src, sgi=os.path.join(folder, "missing", "out.sgi"))


def corpus_cases(corpus, kind):
    folder = os.path.join(corpus, kind)
    if not os.path.isdir(folder):
        return []
    return [Case(kind + "/" + f, os.path.join(folder, f)) for f in sorted(os.listdir(folder))]


# ---------------------------------------------------------------------------------------------
# The GIMP session.

SCRIPT_HEAD = r"""
(define out (open-output-file "%(results)s"))
(define (say . items)
  (for-each (lambda (x) (display x out) (display " " out)) items)
  (newline out))
(define (image-count) (car (gimp-image-list)))
(define (export image drawable sgi storage name how)
  (catch #f (cond ((equal? how "extension") (gimp-file-save RUN-NONINTERACTIVE image drawable sgi sgi))
                  ((equal? how "last") (file-ofsgiu-sgi-save RUN-WITH-LAST-VALS image drawable
                                                             sgi sgi 1 "not this name"))
                  (else (file-ofsgiu-sgi-save RUN-NONINTERACTIVE image drawable sgi sgi
                                              storage name)))))
(define (one id in png sgi storage name how precision)
  (let* ((before (image-count))
         (image (catch #f (car (gimp-file-load RUN-NONINTERACTIVE in in)))))
    (if (not image)
        (say id "error" (- (image-count) before))
        (let ((drawable (car (gimp-image-get-active-drawable image))))
          (say id "loaded" (car (gimp-image-get-precision image))
               (car (gimp-image-width image)) (car (gimp-image-height image))
               (car (gimp-drawable-has-alpha drawable)) (car (gimp-drawable-is-gray drawable)))
          (file-png-save2 RUN-NONINTERACTIVE image drawable png png 0 1 0 0 0 0 0 0 1)
          (if precision (gimp-image-convert-precision image precision))
          (say id "png" (if (export image drawable sgi storage name how) "sgi" "no-sgi"))
          (gimp-image-delete image)))))
(define (thumb id in)
  (let* ((before (image-count))
         (r (catch #f (file-ofsgiu-sgi-load-thumb in 128))))
    (if (not r)
        (say id "thumb-error" (- (image-count) before))
        (begin (say id "thumb" (cadr r) (caddr r) (car (gimp-image-get-precision (car r))))
               (gimp-image-delete (car r))))))
"""


def scheme_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Session:
    def __init__(self, cases):
        self.dir = tempfile.mkdtemp(prefix="gimp-test-")
        profile = os.path.join(self.dir, "profile")
        os.makedirs(profile)
        with open(os.path.join(profile, "gimprc"), "w") as f:
            f.write('(plug-in-path "%s:%s")\n' % (ARGS.plugin_dir, ARGS.system_plugin_dir))
        results = os.path.join(self.dir, "results.txt")
        lines = [SCRIPT_HEAD % {"results": results}]
        for i, c in enumerate(cases):
            c.png = os.path.join(self.dir, "%d.png" % i)
            c.sgi = c.sgi or os.path.join(self.dir, "%d.sgi" % i)
            lines.append("(one %d %s %s %s %d %s %s %s)" % (
                i, scheme_string(c.path), scheme_string(c.png), scheme_string(c.sgi), c.storage,
                scheme_string(c.image_name), scheme_string(c.how),
                "PRECISION-%s-GAMMA" % c.precision if c.precision else "#f"))
            if c.thumb:
                lines.append("(thumb %d %s)" % (i, scheme_string(c.path)))
        lines.append("(close-output-port out)")
        script = os.path.join(self.dir, "cases.scm")
        with open(script, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        env = dict(os.environ, GIMP2_DIRECTORY=profile, HOME=self.dir,
                   ASAN_OPTIONS="detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""))
        cmd = ["gimp", "-i", "-n", "-d", "-f", "-b", "(load %s)" % scheme_string(script),
               "-b", "(gimp-quit 0)"]
        if not os.environ.get("DISPLAY") and shutil.which("xvfb-run"):
            cmd = ["xvfb-run", "-a"] + cmd
        r = subprocess.run(cmd, capture_output=True, timeout=SESSION_TIMEOUT, env=env)
        self.stderr = r.stderr.decode("utf-8", "replace") + r.stdout.decode("utf-8", "replace")
        self.results = {}
        if os.path.exists(results):
            with open(results, encoding="utf-8") as f:
                for line in f:
                    fields = line.split()
                    self.results.setdefault(int(fields[0]), []).append(fields[1:])
        self.cases = cases

    def result(self, case):
        return self.results.get(self.cases.index(case), [])


class GimpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global SESSION
        cls.fixtures_dir = tempfile.mkdtemp(prefix="gimp-fixtures-")
        cls.fixtures = make_fixtures(cls.fixtures_dir)
        cls.valid = corpus_cases(ARGS.corpus, "valid") if ARGS.corpus else []
        cls.hostile = corpus_cases(ARGS.corpus, "hostile") if ARGS.corpus else []
        cls.unwritable = unwritable_case(cls.fixtures_dir, cls.fixtures)
        cls.damaged = damaged_case(cls.fixtures_dir, cls.fixtures)
        SESSION = Session(cls.every())

    @classmethod
    def every(cls):
        return cls.fixtures + cls.valid + cls.hostile + [cls.unwritable, cls.damaged]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixtures_dir, ignore_errors=True)
        shutil.rmtree(SESSION.dir, ignore_errors=True)

    def check_loaded(self, case):
        """GIMP's image of the file is libofsgiu's, at the file's depth; returns the library's
        reading."""
        scratch = os.path.join(SESSION.dir, "expected.raw")
        header, data = library_read(case.path, scratch)
        res = SESSION.result(case)
        if header is None:
            return None, data
        self.assertTrue(res and res[0][0] == "loaded", "%s: %s\n%s" % (case.name, res,
                                                                        SESSION.stderr[-2000:]))
        width, height, chans, bits, _, _ = header
        precision, w, h, alpha, gray = (int(v) for v in res[0][1:6])
        self.assertEqual(PRECISION_BITS.get(precision), bits, case.name + ": precision")
        self.assertEqual((w, h, bool(alpha), bool(gray)),
                         (width, height, chans in (2, 4), chans <= 2), case.name)
        diff = first_difference(magick_rgba(case.png, bits), as_rgba(chans, bits, data))
        self.assertIsNone(diff, case.name + ": GIMP's pixels against the library's")
        return header, data

    def check_export(self, case, header, data):
        """The plug-in's export reads back as the loaded samples, through libofsgiu and
        ImageMagick, with the depth, storage and name asked for."""
        res = SESSION.result(case)
        self.assertEqual(res[1], ["png", "sgi"], case.name + ": export failed")
        width, height, chans, bits, _, name = header
        if case.precision == "U8":  # as the library makes 8 bits of 16
            bits = 8
            _, data = library_read(case.path, os.path.join(SESSION.dir, "as8.raw"), depth=8)
        back, back_data = library_read(case.sgi, os.path.join(SESSION.dir, "back.raw"))
        self.assertIsNotNone(back, "%s: the export is unreadable: %s" % (case.name, back_data))
        want_name = case.expected_name or case.image_name or name
        self.assertEqual(back, (width, height, chans, bits, case.storage, want_name), case.name)
        self.assertIsNone(first_difference(back_data, data), case.name + ": libofsgiu's reading")
        magick, ours = magick_rgba(case.sgi, bits), as_rgba(chans, bits, data)
        if chans == 2:  # ImageMagick 6 reads gray+alpha SGI files as gray alone
            magick, ours = without_alpha(magick, bits), without_alpha(ours, bits)
        self.assertIsNone(first_difference(magick, ours), case.name + ": ImageMagick's reading")

    def test_fixtures_load_and_export_at_their_depth(self):
        for case in self.fixtures:
            with self.subTest(case.name):
                header, data = self.check_loaded(case)
                self.assertIsNotNone(header, "%s: %s" % (case.name, data))
                self.check_export(case, header, data)

    def test_corpus_loads_as_the_library_reads_it(self):
        if not self.valid:
            self.skipTest("no corpus")
        for case in self.valid:
            with self.subTest(case.name):
                header, data = self.check_loaded(case)
                self.assertIsNotNone(header, "%s: %s" % (case.name, data))
                self.check_export(case, header, data)

    def test_hostile_files_fail_as_the_library_does(self):
        for case in self.hostile + [self.damaged]:
            with self.subTest(case.name):
                header, reason = self.check_loaded(case)
                if header is not None:
                    continue  # read by the library: GIMP showed the same pixels
                res = SESSION.result(case)
                self.assertEqual(res[0], ["error", "0"],
                                 case.name + ": not refused, or an image left behind")
                self.assertTrue(reason in SESSION.stderr,
                                "%s: GIMP did not give the library's reason %r" % (case.name, reason))

    def test_thumbnail_procedure(self):
        """GIMP's thumbnail procedure gives the whole image and its size, or the error."""
        magic = [c for c in self.fixtures if c.name == "by-magic"][0]
        header, _ = library_read(magic.path, os.path.join(SESSION.dir, "thumb.raw"))
        self.assertEqual(SESSION.result(magic)[2], ["thumb", str(header[0]), str(header[1]), "250"])
        self.assertEqual(SESSION.result(self.damaged)[1:], [["thumb-error", "0"]])

    def test_export_failure_is_an_error(self):
        res = SESSION.result(self.unwritable)
        self.assertEqual(res[1:], [["png", "no-sgi"]])
        self.assertFalse(os.path.exists(os.path.dirname(self.unwritable.sgi)))

    def test_plug_in_never_crashed(self):
        for word in ("crashed", "terminated"):
            lines = [line for line in SESSION.stderr.splitlines() if word in line]
            self.assertEqual(lines, [], "a plug-in " + word)
        self.assertEqual(sorted(SESSION.results), list(range(len(self.every()))),
                         "cases without a result:\n" + SESSION.stderr[-3000:])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", required=True)
    parser.add_argument("--plugin-dir", required=True)
    parser.add_argument("--system-plugin-dir", required=True)
    parser.add_argument("--corpus")
    ARGS, rest = parser.parse_known_args()
    for program in ("gimp", "convert"):
        if not shutil.which(program):
            print("SKIPPED: %s is not installed" % program)
            return SKIP_EXIT
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
