"""The archives, each from a folder of the stage: the tarball's tar by GNU
tar, its gzip stream by zlib, and the zip by zipfile; their entries in tree
order, owned by root, with one time.  See PACKAGING.md."""

import datetime
import io
import os
import stat
import struct
import zipfile
import zlib

from errors import Refused, joined
import tools

# Info-ZIP's Unix extra field: owner 0, group 0.
ZIP_OWNER = struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, 0, 4, 0)


def tree(folder, top):
    """(name, path, whether it is a directory) of top and everything under
    it in folder, in tree order: each directory before what it holds, and
    the entries of a directory in the order of their names' bytes, as GNU
    tar --sort=name and dpkg-deb list them."""
    path = os.path.join(folder, top)
    directory = stat.S_ISDIR(os.lstat(path).st_mode)
    yield top, path, directory
    if directory:
        for name in sorted(os.listdir(path), key=os.fsencode):
            yield from tree(folder, f"{top}/{name}")


def settle(folder, when):
    """Give everything under folder the mode that a package holds (0755 for
    a directory or a program, 0644 for any other file) and the time when,
    so that no umask, file system or clock of the machine's reaches a
    tool that reads them."""
    for top, dirs, names in os.walk(folder, topdown=False):
        for name in names:
            path = os.path.join(top, name)
            if not stat.S_ISREG(os.lstat(path).st_mode):
                raise Refused(f"{os.path.relpath(path, folder)} is not a regular file")
            os.chmod(path, 0o755 if os.stat(path).st_mode & stat.S_IXUSR else 0o644)
            os.utime(path, (when, when))
        os.chmod(top, 0o755)
        os.utime(top, (when, when))


def gzipped(data):
    """gzip -9n, as zlib writes it: no name, no time, and the system byte
    of the machine's zlib (3, Unix, wherever packing runs on Unix)."""
    deflate = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return deflate.compress(data) + deflate.flush()


def tar_gz(folder, top, when):
    """The tar.gz of top in folder, settled with the time when: the tar as
    GNU tar writes a reproducible one (names sorted, owner root, one time),
    in its own format, with ././@LongLink for a name over 100 bytes."""
    settle(os.path.join(folder, top), when)
    tar = tools.gnu_tar()
    argv = [tar, "--create", "--file=-", "--format=gnu", "--sort=name", "--owner=root:0",
            "--group=root:0", f"--mtime=@{when}", "--", top]
    proc = tools.run(argv, cwd=folder)
    if proc.returncode != 0:
        raise Refused(f"'{' '.join(argv)}' failed: {joined(proc.stderr.decode(errors='replace'))}")
    return gzipped(proc.stdout)


def zip_time(seconds):
    """A zip's date and time, in UTC, to the even second below: by counting,
    not by the C library, which counts leap seconds in a right/ time zone."""
    when = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds - seconds % 2)
    return when.timetuple()[:6]


def zip_bytes(folder, top, when):
    """The zip of top in folder, written as from Unix, so that modes
    count, and settled with the time when."""
    settle(os.path.join(folder, top), when)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, path, directory in tree(folder, top):
            info = zipfile.ZipInfo(name + "/" * directory, zip_time(when))
            info.create_system, info.extra = 3, ZIP_OWNER
            mode = stat.S_IMODE(os.stat(path).st_mode)
            if directory:
                info.external_attr = (stat.S_IFDIR | mode) << 16 | 0x10  # MS-DOS directory
                z.writestr(info, b"")
            else:
                info.external_attr = (stat.S_IFREG | mode) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read())
    return out.getvalue()
