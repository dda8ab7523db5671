#!/usr/bin/env python3
"""Black-box tests of palindromes.

Every case runs the built program with given bytes on standard input and
checks the exact bytes of standard output, standard error and the exit
status.  What the program must do is in its manual page, palindromes.1;
tests/README.md tells how to run one group or one case, add a case, replay
a seed and run under a launcher.

What the build is (the system it is for, the launcher, what it asked the
linker for) is read from build-facts.json, which CMake writes beside the
program.  Other arguments go to unittest: test names, -k PATTERN, -f.
"""

import argparse
import concurrent.futures
import contextlib
import functools
import locale
import multiprocessing
import os
import platform
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from typing import NamedTuple, Optional

import buildtree
import executables

# Configuration ---------------------------------------------------------------


class Config(NamedTuple):
    program: str
    launcher: tuple  # words before the program on every run
    system: str  # the system the program is built for, as CMake names it
    static: Optional[bool]  # what the build asked for; None where not known
    separate_code: Optional[bool]
    facts: str  # the file these came from, or why there is none
    documents: Optional[str]  # the source tree, which holds the documents; None where unknown
    sample: bool  # fewer runs, for a slow launcher
    seed: int
    context: object  # how the parallel runs' workers start

    @property
    def windows(self):
        return self.system == "Windows"


CONFIG = None  # set once, by main()

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
TIMEOUT = 60
# The cores this process may use; Windows lets a process pool have at most 61 workers.
if hasattr(os, "sched_getaffinity"):
    WORKERS = len(os.sched_getaffinity(0))
else:
    WORKERS = min(61, os.cpu_count() or 1)
GERMAN = "de_DE.UTF-8"


# Running the program ---------------------------------------------------------


class Result(NamedTuple):
    stdout: Optional[bytes]
    stderr: bytes
    status: int


def execute(argv, stdin, env=None, stdout=subprocess.PIPE, preexec_fn=None, files=False, cwd=None):
    """Run argv once and return what it did; stdin is bytes to feed it, or a
    descriptor; preexec_fn sets up the child before it starts the program.

    files: take the output in files, not pipes.  A launcher's helper that
    outlives the run keeps the descriptors of the run that started it (Wine's
    explorer.exe keeps its standard error), and a pipe held open would make
    the run seem to hang; a file is read once the program has ended."""
    feed = isinstance(stdin, bytes)
    with contextlib.ExitStack() as stack:

        def capture():
            return stack.enter_context(tempfile.TemporaryFile()) if files else subprocess.PIPE

        out = capture() if stdout is subprocess.PIPE else stdout
        err = capture()
        proc = subprocess.run(
            argv,
            input=stdin if feed else None,
            stdin=None if feed else stdin,
            stdout=out,
            stderr=err,
            env=env,
            preexec_fn=preexec_fn,
            timeout=TIMEOUT,
            check=False,
            cwd=cwd,
        )
        written = taken(out, proc.stdout) if stdout is subprocess.PIPE else None
        return Result(written, taken(err, proc.stderr), proc.returncode)


def taken(where, piped):
    """What went to where: a pipe, which gave piped, or a file of ours."""
    if where is subprocess.PIPE:
        return piped
    where.seek(0)
    return where.read()


def command(args=(), prefix=()):
    """The program's command line, after prefix: words that set up its descriptors."""
    if prefix and not os.path.exists(prefix[0]):
        raise unittest.SkipTest(f"sets up the descriptors with {prefix[0]}, which this host lacks")
    return [*prefix, *command_words(), *args]


def command_words():
    """The words that run the program: the launcher's, and its path."""
    return [*CONFIG.launcher, os.path.abspath(CONFIG.program)]


def run(stdin, args=(), prefix=(), **options):
    """Run the program once with stdin and return what it did."""
    return execute(command(args, prefix), stdin, files=bool(CONFIG.launcher), **options)


@contextlib.contextmanager
def started(stdin):
    """The program started with stdin and its output going to files (see
    execute): its Popen, and a function that gives its Result from its status."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, subprocess.Popen(
        command(), stdin=stdin, stdout=out, stderr=err
    ) as proc:

        def result(status):
            return Result(taken(out, None), taken(err, None), status)

        yield proc, result


def run_all(inputs):
    """Run the program once for each input, in parallel, in order.

    The workers get the command itself: started by spawn or forkserver, they
    import this module afresh and see no CONFIG.  Each worker gets a few
    chunks, so that a short list too is spread over all."""
    inputs = list(inputs)
    chunk = max(1, len(inputs) // (WORKERS * 4))
    one = functools.partial(execute, command(), files=bool(CONFIG.launcher))
    with concurrent.futures.ProcessPoolExecutor(WORKERS, mp_context=CONFIG.context) as pool:
        return list(pool.map(one, inputs, chunksize=chunk))


# Shell words that start the program with a descriptor closed, or with
# SIGPIPE ignored (an ignored signal stays ignored across exec).
CLOSED_INPUT = ("/bin/sh", "-c", 'exec "$@" <&-', "sh")
CLOSED_OUTPUT = ("/bin/sh", "-c", 'exec "$@" >&-', "sh")
SIGPIPE_IGNORED = ("/bin/sh", "-c", 'trap "" PIPE; exec "$@"', "sh")


def limit_file_size(limit, ignore_signal):
    """In the child: no file may grow past limit bytes."""
    import resource  # POSIX only

    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    if ignore_signal:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


@contextlib.contextmanager
def pipe_without_reader():
    read, write = os.pipe()
    os.close(read)
    try:
        yield write
    finally:
        os.close(write)


def has_locale(name):
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, name)
    except locale.Error:
        return False
    locale.setlocale(locale.LC_ALL, saved)
    return True


def locale_env(name):
    """The environment with every locale variable set to name, which this machine must have."""
    if not has_locale(name):
        raise unittest.SkipTest(f"this machine lacks {name}: localedef -i de_DE -f UTF-8 {name}")
    env = dict(os.environ)
    for var in ("LANG", "LC_ALL", "LC_NUMERIC", "LC_CTYPE", "LC_MESSAGES"):
        env[var] = name
    return env


def first_run(stderr=subprocess.DEVNULL):
    """Run the program once, its output unchecked, so that a launcher has
    done the work of its first start (Wine makes its prefix)."""
    return subprocess.run(
        command(),
        input=b"7\n",
        stdout=subprocess.DEVNULL,
        stderr=stderr,
        timeout=TIMEOUT * 5,
        check=False,
    )


KEEPER = None


def setUpModule():
    global KEEPER
    if not CONFIG.launcher:
        return
    first_run()
    # Wine's server and services outlive a run, holding its pipes, and stop
    # soon after the last program ends: one run kept waiting keeps them up.
    KEEPER = subprocess.Popen(
        command(),
        stdin=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )


def tearDownModule():
    if KEEPER:
        KEEPER.stdin.close()
        KEEPER.wait(TIMEOUT)


# The model -------------------------------------------------------------------

# The listing, formulated apart from the program's digit loops: the
# four-digit numbers whose digit string reads the same backwards and whose
# digits are not all equal.
CANDIDATES = [k for k in range(1000, 10000) if str(k) == str(k)[::-1] and len(set(str(k))) > 1]


def listing(n):
    """What the program writes for divisor n."""
    return b"".join(b"%d " % k for k in CANDIDATES if k % abs(n) == 0)


# The read: leading white space, an optional sign directly followed by
# decimal digits, the value clamped to 32 bits; the rest unread.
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
    # Every magnitude of more than ten digits is out of range; comparing
    # lengths first spares int() a string longer than Python converts.
    magnitude = data[digits:end].lstrip(b"0") or b"0"
    value = int(magnitude) if len(magnitude) <= 10 else 2**31
    if data[i : i + 1] == b"-":
        value = -value
    return max(INT_MIN, min(INT_MAX, value)) or None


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


NO_DIVISOR = b"expected a non-zero integer divisor on standard input"


def error_line(message):
    """The line the program writes for message; Windows' text mode ends it in CR LF."""
    return b"palindromes: " + message + (b"\r\n" if CONFIG.windows else b"\n")


def wanted(n):
    """What a run whose read gives n does: with a divisor it lists and exits
    0; with None it writes its one line and exits 1."""
    if n is None:
        return Result(b"", error_line(NO_DIVISOR), 1)
    return Result(listing(n), b"", 0)


def label(data):
    """data as a case names it: its repr, cut short for a long input."""
    text = repr(data)
    return text if len(text) <= 60 else f"{text[:40]}... ({len(data)} bytes)"


# The tables ------------------------------------------------------------------

SEVEN = (
    b"1001 1771 2002 2772 3003 3773 4004 4774 5005 5775 6006 6776 "
    b"7007 8008 8778 9009 9779 "
)
EVERY = listing(1)
# Written by digits, unlike the model: a, b, b, a for an even a.
EVEN_FIRST = b"".join(b"%d%d%d%d " % (a, b, b, a) for a in (2, 4, 6, 8) for b in range(10) if a != b)

# (divisor, written as "%d\n"; what the program lists: each run exits 0 and
# writes nothing to standard error)
LISTINGS = [
    (7, SEVEN),
    (-7, SEVEN),
    (1, EVERY),
    (-1, EVERY),
    (11, EVERY),
    (-11, EVERY),
    (2, EVEN_FIRST),
    (5, b"5005 5115 5225 5335 5445 5665 5775 5885 5995 "),
    (13, b"1001 2002 3003 4004 5005 6006 7007 8008 9009 "),
    (1001, b"1001 2002 3003 4004 5005 6006 7007 8008 9009 "),
    (9889, b"9889 "),
    (-9889, b"9889 "),
    (10, b""),  # no candidate ends in 0
    (1111, b""),  # 11 * 101 divides only aaaa, which is never listed
    (9890, b""),  # larger than every candidate
    (INT_MAX, b""),
    (INT_MIN, b""),
]

# (standard input, the divisor read from it; None: there is none, so nothing
# is listed, the line NO_DIVISOR goes to standard error and the status is 1)
READS = [
    (b"7\n", 7),
    (b"   \n+7 and 13\nmore\n", 7),
    (b" \t\n\v\f\r7", 7),
    (b"+42", 42),
    (b"-42", -42),
    (b"007\n", 7),
    (b"-00000042", -42),
    (b"0" * 40 + b"7", 7),
    (b"7.5\n", 7),
    (b"7abc\n", 7),
    (b"1,001\n", 1),
    (b"1.001\n", 1),
    (b"7", 7),
    (b"7\r\n", 7),
    (b"7 5\n", 7),
    (b"7\n5\n", 7),
    (b"42-43", 42),
    (b"4\n2", 4),
    (b"2147483647", INT_MAX),
    (b"2147483648\n", INT_MAX),
    (b"-2147483648", INT_MIN),
    (b"-2147483649\n", INT_MIN),
    (b"18446744073709551617", INT_MAX),
    (b"-18446744073709551617", INT_MIN),
    (b"99999999999999999999999\n", INT_MAX),
    (b"-99999999999999999999999\n", INT_MIN),
    (b"", None),
    (b" \t\n\v\f\r", None),
    (b"x7\n", None),
    (b"+\n", None),
    (b"-", None),
    (b"- 7\n", None),
    (b"+-7\n", None),
    (b"++7", None),
    (b".7\n", None),
    (b"0\n", None),
    (b"-0\n", None),
    (b"+0\n", None),
    (b"000\n", None),
    (b"0x7\n", None),
    (b"\xa07", None),
    (b"\x007", None),
    # Text that Windows editors save: the readme in the zip warns of these.
    (b"\xef\xbb\xbf7\r\n", None),
    ("7\r\n".encode("utf-16"), None),
    # Past any buffer that a reader might fill at once.
    (b"0" * 5000 + b"7", 7),
    (b"-" + b"0" * 5000 + b"7", -7),
    (b"9" * 5000, INT_MAX),
    (b" " * 70000 + b"13", 13),
]

# (a regular file, the divisor that a first run reads from it, and the one
# that a second run on the same open file reads from where the first stopped)
REST_OF_FILE = [
    (b"7 13\n5\n", 7, 13),
    (b"7.5\n", 7, None),  # the full stop stays unread, and ".5" holds no divisor
    (b"13x7\n", 13, None),
]


# The test classes ------------------------------------------------------------


class Case(unittest.TestCase):
    # A fault that breaks every case is told by a count and a few examples.
    SHOWN = 5

    def check(self, result, want, what):
        # In full: unittest would cut both short.
        if result != want:
            self.fail(f"{what}:\n  got  {result}\n  want {want}")

    def check_all(self, cases):
        """Run every (what, stdin, wanted result) case in parallel, then check
        each; a failure says how many fail and shows the first few."""
        results = run_all([stdin for _, stdin, _ in cases])
        failures = [
            f"{what}:\n  got  {got}\n  want {want}"
            for (what, _, want), got in zip(cases, results)
            if got != want
        ]
        if failures:
            self.fail(
                f"{len(failures)} of {len(cases)} cases fail; the first"
                f" {min(len(failures), self.SHOWN)}:\n" + "\n".join(failures[: self.SHOWN])
            )


class Listing(Case):
    def test_oracle(self):
        # The model itself: 81 candidates, 405 bytes at most.
        self.assertEqual(len(CANDIDATES), 81)
        self.assertEqual((CANDIDATES[0], CANDIDATES[-1]), (1001, 9889))
        self.assertEqual(len(EVERY), 405)
        self.assertEqual(listing(2), EVEN_FIRST)

    def test_table(self):
        for n, stdout in LISTINGS:
            with self.subTest(n=n):
                self.assertEqual(listing(n), stdout, "the model")
        self.check_all(
            [(f"divisor {n}", b"%d\n" % n, Result(out, b"", 0)) for n, out in LISTINGS]
        )

    def test_arguments_are_ignored(self):
        result = run(b"7\n", args=["5", "--help", "-"])
        self.check(result, wanted(7), "arguments 5 --help -")

    def test_locale_changes_nothing(self):
        # German groups thousands with a full stop: a program that took up
        # the user's locale would write 1.001 and read "1.001" as 1001.
        env = locale_env(GERMAN)
        for stdin, n in ((b"7\n", 7), (b"1.001\n", 1), (b"1,001\n", 1)):
            with self.subTest(stdin):
                self.check(run(stdin, env=env), wanted(n), f"German locale, {stdin!r}")

    def test_reasons_stay_in_english(self):
        # The C library speaks German once a program sets the user's locale.
        env = locale_env(GERMAN)
        catalog = "/usr/share/locale/de/LC_MESSAGES/libc.mo"
        if not CONFIG.windows and not os.path.exists(catalog):
            self.skipTest(f"without {catalog} (Debian: libc-l10n) no reason could be German")
        reason = b"Invalid argument" if CONFIG.windows else b"Bad file descriptor"
        result = run(b"", prefix=CLOSED_INPUT, env=env)
        want = Result(b"", error_line(b"read error: " + reason), 1)
        self.check(result, want, "German locale, standard input closed")

    def test_missing_locale_changes_nothing(self):
        # A remote shell often forwards a locale that this machine lacks: a
        # program that asked for the user's locale would end with an
        # uncaught exception.
        missing = "xx_XX.UTF-8"
        if has_locale(missing):
            self.skipTest(f"this machine has {missing}, the locale meant to be missing")
        env = dict(os.environ, LANG=missing, LC_ALL=missing)
        self.check(run(b"7\n", env=env), wanted(7), f"locale {missing}, which is missing")


class Reading(Case):
    """How the divisor is read; each test is a CTest test of its own."""

    SPLIT = True

    def test_table(self):
        for stdin, n in READS:
            with self.subTest(label(stdin)):
                self.assertEqual(divisor(stdin), n, "the model")
        self.check_all([(f"input {label(stdin)}", stdin, wanted(n)) for stdin, n in READS])

    GENERATED_PARTS = 4

    def generated(self, part):
        """Part of the inputs generated from the seed: test_generated_1 to
        test_generated_4, made below, check them all."""
        rng = random.Random(CONFIG.seed)
        # Under a slow launcher, fewer: still every piece in many orders.
        inputs = [generate(rng) for _ in range(300 if CONFIG.sample else 2000)]
        parts = self.GENERATED_PARTS
        self.check_all(
            [(f"seed {CONFIG.seed}, input {stdin!r}", stdin, wanted(divisor(stdin)))
             for stdin in inputs[part * len(inputs) // parts : (part + 1) * len(inputs) // parts]]
        )

    def test_rest_of_a_regular_file_stays(self):
        # As { palindromes; palindromes; } < file: the second run reads on
        # from the first byte that the first did not take.
        if CONFIG.windows:
            self.skipTest("the Windows C runtime leaves the offset after the block it read")
        if CONFIG.system != "Linux":
            self.skipTest("promised on Linux, whose C library gives back what it read ahead")
        for data, first, second in REST_OF_FILE:
            with self.subTest(data), tempfile.TemporaryFile() as file:
                file.write(data)
                file.seek(0)
                results = run(file.fileno()), run(file.fileno())
                self.check(results, (wanted(first), wanted(second)), f"two runs on {data!r}")


class Sweep(Case):
    """Every divisor that can matter, against the model.  Under a slow
    launcher, a sample that still holds every divisor with a non-empty
    listing.  Split into parts of as many divisors each, so that CTest
    shows progress: test_part_1 to test_part_12, made below."""

    SPLIT = True
    PARTS = 12

    def divisors(self):
        if CONFIG.sample:
            matching = {d for k in CANDIDATES for d in range(1, k + 1) if k % d == 0}
            others = random.Random(CONFIG.seed).sample(range(2, 2**31), 200)
            every = {INT_MIN, INT_MAX, 9890, *others, *matching, *(-d for d in matching)}
        else:
            every = {INT_MIN, INT_MAX, *range(-9890, 9891)} - {0}
        return sorted(every)

    def sweep(self, part):
        every = self.divisors()
        divisors = every[part * len(every) // self.PARTS : (part + 1) * len(every) // self.PARTS]
        self.assertTrue(divisors)
        self.check_all([(f"divisor {n}", b"%d\n" % n, wanted(n)) for n in divisors])


for _part in range(Sweep.PARTS):
    setattr(Sweep, f"test_part_{_part + 1}", lambda self, part=_part: self.sweep(part))
for _part in range(Reading.GENERATED_PARTS):
    setattr(Reading, f"test_generated_{_part + 1}", lambda self, part=_part: self.generated(part))


class Faults(Case):
    """Failures that the system causes: each gives its own whole line.
    Each test is a CTest test of its own."""

    SPLIT = True

    def fault(self, message):
        """What a run that meets the fault message does, its stdout elsewhere."""
        return Result(None, error_line(message), 1)

    def test_full_output_device(self):
        if CONFIG.windows or not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full, a device that only some systems have")
        # stdout goes to the device, so there is none to compare.
        with open("/dev/full", "wb") as full:
            result = run(b"7\n", stdout=full)
            want = self.fault(b"write error: No space left on device")
            self.check(result, want, "7 to /dev/full")
            # With nothing to write there is nothing to fail.
            self.check(run(b"10\n", stdout=full), Result(None, b"", 0), "10 to /dev/full")

    def test_closed_output(self):
        result = run(b"7\n", prefix=CLOSED_OUTPUT)
        want = Result(b"", error_line(b"write error: Bad file descriptor"), 1)
        self.check(result, want, "7, standard output closed")

    def test_reader_gone_with_sigpipe_ignored(self):
        # Windows has no SIGPIPE: there the write always fails, and its C
        # runtime calls a pipe with no reader EINVAL.
        reason = b"Invalid argument" if CONFIG.windows else b"Broken pipe"
        with pipe_without_reader() as stdout:
            result = run(b"7\n", stdout=stdout, prefix=SIGPIPE_IGNORED)
        self.check(result, self.fault(b"write error: " + reason), "7 to a pipe with no reader")

    def test_reader_gone(self):
        if CONFIG.windows:
            self.skipTest("Windows has no SIGPIPE; the write fails as with SIGPIPE ignored")
        # As any filter: SIGPIPE ends the program, and it has nothing to say.
        with pipe_without_reader() as stdout:
            result = run(b"7\n", stdout=stdout)
        self.check(result, Result(None, b"", -signal.SIGPIPE), "7 to a pipe with no reader")

    def test_file_size_limit(self):
        # What fits is written, up to the middle of a number; then SIGXFSZ
        # ends the program silently, or with the signal ignored, a write error.
        if CONFIG.windows or not hasattr(signal, "SIGXFSZ"):
            self.skipTest("the system has no file-size limit")
        limit = 203
        for ignored, want in (
            (True, self.fault(b"write error: File too large")),
            (False, Result(None, b"", -signal.SIGXFSZ)),
        ):
            with self.subTest(ignored=ignored), tempfile.TemporaryFile() as out:
                setup = functools.partial(limit_file_size, limit, ignored)
                result = run(b"1\n", stdout=out, preexec_fn=setup)
                out.seek(0)
                self.assertEqual(out.read(), EVERY[:limit], "not what fits")
                self.check(result, want, f"1 to a file limited to {limit} bytes")

    def test_unreadable_input(self):
        # (what, path and flags that standard input is opened with, shell
        # words the program is started by, the C library's reason on POSIX
        # and on Windows, None where the case cannot arise)
        bad, einval = b"Bad file descriptor", b"Invalid argument"
        cases = [
            ("write-only", os.devnull, os.O_WRONLY, (), bad, bad),
            ("closed", os.devnull, os.O_RDONLY, CLOSED_INPUT, bad, einval),
            ("a directory", os.curdir, os.O_RDONLY, (), b"Is a directory", None),
        ]
        for what, path, flags, prefix, posix, windows in cases:
            with self.subTest(what):
                reason = windows if CONFIG.windows else posix
                if reason is None:
                    self.skipTest(f"standard input cannot be {what} on Windows")
                fd = os.open(path, flags)
                try:
                    result = run(fd, prefix=prefix)
                finally:
                    os.close(fd)
                want = Result(b"", error_line(b"read error: " + reason), 1)
                self.check(result, want, f"standard input {what}")

    def test_nonblocking_input(self):
        if CONFIG.windows:
            self.skipTest("O_NONBLOCK is a POSIX flag; Wine waits for the data as Windows does")
        # A read that stops at EAGAIN has not seen the whole number: with 1
        # written and the pipe left open, the program must neither list the
        # multiples of 1 nor wait.  Nothing more comes, so timing cannot matter.
        for written in (b"1", b""):
            with self.subTest(written=written):
                read, write = os.pipe()
                os.set_blocking(read, False)
                os.write(write, written)
                try:
                    result = run(read)
                finally:
                    os.close(read)
                    os.close(write)
                want = Result(b"", error_line(b"read error: Resource temporarily unavailable"), 1)
                self.check(result, want, f"non-blocking input holding {written!r}, left open")

    def test_input_left_open(self):
        # The answer comes as soon as the number has ended: not at the end of
        # input, nor at the end of the number's line.
        for written in (b"7\n", b"7 "):
            with self.subTest(written=written), started(subprocess.PIPE) as (proc, result):
                proc.stdin.write(written)
                proc.stdin.flush()
                try:
                    status = proc.wait(TIMEOUT)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    self.fail(f"waited for more input after {written!r}")
                self.check(result(status), wanted(7), f"{written!r} on a pipe left open")
                proc.stdin.close()

    def test_typed_at_a_terminal(self):
        # Enter sends a carriage return.  Wine's console drops what was typed
        # before it was ready, so the line is typed until the program ends.
        if not hasattr(os, "openpty"):
            self.skipTest("needs a pseudo-terminal, which this host lacks")
        master, slave = os.openpty()
        with started(slave) as (proc, result):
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
            got = result(status)
        os.close(master)
        self.check(got, wanted(7), "7 typed at a terminal")


# The documents' examples ----------------------------------------------------


def manual_examples(text):
    """(command, the lines it writes) for each example of a manual page's
    EXAMPLES, as the reader sees them."""
    block = text.split("\n.EX\n", 1)[1].split("\n.EE\n", 1)[0]
    block = block.replace("\\-", "-").replace("\\e", "\\")
    examples = []
    for line in block.split("\n"):
        if line.startswith("$ "):
            examples.append((line[2:], []))
        else:
            examples[-1][1].append(line)
    return examples


def console_examples(text):
    """(command, what it writes) for each example of the README's console
    blocks: a listing has no line end, so the prompt follows it."""
    examples = []
    for block in re.findall(r"^```console\n(.*?)^```$", text, re.MULTILINE | re.DOTALL):
        for command, output in re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", block, re.MULTILINE):
            examples.append((command, output[: -len("$\n")] if output.endswith("$\n") else output))
    return examples


def windows_examples(text, heading):
    """The commands under heading (the line that ends in it) in
    README-windows.txt, and the answer that they all give."""
    lines = text.replace("\r\n", "\n").split("\n")
    at = next(i for i, line in enumerate(lines) if line.endswith(heading))
    commands = []
    for line in lines[at + 2 :]:
        if not line.startswith("    "):
            break
        commands.append(line.strip())
    answer = next(lines[i + 2].strip() for i, line in enumerate(lines)
                  if line.startswith("Either way the answer for 7 is"))
    return commands, answer


class Documents(Case):
    """Every example of the manual page and of the two readmes, run as the
    reader would run it, writes what the document shows."""

    def setUp(self):
        if not CONFIG.documents:
            self.skipTest(f"no build facts, so no documents to read: {CONFIG.facts}")

    def read(self, name):
        with open(os.path.join(CONFIG.documents, name), encoding="utf-8") as f:
            return f.read()

    def shell(self, command, folder):
        """What command writes, run by the shell with the program on PATH
        as palindromes."""
        if not os.path.exists("/bin/sh"):
            self.skipTest("the examples are shell commands, and this host has no /bin/sh")
        wrapper = os.path.join(folder, "palindromes")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec " + " ".join(map(shlex.quote, command_words())) + ' "$@"\n')
        os.chmod(wrapper, 0o755)
        env = dict(os.environ, PATH=folder + os.pathsep + os.environ.get("PATH", ""))
        return execute(["/bin/sh", "-c", command], b"", env=env, files=bool(CONFIG.launcher))

    def test_manual(self):
        examples = manual_examples(self.read("palindromes.1"))
        self.assertTrue(examples, "the manual has no examples")
        for command, shown in examples:
            with self.subTest(command), tempfile.TemporaryDirectory() as folder:
                result = self.shell(command, folder)
                got = [line.rstrip(" ") for line in result.stdout.decode().split("\n")]
                # A blank at the end of a line does not show on the page.
                self.check((got, result.status), (shown + [""], 0), f"the manual's {command}")

    def test_readme(self):
        examples = console_examples(self.read("README.md"))
        self.assertTrue(examples, "the README has no examples")
        for command, shown in examples:
            with self.subTest(command), tempfile.TemporaryDirectory() as folder:
                result = self.shell(command, folder)
                self.check((result.stdout.decode(), result.status), (shown, 0),
                           f"the README's {command}")

    def windows_console(self, shell):
        """The words that run a command line in cmd on Windows, or under
        Wine; None where there is neither."""
        if not CONFIG.windows:
            return None
        if not CONFIG.launcher:
            return ["cmd", "/c"] if shell == "cmd" else shutil.which("powershell") and [
                "powershell", "-NoProfile", "-Command"]
        if os.path.basename(CONFIG.launcher[-1]) == "wine" and shell == "cmd":
            return [*CONFIG.launcher, "cmd", "/c"]
        return None

    def run_windows_examples(self, heading, shell):
        commands, answer = windows_examples(self.read("README-windows.txt"), heading)
        self.assertTrue(commands, f"README-windows.txt has no examples under {heading}")
        console = self.windows_console(shell)
        if not console:
            self.skipTest(f"the {shell} examples of README-windows.txt run on Windows, or cmd's "
                          "under Wine, and this build is not run so")
        for command in commands:
            with self.subTest(command), tempfile.TemporaryDirectory() as folder:
                shutil.copy(CONFIG.program, os.path.join(folder, "palindromes.exe"))
                with open(os.path.join(folder, "divisor.txt"), "wb") as f:
                    f.write(b"7\r\n")
                result = execute([*console, command], b"", cwd=folder, files=True)
                got = result.stdout
                if shell == "powershell":
                    # PowerShell ends the output of a program with a line end.
                    got = got[: -len(b"\r\n")] if got.endswith(b"\r\n") else got
                self.check((got, result.status), ((answer + " ").encode(), 0),
                           f"README-windows.txt's {command}")

    def test_windows_readme_cmd(self):
        self.run_windows_examples("Command Prompt (cmd):", "cmd")

    def test_windows_readme_powershell(self):
        self.run_windows_examples("PowerShell:", "powershell")


class Artefact(unittest.TestCase):
    """The executable file itself."""

    def setUp(self):
        with open(CONFIG.program, "rb") as f:
            self.image = f.read()

    def test_windows_console_program(self):
        if not CONFIG.windows:
            self.skipTest("the program is not built for Windows")
        # A 32-bit console program for Intel 80386.
        pe = executables.pe(self.image)
        self.assertEqual(pe.magic, executables.PE32, "not a 32-bit program (PE32)")
        self.assertEqual(pe.machine, 0x14C, "machine is not Intel 80386")
        self.assertEqual(pe.subsystem, 3, "not a console program")

    def test_static_link(self):
        # The program runs alone: on Windows it needs no DLL beside it, and
        # an ELF image has no dynamic loader to name.
        if CONFIG.static is None:
            self.skipTest(f"not known whether the build asked for a static link: {CONFIG.facts}")
        if not CONFIG.static:
            self.skipTest("the build did not ask for a static link (PALINDROMES_STATIC is OFF)")
        if self.image[:2] == b"MZ":
            dlls = executables.pe(self.image).dlls
            self.assertTrue(dlls, "imports no DLL")
            others = sorted(d for d in dlls if not executables.system_dll(d))
            self.assertEqual(others, [], "imports DLLs that Windows does not have")
        elif self.image[:4] == b"\x7fELF":
            interpreter = executables.elf(self.image).interpreter
            self.assertEqual(interpreter, "", "linked dynamically; a static link was asked for")
        else:
            self.fail("a static link was asked for, and the image is neither PE nor ELF")

    def test_code_apart_from_data(self):
        # On Linux every ELF image must keep its read-only data out of the
        # executable segments, whatever the build says it asked for.
        if self.image[:4] != b"\x7fELF":
            self.skipTest("the image is not ELF")
        if CONFIG.system != "Linux" and not CONFIG.separate_code:
            self.skipTest("not for Linux, and the build did not ask for -z separate-code")
        elf = executables.elf(self.image)
        code = [s for s in elf.segments if s.executable]
        self.assertTrue(code, "no executable segment")
        data = [
            section
            for section in elf.sections
            if section.loaded and section.occupies_file and not section.executable
            and section.start < section.end
        ]
        self.assertIn(".rodata", [s.name for s in data], "no read-only data to examine")
        mixed = [
            (section.name, hex(section.start))
            for section in data
            if any(s.start < section.end and section.start < s.end for s in code)
        ]
        self.assertEqual(mixed, [], "data in an executable segment")


# Running the suite -----------------------------------------------------------


def main():
    global CONFIG
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s --program PATH [options] [unittest arguments]",
    )
    parser.add_argument("--program", help="the program to test")
    parser.add_argument(
        "--launcher", action="append", metavar="WORD",
        help="a word to run the program under, instead of the build's: once for each word, "
        "as --launcher=WORD, since a word may begin with a dash",
    )
    parser.add_argument(
        "--sample", action="store_true", help="fewer runs, as under a launcher (the default there)"
    )
    parser.add_argument("--seed", type=int, help="replay the generated inputs of an earlier run")
    parser.add_argument(
        "--start-method",
        choices=multiprocessing.get_all_start_methods(),
        help="start the parallel runs' workers so, not by the platform's default",
    )
    parser.add_argument(
        "--prepare", action="store_true", help="run the program once, unchecked, and end"
    )
    parser.add_argument("--list-groups", action="store_true", help="print the CTest tests")
    args, rest = parser.parse_known_args()
    if args.list_groups:
        print("\n".join(buildtree.groups(globals())))
        return
    if not args.program or not os.path.isfile(args.program):
        parser.error(f"no program at {args.program}" if args.program else "--program is needed")

    facts, source = buildtree.read_facts(args.program)
    facts = facts or {}
    launcher = tuple(args.launcher if args.launcher is not None else facts.get("launcher", ()))
    CONFIG = Config(
        program=args.program,
        launcher=launcher,
        system=facts.get("system", platform.system()),
        static=facts.get("static"),
        separate_code=facts.get("separate_code"),
        facts=source,
        documents=facts.get("source"),
        sample=args.sample or bool(launcher),
        seed=random.randrange(2**32) if args.seed is None else args.seed,
        context=multiprocessing.get_context(args.start_method),
    )
    if args.prepare:
        # What the launcher says goes to a file, not to a pipe that its
        # helpers would hold open.
        with tempfile.TemporaryFile() as output:
            status = first_run(stderr=output).returncode
            output.seek(0)
            sys.stderr.buffer.write(output.read())
        sys.exit(f"the first run ended with status {status}" if status else 0)
    print(
        f"program {CONFIG.program} for {CONFIG.system}, launcher {list(CONFIG.launcher)},"
        f" seed {CONFIG.seed}, workers started by {CONFIG.context.get_start_method()};"
        f" facts: {CONFIG.facts}",
        file=sys.stderr,
    )
    buildtree.run_tests("__main__", rest)


if __name__ == "__main__":
    main()
