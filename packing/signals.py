"""Signals: SIGTERM, SIGHUP and SIGINT stop the whole packing, but none acts
inside a step that must be whole: the start, until the names that the
packing makes are cleared, and each rename of a package with the note that
it was made.  A line must not call a package not made while an earlier one
stands under its name, nor one that stands whole there."""

import sys

try:
    # The module beneath signal, without the enums that signal builds as
    # it is imported: those take milliseconds in which no handler stands.
    import _signal as signal
except ImportError:
    import signal

# Ctrl-C's first: it is the one that a user sends in the first instant.
NAMES = ("SIGINT", "SIGTERM", "SIGHUP")
# How many whole steps are running, the signal that came meanwhile, and
# the one that stopped the packing.
_depth = 0
_pending = None
_stopping = None


def stopped(number):
    # Imported here, so that nothing but the module beneath signal is
    # imported before the handlers stand.
    from errors import Stopped

    return Stopped(number)


def _on_signal(number, _frame):
    global _pending
    if _depth or _stopping:
        # Held; or the packing is stopping, and a second signal must not
        # cut short what the stop removes on its way out (a part file, the
        # stage).
        _pending = number
    else:
        raise _stop(number)


def _stop(number):
    # Once stopped, the packing stays stopped: where the exception is lost
    # (Python drops one raised in a finaliser, such as a Popen's), the end
    # of the next hold raises it again.
    global _stopping
    _stopping = _stopping or number
    return stopped(_stopping)


def _unraisable(info, default=sys.unraisablehook):
    # A stop lost in a finaliser is raised again; it is no error to show.
    from errors import Stopped

    if not isinstance(info.exc_value, Stopped):
        default(info)


def install(early=()):
    """Handle the signals, and hold them until release(); early, the
    signals that came before, are held too."""
    global _pending
    hold()
    if early:
        _pending = early[-1]
    sys.unraisablehook = _unraisable
    for name in NAMES:
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), _on_signal)


def hold():
    global _depth
    _depth += 1


def release():
    """End a hold; a signal that came during it acts now."""
    global _depth
    _depth -= 1
    if not _depth and (_stopping or _pending is not None):
        raise _stop(_pending)


def run(*args, **options):
    """subprocess.run, whole: a signal while the command runs acts once it
    has ended and been waited for.  One that acted inside subprocess could
    leave its lock on the child taken, and the wait for the child, as the
    stop unwinds, would then never end."""
    import subprocess

    with uninterrupted():
        return subprocess.run(*args, **options)


class uninterrupted:
    """Run the block whole: a signal that comes meanwhile acts after it."""

    def __enter__(self):
        hold()

    def __exit__(self, kind, *_):
        global _depth
        if kind is None:
            release()
        else:
            # Where the block failed, its own error goes on.
            _depth -= 1


def ignore_from_now():
    """The packing is over: a signal now stops nothing."""
    hold()
