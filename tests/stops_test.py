#!/usr/bin/env python3
"""Checks of packings that end early: those that cannot be right, refused in
a line with no package; and those that fail on the way (a short write, a
full disk, a signal, a kill), which must leave no package but whole ones.

The build's facts are read from build-facts.json, which CMake writes
beside the program.  Other arguments go to unittest.
"""

import ast
import contextlib
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import buildtree
from buildtree import (ENV, FACTS, clone, env_with, in_git, needs_git, run_capturing, run_quietly,
                       scratch)
from packages import (Package, commit, earlier_packages, expected_files, faulty_command,
                      interpreter_and_script, make_packages, output_lines, packing_command, plant,
                      repository, signals_as_default, sole_packages, verdicts)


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
        lines = [f"pack.py: {name} not made: the build installs no manual at "
                 f"{missing.split('=')[1]}" for name in FACTS["packages"]["binary"]]
        lines.append(f"pack.py: {FACTS['record']} not made: not every package was made")
        self.assertEqual(verdicts(output), lines)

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
                 f"'CMAKE_CXX_FLAGS: -O2\\nCommit: {zeros}'")):
            with self.subTest(option=option, value=value), scratch() as out:
                status, output = run_capturing(*packing_command(out, "binary"), f"{option}={value}")
                self.assertEqual(status, 1, output)
                self.assertEqual(sorted(os.listdir(out)),
                                 sorted(expected_files("binary", FACTS["packages"]["binary"])))
                self.assertEqual(verdicts(output)[-1],
                                 f"pack.py: {FACTS['record']} not made: the record's {field} would "
                                 f"be {shown}, which is not one line")

    def test_a_release_file_that_cannot_be(self):
        # An unpacked tree whose .release packing cannot take: each refused
        # in one line, with no wait on a pipe.
        listed = "Files:\n 100644 " + "0" * 40 + " {}\n"
        cases = [
            ("names ../outside", f"Commit: {'0' * 40}\nCommit-Time: 1700000000\n"
             + listed.format("../outside"), "names '../outside', which is not a path in the tree"),
            ("names an absolute path", f"Commit: {'0' * 40}\nCommit-Time: 1700000000\n"
             + listed.format("/etc/passwd"), "names '/etc/passwd', which is not a path in the tree"),
            ("not a release file", "Commit: x\n", "is not the release file that a source package "
             "holds"),
            ("not UTF-8", b"Commit: \xff\n", "is not the release file that a source package holds"),
            ("a pipe", None, "is not a regular file, as the release file of a source package is"),
        ]
        for what, text, reason in cases:
            with self.subTest(what), scratch() as tree:
                path = os.path.join(tree, ".release")
                if text is None:
                    os.mkfifo(path)
                else:
                    with open(path, "wb") as f:
                        f.write(text if isinstance(text, bytes) else text.encode())
                output = self.refused("binary", tree)
                self.assertTrue(output.endswith(f"pack.py: no package made: {path} {reason}"), output)

    def test_a_tracked_release_file(self):
        # The source package adds .release; one in the commit would be
        # replaced without a word.
        needs_git(self)
        with scratch() as top:
            tree = repository(top, "tracked", {"file.txt": b"a\n", ".release": b"mine\n"})
            output = self.refused("source", tree)
            self.assertTrue(output.endswith("pack.py: no package made: '.release' cannot stand in "
                                          "the release file that names the files"), output)

    def test_names_that_the_release_file_cannot_hold(self):
        # An unpacked tree reads .release as UTF-8 lines of paths in the
        # tree: a commit with another name gives no source package.
        needs_git(self)
        for name, shown in (("doc/a\\b.txt", "doc/a\\b.txt"), ("a\tb.txt", "a\\tb.txt"),
                            ("a\nb.txt", "a\\nb.txt"), (os.fsdecode(b"caf\xe9.txt"), "caf\\xe9.txt")):
            with self.subTest(shown), scratch() as top:
                tree = repository(top, "names", {"file.txt": b"a\n", name: b"b\n"})
                output = self.refused("source", tree)
                self.assertTrue(output.endswith(
                    f"pack.py: no package made: '{shown}' cannot stand in the release file that "
                    "names the files, as an unpacked tree reads it: a name there is UTF-8, with no "
                    "control character (a tab or a line end) and no backslash"), output)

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
    """A packing that fails as it writes leaves no package under the final
    name; a signal stops the whole packing; a kill leaves at most a part,
    under a name of its own, which the next packing removes."""

    @classmethod
    def setUpClass(cls):
        cls.earlier = earlier_packages()

    def setUp(self):
        if os.name != "posix":
            self.skipTest("the faults are sent as POSIX signals")

    def faulty(self, fault, out, env=None):
        plant(self.earlier["binary"], out)
        return run_capturing(*faulty_command(fault, packing_command(out, "binary")), env=env,
                       preexec_fn=signals_as_default)

    def test_faulty_writes(self):
        for fault, line in (
            ("short", "does not hold what was written"),
            ("full", "No space left on device"),
        ):
            with self.subTest(fault), scratch() as out:
                status, output = self.faulty(fault, out)
                self.assertEqual(status, 1, output)
                *packages, last = verdicts(output)
                self.assertEqual(len(packages), len(FACTS["packages"]["binary"]), output)
                for verdict in packages:
                    self.assertIn(line, verdict)
                self.assertEqual(last, f"pack.py: {FACTS['record']} not made: not every "
                                       "package was made")
                self.assertEqual(os.listdir(out), [], "a package or a part of one was left")

    def test_signals(self):
        # A signal while the first package is written makes no package at
        # all: not that one, nor any after it.
        for name in ("SIGTERM", "SIGHUP", "SIGINT"):
            with self.subTest(name):
                self.stopped(name, getattr(signal, name))

    def stopped(self, fault, number):
        """Pack with the fault, which stops the packing by signal number:
        one line says so, and no package or part of one is left; what the
        packing output."""
        with scratch() as out:
            status, output = self.faulty(fault, out)
            self.assertEqual((status, os.listdir(out)), (1, []), output)
        self.assertEqual(verdicts(output), [
            f"pack.py: no package made: stopped by signal {number} ({signal.Signals(number).name})"])
        return output

    def test_a_signal_as_a_part_file_is_made(self):
        # Between the part file's making and the step that removes it, a
        # signal must wait: else the part file stays.  And a second
        # signal, as the first one's stop removes the part files, cuts
        # that short.
        for fault in ("opened", "twice"):
            with self.subTest(fault):
                self.stopped(fault, signal.SIGTERM)

    def test_a_signal_as_a_command_runs(self):
        # Acting inside subprocess, a stop could leave its lock on the
        # child taken, and the wait for the child as the stop unwinds
        # would never end: it acts once the command has ended.
        self.assertIn("the command ran", self.stopped("command", signal.SIGTERM))

    def test_a_signal_in_a_finaliser(self):
        # Python drops the stop that the handler raises in a finaliser (a
        # Popen's, say), here as the first package is made: the packing
        # still stops, at the next step, with nothing else to say.
        self.assertNotIn("Exception ignored", self.stopped("finaliser", signal.SIGTERM))

    def test_a_signal_in_the_first_instant(self):
        # Held until every name is cleared: then no earlier package,
        # checksum or record stands beside the line.
        self.stopped("early", signal.SIGINT)

    def test_a_signal_just_after_a_rename(self):
        names = FACTS["packages"]["binary"]
        with scratch() as out:
            status, output = self.faulty("renamed", out)
            self.assertEqual(status, 1, output)
            first = os.path.join(out, names[0])
            lines = [f"pack.py: packed {first}"]
            lines += [f"pack.py: {name} not made: stopped by signal {signal.SIGTERM} (SIGTERM)"
                      for name in [*names[1:], FACTS["record"]]]
            self.assertEqual(verdicts(output), lines)
            self.assertEqual(sorted(os.listdir(out)), expected_files("binary", names[:1]))
            with open(first, "rb") as f:
                self.assertTrue(f.read() == self.earlier["binary"][names[0]], "not whole")

    def test_a_checksum_that_cannot_be_renamed(self):
        # The package was renamed first: it must not stand without its
        # checksum, nor be called not made while it stands.
        with scratch() as out:
            status, output = self.faulty("checksum", out)
            self.assertEqual((status, os.listdir(out)), (1, []), output)
        self.assertEqual(verdicts(output), [
            *(f"pack.py: {name} not made: [Errno 5] Input/output error"
              for name in FACTS["packages"]["binary"]),
            f"pack.py: {FACTS['record']} not made: not every package was made"])


if __name__ == "__main__":
    buildtree.main(globals())
