"""What the release tests share: making packages as the targets package and
package_source make them, in a scratch directory, by the packing command
of the build tree; reading them back (gzip, tar, zip, ar, a .deb, the
build record) by hand, so that a check does not take packing's word for
its own bytes; and the checks that every package must pass."""

import calendar
import functools
import io
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile
from typing import NamedTuple, Optional

import buildtree
from buildtree import (ENV, FACTS, commit_time, env_with, in_git, run_capturing, run_quietly,
                       scratch)

# Making packages -------------------------------------------------------------

PACKAGE_ENDINGS = (".tar.gz", ".zip", ".deb")

def packing_command(out, kind, source=None, facts=None):
    """The command that makes the packages of kind (binary or source) in
    out, as the targets package and package_source of the build tree that
    facts describe (this one, by default) do; source replaces the tree that
    git is asked about."""
    facts = facts or FACTS
    argv = [*facts["pack"], kind]
    argv += [f"--output={os.path.join(out, name)}" for name in facts["packages"][kind]]
    if kind == "binary":
        argv.append(f"--record={os.path.join(out, facts['record'])}")
    return argv + [f"--source={source}"] * (source is not None)

def interpreter_and_script(argv=None):
    """The words of a packing command (this tree's, by default) up to
    pack.py (the Python and its options), pack.py, and the words after it."""
    argv = argv or FACTS["pack"]
    at = next(i for i, word in enumerate(argv) if word.endswith("pack.py"))
    return argv[:at], argv[at], argv[at + 1:]

class Made(NamedTuple):
    path: str  # the tarball, the zip or the source package
    deb: Optional[str]  # the .deb, where one is made
    times: tuple  # the first and last time that its entries may have
    output: str

def make_packages(out, kind, source=None, env=None, preexec_fn=None, facts=None):
    """Make the packages of kind in out, which must then hold them alone;
    by the packing command of the build tree that facts describe (this
    one, by default)."""
    before = int(time.time())
    status, output = run_capturing(*packing_command(out, kind, source, facts), env=env,
                                   preexec_fn=preexec_fn)
    after = int(time.time())
    if status != 0:
        raise AssertionError(f"packing failed with status {status}:\n{output}")
    path = sole_packages(out, kind)
    debs = [n for n in FACTS["packages"][kind] if n.endswith(".deb")]
    given = (env or ENV).get("SOURCE_DATE_EPOCH")
    tree = FACTS["source"] if source is None else source
    if given:
        times = (int(given),) * 2
    elif in_git(tree):
        times = (commit_time(tree),) * 2
    elif buildtree.released(tree):
        times = (buildtree.released(tree)[1],) * 2
    else:
        times = (before, after)
    return Made(path, os.path.join(out, debs[0]) if debs else None, times, output)

def sole_packages(out, kind):
    """The tarball, zip or source package in out, which holds the packages
    of kind, their checksums and (for binary) the build record, and nothing
    else."""
    names = sorted(os.listdir(out))
    assert names == sorted(expected_files(kind)), f"{out} holds {names}"
    return os.path.join(out, FACTS["packages"][kind][0])

def expected_files(kind, packages=None):
    """The files that a packing of kind makes where it makes the packages
    (all, where None): each with its checksum, and for binary the record
    where it makes all."""
    every = packages is None
    packages = FACTS["packages"][kind] if every else packages
    files = [*packages, *(name + ".sha256" for name in packages)]
    return files + [FACTS["record"]] * (kind == "binary" and every)

def listed_packages(out):
    return sorted(n for n in os.listdir(out) if n.endswith(PACKAGE_ENDINGS))

def contents(folder):
    """name -> bytes of every file in folder."""
    found = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                found[name] = f.read()
    return found

def every_file(folder):
    """path -> (size, mtime) of everything under folder; a directory's are
    None, since the build tool writes its own files there as it goes."""
    found = {}
    for top, dirs, names in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(top, name), folder)] = None
        for name in names:
            path = os.path.join(top, name)
            info = os.lstat(path)
            found[os.path.relpath(path, folder)] = (info.st_size, info.st_mtime_ns)
    return found

def output_lines(output):
    return [line for line in output.strip().split("\n") if line]

def verdicts(output):
    """What packing wrote of each package: its lines but the warnings, and
    but that it waited its turn."""
    return [line for line in output_lines(output)
            if line.startswith("pack.py: ") and not line.startswith(
                ("pack.py: warning: ", "pack.py: waiting for another packing of "))]

@functools.lru_cache(maxsize=None)
def earlier_packages():
    """kind -> {name: bytes} of the packages that a packing made, to stand
    under their names when the next one fails; made once."""
    earlier = {}
    with scratch() as out:
        for kind in ("binary",) + ("source",) * in_git():
            make_packages(out, kind)
            earlier[kind] = contents(out)
            for name in earlier[kind]:
                os.remove(os.path.join(out, name))
    return earlier

def plant(packages, folder):
    """Put the packages (name -> bytes) in folder."""
    for name, data in packages.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

def packing_module(name):
    """A module of packing's, as the packing command of this tree has it."""
    import importlib

    _, script, _ = interpreter_and_script()
    if os.path.dirname(script) not in sys.path:
        sys.path.insert(0, os.path.dirname(script))
    return importlib.import_module(name)

def packing_option(name):
    """The value of the packing command's --name=VALUE (or --tool=NAME=...)."""
    for word in FACTS["pack"]:
        for prefix in (f"--{name}=", f"--tool={name}="):
            if word.startswith(prefix):
                return word[len(prefix):]
    return None

def first_line(*argv):
    proc = subprocess.run(argv, capture_output=True, text=True, env=env_with(LC_ALL="C"),
                          check=True)
    return proc.stdout.strip().split("\n")[0].strip()

def with_word(argv, prefix, value):
    """The packing command argv with its word that begins with prefix (such
    as --cmake=) given value instead."""
    assert any(word.startswith(prefix) for word in argv), f"no {prefix} in {argv}"
    return [prefix + value if word.startswith(prefix) else word for word in argv]

def fake_tool(folder, name, before="", after=None, real=None):
    """A program name in folder that runs the shell words before, then the
    real one (real, or name as PATH finds it without folder) with its
    arguments, then where after is given, after; its path.  $PPID is the
    packing that runs it."""
    real = real or shutil.which(name)
    assert real, f"no {name} on PATH"
    run = f'exec "{real}" "$@"' if after is None else f'"{real}" "$@"\nstatus=$?\n{after}\nexit $status'
    return buildtree.executable(os.path.join(folder, name), f"#!/bin/sh\n{before}\n{run}\n")

def strace(test):
    """strace, where it can trace here; where not, test is skipped."""
    tool = shutil.which("strace")
    if not tool:
        test.skipTest("strace is not installed (Debian: apt-get install strace)")
    if subprocess.run([tool, "-f", "-o", os.devnull, "true"], capture_output=True).returncode:
        test.skipTest("strace cannot trace a process here (ptrace is not allowed)")
    return tool

# What packing says of what a Ctrl-C stopped.
CTRL_C = "stopped by SIGINT (Ctrl-C)"

# How a command that strace killed ends: by the signal, or as strace's own
# status.
KILLED = (-signal.SIGKILL, 128 + signal.SIGKILL)

def killed_at(test, call, argv):
    """argv, run under strace so that the call (such as fsync:when=1, its
    first fsync) kills it."""
    return [strace(test), "-o", os.devnull, "-e", f"inject={call.replace(':', ':signal=KILL:', 1)}",
            *argv]

def path_with(folder, env=None):
    """The environment (ENV, or env) with folder first on PATH."""
    env = dict(env or ENV)
    env["PATH"] = folder + os.pathsep + env.get("PATH", "")
    return env

def signals_as_default():
    """In the child: a SIGINT that a test sends does what a Ctrl-C does, even
    where this process ignores it (a shell ignores it for a job that it
    runs in the background, and Python then takes no Ctrl-C)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)

# Reading packages ------------------------------------------------------------

class Entry(NamedTuple):
    name: str  # a directory's ends in /
    mode: int
    owner: tuple
    time: int
    data: Optional[bytes]

def tar_entries(path):
    with open(path, "rb") as f:
        return tar_of(f.read(), path)

def tar_of(data, what="the archive"):
    """The entries of a tar.gz, and its gzip header's name flag, time and
    system byte."""
    assert data[:2] == b"\x1f\x8b", f"{what} is not gzip"
    entries = []
    with tarfile.open(fileobj=io.BytesIO(data), encoding="utf-8") as tar:
        for m in tar:
            assert m.isdir() or m.isfile(), f"{m.name} is neither a file nor a directory"
            entries.append(
                Entry(
                    m.name + "/" if m.isdir() else m.name,
                    m.mode,
                    (m.uid, m.gid, m.uname, m.gname),
                    m.mtime,
                    tar.extractfile(m).read() if m.isfile() else None,
                )
            )
    # No name (flag FNAME), no time, and Unix (3) as the system.
    return entries, (data[3] & 0x08, struct.unpack("<I", data[4:8])[0], data[9])

GZIP_HEADER = (0, 0, 3)

def zip_owner(extra):
    """The uid and gid in a zip entry's Info-ZIP Unix field, or None."""
    while len(extra) >= 4:
        kind, size = struct.unpack_from("<HH", extra)
        if kind == 0x7875 and extra[4] == 1:
            uid_size = extra[5]
            uid = int.from_bytes(extra[6 : 6 + uid_size], "little")
            gid_size = extra[6 + uid_size]
            gid = int.from_bytes(extra[7 + uid_size : 7 + uid_size + gid_size], "little")
            return uid, gid
        extra = extra[4 + size :]
    return None

def zip_entries(path):
    entries = []
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None, f"{path} is damaged"
        for info in z.infolist():
            entries.append(
                Entry(
                    info.filename,
                    (info.external_attr >> 16) & 0o7777,
                    zip_owner(info.extra),
                    calendar.timegm(info.date_time + (0, 0, 0)),
                    None if info.is_dir() else z.read(info),
                )
            )
    return entries

def files_of(entries, top):
    """path under top -> entry, for the files."""
    return {e.name[len(top) + 1 :]: e for e in entries if e.data is not None}

def ar_members(path):
    """name -> bytes of the members of an ar archive, in their order."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"!<arch>\n", f"{path} is not an ar archive"
    members, at = {}, 8
    while at < len(data):
        name, size = data[at : at + 16].decode().rstrip(), int(data[at + 48 : at + 58])
        members[name] = data[at + 60 : at + 60 + size]
        at += 60 + size + size % 2
    return members

def write_tree(entries, folder, when):
    """Write entries out under folder with their modes, every time when."""
    for e in entries:
        path = os.path.join(folder, e.name)
        if e.data is None:
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "wb") as f:
                f.write(e.data)
        os.chmod(path, e.mode)
    for e in entries:
        os.utime(os.path.join(folder, e.name), (when, when))

# Where the .deb puts its files, whatever the install directories: as the
# README says, and as Debian lays them out.
DEB_FILES = {
    "program": "usr/bin/palindromes",
    "manual": "usr/share/man/man1/palindromes.1.gz",
    "readme": "usr/share/doc/palindromes/README.md",
    "copyright": "usr/share/doc/palindromes/copyright",
    "changelog": "usr/share/doc/palindromes/changelog.Debian.gz",
    "overrides": "usr/share/lintian/overrides/palindromes",
}

def makes_a_deb():
    return any(n.endswith(".deb") for n in FACTS["packages"]["binary"])

def deb_parts(path):
    """The ar members of a .deb, and the entries of its two tars."""
    members = ar_members(path)
    tars = {name: tar_of(members[name], name) for name in ("control.tar.gz", "data.tar.gz")
            if name in members}
    return members, tars

def deb_files(path, member="data.tar.gz"):
    """path under ./ -> entry, for the files of one of the tars of a .deb."""
    return files_of(deb_parts(path)[1][member][0], ".")


def deb_control(path):
    """The control file of a .deb, as text."""
    return deb_files(path, "control.tar.gz")["control"].data.decode()


def control_fields(text):
    """name -> value of a control file; a value over more lines keeps them."""
    fields, name = {}, None
    for line in text.rstrip("\n").split("\n"):
        if line.startswith(" "):
            fields[name] += "\n" + line
        else:
            name, value = line.split(": ", 1)
            fields[name] = value
    return fields

def linted(test, deb):
    """lintian finds no error and no warning in deb."""
    lintian = shutil.which("lintian")
    if not lintian:
        test.skipTest("lintian is not installed (Debian: apt-get install lintian), "
                      "so the .deb is not linted")
    status, output = run_capturing(lintian, "--fail-on", "error,warning", deb)
    tags = [line for line in output.splitlines() if re.match(r"^[EW]: ", line)]
    test.assertEqual((status, tags), (0, []), output)

def record_fields(text):
    """name -> value of a build record; a value over more lines is the list
    of them, each without its leading blank."""
    fields, name = {}, None
    for line in text.rstrip("\n").split("\n"):
        if line.startswith(" "):
            fields[name].append(line[1:])
        else:
            name, value = line.split(":", 1)
            fields[name] = value.strip() or []
    return fields

# The texts of the zip, which have CR LF line ends.
WINDOWS_TEXTS = ("README.txt", "LICENSE.txt")


def check_crlf(test, data):
    lines = data.split(b"\n")
    test.assertTrue(all(line.endswith(b"\r") for line in lines[:-1]), "not CR LF")
    test.assertEqual(lines[-1], b"", "no line end at the end")


# Repositories ----------------------------------------------------------------

def repository(top, name, files, *options):
    """A git repository top/name that commits files (path -> bytes),
    made by git init with options; its path."""
    tree = os.path.join(top, name)
    run_quietly("git", "init", "-q", *options, tree)
    for path, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
        with open(os.path.join(tree, path), "wb") as f:
            f.write(data)
    run_quietly("git", "-C", tree, "add", ".")
    commit(tree, name)
    return tree

def commit(tree, message, env=None, *options):
    """Commit what is added in tree, as a user who is set."""
    run_quietly("git", "-C", tree, "-c", "user.name=a", "-c", "user.email=a@b", "commit", "-q",
                *options, "-m", message, env=env)

# What each platform's packages must say of it, by its program's header as
# file(1) describes it (format and machine), as these tests know it, apart
# from the build: the names that a package's name may give its processor
# (for Windows, the zip's name), and Debian's architecture, where there is a
# .deb.
class Platform(NamedTuple):
    processors: set
    deb: Optional[str]


PLATFORMS = {
    ("ELF", "x86-64"): Platform({"x86_64", "AMD64"}, "amd64"),
    ("ELF", "ARM aarch64"): Platform({"aarch64", "arm64"}, "arm64"),
    ("ELF", "Intel 80386"): Platform({"i386", "i686", "x86"}, "i386"),
    ("PE32", "Intel 80386"): Platform({"win32"}, None),
    ("PE32+", "x86-64"): Platform({"win64"}, None),
}


class Described(NamedTuple):
    format: str  # "ELF" or "PE32"
    machine: str  # as file(1) names it: "x86-64", "ARM aarch64", "Intel 80386"
    symbols: bool  # whether it keeps its symbol table


def described(test, image):
    """What file(1) and objdump -f say of the program image: its format, its
    machine, and whether it keeps a symbol table; where either tool is
    missing, test is skipped, saying so."""
    missing = [tool for tool in ("file", "objdump") if not shutil.which(tool)]
    if missing:
        test.skipTest(f"{' and '.join(missing)} is not installed (Debian: apt-get install file "
                      "binutils), so the program's header is not read")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "program")
        with open(path, "wb") as f:
            f.write(image)
        said = first_line("file", "-b", path)
        flags = subprocess.run(["objdump", "-f", path], capture_output=True, text=True,
                               env=env_with(LC_ALL="C"), check=True).stdout
    found = re.match(r"(ELF) \d\d-bit [LM]SB [\w ]+?, ([^,]+),|(PE32\+?) executable \(\w+\) "
                     r"([^,(]+?)(?: \(stripped to external PDB\))?, ", said)
    test.assertTrue(found, f"file says: {said}")
    flags = re.search(r"^architecture: .*, flags 0x[0-9a-f]+:\n(.*)$", flags, re.MULTILINE)
    test.assertTrue(flags, "objdump -f names no flags")
    # file(1) tells whether an ELF image keeps its symbol table; objdump's
    # HAS_SYMS counts a dynamic program's .dynsym too, but a PE image's
    # COFF symbols alone.
    symbols = (said.endswith(", not stripped") if found[1]
               else "HAS_SYMS" in flags[1].split(", "))
    return Described(found[1] or found[3], found[2] or found[4], symbols)


# The checks of every package -------------------------------------------------

TAR_OWNER = (0, 0, "root", "root")

ZIP_OWNER = (0, 0)

def out_of_tree_order(names):
    """Where names (a directory's ending in /) break tree order, as GNU tar
    --sort=name and dpkg-deb list a tree: each directory stands before what
    it holds, what it holds follows it at once, and the entries of a
    directory are in the byte order of their names; None where they do not."""
    def parent(name):
        return name.rstrip("/").rpartition("/")[0] + "/"

    for i, name in enumerate(names):
        if "/" in name.rstrip("/") and parent(name) not in names[:i]:
            return f"{name} stands before its directory"
        if name.endswith("/"):
            inside = [n for n in names if n.startswith(name) and n != name]
            if names[i + 1 : i + 1 + len(inside)] != inside:
                return f"what {name} holds does not follow it at once"
        siblings = [n for n in names[:i] if n != name and parent(n) == parent(name)]
        if siblings and siblings[-1].rstrip("/").encode() > name.rstrip("/").encode():
            return f"{name} stands after {siblings[-1]}"
    return None


def installed_paths():
    """What cmake --install puts under a prefix on Linux, by what it is."""
    return {
        "program": f"{FACTS['bindir']}/palindromes",
        "manual": f"{FACTS['mandir']}/man1/palindromes.1",
        "licence": f"{FACTS['docdir']}/LICENSE",
        "readme": f"{FACTS['docdir']}/README.md",
    }

class Package(unittest.TestCase):
    def check_entries(self, entries, top, owner, times):
        """Tree order; one top directory, with an entry for every
        directory; owner, modes as every package has them, and one time,
        within times."""
        names = [e.name for e in entries]
        self.assertIsNone(out_of_tree_order(names), "not in tree order")
        self.assertEqual([n for n in names if not n.startswith(top + "/")], [], f"not in {top}/")
        parents = {n[: i + 1] for n in names for i, c in enumerate(n) if c == "/"}
        self.assertEqual({n for n in names if n.endswith("/")}, parents, "directories")
        self.assertEqual(len({e.time for e in entries}), 1, "not one time")
        wrong = [
            (e.name, oct(e.mode), e.owner, e.time)
            for e in entries
            if e.owner != owner
            or not times[0] <= e.time <= times[1]
            or e.mode not in ((0o755,) if e.data is None else (0o644, 0o755))
        ]
        self.assertEqual(wrong, [], f"modes, owner or time (from {times[0]} to {times[1]})")

    def check_package(self, made):
        """The entries of a tar.gz or a zip, checked as every package's; its
        top directory and its files."""
        name = os.path.basename(made.path)
        if name.endswith(".zip"):
            entries, owner = zip_entries(made.path), ZIP_OWNER
            # A zip's times go in steps of two seconds.
            times = tuple(t - t % 2 for t in made.times)
            top = name[: -len(".zip")]
        else:
            entries, gzip_header = tar_entries(made.path)
            self.assertEqual(gzip_header, GZIP_HEADER,
                             "the gzip header holds a name or a time, or not Unix's system byte")
            owner, times, top = TAR_OWNER, made.times, name[: -len(".tar.gz")]
        self.check_entries(entries, top, owner, times)
        return top, files_of(entries, top)
