"""How a packing says what went wrong: a package refused, a packing stopped
by a signal, a warning, and a tool's complaint as one line."""

import os
import sys


class Refused(Exception):
    """A package that cannot be made; the message says why."""


class Stopped(BaseException):
    """A signal, which stops the whole packing: a BaseException, so that no
    step that refuses one package catches it."""

    def __str__(self):
        import signal

        number, *when = self.args
        return " ".join([f"stopped by signal {number} ({signal.Signals(number).name})", *when])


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
