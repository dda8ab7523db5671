#!/usr/bin/env python3
"""Checks of packings that end early: those that cannot be right, refused in
a line with no package; and those that fail on the way (a read-only
folder, a full disk, a signal, a hung tool, a kill), each caused from
outside, which must leave no package but whole ones.

The build's facts are read from build-facts.json, which CMake writes
beside the program.  Other arguments go to unittest.
"""

import ast
import contextlib
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest

import buildtree
from buildtree import (ENV, FACTS, clone, env_with, in_git, needs_git, run_capturing, run_quietly,
                       scratch)
from packages import (CTRL_C, KILLED, Package, commit, earlier_packages, expected_files, fake_tool,
                      interpreter_and_script, killed_at, make_packages, output_lines,
                      packing_command, packing_option, plant, repository, signals_as_default,
                      sole_packages, strace, verdicts, with_word)


class Refusals(Package):
    """Packings that cannot be right fail, with a line that says why, and
    leave nothing: not even the packages that an earlier packing left."""

    SPLIT = True

    @classmethod
    def setUpClass(cls):
        cls.earlier = earlier_packages()

    def refused(self, kind, source=None, env=None):
        with scratch() as out:
            plant(self.earlier.get(kind, {}), out)
            status, output = run_capturing(*packing_command(out, kind, source), env=env)
            self.assertNotEqual(status, 0, output)
            self.assertEqual(os.listdir(out), [], "a package or a part of one was left")
            lines = output_lines(output)
            self.assertTrue(lines[-1].startswith("pack.py: no package made: "), output)
            return " ".join(output.split())

    def test_malformed_source_date_epoch(self):
        for value in ("abc", "1700000000x", " 1700000000 ", "1" * 20, "-5", "1e9",
                      "315532799", "4294967296", "253402300800",
                      "\u0661\u0667\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0660"):
            with self.subTest(value=value):
                output = self.refused("binary", env=env_with(SOURCE_DATE_EPOCH=value))
                self.assertIn(" ".join(f"SOURCE_DATE_EPOCH is '{value}'".split()), output)

    def test_outside_git(self):
        # A tree without .git, such as an unpacked source package under a
        # directory called build, even one that stands in another git work
        # tree: no source package; binary packages take the time of
        # packing, and say so.
        with scratch() as top:
            for where in ("build",) + ("clone",) * in_git():
                tree = os.path.join(top, where, "palindromes")
                if where == "clone":
                    clone(top)
                os.makedirs(tree)
                with self.subTest(where):
                    output = self.refused("source", tree)
                    self.assertTrue(output.endswith(
                        f"pack.py: no package made: the source package is the last commit, and "
                        f"{tree} has no .git: it is not the top of a git work tree"), output)
                    env = {k: v for k, v in ENV.items() if k != "SOURCE_DATE_EPOCH"}
                    with scratch() as out:
                        made = make_packages(out, "binary", tree, env=env)
                        self.check_package(made)
                    self.assertIn("so the packages take the time of packing",
                                  " ".join(made.output.split()))

    def test_git_cannot_read_the_tree(self):
        # A .git that git cannot use (here one that points nowhere; for
        # another user's clone, git's "dubious ownership") is git's error,
        # here in git's own words in the C locale.
        with scratch() as tree:
            with open(os.path.join(tree, ".git"), "w") as f:
                f.write("gitdir: /nonexistent/.git\n")
            for kind in ("source", "binary"):
                with self.subTest(kind):
                    output = self.refused(kind, tree, env=env_with(LC_ALL="C", LANGUAGE=""))
                    self.assertIn("fatal: not a git repository", output)

    def test_a_tracked_symbolic_link(self):
        needs_git(self)
        with scratch() as top:
            tree = clone(top)
            os.symlink("main.cpp", os.path.join(tree, "link"))
            run_quietly("git", "-C", tree, "add", "link")
            commit(tree, "link")
            output = self.refused("source", tree)
            self.assertIn("'link' is a blob of mode 120000, not a plain file", output)

    def test_a_name_that_cannot_be_cleared(self):
        # A directory under the first package's name: that package is not
        # made, and no earlier package stands under any other name.
        names = FACTS["packages"]["binary"]
        with scratch() as out:
            plant(self.earlier["binary"], out)
            os.remove(os.path.join(out, names[0]))
            os.makedirs(os.path.join(out, names[0], "inside"))
            status, output = run_capturing(*packing_command(out, "binary"))
            self.assertEqual(status, 1, output)
            self.assertIn(f"pack.py: {names[0]} not made: a directory stands under its name",
                          output_lines(output))
            for name in names[1:]:
                with open(os.path.join(out, name), "rb") as f:
                    self.assertTrue(f.read() == self.earlier["binary"][name],
                                    f"{name} is not whole")
            self.assertEqual(sorted(os.listdir(out)),
                             sorted([names[0], *expected_files("binary", names[1:])]))

    def test_a_file_that_the_install_lacks(self):
        # Every package needs each file that the build names: here a
        # manual page that it does not install.
        missing = "manual=share/man/man1/missing.1"
        with scratch() as out:
            plant(self.earlier["binary"], out)
            status, output = run_capturing(*packing_command(out, "binary"), f"--installed={missing}")
            self.assertEqual((status, os.listdir(out)), (1, []), output)
        self.assertEqual(verdicts(output), ["pack.py: no package made: the build installs no "
                                            f"manual at {missing.split('=')[1]}"])

    def test_a_record_value_of_two_lines(self):
        # A line end of any kind would begin another field of the record:
        # the packages are made, the record is not.  (the option, its
        # value, the field, and the value as the line shows it)
        zeros = "0" * 40
        for option, value, field, shown in (
                ("--name", "palindromes\nCommit: evil", "Source", "'palindromes\\nCommit: evil'"),
                ("--name", "palindromes\u2028Commit: evil", "Source",
                 "'palindromes\\u2028Commit: evil'"),
                ("--name", "palindromes\x85Commit: evil", "Source", "'palindromes\\x85Commit: evil'"),
                ("--flag", f"CMAKE_CXX_FLAGS=-O2\nCommit: {zeros}", "Build-Flags",
                 f"'CMAKE_CXX_FLAGS: -O2\\nCommit: {zeros}'"),
                ("--config", "Release\x85Commit: evil", "Build-Configuration",
                 "'Release\\x85Commit: evil'")):
            with self.subTest(option=option, value=value), scratch() as out:
                status, output = run_capturing(*packing_command(out, "binary"), f"{option}={value}")
                self.assertEqual(status, 1, output)
                self.assertEqual(sorted(os.listdir(out)),
                                 sorted(expected_files("binary", FACTS["packages"]["binary"])))
                self.assertEqual(verdicts(output)[-1],
                                 f"pack.py: {FACTS['record']} not made: the record's {field} would "
                                 f"be {shown}, which is not one line")

    def test_release_files_that_cannot_be(self):
        # An unpacked tree whose .release and .sha256sums packing cannot
        # take: each refused in one line, with no wait on a pipe.
        release = f"Commit: {'0' * 40}\nCommit-Time: 1700000000\n"
        listed = "0" * 64 + "  {}\n"
        holds = "{tree} holds no .release and .sha256sums as a source package does"
        regular = "and a source package holds .release and .sha256sums as regular files"
        cases = [
            ("names ../outside", release, listed.format("../outside"),
             ".sha256sums names '../outside', which is not a path in the tree"),
            ("names an absolute path", release, listed.format("/etc/passwd"),
             ".sha256sums names '/etc/passwd', which is not a path in the tree"),
            ("not a release file", "Commit: x\n", listed.format("a"), holds),
            ("not UTF-8", b"Commit: \xff\n", listed.format("a"), holds),
            ("not sha256sum's form", release, "0" * 64 + " a\n", holds),
            ("a pipe", None, listed.format("a"), "{tree}/.release is not a regular file, " + regular),
            ("no list", release, None, "{tree}/.sha256sums is missing, " + regular),
        ]
        for what, text, sums, line in cases:
            with self.subTest(what), scratch() as tree:
                if text is None:
                    os.mkfifo(os.path.join(tree, ".release"))
                for name, data in ((".release", text), (".sha256sums", sums)):
                    if data is not None:
                        with open(os.path.join(tree, name), "wb") as f:
                            f.write(data if isinstance(data, bytes) else data.encode())
                output = self.refused("binary", tree)
                self.assertTrue(output.endswith(
                    f"pack.py: no package made: {line.format(tree=tree)}"), output)

    def test_tracked_release_files(self):
        # The source package adds .release and .sha256sums; one in the
        # commit, a file or a folder, would be replaced without a word, or
        # would give a tar that cannot be unpacked.
        needs_git(self)
        for name in (".release", ".sha256sums", ".release/notes.txt"):
            with self.subTest(name), scratch() as top:
                tree = repository(top, "tracked", {"file.txt": b"a\n", name: b"mine\n"})
                output = self.refused("source", tree)
                self.assertTrue(output.endswith(
                    f"pack.py: no package made: '{name}' stands where the source package puts "
                    "its .release and .sha256sums"), output)

    def test_names_that_the_release_file_cannot_hold(self):
        # An unpacked tree reads .sha256sums as UTF-8 lines of paths in the
        # tree: a commit with another name gives no source package.
        needs_git(self)
        for name, shown in (("doc/a\\b.txt", "doc/a\\b.txt"), ("a\tb.txt", "a\\tb.txt"),
                            ("a\nb.txt", "a\\nb.txt"), (os.fsdecode(b"caf\xe9.txt"), "caf\\xe9.txt")):
            with self.subTest(shown), scratch() as top:
                tree = repository(top, "names", {"file.txt": b"a\n", name: b"b\n"})
                output = self.refused("source", tree)
                self.assertTrue(output.endswith(
                    f"pack.py: no package made: '{shown}' cannot stand in .sha256sums, as an "
                    "unpacked tree reads it: a name there is UTF-8, with no control character "
                    "(a tab or a line end) and no backslash"), output)

    def test_pack_py_parses_as_python_3_7(self):
        # So that an old Python reaches the check of its version.
        _, script, _ = interpreter_and_script()
        with open(script, encoding="utf-8") as f:
            ast.parse(f.read(), feature_version=(3, 7))

    def test_an_old_python_at_packing_time(self):
        if os.name != "posix":
            self.skipTest("the fake Python is a shell script")
        with scratch() as folder:
            old = buildtree.fake_python(folder, (3, 7, 16))
            argv = [old, *packing_command(folder, "binary")[1:]]
            status, output = run_capturing(*argv)
        self.assertEqual((status, output), (1, f"pack.py: packing needs Python 3.8 or later, and "
                                              f"{sys.executable} is 3.7.16\n"))


class Streams(unittest.TestCase):
    """Whatever standard output and standard error are, a closed pipe (as
    under | head -1), a full disk or closed, the packages on disk and the
    status agree: a line that cannot be shown is no package not made."""

    # How a stream can fail: in the child, the descriptor that stream_kinds
    # gives it.
    KINDS = ("a closed pipe", "/dev/full", "closed")

    @contextlib.contextmanager
    def stream(self, kind):
        """What to give the child as the stream, and what it must do before
        it runs (close it)."""
        if kind == "a closed pipe":
            read, write = os.pipe()
            os.close(read)
            try:
                yield write, None
            finally:
                os.close(write)
        elif kind == "/dev/full":
            if not os.path.exists("/dev/full"):
                self.skipTest("there is no /dev/full")
            with open("/dev/full", "wb") as full:
                yield full.fileno(), None
        else:
            yield subprocess.DEVNULL, "close"

    def test_streams(self):
        # (the stream, how it fails, whether the packing is refused).
        for name in ("stdout", "stderr"):
            for kind in self.KINDS:
                for refused in (False, True):
                    with self.subTest(name, kind=kind, refused=refused), scratch() as out, \
                            tempfile.TemporaryFile() as other, self.stream(kind) as (fd, then):
                        descriptor = 1 if name == "stdout" else 2
                        streams = {"stdout": other, "stderr": other, name: fd}

                        def before():
                            signals_as_default()
                            if then == "close":
                                os.close(descriptor)

                        env = env_with(SOURCE_DATE_EPOCH="x") if refused else ENV
                        proc = subprocess.run(packing_command(out, "binary"), env=env,
                                              preexec_fn=before, timeout=300, **streams)
                        other.seek(0)
                        said = other.read().decode(errors="replace")
                        if refused:
                            self.assertEqual((proc.returncode, os.listdir(out)), (1, []), said)
                        else:
                            self.assertEqual(proc.returncode, 0, said)
                            sole_packages(out, "binary")
                            self.check_checksums(out)
                        self.assertNotIn("Traceback", said)
                        self.assertNotIn("Exception ignored", said)
                        # What the other stream says.
                        lines = verdicts(said)
                        if name == "stdout" and refused:
                            self.assertEqual(len(lines), 1, said)
                            self.assertRegex(lines[0], r"^pack\.py: no package made: "
                                             r"SOURCE_DATE_EPOCH is 'x'")
                        elif name == "stdout":
                            self.assertEqual(lines, [], said)
                        elif not refused:
                            made = [*FACTS["packages"]["binary"], FACTS["record"]]
                            self.assertEqual(lines, [f"pack.py: packed {os.path.join(out, n)}"
                                                     for n in made])

    def check_checksums(self, out):
        for name in FACTS["packages"]["binary"]:
            with open(os.path.join(out, name), "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            with open(os.path.join(out, name + ".sha256"), encoding="utf-8") as f:
                self.assertEqual(f.read(), f"{digest}  {name}\n")


class Failures(unittest.TestCase):
    """A packing that fails as it writes, or that a signal stops, leaves no
    package under its name but a whole one, beside its checksum, and lines
    that say what the disk holds; a tool that hangs is no wait; and each
    file is synced before it is renamed to its name.  Each fault comes from
    outside: a read-only folder, a full disk, a signal that a tool on the
    way sends, a tool that hangs, a kill that strace sends."""

    @classmethod
    def setUpClass(cls):
        cls.earlier = earlier_packages()

    def setUp(self):
        if os.name != "posix":
            self.skipTest("the faults are sent as POSIX signals")

    def pack(self, out, argv=None, env=None):
        """Pack into out, where the earlier packages stand, with the packing
        command argv."""
        plant(self.earlier["binary"], out)
        return run_capturing(*(argv or packing_command(out, "binary")), env=env,
                             preexec_fn=signals_as_default)

    @contextlib.contextmanager
    def mounted(self, options):
        """A folder that is a tmpfs of its own, mounted with options; where
        this user cannot mount one, the test is skipped."""
        with scratch() as folder:
            proc = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder],
                                  capture_output=True, text=True)
            if proc.returncode != 0:
                self.skipTest(f"this user cannot mount a tmpfs here: {proc.stderr.strip()}")
            try:
                yield folder
            finally:
                subprocess.run(["umount", folder], check=True)

    def check_none_made(self, out, output, why, kind="binary"):
        """No package, checksum or record stands in out, and each line gives
        why (a piece of it)."""
        self.assertEqual(os.listdir(out), [], "a package or a part of one was left")
        lines = verdicts(output)
        if kind == "source":
            self.assertEqual(len(lines), 1, output)
            self.assertTrue(lines[0].startswith("pack.py: no package made: "), output)
            self.assertIn(why, lines[0])
            return
        *packages, last = lines
        self.assertEqual(len(packages), len(FACTS["packages"]["binary"]), output)
        for line in packages:
            self.assertIn(why, line)
        self.assertEqual(last, f"pack.py: {FACTS['record']} not made: not every package was made")

    def test_a_read_only_folder(self):
        # For root, whom no mode stops, a read-only tmpfs.
        root = os.geteuid() == 0
        for kind in ("binary",) + ("source",) * in_git():
            with self.subTest(kind), self.mounted("ro,size=1m") if root else scratch() as out:
                if not root:
                    os.chmod(out, 0o555)
                try:
                    status, output = run_capturing(*packing_command(out, kind))
                finally:
                    if not root:
                        os.chmod(out, 0o755)
                self.assertEqual(status, 1, output)
                self.check_none_made(out, output, "Read-only file system" if root
                                     else "Permission denied", kind)

    def test_a_full_disk(self):
        # Room for less than half of the smallest package: each is written
        # beside its name, and the part is removed when the write fails.
        for kind in ("binary",) + ("source",) * in_git():
            smallest = min(len(self.earlier[kind][name]) for name in FACTS["packages"][kind])
            with self.subTest(kind), \
                    self.mounted(f"size={smallest // 2 // 4096 * 4096 or 4096}") as out:
                status, output = run_capturing(*packing_command(out, kind))
                self.assertEqual(status, 1, output)
                self.check_none_made(out, output, "No space left on device", kind)

    def test_room_for_one_copy(self):
        # Each package is written once beside its name and renamed, never
        # copied: room for one copy and a half of it is enough.
        name = FACTS["packages"]["binary"][0]
        room = (len(self.earlier["binary"][name]) * 3 // 2 + 4095) // 4096 * 4096
        with self.mounted(f"size={room}") as out:
            status, output = run_capturing(*FACTS["pack"], "binary",
                                           f"--output={os.path.join(out, name)}")
            self.assertEqual(status, 0, output)
            with open(os.path.join(out, name), "rb") as f:
                self.assertTrue(f.read() == self.earlier["binary"][name], f"{name} is not whole")

    def test_ctrl_c(self):
        # A Ctrl-C (SIGINT) as strip runs, before any package is made, makes
        # none: the earlier packages are gone, and one line says why.
        with scratch() as out, tempfile.TemporaryDirectory() as bin:
            strip = fake_tool(bin, "strip", "kill -INT $PPID", real=packing_option("strip"))
            status, output = self.pack(out, with_word(packing_command(out, "binary"),
                                                      "--tool=strip=", strip))
            self.assertEqual((status, os.listdir(out)), (1, []), output)
            self.assertEqual(verdicts(output), [f"pack.py: no package made: {CTRL_C}"])

    def test_ctrl_c_once_the_packages_stand(self):
        # As the record is made (it asks the compiler its version): every
        # package stands whole, with its checksum, the record does not,
        # and the lines say so.
        names = FACTS["packages"]["binary"]
        with scratch() as out, tempfile.TemporaryDirectory() as bin:
            compiler = fake_tool(bin, "c++", "kill -INT $PPID", real=packing_option("compiler"))
            status, output = self.pack(out, with_word(packing_command(out, "binary"),
                                                      "--tool=compiler=", compiler))
            self.assertEqual(status, 1, output)
            self.assertEqual(verdicts(output), [
                *(f"pack.py: packed {os.path.join(out, name)}" for name in names),
                f"pack.py: {FACTS['record']} not made: {CTRL_C}"])
            self.assertEqual(sorted(os.listdir(out)), sorted(expected_files("binary", names)))
            for name in names:
                with open(os.path.join(out, name), "rb") as f:
                    data = f.read()
                self.assertTrue(data == self.earlier["binary"][name], f"{name} is not whole")
                with open(os.path.join(out, name + ".sha256"), encoding="utf-8") as f:
                    self.assertEqual(f.read(), f"{hashlib.sha256(data).hexdigest()}  {name}\n")

    def test_a_tool_that_hangs(self):
        # A Ctrl-C while the install hangs stops the packing at once: the
        # install is killed, not waited for.
        with scratch() as out, tempfile.TemporaryDirectory() as bin:
            cmake = fake_tool(bin, "cmake", "kill -INT $PPID\nexec sleep 600",
                              real=packing_option("cmake"))
            argv = with_word(packing_command(out, "binary"), "--cmake=", cmake)
            plant(self.earlier["binary"], out)
            proc = subprocess.run(argv, capture_output=True, env=ENV, timeout=60,
                                  preexec_fn=signals_as_default)
            output = (proc.stdout + proc.stderr).decode()
            self.assertEqual((proc.returncode, os.listdir(out)), (1, []), output)
            self.assertEqual(verdicts(output), [f"pack.py: no package made: {CTRL_C}"])

    def test_synced_before_it_is_renamed(self):
        # Each package, checksum and record is written beside its name and
        # synced (fsync) before it is renamed there, as strace sees it.
        # A plain folder, whose name strace writes as it stands.
        tool = strace(self)
        with tempfile.TemporaryDirectory() as out, tempfile.TemporaryDirectory() as logs:
            log = os.path.join(logs, "trace")
            status, output = run_capturing(tool, "-f", "-y", "-qq", "-o", log, "-e",
                                           "trace=fsync,fdatasync,rename,renameat,renameat2",
                                           *packing_command(out, "binary"))
            self.assertEqual(status, 0, output)
            with open(log, encoding="utf-8", errors="replace") as f:
                calls = f.read()
        synced, renamed = set(), []
        for found in re.finditer(r'f(?:data)?sync\(\d+<([^>]*)>\)\s+= 0|'
                                 r'rename(?:at2?)?\(.*?"([^"]*)", .*?"([^"]*)"', calls):
            if found[1]:
                synced.add(found[1])
            elif found[3].startswith(out):
                renamed.append(os.path.basename(found[3]))
                self.assertIn(found[2], synced, f"{found[3]} renamed before it was synced")
        self.assertEqual(sorted(renamed), sorted(expected_files("binary")))

    def check_checksums_name_packages(self, out):
        """Each checksum in out names a package that stands there, with
        that digest."""
        for name in os.listdir(out):
            if name.endswith(".sha256"):
                with open(os.path.join(out, name[: -len(".sha256")]), "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    self.assertEqual(f.read().split()[0], digest, f"{name} names no package")

    def test_a_kill_as_the_names_are_cleared(self):
        # strace kills the packing between its first two removals of the
        # earlier packing's files: each checksum goes before its package,
        # so that no checksum is left without the package it names.
        with scratch() as out:
            status, output = self.pack(out, killed_at(self, "unlink:when=2",
                                                      packing_command(out, "binary")))
            self.assertIn(status, KILLED, output)
            self.assertLess(len(os.listdir(out)), len(self.earlier["binary"]),
                            "nothing was removed")
            self.check_checksums_name_packages(out)

    def test_a_kill_between_a_package_and_its_checksum(self):
        # strace kills the packing at its second rename, of its first
        # package's checksum: each package is renamed to its name before
        # its checksum, so that the package stands whole, and no checksum
        # without it.
        with scratch() as out:
            status, output = self.pack(out, killed_at(self, "rename,renameat,renameat2:when=2",
                                                      packing_command(out, "binary")))
            self.assertIn(status, KILLED, output)
            first = FACTS["packages"]["binary"][0]
            self.assertIn(first, os.listdir(out), "the first package is not renamed first")
            with open(os.path.join(out, first), "rb") as f:
                self.assertTrue(f.read() == self.earlier["binary"][first], f"{first} is not whole")
            self.check_checksums_name_packages(out)

    def test_a_kill_as_the_first_package_is_synced(self):
        # strace kills the packing as it syncs its first package: a part
        # file beside that package's name, and nothing under any name;
        # the next packing removes the part, and makes every package.
        with scratch() as out:
            status, output = self.pack(out, killed_at(self, "fsync:when=1",
                                                      packing_command(out, "binary")))
            self.assertIn(status, KILLED, output)
            first = FACTS["packages"]["binary"][0]
            self.assertEqual(os.listdir(out), [f".{first}.part"], output)
            status, output = run_capturing(*packing_command(out, "binary"))
            self.assertEqual(status, 0, output)
            sole_packages(out, "binary")


if __name__ == "__main__":
    buildtree.main(globals())
