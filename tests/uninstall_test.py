#!/usr/bin/env python3
"""Checks of cmake/uninstall.py, which removes what the last cmake --install
of a build tree installed, as its install_manifest.txt lists it, byte for
byte, under DESTDIR as the install was: under prefixes that a list or a
glob would misread, with the user's own files planted beside the install,
which must stay; and the installs and lists that it refuses, removing
nothing.

The build's facts are read from build-facts.json, which CMake writes
beside the program.  Other arguments go to unittest.
"""

import concurrent.futures
import contextlib
import os
import shutil
import sys

import buildtree
from buildtree import FACTS, env_with, run_capturing, run_quietly, scratch, windows
from packages import every_file

# A file of the user's, planted beside the install.
MINE = b"the user's own\n"


class Uninstall(buildtree.CloneTree):
    """Each install and uninstall of the clone's build tree, into a scratch
    folder whose name holds brackets, blanks and a letter not ASCII."""

    BUILT = True
    SHARED = True

    # (what, the prefix's name, where a reader that split the list at the
    # odd byte or took the path as a glob would remove files instead, and
    # whether the user keeps a file of their own in the project's folder).
    PREFIXES = [
        ("blanks, brackets and a letter not ASCII", b"pre fix [x] \xc3\xbc", [b"pre"], True),
        ("a byte that is not UTF-8", b"caf\xe9", [b"caf", b""], False),
        ("a glob's brackets", b"x[ab]", [b"xa", b"xb"], True),
        ("a star and an open bracket", b"s*[t", [b"s", b"sx[t"], False),
    ]

    @property
    def uninstall(self):
        return os.path.join(FACTS["source"], "cmake", "uninstall.py")

    def install(self, root, prefix, destdir):
        """Install the clone's build under root: at root/prefix, or with
        root as DESTDIR and /prefix; the paths installed, relative to the
        prefix, as the list names them."""
        env = env_with(DESTDIR=os.fsdecode(root)) if destdir else None
        where = b"/" + prefix if destdir else os.path.join(root, prefix)
        run_quietly(FACTS["cmake"], "--install", self.build, "--prefix", os.fsdecode(where),
                    env=env)
        with open(os.path.join(self.build, "install_manifest.txt"), "rb") as f:
            listed = f.read().split(b"\n")
        self.assertTrue(all(path.startswith(where + b"/") for path in listed), listed)
        return [path[len(where) + 1:] for path in listed]

    def run_uninstall(self, destdir=None, build=None, **options):
        """Run uninstall.py on the build tree (the clone's): its status and
        what it wrote."""
        env = env_with(DESTDIR=os.fsdecode(destdir)) if destdir else None
        return run_capturing(sys.executable, self.uninstall, build or self.build, env=env,
                             **options)

    @staticmethod
    def plant(path, data=MINE):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def check_kept(self, planted):
        for path in planted:
            with open(path, "rb") as f:
                self.assertEqual(f.read(), MINE, f"{path!r}, the user's, was changed")

    def project_folder(self, files):
        """The folder of the project's name that holds installed files, if
        any, relative to the prefix."""
        folders = {os.path.dirname(p) for p in files}
        return next((f for f in folders if os.path.basename(f) == b"palindromes"), None)

    def test_prefixes(self):
        # Each file that the install listed is removed, and the project's
        # folder where it is empty; the user's files beside, and those
        # that a misreading would take, stay.
        for what, name, decoys, notes in self.PREFIXES:
            for destdir in (False, True):
                with self.subTest(what, destdir=destdir), scratch() as top:
                    root = os.fsencode(os.path.join(top, "root"))
                    files = self.install(root, name, destdir)
                    prefix = os.path.join(root, name)
                    planted = [self.plant(os.path.join(root, decoy, path))
                               for decoy in decoys for path in files]
                    planted.append(self.plant(os.path.join(prefix, b"mine")))
                    folder = self.project_folder(files)
                    if notes and folder:
                        planted.append(self.plant(os.path.join(prefix, folder, b"NOTES")))
                    status, output = self.run_uninstall(root if destdir else None)
                    self.assertEqual(status, 0, output)
                    self.assertEqual([p for p in files if os.path.lexists(os.path.join(prefix, p))],
                                     [], "files left behind")
                    self.check_kept(planted)
                    lines = output.splitlines()
                    self.assertEqual(sum(line.startswith("-- Removed: ") for line in lines),
                                     len(files) + bool(folder and not notes), output)
                    if folder:
                        self.assertEqual(os.path.isdir(os.path.join(prefix, folder)), notes,
                                         "the project's folder")
                        self.assertEqual(any(line.startswith("-- Kept: ") for line in lines),
                                         notes, output)

    def test_a_link_in_the_path(self):
        # As /bin is a link to /usr/bin on a merged /usr: what the list names
        # through the link goes, the link and the user's files stay.
        for destdir in (False, True):
            with self.subTest(destdir=destdir), scratch() as top:
                root = os.fsencode(os.path.join(top, "root"))
                os.makedirs(os.path.join(root, b"usr"))
                os.symlink(b"usr", os.path.join(root, b"link"))
                files = self.install(root, b"link", destdir)
                mine = self.plant(os.path.join(root, b"usr", b"mine"))
                status, output = self.run_uninstall(root if destdir else None)
                self.assertEqual(status, 0, output)
                self.assertEqual([p for p in files if os.path.lexists(os.path.join(root, b"usr", p))],
                                 [], "files left behind")
                self.assertTrue(os.path.islink(os.path.join(root, b"link")), "the link was removed")
                self.check_kept([mine])

    def test_an_edited_file(self):
        # A file that the install put there goes, edited or not: the list
        # names its path, not its bytes.
        with scratch() as top:
            root = os.fsencode(top)
            files = self.install(root, b"prefix", False)
            edited = os.path.join(root, b"prefix", files[-1])
            with open(edited, "ab") as f:
                f.write(b"the user's note\n")
            status, output = self.run_uninstall()
            self.assertEqual(status, 0, output)
            self.assertFalse(os.path.lexists(edited), "the edited file stayed")
            self.assertIn(f"-- Removed: {os.fsdecode(edited)}", output.splitlines())

    def test_nothing_there(self):
        # A second uninstall, or one without the DESTDIR of the install:
        # one line that says so and why, and the status 1.
        with scratch() as top:
            root = os.fsencode(os.path.join(top, "root"))
            files = self.install(root, b"prefix", True)
            status, output = self.run_uninstall()
            self.assertEqual(status, 1, output)
            self.assertEqual(output, f"uninstall.py: none of the {len(files)} files that "
                             f"{self.build}/install_manifest.txt lists is there, with no DESTDIR: "
                             "they are removed already, or they were installed under another "
                             "DESTDIR\n")
            self.assertTrue(all(os.path.exists(os.path.join(root, b"prefix", p)) for p in files))
            status, output = self.run_uninstall(root)
            self.assertEqual(status, 0, output)
            status, output = self.run_uninstall(root)
            self.assertEqual(status, 1, output)
            self.assertIn(f"under DESTDIR '{os.fsdecode(root)}'", output)
            self.assertEqual(len(output.splitlines()), 1, output)

    def test_what_it_refuses(self):
        # Before it removes anything: a list with no file, none, one that
        # is no list of absolute paths (as one of an install to a prefix
        # with ';' would be), and a listed path that is now a directory.
        with scratch() as top, scratch() as build:
            kept = [self.plant(os.path.join(top, name)) for name in ("a", "b")]
            listed = os.path.join(build, "install_manifest.txt")
            cases = [
                ("no list", None, f"there is no {listed}: nothing was installed from this build "
                 "tree, or the list of what was is gone"),
                ("an empty list", b"", f"{listed} lists no file"),
                ("a path that is not absolute", b"\n".join([os.fsencode(kept[0]), b"t/bin/x"]),
                 f"{listed} lists 't/bin/x', which is not an absolute path, so it is no list "
                 "that cmake --install wrote whole; nothing is removed"),
                ("a directory", b"\n".join([os.fsencode(kept[0]), os.fsencode(top)]),
                 f"{top} is a directory, not the file that the install put there; nothing is "
                 "removed"),
            ]
            for what, data, line in cases:
                with self.subTest(what):
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(listed)
                    if data is not None:
                        with open(listed, "wb") as f:
                            f.write(data)
                    status, output = self.run_uninstall(build=build)
                    self.assertEqual((status, output), (1, f"uninstall.py: {line}\n"))
                    self.check_kept(kept)

    def test_a_file_this_user_cannot_remove(self):
        # An install by another user (root's, by sudo): one line, and
        # nothing removed.
        with scratch() as top:
            root = os.fsencode(top)
            files = self.install(root, b"prefix", False)
            prefix = os.path.join(root, b"prefix")
            if os.geteuid() == 0:
                # Root removes anything, and nobody cannot: nobody runs a
                # copy of uninstall.py, with Debian's Python, on a copy of
                # the build tree's list, all where nobody may read them.
                python = shutil.which("python3", path="/usr/bin")
                if not python:
                    self.skipTest("there is no /usr/bin/python3 that nobody may run")
                build = os.path.join(top, "build")
                os.makedirs(build)
                for name in ("install_manifest.txt", "CMakeCache.txt"):
                    shutil.copy(os.path.join(self.build, name), build)
                script = shutil.copy(self.uninstall, top)
                os.chmod(top, 0o755)
                status, output = run_capturing(python, script, build, preexec_fn=as_nobody)
            else:
                folder = os.path.join(prefix, os.path.dirname(files[0]))
                os.chmod(folder, 0o555)
                try:
                    status, output = self.run_uninstall()
                finally:
                    os.chmod(folder, 0o755)
            self.assertEqual(status, 1, output)
            self.assertRegex(output, r"^uninstall.py: cannot remove .*: permission denied; "
                             r"uninstall as the user who installed \(with sudo, if that was "
                             r"root\); nothing is removed\n$")
            self.assertEqual([p for p in files if not os.path.exists(os.path.join(prefix, p))], [],
                             "a file was removed")

    def test_two_at_once(self):
        # Two uninstalls of one list at once: between them every file goes,
        # the user's stays, and each ends well or says in one line that
        # none was there.
        with scratch() as top:
            root = os.fsencode(top)
            files = self.install(root, b"prefix", False)
            mine = self.plant(os.path.join(root, b"prefix", b"mine"))
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                results = list(pool.map(lambda _: self.run_uninstall(), range(2)))
            for status, output in results:
                self.assertNotIn("Traceback", output)
                if status:
                    self.assertEqual((status, len(output.splitlines())), (1, 1), output)
                    self.assertIn("none of the", output)
            self.assertIn(0, [status for status, _ in results], results)
            self.assertEqual([p for p in files if os.path.lexists(os.path.join(root, b"prefix", p))],
                             [], "files left behind")
            self.check_kept([mine])

    def test_it_writes_nothing_in_the_build_tree(self):
        # As root by sudo, it leaves no file of root's there.
        with scratch() as top:
            self.install(os.fsencode(top), b"prefix", False)
            before = every_file(self.build)
            status, output = self.run_uninstall()
            self.assertEqual(status, 0, output)
            self.assertEqual(every_file(self.build), before)

    def test_prefixes_that_the_list_cannot_hold(self):
        # A DESTDIR or a prefix with ';' or a line end: the install is
        # refused before it installs anything, and the list of the last
        # install stays, so that uninstall still removes that one.
        if windows():
            self.skipTest("Windows names hold no line end, and the zip is what its user gets")
        with scratch() as top:
            root = os.fsencode(top)
            files = self.install(root, b"first", False)
            manifest = os.path.join(self.build, "install_manifest.txt")
            with open(manifest, "rb") as f:
                listed = f.read()
            for destdir, prefix in (("", "s;t"), ("", "line\nend"), ("a;b", "p"), ("a\nb", "p")):
                with self.subTest(destdir=destdir, prefix=prefix):
                    env = env_with(DESTDIR=os.path.join(top, destdir)) if destdir else None
                    status, output = run_capturing(FACTS["cmake"], "--install", self.build,
                                                   "--prefix", os.path.join(top, prefix), env=env)
                    self.assertNotEqual(status, 0, output)
                    self.assertIn("so the DESTDIR and the prefix hold neither ';' nor a line end; "
                                  "nothing is installed", " ".join(output.split()))
                    self.assertEqual(sorted(os.listdir(top)), ["first"], "something was installed")
                    with open(manifest, "rb") as f:
                        self.assertEqual(f.read(), listed, "the list was changed")
            status, output = self.run_uninstall()
            self.assertEqual(status, 0, output)
            self.assertFalse(any(os.path.exists(os.path.join(root, b"first", p)) for p in files))

    def test_install_directories_that_the_list_cannot_hold(self):
        # A line end or ';', which would split the list, and so make an
        # uninstall remove another's file, or none: refused where it is
        # set, by configure, in a line that names it.
        if windows():
            self.skipTest("the zip's files stand at the prefix's top")
        victim = os.path.join(self.top, "victim")
        for variable, value, shown in (
                ("CMAKE_INSTALL_DOCDIR", "share/doc\n/etc", "share/doc\\n/etc"),
                ("CMAKE_INSTALL_BINDIR", f"x;{victim}", f"x;{victim}"),
                ("CMAKE_INSTALL_BINDIR", "b;in", "b;in")):
            with self.subTest(variable=variable, value=value), scratch() as build:
                status, output = run_capturing(*buildtree.configured_as_this(
                    self.tree, build, f"-D{variable}={value}",
                    f"-DPython3_EXECUTABLE={FACTS['pack'][0]}"))
                self.assertEqual(status, 1, output)
                self.assertIn(f"{variable} is '{shown}': cmake --install lists each file that "
                              "it installs on a line of install_manifest.txt and splits that "
                              "list at ';', so an install directory holds neither ';' nor a "
                              "line end", " ".join(output.split()))


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


if __name__ == "__main__":
    buildtree.main(globals())
