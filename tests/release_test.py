#!/usr/bin/env python3
"""Checks of what a user installs or downloads, made from a build tree.

    release_test.py --build DIR --cmake PATH --cpack PATH --version VERSION
                    [--config NAME] [--system NAME] [--bindir DIR]
                    [--mandir DIR] [--docdir DIR] [--launcher ARG]...
                    [unittest options]

On Windows the zip that cpack makes; elsewhere what cmake --install --strip
installs and the tarball; everywhere the source package.  Each is made
afresh in a scratch directory, with the cmake and cpack that configured the
tree.  --version is the project's; --bindir, --mandir and --docdir are the
tree's install directories, relative to the prefix; --launcher words go
before the program where it runs (an emulator for a program built for
another machine).
"""

import argparse
import os
import platform
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

import images

BUILD = ""
CMAKE = "cmake"
CPACK = "cpack"
CONFIG = "Release"
WINDOWS = False
BINDIR, MANDIR, DOCDIR = "bin", "share/man", "share/doc/palindromes"
VERSION = ""
LAUNCHER = []
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIMEOUT = 300
# Variables that send cmake --install elsewhere, or make it link instead of
# copy: the scratch directory is all that the checks look at.
ENV = {k: v for k, v in os.environ.items() if k not in ("DESTDIR", "CMAKE_INSTALL_MODE")}


def make(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, env=ENV, timeout=TIMEOUT)


class Install(unittest.TestCase):
    """What cmake --install --strip puts under a prefix, and the tarball,
    which holds the same."""

    def setUp(self):
        if WINDOWS:
            self.skipTest("a Windows user gets the zip")
        if any(os.path.isabs(d) for d in (BINDIR, MANDIR, DOCDIR)):
            self.skipTest(f"the tree installs to {BINDIR}, {MANDIR}, {DOCDIR}, not under a prefix")

    def check_tree(self, root):
        """root holds the stripped program, which runs, the manual page of
        this version and the licence, and nothing else."""
        program = os.path.join(BINDIR, "palindromes")
        manual = os.path.join(MANDIR, "man1", "palindromes.1")
        licence = os.path.join(DOCDIR, "LICENSE")
        files = [
            os.path.relpath(os.path.join(top, name), root)
            for top, _, names in os.walk(root)
            for name in names
        ]
        self.assertEqual(sorted(files), sorted([program, manual, licence]))

        with open(os.path.join(root, program), "rb") as f:
            elf = images.elf(f.read())
        self.assertEqual([s.name for s in elf.sections if s.symbol_table], [], "not stripped")
        # Stripped, it still runs.
        proc = subprocess.run(
            [*LAUNCHER, os.path.join(root, program)],
            input=b"13\n",
            capture_output=True,
            timeout=TIMEOUT,
        )
        self.assertEqual(
            (proc.stdout, proc.returncode),
            (b"1001 2002 3003 4004 5005 6006 7007 8008 9009 ", 0),
        )
        with open(os.path.join(root, manual), encoding="utf-8") as f:
            header = f.readline()
        self.assertRegex(header, rf'^\.TH PALINDROMES 1 \S+ "palindromes {re.escape(VERSION)}" ')
        with open(os.path.join(root, licence), "rb") as f, open(
            os.path.join(SOURCE, "LICENSE"), "rb"
        ) as source:
            self.assertEqual(f.read(), source.read(), "not the project's licence")

    def test_install(self):
        with tempfile.TemporaryDirectory() as prefix:
            make(CMAKE, "--install", BUILD, "--config", CONFIG, "--prefix", prefix, "--strip")
            self.check_tree(prefix)

    def test_tarball(self):
        with tempfile.TemporaryDirectory() as out:
            name = pack(out, "CPackConfig.cmake", ".tar.gz")
            with tarfile.open(os.path.join(out, name)) as tar:
                tops = {member.name.split("/")[0] for member in tar.getmembers()}
                self.assertEqual(tops, {name[: -len(".tar.gz")]}, "not one top directory")
                unpacked = os.path.join(out, "unpacked")
                tar.extractall(unpacked, **SAFE_EXTRACT)
            self.check_tree(os.path.join(unpacked, *tops))


class Source(unittest.TestCase):
    def test_source_package(self):
        # The files that git tracks, and nothing more: not the build and
        # Wine trees under out/, nor build/ or .git.
        with tempfile.TemporaryDirectory() as out:
            name = pack(out, "CPackSourceConfig.cmake", ".tar.gz")
            self.assertEqual(name, f"palindromes-{VERSION}-Source.tar.gz")
            size = os.path.getsize(os.path.join(out, name))
            with tarfile.open(os.path.join(out, name)) as tar:
                paths = [m.name for m in tar.getmembers() if not m.isdir()]
        self.assertLess(size, 200_000, "the source package is too large")
        top = name[: -len(".tar.gz")] + "/"
        self.assertEqual([p for p in paths if not p.startswith(top)], [], f"outside {top}")
        files = sorted(p[len(top) :] for p in paths)
        self.assertIn("main.cpp", files)
        stray = [f for f in files if f.split("/")[0] in (".git", "out", "build")]
        self.assertEqual(stray, [], "build trees or git's own files")
        tracked = tracked_files()
        if tracked is None:
            self.skipTest("outside a git work tree there is no list of tracked files to compare")
        self.assertEqual(files, tracked)


# Only plain files and directories, where this Python can say so.
SAFE_EXTRACT = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}


def pack(out, config, suffix):
    """Make the package that config describes in out; its one file's name."""
    make(CPACK, "--config", os.path.join(BUILD, config), "-C", CONFIG, "-B", out)
    (name,) = [n for n in os.listdir(out) if n.endswith(suffix)]
    return name


class Package(unittest.TestCase):
    TEXTS = ("README.txt", "LICENSE.txt")

    def setUp(self):
        if not WINDOWS:
            self.skipTest("the zip is made for Windows")

    def test_zip(self):
        with tempfile.TemporaryDirectory() as out:
            name = pack(out, "CPackConfig.cmake", ".zip")
            with zipfile.ZipFile(os.path.join(out, name)) as z:
                files = {os.path.basename(n): z.read(n) for n in z.namelist()}

        self.assertEqual(sorted(files), sorted(["palindromes.exe", *self.TEXTS]))
        pe = images.pe(files["palindromes.exe"])
        self.assertEqual(pe.symbols, 0, "the exe keeps its symbol table")
        debugging = [s for s in pe.sections if s.startswith(".debug")]
        self.assertEqual(debugging, [], "the exe keeps its debugging sections")

        for text in self.TEXTS:
            with self.subTest(text):
                lines = files[text].split(b"\n")
                self.assertTrue(all(line.endswith(b"\r") for line in lines[:-1]), "not CR LF")
                self.assertEqual(lines[-1], b"", "no line end at the end")
        # The readme must not send its reader to a file of the project that
        # stays behind, such as the manual page.
        readme = files["README.txt"].decode("ascii")
        self.assertTrue(readme.startswith(f"palindromes {VERSION} for Windows"), "not this version")
        behind = [
            name
            for name in project_files()
            if name not in files and re.search(rf"(?<![\w.-]){re.escape(name)}(?![\w.-])", readme)
        ]
        self.assertEqual(behind, [], "README.txt names files that the zip lacks")


def project_files():
    """The names of the source tree's files that have an extension, as a
    reader is sent to one: those that git tracks, or outside a git work tree
    those that lie outside the build and test trees."""
    tracked = tracked_files()
    if tracked is None:
        tracked = []
        for top, dirs, files in os.walk(SOURCE):
            dirs[:] = [d for d in dirs if d not in (".git", "out", "build", "__pycache__")]
            tracked += [os.path.join(top, n) for n in files]
    names = {os.path.basename(path) for path in tracked}
    return sorted(n for n in names if "." in n.strip("."))


def tracked_files():
    """The paths, relative to the source tree, of the files that git tracks
    there; None where the tree is not a git work tree of its own."""
    try:
        top = subprocess.run(
            ["git", "-C", SOURCE, "rev-parse", "--show-toplevel"],
            capture_output=True, text=True, check=True,
        ).stdout.strip()
        listed = subprocess.run(
            ["git", "-C", SOURCE, "ls-files", "-z"], capture_output=True, text=True, check=True
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    if os.path.realpath(top) != os.path.realpath(SOURCE):
        return None
    return sorted(listed.split("\0")[:-1])


def main():
    global BUILD, CMAKE, CPACK, CONFIG, WINDOWS, BINDIR, MANDIR, DOCDIR, VERSION, LAUNCHER
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", default=CMAKE)
    parser.add_argument("--cpack", default=CPACK)
    parser.add_argument("--config", default=CONFIG)
    parser.add_argument("--system", default=platform.system())
    parser.add_argument("--bindir", default=BINDIR)
    parser.add_argument("--mandir", default=MANDIR)
    parser.add_argument("--docdir", default=DOCDIR)
    parser.add_argument("--version", required=True)
    parser.add_argument("--launcher", action="append", default=[])
    args, rest = parser.parse_known_args()
    BUILD, CMAKE, CPACK, CONFIG = os.path.abspath(args.build), args.cmake, args.cpack, args.config
    BINDIR, MANDIR, DOCDIR, LAUNCHER = args.bindir, args.mandir, args.docdir, args.launcher
    VERSION = args.version
    WINDOWS = args.system == "Windows"
    # Verbose by default, so that every skip shows its reason.
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
