#!/usr/bin/env python3
"""Checks of the build system itself: what the build tree keeps, what a plain
configure gives, and which Python configure takes for packing and the tests.

The build's facts are read from build-facts.json, which CMake writes beside
the program.  Other arguments go to unittest.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import buildtree
import executables
from buildtree import FACTS, run_capturing, cmake_cache, env_with, executable, plain_with


class Build(unittest.TestCase):
    """What the build tree itself must show."""

    def test_build_tree_keeps_symbols(self):
        with open(FACTS["program"], "rb") as f:
            image = f.read()
        if image[:4] == b"\x7fELF":
            symbols = [s.name for s in executables.elf(image).sections if s.symbol_table]
            self.assertEqual(symbols, [".symtab"], "the build tree's program has no symbols")
        elif FACTS["compiler"] == "MSVC":
            self.skipTest("MSVC keeps the symbols in a .pdb beside the exe")
        else:
            self.assertGreater(executables.pe(image).symbols, 0, "the build tree's exe has no symbols")

    def test_plain_configure(self):
        # cmake -B build, with no build type, gives a Release build, and one
        # of the type that CMAKE_BUILD_TYPE in the environment names; with
        # BUILD_TESTING off it has no tests, and says which Python packs.
        for env, config in (({}, "Release"), ({"CMAKE_BUILD_TYPE": "Debug"}, "Debug")):
            with self.subTest(env=env), tempfile.TemporaryDirectory() as tree:
                status, output = run_capturing(FACTS["cmake"], "-S", FACTS["source"], "-B", tree,
                                               "-DBUILD_TESTING=OFF", env=plain_with(**env))
                self.assertEqual(status, 0, output)
                self.assertRegex(output, r"Packing and the tests run Python 3\.\d+\S*: ")
                cache = cmake_cache(tree)
                if cache.get("CMAKE_CONFIGURATION_TYPES"):
                    self.skipTest("a multi-config generator chooses the build type at build time")
                self.assertEqual(cache.get("CMAKE_BUILD_TYPE"), config)
                listed = subprocess.run(
                    [FACTS["ctest"], "--test-dir", tree, "-N"], capture_output=True, text=True,
                    check=True,
                ).stdout
                self.assertIn("Total Tests: 0", listed)


class Configure(buildtree.CloneTree):
    """A Python that is missing, broken or too old gives the clone no
    package; the one that fits is named past any shim; a broken one first
    on PATH is passed over."""

    SHARED = True

    def refused(self, line):
        # Both targets: each says why, in its own line.
        for target in ("package", "package_source"):
            with self.subTest(target):
                status, output = run_capturing(FACTS["cmake"], "--build", self.build, "--target", target)
                self.assertNotEqual(status, 0, output)
                self.assertIn(f"{line}; configure again with -DPython3_EXECUTABLE=/path/to/python3.",
                              output.split("\n"))
                self.assertEqual([n for n in os.listdir(self.build)
                                  if n.endswith((".tar.gz", ".deb"))], [], "a package was left")

    def test_no_python_that_fits(self):
        fakes = {
            "missing": os.path.join(self.top, "no-such-python"),
            "broken": executable(os.path.join(self.top, "broken"), "#!/bin/sh\nexit 1\n"),
            # A Python that FindPython would take, but for its version.
            "too old": buildtree.fake_python(os.path.join(self.top, "old"), (3, 7, 16)),
        }
        try:
            for what, fake in fakes.items():
                with self.subTest(what):
                    line = f"Packing needs Python 3.8 or later, and configure found none: {fake} is not one"
                    self.assertIn(line, self.configure(Python3_EXECUTABLE=fake))
                    self.refused(line)
        finally:
            self.configure()

    def test_the_oldest_python_that_fits(self):
        fake = buildtree.fake_python(os.path.join(self.top, "oldest"), (3, 8, 0))
        try:
            output = self.configure(Python3_EXECUTABLE=fake)
            self.assertIn(f"Packing and the tests run Python 3.8.0: {sys.executable}\n", output)
        finally:
            self.configure()

    def test_a_shim(self):
        # As pyenv's: whatever it would pick later, packing runs the
        # Python that configure checked.
        shim = executable(os.path.join(self.top, "shim"), f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
        try:
            output = self.configure(Python3_EXECUTABLE=shim)
            found = re.search(r"Packing and the tests run Python \S+: (.*)", output)
            self.assertTrue(found, output)
            self.assertEqual(found[1], sys.executable)
            rules = os.path.join(self.build, "CMakeFiles", "package.dir", "build.make")
            if os.path.exists(rules):
                with open(rules, encoding="utf-8") as f:
                    self.assertNotIn(shim, f.read(), "packing runs the shim")
        finally:
            self.configure()

    def test_a_broken_python_first_on_path(self):
        with tempfile.TemporaryDirectory() as tree, tempfile.TemporaryDirectory() as bin_dir:
            executable(os.path.join(bin_dir, "python3"), "#!/bin/sh\nexit 1\n")
            env = env_with(PATH=bin_dir + os.pathsep + buildtree.ENV["PATH"])
            status, output = run_capturing(FACTS["cmake"], "-S", self.tree, "-B", tree,
                                   "-DBUILD_TESTING=OFF", env=env)
            self.assertEqual(status, 0, output)
            found = re.search(r"Packing and the tests run Python (\S+): (.*)", output)
            self.assertTrue(found, output)
            self.assertNotEqual(os.path.dirname(found[2]), bin_dir)


if __name__ == "__main__":
    buildtree.main(globals())
