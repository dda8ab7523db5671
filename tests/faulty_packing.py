#!/usr/bin/env python3
"""A packing with a fault, for the tests of packings that fail on the way:

    faulty_packing.py FAULT PACK.PY [ARGUMENTS...]

runs PACK.PY with ARGUMENTS, as the packing command runs it, with FAULT:

- early: SIGINT as the names that the packing makes are cleared, before
  the first;
- short, full, twice, SIGTERM, SIGHUP, SIGINT, SIGKILL: the writer writes
  half of the first package, then returns (a short write that nothing
  reported), raises ENOSPC, sends itself SIGTERM and then SIGINT as the
  stop removes each part file (twice), or sends itself the signal;
- opened: SIGTERM as soon as the first part file stands;
- staged: SIGTERM as soon as the stage stands;
- installed: SIGKILL once cmake --install has run; installing: SIGSTOP
  there, with the install's list in the build tree;
- finaliser: SIGTERM in a finaliser, as each package is made;
- command: SIGTERM as each command starts;
- importing: SIGTERM as pack.py imports signals.py, before its handlers
  stand;
- unstaging: SIGTERM as the stage is removed;
- renamed: SIGTERM just after the first rename; hold: SIGSTOP once the
  first package and its checksum are renamed; checksum: the rename of each
  checksum fails.
"""

import os
import runpy
import signal
import sys

fault, script = sys.argv[1:3]
sys.argv = sys.argv[2:]
sys.path.insert(0, os.path.dirname(script))
sys.dont_write_bytecode = True


class Importing:
    """A finder of modules that sends SIGTERM as signals.py is imported,
    and then lets Python's finders find it."""

    def find_spec(self, name, path=None, target=None):
        if name == "signals":
            sys.meta_path.remove(self)
            os.kill(os.getpid(), signal.SIGTERM)
        return None


if fault == "importing":
    # Before any module of packing's is imported here.
    sys.meta_path.insert(0, Importing())
    runpy.run_path(script, run_name="__main__")

# Packing's modules, from the folder of PACK.PY.
import command
import output
import subprocess

rename, run, clear, rmtree = output.Part.rename, subprocess.run, output.clear, output.shutil.rmtree
remove, open_, makedirs = os.remove, os.open, os.makedirs
renames, cleared, opens = [], [], []


def early(path):
    # A signal before the first name is cleared, which must not act until
    # every name is.
    if not cleared:
        os.kill(os.getpid(), signal.SIGINT)
    cleared.append(path)
    return clear(path)


def half(fd, data):
    os.write(fd, data[: len(data) // 2])
    if fault == "full":
        raise OSError(28, "No space left on device")
    if fault == "twice":
        # A second signal as the stop removes the part files.
        os.remove = removed
        os.kill(os.getpid(), signal.SIGTERM)
    if fault.startswith("SIG"):
        os.kill(os.getpid(), getattr(signal, fault))


def removed(path, *args, **options):
    if path.endswith(".part"):
        os.kill(os.getpid(), signal.SIGINT)
    return remove(path, *args, **options)


def opened(path, *args, **options):
    # A signal as soon as the first part file stands.
    fd = open_(path, *args, **options)
    if path.endswith(".part") and not opens:
        opens.append(path)
        os.kill(os.getpid(), signal.SIGTERM)
    return fd


def made_dirs(path, *args, **options):
    # A signal as soon as the stage stands.
    makedirs(path, *args, **options)
    if os.path.basename(path) == "stage":
        os.kill(os.getpid(), signal.SIGTERM)


class Finalised:
    def __del__(self):
        # The handler runs here, in a finaliser, where Python drops what
        # it raises.
        os.kill(os.getpid(), signal.SIGTERM)
        sum(range(1000))


def finalised(make, *args, **options):
    # As a package is made, outside any command's run.
    Finalised()
    return make(*args, **options)


def commanded(*args, **options):
    # A signal as a command starts, which must act only once it has ended.
    os.kill(os.getpid(), signal.SIGTERM)
    sum(range(1000))
    print("the command ran", file=sys.stderr)
    return run(*args, **options)


def renamed(part):
    if fault == "checksum" and part.path.endswith(".sha256"):
        raise OSError(5, "Input/output error")
    rename(part)
    renames.append(part.path)
    if fault == "renamed" and len(renames) == 1:
        os.kill(os.getpid(), signal.SIGTERM)
    if fault == "hold" and len(renames) == 2:
        os.kill(os.getpid(), signal.SIGSTOP)


def unstaged(path, *args, **options):
    # A signal as the stage is removed.
    if os.path.basename(path) == "stage":
        os.kill(os.getpid(), signal.SIGTERM)
    rmtree(path, *args, **options)


def installed(argv, *args, **options):
    proc = run(argv, *args, **options)
    if "--install" in argv:
        os.kill(os.getpid(), signal.SIGSTOP if fault == "installing" else signal.SIGKILL)
    return proc


if fault == "early":
    output.clear = early
elif fault in ("short", "full", "twice") or fault.startswith("SIG"):
    output.put = half
elif fault == "opened":
    os.open = opened
elif fault == "staged":
    os.makedirs = made_dirs
elif fault in ("installed", "installing"):
    subprocess.run = installed
elif fault == "finaliser":
    for kind, make in list(command.FORMATS.items()):
        command.FORMATS[kind] = lambda *args, make=make, **options: finalised(make, *args, **options)
elif fault == "command":
    subprocess.run = commanded
elif fault == "unstaging":
    output.shutil.rmtree = unstaged
elif fault in ("checksum", "renamed", "hold"):
    output.Part.rename = renamed
else:
    sys.exit(f"faulty_packing.py: no fault {fault!r}")
runpy.run_path(script, run_name="__main__")
