#!/usr/bin/env python3
"""bench/run refuses a --program that it cannot measure, before it measures
anything: one line on standard error that says why, nothing on standard
output, and the status 2.

    bench/refusals_test.py [--sanitized PROGRAM] [unittest arguments]

--sanitized names a sanitizer build of the program, which valgrind cannot
run; without it that case is skipped.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(HERE, "run")
# What the program lists, from the suite's model of it.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
from palindromes_test import listing
SANITIZED = None  # set by main()


def refusal(program):
    proc = subprocess.run([sys.executable, RUN, "--runs", "2", "--program", program],
                          capture_output=True, timeout=600, check=False)
    return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")


class Refusals(unittest.TestCase):
    def check(self, program, line):
        self.assertEqual(refusal(program), (2, b"", f"bench/run: {line}\n"))

    def test_not_a_program(self):
        with tempfile.TemporaryDirectory() as folder:
            text = os.path.join(folder, "passwd")
            with open(text, "w") as f:
                f.write("root:x:0:0::/root:/bin/sh\n")
            os.chmod(text, 0o644)
            for program, line in (
                (text, f"--program {text}: not executable (mode 0644)"),
                (folder, f"--program {folder}: a directory, not a program"),
                (os.path.join(folder, "none"), f"--program {folder}/none: no such file"),
            ):
                with self.subTest(line):
                    self.check(program, line)

    def test_a_script(self):
        # A wrapper: the benchmark would time the shell as well.
        with tempfile.TemporaryDirectory() as folder:
            script = os.path.join(folder, "palindromes")
            with open(script, "w") as f:
                f.write("#!/bin/sh\nexec true\n")
            os.chmod(script, 0o755)
            self.check(script, f"--program {script}: not an ELF program (a script, say), and "
                               "bench/run times the program itself")

    def test_too_few_runs(self):
        proc = subprocess.run([sys.executable, RUN, "--runs", "1"], capture_output=True,
                              timeout=600, check=False)
        err = proc.stderr.decode()
        self.assertEqual((proc.returncode, proc.stdout), (2, b""), err)
        self.assertEqual(err.split("\n")[-2], "bench/run: error: argument --runs: 1 is fewer than 2")

    def test_another_machine(self):
        # This machine's own program, marked as built for another one.
        with open(sys.executable, "rb") as f:
            image = bytearray(f.read())
        here = int.from_bytes(image[18:20], "little")
        other = 183 if here != 183 else 62
        image[18:20] = other.to_bytes(2, "little")
        with tempfile.TemporaryDirectory() as folder:
            program = os.path.join(folder, "palindromes")
            with open(program, "wb") as f:
                f.write(image)
            os.chmod(program, 0o755)
            status, out, err = refusal(program)
        self.assertEqual((status, out), (2, b""), err)
        self.assertRegex(err, rf"^bench/run: --program {re.escape(program)}: built for another "
                              rf"machine \(ELF machine {other}\), and this one, \S+, runs ELF "
                              rf"machine {here}\n$")

    def needs_the_tools(self):
        missing = [t for t in ("cmake", "valgrind", "awk") if not shutil.which(t)]
        if missing:
            self.skipTest(f"the benchmark needs {', '.join(missing)}")

    def test_wrong_output(self):
        self.needs_the_tools()
        true = shutil.which("true")
        self.check(true, f"palindromes ({true}) printed b'' for 7, not {listing(7)!r}")

    def test_sanitizer_build(self):
        self.needs_the_tools()
        if not SANITIZED:
            self.skipTest("no sanitizer build given (--sanitized)")
        program = os.path.abspath(SANITIZED)
        status, out, err = refusal(program)
        self.assertEqual((status, out), (2, b""), err)
        self.assertRegex(err, rf"^bench/run: valgrind cannot run palindromes \({re.escape(program)}\), so "
                              r"its instructions cannot be counted: \S.*\n$")


def main():
    global SANITIZED
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sanitized", help="a sanitizer build of the program")
    args, rest = parser.parse_known_args()
    SANITIZED = args.sanitized
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
