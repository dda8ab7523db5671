#!/usr/bin/env python3
"""Make packages: each whole and checked under its final name, or none.

    pack.py binary --source DIR --build DIR --config NAME --cmake CMAKE
            --git GIT --installed ROLE=PATH... --output FILE...
            [--deb-control FILE --deb-overrides FILE...] [--record FILE
            --name NAME --version VERSION --host SYSTEM --tool TOOL=PATH...]
    pack.py source --source DIR --git GIT --output FILE

binary installs the build tree (cmake --install --strip, with DESTDIR) into
a folder of its own, checks that every program there is stripped and that
it holds each ROLE (program, manual, readme, licence) at its PATH under the
prefix, and packs what it holds; where it made every FILE, it writes the
build record, --record: the source, the time, the machines, the version of
every tool that can change a byte (--tool, and this Python and its zlib)
and the packages' checksums.  source packs the files of the commit at HEAD
of the git work tree DIR, byte for byte as git stores them, and a file
more, .release, which names the commit, its time and its files' object
ids, so that the unpacked tree packs with the commit's time and can tell
where it differs.  Each FILE ends in .tar.gz, .zip or (for binary) .deb;
a .deb's control file comes from --deb-control, and lintian's overrides
from --deb-overrides.

In a tar.gz or a zip every entry stands under one top directory, FILE's
name without its extension; a .deb holds the files where Debian puts them,
whatever the install directories, and is the bytes that dpkg-deb
--root-owner-group -Zgzip --build writes from the same tree.  Every archive
has an entry for each directory, each directory before what it holds and
the entries of a directory in name order, owned by 0/0 (root), with the
mode 0755 (a directory or a program) or 0644, and the time
SOURCE_DATE_EPOCH, or else that of the commit (from git, or from the
.release of an unpacked source package), or else that of packing.  The
tars are GNU tar's format and the gzip streams zlib's at level 9, with no
name, no time and the system byte of Unix, so that no byte depends on the
Python that packs.

Each package is written beside its final name, read back, and renamed to
it together with its checksum, FILE.sha256, which sha256sum -c reads;
whatever a packing left there before is removed first, and so are the part
files and staging folders of packings that were killed.  A package that
cannot be made gets a line that says why, and no file under its name; the
others are still made, and the status is 1.  A signal (SIGTERM, SIGHUP,
SIGINT) stops the whole packing: the packages made before it stand whole,
and every other gets its line.
"""

import sys

# Before anything that an older Python cannot run; the file parses as far
# back as Python 3.7.
if sys.version_info < (3, 8):
    sys.exit(f"pack.py: packing needs Python 3.8 or later, and {sys.executable} is "
             f"{sys.version.split()[0]}")

import argparse
import contextlib
import datetime
import glob
import hashlib
import io
import os
import platform
import re
import secrets
import shutil
import signal
import stat
import struct
import subprocess
import tarfile
import tempfile
import time
import zipfile
import zlib
from typing import NamedTuple, Optional

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None


class Entry(NamedTuple):
    name: str
    data: Optional[bytes]  # None for a directory
    mode: int


class Refused(Exception):
    """A packing that cannot be made; the message says why."""


class Stopped(BaseException):
    """A signal, which stops the whole packing."""

    def __str__(self):
        number = self.args[0]
        return f"stopped by signal {number} ({signal.Signals(number).name})"


# Info-ZIP's Unix extra field: owner 0, group 0.
ZIP_OWNER = struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, 0, 4, 0)
# From 1980, where a zip's times begin, to 2106, where the 32 bits of a PE
# header's time stamp end.
EPOCHS = (315532800, 4294967295)
# The name of each packing's staging folder, in TMPDIR.
STAGE = "palindromes-packing-"


def warn(message):
    print(f"pack.py: warning: {message}", file=sys.stderr)


def one_line(text):
    """What a tool said, as one line."""
    return " ".join(text.split())


# Signals ----------------------------------------------------------------------
#
# A signal stops the packing where it comes, but never between the rename of
# a package and the note that it was made: a line must not call a package
# that stands whole under its name not made.

HELD = {"depth": 0, "signal": None}


def on_signal(number, _frame):
    if HELD["depth"]:
        HELD["signal"] = number
    else:
        raise Stopped(number)


@contextlib.contextmanager
def held():
    """Run the block whole: a signal that comes meanwhile acts after it."""
    HELD["depth"] += 1
    try:
        yield
    finally:
        HELD["depth"] -= 1
    if not HELD["depth"] and HELD["signal"] is not None:
        raise Stopped(HELD["signal"])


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


# The time of the package ------------------------------------------------------


def epoch(origin):
    """SOURCE_DATE_EPOCH; else the time of the commit (origin's); else now:
    the time, and where it came from."""
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if value:
        told, said = "SOURCE_DATE_EPOCH", "SOURCE_DATE_EPOCH is"
    elif origin:
        value = origin.commit_time
        told, said = "the commit's time", f"the commit's time, as {origin.where} gives it, is"
    else:
        now = int(time.time())
        warn(f"{origin.tree} is not a git work tree and holds no {RELEASE}, so the packages take "
             f"the time of packing, {now}; set SOURCE_DATE_EPOCH to give them another.")
        return now, "the time of packing"
    if not re.fullmatch(r"[0-9]+", value, re.ASCII) or not EPOCHS[0] <= int(value) <= EPOCHS[1]:
        raise Refused(
            f"{said} '{value}': it must be a decimal number of seconds since "
            f"1970-01-01 00:00 UTC, from {EPOCHS[0]} (1980, the first time a zip holds) "
            f"to {EPOCHS[1]} (2106, the last a PE header holds)")
    return int(value), told


# git, as the commit stores the files ------------------------------------------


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
        proc = subprocess.run(argv, input=stdin, capture_output=True, env=env, check=False)
        if proc.returncode != 0:
            reason = one_line(proc.stderr.decode(errors="replace"))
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

    def files(self):
        """path -> (bytes, executable) for every file of the commit at HEAD,
        each checked against its object id; and the release file that the
        source package adds, which names them."""
        listed = []
        for line in self.run("ls-tree", "-r", "-z", "--full-tree", self.commit).split(b"\0")[:-1]:
            meta, path = line.split(b"\t", 1)
            mode, kind, object_id = meta.split(b" ")
            name = path.decode("utf-8", "surrogateescape")
            if kind != b"blob" or mode not in (b"100644", b"100755"):
                raise Refused(f"{name!r} is a {kind.decode()} of mode {mode.decode()}, "
                              "not a plain file")
            if "\n" in name or name == RELEASE:
                raise Refused(f"{name!r} cannot stand in the release file that names the files")
            listed.append((name, mode == b"100755", object_id))
        if not listed:
            raise Refused(f"git lists no files in the commit at HEAD in {self.tree}")
        batch = self.run("cat-file", "--batch", stdin=b"".join(i + b"\n" for _, _, i in listed))
        files, at = {}, 0
        for name, executable, object_id in listed:
            end = batch.index(b"\n", at)
            header = batch[at:end].split(b" ")
            if len(header) != 3 or header[1] != b"blob":
                raise Refused(f"git has no blob {object_id.decode()} for {name!r}: it says "
                              f"'{batch[at:end].decode(errors='replace')}'")
            size = int(header[2])
            data = batch[end + 1 : end + 1 + size]
            at = end + 2 + size
            algorithm = "sha1" if len(object_id) == 40 else "sha256"
            digest = hashlib.new(algorithm, b"blob %d\0" % len(data) + data).hexdigest()
            if digest.encode() != object_id:
                raise Refused(f"git gave other bytes for {name!r} than its object "
                              f"{object_id.decode()} holds")
            files[name] = (data, executable)
        listing = "".join(f" {'100755' if x else '100644'} {i.decode()} {name}\n"
                          for name, x, i in listed)
        files[RELEASE] = (f"Commit: {self.commit}\nCommit-Time: {self.commit_time}\n"
                          f"Files:\n{listing}".encode("utf-8", "surrogateescape"), False)
        return files


# An unpacked source package ---------------------------------------------------
#
# What a tree without git cannot ask git travels in the release file that
# the source package adds: the commit, its time, and the object id of each
# of its files, so that an edited tree can tell that it is not the commit.

RELEASE = ".release"


class Release:
    """The release file of an unpacked source package at tree; false where
    there is none."""

    where = f"its {RELEASE}"

    def __init__(self, tree):
        self.tree = tree
        path = os.path.join(tree, RELEASE)
        self.present = os.path.isfile(path)
        self.commit = None
        if not self.present:
            return
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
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

    def changes(self):
        """The files of the commit that the tree holds otherwise, as git
        status lists them."""
        lines = []
        for mode, object_id, name in self.listed:
            path = os.path.join(self.tree, name)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                lines.append(f" D {name}\n")
                continue
            algorithm = "sha1" if len(object_id) == 40 else "sha256"
            executable = os.name != "posix" or bool(os.stat(path).st_mode & stat.S_IXUSR)
            if (hashlib.new(algorithm, b"blob %d\0" % len(data) + data).hexdigest() != object_id
                    or executable != (mode == "100755" or os.name != "posix")):
                lines.append(f" M {name}\n")
        return "".join(lines)


# What cmake --install puts under a prefix --------------------------------------

# The prefix that the build is installed to, under the staging folder.
PREFIX = "/prefix"


def prefix_in(stage):
    return os.path.join(stage, PREFIX.lstrip("/"))


@contextlib.contextmanager
def manifest_kept(build):
    """cmake --install writes install_manifest.txt in the build tree, and
    the packing leaves the one that was there, or none.  Packings of one
    tree take turns, so that none keeps another's list."""
    path = os.path.join(build, "install_manifest.txt")
    fd = os.open(build, os.O_RDONLY) if fcntl else None
    try:
        if fd is not None:
            lock(fd, wait=True)
        try:
            with open(path, "rb") as f:
                before = f.read(), os.fstat(f.fileno())
        except FileNotFoundError:
            before = None
        try:
            yield
        finally:
            if before is None:
                with contextlib.suppress(FileNotFoundError):
                    os.remove(path)
            else:
                with open(path, "wb") as f:
                    f.write(before[0])
                os.utime(path, ns=(before[1].st_atime_ns, before[1].st_mtime_ns))
    finally:
        if fd is not None:
            os.close(fd)


def safe_path(path):
    """Whether path stays under the folder it is relative to."""
    parts = path.split("/")
    return (path and not os.path.isabs(path) and not re.match(r"^[A-Za-z]:", path)
            and "\\" not in path and all(p not in ("", ".", "..") for p in parts)
            and not re.search(r"[\x00-\x1f\x7f]", path))


def installed(args, stage, when):
    """path -> (bytes, executable) for every file that the build installs
    under the prefix, stripped."""
    for role, path in args.installed.items():
        if not safe_path(path):
            raise Refused(f"the build installs its {role} to '{path}', which is not a path "
                          "under the prefix: packing needs one that is relative, with no '..'")
    env = {k: v for k, v in os.environ.items() if k != "CMAKE_INSTALL_MODE"}
    # Whatever the install directories, nothing goes outside the stage.
    env["DESTDIR"] = stage
    # strip writes this time into a PE header.
    env["SOURCE_DATE_EPOCH"] = str(when)
    argv = [args.cmake, "--install", args.build, "--prefix", PREFIX, "--strip"]
    if args.config:
        argv += ["--config", args.config]
    with manifest_kept(args.build):
        proc = subprocess.run(argv, capture_output=True, env=env, check=False)
    said = (proc.stdout + proc.stderr).decode(errors="replace")
    # What cmake --install printed beyond the files it installed.
    complaints = one_line("\n".join(line for line in said.split("\n")
                                    if not line.startswith(("-- Installing: ", "-- Up-to-date: ",
                                                            "-- Install configuration: "))))
    if proc.returncode != 0:
        raise Refused(f"'cmake --install {args.build}' failed: {complaints}")

    root = prefix_in(stage)
    files = {}
    for top, dirs, names in os.walk(stage):
        for name in dirs + names:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                raise Refused(f"the build installs {relative}, a symbolic link")
            if not stat.S_ISREG(info.st_mode):
                continue
            if relative.startswith("../"):
                raise Refused(f"the build installs {os.path.relpath(path, stage)} outside the "
                              "prefix")
            with open(path, "rb") as f:
                data = f.read()
            if not data:
                raise Refused(f"the build installs {relative}, an empty file")
            if has_symbols(data):
                # cmake --install ignores strip's status, but not what it said.
                raise Refused(f"{relative} keeps its symbol table: strip failed"
                              + (f": {complaints}" if complaints else ""))
            files[relative] = (data, bool(info.st_mode & stat.S_IXUSR))
    if not files:
        raise Refused(f"the build installs nothing ({args.build})")
    return files


def has_symbols(image):
    """Whether an ELF image has a symbol table, or a PE image COFF symbols."""
    if image[:4] == b"\x7fELF":
        wide, order = image[4] == 2, "<" if image[5] == 1 else ">"
        word = "Q" if wide else "I"
        shoff = struct.unpack_from(order + word, image, 0x28 if wide else 0x20)[0]
        shentsize, shnum = struct.unpack_from(order + "2H", image, 0x3A if wide else 0x2E)
        kinds = (struct.unpack_from(order + "I", image, shoff + i * shentsize + 4)[0]
                 for i in range(shnum))
        return 2 in kinds  # SHT_SYMTAB
    if image[:2] == b"MZ" and len(image) >= 0x40:
        at = struct.unpack_from("<I", image, 0x3C)[0]
        if image[at : at + 4] == b"PE\0\0":
            return struct.unpack_from("<I", image, at + 16)[0] != 0  # NumberOfSymbols
    return False


def required(files, roles):
    """Refuse a package whose files lack one that the build names."""
    for role, path in roles.items():
        if path not in files:
            raise Refused(f"the build installs no {role} at {path}")


# The archives -------------------------------------------------------------------


def tree_order(name):
    """Each directory before what it holds, and the entries of a directory
    in name order: as GNU tar --sort=name and dpkg-deb list them."""
    return [part.encode("utf-8", "surrogateescape") for part in name.rstrip("/").split("/")]


def entries(files, top):
    """Every entry of the package, its directories included, in tree order."""
    result = {f"{top}/": Entry(f"{top}/", None, 0o755)}
    for path, (data, executable) in files.items():
        parts = path.split("/")
        for i in range(1, len(parts)):
            name = "/".join([top, *parts[:i]]) + "/"
            result[name] = Entry(name, None, 0o755)
        name = f"{top}/{path}"
        result[name] = Entry(name, data, 0o755 if executable else 0o644)
    return sorted(result.values(), key=lambda e: tree_order(e.name))


def gzipped(data):
    """gzip -9n, as zlib writes it: no name, no time, the system byte of
    Unix.  The header is written here, since Python's gzip module sets the
    system byte as its version pleases and zlib sets it by the platform."""
    deflate = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS, 8)
    body = deflate.compress(data) + deflate.flush()
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03" + body
            + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF))


def tar_header(name, mode, size, when, kind):
    """A header of GNU tar's format, as tar --format=gnu --owner=root:0
    --group=root:0 writes it."""

    def number(value, width):
        if value >= 8 ** (width - 1):
            raise Refused(f"{name!r}: {value} does not fit a tar header")
        return b"%0*o\0" % (width - 1, value)

    header = (name[:100].ljust(100, b"\0") + number(mode, 8) + number(0, 8) + number(0, 8)
              + number(size, 12) + number(when, 12) + b" " * 8 + kind + b"\0" * 100
              + b"ustar  \0" + b"root".ljust(32, b"\0") + b"root".ljust(32, b"\0")
              + b"\0" * 183)
    return header[:148] + b"%06o\0 " % sum(header) + header[156:]


def padded(data):
    return data + b"\0" * (-len(data) % 512)


def tar_bytes(items, when):
    """The tar of items, in GNU tar's format: a longer name than its field
    holds goes first in a ././@LongLink entry."""
    out = []
    for item in items:
        name = item.name.encode("utf-8", "surrogateescape")
        if len(name) > 100:
            out.append(tar_header(b"././@LongLink", 0o644, len(name) + 1, 0, b"L"))
            out.append(padded(name + b"\0"))
        if item.data is None:
            out.append(tar_header(name, item.mode, 0, when, b"5"))
        else:
            out.append(tar_header(name, item.mode, len(item.data), when, b"0"))
            out.append(padded(item.data))
    data = b"".join(out) + b"\0" * 1024
    # Whole records of 20 blocks.
    return data + b"\0" * (-len(data) % 10240)


def write_tar(out, items, when):
    out.write(gzipped(tar_bytes(items, when)))


def read_tar(data, when):
    if data[3] != 0 or data[4:8] != b"\0\0\0\0" or data[9] != 3:
        raise Refused("the gzip header holds a name or a time, or not Unix's system byte")
    found = []
    with tarfile.open(fileobj=io.BytesIO(data), encoding="utf-8") as tar:
        for m in tar:
            owner = (m.uid, m.gid, m.uname, m.gname, m.mtime)
            if owner != (0, 0, "root", "root", when):
                raise Refused(f"{m.name} has owner, group and time {owner}")
            name = m.name + "/" if m.isdir() else m.name
            data = None if m.isdir() else tar.extractfile(m).read()
            found.append(Entry(name, data, m.mode))
    return found


def zip_time(seconds):
    """A zip's date and time, in UTC, to the even second below: by counting,
    not by the C library, which counts leap seconds in a right/ time zone."""
    when = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds - seconds % 2)
    return when.timetuple()[:6]


def write_zip(out, items, when):
    with zipfile.ZipFile(out, "w") as z:
        for item in items:
            info = zipfile.ZipInfo(item.name, zip_time(when))
            info.create_system, info.extra = 3, ZIP_OWNER  # Unix, so modes count
            if item.data is None:
                info.external_attr = (stat.S_IFDIR | item.mode) << 16 | 0x10  # MS-DOS directory
                z.writestr(info, b"")
            else:
                info.external_attr = (stat.S_IFREG | item.mode) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, item.data)


def read_zip(data, when):
    found = []
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        bad = z.testzip()
        if bad:
            raise Refused(f"{bad} is damaged")
        for info in z.infolist():
            if (info.date_time, info.extra) != (zip_time(when), ZIP_OWNER):
                raise Refused(f"{info.filename} has the time {info.date_time}, "
                              f"extra {info.extra}")
            data = None if info.is_dir() else z.read(info)
            found.append(Entry(info.filename, data, stat.S_IMODE(info.external_attr >> 16)))
    return found


# A Debian package -------------------------------------------------------------
#
# An ar archive of debian-binary, control.tar.gz and data.tar.gz, written
# here as dpkg-deb writes it, so that packing needs no Debian tools.

DEB_MEMBERS = ("debian-binary", "control.tar.gz", "data.tar.gz")
# The fields of the control file, in the order that it holds them:
# --deb-control gives the others, pack.py those that its contents decide.
CONTROL_FIELDS = ("Package", "Version", "Architecture", "Maintainer", "Installed-Size",
                  "Depends", "Section", "Priority", "Description")
COMPUTED_FIELDS = ("Installed-Size", "Depends")
# The MIT licence, which Debian calls Expat, below its copyright line.
MIT = """Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal in
the Software without restriction, including without limitation the rights to
use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of
the Software, and to permit persons to whom the Software is furnished to do so,
subject to the following conditions: The above copyright notice and this
permission notice shall be included in all copies or substantial portions of
the Software. THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND,
EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF
MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO
EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR
OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING
FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN
THE SOFTWARE."""


class Deb(NamedTuple):
    control: list  # the entries of control.tar.gz
    data: list  # the entries of data.tar.gz


def control_fields(text):
    """name -> value of a control file of one paragraph; a value that goes
    on over more lines keeps its line ends."""
    fields = {}
    name = None
    for line in text.rstrip("\n").split("\n"):
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line
            continue
        found = re.fullmatch(r"([A-Za-z0-9][A-Za-z0-9-]*): *(\S.*)", line)
        if not found:
            raise Refused(f"the control file holds the line {line!r}, which is no field")
        name = found[1]
        if name not in CONTROL_FIELDS or name in COMPUTED_FIELDS:
            raise Refused(f"the control file names {name}, which packing does not give")
        if name in fields:
            raise Refused(f"the control file names {name} twice")
        fields[name] = found[2]
    missing = [n for n in CONTROL_FIELDS if n not in fields and n not in COMPUTED_FIELDS]
    if missing:
        raise Refused(f"the control file has no {', '.join(missing)}")
    return fields


def debian_date(seconds):
    """The date of a Debian changelog entry, in UTC, by counting."""
    when = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    day = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")[when.weekday()]
    month = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()[when.month - 1]
    return f"{day}, {when.day:02} {month} {when.year} {when:%H:%M:%S} +0000"


def copyright_file(package, licence):
    """Debian's machine-readable copyright file, from an MIT LICENSE."""
    lines = licence.decode("utf-8").strip("\n").split("\n")
    holder = re.fullmatch(r"Copyright \(c\) (\S.*)", lines[2] if len(lines) > 2 else "")
    if (lines[0] != "MIT License" or lines[1] or not holder or lines[3]
            or " ".join(lines[4:]).split() != MIT.split()):
        raise Refused("LICENSE is not the MIT licence, which the copyright file names as "
                      "Expat: 'MIT License', its copyright line and its text")
    text = "\n".join(f" {line}" if line else " ." for line in lines[4:])
    return (f"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
            f"Upstream-Name: {package}\n\nFiles: *\nCopyright: {holder[1]}\n"
            f"License: Expat\n{text}\n").encode("utf-8")


def elf_interpreter(image):
    """Whether an ELF image names a dynamic loader (PT_INTERP)."""
    wide, order = image[4] == 2, "<" if image[5] == 1 else ">"
    phoff = struct.unpack_from(order + ("Q" if wide else "I"), image, 0x20 if wide else 0x1C)[0]
    phentsize, phnum = struct.unpack_from(order + "2H", image, 0x36 if wide else 0x2A)
    return any(struct.unpack_from(order + "I", image, phoff + i * phentsize)[0] == 3
               for i in range(phnum))


def depends(work, stage, package, files):
    """The Depends field of a dynamically linked program, from
    dpkg-shlibdeps; None for a static one."""
    dynamic = [p for p, (data, _) in files.items()
               if data[:4] == b"\x7fELF" and elf_interpreter(data)]
    if not dynamic:
        return None
    tool = shutil.which("dpkg-shlibdeps")
    if not tool:
        raise Refused(f"{dynamic[0]} is linked dynamically, and the .deb's dependencies come "
                      "from dpkg-shlibdeps, which is not on PATH (Debian: apt-get install "
                      "dpkg-dev)")
    # dpkg-shlibdeps reads debian/control in the directory it runs in.
    folder = os.path.join(work, "shlibdeps")
    os.makedirs(os.path.join(folder, "debian"))
    with open(os.path.join(folder, "debian", "control"), "w") as f:
        f.write(f"Source: {package}\n\nPackage: {package}\nArchitecture: any\n")
    argv = [tool, "-O", *(os.path.join(prefix_in(stage), p) for p in dynamic)]
    proc = subprocess.run(argv, cwd=folder, capture_output=True, check=False)
    found = re.search(rb"^shlibs:Depends=(.*)$", proc.stdout, re.MULTILINE)
    if proc.returncode != 0 or not found:
        said = one_line(proc.stderr.decode(errors="replace"))
        raise Refused(f"dpkg-shlibdeps found no dependencies of {dynamic[0]}: {said}")
    return found[1].decode()


def debian(files, work, stage, args, when):
    """What the .deb holds: the installed files where Debian puts them, the
    manual page compressed, the licence as the copyright file, a changelog,
    lintian's overrides; and the control file that describes them."""
    if not args.deb_control or not args.deb_overrides:
        raise Refused("a .deb needs --deb-control and --deb-overrides")
    required(files, args.installed)
    with open(args.deb_control, encoding="utf-8") as f:
        fields = control_fields(f.read())
    overrides = b""
    for path in args.deb_overrides:
        with open(path, "rb") as f:
            overrides += f.read()
    package, version = fields["Package"], fields["Version"]
    doc = f"usr/share/doc/{package}"
    roles = {path: role for role, path in args.installed.items()}
    data = {}
    for path, (content, executable) in files.items():
        name = path.rsplit("/", 1)[-1]
        role = roles.get(path)
        if role == "program":
            data[f"usr/bin/{name}"] = (content, executable)
        elif role == "manual":
            data[f"usr/share/man/man{name.rsplit('.', 1)[-1]}/{name}.gz"] = (gzipped(content),
                                                                           False)
        elif role == "readme":
            data[f"{doc}/{name}"] = (content, False)
        elif role == "licence":
            data[f"{doc}/copyright"] = (copyright_file(package, content), False)
        else:
            raise Refused(f"the build installs {path}, which has no place in a .deb")
    changelog = (f"{package} ({version}) unstable; urgency=medium\n\n"
                 f"  * {package} {version.rsplit('-', 1)[0]}, packed for Debian.\n\n"
                 f" -- {fields['Maintainer']}  {debian_date(when)}\n")
    data[f"{doc}/changelog.Debian.gz"] = (gzipped(changelog.encode()), False)
    data[f"usr/share/lintian/overrides/{package}"] = (overrides, False)

    items = entries(data, ".")
    # As dpkg counts it: each file in KiB, rounded up, and 1 for each
    # directory.
    fields["Installed-Size"] = str(sum(1 if e.data is None else -(-len(e.data) // 1024)
                                       for e in items))
    needed = depends(work, stage, package, {p: files[p] for p in files if roles.get(p) == "program"})
    if needed:
        fields["Depends"] = needed
    control = "".join(f"{name}: {fields[name]}\n" for name in CONTROL_FIELDS if name in fields)
    sums = "".join(f"{hashlib.md5(e.data).hexdigest()}  {e.name[2:]}\n"
                   for e in items if e.data is not None)
    meta = {"control": (control.encode(), False), "md5sums": (sums.encode(), False)}
    return Deb(entries(meta, "."), items)


def ar_member(name, data, when):
    header = f"{name:<16}{when:<12}{0:<6}{0:<6}{'100644':<8}{len(data):<10}`\n"
    return header.encode() + data + b"\n" * (len(data) % 2)


def write_deb(out, deb, when):
    out.write(b"!<arch>\n")
    tars = [gzipped(tar_bytes(items, when)) for items in deb]
    for name, data in zip(DEB_MEMBERS, (b"2.0\n", *tars)):
        out.write(ar_member(name, data, when))


def read_deb(data, when):
    if data[:8] != b"!<arch>\n":
        raise Refused("not an ar archive")
    members, at = [], 8
    while at < len(data):
        header = data[at : at + 60].decode("ascii")
        name, stamp, size = header[:16].rstrip(), int(header[16:28]), int(header[48:58])
        if stamp != when or header[28:48].split() != ["0", "0", "100644"]:
            raise Refused(f"{name} has the header {header!r}")
        members.append((name, data[at + 60 : at + 60 + size]))
        at += 60 + size + size % 2
    if [name for name, _ in members] != list(DEB_MEMBERS) or members[0][1] != b"2.0\n":
        raise Refused(f"the members are {[name for name, _ in members]}")
    return Deb(*(read_tar(member, when) for _, member in members[1:]))


FORMATS = {"tar.gz": (write_tar, read_tar), "zip": (write_zip, read_zip),
           "deb": (write_deb, read_deb)}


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

    def put(self, data):
        """Write data, and read it back."""
        with open(self.fd, "wb", closefd=False) as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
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
    with held():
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


def write(path, fmt, items, when, made):
    """Write the package to a new file beside path and read it back; and its
    checksum, as sha256sum -c reads it, beside path.sha256.  Only then are
    both renamed to their names, and path added to made.  The package's
    bytes."""
    writer, reader = FORMATS[fmt]
    with Part(path) as package:
        with open(package.fd, "wb", closefd=False) as out:
            writer(out, items, when)
            out.flush()
            os.fsync(out.fileno())
        try:
            with open(package.name, "rb") as f:
                data = f.read()
            found = reader(data, when)
        except (EOFError, OSError, tarfile.TarError, zipfile.BadZipFile, zlib.error) as e:
            raise Refused(f"{package.name} does not hold what was written: {e}") from e
        if found != items:
            raise Refused(f"{package.name} does not hold what was written")
        with Part(path + SUMS) as checksum:
            checksum.put(f"{hashlib.sha256(data).hexdigest()}  {os.path.basename(path)}\n"
                         .encode("utf-8", "surrogateescape"))
            renamed([package, checksum], made)
    return data


SUMS = ".sha256"


# The record of what the bytes depend on ---------------------------------------
#
# As Debian's .buildinfo: the source, the time, the machines, every tool
# whose version can change a byte of the packages, as the tool says it and
# as dpkg knows it, and the packages' checksums.  No path of the machine,
# no user, host or clock: two packings of one commit with the same tools
# give the same record.

# What a build links in, as the compiler finds each file, and what it is.
RUNTIMES = (("libc.a", "C runtime"), ("libmsvcrt.a", "MinGW C runtime"),
            ("crt2.o", "MinGW start-up code"), ("libstdc++.a", "C++ runtime"),
            ("libgcc.a", "GCC runtime"))


def said_by(*argv):
    """The first line that a tool writes, in the C locale; None where it
    cannot run."""
    env = dict(os.environ, LC_ALL="C", LANGUAGE="")
    try:
        proc = subprocess.run(argv, capture_output=True, env=env, check=False, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    lines = proc.stdout.decode(errors="replace").strip().split("\n")
    return lines[0].strip() if proc.returncode == 0 and lines[0].strip() else None


def debian_packages(paths):
    """path -> "package (= version)" for each path that dpkg knows, asked
    under the names that a merged /usr gives it too."""
    query = shutil.which("dpkg-query")
    if not query or not paths:
        return {}
    names = {}
    for path in paths:
        tried = [os.path.realpath(path), path]
        for name in list(tried):
            for a, b in (("/usr/lib/", "/lib/"), ("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/")):
                if name.startswith(a):
                    tried.append(b + name[len(a):])
                elif name.startswith(b):
                    tried.append(a + name[len(b):])
        names[path] = list(dict.fromkeys(os.path.normpath(n) for n in tried))
    asked = sorted({n for tried in names.values() for n in tried})
    proc = subprocess.run([query, "-S", *asked], capture_output=True, check=False,
                          env=dict(os.environ, LC_ALL="C"))
    owners = {}
    for line in proc.stdout.decode(errors="replace").split("\n"):
        found = re.fullmatch(r"([^\s:,]+(?::[^\s:,]+)?)(?:, [^:]+)?: (/.*)", line)
        if found:
            owners.setdefault(found[2], found[1])
    packages = {p: next((owners[n] for n in tried if n in owners), None) for p, tried in names.items()}
    wanted = sorted({p for p in packages.values() if p})
    versions = {}
    if wanted:
        proc = subprocess.run([query, "-W", "-f=${binary:Package} ${Version}\\n", *wanted],
                              capture_output=True, check=False)
        for line in proc.stdout.decode(errors="replace").split("\n"):
            if " " in line:
                package, version = line.split(" ", 1)
                versions[package] = version
                versions[package.split(":")[0]] = version
    return {path: f"{package.split(':')[0]} (= {versions[package]})"
            for path, package in packages.items() if package and package in versions}


def loaded_zlib():
    """The file of the zlib that this Python uses, where the system tells."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
            for line in f:
                path = line.split(None, 5)[-1].strip()
                if re.search(r"/libz\.so[.0-9]*$", path):
                    return path
    except OSError:
        pass
    return None


def tools(args):
    """(what, as the tool says it, its file) for each tool whose version can
    change a byte of the packages."""
    found = []
    compiler = args.tool.get("compiler")
    if compiler:
        found.append(("compiler", said_by(compiler, "--version"), compiler))
        linker = said_by(compiler, "-print-prog-name=ld")
        linker = linker if linker and os.path.isabs(linker) else shutil.which(linker or "")
        if linker:
            found.append(("linker", said_by(linker, "--version"), linker))
    if args.tool.get("strip"):
        found.append(("strip", said_by(args.tool["strip"], "--version"), args.tool["strip"]))
    if compiler:
        for name, what in RUNTIMES:
            path = said_by(compiler, f"-print-file-name={name}")
            if path and os.path.isabs(path) and os.path.exists(path):
                found.append((what, name, os.path.normpath(path)))
    if args.tool.get("cmake"):
        found.append(("CMake", said_by(args.tool["cmake"], "--version"), args.tool["cmake"]))
    found.append(("Python", sys.version.split()[0], sys.executable))
    found.append(("zlib", zlib.ZLIB_RUNTIME_VERSION, loaded_zlib()))
    return found


def record(args, origin, when, told, changes, made):
    """The build record of the packages made (path -> bytes)."""
    # Each value is one field's: a line end would begin another.
    for field, value in (("Source", args.name), ("Version", args.version),
                         ("Host-System", args.host), ("Build-Configuration", args.config)):
        if re.search(r"[\x00-\x1f\x7f]", value):
            raise Refused(f"the record's {field} would be {value!r}, which is not one line")
    used = tools(args)
    debian_of = debian_packages([path for _, _, path in used if path])
    lines = [
        "Format: 1.0",
        f"Source: {args.name}",
        f"Version: {args.version}",
        f"Commit: {origin.commit if origin else 'none: the tree is no commit of git'}",
        "Source-Changes:" + ("".join(f"\n {line.strip()}" for line in changes.strip().split("\n"))
                             if changes.strip() else " none"),
        f"Source-Date-Epoch: {when}",
        f"Source-Date-Epoch-From: {told}",
        f"Build-System: {platform.system()} {platform.machine()}",
        f"Host-System: {args.host}",
        f"Build-Configuration: {args.config or 'none'}",
        "Build-Tools:",
    ]
    for what, says, path in used:
        says = says if says and not re.search(r"[\x00-\x1f\x7f]", says) else None
        debian = debian_of.get(path)
        lines.append(f" {what}: {says or 'unknown'}; "
                     + (f"Debian {debian}" if debian else "no Debian package"))
    lines.append("Checksums-Sha256:")
    lines += [f" {hashlib.sha256(data).hexdigest()} {len(data)} {os.path.basename(path)}"
              for path, data in made.items()]
    return ("\n".join(lines) + "\n").encode("utf-8", "surrogateescape")


# The command -------------------------------------------------------------------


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


def pack(args, made, failed):
    """Make each of args.output; add each that is made to made, and each
    that is not to failed, with why; then, where every one was made, the
    record of what they depend on."""
    paths = [os.path.abspath(path) for path in args.output]
    formats = {}
    for path in paths:
        name = os.path.basename(path)
        formats[path] = next((f for f in FORMATS if name.endswith(f".{f}")), None)
        if not formats[path]:
            raise Refused(f"{name} ends in none of {', '.join(FORMATS)}")
    # Whatever this packing ends with, no older package, checksum or record
    # stands under its names, nor what killed packings left.
    outputs = [*paths, *(path + SUMS for path in paths)]
    if args.record:
        outputs.append(os.path.abspath(args.record))
    for path in outputs:
        why = clear(path)
        if why:
            failed[path[: -len(SUMS)] if path.endswith(SUMS) else path] = why
        folder, name = os.path.split(path)
        remove_leftovers(os.path.join(glob.escape(folder), f".{glob.escape(name)}.*.part"))
    remove_leftovers(os.path.join(glob.escape(tempfile.gettempdir()), f"{STAGE}*"))

    git = Git(args.source, args.git)
    if args.kind == "source" and not git:
        raise Refused(f"the source package is the last commit, and {args.source} has no .git: "
                      "it is not the top of a git work tree")
    origin = git or Release(args.source) or None
    when, told = epoch(origin or git)
    changes = origin.changes() if origin else ""
    if changes and args.kind == "source":
        warn(f"the source package holds the last commit, without the uncommitted changes "
             f"to:\n{changes}")
    elif changes and git:
        warn(f"the packages hold what the work tree builds, and it has uncommitted changes "
             f"to:\n{changes}so they are not the packages of commit {origin.commit}.")
    elif changes:
        warn(f"the packages hold what the tree builds, and it is not the commit that its "
             f"{RELEASE} names, {origin.commit}, in:\n{changes}so they are not that release's "
             "packages.")

    with staging() as work:
        stage = os.path.join(work, "installed")
        files = git.files() if args.kind == "source" else installed(args, stage, when)
        # Each package is made, or not, on its own.
        written = {}
        for path, fmt in formats.items():
            if path in failed:
                continue
            try:
                if fmt == "deb":
                    content = debian(files, work, stage, args, when)
                else:
                    required(files, args.installed)
                    content = entries(files, os.path.basename(path)[: -len(fmt) - 1])
                written[path] = write(path, fmt, content, when, made)
            except (Refused, OSError) as e:
                failed[path] = str(e)
        if args.record and not failed:
            path = os.path.abspath(args.record)
            try:
                with Part(path) as part:
                    part.put(record(args, origin, when, told, changes, written))
                    renamed([part], made)
            except (Refused, OSError) as e:
                failed[path] = str(e)


def tool(text):
    found = re.fullmatch(r"(compiler|strip|cmake)=(.*)", text, re.DOTALL)
    if not found:
        raise argparse.ArgumentTypeError(f"'{text}' is not TOOL=PATH")
    return found[1], found[2]


def role(text):
    found = re.fullmatch(r"(program|manual|readme|licence)=(.+)", text, re.DOTALL)
    if not found:
        raise argparse.ArgumentTypeError(f"'{text}' is not ROLE=PATH")
    return found[1], found[2]


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n", 2)[2], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("kind", choices=("binary", "source"))
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--build", help="the build tree")
    parser.add_argument("--config", default="", help="the configuration to install")
    parser.add_argument("--cmake", help="cmake itself")
    parser.add_argument("--git", default="", help="git itself; none where configure found none")
    parser.add_argument("--installed", type=role, action="append", default=[],
                        help="where the install puts a file that the packages need, under "
                        "the prefix: program=, manual=, readme= or licence=PATH")
    parser.add_argument("--output", action="append", required=True,
                        help="a package to make; once for each")
    parser.add_argument("--deb-control", help="the control file of a .deb, less its sizes")
    parser.add_argument("--deb-overrides", action="append",
                        help="lintian overrides that a .deb holds; once for each file")
    parser.add_argument("--record", help="where binary writes the build record")
    parser.add_argument("--name", default="", help="the project's name, for the record")
    parser.add_argument("--version", default="", help="the project's version, for the record")
    parser.add_argument("--host", default="", help="the system the build is for, for the record")
    parser.add_argument("--tool", type=tool, action="append", default=[],
                        help="a tool that the build ran, for the record: compiler=, strip= or "
                        "cmake=PATH")
    args = parser.parse_args()
    args.tool = dict(args.tool)
    if args.kind == "binary" and not (args.build and args.cmake):
        parser.error("binary needs --build and --cmake")
    # What the install must hold; the source package is the commit's.
    args.installed = dict(args.installed) if args.kind == "binary" else {}

    for name in ("SIGTERM", "SIGHUP", "SIGINT"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), on_signal)
    made, failed = [], {}
    try:
        pack(args, made, failed)
        # The packing is over: a signal now stops nothing.
        HELD["depth"] += 1
    except (Refused, OSError, Stopped) as e:
        HELD["depth"] += 1
        why = str(e)
        for path in [*args.output, *[args.record] * bool(args.record)]:
            path = os.path.abspath(path)
            if path not in made:
                failed.setdefault(path, why)
        if not made and all(reason == why for reason in failed.values()):
            failed = {None: why}
    for path, why in failed.items():
        what = "no package" if path is None else os.path.basename(path)
        print(f"pack.py: {what} {'made' if path is None else 'not made'}: {why}",
              file=sys.stderr)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
