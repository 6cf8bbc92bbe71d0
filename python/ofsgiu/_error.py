"""The exception of the package, kept apart so that the extension can raise it."""


class Error(OSError):
    """A file or buffer that libofsgiu could not read or write.

    ``str(error)`` is the library's one-line message, which names the file (or "memory" for
    bytes in memory) and the reason. ``error.code`` is the library's result code, one of the
    ``ofsgiu.ERR_*`` constants; ``error.errno`` is the system's error number where the system
    gave the reason (a missing file, a full disk), else None; ``error.reason`` is the message
    without the file's name, for programs that name the file their own way.
    """

    def __init__(self, message, code=0, errno=0, reason=None):
        if errno:
            super().__init__(errno, message)
        else:
            super().__init__(message)
        self.message = message
        self.code = code
        self.reason = message if reason is None else reason

    def __str__(self):
        return self.message

    def __reduce__(self):
        return type(self), (self.message, self.code, self.errno or 0, self.reason)
