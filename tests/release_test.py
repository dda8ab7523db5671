#!/usr/bin/env python3
"""Checks of what a user installs or downloads, made from a build tree.

    release_test.py --build DIR [--config NAME] [--system NAME] [unittest options]

On Windows the zip that cpack makes; elsewhere what cmake --install --strip
installs.  Each is made afresh in a scratch directory.
"""

import argparse
import os
import platform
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


def make(*argv, cwd=None):
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)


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
            self.assertEqual([s.name for s in elf.sections if s.symbols], [], "not stripped")
            manual = os.path.join(prefix, "share", "man", "man1", "palindromes.1")
            self.assertTrue(os.path.isfile(manual), "no manual page")
            # Stripped, it still runs.
            proc = subprocess.run([program], input=b"13\n", capture_output=True, timeout=TIMEOUT)
            self.assertEqual(
                (proc.stdout, proc.returncode),
                (b"1001 2002 3003 4004 5005 6006 7007 8008 9009 ", 0),
            )


class Package(unittest.TestCase):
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

        pe = images.pe(files["palindromes.exe"])
        self.assertEqual(pe.symbols, 0, "the exe keeps its symbol table")
        self.assertEqual([s for s in pe.sections if s.startswith(".debug")], [], "debugging sections")


def main():
    global BUILD, CONFIG, WINDOWS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--build", required=True)
    parser.add_argument("--config", default=CONFIG)
    parser.add_argument("--system", default=platform.system())
    args, rest = parser.parse_known_args()
    BUILD, CONFIG = os.path.abspath(args.build), args.config
    WINDOWS = args.system == "Windows"
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
