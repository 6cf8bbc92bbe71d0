"""Headless Chromium driven over its DevTools protocol, for the tests that
look at what a browser makes of our files and pages."""

import fcntl
import json
import os
import select
import shutil
import subprocess
import time


def find_chromium(given=None):
    """The Chromium to run: `given` if it can be run, else the first on PATH; None if none."""
    if given:
        return given if os.access(given, os.X_OK) else None
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


class Chromium:
    """Headless Chromium and its DevTools protocol over the pipe on its fds 3 and 4."""

    def __init__(self, chromium, tmp):
        to_read, to_write = os.pipe()
        from_read, from_write = os.pipe()

        def arrange():
            a = fcntl.fcntl(to_read, fcntl.F_DUPFD, 10)
            b = fcntl.fcntl(from_write, fcntl.F_DUPFD, 10)
            os.dup2(a, 3)
            os.dup2(b, 4)

        flags = ["--headless=new", "--disable-gpu", "--remote-debugging-pipe",
                 "--user-data-dir=" + os.path.join(tmp, "profile"), "--force-color-profile=srgb",
                 "--no-first-run", "--disable-extensions", "--disable-quic",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        self.log_path = os.path.join(tmp, "chromium.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([chromium, *flags, "about:blank"],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         pass_fds=(3, 4), preexec_fn=arrange)
        os.close(to_read)
        os.close(from_write)
        self.out, self.inp = to_write, from_read
        self.next_id = 0
        self.pending = b""
        self.events = []

    def log_tail(self):
        with open(self.log_path, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
        return "\n".join(line for line in lines[-15:] if "dbus" not in line)

    def _message(self, deadline):
        while b"\0" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.inp], [], [], left)[0]:
                raise RuntimeError("Chromium did not answer in time")
            chunk = os.read(self.inp, 1 << 20)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe:\n" + self.log_tail())
            self.pending += chunk
        message, self.pending = self.pending.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            request["sessionId"] = session
        data = json.dumps(request).encode() + b"\0"
        while data:
            data = data[os.write(self.out, data):]
        deadline = time.monotonic() + timeout
        while True:
            message = self._message(deadline)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def wait_event(self, method, session, timeout):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event["method"] == method and event.get("sessionId") == session:
                    del self.events[i]
                    return event
            self.events.append(self._message(deadline))

    def evaluate(self, expression, session, timeout=60):
        done = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                              "returnByValue": True}, session, timeout)
        if "exceptionDetails" in done:
            raise RuntimeError("the page failed: %s" % done["exceptionDetails"])
        return done["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.out)
        os.close(self.inp)
