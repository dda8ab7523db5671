"""Putting packages on disk: the one writer, which writes each package beside
its name, reads it back and renames it there with its checksum, as one
step; and what a killed packing leaves (part files, staging folders), which
a later packing removes.  See PACKAGING.md."""

import contextlib
import glob
import hashlib
import os
import secrets
import shutil
import stat
import tempfile

import signals
from errors import Refused

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None

SUMS = ".sha256"
# The name of each packing's staging folder, in TMPDIR.
STAGE = "palindromes-packing-"

# What killed packings leave -----------------------------------------------------
#
# Each part file and staging folder is locked (flock) by its packing for as
# long as it runs, and the kernel lets go of the lock when the packing dies,
# however it dies.  So a later packing removes only those that it can lock:
# what a running packing writes stays.


def lock(fd, wait):
    """Lock fd for this process; false where another holds it."""
    if fcntl is None:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
    except BlockingIOError:
        return False
    return True


def names_fd(path, fd):
    """Whether path still names the file open as fd."""
    try:
        there = os.lstat(path)
    except FileNotFoundError:
        return False
    mine = os.fstat(fd)
    return (there.st_dev, there.st_ino) == (mine.st_dev, mine.st_ino)


def remove_leftovers(pattern):
    """Remove what matches pattern and no running packing holds."""
    for path in glob.glob(pattern):
        try:
            # Not through a link, and without waiting on a pipe.
            fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0)
                         | getattr(os, "O_NONBLOCK", 0))
        except OSError:  # a link; on Windows, a directory; or gone already
            continue
        try:
            if lock(fd, wait=False) and names_fd(path, fd):
                if stat.S_ISDIR(os.fstat(fd).st_mode):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.remove(path)
        except OSError:  # on Windows, a file that a running packing has open
            pass
        finally:
            os.close(fd)


def new_part(folder, name):
    """A new, locked part file beside folder/name: its descriptor and path."""
    while True:
        part = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.part")
        try:
            # A name that no package has; the mode that any new file gets.
            fd = os.open(part, os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                         0o666)
        except FileExistsError:
            continue
        # A packing that started at the same moment may have taken it for a
        # leftover before it was locked; then it is gone, and another is made.
        if lock(fd, wait=True) and names_fd(part, fd):
            return fd, part
        os.close(fd)


@contextlib.contextmanager
def staging():
    """A new folder in TMPDIR, locked while the packing runs, then removed."""
    while True:
        folder = tempfile.mkdtemp(prefix=STAGE)
        if fcntl is None:
            fd = None
            break
        fd = os.open(folder, os.O_RDONLY)
        if lock(fd, wait=True) and names_fd(folder, fd):
            break
        os.close(fd)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if fd is not None:
            os.close(fd)


def remove_all_leftovers(outputs):
    """Remove the part files of every name in outputs, and the staging
    folders, that killed packings left."""
    for path in outputs:
        folder, name = os.path.split(path)
        remove_leftovers(os.path.join(glob.escape(folder), f".{glob.escape(name)}.*.part"))
    remove_leftovers(os.path.join(glob.escape(tempfile.gettempdir()), f"{STAGE}*"))


def clear(path):
    """Remove what an earlier packing left under path; why it cannot be."""
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            return "a directory stands under its name"
        if os.path.lexists(path):
            os.remove(path)
    except OSError as e:
        return f"what stands under its name cannot be removed: {e}"
    return None


# The one writer -------------------------------------------------------------------


def put(fd, data):
    """Write data to the file open as fd, through to the disk."""
    with open(fd, "wb", closefd=False) as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())


class Part:
    """A new file beside path, locked while it is written and checked, and
    removed unless it is renamed to path."""

    def __init__(self, path):
        self.path = path
        self.fd, self.name = new_part(*os.path.split(path))

    def __enter__(self):
        return self

    def __exit__(self, *_):
        try:
            if self.name:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(self.name)
        finally:
            os.close(self.fd)

    def write(self, data):
        """Write data, and read it back: the disk holds those bytes."""
        put(self.fd, data)
        with open(self.name, "rb") as f:
            if f.read() != data:
                raise Refused(f"{self.name} does not hold what was written")

    def rename(self):
        # Renamed while still locked, so that no other packing takes it for
        # a leftover.
        os.replace(self.name, self.path)
        self.name = None


def renamed(parts, made):
    """Rename each part to its name, as one step that no signal splits, and
    add the first name to made; where one cannot be, none stands."""
    with signals.uninterrupted():
        try:
            for part in parts:
                part.rename()
        except OSError:
            for part in parts:
                if part.name is None:
                    with contextlib.suppress(OSError):
                        os.remove(part.path)
            raise
        made.append(parts[0].path)
        print(f"pack.py: packed {parts[0].path}")


def write(path, data, made, checksum=True):
    """Put data on disk under path, and where checksum, its SHA-256 as
    sha256sum -c reads it under path.sha256: each written beside its name
    and read back, then both renamed to their names in one step, and path
    added to made."""
    with Part(path) as package:
        package.write(data)
        if not checksum:
            renamed([package], made)
            return
        with Part(path + SUMS) as sums:
            sums.write(f"{hashlib.sha256(data).hexdigest()}  {os.path.basename(path)}\n"
                       .encode("utf-8", "surrogateescape"))
            renamed([package, sums], made)
