#!/usr/bin/env python3
"""Checks of what a user installs or downloads, made afresh from a build tree.

On Windows the zip that cpack makes; elsewhere what cmake --install --strip
installs and the tarball; everywhere the source package, and the packings
that must refuse.  Each package is made in a scratch directory whose name
holds brackets, blanks and a non-ASCII letter, with the cmake and cpack that
configured the tree.

Every package must hold its entries in name order, owned by 0/0 (root),
with the modes 0755 (directories, programs) or 0644, all with one time:
SOURCE_DATE_EPOCH where it is set, else the last commit's.  The build's
facts (its tree, version, install directories, the system it is for, a
launcher) are read from build-facts.json, which CMake writes beside the
program.  Other arguments go to unittest.
"""

import argparse
import calendar
import concurrent.futures
import hashlib
import json
import os
import re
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


def run_quietly(*argv, env=None):
    """Run argv, which must succeed; its output goes nowhere."""
    subprocess.run(
        argv, check=True, stdout=subprocess.DEVNULL, env=env or ENV, timeout=TIMEOUT
    )


def attempt(*argv, env=None):
    """Run argv and return its status and everything it wrote."""
    proc = subprocess.run(
        argv,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=env or ENV,
        timeout=TIMEOUT,
        check=False,
    )
    return proc.returncode, proc.stdout.decode(errors="replace")


def cpack(out, config, *defines):
    """cpack's command line for the package that config describes, made in out."""
    argv = [FACTS["cpack"], "--config", os.path.join(FACTS["build"], config)]
    argv += ["-C", FACTS["config"] or "Release", "-B", out]
    return [*argv, *(word for d in defines for word in ("-D", d))]


def pack(out, config, *defines, env=None):
    """Make the package that config describes in out; its path."""
    status, said = attempt(*cpack(out, config, *defines), env=env)
    if status != 0:
        raise AssertionError(f"cpack failed with status {status}:\n{said}")
    return package_in(out)


def package_in(out):
    """The one package in out."""
    (name,) = [n for n in os.listdir(out) if n.endswith((".tar.gz", ".zip"))]
    return os.path.join(out, name)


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
        header = f.read(10)
    assert header[:2] == b"\x1f\x8b", f"{path} is not gzip"
    entries = []
    with tarfile.open(path, encoding="utf-8") as tar:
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
    return entries, (header[3] & 0x08, struct.unpack("<I", header[4:8])[0])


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


def epoch():
    """The time every entry must have: SOURCE_DATE_EPOCH, else the last commit's."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    return int(git("log", "-1", "--format=%ct").strip())


def in_git():
    return os.path.exists(os.path.join(FACTS["source"], ".git"))


def git(*args):
    proc = subprocess.run(["git", "-C", FACTS["source"], *args], capture_output=True, check=False)
    if proc.returncode != 0:
        raise AssertionError(f"git {' '.join(args)} failed: {proc.stderr.decode()}")
    return proc.stdout.decode("utf-8", "surrogateescape")


def tracked():
    """path -> (executable, object id) for every file of the last commit."""
    files = {}
    for line in git("ls-tree", "-r", "-z", "--full-tree", "HEAD").split("\0")[:-1]:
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
    def check_entries(self, entries, top, owner, time):
        """Name order; one top directory, with an entry for every directory;
        owner, modes and time as every package has them."""
        names = [e.name for e in entries]
        self.assertEqual(names, sorted(names, key=lambda n: n.encode()), "not in name order")
        self.assertEqual([n for n in names if not n.startswith(top + "/")], [], f"not in {top}/")
        parents = {n[: i + 1] for n in names for i, c in enumerate(n) if c == "/"}
        self.assertEqual({n for n in names if n.endswith("/")}, parents, "directories")
        wrong = [
            (e.name, oct(e.mode), e.owner, e.time)
            for e in entries
            if e.owner != owner
            or e.time != time
            or e.mode not in ((0o755,) if e.data is None else (0o644, 0o755))
        ]
        self.assertEqual(wrong, [], "modes, owner or time")

    def check_tarball(self, path, time=None):
        """The entries of a tar.gz, checked as every package's; its files."""
        entries, gzip_header = tar_entries(path)
        self.assertEqual(gzip_header, (0, 0), "the gzip header holds a name or a time")
        top = os.path.basename(path)[: -len(".tar.gz")]
        self.check_entries(entries, top, TAR_OWNER, epoch() if time is None else time)
        return files_of(entries, top)


class Install(Package):
    """What cmake --install --strip puts under a prefix, and the tarball,
    which holds the same."""

    def setUp(self):
        if windows():
            self.skipTest("a Windows user gets the zip")
        if any(os.path.isabs(FACTS[d]) for d in ("bindir", "mandir", "docdir")):
            self.skipTest("the tree installs to absolute directories, not under a prefix")

    def paths(self):
        return {
            "program": f"{FACTS['bindir']}/palindromes",
            "manual": f"{FACTS['mandir']}/man1/palindromes.1",
            "licence": f"{FACTS['docdir']}/LICENSE",
            "readme": f"{FACTS['docdir']}/README.md",
        }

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
            path = pack(out, "CPackConfig.cmake")
            files = self.check_tarball(path)
            program = files[self.paths()["program"]]
            modes = {p: e.mode for p, e in files.items()}
            self.assertEqual(modes, {p: 0o755 if e is program else 0o644 for p, e in files.items()})
            # The name says which machine the program is for.
            machine = images.elf(program.data).machine
            name = os.path.basename(path)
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
            path = pack(out, "CPackConfig.cmake")
            name = os.path.basename(path)
            self.assertTrue(name.endswith(".zip"), name)
            top = name[: -len(".zip")]
            entries = zip_entries(path)
        self.check_entries(entries, top, ZIP_OWNER, epoch() - epoch() % 2)
        files = files_of(entries, top)
        self.assertEqual(sorted(files), sorted(["palindromes.exe", *self.TEXTS]))
        self.assertEqual({p: e.mode for p, e in files.items()},
                         {"palindromes.exe": 0o755, "README.txt": 0o644, "LICENSE.txt": 0o644})
        pe = images.pe(files["palindromes.exe"].data)
        self.assertEqual(top, f"palindromes-{FACTS['version']}-{WINDOWS_NAMES.get(pe.machine)}")
        self.assertEqual(pe.timestamp, epoch(), "the exe's header holds another time")
        self.assertEqual(pe.symbols, 0, "the exe keeps its symbol table")
        debugging = [s for s in pe.sections if s.startswith(".debug")]
        self.assertEqual(debugging, [], "the exe keeps its debugging sections")

        for text in self.TEXTS:
            with self.subTest(text):
                lines = files[text].data.split(b"\n")
                self.assertTrue(all(line.endswith(b"\r") for line in lines[:-1]), "not CR LF")
                self.assertEqual(lines[-1], b"", "no line end at the end")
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


class Source(Package):
    """The source package: the last commit, whatever the work tree holds."""

    def setUp(self):
        if not in_git():
            self.skipTest("outside git there is no source package; Refusals checks that")

    def check_source(self, path, time=None):
        files = self.check_tarball(path, time)
        self.assertEqual(os.path.basename(path), f"palindromes-{FACTS['version']}-Source.tar.gz")
        commit = tracked()
        self.assertTrue(commit, "git lists no files")
        got = {p: (e.mode == 0o755, object_id(e.data)) for p, e in files.items()}
        self.assertEqual(got, commit, "not the files of the last commit, with their modes")

    def test_source_package(self):
        with scratch() as out:
            self.check_source(pack(out, "CPackSourceConfig.cmake"))

    def test_source_date_epoch(self):
        # A user's value wins; an empty one is none.
        for value, time in (("1700000000", 1700000000), ("", None)):
            with self.subTest(value=value), scratch() as out:
                path = pack(out, "CPackSourceConfig.cmake", env=env_with(SOURCE_DATE_EPOCH=value))
                commit = int(git("log", "-1", "--format=%ct"))
                self.check_source(path, time=commit if time is None else time)

    def test_two_packings_at_once(self):
        # Two packings in one package directory: each waits for the other,
        # and both end with the whole package.
        with scratch() as out:
            argv = cpack(out, "CPackSourceConfig.cmake")
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                results = list(pool.map(lambda _: attempt(*argv), range(2)))
            self.assertEqual([status for status, _ in results], [0, 0], results)
            self.check_source(package_in(out))

    def test_a_clone_with_changes(self):
        # The source package holds the last commit, not a work tree that
        # has CR LF line ends (core.autocrlf), an edit and a deletion, and
        # says what it leaves out; a binary package warns that its program
        # is not the commit's.
        with scratch() as top:
            clone = os.path.join(top, "clone")
            run_quietly("git", "clone", "-q", "-c", "core.autocrlf=true", FACTS["source"], clone)
            with open(os.path.join(clone, "README.md"), "rb") as f:
                self.assertTrue(b"\r\n" in f.read(), "the clone has no CR LF to leave out")
            with open(os.path.join(clone, "main.cpp"), "a") as f:
                f.write("// an edit\n")
            os.remove(os.path.join(clone, "LICENSE"))
            defines = (f"CPACK_PALINDROMES_SOURCE_DIR={clone}",)
            for config, warning in (
                ("CPackSourceConfig.cmake", "The source package holds the last commit"),
                ("CPackConfig.cmake", "The package holds the program of the work tree"),
            ):
                with self.subTest(config), scratch() as out:
                    status, said = attempt(*cpack(out, config, *defines))
                    self.assertEqual(status, 0, said)
                    flat = " ".join(said.split())
                    self.assertIn(warning, flat)
                    self.assertIn("M main.cpp", flat)
                    self.assertIn("D LICENSE", flat)
                    if config == "CPackSourceConfig.cmake":
                        self.check_source(package_in(out))


class Refusals(Package):
    """Packings that cannot be right fail, with a line that says why."""

    def refused(self, config, *defines, env=None):
        with scratch() as out:
            status, said = attempt(*cpack(out, config, *defines), env=env)
            self.assertNotEqual(status, 0, said)
            packages = [n for n in os.listdir(out) if n.endswith((".tar.gz", ".zip"))]
            self.assertEqual(packages, [], "a package was left")
            return " ".join(said.split())

    def test_malformed_source_date_epoch(self):
        for value in ("abc", "1700000000x", " 1700000000 ", "1" * 20, "-5", "1e9",
                      "315532799", "4294967296", "253402300800"):
            with self.subTest(value=value):
                said = self.refused("CPackConfig.cmake", env=env_with(SOURCE_DATE_EPOCH=value))
                self.assertIn(" ".join(f"SOURCE_DATE_EPOCH is '{value}'".split()), said)

    def test_outside_git(self):
        # A tree without .git, such as an unpacked source package under a
        # directory called build: no source package; binary packages take
        # the time of packing, and say so.
        with scratch() as top:
            tree = os.path.join(top, "build", "palindromes")
            os.makedirs(tree)
            define = f"CPACK_PALINDROMES_SOURCE_DIR={tree}"
            said = self.refused("CPackSourceConfig.cmake", define)
            self.assertIn(f"{tree} is not a git work tree", said)
            env = {k: v for k, v in ENV.items() if k != "SOURCE_DATE_EPOCH"}
            with scratch() as out:
                before = int(time.time())
                status, said = attempt(*cpack(out, "CPackConfig.cmake", define), env=env)
                after = int(time.time())
                self.assertEqual(status, 0, said)
                self.assertIn("take the time of packing", " ".join(said.split()))
                path = package_in(out)
                times = {e.time for e in (zip_entries(path) if windows() else tar_entries(path)[0])}
            self.assertEqual(len(times), 1, "not one time")
            self.assertTrue(before - 2 <= times.pop() <= after, "not the time of packing")

    def test_git_cannot_read_the_tree(self):
        # A .git that git cannot use (here one that points nowhere; for
        # another user's clone, git's "dubious ownership") is git's error.
        with scratch() as tree:
            with open(os.path.join(tree, ".git"), "w") as f:
                f.write("gitdir: /nonexistent/.git\n")
            for config in ("CPackSourceConfig.cmake", "CPackConfig.cmake"):
                with self.subTest(config):
                    said = self.refused(config, f"CPACK_PALINDROMES_SOURCE_DIR={tree}")
                    self.assertIn("fatal: not a git repository", said)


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
        # BUILD_TESTING off it has no tests and looks for no Python.
        with tempfile.TemporaryDirectory() as tree:
            run_quietly(FACTS["cmake"], "-S", FACTS["source"], "-B", tree, "-DBUILD_TESTING=OFF")
            with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as f:
                cache = dict(
                    re.findall(r"^([A-Za-z_0-9]+):\w+=(.*)$", f.read(), flags=re.MULTILINE)
                )
            if cache.get("CMAKE_CONFIGURATION_TYPES"):
                self.skipTest("a multi-config generator chooses the build type at build time")
            self.assertEqual(cache.get("CMAKE_BUILD_TYPE"), "Release")
            self.assertNotIn("Python3_EXECUTABLE", cache)
            listed = subprocess.run(
                [FACTS["ctest"], "--test-dir", tree, "-N"], capture_output=True, text=True,
                check=True,
            ).stdout
            self.assertIn("Total Tests: 0", listed)


def main():
    global FACTS
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s --program PATH [unittest arguments]",
    )
    parser.add_argument("--program", required=True, help="the program in the build tree")
    args, rest = parser.parse_known_args()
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
