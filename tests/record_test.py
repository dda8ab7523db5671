#!/usr/bin/env python3
"""Checks of the build record: what it names of the source, the time, the
machines, the tools and the packages; and that each way of configuring the
same commit that changes a byte of a package changes the record there.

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
import tempfile

import buildtree
import executables
from buildtree import ENV, FACTS, env_with, in_git, run_capturing, run_quietly, scratch, windows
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
    there; and a tree whose record is the same has the same packages.  The
    table is of changes to CMake's defaults, in an environment of none of
    the user's flags, whatever this tree's are."""

    BUILT = True
    SHARED = True
    SETTINGS = False

    def setUp(self):
        super().setUp()
        facts, where = buildtree.read_facts(os.path.join(self.build,
                                                         os.path.basename(FACTS["program"])))
        self.assertTrue(facts, where)
        if FACTS["toolchain"] or FACTS["config"] != "Release" or facts["compiler"] != "GNU":
            self.skipTest("the table is of changes to a Release build with the native GNU "
                          "toolchain")

    def packed(self, build):
        """The record's keys and the packages (name -> bytes) of build,
        packed by its target."""
        status, output = run_capturing(FACTS["cmake"], "--build", build, "--target", "package",
                                       env=self.environment())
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
                # The clone's tree is set back after.
                with contextlib.nullcontext() if fresh else self.configured(**values):
                    if fresh:
                        run_quietly(*buildtree.configured_as_this(
                            self.tree, build, f"-DPython3_EXECUTABLE={FACTS['pack'][0]}",
                            *(f"-D{k}={v}" for k, v in values.items()), settings=False),
                            env=self.environment(**env))
                    run_quietly(FACTS["cmake"], "--build", build, env=self.environment())
                    found, made = self.packed(build)
                differ = {k for k in set(base_keys) | set(found) if base_keys.get(k) != found.get(k)}
                self.assertEqual(differ, keys, f"the record differs in {sorted(differ)}")
                # The .deb of another revision has another name.
                made = {deb if n.endswith(".deb") else n: d for n, d in made.items()}
                self.assertEqual({n for n in base if made.get(n) != base[n]}, packages,
                                 "the packages that differ")


if __name__ == "__main__":
    buildtree.main(globals())
