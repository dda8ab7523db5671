#!/usr/bin/env python3
"""Checks of cmake/uninstall.py, which removes what the last cmake --install
of a build tree installed, as its install_manifest.txt lists it, byte for
byte, under DESTDIR as the install was: under prefixes that a list or a
glob would misread, with the user's own files planted beside the install,
which must stay; the installs, lists and uninstalls that it refuses,
removing nothing: a failed install, another DESTDIR, a link made or
changed since the install; its lines, whatever standard output is; and
the install's own edges: ';' in a directory, umask 077.

The build's facts are read from build-facts.json, which CMake writes
beside the program.  Other arguments go to unittest.
"""

import concurrent.futures
import contextlib
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

import buildtree
from buildtree import FACTS, env_with, run_capturing, scratch, windows
from packages import every_file, strace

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

    def install(self, root, prefix, destdir, mask=None):
        """Install the clone's build under root: at root/prefix, or with
        root as DESTDIR and /prefix, under the umask mask; the paths
        installed, relative to the prefix, as the list names them."""
        env = env_with(DESTDIR=os.fsdecode(root)) if destdir else None
        where = b"/" + prefix if destdir else os.path.join(root, prefix)
        subprocess.run([FACTS["cmake"], "--install", self.build, "--prefix", os.fsdecode(where)],
                       check=True, stdout=subprocess.DEVNULL, env=env or buildtree.ENV,
                       preexec_fn=None if mask is None else lambda: os.umask(mask))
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
        # A second uninstall: one line that says so and why, and the
        # status 1.
        with scratch() as top:
            root = os.fsencode(os.path.join(top, "root"))
            files = self.install(root, b"prefix", True)
            status, output = self.run_uninstall(root)
            self.assertEqual(status, 0, output)
            status, output = self.run_uninstall(root)
            self.assertEqual((status, output), (1, f"uninstall.py: none of the {len(files)} files "
                             f"that {self.build}/install_manifest.txt lists is there: they are "
                             "removed already\n"))

    def test_another_destdir(self):
        # sudo drops a DESTDIR set before it, and a user may forget one: an
        # install under a DESTDIR is uninstalled only under that DESTDIR,
        # and one under none only under none, or refused in one line that
        # names the install's and the command that works with sudo; the
        # user's own files, where the other DESTDIR would reach, stay.
        with scratch() as top:
            root = os.fsencode(top)
            stage, other = os.path.join(root, b"stage"), os.path.join(root, b"other")
            command = f"python3 cmake/uninstall.py {self.build}; nothing is removed\n"
            for installed, given in ((stage, b""), (stage, other), (b"", stage)):
                with self.subTest(installed=installed, given=given):
                    # The real prefix is in the scratch folder, under
                    # DESTDIR or not.
                    real = os.path.join(root, b"real")
                    files = (self.install(installed, real[1:], True) if installed
                             else self.install(root, b"real", False))
                    planted = [self.plant(given + real + b"/" + path) for path in files]
                    status, output = self.run_uninstall(given)
                    if installed:
                        line = (f"the last install from {self.build} went under DESTDIR "
                                f"'{os.fsdecode(installed)}', and this uninstall has "
                                + (f"DESTDIR '{os.fsdecode(given)}'" if given else "none")
                                + ": uninstall with the install's, after sudo, which drops one "
                                f"set before it: sudo DESTDIR='{os.fsdecode(installed)}' "
                                + command)
                    else:
                        line = (f"the last install from {self.build} went under no DESTDIR, and "
                                f"this uninstall has DESTDIR '{os.fsdecode(given)}': uninstall "
                                "without it: " + command)
                    self.assertEqual((status, output), (1, f"uninstall.py: {line}"))
                    self.check_kept(planted)
                    status, output = self.run_uninstall(installed)
                    self.assertEqual(status, 0, output)
                    self.check_kept(planted)
                    for path in planted:
                        os.remove(path)

    def test_a_failed_install(self):
        # A second install, to another prefix, fails half-way, and cmake
        # writes no list of it: uninstall refuses in one line that names
        # it, and both installs stay as they were; installed again, that
        # one is removed.
        with scratch() as top:
            root = os.fsencode(top)
            first = self.install(root, b"first", False)
            second = os.path.join(root, b"second")
            # A file where the folder of its last file would be (the
            # prefix itself, where every file stands at its top).
            blocked = os.path.normpath(os.path.dirname(os.path.join(second, first[-1])))
            self.plant(blocked, b"a file where the install's folder would be\n")
            status, output = run_capturing(FACTS["cmake"], "--install", self.build, "--prefix",
                                           os.fsdecode(second))
            self.assertNotEqual(status, 0, output)
            written = every_file(os.fsdecode(second)) if os.path.isdir(second) else None
            status, output = self.run_uninstall()
            self.assertEqual((status, output), (1, f"uninstall.py: the last install from "
                             f"{self.build}, to '{os.fsdecode(second)}', failed before it ended, "
                             "so cmake wrote no list of what it put there; install to that "
                             "prefix again, and uninstall after it; nothing is removed\n"))
            self.assertTrue(all(os.path.exists(os.path.join(root, b"first", p)) for p in first))
            self.assertEqual(every_file(os.fsdecode(second)) if os.path.isdir(second) else None,
                             written, "the failed install's")
            os.remove(blocked)
            self.install(root, b"second", False)
            status, output = self.run_uninstall()
            self.assertEqual(status, 0, output)
            self.assertEqual([p for p in first if not os.path.exists(os.path.join(root, b"first", p))],
                             [], "the first install's files were removed")

    def test_links_changed_since_the_install(self):
        # The project's folder replaced by a link to the user's, or the
        # link that reached the prefix re-pointed to the user's tree:
        # refused in one line, and the user's files stay.
        for case in ("the project's folder",) * (not windows()) + ("the prefix",):
            with self.subTest(case), scratch() as top:
                root = os.fsencode(top)
                users = os.path.join(root, b"users")
                planted = [self.plant(os.path.join(users, name))
                           for name in (b"README.md", b"LICENSE", os.fsencode(FACTS["bindir"]) +
                                        b"/palindromes")]
                if case == "the prefix":
                    os.makedirs(os.path.join(root, b"real"))
                    os.symlink(b"real", os.path.join(root, b"link"))
                    self.install(root, b"link", False)
                    os.remove(os.path.join(root, b"link"))
                    os.symlink(b"users", os.path.join(root, b"link"))
                    changed = os.path.join(root, b"link")
                else:
                    self.install(root, b"prefix", False)
                    changed = os.path.join(root, b"prefix", os.fsencode(FACTS["docdir"]))
                    shutil.rmtree(changed)
                    os.symlink(users, changed)
                status, output = self.run_uninstall()
                self.assertEqual(status, 1, output)
                self.assertEqual(len(output.splitlines()), 1, output)
                self.assertRegex(output, rf"^uninstall\.py: {re.escape(os.fsdecode(changed))}.* "
                                 r"leads to .+, and at the install it led to .+: a link was made "
                                 r"or changed since, and what the install put there is not "
                                 r"there; nothing is removed\n$")
                self.check_kept(planted)

    def run_in(self, folder, *argv, destdir=None):
        """Run argv in folder, with DESTDIR where given: its status and
        what it wrote."""
        env = env_with(DESTDIR=os.fsdecode(destdir)) if destdir is not None else None
        return run_capturing(*argv, env=env, cwd=folder)

    def test_paths_as_the_install_gave_them(self):
        # The DESTDIR and the prefix as a user may give them, each
        # uninstalled where the second folder says (the install's folder,
        # or another): (what, the install's DESTDIR and prefix under the
        # scratch folder top, then where the uninstall runs and with which
        # DESTDIR, and what it removes or says.)
        cases = [
            ("a relative prefix, from another folder", None, "rel", "other", None, "removed"),
            ("a relative DESTDIR, from the install's folder", "stage", "/p", "work", "stage",
             "removed"),
            ("a DESTDIR with a trailing slash", "{top}/stage", "/p", "other", "{top}/stage/",
             "removed"),
            ("a DESTDIR through a folder removed since", "{top}/gone/../stage", "/p", "other",
             "{top}/gone/../stage", "removed"),
            ("a relative DESTDIR, from another folder", "stage", "/p", "other", "stage",
             "uninstall.py: DESTDIR 'stage' is a relative path, and here it makes stage/p/{bin} "
             "lead to {other}, while at the install it led to {work}: uninstall from the folder "
             "that the install ran in, or install with an absolute DESTDIR; nothing is "
             "removed\n"),
        ]
        bindir = "." if windows() else FACTS["bindir"]
        for what, destdir, prefix, there, given, said in cases:
            with self.subTest(what), scratch() as top:
                top = os.path.realpath(top)
                fill = {"top": top, "bin": bindir,
                        **{f: os.path.normpath(os.path.join(top, f, "stage", "p", bindir))
                           for f in ("work", "other")}}
                for folder in ("work", "other", "gone"):
                    os.makedirs(os.path.join(top, folder))
                destdir = destdir and destdir.format(**fill)
                status, output = self.run_in(os.path.join(top, "work"), FACTS["cmake"],
                                             "--install", self.build, "--prefix", prefix,
                                             destdir=destdir)
                self.assertEqual(status, 0, output)
                with open(os.path.join(self.build, "install_manifest.txt")) as f:
                    # Where each listed file is, as the test knows it.
                    under = os.path.join(top, "work", destdir or "")
                    listed = [os.path.normpath(under + p) if destdir else p
                              for p in f.read().split("\n")]
                self.assertTrue(all(os.path.isfile(p) for p in listed), listed)
                os.rmdir(os.path.join(top, "gone"))
                status, output = self.run_in(os.path.join(top, there), sys.executable,
                                             self.uninstall, self.build,
                                             destdir=given and given.format(**fill))
                left = [p for p in listed if os.path.lexists(p)]
                if said == "removed":
                    self.assertEqual((status, left), (0, []), output)
                else:
                    self.assertEqual((status, output), (1, said.format(**fill)))
                    self.assertEqual(left, listed, "a file was removed")

    def test_build_trees_at_odd_paths(self):
        # A build tree whose path holds what CMake code or a CMake list
        # would take apart installs, uninstalls and packs.  (A '"' breaks
        # CMake's own Makefiles, and CMake turns a '\\' into '/'.)
        for name in ("t[x", "u]v", "w]==]y", "d$z"):
            with self.subTest(name), scratch() as top:
                build = os.path.join(top, name, "build")
                buildtree.run_quietly(*buildtree.configured_as_this(
                    self.tree, build, f"-DPython3_EXECUTABLE={FACTS['pack'][0]}"))
                buildtree.run_quietly(FACTS["cmake"], "--build", build)
                prefix = os.path.join(top, "prefix")
                status, output = run_capturing(FACTS["cmake"], "--install", build, "--prefix",
                                               prefix)
                self.assertEqual(status, 0, output)
                status, output = self.run_uninstall(build=build)
                self.assertEqual(status, 0, output)
                self.assertEqual([n for _, _, names in os.walk(prefix) for n in names], [],
                                 output)
                status, output = run_capturing(FACTS["cmake"], "--build", build, "--target",
                                               "package")
                self.assertEqual(status, 0, output)
                made = sorted(n for n in os.listdir(build) if n in FACTS["packages"]["binary"])
                self.assertEqual(made, sorted(FACTS["packages"]["binary"]), output)

    def test_an_absolute_install_directory(self):
        # An install directory outside the prefix, which cmake --install
        # takes: the install makes it 0755 under umask 077, and no folder
        # of its name under the prefix; and the note says where its folder
        # led, so it is uninstalled too.
        if windows():
            self.skipTest("the zip's files stand at the prefix's top")
        with scratch() as top, self.configured(CMAKE_INSTALL_DOCDIR=os.path.join(top, "doc")):
            status, output = run_capturing(FACTS["cmake"], "--install", self.build, "--prefix",
                                           os.path.join(top, "prefix"),
                                           preexec_fn=lambda: os.umask(0o077))
            self.assertEqual(status, 0, output)
            self.assertTrue(os.path.isfile(os.path.join(top, "doc", "LICENSE")), output)
            self.assertEqual(oct(stat.S_IMODE(os.stat(os.path.join(top, "doc")).st_mode)),
                             oct(0o755))
            self.assertEqual(sorted(os.listdir(os.path.join(top, "prefix"))), ["bin", "share"])
            status, output = self.run_uninstall()
            self.assertEqual(status, 0, output)
            left = [os.path.join(f, n) for f, _, names in os.walk(top) for n in names]
            self.assertEqual(left, [], output)

    def test_an_install_of_a_component(self):
        # cmake --install --component lists its files in a list of its own,
        # which uninstall does not read: it removes the last install that
        # named none, and the component's files stay.
        with scratch() as top:
            root = os.fsencode(top)
            full = self.install(root, b"full", False)
            run_capturing(FACTS["cmake"], "--install", self.build, "--component", "Unspecified",
                          "--prefix", os.path.join(top, "component"))
            try:
                status, output = self.run_uninstall()
            finally:
                for name in ("install_manifest_Unspecified.txt", "install_manifest_Unspecified.note"):
                    os.remove(os.path.join(self.build, name))
            self.assertEqual(status, 0, output)
            self.assertEqual([p for p in full if os.path.lexists(os.path.join(root, b"full", p))],
                             [], output)
            self.assertEqual(sorted(os.path.normpath(os.path.join(root, b"component", p))
                                    for p in full),
                             sorted(os.path.join(os.fsencode(f), os.fsencode(n))
                                    for f, _, names in os.walk(os.path.join(top, "component"))
                                    for n in names))

    def test_help(self):
        # What it does and what it refuses, as the README sends a user
        # there; a call without a build tree says where to look.
        status, output = run_capturing(sys.executable, self.uninstall, "--help")
        self.assertEqual(status, 0, output)
        self.assertTrue(output.startswith("Remove what the last cmake --install of a build tree "
                                          "installed:\n"), output)
        for refusal in ("the last install failed half-way", "DESTDIR is not the install's",
                        "is not the one that the last install wrote", "none of the listed files"):
            self.assertIn(refusal, " ".join(output.split()))
        self.assertEqual(run_capturing(sys.executable, self.uninstall), (
            1, "uninstall.py: usage: uninstall.py BUILD (uninstall.py --help tells what it does)\n"))

    def test_what_it_refuses(self):
        # Before it removes anything: no note, the note of an install that
        # did not end, no list, a list that is not a regular file, or is
        # empty, has CR line ends, is not the list that the install noted,
        # or is no list of absolute paths (as one of an install to a prefix
        # with ';' would be), and a listed path that is now a directory.
        with scratch() as top, scratch() as build:
            kept = [self.plant(os.path.join(top, name)) for name in ("a", "b")]
            listed = os.path.join(build, "install_manifest.txt")
            note = os.path.join(build, "install_manifest.note")
            two = b"\n".join(os.fsencode(path) for path in kept)
            # The note of an install of top/a and top/b, and of top itself.
            folders = "".join(f"folder {f}\nled-to {os.path.realpath(f)}\n"
                              for f in (top, os.path.dirname(top)))
            ended = "destdir \nprefix /\n" + folders + "list {}\nended\n"
            regular = f"{listed} is not a regular file, as cmake --install writes its list"
            cases = [
                ("no note", None, two, f"there is no {note}: nothing was installed from this "
                 "build tree since it noted its installs, or the note is gone; install again, "
                 "then uninstall"),
                ("an install that did not end", "destdir \nprefix /p\nbegan\n", two,
                 f"the last install from {build}, to '/p', failed before it ended, so cmake "
                 "wrote no list of what it put there; install to that prefix again, and "
                 "uninstall after it; nothing is removed"),
                ("no list", ended, None, f"there is no {listed}: nothing was installed from "
                 "this build tree, or the list of what was is gone"),
                ("a pipe", ended, "pipe", regular),
                ("a directory as the list", ended, "directory", regular),
                ("an empty list", ended, b"", f"{listed} lists no file"),
                ("CR line ends", ended, two.replace(b"\n", b"\r\n"), f"{listed} holds a CR, as a "
                 "list that an editor of Windows saved would: cmake --install ends its lines in "
                 "LF alone; nothing is removed"),
                ("another list", ended.format("0" * 64), two, f"{listed} is not the list that "
                 "the last install wrote, as its note says; nothing is removed"),
                ("a path that is not absolute", ended, b"\n".join([os.fsencode(kept[0]), b"t/bin/x"]),
                 f"{listed} lists 't/bin/x', which is not an absolute path, so it is no list "
                 "that cmake --install wrote whole; nothing is removed"),
                ("a directory", ended, b"\n".join([os.fsencode(kept[0]), os.fsencode(top)]),
                 f"{top} is a directory, not the file that the install put there; nothing is "
                 "removed"),
            ]
            for what, text, data, line in cases:
                with self.subTest(what):
                    for path in (listed, note):
                        if os.path.isdir(path) and not os.path.islink(path):
                            os.rmdir(path)
                        elif os.path.lexists(path):
                            os.remove(path)
                    if data == "pipe":
                        os.mkfifo(listed)
                    elif data == "directory":
                        os.makedirs(listed)
                    elif data is not None:
                        with open(listed, "wb") as f:
                            f.write(data)
                    if text is not None:
                        digest = hashlib.sha256(data if isinstance(data, bytes) else b"").hexdigest()
                        with open(note, "w") as f:
                            f.write(text.replace("{}", digest) if "{}" in text else text)
                    status, output = self.run_uninstall(build=build)
                    self.assertEqual((status, output), (1, f"uninstall.py: {line}\n"))
                    self.check_kept(kept)

    def test_folders_it_cannot_reach(self):
        # A folder of the install that this user cannot read, one that is
        # now a file, and a link that loops: one line each, never a
        # traceback, and nothing removed.
        if windows():
            self.skipTest("every file of the zip's install stands at the prefix's top")
        for case in ("unreadable", "a file", "a loop"):
            with self.subTest(case), scratch() as top:
                root = os.fsencode(top)
                files = self.install(root, b"prefix", False)
                prefix = os.path.join(root, b"prefix")
                docdir = os.path.join(prefix, os.fsencode(FACTS["docdir"]))
                argv = [sys.executable, self.uninstall, self.build]
                options = {}
                if case == "unreadable":
                    man = os.path.join(prefix, os.fsencode(FACTS["mandir"]))
                    if os.geteuid() == 0:
                        # Root reads anything: nobody uninstalls its own
                        # install, whose manual folder is root's alone.
                        argv, options = self.as_nobody(top, prefix)
                        os.chown(man, 0, 0)
                    os.chmod(man, 0o700 if os.geteuid() == 0 else 0o000)
                    why = "Permission denied"
                elif case == "a file":
                    shutil.rmtree(docdir)
                    self.plant(docdir)
                    why = "Not a directory"
                else:
                    shutil.rmtree(docdir)
                    os.symlink(os.path.basename(docdir), docdir)
                    why = "Too many levels of symbolic links"
                try:
                    status, output = run_capturing(*argv, **options)
                finally:
                    if case == "unreadable":
                        os.chmod(man, 0o755)
                self.assertEqual(status, 1, output)
                self.assertRegex(output, rf"^uninstall\.py: cannot reach "
                                 rf"{re.escape(os.fsdecode(prefix))}/.+: {why}; nothing is "
                                 r"removed\n$")
                standing = [p for p in files if os.path.lexists(os.path.join(prefix, p))]
                self.assertTrue(standing, "every file was removed")
                self.assertIn(os.fsencode(FACTS["bindir"]) + b"/palindromes", standing)

    def as_nobody(self, top, prefix=None):
        """The command that uninstalls, as nobody, the clone's last install
        (made nobody's where prefix, its prefix, is given): a copy of
        uninstall.py, run with Debian's Python, on a copy of the build
        tree's list and note, all in top, where nobody may read them; and
        the options that run it so."""
        python = shutil.which("python3", path="/usr/bin")
        if not python:
            self.skipTest("there is no /usr/bin/python3 that nobody may run")
        build = os.path.join(top, "build")
        os.makedirs(build)
        for name in ("install_manifest.txt", "install_manifest.note", "CMakeCache.txt"):
            shutil.copy(os.path.join(self.build, name), build)
        script = shutil.copy(self.uninstall, top)
        os.chmod(top, 0o755)
        for folder, dirs, names in os.walk(prefix) if prefix else ():
            for name in [folder, *(os.path.join(folder, n) for n in dirs + names)]:
                os.chown(name, 65534, 65534)
        return [python, script, build], {"preexec_fn": as_nobody}

    def test_a_file_this_user_cannot_remove(self):
        # An install by another user (root's, by sudo): one line, and
        # nothing removed.
        with scratch() as top:
            root = os.fsencode(top)
            files = self.install(root, b"prefix", False)
            prefix = os.path.join(root, b"prefix")
            if os.geteuid() == 0:
                # Root removes anything, and nobody cannot.
                argv, options = self.as_nobody(top)
                status, output = run_capturing(*argv, **options)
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

    def test_a_file_removed_meanwhile(self):
        # Another uninstall removes a listed file just before this one
        # reaches it (strace holds this one at its second removal): it is
        # not there, which is no failure, and the rest go.
        tool = strace(self)
        with scratch() as top:
            root = os.fsencode(top)
            files = self.install(root, b"prefix", False)
            second = os.path.join(root, b"prefix", files[1])
            proc = subprocess.Popen([tool, "-o", os.devnull, "-e",
                                     "inject=unlink,unlinkat:delay_enter=3000000:when=2",
                                     sys.executable, self.uninstall, self.build],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    env=buildtree.ENV)
            time.sleep(1.5)
            os.remove(second)
            output = proc.communicate(timeout=60)[0].decode()
            self.assertEqual(proc.returncode, 0, output)
            self.assertIn(f"-- Not there: {os.fsdecode(second)}", output.splitlines())
            self.assertEqual([p for p in files if os.path.lexists(os.path.join(root, b"prefix", p))],
                             [], "files left behind")

    def test_a_removal_that_fails(self):
        # A file that no check can tell is fixed (chattr +i, for root):
        # uninstall stops there, says so, and ends with the status 1.
        if os.geteuid() != 0 or not shutil.which("chattr"):
            self.skipTest("only root sets a file immutable, with chattr (e2fsprogs)")
        with scratch() as top:
            root = os.fsencode(top)
            files = self.install(root, b"prefix", False)
            fixed = os.path.join(root, b"prefix", files[1])
            proc = subprocess.run(["chattr", "+i", fixed], capture_output=True, text=True)
            if proc.returncode != 0:
                self.skipTest(f"this file system takes no chattr +i: {proc.stderr.strip()}")
            try:
                status, output = self.run_uninstall()
            finally:
                subprocess.run(["chattr", "-i", fixed], check=True)
            self.assertEqual(status, 1, output)
            self.assertEqual(output.splitlines()[-1], f"uninstall.py: cannot remove "
                             f"{os.fsdecode(fixed)}: Operation not permitted; the 1 files listed "
                             "before it that stood are removed")
            self.assertTrue(os.path.exists(fixed), "the fixed file went")

    def test_output_that_cannot_be_written(self):
        # A pipe whose reader closed before the start, a full device, and a
        # closed standard output: every listed file goes, as rm -v would
        # remove them, and one line on standard error says that the
        # output was lost, with the status 1.
        cases = [("a closed pipe", "Broken pipe"), ("/dev/full", "No space left on device"),
                 ("closed", "Bad file descriptor")]
        for case, why in cases:
            with self.subTest(case), scratch() as top:
                if case == "/dev/full" and not os.path.exists("/dev/full"):
                    self.skipTest("there is no /dev/full")
                root = os.fsencode(top)
                files = self.install(root, b"prefix", False)
                with contextlib.ExitStack() as stack:
                    if case == "a closed pipe":
                        read, write = os.pipe()
                        os.close(read)
                        stack.callback(os.close, write)
                        stdout, before = write, None
                    elif case == "/dev/full":
                        stdout, before = stack.enter_context(open("/dev/full", "wb")), None
                    else:
                        stdout, before = subprocess.DEVNULL, lambda: os.close(1)
                    err = stack.enter_context(tempfile.TemporaryFile())
                    proc = subprocess.run([sys.executable, self.uninstall, self.build],
                                          stdout=stdout, stderr=err, preexec_fn=before,
                                          env=buildtree.ENV, timeout=60)
                    err.seek(0)
                    said = err.read().decode()
                self.assertEqual((proc.returncode, said), (1, f"uninstall.py: standard output "
                                 f"cannot be written ({why}), so not every line was shown; every "
                                 "listed file that stood is removed\n"))
                self.assertEqual([p for p in files if os.path.lexists(os.path.join(root, b"prefix", p))],
                                 [], "files left behind")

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

    def test_an_install_under_umask_077(self):
        # Each folder that the install makes is 0755, whatever the umask,
        # and each file 0644 or 0755, so that another user runs the
        # program and reads its manual; a folder that stood before keeps
        # its mode.
        if windows():
            self.skipTest("modes are POSIX")
        with scratch() as top:
            root = os.fsencode(top)
            share = os.path.join(root, b"prefix", b"share")
            os.makedirs(share)
            os.chmod(share, 0o700)
            files = self.install(root, b"prefix", False, mask=0o077)
            modes = {}
            for folder, dirs, names in os.walk(os.path.join(root, b"prefix")):
                for name in [folder, *(os.path.join(folder, n) for n in dirs + names)]:
                    modes[os.path.relpath(name, root)] = stat.S_IMODE(os.lstat(name).st_mode)
            program = os.path.join(b"prefix", os.fsencode(FACTS["bindir"]), b"palindromes")
            wanted = {name: 0o700 if name == os.path.join(b"prefix", b"share")
                      else 0o755 if name == program or os.path.isdir(os.path.join(root, name))
                      else 0o644 for name in modes}
            self.assertEqual({n: oct(m) for n, m in modes.items()},
                             {n: oct(m) for n, m in wanted.items()})
            self.assertEqual(len([n for n in modes if not os.path.isdir(os.path.join(root, n))]),
                             len(files))


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


if __name__ == "__main__":
    buildtree.main(globals())
