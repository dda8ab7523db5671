#!/usr/bin/env python3
"""Checks of packings of one build tree that take turns, of what the next
packing removes of a killed one, and of the user's install lists, which no
packing touches.  A packing is stopped or killed at a step by a tool that
it runs there, which signals it, or by strace.

The build's facts are read from build-facts.json, which CMake writes
beside the program.  Other arguments go to unittest.
"""

import contextlib
import fcntl
import hashlib
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile

import buildtree
from buildtree import ENV, FACTS, run_capturing, run_quietly, scratch, windows
from packages import (CTRL_C, KILLED, Package, expected_files, fake_tool, killed_at, packing_command,
                      plant, record_fields, signals_as_default, verdicts, with_word)


class Turns(buildtree.CloneTree, Package):
    """Packings of one build tree take turns, each for the whole of its run,
    so that none touches what another makes; the next packing of the tree
    removes what a killed one left, there and beside the packages; and no
    packing touches the user's install lists.  Of a clone's build tree of
    its own, so that no other test's packing takes a turn meanwhile."""

    BUILT = True
    SHARED = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.top:
            cls.facts = buildtree.facts_of(cls.build)
            cls.packing = os.path.join(cls.build, ".packing")
            # The user's install list, and the one that packing's install
            # writes.
            cls.manifest = os.path.join(cls.build, "install_manifest.txt")
            cls.packings_list = os.path.join(cls.build, "install_manifest_Unspecified.txt")

    # Where a packing is stopped: the word of its command that names the
    # tool it runs there, and what that tool does before it runs the real
    # one, or after.
    FAULTS = {
        # Once every package stands, as the record first asks the compiler.
        "hold": ("--tool=compiler=", '[ -e "{tools}/held" ] || { : >"{tools}/held"; '
                 'kill -STOP $PPID; }', None),
        # Once cmake --install has run: its list stands in the build tree.
        # (The record asks cmake its version too.)
        "installed": ("--cmake=", "", '[ "$1" != --install ] || kill -KILL $PPID'),
        "installing": ("--cmake=", "", '[ "$1" != --install ] || kill -STOP $PPID'),
    }

    def command(self, out, fault=None):
        argv = packing_command(out, "binary", facts=self.facts)
        if not fault:
            return argv
        word, before, after = self.FAULTS[fault]
        real = next(w[len(word):] for w in argv if w.startswith(word))
        # A folder of the command's own, for what its tool marks.
        before = before.replace("{tools}", tempfile.mkdtemp(dir=self.tools))
        return with_word(argv, word, fake_tool(self.tools, os.path.basename(real), before, after,
                                               real=real))

    def setUp(self):
        super().setUp()
        self.tools = tempfile.mkdtemp(prefix=buildtree.ODD)
        self.addCleanup(shutil.rmtree, self.tools)

    @contextlib.contextmanager
    def running(self, out, fault=None):
        """A packing into out, with the fault, running in the block, and
        killed after it where it still runs."""
        proc = subprocess.Popen(self.command(out, fault), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=ENV, preexec_fn=signals_as_default)
        try:
            yield proc
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.send_signal(signal.SIGCONT)
            proc.communicate()

    def pack(self, out, fault=None, argv=None):
        return run_capturing(*(argv or self.command(out, fault)), preexec_fn=signals_as_default)

    def check_whole(self, out):
        """out holds every package, each with its checksum, and the record
        that names them all."""
        names = expected_files("binary", self.facts["packages"]["binary"]) + [self.facts["record"]]
        self.assertEqual(sorted(os.listdir(out)), sorted(names))
        with open(os.path.join(out, self.facts["record"]), encoding="utf-8") as f:
            listed = record_fields(f.read())["Checksums-Sha256"]
        for name in self.facts["packages"]["binary"]:
            with open(os.path.join(out, name), "rb") as f:
                data = f.read()
            digest = hashlib.sha256(data).hexdigest()
            with open(os.path.join(out, name + ".sha256"), encoding="utf-8") as f:
                self.assertEqual(f.read(), f"{digest}  {name}\n", name)
            self.assertIn(f"{digest} {len(data)} {name}", listed)

    def left_in_packing(self):
        return sorted(os.listdir(self.packing))

    def test_one_stopped_while_another_packs(self):
        # A stops itself once its first package stands, and B starts: B
        # waits its turn, touching nothing, and stopping it (a signal, or
        # a kill) leaves A's packing whole.
        for stop in (signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal.Signals(stop).name), scratch() as out, \
                    self.running(out, "hold") as first:
                _, status = os.waitpid(first.pid, os.WUNTRACED)
                self.assertTrue(os.WIFSTOPPED(status), "the first packing ended")
                with self.running(out) as second:
                    self.check_stopped_while_waiting(first, second, stop)
                self.check_whole(out)

    def check_stopped_while_waiting(self, first, second, stop):
        """second waits for first, which is stopped; stop stops second, and
        first, let go on, ends well."""
        ready, _, _ = select.select([second.stdout], [], [], 60)
        self.assertTrue(ready, "the second packing says nothing")
        line = second.stdout.readline().decode()
        self.assertEqual(line, f"pack.py: waiting for another packing of {self.build} "
                               "to end\n")
        second.send_signal(stop)
        output = line + second.communicate(timeout=60)[0].decode()
        if stop == signal.SIGKILL:
            self.assertEqual(second.returncode, -stop, output)
        else:
            self.assertEqual((second.returncode, verdicts(output)),
                             (1, [f"pack.py: no package made: {CTRL_C}"]), output)
        first.send_signal(signal.SIGCONT)
        output = first.communicate(timeout=120)[0].decode()
        self.assertEqual(first.returncode, 0, output)

    def test_a_killed_packings_leftovers(self):
        # A kill as the first package is synced (strace sends it) leaves
        # its part file and the stage; the next packing removes both, and
        # leaves a file of another name beside them.
        name = self.facts["packages"]["binary"][0]
        with scratch() as out:
            status, output = self.pack(out, argv=killed_at(self, "fsync:when=1", self.command(out)))
            self.assertIn(status, KILLED, output)
            self.assertEqual(os.listdir(out), [f".{name}.part"])
            self.assertEqual(self.left_in_packing(), ["lock", "stage"])
            other = os.path.join(out, f".{name}.another.part")
            with open(other, "w") as f:
                f.write("someone else's\n")
            status, output = self.pack(out)
            self.assertEqual(status, 0, output)
            self.assertEqual(self.left_in_packing(), ["lock"])
            self.assertTrue(os.path.exists(other), "a file of another name was removed")
            os.remove(other)
            self.check_whole(out)

    def test_a_packing_folder_that_is_a_link(self):
        # A .packing, or a stage in it, that is a link to a folder of the
        # user's, or a file: refused in one line that names it, and nothing
        # is removed through it.
        stage = os.path.join(self.packing, "stage")
        for where, what in ((self.packing, "a link"), (stage, "a link"), (stage, "a file")):
            with self.subTest(where=where, what=what), scratch() as top, scratch() as out:
                mine = os.path.join(top, "stage", "mine")
                os.makedirs(os.path.dirname(mine))
                with open(mine, "w") as f:
                    f.write("the user's own\n")
                shutil.rmtree(self.packing, ignore_errors=True)
                if where == stage:
                    os.makedirs(self.packing)
                if what == "a link":
                    os.symlink(top if where == self.packing else os.path.dirname(mine), where)
                else:
                    with open(where, "w") as f:
                        f.write("the user's own\n")
                try:
                    status, output = self.pack(out)
                    self.assertEqual((status, os.listdir(out)), (1, []), output)
                    self.assertEqual(verdicts(output), [
                        f"pack.py: no package made: {where} is a link or a file, not the folder of "
                        "its own that packing keeps there, and packing removes nothing through "
                        "it: remove it"])
                    with open(mine) as f:
                        self.assertEqual(f.read(), "the user's own\n")
                finally:
                    os.remove(where)
                status, output = self.pack(out)
                self.assertEqual(status, 0, output)

    def test_the_users_install_list(self):
        # The list of what the user's install wrote, or none, is the same
        # bytes and time after a packing, after one that was killed once
        # it installed, and after the next; packing's own list, which that
        # one left, the next removes.
        user = b"/usr/local/bin/palindromes\n/usr/local/share/man/man1/palindromes.1"
        for before in (user, None):
            for fault in (None, "installed"):
                with self.subTest(manifest=bool(before), fault=fault), scratch() as out:
                    self.put_list(before)
                    status, output = self.pack(out, fault)
                    self.check_list(before)
                    if fault:
                        self.assertEqual(status, -signal.SIGKILL, output)
                        self.assertEqual(self.left_in_packing(), ["lock", "stage"])
                        self.assertTrue(os.path.exists(self.packings_list), "packing's list")
                        status, output = self.pack(out)
                        self.check_list(before)
                    self.assertEqual(status, 0, output)
                    self.assertFalse(os.path.exists(self.packings_list), "packing's list was left")
                    self.assertEqual(self.left_in_packing(), ["lock"])

    def test_a_packing_killed_through_another_path(self):
        # Killed in its install while it reached the build tree through a
        # bind mount: the list that it left is known for packing's own by
        # the next packing through the tree's own path, which removes it.
        if os.geteuid() != 0:
            self.skipTest("only root makes a bind mount")
        with scratch() as top, scratch() as out:
            other = os.path.join(top, "other")
            os.makedirs(other)
            proc = subprocess.run(["mount", "--bind", self.build, other], capture_output=True,
                                  text=True)
            if proc.returncode != 0:
                self.skipTest(f"root cannot make a bind mount here: {proc.stderr.strip()}")
            try:
                argv = [w.replace(self.build, other) if w.startswith("--build=") else w
                        for w in self.command(out, "installed")]
                status, output = self.pack(out, argv=argv)
                self.assertEqual(status, -signal.SIGKILL, output)
                self.assertTrue(os.path.exists(self.packings_list), "no list was left")
            finally:
                subprocess.run(["umount", other], check=True)
            status, output = self.pack(out)
            self.assertEqual(status, 0, output)
            self.assertFalse(os.path.exists(self.packings_list), "packing's list was left")
            self.check_whole(out)

    def put_list(self, data):
        """The user's install list, with data and an old time, or none."""
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.manifest)
        if data is not None:
            with open(self.manifest, "wb") as f:
                f.write(data)
            os.utime(self.manifest, ns=(1600000000 * 10**9,) * 2)

    def check_list(self, data):
        if data is None:
            self.assertFalse(os.path.exists(self.manifest), "a list was written")
            return
        with open(self.manifest, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(os.stat(self.manifest).st_mtime_ns, 1600000000 * 10**9)

    def test_an_install_while_a_packing_installs(self):
        # The user's install while a packing is stopped in its install has
        # the list of its own, which uninstall reads, however the packing
        # ends.
        if windows():
            self.skipTest("the zip is what a Windows user gets")
        with scratch() as top, scratch() as out:
            self.put_list(None)
            with self.running(out, "installing") as packing:
                _, status = os.waitpid(packing.pid, os.WUNTRACED)
                self.assertTrue(os.WIFSTOPPED(status), "the packing ended")
                prefix = os.path.join(top, "new")
                run_quietly(FACTS["cmake"], "--install", self.build, "--prefix", prefix)
                packing.send_signal(signal.SIGCONT)
                output = packing.communicate(timeout=120)[0].decode()
                self.assertEqual(packing.returncode, 0, output)
            with open(self.manifest, encoding="utf-8") as f:
                listed = f.read().split("\n")
            self.assertTrue(listed and all(p.startswith(prefix + "/") for p in listed), listed)
            uninstall = os.path.join(FACTS["source"], "cmake", "uninstall.py")
            status, output = run_capturing(sys.executable, uninstall, self.build)
            self.assertEqual(status, 0, output)
            self.assertEqual([p for p in listed if os.path.exists(p)], [], "not uninstalled")

    def test_a_users_install_of_the_component(self):
        # A list that the user's cmake --install --component Unspecified
        # wrote, which packing's install would write over: refused, and
        # left as it was.
        if windows():
            self.skipTest("the zip is what a Windows user gets")
        with scratch() as top, scratch() as out:
            run_quietly(FACTS["cmake"], "--install", self.build, "--component", "Unspecified",
                        "--prefix", os.path.join(top, "prefix"))
            with open(self.packings_list, "rb") as f:
                listed = f.read()
            try:
                status, output = self.pack(out)
                self.assertEqual((status, os.listdir(out)), (1, []), output)
                self.assertEqual(verdicts(output), [
                    f"pack.py: no package made: {self.packings_list} lists what another install "
                    "of the component Unspecified put outside packing's stage, and packing's "
                    "install would write over it: move it away"])
                with open(self.packings_list, "rb") as f:
                    self.assertEqual(f.read(), listed)
            finally:
                os.remove(self.packings_list)
                os.remove(os.path.join(self.build, "install_manifest_Unspecified.note"))

    def test_a_packing_that_waits_touches_nothing(self):
        # One that waits its turn (the test holds the lock) has touched
        # nothing when a Ctrl-C stops it: the earlier packages stand.
        earlier = {name: b"earlier\n" for name in expected_files("binary")}
        os.makedirs(self.packing, exist_ok=True)
        with scratch() as out, open(os.path.join(self.packing, "lock"), "a+b") as lock:
            plant(earlier, out)
            fcntl.lockf(lock, fcntl.LOCK_EX)
            with self.running(out) as proc:
                ready, _, _ = select.select([proc.stdout], [], [], 60)
                self.assertTrue(ready, "the packing says nothing")
                line = proc.stdout.readline().decode()
                self.assertEqual(line, f"pack.py: waiting for another packing of {self.build} "
                                       "to end\n")
                proc.send_signal(signal.SIGINT)
                output = line + proc.communicate(timeout=60)[0].decode()
            self.assertEqual((proc.returncode, verdicts(output)),
                             (1, [f"pack.py: no package made: {CTRL_C}"]), output)
            self.assertEqual({name: open(os.path.join(out, name), "rb").read()
                              for name in os.listdir(out)}, earlier)


if __name__ == "__main__":
    buildtree.main(globals())
