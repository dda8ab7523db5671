"""The archive formats, each as bytes: gzip, GNU tar, zip and ar, with their
entries in tree order, owned by root, and one time.  See PACKAGING.md."""

import datetime
import io
import stat
import struct
import zipfile
import zlib
from typing import NamedTuple, Optional

from errors import Refused


class Entry(NamedTuple):
    name: str
    data: Optional[bytes]  # None for a directory
    mode: int


# Info-ZIP's Unix extra field: owner 0, group 0.
ZIP_OWNER = struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, 0, 4, 0)




def tree_order(name):
    """Each directory before what it holds, and the entries of a directory
    in name order: as GNU tar --sort=name and dpkg-deb list them."""
    return [part.encode("utf-8", "surrogateescape") for part in name.rstrip("/").split("/")]


def entries(files, top):
    """Every entry of the package, its directories included, in tree order,
    of files (path -> (bytes, executable)) under top."""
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


def tar_gz(items, when):
    return gzipped(tar_bytes(items, when))


def zip_time(seconds):
    """A zip's date and time, in UTC, to the even second below: by counting,
    not by the C library, which counts leap seconds in a right/ time zone."""
    when = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds - seconds % 2)
    return when.timetuple()[:6]


def zip_bytes(items, when):
    out = io.BytesIO()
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
    return out.getvalue()


def ar_bytes(members, when):
    """An ar archive of members ((name, bytes), in order), as dpkg-deb
    writes one: owner 0, mode 0644, the time when."""
    out = [b"!<arch>\n"]
    for name, data in members:
        header = f"{name:<16}{when:<12}{0:<6}{0:<6}{'100644':<8}{len(data):<10}`\n"
        out.append(header.encode() + data + b"\n" * (len(data) % 2))
    return b"".join(out)
