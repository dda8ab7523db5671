#!/usr/bin/env python3
"""Write a package whose bytes depend on nothing but what it holds.

    archive.py --output FILE --top NAME --epoch SECONDS
               (--directory DIR [--expect PATH]... | --git DIR [--git-command GIT])

FILE ends in .tar.gz or .zip.  Its entries are NAME/ and everything under
it, directories included, in name order; each is owned by 0/0 (root), has
the mode 0755 (a directory or a program) or 0644, and the time SECONDS.  A
tar.gz's gzip header holds no name and no time.

--directory packs the files under DIR, which must be exactly the --expect
paths where any are given, and none of them empty.  --git packs the commit
that HEAD names in the git work tree DIR: what git archive writes, with no
line ends converted, and every file that git tracks there.  What is written
is read back and checked before it replaces FILE.
"""

import argparse
import gzip
import io
import os
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
from typing import NamedTuple, Optional


class Entry(NamedTuple):
    name: str
    data: Optional[bytes]  # None for a directory
    mode: int


# Info-ZIP's Unix extra field: owner 0, group 0.
ZIP_OWNER = struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, 0, 4, 0)


def fail(message):
    sys.exit(f"archive.py: {message}")


def from_directory(root, expected):
    """path -> (bytes, executable) for every file under root."""
    files = {}
    for top, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                fail(f"{relative} in {root} is a symbolic link")
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    files[relative] = (f.read(), bool(info.st_mode & stat.S_IXUSR))
    if expected:
        missing, extra = sorted(set(expected) - set(files)), sorted(set(files) - set(expected))
        if missing:
            fail(f"{root} lacks {missing}")
        if extra:
            fail(f"{root} holds {extra}, which are not to be packed")
    empty = sorted(path for path, (data, _) in files.items() if not data)
    if empty:
        fail(f"empty files in {root}: {empty}")
    if not files:
        fail(f"no files in {root}")
    return files


def from_git(tree, git):
    """path -> (bytes, executable) for every file of the commit at HEAD."""

    def run(*args):
        # No line ends converted, whatever the user's settings.
        argv = [git, "-C", tree, "-c", "core.autocrlf=false", "-c", "core.eol=lf", *args]
        proc = subprocess.run(argv, capture_output=True, check=False)
        if proc.returncode != 0:
            reason = proc.stderr.decode(errors="replace").strip()
            fail(f"'git {' '.join(args)}' failed in {tree}: {reason}")
        return proc.stdout

    tracked = {}
    for line in run("ls-tree", "-r", "-z", "--full-tree", "HEAD").split(b"\0")[:-1]:
        meta, path = line.split(b"\t", 1)
        mode, kind, _ = meta.split(b" ")
        name = path.decode("utf-8", "surrogateescape")
        if kind != b"blob" or mode not in (b"100644", b"100755"):
            fail(f"{name!r} is a {kind.decode()} of mode {mode.decode()}, not a plain file")
        tracked[name] = mode == b"100755"
    if not tracked:
        fail(f"git lists no files in the commit at HEAD in {tree}")

    files = {}
    with tarfile.open(fileobj=io.BytesIO(run("archive", "--format=tar", "HEAD")),
                      encoding="utf-8") as tar:
        for member in tar:
            if member.isfile():
                data = tar.extractfile(member).read()
                files[member.name] = (data, bool(member.mode & stat.S_IXUSR))
            elif not member.isdir():
                fail(f"git archive wrote {member.name!r}, which is not a plain file")
    written = {path: executable for path, (_, executable) in files.items()}
    if written != tracked:
        fail(f"git archive wrote {sorted(written)}, not the tracked {sorted(tracked)}")
    return files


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


def write_tar(out, items, epoch):
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0) as gz, tarfile.open(
        fileobj=gz, mode="w", format=tarfile.PAX_FORMAT, encoding="utf-8"
    ) as tar:
        for item in items:
            info = tarfile.TarInfo(item.name)
            info.mode, info.mtime = item.mode, epoch
            info.uid, info.gid, info.uname, info.gname = 0, 0, "root", "root"
            if item.data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(item.data)
                tar.addfile(info, io.BytesIO(item.data))


def read_tar(path, epoch):
    with open(path, "rb") as f:
        header = f.read(10)
    if header[3] != 0 or header[4:8] != b"\0\0\0\0":
        fail(f"{path}: the gzip header holds a name or a time")
    found = []
    with tarfile.open(path, encoding="utf-8") as tar:
        for m in tar:
            owner = (m.uid, m.gid, m.uname, m.gname, m.mtime)
            if owner != (0, 0, "root", "root", epoch):
                fail(f"{path}: {m.name} has owner, group and time {owner}")
            name = m.name + "/" if m.isdir() else m.name
            data = None if m.isdir() else tar.extractfile(m).read()
            found.append(Entry(name, data, m.mode))
    return found


def write_zip(out, items, epoch):
    when = time.gmtime(epoch)[:6]
    with zipfile.ZipFile(out, "w") as z:
        for item in items:
            info = zipfile.ZipInfo(item.name, when)
            info.create_system, info.extra = 3, ZIP_OWNER
            if item.data is None:
                info.external_attr = (stat.S_IFDIR | item.mode) << 16 | 0x10
                z.writestr(info, b"")
            else:
                info.external_attr = (stat.S_IFREG | item.mode) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, item.data)


def read_zip(path, epoch):
    found = []
    when = time.gmtime(epoch - epoch % 2)[:6]
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad:
            fail(f"{path}: {bad} is damaged")
        for info in z.infolist():
            if (info.date_time, info.extra) != (when, ZIP_OWNER):
                fail(f"{path}: {info.filename} has the time {info.date_time}, extra {info.extra}")
            data = None if info.is_dir() else z.read(info)
            found.append(Entry(info.filename, data, stat.S_IMODE(info.external_attr >> 16)))
    return found



def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n", 2)[2], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--output", required=True, help="the package to write")
    parser.add_argument("--top", required=True, help="the one directory at the top")
    parser.add_argument("--epoch", required=True, type=int, help="every entry's time")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--directory", help="pack the files under this directory")
    source.add_argument("--git", help="pack the commit at HEAD of this git work tree")
    parser.add_argument("--expect", action="append", default=[], help="a path --directory holds")
    parser.add_argument("--git-command", default="git", help="git itself")
    args = parser.parse_args()

    if args.output.endswith(".tar.gz"):
        write, read = write_tar, read_tar
    elif args.output.endswith(".zip"):
        write, read = write_zip, read_zip
    else:
        fail(f"{args.output}: neither .tar.gz nor .zip")
    if args.directory:
        files = from_directory(args.directory, args.expect)
    else:
        files = from_git(args.git, args.git_command)
    items = entries(files, args.top)

    # Written beside FILE and checked there; FILE itself is replaced only by
    # a whole package.
    folder = os.path.dirname(os.path.abspath(args.output))
    fd, scratch = tempfile.mkstemp(dir=folder, suffix=os.path.basename(args.output))
    try:
        with os.fdopen(fd, "wb") as out:
            write(out, items, args.epoch)
        found = read(scratch, args.epoch)
        if found != items:
            fail(f"{args.output} does not hold what was written")
        os.replace(scratch, args.output)
    finally:
        if os.path.exists(scratch):
            os.remove(scratch)


if __name__ == "__main__":
    main()
