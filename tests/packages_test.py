#!/usr/bin/env python3
"""Checks of the packages that a user installs or downloads, made afresh from
a build tree: what cmake --install --strip installs; the tarball, the zip
and the .deb, as tar, dpkg and lintian read them, and their programs as
file(1) and objdump describe them; the tar format at its edges, as the
bytes that packing has always written; the licence that the .deb's
copyright file names; and the checksums.

Each package is made in a scratch directory whose name holds brackets,
blanks and a non-ASCII letter, by the command that the target package
runs.  The build's facts are read from build-facts.json, which CMake
writes beside the program.  Other arguments go to unittest.
"""

import gzip
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile

import buildtree
import executables
from buildtree import (FACTS, env_with, in_git, run_capturing, run_image, run_quietly,
                       scratch, text_as_installed, tracked, windows)
from packages import (DEB_FILES, GZIP_HEADER, PLATFORMS, TAR_OWNER, WINDOWS_TEXTS, Package,
                      check_crlf, control_fields, deb_parts, described, expected_files, files_of,
                      installed_paths, linted, make_packages, makes_a_deb, packing_command,
                      packing_module, tar_entries, verdicts, write_tree, zip_entries)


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
        self.assertFalse(described(self, files[paths["program"]]).symbols, "not stripped")
        run_image(self, files[paths["program"]])
        header = files[paths["manual"]].split(b"\n", 1)[0].decode()
        version = re.escape(FACTS["version"])
        self.assertRegex(header, rf'^\.TH PALINDROMES 1 \S+ "palindromes {version}" ')
        for key, name in (("licence", "LICENSE"), ("readme", "README.md")):
            self.assertEqual(files[paths[key]], text_as_installed(name), f"not the tree's {name}")

    def test_the_manual_that_the_readme_opens(self):
        # The README sends a reader of a build tree to a manual page with
        # its version filled in.
        opened = re.findall(r"`man -l build/(\S+)`", text_as_installed("README.md").decode())
        self.assertTrue(opened, "the README opens no manual page of a build tree")
        for path in opened:
            with open(os.path.join(FACTS["build"], path), encoding="utf-8") as f:
                text = f.read()
            self.assertEqual(re.findall(r"@\w+@", text), [], path)
            self.assertIn(f'"palindromes {FACTS["version"]}"', text.split("\n")[0])

    def test_the_version_that_the_readme_names(self):
        # In the names of the packages, which its commands use.
        named = re.findall(r"\bpalindromes[-_]([0-9]+(?:\.[0-9]+)*)\b",
                           text_as_installed("README.md").decode())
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
        self.check_files({p: e.data for p, e in files.items()})
        # The name says which machine the program is for.
        header = described(self, program.data)
        name = os.path.basename(made.path)
        version = re.escape(FACTS["version"])
        match = re.fullmatch(rf"palindromes-{version}-(\w+)-(\w+)\.tar\.gz", name)
        self.assertTrue(match, f"{name} does not name a system and a machine")
        self.assertEqual((header.format, match[1]), ("ELF", FACTS["system"]))
        self.assertIn(match[2], PLATFORMS[(header.format, header.machine)].processors,
                      f"a program for {header.machine}")


class TarFormat(unittest.TestCase):
    """The tars, on a fixture of names and sizes that no package has today:
    names of 99 to 101 bytes and longer (GNU tar's ././@LongLink), of
    files and of directories, and archives that end just before, at and
    just after the last 1,024 bytes of a record of 10,240; each the bytes
    that packing has always written of it, here by their SHA-256, whatever
    the umask that the files were written out under."""

    CASES = {
        "names": "d88c8c7d96c1d752efb902aa77639f9c748f26904ed595a5e53d83844eec8d2a",
        "an end at 19 blocks": "b57060b00c6596e2784fe70153a06f8bf1e4fa1ea63244f85d9a7178bd27f0bf",
        "an end at 20 blocks": "d9e8ef556a7c02813fd04cc763512eebd0f866fa8a2979c653682184f29d9527",
        "an end at 21 blocks": "6ecd71659d15d026620e001bbb44110827496ebdcafd470ac93a57f7fb3f1fba",
    }

    def test_the_bytes_of_every_case(self):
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
            for mask in (0o022, 0o077):
                with self.subTest(what, umask=oct(mask)), scratch() as folder:
                    kept = os.umask(mask)
                    try:
                        for path, (data, executable) in files.items():
                            name = os.path.join(folder, "t", path)
                            os.makedirs(os.path.dirname(name), exist_ok=True)
                            with open(name, "wb") as f:
                                f.write(data)
                            if executable:
                                os.chmod(name, 0o777 & ~mask)
                        written = archives.tar_gz(folder, "t", when)
                    finally:
                        os.umask(kept)
                    self.assertEqual(hashlib.sha256(written).hexdigest(), self.CASES[what])


class OnePacking(Package):
    """Each test a fact of one packing, which setUpClass makes and read()
    reads, where the tree makes the package (makes()); where it does not,
    each test is skipped, saying why (UNMADE).  The packing is of the
    build tree that facts describe: this one."""

    UNMADE = ""
    facts = FACTS

    @staticmethod
    def makes():
        return True

    @classmethod
    def setUpClass(cls):
        cls.out = None
        if not cls.makes():
            return
        cls.out = tempfile.mkdtemp(prefix=buildtree.ODD)
        cls.made = make_packages(cls.out, "binary", facts=cls.facts)
        cls.read()

    @classmethod
    def tearDownClass(cls):
        if cls.out:
            shutil.rmtree(cls.out)

    def setUp(self):
        if not self.makes():
            self.skipTest(self.UNMADE)


class WindowsZip(OnePacking):
    """The zip, each fact a test of its own, of one packing."""

    UNMADE = "the zip is made for Windows"
    makes = staticmethod(windows)

    @classmethod
    def read(cls):
        with zipfile.ZipFile(cls.made.path) as z:
            cls.infos = z.infolist()
        cls.top = os.path.basename(cls.made.path)[: -len(".zip")]
        cls.files = files_of(zip_entries(cls.made.path), cls.top)
        cls.exe = cls.files["palindromes.exe"].data
        cls.pe = executables.pe(cls.exe)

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
        header = described(self, self.exe)
        named = PLATFORMS[(header.format, header.machine)].processors
        self.assertIn(self.top, {f"palindromes-{FACTS['version']}-{name}" for name in named})

    def test_the_exes_time(self):
        self.assertTrue(self.made.times[0] <= self.pe.timestamp <= self.made.times[1],
                        f"the exe's header holds the time {self.pe.timestamp}")

    def test_the_exe_is_stripped(self):
        self.assertFalse(described(self, self.exe).symbols, "the exe keeps its symbol table")
        debugging = [s for s in self.pe.sections if s.startswith(".debug")]
        self.assertEqual(debugging, [], "the exe keeps its debugging sections")

    def test_texts_have_cr_lf(self):
        for text in WINDOWS_TEXTS:
            with self.subTest(text):
                check_crlf(self, self.files[text].data)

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



class Debian(OnePacking):
    """The .deb: what dpkg and apt read of it, what it installs, and what
    lintian says of it; each fact a test of its own, of one packing."""

    UNMADE = "this tree makes no .deb"
    makes = staticmethod(makes_a_deb)

    @classmethod
    def read(cls):
        cls.members, tars = deb_parts(cls.made.deb)
        cls.tars = {name: entries for name, (entries, _) in tars.items()}
        cls.gzip_headers = {name: header for name, (_, header) in tars.items()}
        cls.control = files_of(cls.tars["control.tar.gz"], ".")
        cls.data = files_of(cls.tars["data.tar.gz"], ".")
        cls.fields = control_fields(cls.control["control"].data.decode())
        program = cls.data.get(DEB_FILES["program"])
        cls.elf = executables.elf(program.data) if program else None
        cls.program = program.data if program else None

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
        run_image(self, program)

    def test_name_and_version(self):
        # The control file against the program and the package's name.
        header = described(self, self.program)
        self.assertFalse(header.symbols, "not stripped")
        architecture = PLATFORMS[(header.format, header.machine)].deb
        self.assertEqual(self.fields["Architecture"], architecture, f"a program for {header.machine}")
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
        licence = text_as_installed("LICENSE").decode().split("\n")
        self.assertEqual(files.copyright, licence[2][len("Copyright (c) "):])
        self.assertEqual(files.license.synopsis, "Expat")
        self.assertEqual(files.license.text, "\n".join(licence[4:]).strip("\n"),
                         "not the commit's licence")

    def test_overrides(self):
        text = self.data[DEB_FILES["overrides"]].data
        self.assertNotIn(b"\r", text, "CR LF in the overrides")
        static = b"palindromes: statically-linked-binary" in text
        self.assertEqual(static, not self.elf.interpreter, "the override for a static program")

    def test_a_tool_that_is_missing(self):
        # The .deb is dpkg-deb's, and a dynamic program's dependencies come
        # from dpkg-shlibdeps: without the tool the .deb is not made, and
        # says so, while the tarball is.  The PATH holds GNU tar, and
        # dpkg-deb where the tool missing is dpkg-shlibdeps.
        tarball, deb = FACTS["packages"]["binary"]
        cases = [("dpkg-deb", "the .deb is dpkg-deb's, and dpkg-deb is not on PATH (Debian: "
                  "apt-get install dpkg)")]
        if self.elf.interpreter:
            cases.append(("dpkg-shlibdeps", f"{FACTS['bindir']}/palindromes is linked "
                          "dynamically, and the .deb's dependencies come from dpkg-shlibdeps, "
                          "which is not on PATH (Debian: apt-get install dpkg-dev)"))
        for tool, why in cases:
            with self.subTest(tool), scratch() as out, tempfile.TemporaryDirectory() as folder:
                os.symlink(shutil.which("tar"), os.path.join(folder, "tar"))
                if tool != "dpkg-deb":
                    os.symlink(shutil.which("dpkg-deb"), os.path.join(folder, "dpkg-deb"))
                # This Python, named in full.
                argv = [sys.executable, *packing_command(out, "binary", facts=self.facts)[1:]]
                status, output = run_capturing(*argv, env=env_with(PATH=folder))
                self.assertEqual(status, 1, output)
                self.assertEqual(sorted(os.listdir(out)), expected_files("binary", [tarball]),
                                 output)
                self.assertEqual(verdicts(output)[-2:], [
                    f"pack.py: {deb} not made: {why}",
                    f"pack.py: {FACTS['record']} not made: not every package was made"])

    def test_lintian(self):
        linted(self, self.made.deb)


class DynamicDebian(Debian):
    """The .deb of a dynamically linked program, whose Depends is what
    dpkg-shlibdeps finds: each test of Debian's, of a clone of the source
    tree, configured as this tree is but with -DPALINDROMES_STATIC=OFF,
    and built."""

    UNMADE = ("the dynamic .deb is of the native toolchain, in a clone of a git work tree, "
              "and this tree makes no .deb, has a toolchain file or is no clone")

    @staticmethod
    def makes():
        return makes_a_deb() and not FACTS["toolchain"] and in_git() and os.name == "posix"

    @classmethod
    def setUpClass(cls):
        cls.top = None
        if cls.makes():
            cls.top = tempfile.mkdtemp(prefix=buildtree.ODD)
            tree, build = buildtree.clone(cls.top), os.path.join(cls.top, "build")
            run_quietly(*buildtree.configured_as_this(
                tree, build, "-DPALINDROMES_STATIC=OFF", f"-DPython3_EXECUTABLE={FACTS['pack'][0]}"))
            run_quietly(FACTS["cmake"], "--build", build)
            cls.facts = buildtree.facts_of(build)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if cls.top:
            shutil.rmtree(cls.top)

    def test_linked_dynamically(self):
        self.assertTrue(self.elf.interpreter, "the program is linked statically")
        self.assertRegex(self.fields["Depends"], r"(^|, )libc6 \(>= [^)]+\)(,|$)")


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


if __name__ == "__main__":
    buildtree.main(globals())
