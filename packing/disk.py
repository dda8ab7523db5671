"""Putting packages on disk, whole or not at all: the build tree's lock,
held for the whole packing; the stage; what a killed packing left; and the
one writer, which writes a file beside its name, syncs it and renames it
there.  See PACKAGING.md."""

import contextlib
import hashlib
import os
import shutil
import stat

from errors import Refused

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None
    import msvcrt

SUMS = ".sha256"
# Packing installs the rules of the component Unspecified, by cmake
# --install --component, which names its list of what it installed after the
# component: the install_manifest.txt of a user's install stays as it is.
COMPONENT = "Unspecified"
MANIFEST = f"install_manifest_{COMPONENT}.txt"
# The note that the install rules keep of it beside the list; its form is
# in cmake/uninstall.py's docstring, and packing reads its prefix line.
NOTE = f"install_manifest_{COMPONENT}.note"
# The prefix of packing's install, under the stage's DESTDIR: a name that no
# system has, so that a rule that ignored DESTDIR would fail rather than
# write into the machine's own folders; and so that packing's own list,
# which names each file under the prefix without DESTDIR, is known for its
# own whatever path reached the build tree (a bind mount, a link).
PREFIX = "/palindromes-packing"
class Tree:
    """What packing keeps in a build tree, in .packing: the lock that one
    packing at a time holds, from its start to its end, and the stage that
    it installs in.  Whoever holds the lock finds there, and in the part
    files beside the packages, only what it made or a killed packing left."""

    def __init__(self, build):
        if not os.path.isdir(build):
            raise Refused(f"the build tree {build} is not a directory")
        self.build = build
        self.folder = os.path.join(build, ".packing")
        self.stage = os.path.join(self.folder, "stage")
        self.manifest = os.path.join(build, MANIFEST)
        self.note = os.path.join(build, NOTE)

    def lock(self, waiting):
        """Hold the tree's lock until the process ends; waiting() is called
        where another packing holds it."""
        own_folder(self.folder)
        os.makedirs(self.folder, exist_ok=True)
        fd = os.open(os.path.join(self.folder, "lock"),
                     os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o666)
        if not lock(fd, wait=False):
            waiting()
            lock(fd, wait=True)

    def packings(self, path):
        """Whether the list or the note at path is packing's own, which a
        killed packing left: it names a file or the prefix under packing's
        prefix, where no other install goes (a rule that installs outside
        the prefix, which packing refuses, may list others)."""
        try:
            with open(path, "rb") as f:
                lines = f.read().split(b"\n")
        except FileNotFoundError:
            return False
        prefix = PREFIX.encode()
        return any(line.startswith(prefix + b"/") or line == b"prefix " + prefix for line in lines)

    def clear(self, outputs):
        """Remove the part files beside outputs, the stage, and the list that
        packing's install wrote: a killed packing's, or this one's."""
        for path in outputs:
            for name in (path, path + SUMS):
                # One that stays makes its package fail, as its part is made.
                with contextlib.suppress(OSError):
                    os.remove(part(name))
        if own_folder(self.stage):
            shutil.rmtree(self.stage)
        for path in (self.manifest, self.note):
            if self.packings(path):
                os.remove(path)

    def check_manifest(self):
        for path in (self.manifest, self.note):
            if os.path.lexists(path) and not self.packings(path):
                raise Refused(f"{path} {'lists' if path == self.manifest else 'notes'} what "
                              f"another install of the component {COMPONENT} put outside "
                              "packing's stage, and packing's install would write over it: "
                              "move it away")


def own_folder(path):
    """Whether a folder stands at path; refused where a link or a file
    stands there, through which packing would write or remove the user's
    files."""
    if not os.path.lexists(path):
        return False
    if os.path.islink(path) or not os.path.isdir(path):
        raise Refused(f"{path} is a link or a file, not the folder of its own that packing "
                      "keeps there, and packing removes nothing through it: remove it")
    return True


def lock(fd, wait):
    """Lock fd for this process; false where another holds it.  A POSIX
    record lock of the whole file, as CMake's file(LOCK) takes one."""
    if fcntl:
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        except (BlockingIOError, PermissionError):
            return False
        return True
    while True:
        try:
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
            return True
        except OSError:
            if not wait:
                return False
            import time
            time.sleep(0.1)


def part(path):
    """The name beside path that its file is written under."""
    folder, name = os.path.split(path)
    return os.path.join(folder, f".{name}.part")


def remove(path):
    """Remove what stands under path and its checksum's name, the checksum
    first, so that no checksum ever stands without its package; why it
    cannot be."""
    for name in (path + SUMS, path):
        try:
            if stat.S_ISDIR(os.lstat(name).st_mode):
                return "a directory stands under its name"
            os.remove(name)
        except FileNotFoundError:
            pass
        except OSError as e:
            return f"what stands under its name cannot be removed: {e}"
    return None


def synced(path, data):
    """Write data to a new file at path, through to the disk."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
    with open(fd, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def write(path, data, checksum=True):
    """Put data under path, and where checksum, its SHA-256 as sha256sum -c
    reads it under path.sha256: each written beside its name and synced,
    the package renamed first, so that a checksum never stands without the
    package it names.  What a step that fails leaves, the packing's end
    removes: Tree.clear, and the removal of what was not made."""
    parts = [(part(path), path, data)]
    if checksum:
        line = f"{hashlib.sha256(data).hexdigest()}  {os.path.basename(path)}\n"
        parts.append((part(path + SUMS), path + SUMS, line.encode("utf-8", "surrogateescape")))
    for beside, _, content in parts:
        synced(beside, content)
    for beside, name, _ in parts:
        os.replace(beside, name)
