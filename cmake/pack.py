#!/usr/bin/env python3
"""Make a package: whole and checked under its final name, or none at all.

    pack.py --source DIR --build DIR --config NAME --cmake CMAKE --git GIT
            {binary,source} --output FILE

binary installs the build tree (cmake --install --strip) into a folder of
its own, checks that every program there is stripped, and packs what it
holds.  source packs the files of the commit at HEAD of the git work tree
DIR, byte for byte as git stores them.  FILE ends in .tar.gz or .zip.

Every entry stands under one top directory, FILE's name without its
extension, and has an entry for each directory, in name order; it is owned by 0/0 (root), has the mode 0755 (a directory or a
program) or 0644, and the time SOURCE_DATE_EPOCH, or else that of the last
commit, or outside git that of packing.  A tar.gz's gzip header holds no
name and no time.

The package is written beside its final name, read back, and renamed to
it; whatever packed there before is removed first.  Any failure says why in
one line and exits 1, and leaves no file under that name.
"""

import argparse
import datetime
import gzip
import hashlib
import io
import os
import re
import secrets
import signal
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
import zlib
from typing import NamedTuple, Optional


class Entry(NamedTuple):
    name: str
    data: Optional[bytes]  # None for a directory
    mode: int


class Refused(Exception):
    """A packing that cannot be made; the message says why."""


# Info-ZIP's Unix extra field: owner 0, group 0.
ZIP_OWNER = struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, 0, 4, 0)
# From 1980, where a zip's times begin, to 2106, where the 32 bits of a PE
# header's time stamp end.
EPOCHS = (315532800, 4294967295)


def warn(message):
    print(f"pack.py: warning: {message}", file=sys.stderr)


# The time of the package ------------------------------------------------------


def epoch(git):
    """SOURCE_DATE_EPOCH; else the time of the last commit; else now."""
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if value:
        origin = "SOURCE_DATE_EPOCH"
    elif git:
        value = git.commit_time()
        origin = "the time of the last commit, which stands for SOURCE_DATE_EPOCH,"
    else:
        now = int(time.time())
        print(f"pack.py: {git.tree} is not a git work tree, so the package takes the time "
              f"of packing, {now}; set SOURCE_DATE_EPOCH to give it another.")
        return now
    if not re.fullmatch(r"[0-9]+", value) or not EPOCHS[0] <= int(value) <= EPOCHS[1]:
        raise Refused(
            f"{origin} is '{value}': it must be a decimal number of seconds since "
            f"1970-01-01 00:00 UTC, from {EPOCHS[0]} (1980, the first time a zip holds) "
            f"to {EPOCHS[1]} (2106, the last a PE header holds)")
    return int(value)


# git, as the commit stores the files ------------------------------------------


class Git:
    """The git work tree at tree, read with none of the caller's GIT_*
    variables and no replacement objects; false where tree has no .git."""

    def __init__(self, tree, command):
        self.tree, self.command = tree, command
        self.present = os.path.exists(os.path.join(tree, ".git"))
        if self.present and not command:
            raise Refused(f"{tree} is a git work tree, but configure found no git; "
                          "packing needs it for the last commit")

    def __bool__(self):
        return self.present

    def run(self, *args, stdin=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
        env["GIT_NO_REPLACE_OBJECTS"] = "1"
        argv = [self.command, "--no-optional-locks", "-C", self.tree, *args]
        proc = subprocess.run(argv, input=stdin, capture_output=True, env=env, check=False)
        if proc.returncode != 0:
            reason = proc.stderr.decode(errors="replace").strip()
            raise Refused(f"'git {' '.join(args)}' failed in {self.tree}: {reason}")
        return proc.stdout

    def commit_time(self):
        header = self.run("cat-file", "commit", "HEAD").split(b"\n\n", 1)[0]
        found = re.search(rb"^committer .* ([0-9]+) [-+][0-9]{4}$", header, re.MULTILINE)
        if not found:
            raise Refused(f"the last commit in {self.tree} names no committer's time")
        return found[1].decode()

    def changes(self):
        return self.run("status", "--porcelain", "--untracked-files=no").decode(errors="replace")

    def files(self):
        """path -> (bytes, executable) for every file of the commit at HEAD,
        each checked against its object id."""
        listed = []
        for line in self.run("ls-tree", "-r", "-z", "--full-tree", "HEAD").split(b"\0")[:-1]:
            meta, path = line.split(b"\t", 1)
            mode, kind, object_id = meta.split(b" ")
            name = path.decode("utf-8", "surrogateescape")
            if kind != b"blob" or mode not in (b"100644", b"100755"):
                raise Refused(f"{name!r} is a {kind.decode()} of mode {mode.decode()}, "
                              "not a plain file")
            listed.append((name, mode == b"100755", object_id))
        if not listed:
            raise Refused(f"git lists no files in the commit at HEAD in {self.tree}")
        batch = self.run("cat-file", "--batch", stdin=b"".join(i + b"\n" for _, _, i in listed))
        files, at = {}, 0
        for name, executable, object_id in listed:
            end = batch.index(b"\n", at)
            _, kind, size = batch[at:end].split(b" ")
            data = batch[end + 1 : end + 1 + int(size)]
            at = end + 2 + int(size)
            algorithm = "sha1" if len(object_id) == 40 else "sha256"
            digest = hashlib.new(algorithm, b"blob %d\0" % len(data) + data).hexdigest()
            if kind != b"blob" or digest.encode() != object_id:
                raise Refused(f"git gave other bytes for {name!r} than its object "
                              f"{object_id.decode()} holds")
            files[name] = (data, executable)
        return files


# What cmake --install puts under a prefix --------------------------------------


def installed(args, work, when):
    """path -> (bytes, executable) for every file that the build installs,
    stripped."""
    prefix = os.path.join(work, "prefix")
    env = {k: v for k, v in os.environ.items() if k not in ("DESTDIR", "CMAKE_INSTALL_MODE")}
    # strip writes this time into a PE header.
    env["SOURCE_DATE_EPOCH"] = str(when)
    argv = [args.cmake, "--install", args.build, "--prefix", prefix, "--strip"]
    proc = subprocess.run([*argv, "--config", args.config] if args.config else argv,
                          capture_output=True, env=env, check=False)
    if proc.returncode != 0:
        said = (proc.stdout + proc.stderr).decode(errors="replace").strip()
        raise Refused(f"'cmake --install {args.build}' failed: {said}")

    files = {}
    for top, dirs, names in os.walk(prefix):
        for name in dirs + names:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, prefix).replace(os.sep, "/")
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                raise Refused(f"the build installs {relative}, a symbolic link")
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    data = f.read()
                if not data:
                    raise Refused(f"the build installs {relative}, an empty file")
                if has_symbols(data):
                    # cmake --install ignores strip's status.
                    raise Refused(f"{relative} keeps its symbol table: strip failed")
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


# The archive -------------------------------------------------------------------


def entries(files, top):
    """Every entry of the package, its directories included, in name order."""
    result = {f"{top}/": Entry(f"{top}/", None, 0o755)}
    for path, (data, executable) in files.items():
        parts = path.split("/")
        for i in range(1, len(parts)):
            name = "/".join([top, *parts[:i]]) + "/"
            result[name] = Entry(name, None, 0o755)
        name = f"{top}/{path}"
        result[name] = Entry(name, data, 0o755 if executable else 0o644)
    return sorted(result.values(), key=lambda e: e.name.encode("utf-8", "surrogateescape"))


def zip_time(seconds):
    """A zip's date and time, in UTC, to the even second below: by counting,
    not by the C library, which counts leap seconds in a right/ time zone."""
    when = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds - seconds % 2)
    return when.timetuple()[:6]


def write_tar(out, items, when):
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0) as gz, tarfile.open(
        fileobj=gz, mode="w", format=tarfile.PAX_FORMAT, encoding="utf-8"
    ) as tar:
        for item in items:
            info = tarfile.TarInfo(item.name)
            info.mode, info.mtime = item.mode, when
            info.uid, info.gid, info.uname, info.gname = 0, 0, "root", "root"
            if item.data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(item.data)
                tar.addfile(info, io.BytesIO(item.data))


def read_tar(path, when):
    with open(path, "rb") as f:
        header = f.read(10)
    if header[3] != 0 or header[4:8] != b"\0\0\0\0":
        raise Refused(f"{path}: the gzip header holds a name or a time")
    found = []
    with tarfile.open(path, encoding="utf-8") as tar:
        for m in tar:
            owner = (m.uid, m.gid, m.uname, m.gname, m.mtime)
            if owner != (0, 0, "root", "root", when):
                raise Refused(f"{path}: {m.name} has owner, group and time {owner}")
            name = m.name + "/" if m.isdir() else m.name
            data = None if m.isdir() else tar.extractfile(m).read()
            found.append(Entry(name, data, m.mode))
    return found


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


def read_zip(path, when):
    found = []
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad:
            raise Refused(f"{path}: {bad} is damaged")
        for info in z.infolist():
            if (info.date_time, info.extra) != (zip_time(when), ZIP_OWNER):
                raise Refused(f"{path}: {info.filename} has the time {info.date_time}, "
                              f"extra {info.extra}")
            data = None if info.is_dir() else z.read(info)
            found.append(Entry(info.filename, data, stat.S_IMODE(info.external_attr >> 16)))
    return found


FORMATS = {"tar.gz": (write_tar, read_tar), "zip": (write_zip, read_zip)}


def write(path, fmt, items, when):
    """Write the package to a new file beside path, read it back, and only
    then rename it to path."""
    writer, reader = FORMATS[fmt]
    folder, name = os.path.split(path)
    while True:
        # A name that no package has; the mode that any new file gets.
        scratch = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.part")
        try:
            fd = os.open(scratch, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                         0o666)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "wb") as out:
            writer(out, items, when)
            out.flush()
            os.fsync(out.fileno())
        try:
            found = reader(scratch, when)
        except (EOFError, OSError, tarfile.TarError, zipfile.BadZipFile, zlib.error) as e:
            raise Refused(f"{scratch} does not hold what was written: {e}") from e
        if found != items:
            raise Refused(f"{scratch} does not hold what was written")
        os.replace(scratch, path)
    finally:
        if os.path.exists(scratch):
            os.remove(scratch)


# The command -------------------------------------------------------------------


def pack(args):
    path = os.path.abspath(args.output)
    # Whatever this packing ends with, no older package stands under its name.
    if os.path.lexists(path):
        os.remove(path)
    name = os.path.basename(path)
    fmt = next((f for f in FORMATS if name.endswith(f".{f}")), None)
    if not fmt:
        raise Refused(f"{name} ends in none of {', '.join(FORMATS)}")
    target = name[: -len(fmt) - 1]
    git = Git(args.source, args.git)

    if args.kind == "source" and not git:
        raise Refused(f"the source package is the last commit, and {args.source} is not a "
                      "git work tree")
    when = epoch(git)
    changes = git.changes() if git else ""
    if changes and args.kind == "source":
        warn(f"the source package holds the last commit, without the uncommitted changes "
             f"to:\n{changes}")
    elif changes:
        warn(f"the package holds the program of the work tree, which has uncommitted changes "
             f"to:\n{changes}")

    if args.kind == "source":
        files = git.files()
        write(path, fmt, entries(files, target), when)
    else:
        with tempfile.TemporaryDirectory(prefix="_packing-", dir=args.build) as work:
            files = installed(args, work, when)
            write(path, fmt, entries(files, target), when)
    print(f"pack.py: packed {path}")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n", 2)[2], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("kind", choices=("binary", "source"))
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--build", required=True, help="the build tree")
    parser.add_argument("--config", default="", help="the configuration to install")
    parser.add_argument("--cmake", required=True, help="cmake itself")
    parser.add_argument("--git", default="", help="git itself; none where configure found none")
    parser.add_argument("--output", required=True, help="the package to make")
    args = parser.parse_args()

    # A kill by SIGTERM or SIGHUP ends the packing as a failure does.
    def killed(number, _frame):
        raise Refused(f"stopped by signal {number}")

    for name in ("SIGTERM", "SIGHUP"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), killed)
    try:
        pack(args)
    except (Refused, OSError) as e:
        sys.exit(f"pack.py: no package made: {e}")
    except KeyboardInterrupt:
        sys.exit("pack.py: no package made: interrupted")


if __name__ == "__main__":
    main()
