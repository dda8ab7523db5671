#!/usr/bin/env python3
"""Checks of what a user installs or downloads, made from a build tree.

    release_test.py --build DIR --cmake PATH --cpack PATH [--config NAME]
                    [--system NAME] [--bindir DIR] [--mandir DIR]
                    [--launcher ARG]... [unittest options]

On Windows the zip that cpack makes; elsewhere what cmake --install --strip
installs.  Each is made afresh in a scratch directory, with the cmake and
cpack that configured the tree; --bindir and --mandir are the tree's install
directories, relative to the prefix; --launcher words go before the program
where it runs (an emulator for a program built for another machine).
"""

import argparse
import os
import platform
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

import images

BUILD = ""
CMAKE = "cmake"
CPACK = "cpack"
CONFIG = "Release"
WINDOWS = False
BINDIR, MANDIR = "bin", "share/man"
LAUNCHER = []
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIMEOUT = 300
# Variables that send cmake --install elsewhere, or make it link instead of
# copy: the scratch directory is all that the checks look at.
ENV = {k: v for k, v in os.environ.items() if k not in ("DESTDIR", "CMAKE_INSTALL_MODE")}


def make(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, env=ENV, timeout=TIMEOUT)


class Install(unittest.TestCase):
    def setUp(self):
        if WINDOWS:
            self.skipTest("a Windows user gets the zip")

    def test_stripped_program_and_manual_page(self):
        if os.path.isabs(BINDIR) or os.path.isabs(MANDIR):
            self.skipTest(f"the tree installs to {BINDIR} and {MANDIR}, not under a prefix")
        with tempfile.TemporaryDirectory() as prefix:
            make(CMAKE, "--install", BUILD, "--config", CONFIG, "--prefix", prefix, "--strip")
            program = os.path.join(prefix, BINDIR, "palindromes")
            with open(program, "rb") as f:
                elf = images.elf(f.read())
            self.assertEqual([s.name for s in elf.sections if s.symbol_table], [], "not stripped")
            manual = os.path.join(prefix, MANDIR, "man1", "palindromes.1")
            self.assertTrue(os.path.isfile(manual), "no manual page")
            # Stripped, it still runs.
            proc = subprocess.run(
                [*LAUNCHER, program], input=b"13\n", capture_output=True, timeout=TIMEOUT
            )
            self.assertEqual(
                (proc.stdout, proc.returncode),
                (b"1001 2002 3003 4004 5005 6006 7007 8008 9009 ", 0),
            )


class Package(unittest.TestCase):
    TEXTS = ("README.txt", "LICENSE.txt")

    def setUp(self):
        if not WINDOWS:
            self.skipTest("the zip is made for Windows")

    def test_zip(self):
        with tempfile.TemporaryDirectory() as out:
            config = os.path.join(BUILD, "CPackConfig.cmake")
            make(CPACK, "--config", config, "-C", CONFIG, "-B", out)
            (name,) = [n for n in os.listdir(out) if n.endswith(".zip")]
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
    global BUILD, CMAKE, CPACK, CONFIG, WINDOWS, BINDIR, MANDIR, LAUNCHER
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", default=CMAKE)
    parser.add_argument("--cpack", default=CPACK)
    parser.add_argument("--config", default=CONFIG)
    parser.add_argument("--system", default=platform.system())
    parser.add_argument("--bindir", default=BINDIR)
    parser.add_argument("--mandir", default=MANDIR)
    parser.add_argument("--launcher", action="append", default=[])
    args, rest = parser.parse_known_args()
    BUILD, CMAKE, CPACK, CONFIG = os.path.abspath(args.build), args.cmake, args.cpack, args.config
    BINDIR, MANDIR, LAUNCHER = args.bindir, args.mandir, args.launcher
    WINDOWS = args.system == "Windows"
    # Verbose by default, so that every skip shows its reason.
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
