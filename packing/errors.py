"""How a packing says what went wrong: a package refused, a warning, a
tool's complaint as one line, and a value as a line shows it."""

import os
import re
import sys

# What ends a line for one reader or another: C0 controls and DEL, the C1
# controls (U+0085 among them), and Unicode's line and paragraph separators,
# at each of which Python's str.splitlines, and so python3-debian, begins a
# new line, and so a new field of the record.
NOT_ONE_LINE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")


class Refused(Exception):
    """A package that cannot be made; the message says why."""


def say(line, error=True):
    """Print line to standard error (or output).  A line that cannot be
    shown (the stream is a closed pipe, a full disk, or closed) is dropped:
    what packing makes stands whether or not it is told, and the status
    says so.  The stream then goes nowhere, so that nothing is left to
    fail as Python ends."""
    stream = sys.stderr if error else sys.stdout
    if stream is None:
        return
    try:
        stream.write(line + "\n")
        stream.flush()
    except (OSError, ValueError):
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())
        except (OSError, ValueError):
            pass


def warn(message):
    say(f"pack.py: warning: {message}")


def joined(text):
    """What a tool wrote, joined into one line."""
    return " ".join(text.split())


def is_one_line(value):
    return not NOT_ONE_LINE.search(value)


def shown(value):
    """value as a line shows it: what would end a line, or is not UTF-8, as
    an escape."""
    def escape(match):
        c = match[0]
        return {"\n": "\\n", "\t": "\\t", "\r": "\\r"}.get(c) or (
            f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}")
    escaped = NOT_ONE_LINE.sub(escape, value)
    return escaped.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
