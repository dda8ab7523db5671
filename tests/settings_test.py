#!/usr/bin/env python3
"""Checks of what the machine and the user set: the environment, the time
zone and the umask; a clone made with core.autocrlf=true; a generator of
several configurations; and each value, directory and file that reaches a
package, refused in one line where it does not fit.

The build's facts are read from build-facts.json, which CMake writes
beside the program.  Other arguments go to unittest.
"""

import fcntl
import gzip
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import zipfile

import buildtree
from buildtree import (FACTS, env_with, executable, run_capturing, run_quietly, scratch,
                       windows)
from packages import (CTRL_C, DEB_FILES, TAR_OWNER, WINDOWS_TEXTS, Package, check_crlf, contents,
                      deb_control, deb_files, deb_parts, described, earlier_packages, every_file,
                      expected_files, files_of, first_line, linted, listed_packages, make_packages,
                      makes_a_deb, output_lines, packing_command, plant, record_fields,
                      tar_entries)


def left_of_packing(folder):
    """The packages, checksums and record that stand in folder."""
    return sorted(n for n in os.listdir(folder) if n in expected_files("binary"))


class Environment(Package):
    """What the machine and the user set changes nothing in a package, and
    packing writes nowhere but in its stage and its package folder."""

    def test_destdir(self):
        # Another DESTDIR would send the install elsewhere.
        with scratch() as out, scratch() as elsewhere:
            made = make_packages(out, "binary", env=env_with(DESTDIR=elsewhere))
            self.assertEqual(os.listdir(elsewhere), [], "installed in DESTDIR")
            self.assertEqual(contents(out), earlier_packages()["binary"])
            self.check_package(made)

    def test_variables_that_would_change_the_bytes(self):
        # As a packer's shell may export them: tar's default options,
        # dpkg-deb's level of compression, and an install mode that links
        # to the build tree.  Packing runs its tools without them.
        for name, value in (("TAR_OPTIONS", "--numeric-owner"), ("DPKG_DEB_COMPRESSOR_LEVEL", "1"),
                            ("CMAKE_INSTALL_MODE", "ABS_SYMLINK")):
            with self.subTest(name), scratch() as out:
                make_packages(out, "binary", env=env_with(**{name: value}))
                packed, earlier = contents(out), earlier_packages()["binary"]
                self.assertEqual(sorted(packed), sorted(earlier))
                for file in packed:
                    self.assertTrue(packed[file] == earlier[file], f"{file} is not the same bytes")

    def test_tmpdir_is_not_touched(self):
        # A packing stages in its build tree: TMPDIR gains nothing, and a
        # folder there whose name is like a stage's is the user's.
        with scratch() as out, scratch() as temporary:
            notes = os.path.join(temporary, "palindromes-packing-notes")
            os.makedirs(notes)
            with open(os.path.join(notes, "todo.txt"), "w") as f:
                f.write("mine\n")
            make_packages(out, "binary", env=env_with(TMPDIR=temporary))
            status, output = run_capturing(*packing_command(out, "binary"),
                                   env=env_with(TMPDIR=temporary, SOURCE_DATE_EPOCH="x"))
            self.assertEqual(status, 1, output)
            self.assertEqual(sorted(every_file(temporary)), [
                "palindromes-packing-notes", os.path.join("palindromes-packing-notes", "todo.txt")])
            with open(os.path.join(notes, "todo.txt")) as f:
                self.assertEqual(f.read(), "mine\n")


class Times(Package):
    """A package's time and its file's mode, however the machine is set."""

    SPLIT = True

    def test_edges_of_source_date_epoch(self):
        # Every entry has the one time, the .deb's too: dpkg-deb clamps a
        # time later than SOURCE_DATE_EPOCH, and leaves an earlier one.
        for value in ("315532800", "4294967295", "0001700000001"):
            with self.subTest(value=value), scratch() as out:
                made = make_packages(out, "binary", env=env_with(SOURCE_DATE_EPOCH=value))
                self.assertEqual(made.times, (int(value),) * 2)
                self.check_package(made)
                for name, (entries, _) in deb_parts(made.deb)[1].items() if made.deb else ():
                    with self.subTest(name):
                        self.check_entries(entries, ".", TAR_OWNER, made.times)

    def test_a_time_zone_with_leap_seconds(self):
        # There the C library's gmtime counts leap seconds.  One time for
        # both, which outside git would be the time of each packing.
        zone = "right/UTC"
        if not os.path.exists(os.path.join("/usr/share/zoneinfo", zone)):
            self.skipTest(f"no time zone {zone} (Debian: tzdata)")
        packages = []
        for tz in (zone, "UTC0"):
            with scratch() as out:
                make_packages(out, "binary", env=env_with(TZ=tz, SOURCE_DATE_EPOCH="1700000001"))
                packages.append(contents(out))
        self.assertTrue(packages[0] == packages[1], f"TZ={zone} gives other bytes")

    def test_the_umask_sets_the_mode(self):
        if os.name != "posix":
            self.skipTest("modes are POSIX")
        for mask in (0o022, 0o077, 0o002):
            with self.subTest(umask=oct(mask)), scratch() as out:
                make_packages(out, "binary", preexec_fn=lambda: os.umask(mask))
                modes = {n: oct(stat.S_IMODE(os.stat(os.path.join(out, n)).st_mode))
                         for n in listed_packages(out)}
                self.assertEqual(modes, {n: oct(0o666 & ~mask) for n in modes})


class Clone(buildtree.CloneTree, Package):
    """The clone, made with core.autocrlf=true: its packages are the bytes
    of a plain clone's, its texts have the line ends of the system they are
    for, packing it leaves its build tree as it was, and a strip that fails
    gives no package."""

    BUILT = True
    SHARED = True

    def refused(self, line):
        """Packing the clone fails with line, and leaves no package, not
        even those that were there."""
        plant(earlier_packages()["binary"], self.build)
        status, output = self.package()
        self.assertNotEqual(status, 0, output)
        self.assertIn(line, output)
        self.assertEqual(left_of_packing(self.build), [], "a package, checksum or record was left")

    def test_the_same_bytes_as_a_plain_clone(self):
        buildtree.holds_its_path(self)
        if buildtree.git("status", "--porcelain", "--untracked-files=no"):
            self.skipTest("the source tree has uncommitted changes, so its packages are not "
                          "the commit's")
        self.configure()
        status, output = self.package()
        self.assertEqual(status, 0, output)
        packed = {n: d for n, d in contents(self.build).items() if n in expected_files("binary")}
        earlier = earlier_packages()["binary"]
        self.assertEqual(sorted(packed), sorted(earlier))
        for name in packed:
            self.assertTrue(packed[name] == earlier[name], f"{name} is not a plain clone's")

    def test_texts_have_the_line_ends_of_their_system(self):
        self.configure()
        status, output = self.package()
        self.assertEqual(status, 0, output)
        name = FACTS["packages"]["binary"][0]
        if windows():
            with zipfile.ZipFile(os.path.join(self.build, name)) as z:
                for text in WINDOWS_TEXTS:
                    with self.subTest(text):
                        check_crlf(self, z.read(f"{name[:-4]}/{text}"))
            return
        with tarfile.open(os.path.join(self.build, name)) as tar:
            texts = [m for m in tar if m.isfile() and "/bin/" not in m.name]
            self.assertEqual(len(texts), 3, [m.name for m in texts])
            crlf = [m.name for m in texts if b"\r" in tar.extractfile(m).read()]
        self.assertEqual(crlf, [], "CR LF in a Linux tarball")
        for deb in (n for n in FACTS["packages"]["binary"] if n.endswith(".deb")):
            data = deb_files(os.path.join(self.build, deb))
            texts = [p for p, e in data.items() if not p.endswith(".gz") and "/bin/" not in p]
            self.assertEqual(len(texts), 3, texts)
            self.assertEqual([p for p in texts if b"\r" in data[p].data], [], "CR LF in the .deb")

    # What the build tool writes as it checks the build: Ninja's logs.
    BUILD_TOOLS = (".ninja_log", ".ninja_deps")

    def test_packing_leaves_the_build_tree_as_it_was(self):
        # Nothing but the packages: no staged install, no install manifest.
        self.configure()
        status, output = self.package()
        self.assertEqual(status, 0, output)
        before = every_file(self.build)
        status, output = self.package()
        self.assertEqual(status, 0, output)
        after = every_file(self.build)
        self.assertEqual(sorted(set(after) - set(before)), [], "left in the build tree")
        changed = [p for p in before if before[p] != after.get(p)
                   and p not in (*expected_files("binary"), *self.BUILD_TOOLS)]
        self.assertEqual(changed, [], "changed in the build tree")

    def test_the_maintainer_that_the_deb_names(self):
        debs = [n for n in FACTS["packages"]["binary"] if n.endswith(".deb")]
        if not debs:
            self.skipTest("this tree makes no .deb")
        # As it stands in the control file and the changelog, even where it
        # holds what packing fills in elsewhere.
        for maintainer in ("Ann Other <ann@example.net>",
                           "Ann ${Installed-Size} ${Date} <ann@example.net>"):
            with self.subTest(maintainer), self.configured(PALINDROMES_DEB_MAINTAINER=maintainer):
                status, output = self.package()
                self.assertEqual(status, 0, output)
                deb = os.path.join(self.build, debs[0])
                self.assertIn(f"\nMaintainer: {maintainer}\n", deb_control(deb))
                changelog = gzip.decompress(deb_files(deb)[DEB_FILES["changelog"]].data).decode()
                self.assertRegex(changelog, rf"\n -- {re.escape(maintainer)}  \w{{3}}, \d\d ")

    def test_a_strip_that_fails(self):
        # As strip fails on a full disk: packing reads its status, which
        # cmake --install --strip does not, and its complaint names the
        # cause.
        fake = executable(os.path.join(self.top, "strip"),
                          "#!/bin/sh\necho \"strip: $1: No space left on device\" >&2\nexit 1\n")
        with self.configured(CMAKE_STRIP=fake):
            # cmake --install --strip says nothing, as PACKAGING.md says.
            with tempfile.TemporaryDirectory() as prefix:
                run_quietly(FACTS["cmake"], "--install", self.build, "--prefix", prefix, "--strip")
                program = "palindromes.exe" if windows() else f"{FACTS['bindir']}/palindromes"
                with open(os.path.join(prefix, program), "rb") as f:
                    image = f.read()
                self.assertTrue(described(self, image).symbols, "stripped")
            program = "palindromes.exe" if windows() else f"{FACTS['bindir']}/palindromes"
            self.refused(f"pack.py: no package made: strip failed on {program}: strip: ")
            self.refused(": No space left on device")


class MultiConfig(buildtree.CloneTree, Package):
    """A generator of several configurations (Ninja Multi-Config, Visual
    Studio), with only Debug built: packing Debug packs Debug."""

    BUILT = True
    GENERATOR = ("-G", "Ninja Multi-Config")
    CONFIG = ("--config", "Debug")

    @classmethod
    def available(cls):
        return super().available() and bool(shutil.which("ninja"))

    def setUp(self):
        if not shutil.which("ninja"):
            self.skipTest("ninja is not installed (Debian: ninja-build), so there is no "
                          "Ninja Multi-Config")
        super().setUp()

    def test_packing_debug(self):
        status, output = self.package()
        self.assertEqual(status, 0, output)
        self.assertEqual(listed_packages(self.build), sorted(FACTS["packages"]["binary"]))

    def test_lines_as_they_are_printed(self):
        # Ninja holds a command's output until the command ends, but for
        # one in its console pool: packing's line that it waits for its
        # turn (the test holds the tree's lock) shows while it waits, and
        # a Ctrl-C, to the whole process group, stops it with its line.
        folder = os.path.join(self.build, ".packing")
        os.makedirs(folder, exist_ok=True)
        waiting = f"pack.py: waiting for another packing of {self.build} to end"
        with open(os.path.join(folder, "lock"), "a+b") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX)
            proc = subprocess.Popen([FACTS["cmake"], "--build", self.build, *self.CONFIG,
                                     "--target", "package"], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, env=self.environment(),
                                    start_new_session=True)
            try:
                said = b""
                while waiting.encode() not in said:
                    ready, _, _ = select.select([proc.stdout], [], [], 60)
                    piece = os.read(proc.stdout.fileno(), 4096) if ready else b""
                    self.assertTrue(piece, f"no line while packing waits: {said.decode()}")
                    said += piece
                os.killpg(proc.pid, signal.SIGINT)
                said += proc.communicate(timeout=60)[0]
            finally:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.communicate()
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn(f"pack.py: no package made: {CTRL_C}", said.decode().splitlines())
        self.assertEqual(listed_packages(self.build), [])


class Settings(buildtree.CloneTree, Package):
    """Each value, directory and file that reaches a package, as a user may
    set it: one that does not fit is refused in one line that names it and
    the rule, at configure time where it is known then; one that fits gives
    a package that is whole, and lintian-clean."""

    BUILT = True
    SHARED = True

    @property
    def DIRS(self):
        return {f"CMAKE_INSTALL_{d.upper()}": FACTS[d] for d in ("bindir", "mandir", "docdir")}

    def setUp(self):
        super().setUp()
        if windows():
            self.skipTest("these settings reach the Linux packages")

    def made_deb(self):
        """The .deb that the last packing made in the clone's build tree."""
        return os.path.join(self.build, next(n for n in listed_packages(self.build)
                                             if n.endswith(".deb")))

    def refused_at_configure(self, variable, value, said, fresh=()):
        """Configuring the clone with variable set to value stops, in the
        line "variable is said"; where fresh, in a build tree of its own,
        with the words fresh."""
        if fresh:
            with scratch() as build:
                status, output = run_capturing(*buildtree.configured_as_this(
                    self.tree, build, f"-D{variable}={value}", *fresh,
                    f"-DPython3_EXECUTABLE={FACTS['pack'][0]}"))
            self.assertEqual(status, 1, output)
        else:
            output = self.configure(1, **{variable: value})
        self.assertIn(f"{variable} is {said}", [line.strip() for line in output.split("\n")],
                      output)

    def test_values_that_do_not_fit(self):
        # (variable, value, as the line shows it); a value with a line end
        # would begin a field of its own.  What this shape passes and Debian
        # still refuses, lintian says: test_a_host_that_lintian_refuses.
        if not makes_a_deb():
            self.skipTest("these values reach the .deb, which this tree does not make")
        maintainer, revision = "PALINDROMES_DEB_MAINTAINER", "PALINDROMES_DEB_REVISION"
        cases = [
            (maintainer, "x <x@y.org>\nDepends: evil", "x <x@y.org>\\nDepends: evil"),
            (maintainer, "Jane\n Doe <jane@example.org>", "Jane\\n Doe <jane@example.org>"),
            (maintainer, "Jane Doe\t<jane@example.org>", "Jane Doe\t<jane@example.org>"),
            (maintainer, "", ""),
            (maintainer, "Jane Doe", "Jane Doe"),
            (maintainer, "<jane@example.org>", "<jane@example.org>"),
            (maintainer, "Jane Doe <jane>", "Jane Doe <jane>"),
            (maintainer, "Jane <jane@example.org> <x@y.org>", "Jane <jane@example.org> <x@y.org>"),
            (revision, "1/../../escape/x", "1/../../escape/x"),
            (revision, "", ""),
            (revision, "1 2", "1 2"),
            (revision, "1\n2", "1\\n2"),
            (revision, "1-2", "1-2"),
            (revision, "1_2", "1_2"),
        ]
        rules = {maintainer: "the maintainer is one line of the form 'Name <address>' (Debian "
                             "Policy 5.6.2)",
                 revision: "a Debian revision is one or more of A-Z, a-z, 0-9, '+', '.' and '~' "
                           "(Debian Policy 5.6.12)"}
        with self.configured():
            for variable, value, shown in cases:
                with self.subTest(variable=variable, value=value):
                    self.refused_at_configure(variable, value, f"'{shown}': {rules[variable]}")
            self.assertFalse(os.path.exists(os.path.join(self.top, "escape")), "escaped")

    def test_names_that_do_not_fit(self):
        # The system and the processor reach the name of every package.
        # CMake takes a processor from the command line only for another
        # system than its own.
        if FACTS["toolchain"]:
            self.skipTest("the toolchain file sets the system and the processor")
        rule = ("a package's name holds it, so it must be one or more of A-Z, a-z, 0-9, '_', "
                "'.', '+', '~' and '-'")
        for variable, value, other in (
                ("CMAKE_SYSTEM_PROCESSOR", "x86 64", "-DCMAKE_SYSTEM_NAME=Linux"),
                ("CMAKE_SYSTEM_PROCESSOR", "x86/64", "-DCMAKE_SYSTEM_NAME=Linux"),
                ("CMAKE_SYSTEM_NAME", "Linux:x", "-DCMAKE_SYSTEM_PROCESSOR=x86_64")):
            with self.subTest(variable=variable, value=value):
                self.refused_at_configure(variable, value, f"'{value}': {rule}", fresh=(other,))

    def test_a_program_for_another_machine(self):
        # The packages name the machine that the compiler builds for, as
        # its own search paths say: a processor or a compiler of another
        # machine, without a toolchain file, is warned of at configure, and
        # packing is refused, in one line, with no package.
        if FACTS["toolchain"]:
            self.skipTest("the toolchain file sets the compiler and its system")
        import platform

        other = "aarch64" if platform.machine() == "x86_64" else "x86_64"
        cases = [(f"-DCMAKE_SYSTEM_PROCESSOR={other}", "-DCMAKE_SYSTEM_NAME=Linux")]
        if shutil.which(f"{other}-linux-gnu-g++"):
            cases.append((f"-DCMAKE_CXX_COMPILER={other}-linux-gnu-g++",))
        for words in cases:
            with self.subTest(words), scratch() as build:
                status, output = run_capturing(*buildtree.configured_as_this(
                    self.tree, build, *words, f"-DPython3_EXECUTABLE={FACTS['pack'][0]}",
                    settings=False), env=buildtree.PLAIN)
                self.assertEqual(status, 0, output)
                line = re.search(r"the compiler builds for (\S+)-linux-gnu, and the packages would "
                                 r"name the processor '(\S+)' \(CMAKE_SYSTEM_PROCESSOR\): configure "
                                 r"with a toolchain file that sets the compiler and its system\.",
                                 " ".join(output.split()))
                self.assertTrue(line, output)
                self.assertNotEqual(line[1], line[2])
                status, output = run_capturing(FACTS["cmake"], "--build", build, "--target",
                                               "package", env=buildtree.PLAIN)
                self.assertNotEqual(status, 0, output)
                self.assertIn(line[0], output.split("\n"))
                self.assertEqual(listed_packages(build), [])

    def test_a_host_that_lintian_refuses(self):
        # The shape of Name <address> is checked at configure; whether the
        # host is one that mail reaches, lintian says, as CI runs it.
        if not makes_a_deb():
            self.skipTest("the maintainer reaches the .deb, which this tree does not make")
        with self.configured(PALINDROMES_DEB_MAINTAINER="A <a@localhost.localdomain>"):
            status, output = self.package()
            self.assertEqual(status, 0, output)
            lintian = shutil.which("lintian")
            if not lintian:
                self.skipTest("lintian is not installed (Debian: apt-get install lintian)")
            status, output = run_capturing(lintian, "--fail-on", "error,warning", self.made_deb())
            self.assertNotEqual(status, 0, output)
            self.assertIn("bogus-mail-host", output)

    def test_values_that_fit(self):
        # As dpkg, lintian and python3-debian read them.
        if not makes_a_deb():
            self.skipTest("these values reach the .deb, which this tree does not make")
        deb822, _ = buildtree.python_debian(self)
        maintainer, revision = "Jörg Ünver-Ödegaard <jörg@example.org>", "0+b1~rc.2"
        with self.configured(PALINDROMES_DEB_MAINTAINER=maintainer,
                             PALINDROMES_DEB_REVISION=revision):
            status, output = self.package()
            self.assertEqual(status, 0, output)
            deb = self.made_deb()
            self.assertIn(f"_{FACTS['version']}-{revision}_", deb)
            fields = deb822.Deb822(deb_control(deb))
            self.assertEqual((fields["Maintainer"], fields["Version"]),
                             (maintainer, f"{FACTS['version']}-{revision}"))
            linted(self, deb)

    def test_a_clang_build(self):
        # Clang is among the prerequisites: its build packs, stripped, and
        # the record names its compiler and the linker that it ran.
        if FACTS["toolchain"] or not shutil.which("clang++"):
            self.skipTest("the case is the native clang++ (see the README's prerequisites)")
        with scratch() as build:
            run_quietly(*buildtree.configured_as_this(
                self.tree, build, "-DCMAKE_CXX_COMPILER=clang++",
                f"-DPython3_EXECUTABLE={FACTS['pack'][0]}", settings=False), env=buildtree.PLAIN)
            run_quietly(FACTS["cmake"], "--build", build, env=buildtree.PLAIN)
            status, output = run_capturing(FACTS["cmake"], "--build", build, "--target", "package",
                                           env=buildtree.PLAIN)
            self.assertEqual(status, 0, output)
            self.assertEqual(listed_packages(build), sorted(FACTS["packages"]["binary"]))
            with open(os.path.join(build, FACTS["record"]), encoding="utf-8") as f:
                fields = record_fields(f.read())
            tools = dict(line.split(": ", 1) for line in fields["Build-Tools"])
        self.assertRegex(tools["compiler"], r"^(Debian )?clang version ")
        for what in ("linker", "strip", "C runtime", "C++ runtime"):
            self.assertIn(what, tools)

    def test_install_directories_that_pack(self):
        # The tarball holds the install as the directories say; the .deb
        # has Debian's layout whatever they are.
        dirs = {"CMAKE_INSTALL_BINDIR": "sbin", "CMAKE_INSTALL_MANDIR": "man",
                "CMAKE_INSTALL_DOCDIR": "share/doc/other"}
        with self.configured(**dirs):
            status, output = self.package()
            self.assertEqual(status, 0, output)
            tarball = os.path.join(self.build, FACTS["packages"]["binary"][0])
            entries, _ = tar_entries(tarball)
            top = os.path.basename(tarball)[: -len(".tar.gz")]
            self.assertEqual(sorted(files_of(entries, top)),
                             ["man/man1/palindromes.1", "sbin/palindromes",
                              "share/doc/other/LICENSE", "share/doc/other/README.md"])
            for deb in (n for n in FACTS["packages"]["binary"] if n.endswith(".deb")):
                path = os.path.join(self.build, deb)
                data = deb_files(path)
                self.assertEqual(sorted(data), sorted(DEB_FILES.values()))
                linted(self, path)

    def test_install_directories_that_do_not(self):
        # Directories that are not under the prefix: configure says so,
        # and packing refuses, and writes nothing there.
        absolute = os.path.join(self.top, "absolute", "bin")
        cases = [
            ("CMAKE_INSTALL_BINDIR", absolute),
            ("CMAKE_INSTALL_BINDIR", "../bin"),
            ("CMAKE_INSTALL_MANDIR", "share/../../man"),
            ("CMAKE_INSTALL_DOCDIR", "share/./doc"),
            # As a STRING, which CMake takes as it stands; a PATH it tidies.
            ("CMAKE_INSTALL_DOCDIR:STRING", "share//doc"),
            ("CMAKE_INSTALL_DOCDIR:STRING", "share/doc/"),
        ]
        with self.configured():
            for variable, value in cases:
                with self.subTest(variable=variable, value=value):
                    line = (f"{variable.split(':')[0]} is '{value}', and the packages hold the install under "
                            "its prefix: packing needs a path under the prefix, relative, with no "
                            "'.' or '..'")
                    output = self.configure(**{**self.DIRS, variable: value})
                    self.assertIn(line, " ".join(output.split()))
                    self.refused_packing(f"{line}.")
            self.assertFalse(os.path.exists(os.path.dirname(absolute)), "installed outside")

    def test_install_rules_that_do_not_pack(self):
        # A rule that installs outside the prefix, a link or an empty file:
        # refused in a line, with no package, never packed with ../ or
        # without the file.
        cases = [
            ("install(FILES LICENSE DESTINATION /tmp/palindromes-absolute)",
             "tmp/palindromes-absolute/LICENSE outside the prefix"),
            ('install(CODE "file(CREATE_LINK palindromes \\"\\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX}/'
             f'{FACTS["bindir"]}/link\\" SYMBOLIC)")',
             f"{FACTS['bindir']}/link, a symbolic link"),
            ('install(CODE "file(WRITE \\"\\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX}/empty\\" \\"\\")")',
             "empty, an empty file"),
        ]
        with self.edited(os.path.join("cmake", "install-rules.cmake")) as path:
            with open(path, encoding="utf-8") as f:
                rules = f.read()
            for rule, line in cases:
                with self.subTest(rule):
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(f"{rules}{rule}\n")
                    self.configure()
                    plant(earlier_packages()["binary"], self.build)
                    status, output = self.package()
                    self.assertNotEqual(status, 0, output)
                    self.assertEqual(left_of_packing(self.build), [], "a package was left")
                    self.assertIn(f"pack.py: no package made: the build installs {line}",
                                  output_lines(output))
        self.assertFalse(os.path.exists("/tmp/palindromes-absolute"), "installed outside")

    def test_a_rule_of_a_component(self):
        # Packing installs the rules that name no component: one that names
        # another would be left out, so configure says so and packing is
        # refused; wherever the rule stands, in a file that the project
        # includes or at the end of the top directory.
        line = ("the install rules name the component 'doc', and packing installs only the "
                "rules that name none, so the packages would lack what 'doc' installs: give no "
                "rule a COMPONENT")
        words = "FILES LICENSE DESTINATION share/other COMPONENT doc"
        for name, text in ((os.path.join("cmake", "install-rules.cmake"), f"install({words})"),
                           ("CMakeLists.txt", f"install({words})")):
            with self.subTest(name, rule=text), self.edited(name) as path:
                with open(path, "a", encoding="utf-8") as f:
                    f.write(f"{text}\n")
                output = self.configure()
                self.assertIn(line, " ".join(output.split()))
                self.refused_packing(f"{line}.")

    def test_a_field_of_the_control_file(self):
        # A field that Debian's binary packages hold, given in control.in,
        # stands in the .deb as dpkg and python3-debian read it.
        if not makes_a_deb():
            self.skipTest("this tree makes no .deb")
        deb822, _ = buildtree.python_debian(self)
        homepage = "https://example.org/palindromes"
        with self.edited(os.path.join("packing", "deb", "control.in")) as path:
            with open(path, encoding="utf-8") as f:
                control = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(control.replace("Description:", f"Homepage: {homepage}\nDescription:"))
            self.configure()
            status, output = self.package()
            self.assertEqual(status, 0, output)
            deb = self.made_deb()
            self.assertEqual(deb822.Deb822(deb_control(deb))["Homepage"], homepage)
            if shutil.which("dpkg-deb"):
                self.assertEqual(first_line("dpkg-deb", "--field", deb, "Homepage"), homepage)
            linted(self, deb)

    def test_a_changed_licence(self):
        # The .deb's copyright file holds LICENSE as it stands: its holder,
        # and its text, paragraphs and all.
        if not makes_a_deb():
            self.skipTest("this tree makes no .deb")
        _, copyright = buildtree.python_debian(self)
        with self.edited("LICENSE") as path:
            with open(path, encoding="utf-8") as f:
                lines = f.read().replace("\r\n", "\n").split("\n")
            lines[2] = "Copyright (c) 2027 Ann Other"
            lines[4:4] = ["A paragraph of another licence;", "in two lines.", ""]
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines))
            self.configure()
            status, output = self.package()
            self.assertEqual(status, 0, output)
            text = deb_files(self.made_deb())[DEB_FILES["copyright"]].data.decode()
        files = copyright.Copyright(text.splitlines(), strict=True).find_files_paragraph(
            "usr/bin/palindromes")
        self.assertEqual(files.copyright, "2027 Ann Other")
        self.assertEqual(files.license.text, "\n".join(lines[4:]).strip("\n"))

    def refused_packing(self, line):
        plant(earlier_packages()["binary"], self.build)
        status, output = self.package()
        self.assertNotEqual(status, 0, output)
        self.assertIn(line, output.split("\n"))
        self.assertEqual(left_of_packing(self.build), [], "a package, checksum or record was left")

    def test_texts_that_are_not_regular_files(self):
        # Configure reads the texts that the install puts: a pipe, a link
        # to /dev/zero, or a text over 1 MiB, is refused in a line, and
        # does not keep it waiting or fill memory.
        for name in ("LICENSE", "README.md"):
            for what in ("a pipe", "a link to /dev/zero", "2 MiB"):
                with self.subTest(name, what=what), self.edited(name) as path:
                    os.remove(path)
                    if what == "a pipe":
                        os.mkfifo(path)
                    elif what == "2 MiB":
                        with open(path, "wb") as f:
                            f.write(b"text\n" * ((2 << 20) // 5))
                    else:
                        os.symlink("/dev/zero", path)
                    output = self.configure(1)
                    self.assertIn(f"{name} is not a regular file of text (it is missing, empty, "
                                  "a pipe, a device or a folder, or over 1 MiB): configure reads it "
                                  "into what the install puts", " ".join(output.split()))

if __name__ == "__main__":
    buildtree.main(globals())
