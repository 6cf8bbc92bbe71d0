#!/usr/bin/env python3
"""The page (web/) in headless Chromium, from a local folder (file://) and from a local static
server: SGI files given to its file input over the DevTools protocol, several at once, are shown
with the pixels libofsgiu reads natively (8-bit RGBA as the page's canvas holds them), their
header's facts, and the library's message for a damaged file and for one that is not SGI; the
image saved as SGI (run-length) reads back exactly, and saved as PNG holds the canvas's pixels;
a file dropped on the page is shown as one chosen is.
From the server the package's ES module is also imported by a page and by a module worker.
A screenshot of the page is kept in --out, to be looked at.

Chromium is driven over its DevTools pipe (fds 3 and 4), with the flags this machine needs as
tests/tool/png_browser_test.py uses them, and none of Chromium's own network traffic, which
this machine's closed network refuses; --no-sandbox only when run as root.

Usage: page_test.py --web DIR --package DIR --python-dir DIR --corpus DIR --out DIR
                    [--chromium PATH]
"""

import argparse
import base64
import functools
import http.server
import json
import os
import pathlib
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from chromium import Chromium, find_chromium  # noqa: E402

PAGE_TIMEOUT = 120  # seconds for the page to show every file
PAGE_MAX_IMAGE_BYTES = 256 << 20  # the most bytes of samples the page decodes (web/page.js)

# The page's articles as the test reads them: state, message, facts and the canvas's RGBA.
READ_ARTICLES = r"""
(() => [...document.querySelectorAll("article")].map((a) => {
  const canvas = a.querySelector("canvas");
  let pixels = null;
  if (canvas) {
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let text = "";
    for (let i = 0; i < data.length; i += 8192) {
      text += String.fromCharCode.apply(null, data.subarray(i, i + 8192));
    }
    pixels = btoa(text);
  }
  const facts = {};
  for (const dd of a.querySelectorAll(".facts dd")) facts[dd.className.slice(5)] = dd.textContent;
  return {file: a.dataset.file, state: a.dataset.state,
          message: a.querySelector(".message").textContent, facts, pixels,
          width: canvas ? canvas.width : 0, height: canvas ? canvas.height : 0,
          styleWidth: canvas ? canvas.style.width : ""};
}))()
"""

# The ES module in the page and in a module worker: a 16-bit write read back, and a truncated
# file's failure. Takes the module's URL; gives {main, worker, truncated (base64)}.
ESM_SCRIPT = r"""
(async (url) => {
  const m = await import(url);
  const image = {width: 3, height: 2, channels: 4,
                 data: new Uint16Array(24).map((_, i) => (i * 2731) % 65536)};
  const bytes = await m.write(image, {rle: true, name: "esm"});
  const back = await m.read(bytes);
  const main = {name: back.imageName, bits: back.bitsPerSample,
                same: back.data.length === 24 && back.data.every((v, i) => v === image.data[i])};
  const source = "import {read, SgiError} from " + JSON.stringify(url) + ";\n" +
      "onmessage = async (e) => { try { await read(e.data); postMessage('read'); }" +
      " catch (err) { postMessage((err instanceof SgiError) + ' ' + err.message); } };";
  const worker = new Worker(URL.createObjectURL(new Blob([source], {type: "text/javascript"})),
                            {type: "module"});
  const truncated = bytes.slice(0, 520);
  const answer = await new Promise((resolve) => {
    worker.onmessage = (e) => resolve(e.data);
    worker.onerror = (e) => resolve("error " + e.message);
    worker.postMessage(truncated);
  });
  worker.terminate();
  return {main, worker: answer, truncated: btoa(String.fromCharCode(...truncated))};
})(MODULE_URL)
"""


def expected_rgba(pixels8):
    """8-bit RGBA bytes of an image of stored channels, as the page shows it."""
    import numpy
    if pixels8.ndim == 2:
        pixels8 = pixels8[:, :, None]
    h, w, c = pixels8.shape
    out = numpy.empty((h, w, 4), numpy.uint8)
    if c >= 3:
        out[:, :, :3] = pixels8[:, :, :3]
    else:
        out[:, :, :3] = pixels8[:, :, :1]
    out[:, :, 3] = pixels8[:, :, 1] if c == 2 else pixels8[:, :, 3] if c >= 4 else 255
    return out


def canvas_disagreement(got, want):
    """Why the canvas's RGBA `got` is not `want`, or None. A canvas keeps colour premultiplied
    by alpha, so where alpha is below 255 its colour comes back within the rounding that leaves
    (about 128 / alpha); alpha itself, and colour where opaque, come back exact."""
    import numpy
    if got.shape != want.shape:
        return "a canvas of %s, not %s" % (got.shape, want.shape)
    alpha = want[:, :, 3].astype(int)
    if not numpy.array_equal(got[:, :, 3], want[:, :, 3]):
        return "alpha differs"
    diff = numpy.abs(got[:, :, :3].astype(int) - want[:, :, :3].astype(int)).max(axis=2)
    room = numpy.where(alpha == 255, 0,
                       numpy.where(alpha == 0, 255, 128 // numpy.maximum(alpha, 1) + 1))
    bad = numpy.argwhere(diff > room)
    if len(bad):
        y, x = bad[0]
        return "pixel (%d, %d) is %s, not %s" % (x, y, list(got[y, x]), list(want[y, x]))
    return None


def serve(folder):
    """A static server of `folder` on a free local port, in a thread: (server, base URL)."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d/" % server.server_address[1]


def wait_for_file(folder, name, timeout=60):
    path = os.path.join(folder, name)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
            return path
        time.sleep(0.1)
    raise RuntimeError("no download %s" % name)


def check_module(browser, url, failures):
    """The ES module at `url`, imported by a page of the same server and by a module worker."""
    import ofsgiu
    target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})
    session = session["sessionId"]
    try:
        browser.call("Page.enable", session=session)
        browser.call("Page.navigate", {"url": url.rsplit("/", 2)[0] + "/web/index.html"},
                     session=session)
        browser.wait_event("Page.loadEventFired", session, PAGE_TIMEOUT)
        got = browser.evaluate(ESM_SCRIPT.replace("MODULE_URL", json.dumps(url)), session)
        if got["main"] != {"name": "esm", "bits": 16, "same": True}:
            failures.append("ES module in a page: %s" % got["main"])
        try:
            ofsgiu.read(base64.b64decode(got["truncated"]))
            want = "the library reads the truncated file"
        except ofsgiu.Error as e:
            want = "true " + e.message
        print("ES module: in the page %s; in a module worker: %s" % (got["main"], got["worker"]))
        if got["worker"] != want:
            failures.append("ES module in a module worker: %r, not %r" % (got["worker"], want))
    finally:
        browser.call("Target.closeTarget", {"targetId": target})


def check_page(browser, url, cases, tmp, shot, failures):
    """Loads the page at `url`, gives it every file of `cases` at once and checks what it shows."""
    import numpy
    import ofsgiu
    from PIL import Image
    where = "file://" if url.startswith("file:") else "server"
    target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})
    session = session["sessionId"]
    downloads = os.path.join(tmp, "downloads-" + where.strip(":/"))
    os.makedirs(downloads)
    try:
        browser.call("Page.enable", session=session)
        browser.call("Emulation.setDeviceMetricsOverride", {"width": 1200, "height": 900,
                     "deviceScaleFactor": 1, "mobile": False}, session)
        browser.call("Browser.setDownloadBehavior", {"behavior": "allow",
                     "downloadPath": downloads})
        browser.call("Page.navigate", {"url": url}, session=session)
        browser.wait_event("Page.loadEventFired", session, PAGE_TIMEOUT)
        root = browser.call("DOM.getDocument", session=session)["root"]["nodeId"]
        node = browser.call("DOM.querySelector", {"nodeId": root, "selector": "#files"},
                            session)["nodeId"]
        browser.call("DOM.setFileInputFiles", {"nodeId": node,
                     "files": [case["path"] for case in cases]}, session)
        deadline = time.monotonic() + PAGE_TIMEOUT
        while True:
            articles = browser.evaluate(READ_ARTICLES, session)
            if len(articles) == len(cases) and all(a["state"] != "loading" for a in articles):
                break
            if time.monotonic() > deadline:
                failures.append("%s: the page showed %s in %d s" % (
                    where, [a["state"] for a in articles], PAGE_TIMEOUT))
                return
            time.sleep(0.2)
        for case, article in zip(cases, articles):
            what = "%s: %s" % (where, case["name"])
            if article["file"] != case["name"]:
                failures.append("%s: shown as %s" % (what, article["file"]))
                continue
            if "reason" in case:
                want = case["name"] + ": " + case["reason"]
                if article["state"] != "error" or article["message"] != want:
                    failures.append("%s: shows %s %r, not the library's %r" % (
                        what, article["state"], article["message"], want))
                continue
            if article["state"] != "ready":
                failures.append("%s: %s %r" % (what, article["state"], article["message"]))
                continue
            if article["facts"] != case["facts"]:
                failures.append("%s: facts %s, not %s" % (what, article["facts"], case["facts"]))
            want = case["rgba"]
            got = numpy.frombuffer(base64.b64decode(article["pixels"]), numpy.uint8).reshape(
                article["height"], article["width"], 4)
            wrong = canvas_disagreement(got, want)
            if wrong:
                failures.append("%s: the canvas disagrees: %s" % (what, wrong))
            case["canvas"] = got

        # A file dropped on the page is opened as one chosen is.
        drop = next(c for c in cases if "rgba" in c)
        for kind in ("dragEnter", "dragOver", "drop"):
            browser.call("Input.dispatchDragEvent", {"type": kind, "x": 400, "y": 400, "data": {
                "items": [], "files": [drop["path"]], "dragOperationsMask": 1}}, session)
        deadline = time.monotonic() + PAGE_TIMEOUT
        while True:
            articles = browser.evaluate(READ_ARTICLES, session)
            if len(articles) > len(cases) and articles[-1]["state"] != "loading":
                break
            if time.monotonic() > deadline:
                failures.append("%s: a dropped file was not shown" % where)
                break
            time.sleep(0.2)
        if len(articles) > len(cases):
            dropped = articles[-1]
            if dropped["file"] != drop["name"] or dropped["state"] != "ready" or \
                    dropped["pixels"] != articles[cases.index(drop)]["pixels"]:
                failures.append("%s: dropped, %s shows %s %r" % (
                    where, drop["name"], dropped["state"], dropped["message"]))

        # Zoom: 200% doubles every canvas.
        browser.evaluate('document.getElementById("zoom").value = "2";'
                         'document.getElementById("zoom").dispatchEvent(new Event("change"))',
                         session)
        for article in browser.evaluate(READ_ARTICLES, session):
            if article["width"] and article["styleWidth"] != "%dpx" % (2 * article["width"]):
                failures.append("%s: at 200%%, %s is %s wide" % (where, article["file"],
                                                                  article["styleWidth"]))
        browser.evaluate('document.getElementById("zoom").value = "1";'
                         'document.getElementById("zoom").dispatchEvent(new Event("change"))',
                         session)
        if shot:
            data = browser.call("Page.captureScreenshot", {"format": "png",
                                "captureBeyondViewport": True}, session)["data"]
            with open(shot, "wb") as f:
                f.write(base64.b64decode(data))
            print("screenshot:", shot)

        # Saves of the first image the page shows: SGI run-length, then PNG.
        case = next(c for c in cases if "rgba" in c)
        index = cases.index(case)
        stem = os.path.splitext(case["name"])[0]
        click = ('document.querySelectorAll("article")[%d].querySelectorAll("button")[%d]'
                 '.click()')
        browser.evaluate(click % (index, 2), session)
        saved = wait_for_file(downloads, stem + ".sgi")
        with open(saved, "rb") as f:
            data = f.read()
        again = ofsgiu.read(data, channels="stored")
        if not ofsgiu.info(data)["rle"] or not numpy.array_equal(again, case["stored"]):
            failures.append("%s: saved as SGI, %s reads back otherwise" % (where, case["name"]))
        os.rename(saved, saved + ".seen")
        browser.evaluate(click % (index, 0), session)
        png = numpy.asarray(Image.open(wait_for_file(downloads, stem + ".png")).convert("RGBA"))
        if "canvas" in case and not numpy.array_equal(png, case["canvas"]):
            failures.append("%s: saved as PNG, %s holds other pixels than the canvas" % (
                where, case["name"]))
    finally:
        browser.call("Target.closeTarget", {"targetId": target})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--web", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--chromium")
    args = parser.parse_args()
    chromium = find_chromium(args.chromium)
    if not chromium:
        print("Chromium is not installed (Debian's package chromium)")
        return 1
    sys.path.insert(0, args.python_dir)
    import numpy
    import ofsgiu

    failures = []
    with tempfile.TemporaryDirectory(prefix="ofsgiu-page-") as tmp:
        inputs = os.path.join(tmp, "in")
        os.makedirs(inputs)
        paths = [shutil.copy(os.path.join(args.corpus, "valid", name), inputs) for name in (
            "transparent.sgi", "hopper.bw", "oiio-rle-16.sgi", "zigimg-sample-rgb48be-rle.sgi")]
        # Gray and alpha at 16 bits, which the corpus lacks.
        ramp = numpy.arange(96 * 64 * 2, dtype=numpy.uint32).reshape(64, 96, 2)
        gray_alpha = ((ramp * 2731) % 65536).astype(numpy.uint16)
        paths.append(os.path.join(inputs, "gray-alpha-16.sgi"))
        ofsgiu.write(paths[-1], gray_alpha, rle=True, name="ramp")
        for name in ("sgi_overrun.bin", "oiio-bomb-65535.sgi"):
            paths.append(shutil.copy(os.path.join(args.corpus, "hostile", name), inputs))
        paths.append(os.path.join(inputs, "notes.txt"))
        with open(paths[-1], "w") as f:
            f.write("not an image at all\n" * 40)

        cases = []
        for path in paths:
            case = {"path": path, "name": os.path.basename(path)}
            with open(path, "rb") as f:
                data = f.read()
            try:
                facts = ofsgiu.info(data)
                size = (facts["width"] * facts["height"] * facts["channels"] *
                        facts["bits_per_sample"] // 8)
                if size > PAGE_MAX_IMAGE_BYTES:
                    # Refused by the page's bound, before the library's own.
                    case["reason"] = "image of %d bytes is larger than the %d bytes this reader " \
                        "takes" % (size, PAGE_MAX_IMAGE_BYTES)
                    cases.append(case)
                    continue
                case["stored"] = ofsgiu.read(data, channels="stored")
                case["rgba"] = expected_rgba(ofsgiu.read(data, channels="stored", depth=8))
            except ofsgiu.Error as e:
                case["reason"] = e.reason
            else:
                c = facts["channels"]
                case["facts"] = {
                    "size": "%d × %d" % (facts["width"], facts["height"]),
                    "channels": {1: "1 (gray)", 2: "2 (gray, alpha)", 3: "3 (RGB)",
                                 4: "4 (RGBA)"}.get(c, str(c)),
                    "depth": "%d bits" % facts["bits_per_sample"],
                    "storage": facts["storage"],
                    "name": "“%s”" % facts["image_name"] if facts["image_name"] else "(none)"}
            cases.append(case)

        os.makedirs(args.out, exist_ok=True)
        # The server's site: the page and the package side by side.
        site = os.path.join(tmp, "site")
        os.makedirs(site)
        os.symlink(os.path.abspath(args.web), os.path.join(site, "web"))
        os.symlink(os.path.abspath(args.package), os.path.join(site, "package"))
        server, base = serve(site)
        browser = Chromium(chromium, tmp)
        try:
            for url, shot in ((pathlib.Path(os.path.abspath(args.web), "index.html").as_uri(),
                               os.path.join(args.out, "page.png")),
                              (base + "web/index.html", None)):
                try:
                    check_page(browser, url, cases, tmp, shot, failures)
                except RuntimeError as e:
                    failures.append("%s: %s" % (url, e))
            try:
                check_module(browser, base + "package/ofsgiu.mjs", failures)
            except RuntimeError as e:
                failures.append("ES module: %s" % e)
        finally:
            browser.close()
            server.shutdown()
    for failure in failures:
        print("FAIL:", failure)
    print("%d files, %d failures" % (len(cases), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
