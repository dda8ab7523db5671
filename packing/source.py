"""Where the source comes from: the commit at HEAD of a git work tree, as git
stores its files, or the .release of an unpacked source package; and the
time that the packages take from it.  See PACKAGING.md."""

import hashlib
import os
import re
import stat
import time

import signals
from errors import Refused, joined, warn
from values import safe_path, shown

# From 1980, where a zip's times begin, to 2106, where the 32 bits of a PE
# header's time stamp end.
EPOCHS = (315532800, 4294967295)
# What a tree without git cannot ask git travels in the release file that
# the source package adds: the commit, its time, and the object id of each
# of its files, so that an edited tree can tell that it is not the commit.
RELEASE = ".release"


def epoch(origin):
    """SOURCE_DATE_EPOCH; else the time of the commit (origin's); else now:
    the time, and where it came from."""
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if value:
        source, described = "SOURCE_DATE_EPOCH", "SOURCE_DATE_EPOCH is"
    elif origin:
        value = origin.commit_time
        source = "the commit's time"
        described = f"the commit's time, as {origin.where} gives it, is"
    else:
        now = int(time.time())
        warn(f"{origin.tree} is not a git work tree and holds no {RELEASE}, so the packages take "
             f"the time of packing, {now}; set SOURCE_DATE_EPOCH to give them another.")
        return now, "the time of packing"
    if not re.fullmatch(r"[0-9]+", value, re.ASCII) or not EPOCHS[0] <= int(value) <= EPOCHS[1]:
        raise Refused(
            f"{described} '{value}': it must be a decimal number of seconds since "
            f"1970-01-01 00:00 UTC, from {EPOCHS[0]} (1980, the first time a zip holds) "
            f"to {EPOCHS[1]} (2106, the last a PE header holds)")
    return int(value), source


def object_id(data, algorithm):
    """What git names a blob that holds data."""
    return hashlib.new(algorithm, b"blob %d\0" % len(data) + data).hexdigest()


class Git:
    """The git work tree at tree, read with none of the caller's GIT_*
    variables and no replacement objects; false where tree has no .git."""

    where = "git"

    def __init__(self, tree, command):
        self.tree, self.command = tree, command
        self.present = os.path.exists(os.path.join(tree, ".git"))
        if self.present and not command:
            raise Refused(f"{tree} is a git work tree, but configure found no git; "
                          "packing needs it for the last commit")
        self.commit = self.run("rev-parse", "--verify", "HEAD^{commit}").decode().strip() \
            if self.present else None

    def __bool__(self):
        return self.present

    def run(self, *args, stdin=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
        env["GIT_NO_REPLACE_OBJECTS"] = "1"
        argv = [self.command, "--no-optional-locks", "-C", self.tree, *args]
        proc = signals.run(argv, input=stdin, capture_output=True, env=env, check=False)
        if proc.returncode != 0:
            reason = joined(proc.stderr.decode(errors="replace"))
            raise Refused(f"'git {' '.join(args)}' failed in {self.tree}: {reason}")
        return proc.stdout

    @property
    def commit_time(self):
        header = self.run("cat-file", "commit", self.commit).split(b"\n\n", 1)[0]
        found = re.search(rb"^committer .* ([0-9]+) [-+][0-9]{4}$", header, re.MULTILINE)
        if not found:
            raise Refused(f"the last commit in {self.tree} names no committer's time")
        return found[1].decode()

    def changes(self):
        return self.run("status", "--porcelain", "--untracked-files=no").decode(errors="replace")

    def tracked(self):
        """The paths of the files that git tracks."""
        listed = self.run("ls-files", "-z", "--full-name").split(b"\0")
        return {path.decode("utf-8", "surrogateescape") for path in listed if path}

    def files(self):
        """path -> (bytes, executable) for every file of the commit at HEAD,
        each checked against its object id; and the release file that the
        source package adds, which names them."""
        listed = []
        for line in self.run("ls-tree", "-r", "-z", "--full-tree", self.commit).split(b"\0")[:-1]:
            meta, path = line.split(b"\t", 1)
            mode, kind, object_name = meta.split(b" ")
            name = path.decode("utf-8", "surrogateescape")
            if kind != b"blob" or mode not in (b"100644", b"100755"):
                raise Refused(f"{name!r} is a {kind.decode()} of mode {mode.decode()}, "
                              "not a plain file")
            if name == RELEASE:
                raise Refused(f"{name!r} cannot stand in the release file that names the files")
            if not safe_path(name) or name != name.encode("utf-8", "surrogateescape").decode(
                    "utf-8", "replace"):
                raise Refused(f"'{shown(name)}' cannot stand in the release file that names the "
                              "files, as an unpacked tree reads it: a name there is UTF-8, with "
                              "no control character (a tab or a line end) and no backslash")
            listed.append((name, mode == b"100755", object_name))
        if not listed:
            raise Refused(f"git lists no files in the commit at HEAD in {self.tree}")
        batch = self.run("cat-file", "--batch", stdin=b"".join(i + b"\n" for _, _, i in listed))
        files, at = {}, 0
        for name, executable, object_name in listed:
            end = batch.index(b"\n", at)
            header = batch[at:end].split(b" ")
            if len(header) != 3 or header[1] != b"blob":
                raise Refused(f"git has no blob {object_name.decode()} for {name!r}: it says "
                              f"'{batch[at:end].decode(errors='replace')}'")
            size = int(header[2])
            data = batch[end + 1 : end + 1 + size]
            at = end + 2 + size
            algorithm = "sha1" if len(object_name) == 40 else "sha256"
            if object_id(data, algorithm).encode() != object_name:
                raise Refused(f"git gave other bytes for {name!r} than its object "
                              f"{object_name.decode()} holds")
            files[name] = (data, executable)
        listing = "".join(f" {'100755' if x else '100644'} {i.decode()} {name}\n"
                          for name, x, i in listed)
        files[RELEASE] = (f"Commit: {self.commit}\nCommit-Time: {self.commit_time}\n"
                          f"Files:\n{listing}".encode("utf-8", "surrogateescape"), False)
        return files


def regular_file(path):
    """A descriptor of the regular file at path, opened not through a link
    and without waiting on a pipe, and its size; None where path names
    something else."""
    flags = (os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0)
             | getattr(os, "O_BINARY", 0))
    try:
        fd = os.open(path, flags)
    except OSError:
        return None
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        return None
    return fd, info


def blob_id(fd, size, algorithm):
    """The object id of the blob that the file open as fd holds, read a
    piece at a time; None where it does not hold size bytes."""
    digest = hashlib.new(algorithm, b"blob %d\0" % size)
    read = 0
    while True:
        piece = os.read(fd, 1 << 20)
        if not piece:
            break
        read += len(piece)
        digest.update(piece)
    return digest.hexdigest() if read == size else None


def tree_entries(tree):
    """path -> whether it is a regular file, for everything in tree but
    directories, not through a link, and outside the build trees within it
    (each a folder that holds CMakeCache.txt) and Python's __pycache__
    folders."""
    found = {}
    for top, dirs, names in os.walk(tree):
        kept = []
        for name in dirs:
            path = os.path.join(top, name)
            if os.path.islink(path):
                names.append(name)
            elif name != "__pycache__" and not os.path.isfile(os.path.join(path, "CMakeCache.txt")):
                kept.append(name)
        dirs[:] = kept
        for name in names:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, tree).replace(os.sep, "/")
            found[relative] = stat.S_ISREG(os.lstat(path).st_mode)
    return found


class Release:
    """The release file of an unpacked source package at tree; false where
    there is none."""

    where = f"its {RELEASE}"

    def __init__(self, tree):
        self.tree = tree
        path = os.path.join(tree, RELEASE)
        self.present = os.path.lexists(path)
        self.commit = None
        if not self.present:
            return
        opened = regular_file(path)
        if not opened:
            raise Refused(f"{path} is not a regular file, as the release file of a source "
                          "package is")
        fd, info = opened
        try:
            data = os.read(fd, 1 << 24) if info.st_size < 1 << 24 else None
        finally:
            os.close(fd)
        try:
            text = data.decode("utf-8")
        except (AttributeError, UnicodeDecodeError):
            text = ""
        found = re.fullmatch(r"Commit: ([0-9a-f]{40}|[0-9a-f]{64})\nCommit-Time: (.*)\n"
                             r"Files:\n((?: 100(?:644|755) [0-9a-f]+ [^\n]+\n)+)", text)
        if not found:
            raise Refused(f"{path} is not the release file that a source package holds")
        self.commit, self.commit_time = found[1], found[2]
        self.listed = [line.split(" ", 3)[1:] for line in found[3].rstrip("\n").split("\n")]
        unsafe = [name for _, _, name in self.listed if not safe_path(name)]
        if unsafe:
            raise Refused(f"{path} names {unsafe[0]!r}, which is not a path in the tree")

    def __bool__(self):
        return self.present

    def tracked(self):
        return {name for _, _, name in self.listed}

    def changes(self):
        """How the tree differs from the files of the commit, as git status
        lists it: each file changed (M) or gone (D), then each that the
        commit does not hold (??)."""
        entries = tree_entries(self.tree)
        lines = []
        for mode, object_name, name in self.listed:
            if name not in entries:
                lines.append(f" D {name}\n")
                continue
            opened = entries[name] and regular_file(os.path.join(self.tree, name))
            if not opened:
                lines.append(f" M {name}\n")
                continue
            fd, info = opened
            try:
                found = blob_id(fd, info.st_size, "sha1" if len(object_name) == 40 else "sha256")
            finally:
                os.close(fd)
            executable = os.name != "posix" or bool(info.st_mode & stat.S_IXUSR)
            if found != object_name or executable != (mode == "100755" or os.name != "posix"):
                lines.append(f" M {name}\n")
        listed = {name for _, _, name in self.listed} | {RELEASE}
        # Built in the tree itself, the whole tree is a build tree, whose
        # own files, whatever the generator, are no change.
        in_source = os.path.isfile(os.path.join(self.tree, "CMakeCache.txt"))
        added = sorted((name for name in entries if name not in listed and not in_source),
                       key=os.fsencode)
        return "".join(lines) + "".join(f"?? {name}\n" for name in added)
