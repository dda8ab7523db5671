"""How a packing says what went wrong: a package refused, a packing stopped
by a signal, a warning, and a tool's complaint as one line."""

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


def warn(message):
    print(f"pack.py: warning: {message}", file=sys.stderr)


def joined(text):
    """What a tool wrote, joined into one line."""
    return " ".join(text.split())
