#!/usr/bin/env python3
"""Checks of what a user installs or downloads, made from a build tree.

    release_test.py --build DIR [--config NAME] [--system NAME] [unittest options]

On Windows the zip that cpack makes; elsewhere what cmake --install --strip
installs.  Each is made afresh in a scratch directory.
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
CONFIG = "Release"
WINDOWS = False
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIMEOUT = 300


def make(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)


class Install(unittest.TestCase):
    def setUp(self):
        if WINDOWS:
            self.skipTest("a Windows user gets the zip")

    def test_stripped_program_and_manual_page(self):
        with tempfile.TemporaryDirectory() as prefix:
            make("cmake", "--install", BUILD, "--config", CONFIG, "--prefix", prefix, "--strip")
            program = os.path.join(prefix, "bin", "palindromes")
            with open(program, "rb") as f:
                elf = images.elf(f.read())
            self.assertEqual([s.name for s in elf.sections if s.symbol_table], [], "not stripped")
            manual = os.path.join(prefix, "share", "man", "man1", "palindromes.1")
            self.assertTrue(os.path.isfile(manual), "no manual page")
            # Stripped, it still runs.
            proc = subprocess.run([program], input=b"13\n", capture_output=True, timeout=TIMEOUT)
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
            make("cpack", "--config", config, "-C", CONFIG, "-B", out)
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
    """The names of the source tree's files that have an extension, as a reader is sent to one."""
    names = set()
    for top, dirs, files in os.walk(SOURCE):
        dirs[:] = [d for d in dirs if d not in (".git", "out", "build", "__pycache__")]
        names.update(n for n in files if "." in n.strip("."))
    return sorted(names)


def main():
    global BUILD, CONFIG, WINDOWS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--build", required=True)
    parser.add_argument("--config", default=CONFIG)
    parser.add_argument("--system", default=platform.system())
    args, rest = parser.parse_known_args()
    BUILD, CONFIG = os.path.abspath(args.build), args.config
    WINDOWS = args.system == "Windows"
    # Verbose by default, so that every skip shows its reason.
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
