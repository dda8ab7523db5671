#!/usr/bin/env python3
"""Checks of what a user installs or downloads, made afresh from a build tree.

What cmake --install --strip installs and uninstall removes; the tarball,
the .deb and the zip; the source package; the checksums and the build
record; and packing itself, as PACKAGING.md says it: how a packing ends,
how packings take turns, what one writes and removes, what it refuses and
what its bytes depend on.  Each package is made in a scratch directory
whose name holds brackets, blanks and a non-ASCII letter, by the command
that the targets package and package_source run.  The build's facts are
read from build-facts.json, which CMake writes beside the program.  Other
arguments go to unittest.
"""

import ast
import calendar
import concurrent.futures
import contextlib
import functools
import gzip
import hashlib
import io
import json
import os
import re
import select
import shutil
import signal
import stat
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
import executables
from buildtree import (ENV, FACTS, run_capturing, clone, commit_time, committed, env_with, executable,
                       in_git, needs_git, run_image, run_quietly, scratch, tracked, windows)

# What a package's name says of its program's machine (ELF e_machine or PE
# machine), as CMake names the processor.
MACHINES = {62: {"x86_64", "AMD64"}, 183: {"aarch64", "arm64"}, 3: {"i386", "i686", "x86"}}
WINDOWS_NAMES = {0x14C: "win32", 0x8664: "win64"}
TAR_OWNER = (0, 0, "root", "root")
ZIP_OWNER = (0, 0)
PACKAGE_ENDINGS = (".tar.gz", ".zip", ".deb")


# Making packages -------------------------------------------------------------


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


def make_packages(out, kind, source=None, env=None, preexec_fn=None):
    """Make the packages of kind in out, which must then hold them alone."""
    before = int(time.time())
    status, output = run_capturing(*packing_command(out, kind, source), env=env, preexec_fn=preexec_fn)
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


def tree_order(names):
    """names in tree order: each directory before what it holds, and the
    entries of a directory in name order, byte by byte."""

    def parts(name):
        return [part.encode() for part in name.rstrip("/").split("/")]

    return sorted(names, key=parts)


# The test classes ------------------------------------------------------------


class Package(unittest.TestCase):
    def check_entries(self, entries, top, owner, times):
        """Tree order; one top directory, with an entry for every
        directory; owner, modes as every package has them, and one time,
        within times."""
        names = [e.name for e in entries]
        self.assertEqual(names, tree_order(names), "not in tree order")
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


def installed_paths():
    """What cmake --install puts under a prefix on Linux, by what it is."""
    return {
        "program": f"{FACTS['bindir']}/palindromes",
        "manual": f"{FACTS['mandir']}/man1/palindromes.1",
        "licence": f"{FACTS['docdir']}/LICENSE",
        "readme": f"{FACTS['docdir']}/README.md",
    }


class Install(Package):
    """What cmake --install --strip puts under a prefix, and the tarball,
    which holds the same."""

    def setUp(self):
        if windows():
            self.skipTest("a Windows user gets the zip")
        if any(os.path.isabs(FACTS[d]) for d in ("bindir", "mandir", "docdir")):
            self.skipTest("the tree installs to absolute directories, not under a prefix")

    def check_files(self, files):
        """files (path -> bytes) are the stripped program, which runs, the
        manual page of this version, and the commit's licence and README."""
        paths = installed_paths()
        self.assertEqual(sorted(files), sorted(paths.values()))
        elf = executables.elf(files[paths["program"]])
        self.assertEqual([s.name for s in elf.sections if s.symbol_table], [], "not stripped")
        run_image(self, files[paths["program"]])
        header = files[paths["manual"]].split(b"\n", 1)[0].decode()
        version = re.escape(FACTS["version"])
        self.assertRegex(header, rf'^\.TH PALINDROMES 1 \S+ "palindromes {version}" ')
        for key, name in (("licence", "LICENSE"), ("readme", "README.md")):
            self.assertEqual(files[paths[key]], committed(name), f"not the commit's {name}")

    def test_the_manual_that_the_readme_opens(self):
        # The README sends a reader of a build tree to a manual page with
        # its version filled in.
        opened = re.findall(r"`man -l build/(\S+)`", committed("README.md").decode())
        self.assertTrue(opened, "the README opens no manual page of a build tree")
        for path in opened:
            with open(os.path.join(FACTS["build"], path), encoding="utf-8") as f:
                text = f.read()
            self.assertEqual(re.findall(r"@\w+@", text), [], path)
            self.assertIn(f'"palindromes {FACTS["version"]}"', text.split("\n")[0])

    def test_the_version_that_the_readme_names(self):
        # In the names of the packages, which its commands use.
        named = re.findall(r"\bpalindromes[-_]([0-9]+(?:\.[0-9]+)*)\b", committed("README.md").decode())
        self.assertTrue(named, "the README names no package")
        self.assertEqual(sorted(set(named)), [FACTS["version"]], "versions the README names")

    def test_install(self):
        with tempfile.TemporaryDirectory() as prefix:
            run_quietly(
                FACTS["cmake"], "--install", FACTS["build"], "--config", FACTS["config"],
                "--prefix", prefix, "--strip",
            )
            files = {}
            for top, _, names in os.walk(prefix):
                for name in names:
                    path = os.path.join(top, name)
                    with open(path, "rb") as f:
                        files[os.path.relpath(path, prefix).replace(os.sep, "/")] = f.read()
            self.check_files(files)

    def test_tarball(self):
        with scratch() as out:
            made = make_packages(out, "binary")
            _, files = self.check_package(made)
        program = files[installed_paths()["program"]]
        modes = {p: e.mode for p, e in files.items()}
        self.assertEqual(modes, {p: 0o755 if e is program else 0o644 for p, e in files.items()})
        # The name says which machine the program is for.
        machine = executables.elf(program.data).machine
        name = os.path.basename(made.path)
        version = re.escape(FACTS["version"])
        match = re.fullmatch(rf"palindromes-{version}-(\w+)-(\w+)\.tar\.gz", name)
        self.assertTrue(match, f"{name} does not name a system and a machine")
        self.assertEqual(match[1], FACTS["system"])
        self.assertIn(match[2], MACHINES.get(machine, ()), f"ELF machine {machine}")
        self.check_files({p: e.data for p, e in files.items()})

    def test_gnu_tar_writes_the_same_tar(self):
        # The tar inside the gzip stream is what GNU tar writes of the same
        # tree, with the options of a reproducible archive.
        tar = shutil.which("tar")
        version = subprocess.run([tar, "--version"], capture_output=True, text=True).stdout if tar else ""
        if "GNU tar" not in version:
            self.skipTest("GNU tar is not installed, so the tarball is not compared with its tar")
        with scratch() as out, scratch() as tree:
            made = make_packages(out, "binary")
            with open(made.path, "rb") as f:
                ours = gzip.decompress(f.read())
            entries, _ = tar_entries(made.path)
            write_tree(entries, tree, made.times[0])
            top = entries[0].name.rstrip("/")
            proc = subprocess.run(
                [tar, "-cf", "-", "--format=gnu", "--sort=name", "--owner=root:0", "--group=root:0",
                 f"--mtime=@{made.times[0]}", "--clamp-mtime", top],
                cwd=tree, capture_output=True, check=True)
        self.assertTrue(proc.stdout == ours, "GNU tar writes another tar of the same tree")


class TarFormat(unittest.TestCase):
    """The tar writer, on a fixture of names and sizes that no package has
    today, against what GNU tar writes of the same tree: names of 99 to
    101 bytes and longer (GNU tar's ././@LongLink), of files and of
    directories, and archives that end just before, at and just after the
    last 1,024 bytes of a record of 10,240."""

    def test_gnu_tar_writes_the_same_tar(self):
        tar = shutil.which("tar")
        version = subprocess.run([tar, "--version"], capture_output=True, text=True).stdout if tar else ""
        if "GNU tar" not in version:
            self.skipTest("GNU tar is not installed, so the tar writer is not compared with it")
        archives = packing_module("archives")
        when = 1700000000
        # "t/" and a name of n bytes: entries of 99, 100, 101 and 200 bytes.
        named = {f"{'n' * (n - 2)}": (b"x", False) for n in (99, 100, 101, 200)}
        named[f"{'d' * 97}/f"] = (b"in a directory of 100 bytes with its slash", True)
        named[f"{'e' * 98}/f"] = (b"in a directory of 101 bytes with its slash", False)
        cases = {"names": named}
        # One file after the top directory's header: 1 + 1 + blocks + 2
        # blocks of end, against the 20 of a record.
        for blocks in (15, 16, 17):
            cases[f"an end at {blocks + 4} blocks"] = {"f": (b"y" * (512 * blocks), False)}
        for what, files in cases.items():
            with self.subTest(what), scratch() as tree:
                items = archives.entries(files, "t")
                ours = archives.tar_bytes(items, when)
                write_tree([Entry(e.name, e.mode, None, when, e.data) for e in items], tree, when)
                proc = subprocess.run(
                    [tar, "-cf", "-", "--format=gnu", "--sort=name", "--owner=root:0",
                     "--group=root:0", f"--mtime=@{when}", "--clamp-mtime", "t"],
                    cwd=tree, capture_output=True, check=True)
                self.assertTrue(proc.stdout == ours, f"GNU tar writes another tar of {what}")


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


class WindowsZip(Package):
    """The zip, each fact a test of its own, of one packing."""

    TEXTS = ("README.txt", "LICENSE.txt")

    @classmethod
    def setUpClass(cls):
        cls.out = None
        if not windows():
            return
        cls.out = tempfile.mkdtemp(prefix=buildtree.ODD)
        cls.made = make_packages(cls.out, "binary")
        with zipfile.ZipFile(cls.made.path) as z:
            cls.infos = z.infolist()
        cls.top = os.path.basename(cls.made.path)[: -len(".zip")]
        cls.files = files_of(zip_entries(cls.made.path), cls.top)
        cls.pe = executables.pe(cls.files["palindromes.exe"].data)

    @classmethod
    def tearDownClass(cls):
        if cls.out:
            shutil.rmtree(cls.out)

    def setUp(self):
        if not windows():
            self.skipTest("the zip is made for Windows")

    def test_entries_as_every_package(self):
        self.check_package(self.made)

    def test_written_as_from_unix(self):
        # So that unzip takes the modes; each entry says whether it is a
        # directory or a file, in both its MS-DOS and its Unix attributes.
        wrong = [
            (info.filename, info.create_system, oct(info.external_attr))
            for info in self.infos
            if info.create_system != 3
            or bool(info.external_attr & 0x10) != info.is_dir()
            or stat.S_IFMT(info.external_attr >> 16) != (stat.S_IFDIR if info.is_dir() else stat.S_IFREG)
        ]
        self.assertEqual(wrong, [], "system or attributes")

    def test_files_and_modes(self):
        self.assertEqual({p: e.mode for p, e in self.files.items()},
                         {"palindromes.exe": 0o755, "README.txt": 0o644, "LICENSE.txt": 0o644})

    def test_the_name_says_the_machine(self):
        # As the exe's PE header names it.
        self.assertEqual(self.top, f"palindromes-{FACTS['version']}-{WINDOWS_NAMES.get(self.pe.machine)}")

    def test_the_exes_time(self):
        self.assertTrue(self.made.times[0] <= self.pe.timestamp <= self.made.times[1],
                        f"the exe's header holds the time {self.pe.timestamp}")

    def test_the_exe_is_stripped(self):
        self.assertEqual(self.pe.symbols, 0, "the exe keeps its symbol table")
        debugging = [s for s in self.pe.sections if s.startswith(".debug")]
        self.assertEqual(debugging, [], "the exe keeps its debugging sections")

    def test_texts_have_cr_lf(self):
        for text in self.TEXTS:
            with self.subTest(text):
                self.check_crlf(self.files[text].data)

    def test_the_readme(self):
        # Of this version, and sending its reader to no file of the project
        # that stays behind, such as the manual page.
        readme = self.files["README.txt"].data.decode("ascii")
        self.assertTrue(readme.startswith(f"palindromes {FACTS['version']} for Windows"),
                        "not this version")
        behind = [
            name
            for name in project_files()
            if name not in self.files and re.search(rf"(?<![\w.-]){re.escape(name)}(?![\w.-])", readme)
        ]
        self.assertEqual(behind, [], "README.txt names files that the zip lacks")

    def check_crlf(self, data):
        lines = data.split(b"\n")
        self.assertTrue(all(line.endswith(b"\r") for line in lines[:-1]), "not CR LF")
        self.assertEqual(lines[-1], b"", "no line end at the end")


# Debian's names for the ELF machines that a .deb is made for.
DEB_ARCHITECTURES = {62: "amd64", 183: "arm64"}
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


class Debian(Package):
    """The .deb: what dpkg and apt read of it, what it installs, and what
    lintian says of it; each fact a test of its own, of one packing."""

    @classmethod
    def setUpClass(cls):
        cls.out = None
        if not makes_a_deb():
            return
        cls.out = tempfile.mkdtemp(prefix=buildtree.ODD)
        cls.made = make_packages(cls.out, "binary")
        cls.members, tars = deb_parts(cls.made.deb)
        cls.tars = {name: entries for name, (entries, _) in tars.items()}
        cls.gzip_headers = {name: header for name, (_, header) in tars.items()}
        cls.control = files_of(cls.tars["control.tar.gz"], ".")
        cls.data = files_of(cls.tars["data.tar.gz"], ".")
        cls.fields = control_fields(cls.control["control"].data.decode())
        program = cls.data.get(DEB_FILES["program"])
        cls.elf = executables.elf(program.data) if program else None

    @classmethod
    def tearDownClass(cls):
        if cls.out:
            shutil.rmtree(cls.out)

    def setUp(self):
        if not makes_a_deb():
            self.skipTest("this tree makes no .deb")

    def test_members(self):
        self.assertEqual(list(self.members), ["debian-binary", "control.tar.gz", "data.tar.gz"])
        self.assertEqual(self.members["debian-binary"], b"2.0\n")
        self.assertEqual(sorted(self.control), ["control", "md5sums"])

    def test_tars_as_every_package(self):
        for name, entries in self.tars.items():
            with self.subTest(name):
                self.assertEqual(self.gzip_headers[name], GZIP_HEADER,
                                 "the gzip header holds a name or a time, or not Unix's system byte")
                self.check_entries(entries, ".", TAR_OWNER, self.made.times)

    def test_files_where_debian_puts_them(self):
        self.assertEqual(sorted(self.data), sorted(DEB_FILES.values()))

    def test_modes(self):
        program = DEB_FILES["program"]
        self.assertEqual({p: e.mode for p, e in self.data.items()},
                         {p: 0o755 if p == program else 0o644 for p in self.data})

    def test_the_tarballs_program(self):
        # The same stripped program as the tarball, which runs.
        tarball, _ = tar_entries(self.made.path)
        top = os.path.basename(self.made.path)[: -len(".tar.gz")]
        program = self.data[DEB_FILES["program"]].data
        self.assertTrue(program == files_of(tarball, top)[installed_paths()["program"]].data,
                        "not the tarball's program")
        self.assertEqual([s.name for s in self.elf.sections if s.symbol_table], [], "not stripped")
        run_image(self, program)

    def test_name_and_version(self):
        # The control file against the program and the package's name.
        architecture = DEB_ARCHITECTURES.get(self.elf.machine)
        self.assertEqual(self.fields["Architecture"], architecture, f"ELF machine {self.elf.machine}")
        match = re.fullmatch(r"palindromes_([^_]+)_([^_]+)\.deb", os.path.basename(self.made.deb))
        self.assertTrue(match, self.made.deb)
        self.assertEqual((self.fields["Package"], self.fields["Version"], match[2]),
                         ("palindromes", match[1], architecture))
        self.assertRegex(self.fields["Version"], rf"^{re.escape(FACTS['version'])}-[A-Za-z0-9+.~]+$")

    def test_what_dpkg_deb_reads(self):
        # Every field of the control file, as dpkg-deb reads it out of the
        # .deb and as python3-debian reads the file; and its file list.
        tool = shutil.which("dpkg-deb")
        if not tool:
            self.skipTest("dpkg-deb is not installed, so it does not read the .deb")
        deb822, _ = buildtree.python_debian(self)
        fields = deb822.Deb822(self.control["control"].data.decode())
        for name, value in fields.items():
            with self.subTest(name):
                proc = subprocess.run([tool, "--field", self.made.deb, name], capture_output=True,
                                      text=True, check=True)
                self.assertEqual(proc.stdout.rstrip("\n"), value)
        self.assertEqual(sorted(fields), sorted(self.fields), "fields that dpkg does not read")
        listed = subprocess.run([tool, "--contents", self.made.deb], capture_output=True,
                                text=True, check=True).stdout
        self.assertEqual(sorted(line.split()[-1][2:] for line in listed.splitlines()
                                if not line.endswith("/")), sorted(self.data))

    def test_installed_size(self):
        # As dpkg-gencontrol, which Debian's own packages take it from,
        # counts the same files.
        tool = shutil.which("dpkg-gencontrol")
        if not tool:
            self.skipTest("dpkg-gencontrol is not installed (Debian: dpkg-dev), "
                          "so Installed-Size is not recounted")
        with scratch() as work:
            write_tree(self.tars["data.tar.gz"], os.path.join(work, "root"), self.made.times[0])
            debian = os.path.join(work, "debian")
            os.makedirs(debian)
            with open(os.path.join(debian, "control"), "w") as f:
                f.write("Source: palindromes\nMaintainer: A <a@example.org>\n\n"
                        "Package: palindromes\nArchitecture: any\nDescription: a\n b\n")
            with open(os.path.join(debian, "changelog"), "w") as f:
                f.write(f"palindromes ({self.fields['Version']}) unstable; urgency=medium\n\n"
                        "  * a\n\n -- A <a@example.org>  Mon, 01 Jan 2024 00:00:00 +0000\n")
            proc = subprocess.run([tool, "-ppalindromes", "-Proot", "-O"], cwd=work,
                                  capture_output=True, text=True, check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.fields["Installed-Size"],
                         control_fields(proc.stdout)["Installed-Size"])

    def test_depends_as_linked(self):
        self.assertEqual(("Depends" in self.fields), bool(self.elf.interpreter), "Depends")

    def test_md5sums(self):
        sums = {}
        for line in self.control["md5sums"].data.decode().splitlines():
            digest, path = line.split("  ", 1)
            sums[path] = digest
        self.assertEqual(sums, {p: hashlib.md5(e.data).hexdigest() for p, e in self.data.items()})

    def test_manual(self):
        # gzip -9n: no name, no time.
        data = self.data[DEB_FILES["manual"]].data
        self.assertEqual(data[3:8], b"\0\0\0\0\0", "a name or a time")
        manual = gzip.decompress(data)
        self.assertTrue(manual.startswith(b".TH PALINDROMES 1 "), manual[:80])
        self.assertIn(f'"palindromes {FACTS["version"]}"'.encode(), manual.split(b"\n")[0])

    def test_changelog(self):
        data = self.data[DEB_FILES["changelog"]].data
        self.assertEqual(data[3:8], b"\0\0\0\0\0", "a name or a time")
        changelog = gzip.decompress(data).decode()
        self.assertTrue(changelog.startswith(f"palindromes ({self.fields['Version']}) "), changelog)
        self.assertIn(f"\n -- {self.fields['Maintainer']}  ", changelog)

    def test_copyright(self):
        # Debian's machine-readable format, as python3-debian reads it, with
        # the commit's licence whole: its text, paragraphs and all.
        _, copyright = buildtree.python_debian(self)
        text = self.data[DEB_FILES["copyright"]].data.decode()
        parsed = copyright.Copyright(text.splitlines(), strict=True)
        files = parsed.find_files_paragraph("usr/bin/palindromes")
        licence = committed("LICENSE").decode().split("\n")
        self.assertEqual(files.copyright, licence[2][len("Copyright (c) "):])
        self.assertEqual(files.license.synopsis, "Expat")
        self.assertEqual(files.license.text, "\n".join(licence[4:]).strip("\n"),
                         "not the commit's licence")

    def test_overrides(self):
        text = self.data[DEB_FILES["overrides"]].data
        self.assertNotIn(b"\r", text, "CR LF in the overrides")
        static = b"palindromes: statically-linked-binary" in text
        self.assertEqual(static, not self.elf.interpreter, "the override for a static program")

    def test_dpkg_deb_writes_the_same_bytes(self):
        # Debian's own tool, given the same tree and time, writes the same
        # .deb.
        tool = shutil.which("dpkg-deb")
        if not tool:
            self.skipTest("dpkg-deb is not installed, so the .deb is not compared with its build")
        self.assertEqual(rebuilt_by_dpkg_deb(tool, self.made.deb, self.made.times[0]),
                         open(self.made.deb, "rb").read(), "dpkg-deb writes other bytes")

    def test_a_tool_that_is_missing(self):
        # A dynamic program's dependencies come from dpkg-shlibdeps: without
        # it the .deb is not made, and says so, while the tarball is.
        if not self.elf.interpreter:
            self.skipTest("the program is linked statically, so its .deb needs no tool")
        with scratch() as out, tempfile.TemporaryDirectory() as empty:
            # This Python, named in full: a PATH without dpkg-shlibdeps
            # holds nothing else either.
            argv = [sys.executable, *packing_command(out, "binary")[1:]]
            status, output = run_capturing(*argv, env=env_with(PATH=empty))
            self.assertEqual(status, 1, output)
            tarball, deb = FACTS["packages"]["binary"]
            self.assertEqual(sorted(os.listdir(out)), expected_files("binary", [tarball]), output)
        self.assertEqual(verdicts(output)[-2:], [
            f"pack.py: {deb} not made: {FACTS['bindir']}/palindromes is linked dynamically, and "
            "the .deb's dependencies come from dpkg-shlibdeps, which is not on PATH (Debian: "
            "apt-get install dpkg-dev)",
            f"pack.py: {FACTS['record']} not made: not every package was made"])

    def test_lintian(self):
        linted(self, self.made.deb)


def rebuilt_by_dpkg_deb(tool, deb, when):
    """What dpkg-deb --root-owner-group -Zgzip --build writes from the tree
    that deb holds, every file with the time when."""
    _, tars = deb_parts(deb)
    with scratch() as work:
        root = os.path.join(work, "root")
        write_tree(tars["data.tar.gz"][0], root, when)
        control = [e._replace(name=f"DEBIAN/{e.name[2:]}") for e in tars["control.tar.gz"][0]
                   if e.name != "./"]
        write_tree([Entry("DEBIAN/", 0o755, None, when, None), *control], root, when)
        os.utime(os.path.join(root, "DEBIAN"), (when, when))
        rebuilt = os.path.join(work, "rebuilt.deb")
        subprocess.run([tool, "--root-owner-group", "-Zgzip", "--build", root, rebuilt],
                       env=env_with(SOURCE_DATE_EPOCH=str(when)), check=True,
                       stdout=subprocess.DEVNULL)
        with open(rebuilt, "rb") as f:
            return f.read()


def project_files():
    """The names of the source tree's files that have an extension, as a
    reader is sent to one."""
    if in_git():
        paths = list(tracked())
    else:
        paths = []
        for top, dirs, files in os.walk(FACTS["source"]):
            dirs[:] = [d for d in dirs if d not in (".git", "out", "build", "__pycache__")]
            paths += files
    names = {os.path.basename(path) for path in paths}
    return sorted(n for n in names if "." in n.strip("."))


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


class Source(Package):
    """The source package: the last commit, as git stores it, whatever the
    work tree holds and whatever git's settings say."""

    def setUp(self):
        needs_git(self)

    def check_source(self, made, tree=None):
        _, files = self.check_package(made)
        self.assertEqual(os.path.basename(made.path),
                         f"palindromes-{FACTS['version']}-Source.tar.gz")
        commit_files = tracked(tree)
        self.assertTrue(commit_files, "git lists no files")
        release = files.pop(".release", None)
        got = {p: (e.mode == 0o755, buildtree.object_id(e.data, tree)) for p, e in files.items()}
        self.assertEqual(got, commit_files, "not the files of the last commit, with their modes")
        # And the release file, which names the commit, its time and its
        # files, for a tree without git.
        self.assertTrue(release, "no .release")
        commit_id = buildtree.git("rev-parse", "HEAD", tree=tree).strip()
        listing = "".join(f" {'100755' if x else '100644'} {i} {p}\n"
                          for p, (x, i) in sorted(commit_files.items(), key=lambda f: f[0].encode()))
        self.assertEqual(release.data.decode(), f"Commit: {commit_id}\nCommit-Time: "
                         f"{commit_time(tree)}\nFiles:\n{listing}")
        self.assertEqual(release.mode, 0o644)

    def test_source_package(self):
        with scratch() as out:
            self.check_source(make_packages(out, "source"))

    def test_source_date_epoch(self):
        # A user's value wins; an empty one is none.
        for value in ("1700000000", ""):
            with self.subTest(value=value), scratch() as out:
                self.check_source(make_packages(out, "source", env=env_with(SOURCE_DATE_EPOCH=value)))

    def test_two_packings_at_once(self):
        # Two packings into one directory: both end well, with the whole
        # packages and nothing else there.
        for kind in ("source", "binary"):
            with self.subTest(kind), scratch() as out:
                argv = packing_command(out, kind)
                with concurrent.futures.ThreadPoolExecutor(2) as pool:
                    results = list(pool.map(lambda _: run_capturing(*argv), range(2)))
                self.assertEqual([status for status, _ in results], [0, 0], results)
                sole_packages(out, kind)
                if kind == "source":
                    self.check_source(make_packages(out, "source"))

    def test_a_clone_with_changes(self):
        # The source package holds the last commit, not a work tree that
        # has CR LF line ends (core.autocrlf), an edit and a deletion, and
        # says what it leaves out; a binary package warns that it holds
        # what the work tree builds.  A file that git does not track is no
        # change.
        with scratch() as top:
            tree = clone(top, "-c", "core.autocrlf=true")
            with open(os.path.join(tree, "README.md"), "rb") as f:
                self.assertTrue(b"\r\n" in f.read(), "the clone has no CR LF to leave out")
            with open(os.path.join(tree, "main.cpp"), "a") as f:
                f.write("// an edit\n")
            os.remove(os.path.join(tree, "LICENSE"))
            with open(os.path.join(tree, "notes.txt"), "w") as f:
                f.write("not tracked\n")
            for kind, warning in (
                ("source", "the source package holds the last commit"),
                ("binary", "the packages hold what the work tree builds"),
            ):
                with self.subTest(kind), scratch() as out:
                    status, output = run_capturing(*packing_command(out, kind, tree))
                    self.assertEqual(status, 0, output)
                    flat = " ".join(output.split())
                    self.assertIn(warning, flat)
                    self.assertIn("M main.cpp", flat)
                    self.assertIn("D LICENSE", flat)
                    self.assertNotIn("notes.txt", flat)
                    if kind == "source":
                        made = Made(sole_packages(out, kind), None, (commit_time(),) * 2, output)
                        self.check_source(made, tree)

    def test_a_clean_clone_says_nothing(self):
        with scratch() as top, scratch() as out:
            tree = clone(top)
            with open(os.path.join(tree, "notes.txt"), "w") as f:
                f.write("not tracked\n")
            status, output = run_capturing(*packing_command(out, "source", tree))
            self.assertEqual((status, "warning" in output), (0, False), output)

    def test_git_settings_change_nothing(self):
        # Attributes that convert line ends, a smudge filter and autocrlf in
        # the user's settings, and GIT_DIR and GIT_WORK_TREE naming another
        # repository: the source package is still the commit's blobs, the
        # clean clone has no changes, and both packages take the time of
        # the tree that was asked about.
        with scratch() as top, scratch() as home:
            tree = clone(top)
            with open(os.path.join(tree, ".git", "info", "attributes"), "w") as f:
                f.write("* text eol=crlf filter=upper\n")
            with open(os.path.join(home, ".gitconfig"), "w") as f:
                f.write('[core]\n\tautocrlf = true\n[filter "upper"]\n'
                        "\tsmudge = tr a-z A-Z\n\tclean = cat\n")
            other = os.path.join(top, "other")
            os.makedirs(other)
            with open(os.path.join(other, "other.txt"), "w") as f:
                f.write("another repository\n")
            quiet = env_with(GIT_COMMITTER_DATE="@1600000000 +0000", GIT_AUTHOR_DATE="@1600000000 +0000")
            run_quietly("git", "-C", other, "init", "-q", env=quiet)
            run_quietly("git", "-C", other, "add", ".", env=quiet)
            commit(other, "other", quiet)
            env = env_with(HOME=home, XDG_CONFIG_HOME=home, GIT_DIR=os.path.join(other, ".git"),
                           GIT_WORK_TREE=other)
            env.pop("SOURCE_DATE_EPOCH", None)
            for kind in ("source", "binary"):
                with self.subTest(kind), scratch() as out:
                    made = make_packages(out, kind, tree, env=env)
                    self.assertNotIn("warning", made.output, "changes that the clone does not have")
                    self.assertEqual(made.times, (commit_time(tree),) * 2)
                    if kind == "source":
                        self.check_source(made, tree)
                    else:
                        self.check_package(made)

    def test_the_committers_time(self):
        # An amended, rebased or cherry-picked commit has a committer's time
        # of its own, after its author's.
        with scratch() as top, scratch() as out:
            tree = clone(top)
            env = env_with(GIT_AUTHOR_DATE="@1600000000 +0000",
                           GIT_COMMITTER_DATE="@1700000000 +0000")
            commit(tree, "amended", env, "--amend", "--allow-empty")
            made = make_packages(out, "source", tree, env={k: v for k, v in ENV.items()
                                                  if k != "SOURCE_DATE_EPOCH"})
            self.assertEqual(made.times, (1700000000,) * 2)
            self.check_source(made, tree)

    def test_a_replaced_commit(self):
        # git replace puts another commit in HEAD's place for most commands;
        # the source package is still the commit at HEAD.
        with scratch() as top, scratch() as out:
            tree = clone(top)
            with open(os.path.join(tree, "other.txt"), "w") as f:
                f.write("not in HEAD\n")
            run_quietly("git", "-C", tree, "add", "other.txt")
            commit(tree, "other")
            run_quietly("git", "-C", tree, "replace", "HEAD~1", "HEAD")
            run_quietly("git", "-C", tree, "reset", "-q", "--hard", "HEAD~1")
            made = make_packages(out, "source", tree, env=env_with(SOURCE_DATE_EPOCH="1700000000"))
            _, files = self.check_package(made)
        self.assertNotIn("other.txt", files, "the replacement's files")

    def test_a_sha256_repository(self):
        # Its object ids are SHA-256; and its source package, unpacked, packs
        # as that commit's.
        with scratch() as top, scratch() as out:
            files = {name: committed(name) for name in tracked()}
            tree = repository(top, "sha256", files, "--object-format=sha256")
            made = make_packages(out, "source", tree)
            self.check_source(made, tree)
            with tarfile.open(made.path) as tar:
                tar.extractall(top)
            unpacked = os.path.join(top, os.path.basename(made.path)[: -len(".tar.gz")])
            with scratch() as binary:
                made = make_packages(binary, "binary", unpacked, env={
                    k: v for k, v in ENV.items() if k != "SOURCE_DATE_EPOCH"})
                self.assertNotIn("warning", made.output)
                with open(os.path.join(binary, FACTS["record"]), encoding="utf-8") as f:
                    fields = record_fields(f.read())
            commit = buildtree.git("rev-parse", "HEAD", tree=tree).strip()
            self.assertEqual((fields["Commit"], fields["Source-Changes"]), (commit, "none"))

    def test_tree_order(self):
        # Names where tree order is not the order of the paths' bytes: a
        # directory x comes before x-y and x.y, whose bytes sort before x/.
        with scratch() as top, scratch() as out:
            tree = repository(top, "order", {n: n.encode() for n in ("x/y", "x-y", "x.y", "x0")})
            self.check_source(make_packages(out, "source", tree), tree)

    def test_an_object_that_is_missing(self):
        with scratch() as top, scratch() as out:
            tree = repository(top, "broken", {"file.txt": b"lost\n"})
            blob = buildtree.git("rev-parse", "HEAD:file.txt", tree=tree).strip()
            os.remove(os.path.join(tree, ".git", "objects", blob[:2], blob[2:]))
            status, output = run_capturing(*packing_command(out, "source", tree))
            self.assertEqual((status, os.listdir(out)), (1, []), output)
        self.assertEqual(output_lines(output)[-1],
                         f"pack.py: no package made: git has no blob {blob} for 'file.txt': "
                         f"it says '{blob} missing'")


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


def packing_module(name):
    """A module of packing's, as the packing command of this tree has it."""
    import importlib

    _, script, _ = interpreter_and_script()
    if os.path.dirname(script) not in sys.path:
        sys.path.insert(0, os.path.dirname(script))
    return importlib.import_module(name)


class Licences(unittest.TestCase):
    """The LICENSE that the .deb's copyright file names Expat: the MIT
    licence in its common forms, and nothing else; each copyright file
    read back by python3-debian."""

    def setUp(self):
        _, self.copyright = buildtree.python_debian(self)
        self.module = packing_module("debian_package")
        # The licence's text, below its title and copyright line.
        self.text = committed("LICENSE").decode().split("\n\n", 2)[2]

    def test_forms_of_the_mit_licence(self):
        cases = [
            ("MIT License\n\nCopyright (c) 2026 A B\n\n", ["2026 A B"]),
            ("The MIT License (MIT)\n\nCopyright (c) 2026 A B\n\n", ["2026 A B"]),
            ("Copyright (C) 2026 A B\n\n", ["2026 A B"]),
            ("MIT License\n\nCopyright © 2026 Ä Ö\n\n", ["2026 Ä Ö"]),
            ("MIT License\n\nCopyright 2026 A B\n\n", ["2026 A B"]),
            ("MIT License\n\nCopyright (c) 2025 A\nCopyright (c) 2026 B\n\n", ["2025 A", "2026 B"]),
        ]
        for head, holders in cases:
            with self.subTest(head):
                text = self.module.copyright_file("palindromes", (head + self.text).encode()).decode()
                files = self.copyright.Copyright(text.splitlines(), strict=True).find_files_paragraph("x")
                self.assertEqual([line.strip() for line in files.copyright.split("\n")], holders)
                self.assertEqual((files.license.synopsis, files.license.text),
                                 ("Expat", self.text.strip("\n")))

    def test_what_is_not_the_mit_licence(self):
        errors = packing_module("errors")
        reason = ("LICENSE is not the MIT licence, which the copyright file names as Expat: a "
                  "title such as 'MIT License' or none, its copyright lines, and its text word "
                  "for word")
        head = "MIT License\n\nCopyright (c) 2026 A B\n\n"
        cases = [
            ((head + "All rights reserved.\n").encode(), reason),
            ((head + self.text.replace("free of charge", "for a fee")).encode(), reason),
            ((head + self.text + "\nAnd a clause more.\n").encode(), reason),
            (("GNU GPL\n\nCopyright (c) 2026 A B\n\n" + self.text).encode(), reason),
            (self.text.encode(), reason),
            (head.replace("Ä", "x").encode() + b"\xc4\n\n" + self.text.encode(),
             "LICENSE is not UTF-8 text, so no copyright file can hold it"),
        ]
        for licence, line in cases:
            with self.subTest(licence[:40]):
                with self.assertRaises(errors.Refused) as refused:
                    self.module.copyright_file("palindromes", licence)
                self.assertEqual(str(refused.exception), line)


class Checksums(Package):
    """Beside each package, what sha256sum -c reads, and only for a package
    that was made."""

    def test_sha256sum_reads_them(self):
        tool = shutil.which("sha256sum")
        for kind in ("binary",) + ("source",) * in_git():
            with self.subTest(kind), scratch() as out:
                make_packages(out, kind)
                for name in FACTS["packages"][kind]:
                    with open(os.path.join(out, name), "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()
                    with open(os.path.join(out, name + ".sha256"), encoding="utf-8") as f:
                        self.assertEqual(f.read(), f"{digest}  {name}\n")
                if tool:
                    status, output = run_capturing(tool, "-c", *(n + ".sha256" for n in
                                                         FACTS["packages"][kind]), cwd=out)
                    self.assertEqual(status, 0, output)


class Record(Package):
    """The build record: the commit, the time, the machines, the tools as
    they report their versions and as dpkg knows them, and the packages'
    checksums; the same bytes from every packing of one commit, and no path,
    user or host."""

    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix=buildtree.ODD)
        cls.made = make_packages(cls.out, "binary")
        with open(os.path.join(cls.out, FACTS["record"]), encoding="utf-8") as f:
            cls.text = f.read()
        cls.fields = record_fields(cls.text)
        cls.tools = dict(line.split(": ", 1) for line in cls.fields["Build-Tools"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out)

    def test_the_source(self):
        self.assertEqual((self.fields["Source"], self.fields["Version"]),
                         ("palindromes", FACTS["version"]))
        if in_git():
            self.assertEqual(self.fields["Commit"], buildtree.git("rev-parse", "HEAD").strip())
            changes = buildtree.git("status", "--porcelain", "--untracked-files=no").strip()
            self.assertEqual(self.fields["Source-Changes"],
                             [line.strip() for line in changes.split("\n")] if changes else "none")
        elif buildtree.released():
            self.assertEqual(self.fields["Commit"], buildtree.released()[0])
        self.assertEqual(int(self.fields["Source-Date-Epoch"]), self.made.times[0])
        self.assertEqual(self.fields["Source-Date-Epoch-From"],
                         "SOURCE_DATE_EPOCH" if ENV.get("SOURCE_DATE_EPOCH") else
                         "the commit's time" if in_git() or os.path.exists(
                             os.path.join(FACTS["source"], ".release")) else "the time of packing")

    def test_the_machines(self):
        import platform

        self.assertEqual(self.fields["Build-System"], f"{platform.system()} {platform.machine()}")
        self.assertEqual(self.fields["Host-System"], packing_option("host"))
        self.assertEqual(self.fields["Build-Configuration"], FACTS["config"])

    def test_the_tools_by_what_they_made(self):
        # The compiler as the program it built names it (GCC and Clang write
        # their version into an ELF image's .comment; a PE has none), CMake
        # as the cache it wrote names it, and
        # Python and its zlib as this Python, which configure found for both
        # packing and the tests, says them.
        import zlib

        with open(FACTS["program"], "rb") as f:
            named = re.search(rb"(?:GCC: \([^)\0]*\)|clang version) ([0-9A-Za-z.+~-]+)\0", f.read())
        if named:
            self.assertIn(f" {named[1].decode()}", self.tools["compiler"].split(";")[0])
        elif not windows():
            self.fail("the program names no compiler")
        cache = buildtree.cmake_cache(FACTS["build"])
        cmake = ".".join(cache[f"CMAKE_CACHE_{p}_VERSION"] for p in ("MAJOR", "MINOR", "PATCH"))
        self.assertTrue(self.tools["CMake"].startswith(f"cmake version {cmake}"), self.tools["CMake"])
        self.assertTrue(self.tools["Python"].startswith(f"{sys.version.split()[0]}; "))
        self.assertTrue(self.tools["zlib"].startswith(f"{zlib.ZLIB_RUNTIME_VERSION}; "))

    def test_the_time_that_was_given(self):
        # SOURCE_DATE_EPOCH, not the commit's time, and the record says so.
        with scratch() as out:
            make_packages(out, "binary", env=env_with(SOURCE_DATE_EPOCH="1700000000"))
            with open(os.path.join(out, FACTS["record"]), encoding="utf-8") as f:
                fields = record_fields(f.read())
        self.assertEqual((fields["Source-Date-Epoch"], fields["Source-Date-Epoch-From"]),
                         ("1700000000", "SOURCE_DATE_EPOCH"))

    def test_the_debian_packages(self):
        # As dpkg knows them now, and every tool that dpkg knows has one:
        # the compiler, the C library and CMake, at least, on Debian.
        query = shutil.which("dpkg-query")
        if not query:
            self.skipTest("dpkg-query is not installed, so no tool is known as a Debian package")
        named = {}
        for tool, line in self.tools.items():
            found = re.search(r"; Debian (\S+) \(= (\S+)\)$", line)
            if found:
                named[tool] = found
                version = first_line(query, "-W", "-f=${Version}\\n", found[1])
                self.assertEqual(found[2], version, line)
            else:
                self.assertTrue(line.endswith("; no Debian package"), line)
        if os.path.exists("/etc/debian_version"):
            # Each runtime that a static program links, or the C library
            # that a dynamic one needs; and the zlib of this Python, where
            # it is a library of Debian's.
            if windows():
                runtimes = {"MinGW C runtime", "C++ runtime"}
            elif self.program_is_static():
                runtimes = {"C runtime", "C++ runtime"}
            else:
                runtimes = {"shared library libc.so.6"}
            wanted = {"compiler", "assembler", "linker", "CMake", *runtimes}
            if self.zlib_is_debians():
                wanted.add("zlib")
            self.assertEqual(wanted - set(named), set(), "tools that dpkg knows")

    def program_is_static(self):
        with open(FACTS["program"], "rb") as f:
            return not executables.elf(f.read()).interpreter

    @staticmethod
    def zlib_is_debians():
        # This process's zlib, mapped once it is imported.
        __import__("zlib")
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
            paths = {line.split()[-1] for line in f if re.search(r"/libz\.so[.0-9]*$", line)}
        # dpkg may know a file of a merged /usr under /lib.
        names = {os.path.realpath(p) for p in paths}
        names |= {n.replace("/usr/lib/", "/lib/", 1) for n in names}
        query = shutil.which("dpkg-query")
        return bool(query) and any(subprocess.run([query, "-S", n], capture_output=True).returncode == 0
                                   for n in names)

    def test_the_checksums(self):
        listed = []
        for name in FACTS["packages"]["binary"]:
            with open(os.path.join(self.out, name), "rb") as f:
                data = f.read()
            listed.append(f"{hashlib.sha256(data).hexdigest()} {len(data)} {name}")
        self.assertEqual(self.fields["Checksums-Sha256"], listed)

    def test_the_same_record_again(self):
        with scratch() as out:
            make_packages(out, "binary")
            with open(os.path.join(out, FACTS["record"]), encoding="utf-8") as f:
                self.assertEqual(f.read(), self.text)

    def test_no_path_user_or_host(self):
        import getpass
        import socket

        self.assertNotRegex(self.text, r"(^|\s)/|[A-Za-z]:\\", "a path of the machine")
        for path in (FACTS["source"], FACTS["build"], sys.executable, os.path.expanduser("~")):
            self.assertNotIn(path, self.text)
        for what, value in (("user", getpass.getuser()), ("host", socket.gethostname())):
            if len(value) >= 4:
                self.assertNotRegex(self.text, rf"\b{re.escape(value)}\b", f"the {what}'s name")


class Unpacked(buildtree.Shared, Package):
    """The source package, unpacked with no git and nothing set, and packed
    as the README says: its packages and its record are the commit's; and
    changed, it says that its packages are not the release's."""

    SHARED = True
    ENV = {k: v for k, v in ENV.items() if k != "SOURCE_DATE_EPOCH"}

    @classmethod
    def available(cls):
        return in_git() and not buildtree.git("status", "--porcelain", "--untracked-files=no")

    @classmethod
    def prepare(cls, top):
        made = make_packages(top, "source")
        with tarfile.open(made.path) as tar:
            tar.extractall(top)
        tree = os.path.join(top, os.path.basename(made.path)[: -len(".tar.gz")])
        run_quietly(*buildtree.configured_as_this(tree, os.path.join(tree, "build"),
                                                  f"-DPython3_EXECUTABLE={sys.executable}"),
                    env=cls.ENV)

    @classmethod
    def adopt(cls, top):
        cls.tree = os.path.join(top, f"palindromes-{FACTS['version']}-Source")
        cls.build = os.path.join(cls.tree, "build")
        cls.env = cls.ENV

    def setUp(self):
        needs_git(self)
        if not self.top:
            self.skipTest("the source tree has uncommitted changes, so its source package is "
                          "not what it builds")

    def package(self):
        return run_capturing(FACTS["cmake"], "--build", self.build, "--target", "package", env=self.env)

    def test_the_commits_packages(self):
        buildtree.holds_its_path(self)
        status, output = self.package()
        self.assertEqual(status, 0, output)
        self.assertNotIn("warning", output)
        with scratch() as out:
            make_packages(out, "binary", env=self.env)
            commits = contents(out)
        for name in expected_files("binary"):
            with open(os.path.join(self.build, name), "rb") as f:
                self.assertTrue(f.read() == commits[name], f"{name} is not the commit's")

    @contextlib.contextmanager
    def kept(self, *names):
        """The files of the tree named, as they are (or their absence), put
        back after the block."""
        before = {}
        for name in names:
            path = os.path.join(self.tree, name)
            if os.path.lexists(path):
                with open(path, "rb") as f:
                    before[path] = (f.read(), stat.S_IMODE(os.stat(path).st_mode))
            else:
                before[path] = None
        try:
            yield
        finally:
            for path, kept in before.items():
                if os.path.lexists(path):
                    os.remove(path)
                if kept:
                    with open(path, "wb") as f:
                        f.write(kept[0])
                    os.chmod(path, kept[1])

    def test_changed_files(self):
        # Each change to a file that .release names is named in the
        # warning and in the record, one to a line, as git status would.
        self.check_changes([
            ([("append", "main.cpp")], ["M main.cpp"]),
            ([("chmod_x", ".ci/run")], ["M .ci/run"]),
            ([("delete", "bench/floor.c")], ["D bench/floor.c"]),
            ([("append", "main.cpp"), ("delete", "bench/floor.c")], ["D bench/floor.c", "M main.cpp"]),
        ])

    def test_other_files(self):
        # A file that .release does not name, and files that packing must
        # not wait on or read without end.
        self.check_changes([
            ([("add", "CTestConfig.cmake")], ["?? CTestConfig.cmake"]),
            ([("fifo", "bench/floor.c")], ["M bench/floor.c"]),
            ([("endless", "bench/spawn.c")], ["M bench/spawn.c"]),
            ([("unlisted", "main.cpp"), ("append", "main.cpp")], ["?? main.cpp"]),
        ])

    def check_changes(self, cases):
        """For each case, (changes, the lines listed): the changes, each
        (what, file), made to the tree, the warning and the record list the
        lines; the tree is put back after."""
        def append(name):
            with open(os.path.join(self.tree, name), "ab") as f:
                f.write(b"// an edit\n")

        def chmod_x(name):
            path = os.path.join(self.tree, name)
            os.chmod(path, stat.S_IMODE(os.stat(path).st_mode) & ~0o111)

        def delete(name):
            os.remove(os.path.join(self.tree, name))

        def add(name):
            # A file that the build reads.
            with open(os.path.join(self.tree, name), "w") as f:
                f.write("target_compile_options(palindromes PRIVATE -O0)\n")

        def fifo(name):
            # Nothing reads it, so that nothing waits on it.
            delete(name)
            os.mkfifo(os.path.join(self.tree, name))

        def endless(name):
            delete(name)
            os.symlink("/dev/zero", os.path.join(self.tree, name))

        def unlisted(name):
            path = os.path.join(self.tree, ".release")
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(line for line in lines if not line.endswith(f" {name}")))

        changers = {f.__name__: f for f in (append, chmod_x, delete, add, fifo, endless, unlisted)}
        for changes, listed in cases:
            names = [".release", *(name for _, name in changes)]
            with self.subTest(listed), self.kept(*names):
                for change, name in changes:
                    changers[change](name)
                status, output = self.package()
                self.assertEqual(status, 0, output)
                flat = " ".join(output.split())
                self.assertIn(f"in: {' '.join(listed)} so they are not that release's packages",
                              flat)
                with open(os.path.join(self.build, FACTS["record"]), encoding="utf-8") as f:
                    self.assertEqual(record_fields(f.read())["Source-Changes"], listed)


class Refusals(Package):
    """Packings that cannot be right fail, with a line that says why, and
    leave nothing: not even the packages that an earlier packing left."""

    SPLIT = True

    @classmethod
    def setUpClass(cls):
        cls.earlier = earlier_packages()

    def refused(self, kind, source=None, env=None):
        with scratch() as out:
            plant(self.earlier.get(kind, {}), out)
            status, output = run_capturing(*packing_command(out, kind, source), env=env)
            self.assertNotEqual(status, 0, output)
            self.assertEqual(os.listdir(out), [], "a package or a part of one was left")
            lines = output_lines(output)
            self.assertTrue(lines[-1].startswith("pack.py: no package made: "), output)
            return " ".join(output.split())

    def test_malformed_source_date_epoch(self):
        for value in ("abc", "1700000000x", " 1700000000 ", "1" * 20, "-5", "1e9",
                      "315532799", "4294967296", "253402300800",
                      "\u0661\u0667\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0660"):
            with self.subTest(value=value):
                output = self.refused("binary", env=env_with(SOURCE_DATE_EPOCH=value))
                self.assertIn(" ".join(f"SOURCE_DATE_EPOCH is '{value}'".split()), output)

    def test_outside_git(self):
        # A tree without .git, such as an unpacked source package under a
        # directory called build, even one that stands in another git work
        # tree: no source package; binary packages take the time of
        # packing, and say so.
        with scratch() as top:
            for where in ("build",) + ("clone",) * in_git():
                tree = os.path.join(top, where, "palindromes")
                if where == "clone":
                    clone(top)
                os.makedirs(tree)
                with self.subTest(where):
                    output = self.refused("source", tree)
                    self.assertTrue(output.endswith(
                        f"pack.py: no package made: the source package is the last commit, and "
                        f"{tree} has no .git: it is not the top of a git work tree"), output)
                    env = {k: v for k, v in ENV.items() if k != "SOURCE_DATE_EPOCH"}
                    with scratch() as out:
                        made = make_packages(out, "binary", tree, env=env)
                        self.check_package(made)
                    self.assertIn("so the packages take the time of packing",
                                  " ".join(made.output.split()))

    def test_git_cannot_read_the_tree(self):
        # A .git that git cannot use (here one that points nowhere; for
        # another user's clone, git's "dubious ownership") is git's error.
        with scratch() as tree:
            with open(os.path.join(tree, ".git"), "w") as f:
                f.write("gitdir: /nonexistent/.git\n")
            for kind in ("source", "binary"):
                with self.subTest(kind):
                    output = self.refused(kind, tree)
                    self.assertIn("fatal: not a git repository", output)

    def test_a_tracked_symbolic_link(self):
        needs_git(self)
        with scratch() as top:
            tree = clone(top)
            os.symlink("main.cpp", os.path.join(tree, "link"))
            run_quietly("git", "-C", tree, "add", "link")
            commit(tree, "link")
            output = self.refused("source", tree)
            self.assertIn("'link' is a blob of mode 120000, not a plain file", output)

    def test_a_name_that_cannot_be_cleared(self):
        # A directory under the first package's name: that package is not
        # made, and no earlier package stands under any other name.
        names = FACTS["packages"]["binary"]
        with scratch() as out:
            plant(self.earlier["binary"], out)
            os.remove(os.path.join(out, names[0]))
            os.makedirs(os.path.join(out, names[0], "inside"))
            status, output = run_capturing(*packing_command(out, "binary"))
            self.assertEqual(status, 1, output)
            self.assertIn(f"pack.py: {names[0]} not made: a directory stands under its name",
                          output_lines(output))
            for name in names[1:]:
                with open(os.path.join(out, name), "rb") as f:
                    self.assertTrue(f.read() == self.earlier["binary"][name],
                                    f"{name} is not whole")
            self.assertEqual(sorted(os.listdir(out)),
                             sorted([names[0], *expected_files("binary", names[1:])]))

    def test_a_file_that_the_install_lacks(self):
        # Every package needs each file that the build names: here a
        # manual page that it does not install.
        missing = "manual=share/man/man1/missing.1"
        with scratch() as out:
            plant(self.earlier["binary"], out)
            status, output = run_capturing(*packing_command(out, "binary"), f"--installed={missing}")
            self.assertEqual((status, os.listdir(out)), (1, []), output)
        lines = [f"pack.py: {name} not made: the build installs no manual at "
                 f"{missing.split('=')[1]}" for name in FACTS["packages"]["binary"]]
        lines.append(f"pack.py: {FACTS['record']} not made: not every package was made")
        self.assertEqual(verdicts(output), lines)

    def test_a_record_value_of_two_lines(self):
        # A line end of any kind would begin another field of the record:
        # the packages are made, the record is not.
        for value, shown in (("palindromes\nCommit: evil", "'palindromes\\nCommit: evil'"),
                             ("palindromes\u2028Commit: evil", "'palindromes\\u2028Commit: evil'"),
                             ("palindromes\x85Commit: evil", "'palindromes\\x85Commit: evil'")):
            with self.subTest(value=value), scratch() as out:
                status, output = run_capturing(*packing_command(out, "binary"), f"--name={value}")
                self.assertEqual(status, 1, output)
                self.assertEqual(sorted(os.listdir(out)),
                                 sorted(expected_files("binary", FACTS["packages"]["binary"])))
                self.assertEqual(verdicts(output)[-1],
                                 f"pack.py: {FACTS['record']} not made: the record's Source would "
                                 f"be {shown}, which is not one line")

    def test_a_release_file_that_cannot_be(self):
        # An unpacked tree whose .release packing cannot take: each refused
        # in one line, with no wait on a pipe.
        listed = "Files:\n 100644 " + "0" * 40 + " {}\n"
        cases = [
            ("names ../outside", f"Commit: {'0' * 40}\nCommit-Time: 1700000000\n"
             + listed.format("../outside"), "names '../outside', which is not a path in the tree"),
            ("names an absolute path", f"Commit: {'0' * 40}\nCommit-Time: 1700000000\n"
             + listed.format("/etc/passwd"), "names '/etc/passwd', which is not a path in the tree"),
            ("not a release file", "Commit: x\n", "is not the release file that a source package "
             "holds"),
            ("not UTF-8", b"Commit: \xff\n", "is not the release file that a source package holds"),
            ("a pipe", None, "is not a regular file, as the release file of a source package is"),
        ]
        for what, text, reason in cases:
            with self.subTest(what), scratch() as tree:
                path = os.path.join(tree, ".release")
                if text is None:
                    os.mkfifo(path)
                else:
                    with open(path, "wb") as f:
                        f.write(text if isinstance(text, bytes) else text.encode())
                output = self.refused("binary", tree)
                self.assertTrue(output.endswith(f"pack.py: no package made: {path} {reason}"), output)

    def test_a_tracked_release_file(self):
        # The source package adds .release; one in the commit would be
        # replaced without a word.
        needs_git(self)
        with scratch() as top:
            tree = repository(top, "tracked", {"file.txt": b"a\n", ".release": b"mine\n"})
            output = self.refused("source", tree)
            self.assertTrue(output.endswith("pack.py: no package made: '.release' cannot stand in "
                                          "the release file that names the files"), output)

    def test_pack_py_parses_as_python_3_7(self):
        # So that an old Python reaches the check of its version.
        _, script, _ = interpreter_and_script()
        with open(script, encoding="utf-8") as f:
            ast.parse(f.read(), feature_version=(3, 7))

    def test_an_old_python_at_packing_time(self):
        if os.name != "posix":
            self.skipTest("the fake Python is a shell script")
        with scratch() as folder:
            old = buildtree.fake_python(folder, (3, 7, 16))
            argv = [old, *packing_command(folder, "binary")[1:]]
            status, output = run_capturing(*argv)
        self.assertEqual((status, output), (1, f"pack.py: packing needs Python 3.8 or later, and "
                                              f"{sys.executable} is 3.7.16\n"))


# A packing that fails on the way.  early: SIGINT as the names that it
# makes are cleared, before the first.  short, full and a signal's name: the
# writer writes half of the first package, then returns (a short write that
# nothing reported), raises ENOSPC, or sends itself the signal.  renamed:
# SIGTERM just after the first rename; hold: SIGSTOP once the first package
# and its checksum are renamed; checksum: the rename of each checksum fails;
# installed: SIGKILL once cmake --install has run; installing: SIGSTOP
# there, with the user's install manifest aside.
FAULTY = """
import os, runpy, signal, sys
fault, script = sys.argv[1:3]
sys.argv = sys.argv[2:]
sys.path.insert(0, os.path.dirname(script))
sys.dont_write_bytecode = True
import command, install, output, subprocess

def early(path):
    # A signal before the first name is cleared, which must not act until
    # every name is.
    if not cleared:
        os.kill(os.getpid(), signal.SIGINT)
    cleared.append(path)
    return clear(path)

def half(fd, data):
    os.write(fd, data[: len(data) // 2])
    if fault == "full":
        raise OSError(28, "No space left on device")
    if fault == "twice":
        # A second signal as the stop removes the part files.
        os.remove = removed
        os.kill(os.getpid(), signal.SIGTERM)
    if fault.startswith("SIG"):
        os.kill(os.getpid(), getattr(signal, fault))

def removed(path, *args, **options):
    if path.endswith(".part"):
        os.kill(os.getpid(), signal.SIGINT)
    return remove(path, *args, **options)

def opened(path, *args, **options):
    # A signal as soon as the first part file stands.
    fd = open_(path, *args, **options)
    if path.endswith(".part") and not opens:
        opens.append(path)
        os.kill(os.getpid(), signal.SIGTERM)
    return fd

def made_dirs(path, *args, **options):
    # A signal as soon as the stage stands.
    makedirs(path, *args, **options)
    if os.path.basename(path) == "stage":
        os.kill(os.getpid(), signal.SIGTERM)

def replaced(source, *args, **options):
    # A signal as soon as the user's install manifest is set aside.
    replace(source, *args, **options)
    if os.path.basename(source) == "install_manifest.txt" and not asides:
        asides.append(source)
        os.kill(os.getpid(), signal.SIGTERM)

class Finalised:
    def __del__(self):
        # The handler runs here, in a finaliser, where Python drops what
        # it raises.
        os.kill(os.getpid(), signal.SIGTERM)
        sum(range(1000))

def finalised(make, *args, **options):
    # As a package is made, outside any command's run.
    Finalised()
    return make(*args, **options)

def commanded(*args, **options):
    # A signal as a command starts, which must act only once it has ended.
    os.kill(os.getpid(), signal.SIGTERM)
    sum(range(1000))
    print("the command ran", file=sys.stderr)
    return run(*args, **options)

rename, run, clear = output.Part.rename, subprocess.run, output.clear
remove, open_, makedirs, replace = os.remove, os.open, os.makedirs, os.replace
renames, cleared, opens, asides = [], [], [], []

def renamed(part):
    if fault == "checksum" and part.path.endswith(".sha256"):
        raise OSError(5, "Input/output error")
    rename(part)
    renames.append(part.path)
    if fault == "renamed" and len(renames) == 1:
        os.kill(os.getpid(), signal.SIGTERM)
    if fault == "hold" and len(renames) == 2:
        os.kill(os.getpid(), signal.SIGSTOP)

def installed(argv, *args, **options):
    proc = run(argv, *args, **options)
    if "--install" in argv:
        os.kill(os.getpid(), signal.SIGSTOP if fault == "installing" else signal.SIGKILL)
    return proc

if fault == "early":
    output.clear = early
elif fault in ("short", "full", "twice") or fault.startswith("SIG"):
    output.put = half
elif fault == "opened":
    os.open = opened
elif fault == "staged":
    os.makedirs = made_dirs
elif fault == "aside":
    os.replace = replaced
elif fault in ("installed", "installing"):
    subprocess.run = installed
elif fault == "finaliser":
    for kind, make in list(command.FORMATS.items()):
        command.FORMATS[kind] = lambda *args, make=make, **options: finalised(make, *args, **options)
elif fault == "command":
    subprocess.run = commanded
else:
    output.Part.rename = renamed
runpy.run_path(script, run_name="__main__")
"""


def faulty_command(fault, argv):
    """The packing command argv, with the fault."""
    python, script, rest = interpreter_and_script(argv)
    return [*python, "-c", FAULTY, fault, script, *rest]


def signals_as_default():
    """In the child: every signal that the tests send does what it does by
    default, even where this process ignores it (nohup ignores SIGHUP)."""
    for name in ("SIGTERM", "SIGHUP", "SIGINT"):
        signal.signal(getattr(signal, name), signal.SIG_DFL)


class Failures(unittest.TestCase):
    """A packing that fails as it writes leaves no package under the final
    name; a signal stops the whole packing; a kill leaves at most a part,
    under a name of its own, which the next packing removes."""

    @classmethod
    def setUpClass(cls):
        cls.earlier = earlier_packages()

    def setUp(self):
        if os.name != "posix":
            self.skipTest("the faults are sent as POSIX signals")

    def faulty(self, fault, out, env=None):
        plant(self.earlier["binary"], out)
        return run_capturing(*faulty_command(fault, packing_command(out, "binary")), env=env,
                       preexec_fn=signals_as_default)

    def test_faulty_writes(self):
        for fault, line in (
            ("short", "does not hold what was written"),
            ("full", "No space left on device"),
        ):
            with self.subTest(fault), scratch() as out:
                status, output = self.faulty(fault, out)
                self.assertEqual(status, 1, output)
                *packages, last = verdicts(output)
                self.assertEqual(len(packages), len(FACTS["packages"]["binary"]), output)
                for verdict in packages:
                    self.assertIn(line, verdict)
                self.assertEqual(last, f"pack.py: {FACTS['record']} not made: not every "
                                       "package was made")
                self.assertEqual(os.listdir(out), [], "a package or a part of one was left")

    def test_signals(self):
        # A signal while the first package is written makes no package at
        # all: not that one, nor any after it.
        for name in ("SIGTERM", "SIGHUP", "SIGINT"):
            with self.subTest(name):
                self.stopped(name, getattr(signal, name))

    def stopped(self, fault, number):
        """Pack with the fault, which stops the packing by signal number:
        one line says so, and no package or part of one is left; what the
        packing output."""
        with scratch() as out:
            status, output = self.faulty(fault, out)
            self.assertEqual((status, os.listdir(out)), (1, []), output)
        self.assertEqual(verdicts(output), [
            f"pack.py: no package made: stopped by signal {number} ({signal.Signals(number).name})"])
        return output

    def test_a_signal_as_a_part_file_is_made(self):
        # Between the part file's making and the step that removes it, a
        # signal must wait: else the part file stays.  And a second
        # signal, as the first one's stop removes the part files, cuts
        # that short.
        for fault in ("opened", "twice"):
            with self.subTest(fault):
                self.stopped(fault, signal.SIGTERM)

    def test_a_signal_as_a_command_runs(self):
        # Acting inside subprocess, a stop could leave its lock on the
        # child taken, and the wait for the child as the stop unwinds
        # would never end: it acts once the command has ended.
        self.assertIn("the command ran", self.stopped("command", signal.SIGTERM))

    def test_a_signal_in_a_finaliser(self):
        # Python drops the stop that the handler raises in a finaliser (a
        # Popen's, say), here as the first package is made: the packing
        # still stops, at the next step, with nothing else to say.
        self.assertNotIn("Exception ignored", self.stopped("finaliser", signal.SIGTERM))

    def test_a_signal_in_the_first_instant(self):
        # Held until every name is cleared: then no earlier package,
        # checksum or record stands beside the line.
        self.stopped("early", signal.SIGINT)

    def test_a_signal_just_after_a_rename(self):
        names = FACTS["packages"]["binary"]
        with scratch() as out:
            status, output = self.faulty("renamed", out)
            self.assertEqual(status, 1, output)
            first = os.path.join(out, names[0])
            lines = [f"pack.py: packed {first}"]
            lines += [f"pack.py: {name} not made: stopped by signal {signal.SIGTERM} (SIGTERM)"
                      for name in [*names[1:], FACTS["record"]]]
            self.assertEqual(verdicts(output), lines)
            self.assertEqual(sorted(os.listdir(out)), expected_files("binary", names[:1]))
            with open(first, "rb") as f:
                self.assertTrue(f.read() == self.earlier["binary"][names[0]], "not whole")

    def test_a_checksum_that_cannot_be_renamed(self):
        # The package was renamed first: it must not stand without its
        # checksum, nor be called not made while it stands.
        with scratch() as out:
            status, output = self.faulty("checksum", out)
            self.assertEqual((status, os.listdir(out)), (1, []), output)
        self.assertEqual(verdicts(output), [
            *(f"pack.py: {name} not made: [Errno 5] Input/output error"
              for name in FACTS["packages"]["binary"]),
            f"pack.py: {FACTS['record']} not made: not every package was made"])


class Environment(Package):
    """What the machine and the user set changes nothing in a package, and
    packing writes nowhere but in its stage and its package folder."""

    def test_destdir(self):
        # Another DESTDIR would send the install elsewhere.
        with scratch() as out, scratch() as elsewhere:
            made = make_packages(out, "binary", env=env_with(DESTDIR=elsewhere))
            self.assertEqual(os.listdir(elsewhere), [], "installed in DESTDIR")
            self.assertEqual(contents(out), earlier_packages()["binary"])
            self.check_package(made)

    def test_tmpdir_is_not_touched(self):
        # A packing stages in its build tree: TMPDIR gains nothing, and a
        # folder there whose name is like a stage's is the user's.
        with scratch() as out, scratch() as temporary:
            notes = os.path.join(temporary, "palindromes-packing-notes")
            os.makedirs(notes)
            with open(os.path.join(notes, "todo.txt"), "w") as f:
                f.write("mine\n")
            make_packages(out, "binary", env=env_with(TMPDIR=temporary))
            status, output = run_capturing(*packing_command(out, "binary"),
                                   env=env_with(TMPDIR=temporary, SOURCE_DATE_EPOCH="x"))
            self.assertEqual(status, 1, output)
            self.assertEqual(sorted(every_file(temporary)), [
                "palindromes-packing-notes", os.path.join("palindromes-packing-notes", "todo.txt")])
            with open(os.path.join(notes, "todo.txt")) as f:
                self.assertEqual(f.read(), "mine\n")


class Times(Package):
    """A package's time and its file's mode, however the machine is set."""

    SPLIT = True

    def test_edges_of_source_date_epoch(self):
        for value in ("315532800", "4294967295", "0001700000001"):
            with self.subTest(value=value), scratch() as out:
                made = make_packages(out, "binary", env=env_with(SOURCE_DATE_EPOCH=value))
                self.assertEqual(made.times, (int(value),) * 2)
                self.check_package(made)

    def test_a_time_zone_with_leap_seconds(self):
        # There the C library's gmtime counts leap seconds.  One time for
        # both, which outside git would be the time of each packing.
        zone = "right/UTC"
        if not os.path.exists(os.path.join("/usr/share/zoneinfo", zone)):
            self.skipTest(f"no time zone {zone} (Debian: tzdata)")
        packages = []
        for tz in (zone, "UTC0"):
            with scratch() as out:
                make_packages(out, "binary", env=env_with(TZ=tz, SOURCE_DATE_EPOCH="1700000001"))
                packages.append(contents(out))
        self.assertTrue(packages[0] == packages[1], f"TZ={zone} gives other bytes")

    def test_the_umask_sets_the_mode(self):
        if os.name != "posix":
            self.skipTest("modes are POSIX")
        for mask in (0o022, 0o077, 0o002):
            with self.subTest(umask=oct(mask)), scratch() as out:
                make_packages(out, "binary", preexec_fn=lambda: os.umask(mask))
                modes = {n: oct(stat.S_IMODE(os.stat(os.path.join(out, n)).st_mode))
                         for n in listed_packages(out)}
                self.assertEqual(modes, {n: oct(0o666 & ~mask) for n in modes})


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


class Clone(buildtree.CloneTree, Package):
    """The clone, made with core.autocrlf=true: its packages are the bytes
    of a plain clone's, its texts have the line ends of the system they are
    for, packing it leaves its build tree as it was, and a strip that fails
    gives no package."""

    BUILT = True
    SHARED = True

    def refused(self, line):
        """Packing the clone fails with line, and leaves no package, not
        even those that were there."""
        plant(earlier_packages()["binary"], self.build)
        status, output = self.package()
        self.assertNotEqual(status, 0, output)
        self.assertIn(line, output)
        self.assertEqual(listed_packages(self.build), [], "a package was left")

    def test_the_same_bytes_as_a_plain_clone(self):
        buildtree.holds_its_path(self)
        if buildtree.git("status", "--porcelain", "--untracked-files=no"):
            self.skipTest("the source tree has uncommitted changes, so its packages are not "
                          "the commit's")
        self.configure()
        status, output = self.package()
        self.assertEqual(status, 0, output)
        packed = {n: d for n, d in contents(self.build).items() if n in expected_files("binary")}
        earlier = earlier_packages()["binary"]
        self.assertEqual(sorted(packed), sorted(earlier))
        for name in packed:
            self.assertTrue(packed[name] == earlier[name], f"{name} is not a plain clone's")

    def test_texts_have_the_line_ends_of_their_system(self):
        self.configure()
        status, output = self.package()
        self.assertEqual(status, 0, output)
        name = FACTS["packages"]["binary"][0]
        if windows():
            with zipfile.ZipFile(os.path.join(self.build, name)) as z:
                for text in WindowsZip.TEXTS:
                    with self.subTest(text):
                        WindowsZip.check_crlf(self, z.read(f"{name[:-4]}/{text}"))
            return
        with tarfile.open(os.path.join(self.build, name)) as tar:
            texts = [m for m in tar if m.isfile() and "/bin/" not in m.name]
            self.assertEqual(len(texts), 3, [m.name for m in texts])
            crlf = [m.name for m in texts if b"\r" in tar.extractfile(m).read()]
        self.assertEqual(crlf, [], "CR LF in a Linux tarball")
        for deb in (n for n in FACTS["packages"]["binary"] if n.endswith(".deb")):
            data = files_of(deb_parts(os.path.join(self.build, deb))[1]["data.tar.gz"][0], ".")
            texts = [p for p, e in data.items() if not p.endswith(".gz") and "/bin/" not in p]
            self.assertEqual(len(texts), 3, texts)
            self.assertEqual([p for p in texts if b"\r" in data[p].data], [], "CR LF in the .deb")

    def test_packing_leaves_the_build_tree_as_it_was(self):
        # Nothing but the packages: no staged install, no install manifest.
        self.configure()
        status, output = self.package()
        self.assertEqual(status, 0, output)
        before = every_file(self.build)
        status, output = self.package()
        self.assertEqual(status, 0, output)
        after = every_file(self.build)
        self.assertEqual(sorted(set(after) - set(before)), [], "left in the build tree")
        changed = [p for p in before if before[p] != after.get(p) and p not in expected_files("binary")]
        self.assertEqual(changed, [], "changed in the build tree")

    def test_the_maintainer_that_the_deb_names(self):
        debs = [n for n in FACTS["packages"]["binary"] if n.endswith(".deb")]
        if not debs:
            self.skipTest("this tree makes no .deb")
        maintainer = "Ann Other <ann@example.net>"
        try:
            self.configure(PALINDROMES_DEB_MAINTAINER=maintainer)
            status, output = self.package()
            self.assertEqual(status, 0, output)
            control = deb_parts(os.path.join(self.build, debs[0]))[1]["control.tar.gz"][0]
            text = files_of(control, ".")["control"].data.decode()
            self.assertIn(f"\nMaintainer: {maintainer}\n", text)
        finally:
            self.configure(PALINDROMES_DEB_MAINTAINER=self.cache["PALINDROMES_DEB_MAINTAINER"])

    def test_a_strip_that_fails(self):
        # As strip fails on a full disk: its complaint names the cause.
        fake = executable(os.path.join(self.top, "strip"),
                          "#!/bin/sh\necho \"strip: $1: No space left on device\" >&2\nexit 1\n")
        try:
            self.configure(CMAKE_STRIP=fake)
            # cmake --install --strip says nothing, as the README says.
            with tempfile.TemporaryDirectory() as prefix:
                run_quietly(FACTS["cmake"], "--install", self.build, "--prefix", prefix, "--strip")
                program = "palindromes.exe" if windows() else f"{FACTS['bindir']}/palindromes"
                with open(os.path.join(prefix, program), "rb") as f:
                    image = f.read()
                if windows():
                    self.assertGreater(executables.pe(image).symbols, 0)
                else:
                    self.assertIn(".symtab", [s.name for s in executables.elf(image).sections])
            self.refused("keeps its symbol table: strip failed: strip: ")
            self.refused(": No space left on device")
        finally:
            self.configure()


class Turns(buildtree.CloneTree, Package):
    """Packings of one build tree take turns, each for the whole of its run,
    so that none touches what another makes; the next packing of the tree
    removes what a killed one left, there and beside the packages, and
    puts back the user's install manifest.  Of a clone's build tree of its
    own, so that no other test's packing takes a turn meanwhile."""

    BUILT = True
    SHARED = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.top:
            with open(os.path.join(cls.build, "build-facts.json"), encoding="utf-8") as f:
                cls.facts = json.load(f)
            cls.packing = os.path.join(cls.build, ".packing")
            cls.manifest = os.path.join(cls.build, "install_manifest.txt")

    def command(self, out, fault=None):
        argv = packing_command(out, "binary", facts=self.facts)
        return faulty_command(fault, argv) if fault else argv

    @contextlib.contextmanager
    def running(self, out, fault=None):
        """A packing into out, with the fault, running in the block, and
        killed after it where it still runs."""
        proc = subprocess.Popen(self.command(out, fault), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=ENV, preexec_fn=signals_as_default)
        try:
            yield proc
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.send_signal(signal.SIGCONT)
            proc.communicate()

    def pack(self, out, fault=None):
        return run_capturing(*self.command(out, fault), preexec_fn=signals_as_default)

    def check_whole(self, out):
        """out holds every package, each with its checksum, and the record
        that names them all."""
        names = expected_files("binary", self.facts["packages"]["binary"]) + [self.facts["record"]]
        self.assertEqual(sorted(os.listdir(out)), sorted(names))
        with open(os.path.join(out, self.facts["record"]), encoding="utf-8") as f:
            listed = record_fields(f.read())["Checksums-Sha256"]
        for name in self.facts["packages"]["binary"]:
            with open(os.path.join(out, name), "rb") as f:
                data = f.read()
            digest = hashlib.sha256(data).hexdigest()
            with open(os.path.join(out, name + ".sha256"), encoding="utf-8") as f:
                self.assertEqual(f.read(), f"{digest}  {name}\n", name)
            self.assertIn(f"{digest} {len(data)} {name}", listed)

    def left_in_packing(self):
        return sorted(os.listdir(self.packing))

    def test_one_stopped_while_another_packs(self):
        # A stops itself once its first package stands, and B starts: B
        # waits its turn, touching nothing, and stopping it (a signal, or
        # a kill) leaves A's packing whole.
        for stop in (signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal.Signals(stop).name), scratch() as out, \
                    self.running(out, "hold") as first:
                _, status = os.waitpid(first.pid, os.WUNTRACED)
                self.assertTrue(os.WIFSTOPPED(status), "the first packing ended")
                with self.running(out) as second:
                    self.check_stopped_while_waiting(first, second, stop)
                self.check_whole(out)

    def check_stopped_while_waiting(self, first, second, stop):
        """second waits for first, which is stopped; stop stops second, and
        first, let go on, ends well."""
        ready, _, _ = select.select([second.stdout], [], [], 60)
        self.assertTrue(ready, "the second packing says nothing")
        line = second.stdout.readline().decode()
        self.assertEqual(line, f"pack.py: waiting for another packing of {self.build} "
                               "to end\n")
        second.send_signal(stop)
        output = line + second.communicate(timeout=60)[0].decode()
        if stop == signal.SIGKILL:
            self.assertEqual(second.returncode, -stop, output)
        else:
            self.assertEqual((second.returncode, verdicts(output)), (1, [
                f"pack.py: no package made: stopped by signal {stop} (SIGINT) while it "
                f"waited for another packing of {self.build}"]), output)
        first.send_signal(signal.SIGCONT)
        output = first.communicate(timeout=120)[0].decode()
        self.assertEqual(first.returncode, 0, output)

    def installed(self, prefix, env=None):
        """Install the clone's build under prefix; the paths of its files."""
        run_quietly(FACTS["cmake"], "--install", self.build, "--prefix", prefix, env=env)
        root = env["DESTDIR"] + prefix if env else prefix
        return [path for path, info in every_file(root).items() if info]

    def uninstalled(self, prefix, env=None):
        """No file is left under prefix, nor the project's folder there; a
        folder of the prefix stays."""
        root = env["DESTDIR"] + prefix if env else prefix
        self.assertEqual([path for path, info in every_file(root).items() if info], [],
                         "files left behind")
        if windows():
            # Every file is at the prefix's top, which stays.
            self.assertTrue(os.path.isdir(root), "the prefix was removed")
            return
        self.assertFalse(os.path.exists(os.path.join(root, FACTS["docdir"])),
                         "the project's folder was left")
        self.assertTrue(os.path.isdir(os.path.join(root, FACTS["bindir"])),
                        "a folder of the prefix was removed")

    def test_uninstall(self):
        # The target removes what cmake --install put under the prefix, and
        # the project's own folder, under DESTDIR where the install was.
        for destdir in (False, True):
            with self.subTest(destdir=destdir), scratch() as top:
                prefix = os.path.join(top, "prefix")
                env = env_with(DESTDIR=os.path.join(top, "staged")) if destdir else None
                # The program, the readme and the licence; and the manual
                # page but on Windows.
                self.assertEqual(len(self.installed(prefix, env)), 3 if windows() else 4)
                run_quietly(FACTS["cmake"], "--build", self.build, "--target", "uninstall",
                            env=env)
                self.uninstalled(prefix, env)

    def test_uninstall_waits_for_a_packing(self):
        # While a packing installs, the user's list of what their install
        # wrote waits in .packing; uninstall waits for the packing to end,
        # then finds it.
        with scratch() as top, scratch() as out:
            prefix = os.path.join(top, "prefix")
            self.installed(prefix)
            with self.running(out, "installing") as packing:
                _, status = os.waitpid(packing.pid, os.WUNTRACED)
                self.assertTrue(os.WIFSTOPPED(status), "the packing ended")
                self.assertIn("install_manifest.txt", self.left_in_packing())
                uninstall = subprocess.Popen([FACTS["cmake"], "--build", self.build, "--target",
                                              "uninstall"], stdout=subprocess.PIPE,
                                             stderr=subprocess.STDOUT)
                try:
                    with self.assertRaises(subprocess.TimeoutExpired, msg="uninstall did not wait"):
                        uninstall.wait(timeout=2)
                    packing.send_signal(signal.SIGCONT)
                    output = packing.communicate(timeout=120)[0].decode()
                    self.assertEqual(packing.returncode, 0, output)
                    output = uninstall.communicate(timeout=120)[0].decode()
                    self.assertEqual(uninstall.returncode, 0, output)
                finally:
                    if uninstall.poll() is None:
                        uninstall.kill()
                        uninstall.communicate()
            self.uninstalled(prefix)

    def test_a_killed_packings_leftovers(self):
        # A kill as the first package is written leaves its part file and
        # the stage; the next packing removes both, and leaves a part that
        # a packing of another tree has beside the same name.
        name = self.facts["packages"]["binary"][0]
        with scratch() as out:
            status, output = self.pack(out, "SIGKILL")
            self.assertEqual(status, -signal.SIGKILL, output)
            parts = os.listdir(out)
            self.assertEqual(len(parts), 1, parts)
            self.assertRegex(parts[0], rf"^\.{re.escape(name)}\.\w+\.part$")
            self.assertEqual(self.left_in_packing(), ["lock", "stage"])
            other = os.path.join(out, f".{name}.another-tree.part")
            with open(other, "w") as f:
                f.write("another tree's\n")
            status, output = self.pack(out)
            self.assertEqual(status, 0, output)
            self.assertEqual(self.left_in_packing(), ["lock"])
            self.assertTrue(os.path.exists(other), "another tree's part was removed")
            os.remove(other)
            self.check_whole(out)

    def test_the_users_install_manifest(self):
        # The user's list of what their install wrote, or none: the same
        # bytes and time after a packing, and after one that was killed
        # while it installed, once the next packing has run.
        user = b"/usr/local/bin/palindromes\n/usr/local/share/man/man1/palindromes.1"
        for before in (user, None):
            for fault in (None, "installed"):
                with self.subTest(manifest=bool(before), fault=fault), scratch() as out:
                    if before is None:
                        with contextlib.suppress(FileNotFoundError):
                            os.remove(self.manifest)
                    else:
                        with open(self.manifest, "wb") as f:
                            f.write(before)
                        os.utime(self.manifest, ns=(1600000000 * 10**9,) * 2)
                    status, output = self.pack(out, fault)
                    if fault:
                        # Killed with the user's list aside, and packing's
                        # in its place.
                        self.assertEqual(status, -signal.SIGKILL, output)
                        aside = ["install_manifest.txt"] * (before is not None)
                        self.assertEqual(self.left_in_packing(), sorted([*aside, "lock", "stage"]))
                        with open(self.manifest, "rb") as f:
                            self.assertNotEqual(f.read(), before)
                        status, output = self.pack(out)
                    self.assertEqual(status, 0, output)
                    if before is None:
                        self.assertFalse(os.path.exists(self.manifest), "a manifest was left")
                    else:
                        with open(self.manifest, "rb") as f:
                            self.assertEqual(f.read(), before)
                        self.assertEqual(os.stat(self.manifest).st_mtime_ns, 1600000000 * 10**9)
                    self.assertEqual(self.left_in_packing(), ["lock"])

    def test_a_signal_as_packing_sets_up(self):
        # A signal as soon as the stage stands, or the user's install
        # manifest is set aside: the stopped packing leaves only its lock,
        # and the user's list back in place.
        user = b"/usr/local/bin/palindromes\n"
        for fault in ("staged", "aside"):
            with self.subTest(fault), scratch() as out:
                with open(self.manifest, "wb") as f:
                    f.write(user)
                status, output = self.pack(out, fault)
                self.assertEqual((status, verdicts(output)), (1, [
                    f"pack.py: no package made: stopped by signal {signal.SIGTERM} (SIGTERM)"]),
                    output)
                self.assertEqual(os.listdir(out), [])
                self.assertEqual(self.left_in_packing(), ["lock"])
                with open(self.manifest, "rb") as f:
                    self.assertEqual(f.read(), user)


def record_keys(text):
    """key -> value of a build record, a field of several lines giving a key
    of each line, Field/what, by what the line names before its colon; the
    checksums left out."""
    keys = {}
    for field, value in record_fields(text).items():
        if field == "Checksums-Sha256":
            continue
        if isinstance(value, list) and field != "Source-Changes":
            for line in value:
                what, _, rest = line.partition(": ")
                keys[f"{field}/{what}"] = rest
        else:
            keys[field] = value
    return keys


class RecordedInputs(buildtree.CloneTree, Package):
    """Each way of configuring the same commit that changes a byte of a
    package changes the record where the packages say it should, and only
    there; and a tree whose record is the same has the same packages."""

    BUILT = True
    SHARED = True

    def setUp(self):
        super().setUp()
        cache = buildtree.cmake_cache(FACTS["build"])
        if (FACTS["compiler"] != "GNU" or FACTS["toolchain"] or FACTS["config"] != "Release"
                or any(cache.get(k) for k in ("CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS"))
                or cache.get("PALINDROMES_STATIC") != "ON"):
            self.skipTest("the table is of changes to the default build with the native GNU "
                          "toolchain")

    def packed(self, build):
        """The record's keys and the packages (name -> bytes) of build,
        packed by its target."""
        status, output = run_capturing(FACTS["cmake"], "--build", build, "--target", "package")
        self.assertEqual(status, 0, output)
        with open(os.path.join(build, FACTS["record"]), encoding="utf-8") as f:
            text = f.read()
        # Only what this packing made: an earlier one of another revision
        # left its .deb under another name.
        names = {line.split()[2] for line in record_fields(text)["Checksums-Sha256"]}
        packages = {n: d for n, d in contents(build).items() if n in names}
        return record_keys(text), packages

    # The keys of the record and the packages that a change can touch.
    FLAGS, TOOLS = "Build-Flags/", "Build-Tools/"

    def test_linkers(self):
        # The clone's tree keeps what configure found first, such as whether
        # the linker keeps code apart from data, so each is tried in a tree
        # of its own; one configured the same gives the same record and the
        # same packages.
        tarball, deb = FACTS["packages"]["binary"]
        self.check_changes([
            ("a tree of its own, configured the same", {}, {}, True, set(), set()),
            ("lld", {"CMAKE_EXE_LINKER_FLAGS": "-fuse-ld=lld"}, {}, True,
             {self.FLAGS + "CMAKE_EXE_LINKER_FLAGS", self.TOOLS + "linker"}, {tarball, deb}),
            ("gold, which cannot keep code apart from data",
             {"CMAKE_EXE_LINKER_FLAGS": "-fuse-ld=gold"}, {}, True,
             {self.FLAGS + "CMAKE_EXE_LINKER_FLAGS", self.FLAGS + "LINK_OPTIONS",
              self.TOOLS + "linker"}, {tarball, deb}),
        ])

    def test_flags(self):
        tarball, deb = FACTS["packages"]["binary"]
        self.check_changes([
            ("flags", {"CMAKE_CXX_FLAGS": "-fstack-protector-all"}, {}, False,
             {self.FLAGS + "CMAKE_CXX_FLAGS"}, {tarball, deb}),
            ("flags from configure's environment", {}, {"CXXFLAGS": "-fstack-protector-all"}, True,
             {self.FLAGS + "CMAKE_CXX_FLAGS"}, {tarball, deb}),
            ("the build type's flags", {"CMAKE_CXX_FLAGS_RELEASE": "-O1"}, {}, False,
             {self.FLAGS + "CMAKE_CXX_FLAGS_RELEASE"}, {tarball, deb}),
        ])

    def test_link_and_deb_values(self):
        tarball, deb = FACTS["packages"]["binary"]
        runtimes = {self.TOOLS + t for t in (
            "C runtime", "C++ runtime", "GCC runtime", "dpkg-shlibdeps",
            "shared library libc.so.6", "shared library libstdc++.so.6")}
        self.check_changes([
            ("a dynamic link", {"PALINDROMES_STATIC": "OFF"}, {}, False,
             {self.FLAGS + "LINK_OPTIONS", *runtimes}, {tarball, deb}),
            ("the maintainer", {"PALINDROMES_DEB_MAINTAINER": "Jo Ex <jo@example.org>"}, {}, False,
             {"Build-Settings/deb Maintainer"}, {deb}),
            ("the revision", {"PALINDROMES_DEB_REVISION": "2"}, {}, False,
             {"Build-Settings/deb Version"}, {deb}),
        ])

    def check_changes(self, cases):
        """For each case, (what, cache values, configure's environment,
        whether in a tree of its own, the record's keys that differ from
        the default's, the packages that differ), configured so, built and
        packed: the record and the packages differ there and only there."""
        tarball, deb = FACTS["packages"]["binary"]
        needs = {"lld": "ld.lld", "a dynamic link": "dpkg-shlibdeps"}
        base_keys, base = self.packed(self.build)
        for what, values, env, fresh, keys, packages in cases:
            with self.subTest(what), scratch() as top:
                if what in needs and not shutil.which(needs[what]):
                    self.skipTest(f"{needs[what]} is not installed (see the README's prerequisites)")
                build = os.path.join(top, "build") if fresh else self.build
                try:
                    if fresh:
                        run_quietly(*buildtree.configured_as_this(
                            self.tree, build, f"-DPython3_EXECUTABLE={FACTS['pack'][0]}",
                            *(f"-D{k}={v}" for k, v in values.items()), settings=False),
                            env=env_with(**env))
                    else:
                        self.configure(**values)
                    run_quietly(FACTS["cmake"], "--build", build)
                    found, made = self.packed(build)
                finally:
                    if not fresh:
                        self.configure()
                differ = {k for k in set(base_keys) | set(found) if base_keys.get(k) != found.get(k)}
                self.assertEqual(differ, keys, f"the record differs in {sorted(differ)}")
                # The .deb of another revision has another name.
                made = {deb if n.endswith(".deb") else n: d for n, d in made.items()}
                self.assertEqual({n for n in base if made.get(n) != base[n]}, packages,
                                 "the packages that differ")


class MultiConfig(buildtree.CloneTree, Package):
    """A generator of several configurations (Ninja Multi-Config, Visual
    Studio), with only Debug built: packing Debug packs Debug."""

    BUILT = True
    GENERATOR = ("-G", "Ninja Multi-Config")
    CONFIG = ("--config", "Debug")

    @classmethod
    def available(cls):
        return super().available() and bool(shutil.which("ninja"))

    def setUp(self):
        if not shutil.which("ninja"):
            self.skipTest("ninja is not installed (Debian: ninja-build), so there is no "
                          "Ninja Multi-Config")
        super().setUp()

    def test_packing_debug(self):
        status, output = self.package()
        self.assertEqual(status, 0, output)
        self.assertEqual(listed_packages(self.build), sorted(FACTS["packages"]["binary"]))


class Settings(buildtree.CloneTree, Package):
    """Each value, directory and file that reaches a package, as a user may
    set it: one that does not fit is refused in one line that names it and
    the rule, at configure time where it is known then; one that fits gives
    a package that is whole, and lintian-clean."""

    BUILT = True
    SHARED = True

    @property
    def DIRS(self):
        return {f"CMAKE_INSTALL_{d.upper()}": FACTS[d] for d in ("bindir", "mandir", "docdir")}

    def setUp(self):
        super().setUp()
        if windows():
            self.skipTest("these settings reach the Linux packages")

    def refused_at_configure(self, variable, value, shown, rule, fresh=()):
        """Configuring the clone with variable set to value (text, or bytes
        that need not be UTF-8) stops, in a line that shows the value and
        gives the rule; where fresh, in a build tree of its own, with the
        words fresh."""
        value = os.fsdecode(value) if isinstance(value, bytes) else value
        if fresh:
            with scratch() as build:
                status, output = run_capturing(*buildtree.configured_as_this(
                    self.tree, build, f"-D{variable}={value}", *fresh,
                    f"-DPython3_EXECUTABLE={FACTS['pack'][0]}"))
            self.assertEqual(status, 1, output)
        else:
            output = self.configure(1, **{variable: value})
        self.assertIn(f"{variable} is '{shown}': {rule}", [line.strip() for line in output.split("\n")],
                      output)

    MAINTAINER = ("the maintainer is one line of the form 'Name <address>': a name, a blank and "
                  "an address in angle brackets, whose host has two or more labels of A-Z, a-z, "
                  "0-9 and '-' (Debian Policy 5.6.2, lintian's bogus-mail-host), with none of "
                  "()<>[]:;@\\,\" in the name, and at most 5000 characters (lintian's "
                  "field-too-long)")
    REVISION = ("a Debian revision is one or more of A-Z, a-z, 0-9, '+', '.' and '~' (Debian "
                "Policy 5.6.12)")
    NAME = ("a package's name holds it, so it must be one or more of A-Z, a-z, 0-9, '_', '.', "
            "'+', '~' and '-', beginning with a letter or a digit")
    SUMMARY = ("a .deb's summary is one line of at most 80 characters, with no full stop at the "
               "end (Debian Policy 5.6.13)")

    def test_values_that_do_not_fit(self):
        # (variable, value, as the line shows it, rule); a value with a
        # line end of any kind would begin a field of its own.
        if not makes_a_deb():
            self.skipTest("these values reach the .deb, which this tree does not make")
        long_name = "J" * 4985 + " <j@example.org>"
        not_utf8 = "it is not UTF-8 text"
        cases = [
            ("PALINDROMES_DEB_MAINTAINER", "x <x@y.org>\nDepends: evil", "x <x@y.org>\\nDepends: evil",
             self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", "x <x@y.org>\nPackage: evil", "x <x@y.org>\\nPackage: evil",
             self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", "Jane\n Doe <jane@example.org>",
             "Jane\\n Doe <jane@example.org>", self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", "x\u2028Depends: evil <a@b.org>",
             "x\\u2028Depends: evil <a@b.org>", self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", "x\u2029y <a@b.org>", "x\\u2029y <a@b.org>", self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", "x\x85y <a@b.org>", "x\\x85y <a@b.org>", self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", "x\x9by <a@b.org>", "x\\x9by <a@b.org>", self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", b"J\xfcrg <j@example.org>", "J\\xfcrg <j@example.org>",
             not_utf8),
            ("PALINDROMES_DEB_MAINTAINER", "", "", self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", "Jane Doe", "Jane Doe", self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", "<jane@example.org>", "<jane@example.org>", self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", "Jane Doe <jane>", "Jane Doe <jane>", self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", " Jane Doe <jane@example.org>", " Jane Doe <jane@example.org>",
             self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", "Jane Doe\t<jane@example.org>", "Jane Doe\\t<jane@example.org>",
             self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", "x <root@localhost>", "x <root@localhost>", self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", "Jane; Doe <j@example.org>", "Jane; Doe <j@example.org>",
             self.MAINTAINER),
            ("PALINDROMES_DEB_MAINTAINER", long_name, long_name, self.MAINTAINER),
            ("PALINDROMES_DEB_REVISION", "1/../../escape/x", "1/../../escape/x", self.REVISION),
            ("PALINDROMES_DEB_REVISION", "", "", self.REVISION),
            ("PALINDROMES_DEB_REVISION", "1 2", "1 2", self.REVISION),
            ("PALINDROMES_DEB_REVISION", "1\n2", "1\\n2", self.REVISION),
            ("PALINDROMES_DEB_REVISION", "1-2", "1-2", self.REVISION),
            ("PALINDROMES_DEB_REVISION", "1_2", "1_2", self.REVISION),
            ("CMAKE_BUILD_TYPE", "Release\x85Commit: 0000", "Release\\x85Commit: 0000",
             "the build record names the configuration, so it must be one line, with no control "
             "character and no line or paragraph separator"),
        ]
        try:
            for variable, value, shown, rule in cases:
                with self.subTest(variable=variable, value=value):
                    self.refused_at_configure(variable, value, shown, rule)
            self.assertFalse(os.path.exists(os.path.join(self.top, "escape")), "escaped")
        finally:
            self.configure()

    def test_names_that_do_not_fit(self):
        # Each reaches the name of a package file, which must be one file
        # name of at most 225 bytes.
        revision = "1" * 300
        architecture = next(n for n in FACTS["packages"]["binary"] if n.endswith(".deb")).rsplit("_", 1)[1]
        deb = f"palindromes_{FACTS['version']}-{revision}_{architecture}"
        # CMake takes a processor from the command line only for another
        # system than its own.
        cases = [
            ("CMAKE_SYSTEM_PROCESSOR", ".x86", "-DCMAKE_SYSTEM_NAME=Linux"),
            ("CMAKE_SYSTEM_PROCESSOR", "x86 64", "-DCMAKE_SYSTEM_NAME=Linux"),
            ("CMAKE_SYSTEM_NAME", "Linux:x", "-DCMAKE_SYSTEM_PROCESSOR=x86_64"),
        ]
        for variable, value, other in cases:
            with self.subTest(variable=variable, value=value):
                if FACTS["toolchain"]:
                    self.skipTest("the toolchain file sets the system and the processor")
                self.refused_at_configure(variable, value, value, self.NAME, fresh=(other,))
        if makes_a_deb():
            try:
                output = self.configure(1, PALINDROMES_DEB_REVISION=revision)
                self.assertIn(f"the package name '{deb}' is {len(deb)} bytes: packing writes "
                              ".NAME.sha256.<16 hex digits>.part beside it, and a file name holds "
                              "255 bytes, so it must be at most 225; shorten a value it is made of",
                              [line.strip() for line in output.split("\n")])
            finally:
                self.configure()

    @contextlib.contextmanager
    def project(self, old, new):
        """The clone's CMakeLists.txt with old replaced by new, put back
        after the block."""
        path = os.path.join(self.tree, "CMakeLists.txt")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(old, text)
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace(old, new))
            yield
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            self.configure()

    def test_project_values(self):
        # The name and the summary that project() gives: each refused, or
        # packed into a .deb that lintian and python3-debian read as
        # intended; the summary's limit is in characters, not bytes.
        if not makes_a_deb():
            self.skipTest("these values reach the .deb, which this tree does not make")
        name = "project(palindromes"
        summary = re.search(r'DESCRIPTION "([^"]*)"', committed("CMakeLists.txt").decode())[0]
        german = "Listet die vierstelligen Palindrome abba, die ein Teiler teilt; äöüß Ä"
        cases = [
            (name, "project(Palindromes", "PROJECT_NAME is 'Palindromes': "
             "a Debian package's name is two or more of a-z, 0-9, '+', '-' and '.', beginning "
             "with a letter or a digit (Debian Policy 5.6.1)"),
            (summary, f'DESCRIPTION "{german:ä<81}"', f"PROJECT_DESCRIPTION is '{german:ä<81}': "
             + self.SUMMARY),
            (summary, 'DESCRIPTION "Lists palindromes."', "PROJECT_DESCRIPTION is 'Lists "
             "palindromes.': " + self.SUMMARY),
        ]
        for old, new, line in cases:
            with self.subTest(new), self.project(old, new):
                output = self.configure(1)
                self.assertIn(line, [line.strip() for line in output.split("\n")], output)
        deb822, _ = buildtree.python_debian(self)
        with self.project(summary, f'DESCRIPTION "{german:ä<80}"'):
            self.configure()
            status, output = self.package()
            self.assertEqual(status, 0, output)
            deb = os.path.join(self.build, next(n for n in listed_packages(self.build)
                                                if n.endswith(".deb")))
            control = files_of(deb_parts(deb)[1]["control.tar.gz"][0], ".")["control"].data
            fields = deb822.Deb822(control.decode())
            self.assertEqual(fields["Description"].split("\n")[0], f"{german:ä<80}")
            linted(self, deb)

    def test_values_that_fit(self):
        # As dpkg, lintian and python3-debian read them.
        if not makes_a_deb():
            self.skipTest("these values reach the .deb, which this tree does not make")
        deb822, _ = buildtree.python_debian(self)
        maintainer, revision = "Jörg Ünver-Ödegaard <jörg@example.org>", "0+b1~rc.2"
        try:
            self.configure(PALINDROMES_DEB_MAINTAINER=maintainer, PALINDROMES_DEB_REVISION=revision)
            status, output = self.package()
            self.assertEqual(status, 0, output)
            deb = os.path.join(self.build, next(n for n in listed_packages(self.build)
                                                if n.endswith(".deb")))
            self.assertIn(f"_{FACTS['version']}-{revision}_", deb)
            control = files_of(deb_parts(deb)[1]["control.tar.gz"][0], ".")["control"].data
            fields = deb822.Deb822(control.decode())
            self.assertEqual((fields["Maintainer"], fields["Version"]),
                             (maintainer, f"{FACTS['version']}-{revision}"))
            linted(self, deb)
        finally:
            self.configure()

    def test_a_program_for_another_machine(self):
        # The processor that the packages are named for is not the one the
        # compiler builds for: each direction refused, in one line that
        # names both, with no package made.
        if FACTS["system"] != "Linux" or executables.elf(open(FACTS["program"], "rb").read()).machine != 62:
            self.skipTest("the cases are an x86-64 compiler and an arm64 one, each claiming the "
                          "other's processor")
        cases = [("c++", "aarch64", "x86-64 (ELF machine 62, 64-bit)", "64-bit Arm"),
                 ("aarch64-linux-gnu-g++", "x86_64", "64-bit Arm (ELF machine 183, 64-bit)",
                  "x86-64")]
        for compiler, processor, program, named in cases:
            with self.subTest(compiler=compiler, processor=processor), scratch() as build:
                if not shutil.which(compiler):
                    self.skipTest(f"{compiler} is not installed (Debian: g++-aarch64-linux-gnu)")
                run_quietly(FACTS["cmake"], "-S", self.tree, "-B", build, "-DBUILD_TESTING=OFF",
                            "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_CXX_COMPILER={compiler}",
                            "-DCMAKE_SYSTEM_NAME=Linux", f"-DCMAKE_SYSTEM_PROCESSOR={processor}",
                            f"-DPython3_EXECUTABLE={FACTS['pack'][0]}")
                status, output = run_capturing(FACTS["cmake"], "--build", build, "--target", "package")
                self.assertNotEqual(status, 0, output)
                self.assertEqual(listed_packages(build), [], "a package was made")
                self.assertIn(f"pack.py: no package made: bin/palindromes is a program for "
                              f"{program}, and the packages are for Linux {processor}, which is "
                              f"{named}", output_lines(output))

    def test_install_directories_that_pack(self):
        # The tarball holds the install as the directories say; the .deb
        # has Debian's layout whatever they are.
        dirs = {"CMAKE_INSTALL_BINDIR": "sbin", "CMAKE_INSTALL_MANDIR": "man",
                "CMAKE_INSTALL_DOCDIR": "share/doc/other"}
        try:
            self.configure(**dirs)
            status, output = self.package()
            self.assertEqual(status, 0, output)
            tarball = os.path.join(self.build, FACTS["packages"]["binary"][0])
            entries, _ = tar_entries(tarball)
            top = os.path.basename(tarball)[: -len(".tar.gz")]
            self.assertEqual(sorted(files_of(entries, top)),
                             ["man/man1/palindromes.1", "sbin/palindromes",
                              "share/doc/other/LICENSE", "share/doc/other/README.md"])
            for deb in (n for n in FACTS["packages"]["binary"] if n.endswith(".deb")):
                path = os.path.join(self.build, deb)
                data = files_of(deb_parts(path)[1]["data.tar.gz"][0], ".")
                self.assertEqual(sorted(data), sorted(DEB_FILES.values()))
                linted(self, path)
        finally:
            self.configure()

    def test_install_directories_that_do_not(self):
        # Directories that are not under the prefix: configure says so,
        # and packing refuses, and writes nothing there.
        absolute = os.path.join(self.top, "absolute", "bin")
        cases = [
            ("CMAKE_INSTALL_BINDIR", absolute),
            ("CMAKE_INSTALL_BINDIR", "../bin"),
            ("CMAKE_INSTALL_MANDIR", "share/../../man"),
            ("CMAKE_INSTALL_DOCDIR", "share/./doc"),
            # As a STRING, which CMake takes as it stands; a PATH it tidies.
            ("CMAKE_INSTALL_DOCDIR:STRING", "share//doc"),
            ("CMAKE_INSTALL_DOCDIR:STRING", "share/doc/"),
        ]
        try:
            for variable, value in cases:
                with self.subTest(variable=variable, value=value):
                    line = (f"{variable.split(':')[0]} is '{value}', and the packages hold the install under "
                            "its prefix: packing needs a path under the prefix, relative, with no "
                            "'.' or '..'")
                    output = self.configure(**{**self.DIRS, variable: value})
                    self.assertIn(line, " ".join(output.split()))
                    self.refused_packing(f"{line}.")
            self.assertFalse(os.path.exists(os.path.dirname(absolute)), "installed outside")
        finally:
            self.configure()

    def test_install_rules_that_do_not_pack(self):
        # A rule that installs outside the prefix, or a link: refused in a
        # line, with no package, never packed with ../ or without the file.
        cases = [
            ("install(FILES LICENSE DESTINATION /tmp/palindromes-absolute)",
             "tmp/palindromes-absolute/LICENSE outside the prefix"),
            ('install(CODE "file(CREATE_LINK palindromes \\"\\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX}/'
             f'{FACTS["bindir"]}/link\\" SYMBOLIC)")',
             f"{FACTS['bindir']}/link, a symbolic link"),
        ]
        path = os.path.join(self.tree, "cmake", "install-rules.cmake")
        with open(path, encoding="utf-8") as f:
            rules = f.read()
        try:
            for rule, line in cases:
                with self.subTest(rule):
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(f"{rules}{rule}\n")
                    self.configure()
                    plant(earlier_packages()["binary"], self.build)
                    status, output = self.package()
                    self.assertNotEqual(status, 0, output)
                    self.assertEqual(listed_packages(self.build), [], "a package was left")
                    self.assertIn(f"pack.py: no package made: the build installs {line}",
                                  output_lines(output))
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(rules)
            self.configure()
        self.assertFalse(os.path.exists("/tmp/palindromes-absolute"), "installed outside")

    def test_an_install_mode_in_the_environment(self):
        # CMAKE_INSTALL_MODE=ABS_SYMLINK makes cmake --install link to the
        # build tree; packing installs copies whatever it says.
        self.configure()
        status, output = self.package()
        self.assertEqual(status, 0, output)
        plain = contents(self.build)
        status, output = run_capturing(FACTS["cmake"], "--build", self.build, "--target", "package",
                               env=env_with(CMAKE_INSTALL_MODE="ABS_SYMLINK"))
        self.assertEqual(status, 0, output)
        for name in expected_files("binary"):
            with open(os.path.join(self.build, name), "rb") as f:
                self.assertTrue(f.read() == plain[name], f"{name} is not the same bytes")

    def test_fields_of_the_control_file(self):
        # A field that Debian's binary packages hold, given in control.in,
        # stands in the .deb as dpkg and python3-debian read it; one that
        # they do not is refused in a line.
        if not makes_a_deb():
            self.skipTest("this tree makes no .deb")
        deb822, _ = buildtree.python_debian(self)
        path = os.path.join(self.tree, "packing", "deb", "control.in")
        with open(path, encoding="utf-8") as f:
            control = f.read()
        homepage = "https://example.org/palindromes"
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(control.replace("Description:", f"Homepage: {homepage}\nDescription:"))
            self.configure()
            status, output = self.package()
            self.assertEqual(status, 0, output)
            deb = os.path.join(self.build, next(n for n in listed_packages(self.build)
                                                if n.endswith(".deb")))
            text = files_of(deb_parts(deb)[1]["control.tar.gz"][0], ".")["control"].data.decode()
            self.assertEqual(deb822.Deb822(text)["Homepage"], homepage)
            if shutil.which("dpkg-deb"):
                self.assertEqual(first_line("dpkg-deb", "--field", deb, "Homepage"), homepage)
            linted(self, deb)
            with open(path, "w", encoding="utf-8") as f:
                f.write(control.replace("Description:", "Frobnicate: yes\nDescription:"))
            self.configure()
            status, output = self.package()
            self.assertNotEqual(status, 0, output)
            self.assertIn(f"pack.py: {os.path.basename(deb)} not made: the control file names "
                          "Frobnicate, which a binary package's control file does not hold "
                          "(Debian Policy 5.3)", output_lines(output))
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(control)
            self.configure()

    def refused_packing(self, line):
        plant(earlier_packages()["binary"], self.build)
        status, output = self.package()
        self.assertNotEqual(status, 0, output)
        self.assertIn(line, output.split("\n"))
        self.assertEqual(listed_packages(self.build), [], "a package was left")

    def test_a_licence_that_is_not_mit(self):
        # The tarball is made, the .deb is not, and says why in a line; so
        # is a LICENSE that is not UTF-8, which once ended in a traceback.
        if not makes_a_deb():
            self.skipTest("the .deb names the licence, and this tree makes none")
        path = os.path.join(self.tree, "LICENSE")
        cases = [
            (b"MIT License\n\nCopyright (c) 2026 Someone\n\nAll rights reserved. No permission "
             b"is granted to anyone.\n",
             "LICENSE is not the MIT licence, which the copyright file names as Expat: a title "
             "such as 'MIT License' or none, its copyright lines, and its text word for word"),
            (committed("LICENSE").replace(b"Copyright (c) ", b"Copyright (c) J\xfcrg, "),
             "LICENSE is not UTF-8 text, so no copyright file can hold it"),
        ]
        try:
            for licence, reason in cases:
                with self.subTest(reason):
                    with open(path, "wb") as f:
                        f.write(licence)
                    self.configure()
                    status, output = self.package()
                    self.assertNotEqual(status, 0, output)
                    self.assertNotIn("Traceback", output)
                    tarball, deb = FACTS["packages"]["binary"]
                    self.assertEqual(listed_packages(self.build), [tarball])
                    self.assertFalse(os.path.exists(os.path.join(self.build, deb + ".sha256")),
                                     "a checksum of no package")
                    self.assertFalse(os.path.exists(os.path.join(self.build, FACTS["record"])),
                                     "a record of packages that were not all made")
                    self.assertIn(f"pack.py: {deb} not made: {reason}", output_lines(output))
        finally:
            run_quietly("git", "-C", self.tree, "checkout", "-q", "--", "LICENSE")
            self.configure()

if __name__ == "__main__":
    buildtree.main(globals())
