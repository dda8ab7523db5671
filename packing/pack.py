#!/usr/bin/env python3
"""Make packages: each whole and checked under its final name, or none.

    pack.py --source DIR --build DIR --config NAME --cmake CMAKE --git GIT
            {binary,source} --output FILE... [--deb-control FILE]

binary installs the build tree (cmake --install --strip) into a folder of
its own, checks that every program there is stripped, and packs what it
holds.  source packs the files of the commit at HEAD of the git work tree
DIR, byte for byte as git stores them.  Each FILE ends in .tar.gz, .zip or
(for binary) .deb; a .deb's control file comes from --deb-control.

In a tar.gz or a zip every entry stands under one top directory, FILE's
name without its extension; a .deb holds the files under usr/, as Debian
lays them out.  Every archive has an entry for each directory, in name
order, owned by 0/0 (root), with the mode 0755 (a directory or a program)
or 0644, and the time SOURCE_DATE_EPOCH, or else that of the last commit,
or outside git that of packing.  No gzip header holds a name or a time.

Each package is written beside its final name, read back, and renamed to
it; whatever a packing left there before is removed first.  A package that
cannot be made gets a line that says why, and no file under its name; the
others are still made, and the status is 1.
"""

import argparse
import datetime
import gzip
import hashlib
import io
import os
import re
import secrets
import shutil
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


def read_tar(data, when):
    if data[3] != 0 or data[4:8] != b"\0\0\0\0":
        raise Refused("the gzip header holds a name or a time")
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


class Deb(NamedTuple):
    control: list  # the entries of control.tar.gz
    data: list  # the entries of data.tar.gz


def compressed(data):
    """gzip -9n: no name and no time in the header."""
    return gzip.compress(data, compresslevel=9, mtime=0)


def debian_date(seconds):
    """The date of a Debian changelog entry, in UTC, by counting."""
    when = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    day = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")[when.weekday()]
    month = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()[when.month - 1]
    return f"{day}, {when.day:02} {month} {when.year} {when:%H:%M:%S} +0000"


def copyright_file(package, licence):
    """Debian's machine-readable copyright file, from an MIT LICENSE."""
    lines = licence.decode("utf-8").strip("\n").split("\n")
    holder = re.fullmatch(r"Copyright \(c\) (.+)", lines[2] if len(lines) > 2 else "")
    if lines[0] != "MIT License" or lines[1] or not holder or lines[3]:
        raise Refused("LICENSE is not the MIT licence that the .deb's copyright file names")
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


def depends(work, files):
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
        f.write("Source: palindromes\n\nPackage: palindromes\nArchitecture: any\n")
    argv = [tool, "-O", *(os.path.join(work, "prefix", p) for p in dynamic)]
    proc = subprocess.run(argv, cwd=folder, capture_output=True, check=False)
    found = re.search(rb"^shlibs:Depends=(.*)$", proc.stdout, re.MULTILINE)
    if proc.returncode != 0 or not found:
        said = proc.stderr.decode(errors="replace").strip()
        raise Refused(f"dpkg-shlibdeps found no dependencies of {dynamic[0]}: {said}")
    return found[1].decode()


def debian(files, work, args, when):
    """What the .deb holds: the installed files under usr/, the manual pages
    compressed, the licence as the copyright file, a changelog, lintian's
    overrides; and the control file that describes them."""
    if not args.deb_control or not args.deb_overrides:
        raise Refused("a .deb needs --deb-control and --deb-overrides")
    with open(args.deb_control, encoding="utf-8") as f:
        control = f.read()
    with open(args.deb_overrides, "rb") as f:
        overrides = f.read()
    fields = dict(re.findall(r"^([\w-]+): (.*)$", control, re.MULTILINE))
    package, version = fields["Package"], fields["Version"]
    doc = f"usr/share/doc/{package}"
    data = {}
    for path, (content, executable) in files.items():
        target = f"usr/{path}"
        if path.startswith("share/man/"):
            target, content = f"{target}.gz", compressed(content)
        elif target == f"{doc}/LICENSE":
            target, content = f"{doc}/copyright", copyright_file(package, content)
        data[target] = (content, executable)
    changelog = (f"{package} ({version}) unstable; urgency=medium\n\n"
                 f"  * {package} {version.rsplit('-', 1)[0]}, packed for Debian.\n\n"
                 f" -- {fields['Maintainer']}  {debian_date(when)}\n")
    data[f"{doc}/changelog.Debian.gz"] = (compressed(changelog.encode()), False)
    data[f"usr/share/lintian/overrides/{package}"] = (overrides, False)

    items = entries(data, ".")
    # As dpkg counts it: each file in KiB, rounded up, and 1 for each
    # directory.
    size = sum(1 if e.data is None else -(-len(e.data) // 1024) for e in items)
    extra = f"Installed-Size: {size}\n"
    needed = depends(work, files)
    if needed:
        extra += f"Depends: {needed}\n"
    control = control.replace("\nSection: ", f"\n{extra}Section: ", 1)
    sums = "".join(f"{hashlib.md5(e.data).hexdigest()}  {e.name[2:]}\n"
                   for e in items if e.data is not None)
    meta = {"control": (control.encode(), False), "md5sums": (sums.encode(), False)}
    return Deb(entries(meta, "."), items)


def ar_member(name, data, when):
    header = f"{name:<16}{when:<12}{0:<6}{0:<6}{'100644':<8}{len(data):<10}`\n"
    return header.encode() + data + b"\n" * (len(data) % 2)


def write_deb(out, deb, when):
    tars = []
    for items in deb:
        buffer = io.BytesIO()
        write_tar(buffer, items, when)
        tars.append(buffer.getvalue())
    out.write(b"!<arch>\n")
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
            with open(scratch, "rb") as f:
                found = reader(f.read(), when)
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
    """Make each of args.output; the names of those that could not be made,
    and why."""
    paths = [os.path.abspath(path) for path in args.output]
    # Whatever this packing ends with, no older package stands under its names.
    for path in paths:
        if os.path.lexists(path):
            os.remove(path)
    formats = {}
    for path in paths:
        name = os.path.basename(path)
        formats[path] = next((f for f in FORMATS if name.endswith(f".{f}")), None)
        if not formats[path]:
            raise Refused(f"{name} ends in none of {', '.join(FORMATS)}")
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

    # The staged install goes where temporary files go (TMPDIR), so that a
    # packing that is killed leaves nothing in the build tree.
    with tempfile.TemporaryDirectory(prefix="palindromes-packing-") as work:
        files = git.files() if args.kind == "source" else installed(args, work, when)
        # Each package is made, or not, on its own.
        failed = []
        for path, fmt in formats.items():
            try:
                if fmt == "deb":
                    content = debian(files, work, args, when)
                else:
                    content = entries(files, os.path.basename(path)[: -len(fmt) - 1])
                write(path, fmt, content, when)
                print(f"pack.py: packed {path}")
            except (Refused, OSError) as e:
                failed.append(f"{os.path.basename(path)} not made: {e}")
        return failed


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
    parser.add_argument("--output", action="append", required=True,
                        help="a package to make; once for each")
    parser.add_argument("--deb-control", help="the control file of a .deb, less its sizes")
    parser.add_argument("--deb-overrides", help="the lintian overrides that a .deb holds")
    args = parser.parse_args()

    # A kill by SIGTERM or SIGHUP ends the packing as a failure does.
    def killed(number, _frame):
        raise Refused(f"stopped by signal {number}")

    for name in ("SIGTERM", "SIGHUP"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), killed)
    try:
        failed = pack(args)
    except (Refused, OSError) as e:
        failed = [f"no package made: {e}"]
    except KeyboardInterrupt:
        failed = ["no package made: interrupted"]
    for line in failed:
        print(f"pack.py: {line}", file=sys.stderr)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
