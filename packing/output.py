"""Putting packages on disk: the build tree's lock, by which its packings take
turns; the stage; what a killed packing of the tree left, which the next one
removes; and the one writer, which writes each package beside its name,
reads it back and renames it there with its checksum, as one step.  See
PACKAGING.md."""

import contextlib
import hashlib
import os
import shutil
import stat
import time

import signals
from errors import Refused, say

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None
    import msvcrt

SUMS = ".sha256"
# Packing installs the rules that name no component, by cmake --install
# --component, which lists what it installed in the build tree under a name
# of the component's, never the install_manifest.txt of a user's install.
COMPONENT = "Unspecified"
MANIFEST = f"install_manifest_{COMPONENT}.txt"


class Tree:
    """What packing keeps in a build tree: in .packing, the lock that its
    packings hold one at a time, each for the whole of its run, and the
    stage that the running one installs in; and, while it installs, the
    list that its install writes.  A packing that holds the lock finds
    there only what it made or what a killed packing of this tree left,
    never what a running one is making.  Its part files stand beside the
    packages, named for this tree, so that a packing of another tree into
    the same folder neither takes them nor has its own taken."""

    def __init__(self, build):
        if not os.path.isdir(build):
            raise Refused(f"the build tree {build} is not a directory")
        self.build = build
        self.folder = os.path.join(build, ".packing")
        self.stage = os.path.join(self.folder, "stage")
        self.manifest = os.path.join(build, MANIFEST)
        self.id = hashlib.sha256(os.fsencode(os.path.realpath(build))).hexdigest()[:16]
        self.lock_fd = None
        # The install goes to a prefix that names the tree, so that a
        # manifest that lists only files there is this tree's packing's,
        # and under DESTDIR in the stage.
        self.prefix = f"/palindromes-packing-{self.id}"
        self.destdir = os.path.join(self.stage, "installed")
        self.installed = os.path.join(self.destdir, self.prefix.lstrip("/"))

    def lock(self, waiting):
        """Hold the tree's lock until the process ends; waiting() is called
        where another packing holds it, and a signal stops the wait."""
        os.makedirs(self.folder, exist_ok=True)
        self.lock_fd = os.open(os.path.join(self.folder, "lock"),
                               os.O_RDWR | os.O_CREAT | getattr(os, "O_BINARY", 0), 0o666)
        if lock(self.lock_fd, wait=False):
            return
        waiting()
        lock(self.lock_fd, wait=True)

    def part(self, path):
        folder, name = os.path.split(path)
        return os.path.join(folder, f".{name}.{self.id}.part")

    def remove_leftovers(self, outputs):
        """Remove what a killed packing of this tree left: the part files of
        outputs, the stage, and the list that its install wrote."""
        for path in outputs:
            part = self.part(path)
            with contextlib.suppress(FileNotFoundError, IsADirectoryError, PermissionError):
                if not stat.S_ISDIR(os.lstat(part).st_mode):
                    os.remove(part)
        if os.path.lexists(self.stage):
            shutil.rmtree(self.stage)
        self.remove_manifest()

    def packings_manifest(self):
        """Whether the list at self.manifest is one that a packing's install
        wrote: it lists a file under this tree's prefix, where no other
        install goes (and a rule that installs outside the prefix, which
        packing refuses, may list others)."""
        try:
            with open(self.manifest, "rb") as f:
                listed = f.read().split(b"\n")
        except FileNotFoundError:
            return False
        prefix = os.fsencode(self.prefix + "/")
        return any(line.startswith(prefix) for line in listed)

    def remove_manifest(self):
        if self.packings_manifest():
            os.remove(self.manifest)

    def listing(self):
        """The install's list, which stands in the build tree while the
        block installs and is removed after; one that stands before and
        lists another install's files (a user's install of the component)
        is refused, so that the install does not write over it."""
        def check():
            if os.path.lexists(self.manifest) and not self.packings_manifest():
                raise Refused(f"{self.manifest} lists what another install of the component "
                              f"{COMPONENT} put outside packing's stage, and packing's install "
                              "would write over it: move it away")

        return undone_after(check, self.remove_manifest)

    @contextlib.contextmanager
    def staging(self):
        """A new, empty stage, removed after."""
        with undone_after(lambda: os.makedirs(self.stage),
                          lambda: shutil.rmtree(self.stage, ignore_errors=True)):
            yield self.stage


@contextlib.contextmanager
def undone_after(do, undo):
    """do(), then the block, then undo(), however the block ends.  A signal
    while do() runs acts only once undo() is sure to run, and none cuts
    undo() short: a stopped packing leaves nothing of the step."""
    signals.hold()
    try:
        do()
    except BaseException:
        signals.release()
        raise
    try:
        signals.release()
        yield
    finally:
        with signals.uninterrupted():
            undo()


def lock(fd, wait):
    """Lock fd for this process; false where another holds it.  A POSIX
    record lock of the whole file, as CMake's file(LOCK) takes one; the
    process opens the file once, since closing any descriptor of it would
    let go."""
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
            time.sleep(0.1)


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


def waiting_for(tree):
    say(f"pack.py: waiting for another packing of {tree.build} to end")


# The one writer -------------------------------------------------------------------


def put(fd, data):
    """Write data to the file open as fd, through to the disk."""
    with open(fd, "wb", closefd=False) as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())


class Part:
    """A new file beside path, removed unless it is renamed to path."""

    def __init__(self, path, tree):
        self.path, self.name, self.fd = path, tree.part(path), None

    def __enter__(self):
        # Made, and sure to be removed, in one step that no signal splits.
        self.steps = undone_after(self.make, self.remove)
        self.steps.__enter__()
        return self

    def __exit__(self, *failure):
        return self.steps.__exit__(*failure)

    def make(self):
        try:
            # The mode that any new file gets.
            self.fd = os.open(self.name, os.O_RDWR | os.O_CREAT | os.O_EXCL
                              | getattr(os, "O_BINARY", 0), 0o666)
        except FileExistsError:
            raise Refused(f"{self.name} stands in the way of its part file, and is no "
                          "file that packing can remove") from None

    def remove(self):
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
        say(f"pack.py: packed {parts[0].path}", error=False)


def write(path, data, tree, made, checksum=True):
    """Put data on disk under path, and where checksum, its SHA-256 as
    sha256sum -c reads it under path.sha256: each written beside its name
    and read back, then both renamed to their names in one step, and path
    added to made."""
    with Part(path, tree) as package:
        package.write(data)
        if not checksum:
            renamed([package], made)
            return
        with Part(path + SUMS, tree) as sums:
            sums.write(f"{hashlib.sha256(data).hexdigest()}  {os.path.basename(path)}\n"
                       .encode("utf-8", "surrogateescape"))
            renamed([package, sums], made)
