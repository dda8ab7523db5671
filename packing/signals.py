"""Signals: SIGTERM, SIGHUP and SIGINT stop the whole packing where they come,
but never inside a step that must be whole, such as the rename of a package
and the note that it was made: a line must not call a package that stands
whole under its name not made."""

import signal

from errors import Stopped

NAMES = ("SIGTERM", "SIGHUP", "SIGINT")
# How many steps that must be whole are running, and the signal that came
# meanwhile.
_depth = 0
_pending = None


def _on_signal(number, _frame):
    global _pending
    if _depth:
        _pending = number
    else:
        raise Stopped(number)


def install():
    for name in NAMES:
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), _on_signal)


class uninterrupted:
    """Run the block whole: a signal that comes meanwhile acts after it."""

    def __enter__(self):
        global _depth
        _depth += 1

    def __exit__(self, kind, *_):
        global _depth
        _depth -= 1
        # Where the block failed, its own error goes on.
        if kind is None and not _depth and _pending is not None:
            raise Stopped(_pending)


def ignore_from_now():
    """The packing is over: a signal now stops nothing."""
    global _depth
    _depth += 1
