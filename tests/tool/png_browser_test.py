#!/usr/bin/env python3
"""PNG files that sgitool writes, decoded by a browser engine: Chromium, headless, gives the exact
pixels of every case of png_peers_test.py's tables (sizes, channels, levels, thread counts; the
8-bit images written as palettes, gray of 1 to 8 bits or without alpha), and sees it when one
stripe of a file is wrong.

Chromium decodes each PNG with WebCodecs' ImageDecoder, asked for no colour conversion and no
premultiplied alpha: the same decoder as for an <img>, but its frame holds the file's samples as
they are, colour under any alpha included. A canvas would not do: it keeps colour premultiplied
by alpha, so getImageData loses it wherever alpha is below 255. The page sends back each frame's
size and the CRC-32 of each of its rows, as RGBA (gray repeated, an opaque alpha where the file
has none); they are compared with those of the pixels that sgitool was given. A CRC-32 sees any
change of up to 32 bits in a row, and others but for one in 2**32.

One Chromium runs the whole test, driven over its DevTools pipe, and loads one page for each case
of the table, holding all its files as data: URLs (which Chromium reads from a file:// page).

Usage: png_browser_test.py --sgitool PATH [--chromium PATH]
Without Chromium the exit status is 77 (CTest's SKIP_RETURN_CODE).
"""

import argparse
import base64
import itertools
import json
import os
import pathlib
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from chromium import Chromium, find_chromium  # noqa: E402

from png_peers_test import reduced_pngs, written_pngs

SKIP_EXIT = 77
PAGE_TIMEOUT = 240  # seconds for one page to load and decode its files

# Decodes window.PNGS, [[name, data URL], ...], one at a time; window.decoded resolves to
# [{name, width, height, format, rows: [CRC-32 as hex, ...]} or {name, error}, ...].
PAGE_SCRIPT = r"""
const CRC_TABLE = new Int32Array(256);
for (let n = 0; n < 256; n++) {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
  CRC_TABLE[n] = c;
}
function crc32(bytes, from, to) {
  let c = -1;
  for (let i = from; i < to; i++) c = CRC_TABLE[(c ^ bytes[i]) & 255] ^ (c >>> 8);
  return ((c ^ -1) >>> 0).toString(16).padStart(8, "0");
}
// The frame's samples as RGBA rows, one CRC-32 a row.
async function rowCrcs(frame) {
  const width = frame.codedWidth, height = frame.codedHeight, format = frame.format;
  const order = {RGBA: [0, 1, 2, 3], RGBX: [0, 1, 2, -1], BGRA: [2, 1, 0, 3], BGRX: [2, 1, 0, -1]};
  if (!(format in order)) throw new Error("frame of format " + format);
  const buffer = new Uint8Array(frame.allocationSize());
  const [plane] = await frame.copyTo(buffer);
  const [r, g, b, a] = order[format];
  const row = new Uint8Array(4 * width);
  const rows = [];
  for (let y = 0; y < height; y++) {
    const base = plane.offset + y * plane.stride;
    for (let x = 0; x < width; x++) {
      const p = base + 4 * x;
      row[4 * x] = buffer[p + r];
      row[4 * x + 1] = buffer[p + g];
      row[4 * x + 2] = buffer[p + b];
      row[4 * x + 3] = a < 0 ? 255 : buffer[p + a];
    }
    rows.push(crc32(row, 0, row.length));
  }
  return {width, height, format, rows};
}
async function decodeOne(name, url) {
  let decoder = null, frame = null;
  try {
    const data = await (await fetch(url)).arrayBuffer();
    decoder = new ImageDecoder({data, type: "image/png", colorSpaceConversion: "none",
                                premultiplyAlpha: "none"});
    frame = (await decoder.decode({frameIndex: 0, completeFramesOnly: true})).image;
    return Object.assign({name}, await rowCrcs(frame));
  } catch (e) {
    return {name, error: String(e)};
  } finally {
    if (frame) frame.close();
    if (decoder) decoder.close();
  }
}
window.decoded = (async () => {
  const results = [];
  for (const [name, url] of window.PNGS) results.push(await decodeOne(name, url));
  return results;
})();
"""


def decode_in_page(browser, tmp, pngs):
    """{name: what the page made of it} for [(name, PNG bytes), ...], decoded by one page."""
    page = os.path.join(tmp, "page.html")
    entries = [[name, "data:image/png;base64," + base64.b64encode(data).decode()]
               for name, data in pngs]
    with open(page, "w") as f:
        f.write("<!doctype html><meta charset=utf-8><title>decode</title><script>\n"
                "window.PNGS = %s;\n%s</script>\n" % (json.dumps(entries), PAGE_SCRIPT))
    target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})
    session = session["sessionId"]
    try:
        browser.call("Page.enable", session=session)
        browser.call("Page.navigate", {"url": pathlib.Path(page).as_uri()}, session=session)
        browser.wait_event("Page.loadEventFired", session, PAGE_TIMEOUT)
        done = browser.call("Runtime.evaluate", {"expression": "window.decoded",
                                                 "awaitPromise": True, "returnByValue": True},
                            session=session, timeout=PAGE_TIMEOUT)
        if "exceptionDetails" in done:
            raise RuntimeError("the page failed: %s" % done["exceptionDetails"])
        return {result["name"]: result for result in done["result"]["value"]}
    finally:
        browser.call("Target.closeTarget", {"targetId": target})


def disagreement(result, width, height, rgba):
    """Why `result` is not the image `rgba` of width x height, or None when it is."""
    if "error" in result:
        return "not decoded: " + result["error"]
    if (result["width"], result["height"]) != (width, height):
        return "decoded as %dx%d" % (result["width"], result["height"])
    stride = 4 * width
    for y, got in enumerate(result["rows"]):
        want = "%08x" % zlib.crc32(rgba[y * stride:(y + 1) * stride])
        if got != want:
            return "row %d differs (frame format %s)" % (y, result["format"])
    return None


def chunks(png):
    """[(type, data), ...] of a PNG."""
    out, pos = [], 8
    while pos < len(png):
        (size,) = struct.unpack(">I", png[pos:pos + 4])
        out.append((png[pos + 4:pos + 8], png[pos + 8:pos + 8 + size]))
        pos += 12 + size
    return out


def join(parts):
    """A PNG of these chunks, each sealed with its CRC."""
    out = [b"\x89PNG\r\n\x1a\n"]
    for kind, data in parts:
        out.append(struct.pack(">I", len(data)) + kind + data +
                   struct.pack(">I", zlib.crc32(kind + data)))
    return b"".join(out)


def damaged(png, stride):
    """[(what, PNG), ...]: copies of a PNG of many stripes, one IDAT chunk each, with one stripe
    wrong in each of the ways a parallel encoder could get it wrong; every chunk's CRC is right."""
    parts = chunks(png)
    idats = [i for i, (kind, _) in enumerate(parts) if kind == b"IDAT"]
    # The last IDAT holds only the stream's checksum.
    if len(idats) < 4:
        raise ValueError("%d IDAT chunks, not many stripes" % len(idats))
    middle, after = idats[len(idats) // 2 - 1], idats[len(idats) // 2]
    flipped = list(parts)
    data = bytearray(parts[middle][1])
    data[len(data) // 2] ^= 0x10
    flipped[middle] = (b"IDAT", bytes(data))
    swapped = list(parts)
    swapped[middle], swapped[after] = parts[after], parts[middle]
    # A sample changed in the middle of the image and the stream made anew: a valid file, whose
    # one wrong byte only the pixels show.
    try:
        filtered = bytearray(zlib.decompress(b"".join(parts[i][1] for i in idats)))
    except zlib.error as e:
        raise ValueError("its image data does not inflate: %s" % e) from e
    at = len(filtered) // 2
    if at % (stride + 1) == 0:
        at += 1  # a sample, not a row's filter type
    filtered[at] ^= 0x01
    remade = [part for part in parts if part[0] != b"IDAT"]
    remade.insert(idats[0], (b"IDAT", zlib.compress(bytes(filtered))))
    return [("a byte of one stripe's compressed data changed", join(flipped)),
            ("two stripes in each other's place", join(swapped)),
            ("one sample wrong in a stream made anew", join(remade))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sgitool", required=True)
    parser.add_argument("--chromium")
    args = parser.parse_args()
    chromium = find_chromium(args.chromium)
    if not chromium:
        print("SKIPPED: Chromium is not installed (Debian's package chromium)")
        return SKIP_EXIT

    failures = []
    checked = 0
    with tempfile.TemporaryDirectory(prefix="sgitool-browser-") as tmp:
        # The files of each case of the table, in order: [(case, [(what, PNG, width, height,
        # RGBA)])].
        batches = []
        # 16-bit samples are left to png_peers_test.py: the frame may hold 8 bits of them.
        for written in itertools.chain(written_pngs(args.sgitool, tmp),
                                       reduced_pngs(args.sgitool, tmp)):
            if written.bits != 8:
                continue
            if written.error:
                failures.append("%s: %s" % (written.what, written.error))
                continue
            if not batches or batches[-1][0] != written.case:
                batches.append((written.case, []))
            with open(written.png, "rb") as f:
                png = f.read()
            batches[-1][1].append((written.what, png, written.width, written.height,
                                   written.rgba))

        # The file of the most stripes, wrong in each way: the comparison must see every one.
        source = max((entry for _, entries in batches for entry in entries), default=None,
                     key=lambda entry: sum(kind == b"IDAT" for kind, _ in chunks(entry[1])))
        if source:
            what, png, width, height, rgba = source
            # The header's colour type (gray 0, RGB 2, palette 3, gray+alpha 4, RGBA 6), 8 bits.
            channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[chunks(png)[0][1][9]]
            try:
                batches.append(("damaged", [("%s, %s" % (what, how), bad, width, height, rgba)
                                            for how, bad in damaged(png, width * channels)]))
            except ValueError as e:
                failures.append("%s: %s" % (what, e))

        browser = Chromium(chromium, tmp)
        try:
            for case, entries in batches:
                try:
                    results = decode_in_page(browser, tmp, [(e[0], e[1]) for e in entries])
                except RuntimeError as e:
                    failures.append("%s: %s" % (case, e))
                    continue
                for what, _, width, height, rgba in entries:
                    checked += 1
                    wrong = disagreement(results.get(what, {"error": "no answer"}), width, height,
                                         rgba)
                    if case == "damaged":
                        if wrong is None:
                            failures.append("%s: Chromium gave the right pixels, or the "
                                            "comparison cannot see a wrong stripe" % what)
                        else:
                            print("seen as wrong: %s: %s" % (what, wrong))
                    elif wrong:
                        failures.append("%s: Chromium disagrees: %s" % (what, wrong))
        finally:
            browser.close()
    for failure in failures:
        print("FAIL:", failure)
    print("%d checks, %d failed" % (checked, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
