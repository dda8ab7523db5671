#!/usr/bin/env python3
"""Black-box tests for palindromes.

Every case runs the built program with given bytes on standard input and
checks the exact bytes of standard output, standard error and the exit
status.

    palindromes_test.py --program PATH [--launcher ARG]... [--sample]
                        [--seed N] [unittest options and test names]

--launcher words go before the program on every run (an emulator such as
wine, or a checker such as valgrind); --sample cuts the divisor sweep to the
divisors that matter, for slow launchers; --seed replays the generated inputs
of an earlier run.
"""

import argparse
import concurrent.futures
import os
import random
import re
import struct
import subprocess
import sys
import unittest

PROGRAM = ""
LAUNCHER = []
SAMPLE = False
SEED = 0
WINDOWS = False

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
TIMEOUT = 60
WORKERS = len(os.sched_getaffinity(0))


class Result:
    def __init__(self, stdout, stderr, status):
        self.stdout, self.stderr, self.status = stdout, stderr, status

    def __repr__(self):
        return f"status {self.status}, stdout {self.stdout!r}, stderr {self.stderr!r}"


def run(stdin, args=(), env=None, stdout=subprocess.PIPE, prefix=()):
    """Run the program once with stdin (bytes) and return what it did."""
    proc = subprocess.run(
        [*prefix, *LAUNCHER, PROGRAM, *args],
        input=stdin,
        stdout=stdout,
        stderr=subprocess.PIPE,
        env=env,
        timeout=TIMEOUT,
        check=False,
    )
    return Result(proc.stdout, proc.stderr, proc.returncode)


def run_all(inputs):
    """Run the program once for each input, in parallel, in order."""
    with concurrent.futures.ProcessPoolExecutor(WORKERS) as pool:
        return list(pool.map(run, inputs, chunksize=64))


# The oracle, formulated apart from the program's digit loops: the four-digit
# numbers whose digit string reads the same backwards and whose digits are
# not all equal.
CANDIDATES = [
    k for k in range(1000, 10000) if str(k) == str(k)[::-1] and len(set(str(k))) > 1
]


def listing(n):
    """What the program writes for divisor n."""
    return b"".join(b"%d " % k for k in CANDIDATES if k % abs(n) == 0)


# The model of the read: leading white space, an optional sign directly
# followed by decimal digits, the value clamped to 32 bits; the rest unread.
WHITESPACE = b" \t\n\v\f\r"


def divisor(data):
    """The divisor the program takes from data, or None where it finds none."""
    i = 0
    while i < len(data) and data[i] in WHITESPACE:
        i += 1
    digits = i + 1 if data[i : i + 1] in (b"+", b"-") else i
    end = digits
    while end < len(data) and data[end] in b"0123456789":
        end += 1
    if end == digits:
        return None
    return max(INT_MIN, min(INT_MAX, int(data[i:end]))) or None


def expected(data):
    """The stdout and exit status that the model predicts for data."""
    n = divisor(data)
    return (b"", 1) if n is None else (listing(n), 0)


ERROR_LINE = re.compile(rb"palindromes: [^\n]+\n")


class Case(unittest.TestCase):
    def check(self, result, stdout, status, what):
        self.assertEqual(
            (result.stdout, result.status), (stdout, status), f"{what}: {result}"
        )
        if status == 0:
            self.assertEqual(result.stderr, b"", f"{what}: {result}")
        else:
            self.assertTrue(ERROR_LINE.fullmatch(result.stderr), f"{what}: {result}")

    def check_all(self, cases):
        """Run every (what, stdin, stdout, status) case in parallel, then check each."""
        results = run_all(stdin for _, stdin, _, _ in cases)
        for (what, _, stdout, status), result in zip(cases, results):
            with self.subTest(what):
                self.check(result, stdout, status, what)


SEVEN = (
    b"1001 1771 2002 2772 3003 3773 4004 4774 5005 5775 6006 6776 "
    b"7007 8008 8778 9009 9779 "
)
FIVE = b"5005 5115 5225 5335 5445 5665 5775 5885 5995 "
ZERO_MIDDLE = b"1001 2002 3003 4004 5005 6006 7007 8008 9009 "
EVERY = listing(1)
EVEN_FIRST = b"".join(b"%d " % k for k in CANDIDATES if str(k)[0] in "2468")

# (name, standard input, standard output, exit status)
LISTINGS = [
    ("7", b"7\n", SEVEN, 0),
    ("-7", b"-7\n", SEVEN, 0),
    ("1", b"1\n", EVERY, 0),
    ("-1", b"-1\n", EVERY, 0),
    ("11", b"11\n", EVERY, 0),
    ("-11", b"-11\n", EVERY, 0),
    ("2", b"2\n", EVEN_FIRST, 0),
    ("5", b"5\n", FIVE, 0),
    ("13", b"13\n", ZERO_MIDDLE, 0),
    ("1001", b"1001\n", ZERO_MIDDLE, 0),
    ("largest candidate", b"9889\n", b"9889 ", 0),
    ("no candidate ends in 0", b"10\n", b"", 0),
    ("11 * 101 divides only aaaa", b"1111\n", b"", 0),
    ("larger than every candidate", b"9890\n", b"", 0),
    ("largest int", b"2147483647\n", b"", 0),
    ("smallest int", b"-2147483648\n", b"", 0),
    ("above the range", b"2147483648\n", b"", 0),
    ("below the range", b"-2147483649\n", b"", 0),
    ("far above the range", b"99999999999999999999999\n", b"", 0),
    ("far below the range", b"-99999999999999999999999\n", b"", 0),
    ("white space, plus, more text", b"   \n+7 and 13\nmore\n", SEVEN, 0),
    ("every kind of white space", b" \t\n\v\f\r7", SEVEN, 0),
    ("leading zeros", b"007\n", SEVEN, 0),
    ("many leading zeros", b"0" * 40 + b"7", SEVEN, 0),
    ("full stop ends the number", b"7.5\n", SEVEN, 0),
    ("letters end the number", b"7abc\n", SEVEN, 0),
    ("no digit grouping", b"1,001\n", EVERY, 0),
    ("no line end", b"7", SEVEN, 0),
    ("Windows line end", b"7\r\n", SEVEN, 0),
    ("second number has no effect", b"7 5\n", SEVEN, 0),
    ("later lines have no effect", b"7\n5\n", SEVEN, 0),
    # No divisor: nothing on stdout, one line on stderr, status 1.
    ("empty input", b"", b"", 1),
    ("white space only", b" \t\n\v\f\r", b"", 1),
    ("letter", b"x7\n", b"", 1),
    ("plus alone", b"+\n", b"", 1),
    ("minus alone", b"-", b"", 1),
    ("sign then blank", b"- 7\n", b"", 1),
    ("two signs", b"+-7\n", b"", 1),
    ("full stop first", b".7\n", b"", 1),
    ("zero", b"0\n", b"", 1),
    ("minus zero", b"-0\n", b"", 1),
    ("plus zero", b"+0\n", b"", 1),
    ("zeros", b"000\n", b"", 1),
    ("no base prefix", b"0x7\n", b"", 1),
]


class Listing(Case):
    def test_oracle(self):
        # The oracle itself: 81 candidates, 405 bytes at most.
        self.assertEqual(len(CANDIDATES), 81)
        self.assertEqual((CANDIDATES[0], CANDIDATES[-1]), (1001, 9889))
        self.assertEqual(len(EVERY), 405)

    def test_cases(self):
        self.check_all(
            [(f"{name}, input {stdin!r}", stdin, out, st) for name, stdin, out, st in LISTINGS]
        )

    def test_arguments_are_ignored(self):
        result = run(b"7\n", args=["5", "--help", "-"])
        self.check(result, SEVEN, 0, "arguments 5 --help -")

    def test_locale_changes_nothing(self):
        env = dict(os.environ)
        for var in ("LANG", "LC_ALL", "LC_NUMERIC", "LC_CTYPE"):
            env[var] = "de_DE.UTF-8"
        for stdin, stdout in ((b"7\n", SEVEN), (b"1.001\n", EVERY), (b"1,001\n", EVERY)):
            with self.subTest(stdin):
                self.check(run(stdin, env=env), stdout, 0, f"German locale, {stdin!r}")


# (input, divisor the read takes from it, or None)
READS = [
    (b"42", 42),
    (b" \t\n\v\f\r42", 42),
    (b"+42", 42),
    (b"-42", -42),
    (b"00000042", 42),
    (b"-00000042", -42),
    (b"42 43", 42),
    (b"42-43", 42),
    (b"4\n2", 4),
    (b"2147483647", INT_MAX),
    (b"2147483648", INT_MAX),
    (b"-2147483648", INT_MIN),
    (b"-2147483649", INT_MIN),
    (b"18446744073709551617", INT_MAX),
    (b"-18446744073709551617", INT_MIN),
    (b"\xa07", None),
    (b"\x007", None),
    (b"++7", None),
    (b"", None),
    (b"0", None),
]


class Reading(Case):
    def test_model(self):
        for stdin, n in READS:
            with self.subTest(stdin):
                self.assertEqual(divisor(stdin), n)
        self.check_all([(f"input {stdin!r}", stdin, *expected(stdin)) for stdin, _ in READS])

    def test_generated(self):
        rng = random.Random(SEED)
        inputs = [generate(rng) for _ in range(2000)]
        self.check_all(
            [(f"seed {SEED}, input {stdin!r}", stdin, *expected(stdin)) for stdin in inputs]
        )


def generate(rng):
    """An input built from the pieces that the read tells apart."""
    if rng.random() < 0.1:
        return bytes(rng.choice(b" \t\n\r+-0179x.,") for _ in range(rng.randrange(8)))
    space = bytes(rng.choice(WHITESPACE) for _ in range(rng.choice((0, 0, 1, 3))))
    sign = rng.choice((b"", b"", b"+", b"-", b"+-", b" "))
    zeros = b"0" * rng.choice((0, 0, 1, 12))
    number = rng.choice(
        (
            b"",
            b"%d" % rng.randrange(100),
            b"%d" % rng.randrange(10000),
            b"%d" % rng.randrange(2**31),
            b"%d" % (2**31 + rng.randrange(-2, 3)),
            b"%d" % rng.randrange(10**25),
        )
    )
    rest = rng.choice((b"", b"\n", b"\r\n", b" 13\n", b".5", b",001", b"x11", b"abc", b"\n7\n"))
    return space + sign + zeros + number + rest


class Sweep(Case):
    def divisors(self):
        if not SAMPLE:
            return [INT_MIN, *range(-9890, 9891), INT_MAX]
        matching = {d for k in CANDIDATES for d in range(1, k + 1) if k % d == 0}
        others = random.Random(SEED).sample(range(2, 2**31), 200)
        return sorted({INT_MIN, INT_MAX, 9890, *others, *matching, *(-d for d in matching)})

    def test_every_divisor(self):
        divisors = [n for n in self.divisors() if n != 0]
        results = run_all(b"%d\n" % n for n in divisors)
        failures = [
            (n, result)
            for n, result in zip(divisors, results)
            if (result.stdout, result.status, result.stderr) != (listing(n), 0, b"")
        ]
        self.assertEqual(failures[:5], [], f"{len(failures)} of {len(divisors)} divisors fail")


class Faults(Case):
    def test_full_output_device(self):
        if WINDOWS:
            self.skipTest("needs /dev/full, a device that Windows lacks")
        # stdout goes to the device, so there is none to compare.
        with open("/dev/full", "wb") as full:
            self.check(run(b"7\n", stdout=full), None, 1, "7 to /dev/full")
            # With nothing to write there is nothing to fail.
            self.check(run(b"10\n", stdout=full), None, 0, "10 to /dev/full")

    def test_closed_output(self):
        result = run(b"7\n", prefix=("/bin/sh", "-c", 'exec "$@" >&-', "sh"))
        self.check(result, b"", 1, "7 with standard output closed")

    def test_input_left_open(self):
        # The answer comes once the number's line is complete, not at the end of input.
        with subprocess.Popen(
            [*LAUNCHER, PROGRAM],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        ) as proc:
            proc.stdin.write(b"7\n")
            proc.stdin.flush()
            try:
                status = proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                self.fail("waited for the end of input")
            result = Result(proc.stdout.read(), proc.stderr.read(), status)
            proc.stdin.close()
        self.check(result, SEVEN, 0, "7 on a pipe left open")

    def test_typed_at_a_terminal(self):
        # Enter sends a carriage return.  A console that sets up the terminal
        # as the program starts may drop what was typed before it was ready
        # (Wine's does), so the line is typed again until the program ends.
        master, slave = os.openpty()
        with subprocess.Popen(
            [*LAUNCHER, PROGRAM], stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        ) as proc:
            os.close(slave)
            for _ in range(TIMEOUT * 2):
                os.write(master, b"7\r")
                try:
                    status = proc.wait(0.5)
                    break
                except subprocess.TimeoutExpired:
                    pass
            else:
                proc.kill()
                self.fail("waited for the end of input at a terminal")
            result = Result(proc.stdout.read(), proc.stderr.read(), status)
        os.close(master)
        self.check(result, SEVEN, 0, "7 typed at a terminal")


class Artefact(unittest.TestCase):
    """The Windows executable: a 32-bit console program that runs alone."""

    # DLLs that every Windows install has.
    SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "user32.dll", "advapi32.dll"}

    def test_pe32_console_program(self):
        with open(PROGRAM, "rb") as f:
            image = f.read()
        self.assertEqual(image[:2], b"MZ")
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        self.assertEqual(image[pe : pe + 4], b"PE\0\0")
        machine, nsections, _, _, _, optsize, _ = struct.unpack_from("<HHIIIHH", image, pe + 4)
        self.assertEqual(machine, 0x14C, "machine is not Intel 80386")
        opt = pe + 24
        self.assertEqual(struct.unpack_from("<H", image, opt)[0], 0x10B, "not PE32")
        self.assertEqual(struct.unpack_from("<H", image, opt + 68)[0], 3, "not a console program")

        sections = [
            struct.unpack_from("<8sIIII", image, opt + optsize + 40 * i)
            for i in range(nsections)
        ]

        def offset(rva):
            for _, vsize, vaddr, rawsize, rawptr in sections:
                if vaddr <= rva < vaddr + max(vsize, rawsize):
                    return rawptr + rva - vaddr
            raise AssertionError(f"address {rva:#x} lies in no section")

        imports = struct.unpack_from("<I", image, opt + 96 + 8)[0]
        self.assertNotEqual(imports, 0, "no import table")
        dlls = set()
        at = offset(imports)
        while True:
            name = struct.unpack_from("<5I", image, at)[3]
            if name == 0:
                break
            start = offset(name)
            dlls.add(image[start : image.index(b"\0", start)].decode().lower())
            at += 20
        self.assertTrue(dlls, "imports no DLL")
        self.assertLessEqual(dlls, self.SYSTEM_DLLS, f"imports {sorted(dlls)}")


KEEPER = None


def setUpModule():
    global KEEPER
    if not LAUNCHER:
        return
    # A launcher may start helpers that outlive a run and hold its pipes until
    # they exit (Wine starts a server and services, then stops them soon after
    # its last program ends).  One run kept waiting on its input keeps them up
    # for the whole suite, started by a run that gives them no pipe of ours.
    KEEPER = subprocess.Popen(
        [*LAUNCHER, PROGRAM],
        stdin=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    subprocess.run(
        [*LAUNCHER, PROGRAM],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        timeout=TIMEOUT * 5,
        check=False,
    )


def tearDownModule():
    if KEEPER:
        KEEPER.stdin.close()
        KEEPER.wait(TIMEOUT)


def main():
    global PROGRAM, LAUNCHER, SAMPLE, SEED, WINDOWS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--launcher", action="append", default=[])
    parser.add_argument("--sample", action="store_true")
    parser.add_argument("--seed", type=int, default=random.randrange(2**32))
    args, rest = parser.parse_known_args()
    PROGRAM, LAUNCHER, SAMPLE, SEED = args.program, args.launcher, args.sample, args.seed
    WINDOWS = PROGRAM.lower().endswith(".exe")
    print(f"program {PROGRAM}, launcher {LAUNCHER}, seed {SEED}", file=sys.stderr)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
