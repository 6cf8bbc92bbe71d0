#!/usr/bin/env python3
"""The README's command blocks, so that tests run them as printed.

    tests/readme/readme.py TEXT               # the one command block of README.md holding TEXT
    tests/readme/readme.py --file FILE TEXT   # the same in another Markdown file

A command block is a fenced block without a language (the README's shell commands).
"""

import os
import sys

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def command_blocks(path=README):
    blocks, current = [], None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fence = line.rstrip("\n")
            if current is None:
                if fence.startswith("```"):
                    current = [] if fence == "```" else False  # False: a block of a language
            elif fence == "```":
                if current is not False:
                    blocks.append("".join(current))
                current = None
            elif current is not False:
                current.append(line)
    return blocks


def command_block(text, path=README):
    """The one command block holding text; an error if none or several do."""
    found = [b for b in command_blocks(path) if text in b]
    if len(found) != 1:
        raise LookupError("%d command blocks of %s hold %r" % (len(found), path, text))
    return found[0]


if __name__ == "__main__":
    args = sys.argv[1:]
    path = README
    if len(args) == 3 and args[0] == "--file":
        path, args = args[1], args[2:]
    if len(args) != 1:
        sys.exit("usage: readme.py [--file FILE] TEXT")
    try:
        sys.stdout.write(command_block(args[0], path))
    except LookupError as error:
        sys.exit("readme.py: %s" % error)
