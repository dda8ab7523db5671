#!/usr/bin/env python3
"""Checks of what a user installs or downloads, made afresh from a build tree.

On Windows the zip; elsewhere what cmake --install --strip installs and the
tarball; everywhere the source package; packings that must refuse or that
fail on the way (a full disk, a kill, a strip that fails, no fitting
Python), which must leave no package.  Each package is made in a scratch
directory whose name holds brackets, blanks and a non-ASCII letter, by the
command that the targets package and package_source run.

Every package must hold its entries in name order, owned by 0/0 (root),
with the modes 0755 (directories, programs) or 0644, all with one time:
SOURCE_DATE_EPOCH where it is set, else the last commit's, else (outside
git) the time of packing.  The build's facts (its tree, version, install
directories, the system it is for, a launcher, the packing command) are
read from build-facts.json, which CMake writes beside the program.  Other
arguments go to unittest.
"""

import argparse
import calendar
import concurrent.futures
import functools
import gzip
import hashlib
import io
import json
import os
import re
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

import images

# Configuration ---------------------------------------------------------------

FACTS = {}  # set once, by main(), from build-facts.json
TIMEOUT = 300
# Variables that send cmake --install elsewhere, or make it link instead of
# copy: the scratch directory is all that the checks look at.
ENV = {k: v for k, v in os.environ.items() if k not in ("DESTDIR", "CMAKE_INSTALL_MODE")}
# A scratch directory's name, as unlike a plain path as a user's may be.
ODD = "pack [x] ü "
# What a package's name says of its program's machine (ELF e_machine or PE
# machine), as CMake names the processor.
MACHINES = {62: {"x86_64", "AMD64"}, 183: {"aarch64", "arm64"}, 3: {"i386", "i686", "x86"}}
WINDOWS_NAMES = {0x14C: "win32", 0x8664: "win64"}
TAR_OWNER = (0, 0, "root", "root")
ZIP_OWNER = (0, 0)


def windows():
    return FACTS["system"] == "Windows"


# Making packages -------------------------------------------------------------


def run_quietly(*argv, env=None, cwd=None):
    """Run argv, which must succeed; its output goes nowhere."""
    subprocess.run(
        argv, check=True, stdout=subprocess.DEVNULL, env=env or ENV, timeout=TIMEOUT, cwd=cwd
    )


def attempt(*argv, env=None, preexec_fn=None):
    """Run argv and return its status and everything it wrote."""
    proc = subprocess.run(
        argv,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=env or ENV,
        timeout=TIMEOUT,
        check=False,
        preexec_fn=preexec_fn,
    )
    return proc.returncode, proc.stdout.decode(errors="replace")


def packing(out, kind, source=None):
    """The command that makes the packages of kind (binary or source) in
    out, as the targets package and package_source do; source replaces the
    tree that git is asked about."""
    argv = [*FACTS["pack"], kind]
    argv += [f"--output={os.path.join(out, name)}" for name in FACTS["packages"][kind]]
    return argv + [f"--source={source}"] * (source is not None)


class Packed(NamedTuple):
    path: str  # the tarball, the zip or the source package
    deb: Optional[str]  # the .deb, where one is made
    times: tuple  # the first and last time that its entries may have
    said: str


def pack(out, kind, source=None, env=None, preexec_fn=None):
    """Make the package of kind in out, which must then hold it alone."""
    before = int(time.time())
    status, said = attempt(*packing(out, kind, source), env=env, preexec_fn=preexec_fn)
    after = int(time.time())
    if status != 0:
        raise AssertionError(f"packing failed with status {status}:\n{said}")
    path = package_in(out, kind)
    debs = [n for n in FACTS["packages"][kind] if n.endswith(".deb")]
    given = (env or ENV).get("SOURCE_DATE_EPOCH")
    tree = FACTS["source"] if source is None else source
    if given:
        times = (int(given),) * 2
    elif in_git(tree):
        times = (commit_time(tree),) * 2
    else:
        times = (before, after)
    return Packed(path, os.path.join(out, debs[0]) if debs else None, times, said)


def package_in(out, kind):
    """The tarball, zip or source package in out, which holds the packages
    of kind and nothing else."""
    names = sorted(os.listdir(out))
    assert names == sorted(FACTS["packages"][kind]), f"{out} holds {names}"
    return os.path.join(out, FACTS["packages"][kind][0])


def packages_in(out):
    return sorted(n for n in os.listdir(out) if n.endswith((".tar.gz", ".zip", ".deb")))


def env_with(**values):
    return dict(ENV, **values)


def scratch():
    return tempfile.TemporaryDirectory(prefix=ODD)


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
    """The entries of a tar.gz, and its gzip header's name flag and time."""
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
    # No name (flag FNAME) and no time in the gzip header.
    return entries, (data[3] & 0x08, struct.unpack("<I", data[4:8])[0])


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


def in_git(tree=None):
    return os.path.exists(os.path.join(tree or FACTS["source"], ".git"))


def git(*args, tree=None):
    """git's output in tree (the source tree), whatever GIT_* variables say."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
    argv = ["git", "-C", tree or FACTS["source"], *args]
    proc = subprocess.run(argv, capture_output=True, env=env, check=False)
    if proc.returncode != 0:
        raise AssertionError(f"git {' '.join(args)} failed: {proc.stderr.decode()}")
    return proc.stdout.decode("utf-8", "surrogateescape")


def commit_time(tree=None):
    return int(git("log", "-1", "--no-show-signature", "--format=%ct", tree=tree))


def tracked(tree=None):
    """path -> (executable, object id) for every file of the last commit."""
    files = {}
    for line in git("ls-tree", "-r", "-z", "--full-tree", "HEAD", tree=tree).split("\0")[:-1]:
        meta, path = line.split("\t", 1)
        mode, _, object_id = meta.split(" ")
        files[path] = (mode == "100755", object_id)
    return files


def object_id(data):
    """What git names a blob that holds data."""
    algorithm = git("rev-parse", "--show-object-format").strip()
    return hashlib.new(algorithm, b"blob %d\0" % len(data) + data).hexdigest()


# The test classes ------------------------------------------------------------


class Package(unittest.TestCase):
    def check_entries(self, entries, top, owner, times):
        """Name order; one top directory, with an entry for every directory;
        owner, modes as every package has them, and one time, within times."""
        names = [e.name for e in entries]
        self.assertEqual(names, sorted(names, key=lambda n: n.encode()), "not in name order")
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

    def check_package(self, packed):
        """The entries of a tar.gz or a zip, checked as every package's; its
        top directory and its files."""
        name = os.path.basename(packed.path)
        if name.endswith(".zip"):
            entries, owner = zip_entries(packed.path), ZIP_OWNER
            # A zip's times go in steps of two seconds.
            times = tuple(t - t % 2 for t in packed.times)
            top = name[: -len(".zip")]
        else:
            entries, gzip_header = tar_entries(packed.path)
            self.assertEqual(gzip_header, (0, 0), "the gzip header holds a name or a time")
            owner, times, top = TAR_OWNER, packed.times, name[: -len(".tar.gz")]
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

    def paths(self):
        return installed_paths()

    def check_files(self, files, runnable):
        """files (path -> bytes) are the stripped program, which runs, the
        manual page of this version, the licence and the README."""
        paths = self.paths()
        self.assertEqual(sorted(files), sorted(paths.values()))
        elf = images.elf(files[paths["program"]])
        self.assertEqual([s.name for s in elf.sections if s.symbol_table], [], "not stripped")
        # Stripped, it still runs.
        proc = subprocess.run(
            [*FACTS["launcher"], runnable], input=b"13\n", capture_output=True, timeout=TIMEOUT
        )
        self.assertEqual(
            (proc.stdout, proc.returncode), (b"1001 2002 3003 4004 5005 6006 7007 8008 9009 ", 0)
        )
        header = files[paths["manual"]].split(b"\n", 1)[0].decode()
        version = re.escape(FACTS["version"])
        self.assertRegex(header, rf'^\.TH PALINDROMES 1 \S+ "palindromes {version}" ')
        for key, name in (("licence", "LICENSE"), ("readme", "README.md")):
            with open(os.path.join(FACTS["source"], name), "rb") as f:
                self.assertEqual(files[paths[key]], f.read(), f"not the project's {name}")

    def test_the_manual_that_the_readme_opens(self):
        # The README sends a reader of a build tree to a manual page with
        # its version filled in.
        with open(os.path.join(FACTS["source"], "README.md"), encoding="utf-8") as f:
            opened = re.findall(r"`man -l build/(\S+)`", f.read())
        self.assertTrue(opened, "the README opens no manual page of a build tree")
        for path in opened:
            with open(os.path.join(FACTS["build"], path), encoding="utf-8") as f:
                text = f.read()
            self.assertEqual(re.findall(r"@\w+@", text), [], path)
            self.assertIn(f'"palindromes {FACTS["version"]}"', text.split("\n")[0])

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
            self.check_files(files, os.path.join(prefix, self.paths()["program"]))

    def test_tarball(self):
        with scratch() as out:
            packed = pack(out, "binary")
            _, files = self.check_package(packed)
            program = files[self.paths()["program"]]
            modes = {p: e.mode for p, e in files.items()}
            self.assertEqual(modes, {p: 0o755 if e is program else 0o644 for p, e in files.items()})
            # The name says which machine the program is for.
            machine = images.elf(program.data).machine
            name = os.path.basename(packed.path)
            version = re.escape(FACTS["version"])
            match = re.fullmatch(rf"palindromes-{version}-(\w+)-(\w+)\.tar\.gz", name)
            self.assertTrue(match, f"{name} does not name a system and a machine")
            self.assertEqual(match[1], FACTS["system"])
            self.assertIn(match[2], MACHINES.get(machine, ()), f"ELF machine {machine}")
            runnable = os.path.join(out, "program")
            with open(runnable, "wb") as f:
                f.write(program.data)
            os.chmod(runnable, 0o755)
            self.check_files({p: e.data for p, e in files.items()}, runnable)


class WindowsZip(Package):
    TEXTS = ("README.txt", "LICENSE.txt")

    def setUp(self):
        if not windows():
            self.skipTest("the zip is made for Windows")

    def test_zip(self):
        with scratch() as out:
            packed = pack(out, "binary")
            top, files = self.check_package(packed)
            with zipfile.ZipFile(packed.path) as z:
                infos = z.infolist()
        self.assertTrue(packed.path.endswith(".zip"), packed.path)
        # Written on Unix, so that unzip takes the modes; each entry says
        # whether it is a directory or a file, in both its MS-DOS and its
        # Unix attributes.
        wrong = [
            (info.filename, info.create_system, oct(info.external_attr))
            for info in infos
            if info.create_system != 3
            or bool(info.external_attr & 0x10) != info.is_dir()
            or stat.S_IFMT(info.external_attr >> 16) != (stat.S_IFDIR if info.is_dir() else stat.S_IFREG)
        ]
        self.assertEqual(wrong, [], "system or attributes")
        self.assertEqual(sorted(files), sorted(["palindromes.exe", *self.TEXTS]))
        self.assertEqual({p: e.mode for p, e in files.items()},
                         {"palindromes.exe": 0o755, "README.txt": 0o644, "LICENSE.txt": 0o644})
        pe = images.pe(files["palindromes.exe"].data)
        self.assertEqual(top, f"palindromes-{FACTS['version']}-{WINDOWS_NAMES.get(pe.machine)}")
        self.assertTrue(packed.times[0] <= pe.timestamp <= packed.times[1],
                        f"the exe's header holds the time {pe.timestamp}")
        self.assertEqual(pe.symbols, 0, "the exe keeps its symbol table")
        debugging = [s for s in pe.sections if s.startswith(".debug")]
        self.assertEqual(debugging, [], "the exe keeps its debugging sections")

        for text in self.TEXTS:
            with self.subTest(text):
                self.check_crlf(files[text].data)
        # The readme must not send its reader to a file of the project that
        # stays behind, such as the manual page.
        readme = files["README.txt"].data.decode("ascii")
        version = FACTS["version"]
        self.assertTrue(readme.startswith(f"palindromes {version} for Windows"), "not this version")
        behind = [
            name
            for name in project_files()
            if name not in files and re.search(rf"(?<![\w.-]){re.escape(name)}(?![\w.-])", readme)
        ]
        self.assertEqual(behind, [], "README.txt names files that the zip lacks")

    def check_crlf(self, data):
        lines = data.split(b"\n")
        self.assertTrue(all(line.endswith(b"\r") for line in lines[:-1]), "not CR LF")
        self.assertEqual(lines[-1], b"", "no line end at the end")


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


# Debian's names for the ELF machines that a .deb is made for.
DEB_ARCHITECTURES = {62: "amd64", 183: "arm64"}


class Debian(Package):
    """The .deb: what dpkg and apt read of it, what it installs, and what
    lintian says of it."""

    def setUp(self):
        if not any(n.endswith(".deb") for n in FACTS["packages"]["binary"]):
            self.skipTest("this tree makes no .deb")

    def test_deb(self):
        with scratch() as out:
            packed = pack(out, "binary")
            members = ar_members(packed.deb)
            with tarfile.open(packed.path) as tar:
                top = os.path.basename(packed.path)[: -len(".tar.gz")]
                tarball = tar.extractfile(f"{top}/{installed_paths()['program']}").read()
        self.assertEqual(list(members), ["debian-binary", "control.tar.gz", "data.tar.gz"])
        self.assertEqual(members["debian-binary"], b"2.0\n")
        tars = {}
        for name in ("control.tar.gz", "data.tar.gz"):
            entries, gzip_header = tar_of(members[name], name)
            self.assertEqual(gzip_header, (0, 0), f"{name}: the gzip header holds a name or a time")
            self.check_entries(entries, ".", TAR_OWNER, packed.times)
            tars[name] = entries
        control, data = (files_of(tars[n], ".") for n in ("control.tar.gz", "data.tar.gz"))
        self.assertEqual(sorted(control), ["control", "md5sums"])
        # What the install rules install, under /usr, the manual page
        # compressed and the licence as the copyright file; and the
        # changelog and lintian's overrides.
        doc = "usr/share/doc/palindromes"
        renamed = {"manual": ".gz"}
        wanted_paths = [f"usr/{p}{renamed.get(k, '')}" for k, p in installed_paths().items()]
        wanted_paths = [f"{doc}/copyright" if p == f"{doc}/LICENSE" else p for p in wanted_paths]
        self.assertEqual(sorted(data), sorted([*wanted_paths, f"{doc}/changelog.Debian.gz",
                                               "usr/share/lintian/overrides/palindromes"]))
        program = data["usr/bin/palindromes"]
        self.assertTrue(program.data == tarball, "not the tarball's program")
        self.assertEqual({p: e.mode for p, e in data.items()},
                         {p: 0o755 if e is program else 0o644 for p, e in data.items()})

        # The control file, against the program and the package's name.
        text = control["control"].data.decode()
        fields = dict(re.findall(r"^([\w-]+): (.*)$", text, re.MULTILINE))
        elf = images.elf(program.data)
        architecture = DEB_ARCHITECTURES.get(elf.machine)
        self.assertEqual(fields["Architecture"], architecture, f"ELF machine {elf.machine}")
        match = re.fullmatch(r"palindromes_([^_]+)_([^_]+)\.deb", os.path.basename(packed.deb))
        self.assertTrue(match, packed.deb)
        self.assertEqual((fields["Package"], fields["Version"], match[2]),
                         ("palindromes", match[1], architecture))
        self.assertRegex(fields["Version"], rf"^{re.escape(FACTS['version'])}-\d+$")
        size = sum(-(-len(e.data) // 1024) if e.data is not None else 1
                   for e in tars["data.tar.gz"])
        self.assertEqual(fields["Installed-Size"], str(size))
        self.assertEqual(("Depends" in fields), bool(elf.interpreter), "Depends, as linked")
        self.assertEqual((fields["Section"], fields["Priority"]), ("utils", "optional"))
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        summary, *long = text.split("Description: ", 1)[1].rstrip("\n").split("\n")
        self.assertTrue(summary and long and all(line.startswith(" ") for line in long), text)
        sums = {}
        for line in control["md5sums"].data.decode().splitlines():
            digest, path = line.split("  ", 1)
            sums[path] = digest
        self.assertEqual(sums, {p: hashlib.md5(e.data).hexdigest() for p, e in data.items()})

        # What it installs: the stripped program, which runs; the manual
        # page of this version; the licence in Debian's copyright format.
        self.assertEqual([s.name for s in elf.sections if s.symbol_table], [], "not stripped")
        with scratch() as folder:
            runnable = os.path.join(folder, "palindromes")
            with open(runnable, "wb") as f:
                f.write(program.data)
            os.chmod(runnable, 0o755)
            proc = subprocess.run([*FACTS["launcher"], runnable], input=b"13\n",
                                  capture_output=True, timeout=TIMEOUT)
        self.assertEqual((proc.stdout, proc.returncode),
                         (b"1001 2002 3003 4004 5005 6006 7007 8008 9009 ", 0))
        for name in ("usr/share/man/man1/palindromes.1.gz", f"{doc}/changelog.Debian.gz"):
            self.assertEqual(data[name].data[3:8], b"\0\0\0\0\0", f"{name}: a name or a time")
        manual = gzip.decompress(data["usr/share/man/man1/palindromes.1.gz"].data)
        self.assertTrue(manual.startswith(f'.TH PALINDROMES 1 '.encode()), manual[:80])
        self.assertIn(f'"palindromes {FACTS["version"]}"'.encode(), manual.split(b"\n")[0])
        changelog = gzip.decompress(data[f"{doc}/changelog.Debian.gz"].data).decode()
        self.assertTrue(changelog.startswith(f"palindromes ({fields['Version']}) "), changelog)
        self.assertIn(f" -- {fields['Maintainer']}  ", changelog)
        copyright_text = data[f"{doc}/copyright"].data.decode()
        self.assertTrue(copyright_text.startswith("Format: https://www.debian.org/doc/"))
        self.assertIn("\nLicense: Expat\n", copyright_text)
        with open(os.path.join(FACTS["source"], "LICENSE"), encoding="utf-8") as f:
            licence = f.read().split("\n")[4:]
        folded = "\n".join(f" {line}" if line else " ." for line in licence).rstrip(" .\n")
        self.assertIn(folded, copyright_text, "not the project's licence")

    def test_a_tool_that_is_missing(self):
        # A dynamic program's dependencies come from dpkg-shlibdeps: without
        # it the .deb is not made, and says so, while the tarball is.
        with open(FACTS["program"], "rb") as f:
            if not images.elf(f.read()).interpreter:
                self.skipTest("the program is linked statically, so its .deb needs no tool")
        with scratch() as out, tempfile.TemporaryDirectory() as empty:
            # This Python, named in full: a PATH without dpkg-shlibdeps
            # holds nothing else either.
            argv = [sys.executable, *packing(out, "binary")[1:]]
            status, said = attempt(*argv, env=env_with(PATH=empty))
            self.assertEqual(status, 1, said)
            tarball, deb = FACTS["packages"]["binary"]
            self.assertEqual(packages_in(out), [tarball], said)
        self.assertEqual(said.strip().split("\n")[-1],
                         f"pack.py: {deb} not made: {FACTS['bindir']}/palindromes is linked "
                         "dynamically, and the .deb's dependencies come from dpkg-shlibdeps, "
                         "which is not on PATH (Debian: apt-get install dpkg-dev)")

    def test_lintian(self):
        lintian = shutil.which("lintian")
        if not lintian:
            self.skipTest("lintian is not installed (Debian: apt-get install lintian), "
                          "so the .deb is not linted")
        with scratch() as out:
            packed = pack(out, "binary")
            status, said = attempt(lintian, "--fail-on", "error,warning", packed.deb)
        tags = [line for line in said.splitlines() if re.match(r"^[EW]: ", line)]
        self.assertEqual((status, tags), (0, []), said)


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


def needs_git(case):
    if not in_git():
        case.skipTest("the source tree is not a git work tree (an unpacked source package)")


def clone(top, *options):
    """A clone of the source tree in top; its path."""
    path = os.path.join(top, "clone")
    run_quietly("git", "clone", "-q", *options, FACTS["source"], path)
    return path


class Source(Package):
    """The source package: the last commit, as git stores it, whatever the
    work tree holds and whatever git's settings say."""

    def setUp(self):
        needs_git(self)

    def check_source(self, packed, tree=None):
        _, files = self.check_package(packed)
        self.assertEqual(os.path.basename(packed.path),
                         f"palindromes-{FACTS['version']}-Source.tar.gz")
        commit = tracked(tree)
        self.assertTrue(commit, "git lists no files")
        got = {p: (e.mode == 0o755, object_id(e.data)) for p, e in files.items()}
        self.assertEqual(got, commit, "not the files of the last commit, with their modes")

    def test_source_package(self):
        with scratch() as out:
            self.check_source(pack(out, "source"))

    def test_source_date_epoch(self):
        # A user's value wins; an empty one is none.
        for value in ("1700000000", ""):
            with self.subTest(value=value), scratch() as out:
                self.check_source(pack(out, "source", env=env_with(SOURCE_DATE_EPOCH=value)))

    def test_two_packings_at_once(self):
        # Two packings into one directory: both end well, with the whole
        # package and nothing else there.
        with scratch() as out:
            argv = packing(out, "source")
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                results = list(pool.map(lambda _: attempt(*argv), range(2)))
            self.assertEqual([status for status, _ in results], [0, 0], results)
            self.check_source(pack(out, "source"))

    def test_a_clone_with_changes(self):
        # The source package holds the last commit, not a work tree that
        # has CR LF line ends (core.autocrlf), an edit and a deletion, and
        # says what it leaves out; a binary package warns that its program
        # is not the commit's.  A file that git does not track is no change.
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
                ("binary", "the package holds the program of the work tree"),
            ):
                with self.subTest(kind), scratch() as out:
                    status, said = attempt(*packing(out, kind, tree))
                    self.assertEqual(status, 0, said)
                    flat = " ".join(said.split())
                    self.assertIn(warning, flat)
                    self.assertIn("M main.cpp", flat)
                    self.assertIn("D LICENSE", flat)
                    self.assertNotIn("notes.txt", flat)
                    if kind == "source":
                        packed = Packed(package_in(out, kind), None, (commit_time(),) * 2, said)
                        self.check_source(packed, tree)

    def test_a_clean_clone_says_nothing(self):
        with scratch() as top, scratch() as out:
            tree = clone(top)
            with open(os.path.join(tree, "notes.txt"), "w") as f:
                f.write("not tracked\n")
            status, said = attempt(*packing(out, "source", tree))
            self.assertEqual((status, "warning" in said), (0, False), said)

    def test_git_settings_change_nothing(self):
        # Attributes that convert line ends, a smudge filter and autocrlf in
        # the user's settings, and GIT_DIR and GIT_WORK_TREE naming another
        # repository: the source package is still the commit's blobs, and
        # both packages take the time of the tree that was asked about.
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
            quiet = env_with(GIT_COMMITTER_DATE="@1600000000 +0000", GIT_AUTHOR_DATE="@1600000000 +0000",
                             GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@b", GIT_COMMITTER_NAME="a",
                             GIT_COMMITTER_EMAIL="a@b")
            for argv in (("init", "-q"), ("add", "."), ("commit", "-q", "-m", "other")):
                run_quietly("git", "-C", other, *argv, env=quiet)
            env = env_with(HOME=home, XDG_CONFIG_HOME=home, GIT_DIR=os.path.join(other, ".git"),
                           GIT_WORK_TREE=other)
            env.pop("SOURCE_DATE_EPOCH", None)
            with scratch() as out:
                self.check_source(pack(out, "source", tree, env=env), tree)
            with scratch() as out:
                packed = pack(out, "binary", tree, env=env)
                self.check_package(packed)
                self.assertEqual(packed.times, (commit_time(tree),) * 2)


@functools.lru_cache(maxsize=None)
def earlier_packages():
    """kind -> {name: bytes} of the packages that a packing made, to stand
    under their names when the next one fails; made once."""
    earlier = {}
    with scratch() as out:
        for kind in ("binary",) + ("source",) * in_git():
            pack(out, kind)
            earlier[kind] = {}
            for name in packages_in(out):
                with open(os.path.join(out, name), "rb") as f:
                    earlier[kind][name] = f.read()
                os.remove(os.path.join(out, name))
    return earlier


def plant(packages, folder):
    """Put the packages (name -> bytes) in folder."""
    for name, data in packages.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


class Refusals(Package):
    """Packings that cannot be right fail, with a line that says why, and
    leave nothing: not even the packages that an earlier packing left."""

    @classmethod
    def setUpClass(cls):
        cls.earlier = earlier_packages()

    def refused(self, kind, source=None, env=None):
        with scratch() as out:
            plant(self.earlier.get(kind, {}), out)
            status, said = attempt(*packing(out, kind, source), env=env)
            self.assertNotEqual(status, 0, said)
            self.assertEqual(os.listdir(out), [], "a package or a part of one was left")
            lines = said.strip().split("\n")
            self.assertTrue(lines[-1].startswith("pack.py: no package made: "), said)
            return " ".join(said.split())

    def test_malformed_source_date_epoch(self):
        for value in ("abc", "1700000000x", " 1700000000 ", "1" * 20, "-5", "1e9",
                      "315532799", "4294967296", "253402300800"):
            with self.subTest(value=value):
                said = self.refused("binary", env=env_with(SOURCE_DATE_EPOCH=value))
                self.assertIn(" ".join(f"SOURCE_DATE_EPOCH is '{value}'".split()), said)

    def test_outside_git(self):
        # A tree without .git, such as an unpacked source package under a
        # directory called build: no source package; binary packages take
        # the time of packing, and say so.
        with scratch() as top:
            tree = os.path.join(top, "build", "palindromes")
            os.makedirs(tree)
            said = self.refused("source", tree)
            self.assertIn(f"{tree} is not a git work tree", said)
            env = {k: v for k, v in ENV.items() if k != "SOURCE_DATE_EPOCH"}
            with scratch() as out:
                packed = pack(out, "binary", tree, env=env)
                self.check_package(packed)
            self.assertIn("takes the time of packing", " ".join(packed.said.split()))

    def test_git_cannot_read_the_tree(self):
        # A .git that git cannot use (here one that points nowhere; for
        # another user's clone, git's "dubious ownership") is git's error.
        with scratch() as tree:
            with open(os.path.join(tree, ".git"), "w") as f:
                f.write("gitdir: /nonexistent/.git\n")
            for kind in ("source", "binary"):
                with self.subTest(kind):
                    said = self.refused(kind, tree)
                    self.assertIn("fatal: not a git repository", said)

    def test_a_tracked_symbolic_link(self):
        needs_git(self)
        with scratch() as top:
            tree = clone(top)
            os.symlink("main.cpp", os.path.join(tree, "link"))
            run_quietly("git", "-C", tree, "add", "link")
            run_quietly("git", "-C", tree, "-c", "user.name=a", "-c", "user.email=a@b",
                        "commit", "-q", "-m", "link")
            said = self.refused("source", tree)
            self.assertIn("'link' is a blob of mode 120000, not a plain file", said)


# A write that fails on the way: the wrapped writer writes half of the
# package, then does what FAULT says.  It stands in for a full disk, a kill,
# or a short write that nothing reported.
FAULTY_WRITE = """
import io, os, signal, sys
fault, script = sys.argv[1:3]
sys.argv = sys.argv[2:]
sys.path.insert(0, os.path.dirname(script))
import pack

def faulty(writer):
    def write(out, items, when):
        whole = io.BytesIO()
        writer(whole, items, when)
        data = whole.getvalue()
        out.write(data[: len(data) // 2])
        out.flush()
        if fault == "full":
            raise OSError(28, "No space left on device")
        if fault in ("SIGTERM", "SIGKILL"):
            os.kill(os.getpid(), getattr(signal, fault))
    return write

pack.FORMATS = {f: (faulty(w), r) for f, (w, r) in pack.FORMATS.items()}
pack.main()
"""


class Failures(unittest.TestCase):
    """A packing that fails as it writes leaves no package under the final
    name; a kill leaves at most a part, under a name of its own."""

    @classmethod
    def setUpClass(cls):
        cls.earlier = earlier_packages()

    def faulty(self, fault, out, env=None):
        python, script, *rest = packing(out, "binary")
        plant(self.earlier["binary"], out)
        return attempt(python, "-c", FAULTY_WRITE, fault, script, *rest, env=env)

    def test_faulty_writes(self):
        for fault, line in (
            ("short", "does not hold what was written"),
            ("full", "No space left on device"),
            ("SIGTERM", "stopped by signal"),
        ):
            with self.subTest(fault), scratch() as out:
                status, said = self.faulty(fault, out)
                self.assertEqual(status, 1, said)
                self.assertIn(line, said.strip().split("\n")[-1])
                self.assertEqual(os.listdir(out), [], "a package or a part of one was left")

    def test_killed(self):
        if not hasattr(signal, "SIGKILL"):
            self.skipTest("no SIGKILL here")
        # The staged install goes to TMPDIR, not to the build tree.
        build = set(os.listdir(FACTS["build"]))
        with scratch() as out, scratch() as temporary:
            status, said = self.faulty("SIGKILL", out, env=env_with(TMPDIR=temporary))
            self.assertEqual(status, -signal.SIGKILL, said)
            left = os.listdir(out)
            self.assertEqual([n for n in left if not (n.startswith(".") and n.endswith(".part"))],
                             [], "a file that looks like a package was left")
            self.assertEqual([n[:20] for n in os.listdir(temporary)], ["palindromes-packing-"])
        self.assertEqual(set(os.listdir(FACTS["build"])) - build, set(), "left in the build tree")


class Times(Package):
    """A package's time and its file's mode, however the machine is set."""

    def test_edges_of_source_date_epoch(self):
        for value in ("315532800", "4294967295", "0001700000001"):
            with self.subTest(value=value), scratch() as out:
                packed = pack(out, "binary", env=env_with(SOURCE_DATE_EPOCH=value))
                self.assertEqual(packed.times, (int(value),) * 2)
                self.check_package(packed)

    def test_a_time_zone_with_leap_seconds(self):
        # There the C library's gmtime counts leap seconds.  One time for
        # both, which outside git would be the time of each packing.
        zone = "right/UTC"
        if not os.path.exists(os.path.join("/usr/share/zoneinfo", zone)):
            self.skipTest(f"no time zone {zone} (Debian: tzdata)")
        packages = []
        for tz in (zone, "UTC0"):
            with scratch() as out:
                pack(out, "binary", env=env_with(TZ=tz, SOURCE_DATE_EPOCH="1700000001"))
                packages.append({})
                for name in packages_in(out):
                    with open(os.path.join(out, name), "rb") as f:
                        packages[-1][name] = f.read()
        self.assertTrue(packages[0] == packages[1], f"TZ={zone} gives other bytes")

    def test_the_umask_sets_the_mode(self):
        if os.name != "posix":
            self.skipTest("modes are POSIX")
        for mask in (0o022, 0o077, 0o002):
            with self.subTest(umask=oct(mask)), scratch() as out:
                pack(out, "binary", preexec_fn=lambda: os.umask(mask))
                modes = {n: oct(stat.S_IMODE(os.stat(os.path.join(out, n)).st_mode))
                         for n in packages_in(out)}
                self.assertEqual(modes, {n: oct(0o666 & ~mask) for n in modes})


def script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


class CloneTree(Package):
    """A clone of the source tree made with core.autocrlf=true, configured
    (and where BUILT, built) as this tree is, and packed by its own target."""

    BUILT = False

    @classmethod
    def setUpClass(cls):
        cls.top = None
        if not in_git() or os.name != "posix":
            return
        cls.top = tempfile.mkdtemp(prefix=ODD)
        cls.tree = clone(cls.top, "-c", "core.autocrlf=true")
        cls.build = os.path.join(cls.top, "build")
        configure = [FACTS["cmake"], "-S", cls.tree, "-B", cls.build, "-DBUILD_TESTING=OFF",
                     f"-DCMAKE_BUILD_TYPE={FACTS['config']}"]
        if FACTS["toolchain"]:
            configure.append(f"-DCMAKE_TOOLCHAIN_FILE={FACTS['toolchain']}")
        run_quietly(*configure)
        if cls.BUILT:
            run_quietly(FACTS["cmake"], "--build", cls.build)
        with open(os.path.join(cls.build, "CMakeCache.txt"), encoding="utf-8") as f:
            cls.cache = dict(re.findall(r"^([A-Za-z_0-9]+):\w+=(.*)$", f.read(), flags=re.MULTILINE))

    @classmethod
    def tearDownClass(cls):
        if cls.top:
            shutil.rmtree(cls.top)

    def setUp(self):
        needs_git(self)
        if os.name != "posix":
            self.skipTest("the fake tools are shell scripts")

    def configure(self, **values):
        """Configure the clone again with values, or the settings it was
        found with; what configure said."""
        settings = {"CMAKE_STRIP": self.cache["CMAKE_STRIP"], "Python3_EXECUTABLE": FACTS["pack"][0]}
        settings.update(values)
        argv = [FACTS["cmake"], self.build, *(f"-D{k}={v}" for k, v in settings.items())]
        status, said = attempt(*argv)
        self.assertEqual(status, 0, said)
        return said

    def refused(self, line):
        """Packing the clone fails with line, and leaves no package, not
        even those that were there."""
        plant(earlier_packages()["binary"], self.build)
        status, said = attempt(FACTS["cmake"], "--build", self.build, "--target", "package")
        self.assertNotEqual(status, 0, said)
        self.assertIn(line, said)
        self.assertEqual(packages_in(self.build), [], "a package was left")



class Clone(CloneTree):
    """The clone's texts get the line ends of the system they are for, and
    a strip that fails gives no package."""

    BUILT = True

    def test_texts_have_the_line_ends_of_their_system(self):
        self.configure()
        status, said = attempt(FACTS["cmake"], "--build", self.build, "--target", "package")
        self.assertEqual(status, 0, said)
        name = FACTS["packages"]["binary"][0]
        if windows():
            with zipfile.ZipFile(os.path.join(self.build, name)) as z:
                for text in WindowsZip.TEXTS:
                    with self.subTest(text):
                        WindowsZip.check_crlf(self, z.read(f"{name[:-4]}/{text}"))
        else:
            with tarfile.open(os.path.join(self.build, name)) as tar:
                texts = [m for m in tar if m.isfile() and "/bin/" not in m.name]
                self.assertEqual(len(texts), 3, [m.name for m in texts])
                crlf = [m.name for m in texts if b"\r" in tar.extractfile(m).read()]
            self.assertEqual(crlf, [], "CR LF in a Linux tarball")

    def test_the_maintainer_that_the_deb_names(self):
        debs = [n for n in FACTS["packages"]["binary"] if n.endswith(".deb")]
        if not debs:
            self.skipTest("this tree makes no .deb")
        maintainer = "Ann Other <ann@example.net>"
        try:
            self.configure(PALINDROMES_DEB_MAINTAINER=maintainer)
            status, said = attempt(FACTS["cmake"], "--build", self.build, "--target", "package")
            self.assertEqual(status, 0, said)
            control = tar_of(ar_members(os.path.join(self.build, debs[0]))["control.tar.gz"])[0]
            text = files_of(control, ".")["control"].data.decode()
            self.assertIn(f"\nMaintainer: {maintainer}\n", text)
        finally:
            self.configure(PALINDROMES_DEB_MAINTAINER=self.cache["PALINDROMES_DEB_MAINTAINER"])

    def test_a_strip_that_fails(self):
        fake = script(os.path.join(self.top, "strip"), "#!/bin/sh\nexit 1\n")
        try:
            self.configure(CMAKE_STRIP=fake)
            # cmake --install --strip says nothing, as the README says.
            with tempfile.TemporaryDirectory() as prefix:
                run_quietly(FACTS["cmake"], "--install", self.build, "--prefix", prefix, "--strip")
                program = "palindromes.exe" if windows() else f"{FACTS['bindir']}/palindromes"
                with open(os.path.join(prefix, program), "rb") as f:
                    image = f.read()
                if windows():
                    self.assertGreater(images.pe(image).symbols, 0)
                else:
                    self.assertIn(".symtab", [s.name for s in images.elf(image).sections])
            self.refused("keeps its symbol table: strip failed")
        finally:
            self.configure()



class Configure(CloneTree):
    """A Python that is missing, broken or too old gives the clone no
    package, and a broken one first on PATH is passed over."""

    def test_no_python_that_fits(self):
        fakes = {
            "missing": os.path.join(self.top, "no-such-python"),
            "broken": script(os.path.join(self.top, "broken"), "#!/bin/sh\nexit 1\n"),
            "too old": script(os.path.join(self.top, "old"),
                              "#!/bin/sh\nprintf '3;6;15;final;0'\n"),
        }
        try:
            for what, fake in fakes.items():
                with self.subTest(what):
                    line = f"Packing needs Python 3.8 or later, and configure found none: {fake} is not one"
                    self.assertIn(line, self.configure(Python3_EXECUTABLE=fake))
                    self.refused(line)
        finally:
            self.configure()

    def test_a_broken_python_first_on_path(self):
        with tempfile.TemporaryDirectory() as tree, tempfile.TemporaryDirectory() as bin_dir:
            script(os.path.join(bin_dir, "python3"), "#!/bin/sh\nexit 1\n")
            env = env_with(PATH=bin_dir + os.pathsep + ENV["PATH"])
            status, said = attempt(FACTS["cmake"], "-S", self.tree, "-B", tree,
                                   "-DBUILD_TESTING=OFF", env=env)
            self.assertEqual(status, 0, said)
            found = re.search(r"Packing and the tests run Python (\S+): (.*)", said)
            self.assertTrue(found, said)
            self.assertNotEqual(os.path.dirname(found[2]), bin_dir)


class Build(unittest.TestCase):
    """What the build tree itself must show."""

    def test_build_tree_keeps_symbols(self):
        with open(FACTS["program"], "rb") as f:
            image = f.read()
        if image[:4] == b"\x7fELF":
            symbols = [s.name for s in images.elf(image).sections if s.symbol_table]
            self.assertEqual(symbols, [".symtab"], "the build tree's program has no symbols")
        elif FACTS["compiler"] == "MSVC":
            self.skipTest("MSVC keeps the symbols in a .pdb beside the exe")
        else:
            self.assertGreater(images.pe(image).symbols, 0, "the build tree's exe has no symbols")

    def test_plain_configure(self):
        # cmake -B build, with no build type, gives a Release build; with
        # BUILD_TESTING off it has no tests, and says which Python packs.
        with tempfile.TemporaryDirectory() as tree:
            status, said = attempt(FACTS["cmake"], "-S", FACTS["source"], "-B", tree,
                                   "-DBUILD_TESTING=OFF")
            self.assertEqual(status, 0, said)
            self.assertRegex(said, r"Packing and the tests run Python 3\.\d+\S*: ")
            with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as f:
                cache = dict(
                    re.findall(r"^([A-Za-z_0-9]+):\w+=(.*)$", f.read(), flags=re.MULTILINE)
                )
            if cache.get("CMAKE_CONFIGURATION_TYPES"):
                self.skipTest("a multi-config generator chooses the build type at build time")
            self.assertEqual(cache.get("CMAKE_BUILD_TYPE"), "Release")
            listed = subprocess.run(
                [FACTS["ctest"], "--test-dir", tree, "-N"], capture_output=True, text=True,
                check=True,
            ).stdout
            self.assertIn("Total Tests: 0", listed)


def groups():
    """The CTest tests: each test class that has tests."""
    loader = unittest.TestLoader()
    return [
        name
        for name, value in globals().items()
        if isinstance(value, type)
        and issubclass(value, unittest.TestCase)
        and loader.getTestCaseNames(value)
    ]


def main():
    global FACTS
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s --program PATH [unittest arguments]",
    )
    parser.add_argument("--program", help="the program in the build tree")
    parser.add_argument("--list-groups", action="store_true", help="print the CTest tests")
    args, rest = parser.parse_known_args()
    if args.list_groups:
        print("\n".join(groups()))
        return
    if not args.program:
        parser.error("--program is needed")
    path = os.path.join(os.path.dirname(os.path.abspath(args.program)), "build-facts.json")
    try:
        with open(path, encoding="utf-8") as f:
            FACTS = json.load(f)
    except FileNotFoundError:
        parser.error(f"no {path}: the release test needs the facts of the build")
    # Verbose, so that every skip shows its reason.
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
