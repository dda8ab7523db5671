#!/usr/bin/env python3
"""Make packages: each whole and checked under its final name, or none.

    pack.py binary --source DIR --build DIR --config NAME --cmake CMAKE
            --git GIT --installed ROLE=PATH... --output FILE...
            [--deb-control FILE --deb-overrides FILE...] [--record FILE
            --name NAME --version VERSION --host SYSTEM --tool TOOL=PATH...]
    pack.py source --source DIR --build DIR --git GIT --output FILE

binary packs what the build tree installs (cmake --install --strip) as each
FILE, a .tar.gz, .zip or .deb, and where it made every one, the build
record (--record).  source packs the commit at HEAD of the git work tree
DIR, with the .release that names it.  What a packing ends in, how
packings take turns, what one removes, what the bytes depend on and what
the record names: PACKAGING.md, beside README.md.
"""

import sys

# Before anything that an older Python cannot run; the file parses as far
# back as Python 3.7.
if sys.version_info < (3, 8):
    sys.exit(f"pack.py: packing needs Python 3.8 or later, and {sys.executable} is "
             f"{sys.version.split()[0]}")

# A signal from here on is held until the names that the packing makes are
# cleared, and then stops it with a line for each.  These handlers, set
# before any module of packing's is read, note it; signals.py's take over.
try:
    # The module beneath signal, without the enums that signal builds.
    import _signal as signal
except ImportError:
    import signal

early = []
for name in ("SIGINT", "SIGTERM", "SIGHUP"):
    if hasattr(signal, name):
        signal.signal(getattr(signal, name), lambda number, _frame: early.append(number))

# Packing writes nowhere in the source tree, not even the bytecode of its
# modules.
sys.dont_write_bytecode = True

import signals

signals.install(early)

import command

command.main(__doc__)
