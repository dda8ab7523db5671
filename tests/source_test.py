#!/usr/bin/env python3
"""Checks of the source package: the last commit, as git stores it, whatever
the work tree holds and whatever git's settings say; and the source
package unpacked, with no git, packed as the README says.

The build's facts are read from build-facts.json, which CMake writes
beside the program.  Other arguments go to unittest.
"""

import concurrent.futures
import contextlib
import hashlib
import os
import shutil
import stat
import sys
import tarfile

import buildtree
from buildtree import (ENV, FACTS, clone, commit_time, env_with, in_git, needs_git,
                       run_capturing, run_quietly, scratch, tracked)
from packages import (Made, Package, commit, contents, expected_files, make_packages, output_lines,
                      packing_command, record_fields, repository, sole_packages)


class Source(Package):
    """The source package: the last commit, as git stores it, whatever the
    work tree holds and whatever git's settings say."""

    def setUp(self):
        needs_git(self)

    def check_source(self, made, tree=None):
        _, files = self.check_package(made)
        self.assertEqual(os.path.basename(made.path),
                         f"palindromes-{FACTS['version']}-Source.tar.gz")
        commit_files = tracked(tree)
        self.assertTrue(commit_files, "git lists no files")
        release, sums = files.pop(".release", None), files.pop(".sha256sums", None)
        got = {p: (e.mode == 0o755, buildtree.object_id(e.data, tree)) for p, e in files.items()}
        self.assertEqual(got, commit_files, "not the files of the last commit, with their modes")
        # And the release files, which name the commit and its time, and
        # each of its files as sha256sum -c reads them, for a tree without
        # git.
        self.assertTrue(release and sums, "no .release or no .sha256sums")
        commit_id = buildtree.git("rev-parse", "HEAD", tree=tree).strip()
        self.assertEqual(release.data.decode(), f"Commit: {commit_id}\nCommit-Time: "
                         f"{commit_time(tree)}\n")
        listed = {}
        for line in sums.data.decode().splitlines():
            digest, name = line.split("  ", 1)
            listed[name] = digest
        self.assertEqual(listed, {p: hashlib.sha256(e.data).hexdigest() for p, e in files.items()})
        self.assertEqual((release.mode, sums.mode), (0o644, 0o644))

    def test_source_package(self):
        with scratch() as out:
            self.check_source(make_packages(out, "source"))

    def test_source_date_epoch(self):
        # A user's value wins; an empty one is none.
        for value in ("1700000000", ""):
            with self.subTest(value=value), scratch() as out:
                self.check_source(make_packages(out, "source", env=env_with(SOURCE_DATE_EPOCH=value)))

    def test_two_packings_at_once(self):
        # Two packings into one directory: both end well, with the whole
        # packages and nothing else there.
        for kind in ("source", "binary"):
            with self.subTest(kind), scratch() as out:
                argv = packing_command(out, kind)
                with concurrent.futures.ThreadPoolExecutor(2) as pool:
                    results = list(pool.map(lambda _: run_capturing(*argv), range(2)))
                self.assertEqual([status for status, _ in results], [0, 0], results)
                sole_packages(out, kind)
                if kind == "source":
                    self.check_source(make_packages(out, "source"))

    def test_a_clone_with_changes(self):
        # The source package holds the last commit, not a work tree that
        # has CR LF line ends (core.autocrlf), an edit, a deletion and a
        # file that git does not track, and says what it leaves out; a
        # binary package warns that it holds what the work tree builds.
        with scratch() as top:
            tree = clone(top, "-c", "core.autocrlf=true")
            with open(os.path.join(tree, "README.md"), "rb") as f:
                self.assertTrue(b"\r\n" in f.read(), "the clone has no CR LF to leave out")
            with open(os.path.join(tree, "main.cpp"), "a") as f:
                f.write("// an edit\n")
            os.remove(os.path.join(tree, "LICENSE"))
            with open(os.path.join(tree, "notes.txt"), "w") as f:
                f.write("not tracked\n")
            for kind, warning in (
                ("source", "the source package holds the last commit"),
                ("binary", "the packages hold what the work tree builds"),
            ):
                with self.subTest(kind), scratch() as out:
                    status, output = run_capturing(*packing_command(out, kind, tree))
                    self.assertEqual(status, 0, output)
                    flat = " ".join(output.split())
                    self.assertIn(warning, flat)
                    self.assertIn("M main.cpp", flat)
                    self.assertIn("D LICENSE", flat)
                    self.assertIn("?? notes.txt", flat)
                    if kind == "source":
                        given = ENV.get("SOURCE_DATE_EPOCH")
                        when = int(given) if given else commit_time()
                        made = Made(sole_packages(out, kind), None, (when,) * 2, output)
                        self.check_source(made, tree)

    def test_names_that_would_end_a_line(self):
        # A file that git does not track, named with a line end or U+2029,
        # is one line of the warning, as git quotes it.
        with scratch() as top, scratch() as out:
            tree = clone(top)
            for name in ("a\u2029Commit: evil", "b\nCommit: evil"):
                with open(os.path.join(tree, name), "w") as f:
                    f.write("not tracked\n")
            status, output = run_capturing(*packing_command(out, "binary", tree))
            self.assertEqual(status, 0, output)
        self.assertNotIn("\u2029", output)
        self.assertEqual([line for line in output.split("\n") if "evil" in line],
                         ['?? "a\\342\\200\\251Commit: evil"', '?? "b\\nCommit: evil"'])

    def test_a_clean_clone_says_nothing(self):
        # Nor does one with a build tree in it, whose files git does not
        # track either.
        with scratch() as top, scratch() as out:
            tree = clone(top)
            os.makedirs(os.path.join(tree, "mine", "CMakeFiles"))
            for name in ("CMakeCache.txt", os.path.join("CMakeFiles", "x.log")):
                with open(os.path.join(tree, "mine", name), "w") as f:
                    f.write("a build tree's\n")
            status, output = run_capturing(*packing_command(out, "source", tree))
            self.assertEqual((status, "warning" in output), (0, False), output)

    def test_git_settings_change_nothing(self):
        # Attributes that convert line ends, leave a file out of an archive
        # (export-ignore), a smudge filter and autocrlf in
        # the user's settings, and GIT_DIR and GIT_WORK_TREE naming another
        # repository: the source package is still the commit's blobs, the
        # clean clone has no changes, and both packages take the time of
        # the tree that was asked about.
        with scratch() as top, scratch() as home:
            tree = clone(top)
            with open(os.path.join(tree, ".git", "info", "attributes"), "w") as f:
                f.write("* text eol=crlf filter=upper\nLICENSE export-ignore\n")
            with open(os.path.join(home, ".gitconfig"), "w") as f:
                f.write('[core]\n\tautocrlf = true\n[filter "upper"]\n'
                        "\tsmudge = tr a-z A-Z\n\tclean = cat\n")
            other = os.path.join(top, "other")
            os.makedirs(other)
            with open(os.path.join(other, "other.txt"), "w") as f:
                f.write("another repository\n")
            quiet = env_with(GIT_COMMITTER_DATE="@1600000000 +0000", GIT_AUTHOR_DATE="@1600000000 +0000")
            run_quietly("git", "-C", other, "init", "-q", env=quiet)
            run_quietly("git", "-C", other, "add", ".", env=quiet)
            commit(other, "other", quiet)
            env = env_with(HOME=home, XDG_CONFIG_HOME=home, GIT_DIR=os.path.join(other, ".git"),
                           GIT_WORK_TREE=other)
            env.pop("SOURCE_DATE_EPOCH", None)
            for kind in ("source", "binary"):
                with self.subTest(kind), scratch() as out:
                    made = make_packages(out, kind, tree, env=env)
                    self.assertNotIn("warning", made.output, "changes that the clone does not have")
                    self.assertEqual(made.times, (commit_time(tree),) * 2)
                    if kind == "source":
                        self.check_source(made, tree)
                    else:
                        self.check_package(made)

    def test_the_committers_time(self):
        # An amended, rebased or cherry-picked commit has a committer's time
        # of its own, after its author's.
        with scratch() as top, scratch() as out:
            tree = clone(top)
            env = env_with(GIT_AUTHOR_DATE="@1600000000 +0000",
                           GIT_COMMITTER_DATE="@1700000000 +0000")
            commit(tree, "amended", env, "--amend", "--allow-empty")
            made = make_packages(out, "source", tree, env={k: v for k, v in ENV.items()
                                                  if k != "SOURCE_DATE_EPOCH"})
            self.assertEqual(made.times, (1700000000,) * 2)
            self.check_source(made, tree)

    def test_a_replaced_commit(self):
        # git replace puts another commit in HEAD's place for most commands;
        # the source package is still the commit at HEAD.
        with scratch() as top, scratch() as out:
            tree = clone(top)
            with open(os.path.join(tree, "other.txt"), "w") as f:
                f.write("not in HEAD\n")
            run_quietly("git", "-C", tree, "add", "other.txt")
            commit(tree, "other")
            run_quietly("git", "-C", tree, "replace", "HEAD~1", "HEAD")
            run_quietly("git", "-C", tree, "reset", "-q", "--hard", "HEAD~1")
            made = make_packages(out, "source", tree, env=env_with(SOURCE_DATE_EPOCH="1700000000"))
            _, files = self.check_package(made)
        self.assertNotIn("other.txt", files, "the replacement's files")

    def test_a_sha256_repository(self):
        # Its object ids are SHA-256; and its source package, unpacked, packs
        # as that commit's.
        with scratch() as top, scratch() as out:
            files = {name: buildtree.git("cat-file", "blob", f"HEAD:{name}").encode(
                "utf-8", "surrogateescape") for name in tracked()}
            tree = repository(top, "sha256", files, "--object-format=sha256")
            made = make_packages(out, "source", tree)
            self.check_source(made, tree)
            with tarfile.open(made.path) as tar:
                tar.extractall(top)
            unpacked = os.path.join(top, os.path.basename(made.path)[: -len(".tar.gz")])
            with scratch() as binary:
                made = make_packages(binary, "binary", unpacked, env={
                    k: v for k, v in ENV.items() if k != "SOURCE_DATE_EPOCH"})
                self.assertNotIn("warning", made.output)
                with open(os.path.join(binary, FACTS["record"]), encoding="utf-8") as f:
                    fields = record_fields(f.read())
            commit = buildtree.git("rev-parse", "HEAD", tree=tree).strip()
            self.assertEqual(fields["Commit"], commit)

    def test_tree_order(self):
        # Names where tree order is not the order of the paths' bytes: a
        # directory x comes before x-y and x.y, whose bytes sort before x/.
        with scratch() as top, scratch() as out:
            tree = repository(top, "order", {n: n.encode() for n in ("x/y", "x-y", "x.y", "x0")})
            self.check_source(make_packages(out, "source", tree), tree)

    def test_an_object_that_is_missing(self):
        with scratch() as top, scratch() as out:
            tree = repository(top, "broken", {"file.txt": b"lost\n"})
            blob = buildtree.git("rev-parse", "HEAD:file.txt", tree=tree).strip()
            os.remove(os.path.join(tree, ".git", "objects", blob[:2], blob[2:]))
            status, output = run_capturing(*packing_command(out, "source", tree))
            self.assertEqual((status, os.listdir(out)), (1, []), output)
        self.assertEqual(output_lines(output)[-1],
                         f"pack.py: no package made: git has no blob {blob} for 'file.txt': "
                         f"it says '{blob} missing'")


class Unpacked(buildtree.Shared, Package):
    """The source package, unpacked with no git and nothing set, and packed
    as the README says: its packages and its record are the commit's; and
    changed, it says that its packages are not the release's."""

    SHARED = True
    ENV = {k: v for k, v in ENV.items() if k != "SOURCE_DATE_EPOCH"}

    @classmethod
    def available(cls):
        return in_git() and not buildtree.git("status", "--porcelain", "--untracked-files=no")

    @classmethod
    def prepare(cls, top):
        made = make_packages(top, "source")
        with tarfile.open(made.path) as tar:
            tar.extractall(top)
        tree = os.path.join(top, os.path.basename(made.path)[: -len(".tar.gz")])
        run_quietly(*buildtree.configured_as_this(tree, os.path.join(tree, "build"),
                                                  f"-DPython3_EXECUTABLE={sys.executable}"),
                    env=cls.ENV)

    @classmethod
    def adopt(cls, top):
        cls.tree = os.path.join(top, f"palindromes-{FACTS['version']}-Source")
        cls.build = os.path.join(cls.tree, "build")
        cls.env = cls.ENV

    def setUp(self):
        needs_git(self)
        if not self.top:
            self.skipTest("the source tree has uncommitted changes, so its source package is "
                          "not what it builds")

    def package(self):
        return run_capturing(FACTS["cmake"], "--build", self.build, "--target", "package", env=self.env)

    def test_the_commits_packages(self):
        buildtree.holds_its_path(self)
        status, output = self.package()
        self.assertEqual(status, 0, output)
        self.assertNotIn("warning", output)
        # And sha256sum -c takes the tree for the commit's.
        status, said = run_capturing("sha256sum", "--check", "--quiet", ".sha256sums", cwd=self.tree)
        self.assertEqual(status, 0, said)
        with scratch() as out:
            make_packages(out, "binary", env=self.env)
            commits = contents(out)
        for name in expected_files("binary"):
            with open(os.path.join(self.build, name), "rb") as f:
                self.assertTrue(f.read() == commits[name], f"{name} is not the commit's")

    def test_built_in_the_tree(self):
        # A build in the unpacked tree itself, with each generator: its own
        # files are no change, and its packages are the commit's.
        buildtree.holds_its_path(self)
        generators = [("Unix Makefiles",), *[("Ninja",)] * bool(shutil.which("ninja"))]
        with scratch() as out:
            make_packages(out, "binary", env=self.env)
            commits = contents(out)
        for generator, in generators:
            with self.subTest(generator), scratch() as top:
                source = [n for n in os.listdir(self.top) if n.endswith("-Source.tar.gz")][0]
                with tarfile.open(os.path.join(self.top, source)) as tar:
                    tar.extractall(top)
                tree = os.path.join(top, source[: -len(".tar.gz")])
                run_quietly(*buildtree.configured_as_this(
                    tree, tree, "-G", generator, f"-DPython3_EXECUTABLE={sys.executable}"),
                    env=self.env)
                run_quietly(FACTS["cmake"], "--build", tree, env=self.env)
                status, output = run_capturing(FACTS["cmake"], "--build", tree, "--target",
                                               "package", env=self.env)
                self.assertEqual(status, 0, output)
                self.assertNotIn("warning", output)
                for name in expected_files("binary"):
                    with open(os.path.join(tree, name), "rb") as f:
                        self.assertTrue(f.read() == commits[name], f"{name} is not the commit's")

    @contextlib.contextmanager
    def kept(self, *names):
        """The files of the tree named, as they are (or their absence), put
        back after the block."""
        before = {}
        for name in names:
            path = os.path.join(self.tree, name)
            if os.path.lexists(path):
                with open(path, "rb") as f:
                    before[path] = (f.read(), stat.S_IMODE(os.stat(path).st_mode))
            else:
                before[path] = None
        try:
            yield
        finally:
            for path, kept in before.items():
                if os.path.lexists(path):
                    os.remove(path)
                if kept:
                    with open(path, "wb") as f:
                        f.write(kept[0])
                    os.chmod(path, kept[1])

    def test_changed_files(self):
        # Each change to a file that .release names is named in the
        # warning, one to a line, as git status would.
        self.check_changes([
            ([("append", "main.cpp")], ["M main.cpp"]),
            ([("delete", "bench/floor.c")], ["D bench/floor.c"]),
            ([("append", "main.cpp"), ("delete", "bench/floor.c")], ["D bench/floor.c", "M main.cpp"]),
        ])

    def test_other_files(self):
        # A file that .release does not name, and files that packing must
        # not wait on or read without end.
        self.check_changes([
            ([("add", "CTestConfig.cmake")], ["?? CTestConfig.cmake"]),
            # A name that would end a line shows escaped, a line each.
            ([("add", "b\nCommit: evil")], ["?? b\\nCommit: evil"]),
            ([("fifo", "bench/floor.c")], ["M bench/floor.c"]),
            ([("endless", "bench/spawn.c")], ["M bench/spawn.c"]),
            ([("unlisted", "main.cpp"), ("append", "main.cpp")], ["?? main.cpp"]),
            # Listed in the order of their names' bytes, whatever the walk's.
            ([("add", n) for n in ("z.txt", "m.txt", "a.txt", "a-b.txt", "b.txt", "A.txt")],
             ["?? A.txt", "?? a-b.txt", "?? a.txt", "?? b.txt", "?? m.txt", "?? z.txt"]),
        ])

    def test_pythons_bytecode(self):
        # Python's __pycache__ folders, which running a test or a script of
        # the tree leaves, are no change.
        folder = os.path.join(self.tree, "tests", "__pycache__")
        os.makedirs(folder)
        try:
            with open(os.path.join(folder, "buildtree.cpython-311.pyc"), "wb") as f:
                f.write(b"\x00" * 16)
            status, output = self.package()
            self.assertEqual(status, 0, output)
            self.assertNotIn("warning", output)
        finally:
            shutil.rmtree(folder)

    def check_changes(self, cases):
        """For each case, (changes, the lines listed): the changes, each
        (what, file), made to the tree, the warning lists the lines; the
        tree is put back after."""
        def append(name):
            with open(os.path.join(self.tree, name), "ab") as f:
                f.write(b"// an edit\n")

        def delete(name):
            os.remove(os.path.join(self.tree, name))

        def add(name):
            # A file that the build reads.
            with open(os.path.join(self.tree, name), "w") as f:
                f.write("target_compile_options(palindromes PRIVATE -O0)\n")

        def fifo(name):
            # Nothing reads it, so that nothing waits on it.
            delete(name)
            os.mkfifo(os.path.join(self.tree, name))

        def endless(name):
            delete(name)
            os.symlink("/dev/zero", os.path.join(self.tree, name))

        def unlisted(name):
            path = os.path.join(self.tree, ".sha256sums")
            with open(path, encoding="utf-8") as f:
                lines = f.read().split("\n")
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(line for line in lines if not line.endswith(f"  {name}")))

        changers = {f.__name__: f for f in (append, delete, add, fifo, endless, unlisted)}
        for changes, listed in cases:
            names = [".sha256sums", *(name for _, name in changes)]
            with self.subTest(listed), self.kept(*names):
                for change, name in changes:
                    changers[change](name)
                status, output = self.package()
                self.assertEqual(status, 0, output)
                flat = " ".join(output.split())
                self.assertIn(f"in: {' '.join(listed)} so they are not that release's packages",
                              flat)


if __name__ == "__main__":
    buildtree.main(globals())
