#!/usr/bin/env python3
"""Checks of the build record: what it names of the source, the time, the
machines, the settings, the tools and the packages; and that the ways of
configuring the same commit that a rebuilder must repeat show there.

The build's facts are read from build-facts.json, which CMake writes
beside the program.  Other arguments go to unittest.
"""

import contextlib
import hashlib
import os
import re
import shutil
import subprocess
import sys
from typing import NamedTuple
import tempfile

import buildtree
import executables
from buildtree import (ENV, FACTS, env_with, executable, in_git, run_capturing, run_quietly,
                       scratch, windows)
from packages import Package, contents, first_line, make_packages, packing_option, record_fields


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
                runtimes = {"C library"}
            # And the tools that write the packages.
            writers = {".tar.gz": "GNU tar", ".deb": "dpkg-deb"}
            wanted = {"compiler", "assembler", "linker", "CMake", *runtimes,
                      *(tool for ending, tool in writers.items()
                        if any(n.endswith(ending) for n in FACTS["packages"]["binary"]))}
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


def record_keys(text):
    """key -> value of a build record, a field of several lines giving a key
    of each line, Field/what, by what the line names before its colon; the
    checksums left out."""
    keys = {}
    for field, value in record_fields(text).items():
        if field == "Checksums-Sha256":
            continue
        if isinstance(value, list):
            for line in value:
                what, _, rest = line.partition(": ")
                keys[f"{field}/{what}"] = rest
        else:
            keys[field] = value
    return keys


class RecordedInputs(buildtree.CloneTree, Package):
    """Each way of configuring the same commit that changes a byte of a
    package, of those that a rebuilder sets up, changes the record where it
    should, and only there; a tree configured the same, elsewhere or by
    another generator, has the same record and packages.  The table is of
    changes to CMake's defaults, in an environment of none of the user's
    flags, whatever this tree's are.  Equal records need not mean equal
    bytes: a rebuild compared by checksum is the proof (PACKAGING.md)."""

    BUILT = True
    SHARED = True
    SETTINGS = False

    def setUp(self):
        super().setUp()
        facts = buildtree.facts_of(self.build)
        if FACTS["toolchain"] or FACTS["config"] != "Release" or facts["compiler"] != "GNU":
            self.skipTest("the table is of changes to a Release build with the native GNU "
                          "toolchain")

    def packed(self, build, env=None):
        """The record's keys and the packages (name -> bytes) of build,
        packed by its target."""
        status, output = run_capturing(FACTS["cmake"], "--build", build, "--target", "package",
                                       env=env or self.environment())
        self.assertEqual(status, 0, output)
        with open(os.path.join(build, FACTS["record"]), encoding="utf-8") as f:
            text = f.read()
        # Only what this packing made: an earlier one of another revision
        # left its .deb under another name.
        names = {line.split()[2] for line in record_fields(text)["Checksums-Sha256"]}
        packages = {n: d for n, d in contents(build).items() if n in names}
        return record_keys(text), packages

    # The keys of the record that a change can touch.
    FLAGS, TOOLS = "Build-Flags/", "Build-Tools/"
    RUNTIMES = {"Build-Tools/" + t for t in (
        "C runtime", "C++ runtime", "GCC runtime", "dpkg-shlibdeps", "C library", "C++ library",
        "GCC library")}

    def test_linkers(self):
        # The clone's tree keeps what configure found first, such as whether
        # the linker keeps code apart from data, so each is tried in a tree
        # of its own; one configured the same gives the same record and the
        # same packages, and so does one of another generator, and one of a
        # copy of the clone at another path; another linker shows.
        tarball, deb = FACTS["packages"]["binary"]
        self.check_changes([
            Case("a tree of its own, configured the same", tree="build"),
            Case("a tree of Ninja's", words=("-G", "Ninja"), tree="build", needs="ninja"),
            Case("the same tree at another path", tree="source"),
            Case("lld", {"CMAKE_EXE_LINKER_FLAGS": "-fuse-ld=lld"}, tree="build",
                 keys={self.FLAGS + "CMAKE_EXE_LINKER_FLAGS", self.TOOLS + "linker"},
                 packages={tarball, deb}, needs="ld.lld"),
            Case("gold, which cannot keep code apart from data",
                 {"CMAKE_EXE_LINKER_FLAGS": "-fuse-ld=gold"}, tree="build",
                 keys={self.FLAGS + "CMAKE_EXE_LINKER_FLAGS", self.TOOLS + "linker"},
                 packages={tarball, deb}),
        ])

    def test_flags(self):
        tarball, deb = FACTS["packages"]["binary"]
        self.check_changes([
            Case("flags", {"CMAKE_CXX_FLAGS": "-fstack-protector-all"},
                 keys={self.FLAGS + "CMAKE_CXX_FLAGS"}, packages={tarball, deb}),
            Case("flags from configure's environment", env={"CXXFLAGS": "-fstack-protector-all"},
                 tree="build", keys={self.FLAGS + "CMAKE_CXX_FLAGS"}, packages={tarball, deb}),
            Case("the build type's flags", {"CMAKE_CXX_FLAGS_RELEASE": "-O1"},
                 keys={self.FLAGS + "CMAKE_CXX_FLAGS_RELEASE"}, packages={tarball, deb}),
            Case("a compiler launcher", {"CMAKE_CXX_COMPILER_LAUNCHER": "{top}/launcher"},
                 tree="build", scripts={"launcher": "#!/bin/sh\nexec \"$@\" -O0\n"},
                 keys={self.FLAGS + "CMAKE_CXX_COMPILER_LAUNCHER"}, packages={tarball, deb}),
        ])

    def test_link_and_deb_values(self):
        tarball, deb = FACTS["packages"]["binary"]
        self.check_changes([
            Case("a dynamic link", {"PALINDROMES_STATIC": "OFF"},
                 keys={self.FLAGS + "PALINDROMES_STATIC", *self.RUNTIMES},
                 packages={tarball, deb}, needs="dpkg-shlibdeps"),
            Case("the maintainer", {"PALINDROMES_DEB_MAINTAINER": "Jo Ex <jo@example.org>"},
                 keys={self.FLAGS + "PALINDROMES_DEB_MAINTAINER"}, packages={deb}),
            Case("the revision", {"PALINDROMES_DEB_REVISION": "2"},
                 keys={self.FLAGS + "PALINDROMES_DEB_REVISION"}, packages={deb}),
        ])

    def check_changes(self, cases):
        """For each case, configured so, built and packed, the record and the
        packages differ from the default's there and only there."""
        tarball, deb = FACTS["packages"]["binary"]
        base_keys, base = self.packed(self.build)
        for case in cases:
            with self.subTest(case.what), scratch() as top:
                if case.needs and not shutil.which(case.needs):
                    self.skipTest(f"{case.needs} is not installed (see the README's prerequisites)")
                for name, text in case.scripts.items():
                    os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
                    executable(os.path.join(top, name), text)
                values = {k: v.replace("{top}", top) for k, v in case.values.items()}
                env = self.environment(**{k: v.replace("{top}", top) for k, v in case.env.items()})
                tree = self.tree
                if case.tree == "source":
                    tree = os.path.join(top, "elsewhere", "clone")
                    shutil.copytree(self.tree, tree, symlinks=True)
                build = self.build if case.tree == "shared" else os.path.join(top, "build")
                # The clone's tree is set back after.
                with self.configured(**values) if case.tree == "shared" else contextlib.nullcontext():
                    if case.tree != "shared":
                        run_quietly(*buildtree.configured_as_this(
                            tree, build, f"-DPython3_EXECUTABLE={FACTS['pack'][0]}", *case.words,
                            *(f"-D{k}={v}" for k, v in values.items()), settings=False), env=env)
                    run_quietly(FACTS["cmake"], "--build", build, env=env)
                    found, made = self.packed(build, env)
                differ = {k for k in set(base_keys) | set(found) if base_keys.get(k) != found.get(k)}
                self.assertEqual(differ, case.keys, f"the record differs in {sorted(differ)}")
                # The .deb of another revision has another name.
                made = {deb if n.endswith(".deb") else n: d for n, d in made.items()}
                self.assertEqual({n for n in base if made.get(n) != base[n]}, case.packages,
                                 "the packages that differ")


class Case(NamedTuple):
    """A way of configuring the clone, and where it shows."""

    what: str
    values: dict = {}  # cache values, -D words
    # The environment of configure, the build and packing.
    env: dict = {}
    # Where: the clone's build tree, set back after ("shared"), a build
    # tree of its own ("build"), or that of a copy of the clone at another
    # path ("source").
    tree: str = "shared"
    keys: set = set()  # the record's keys that differ from the default's
    packages: set = set()  # the packages that differ
    words: tuple = ()  # more words of configure
    needs: str = ""  # a tool that the case needs
    scripts: dict = {}  # programs put in the scratch folder, {top} in the values

if __name__ == "__main__":
    buildtree.main(globals())
