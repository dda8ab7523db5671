#!/usr/bin/env python3
"""Black-box tests for palindromes.

Every case runs the built program with given bytes on standard input and
checks the exact bytes of standard output, standard error and the exit
status.

    palindromes_test.py --program PATH [--system NAME] [--launcher ARG]...
                        [--static] [--separate-code] [--sample] [--seed N]
                        [--start-method METHOD] [unittest options and test names]
    palindromes_test.py --program PATH --prepare [--launcher ARG]...
    palindromes_test.py --list-groups

--system names the system the program is built for, as CMake does (Linux,
Windows, ...; by default the one the tests run on); --launcher words go
before the program on every run (an emulator such as wine, or a checker such
as valgrind); --static and --separate-code say that the build asked for a
static link and for code apart from data, which the checks of the executable
then require; --sample cuts the divisor sweep to the divisors that matter
and the generated inputs from 2,000 to 300, for slow launchers; --seed
replays the generated inputs of an earlier run; --start-method starts the
parallel runs' workers by fork, forkserver or spawn instead of the
platform's default.

--prepare runs the program once under the launcher, unchecked, so that the
launcher's first start is over before any checked run; --list-groups
prints the names of the test classes, one a line.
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
import signal
import subprocess
import sys
import tempfile
import unittest

import images

PROGRAM = ""
LAUNCHER = []
SAMPLE = False
SEED = 0
SYSTEM = ""
WINDOWS = False
CONTEXT = None
STATIC = False
SEPARATE_CODE = False

INT_MIN, INT_MAX = -(2**31), 2**31 - 1
TIMEOUT = 60
# The cores this process may use; Windows lets a process pool have at most 61 workers.
if hasattr(os, "sched_getaffinity"):
    WORKERS = len(os.sched_getaffinity(0))
else:
    WORKERS = min(61, os.cpu_count() or 1)


class Result:
    def __init__(self, stdout, stderr, status):
        self.stdout, self.stderr, self.status = stdout, stderr, status

    def __repr__(self):
        return f"status {self.status}, stdout {self.stdout!r}, stderr {self.stderr!r}"


def execute(argv, stdin, env=None, stdout=subprocess.PIPE, preexec_fn=None):
    """Run argv once and return what it did; stdin is bytes to feed it, or a
    descriptor; preexec_fn sets up the child before it starts the program."""
    feed = isinstance(stdin, bytes)
    proc = subprocess.run(
        argv,
        input=stdin if feed else None,
        stdin=None if feed else stdin,
        stdout=stdout,
        stderr=subprocess.PIPE,
        env=env,
        preexec_fn=preexec_fn,
        timeout=TIMEOUT,
        check=False,
    )
    return Result(proc.stdout, proc.stderr, proc.returncode)


def command(args=(), prefix=()):
    """The program's command line, after prefix: words that set up its descriptors."""
    if prefix and not os.path.exists(prefix[0]):
        raise unittest.SkipTest(f"sets up the descriptors with {prefix[0]}, which this host lacks")
    return [*prefix, *LAUNCHER, PROGRAM, *args]


def run(stdin, args=(), prefix=(), **options):
    """Run the program once with stdin and return what it did."""
    return execute(command(args, prefix), stdin, **options)


def run_all(inputs):
    """Run the program once for each input, in parallel, in order.

    The workers get the command itself: started by spawn or forkserver, they
    import this module afresh and see none of the settings main() made.  Each
    worker gets a few chunks, so that a short list too is spread over all."""
    inputs = list(inputs)
    chunk = max(1, len(inputs) // (WORKERS * 4))
    with concurrent.futures.ProcessPoolExecutor(WORKERS, mp_context=CONTEXT) as pool:
        return list(pool.map(functools.partial(execute, command()), inputs, chunksize=chunk))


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
    # Every magnitude of more than ten digits is out of range; comparing
    # lengths first spares int() a string longer than Python converts.
    magnitude = data[digits:end].lstrip(b"0") or b"0"
    value = int(magnitude) if len(magnitude) <= 10 else 2**31
    if data[i : i + 1] == b"-":
        value = -value
    return max(INT_MIN, min(INT_MAX, value)) or None


def shown(data):
    """data as a case names it: its repr, cut short for a long input."""
    text = repr(data)
    return text if len(text) <= 60 else f"{text[:40]}... ({len(data)} bytes)"


NO_DIVISOR = b"expected a non-zero integer divisor on standard input"


def expected(data):
    """The stdout and error message that the model predicts for data."""
    n = divisor(data)
    return (b"", NO_DIVISOR) if n is None else (listing(n), None)


def error_line(message):
    """The line the program writes for message; Windows' text mode ends it in CR LF."""
    return b"palindromes: " + message + (b"\r\n" if WINDOWS else b"\n")


class Case(unittest.TestCase):
    # A fault that breaks every case is told by a count and a few examples.
    SHOWN = 5

    @staticmethod
    def wanted(stdout, error):
        """A listing (error None) exits 0 and writes no error; an error writes
        its one line and exits 1.  stdout None: it went elsewhere."""
        return (stdout, b"", 0) if error is None else (stdout, error_line(error), 1)

    def check(self, result, stdout, error, what):
        want = self.wanted(stdout, error)
        self.assertEqual((result.stdout, result.stderr, result.status), want, what)

    def check_all(self, cases):
        """Run every (what, stdin, stdout, error) case in parallel, then check
        each; a failure says how many fail and shows the first few."""
        results = run_all([stdin for _, stdin, _, _ in cases])
        failures = []
        for (what, _, stdout, error), result in zip(cases, results):
            got = (result.stdout, result.stderr, result.status)
            want = self.wanted(stdout, error)
            if got != want:
                failures.append(f"{what}:\n  got  {got}\n  want {want}")
        if failures:
            self.fail(
                f"{len(failures)} of {len(cases)} cases fail; the first"
                f" {min(len(failures), self.SHOWN)}:\n" + "\n".join(failures[: self.SHOWN])
            )


SEVEN = (
    b"1001 1771 2002 2772 3003 3773 4004 4774 5005 5775 6006 6776 "
    b"7007 8008 8778 9009 9779 "
)
FIVE = b"5005 5115 5225 5335 5445 5665 5775 5885 5995 "
ZERO_MIDDLE = b"1001 2002 3003 4004 5005 6006 7007 8008 9009 "
EVERY = listing(1)
EVEN_FIRST = b"".join(b"%d " % k for k in CANDIDATES if str(k)[0] in "2468")

# (name, standard input, standard output, error message: None for a listing)
LISTINGS = [
    ("7", b"7\n", SEVEN, None),
    ("-7", b"-7\n", SEVEN, None),
    ("1", b"1\n", EVERY, None),
    ("-1", b"-1\n", EVERY, None),
    ("11", b"11\n", EVERY, None),
    ("-11", b"-11\n", EVERY, None),
    ("2", b"2\n", EVEN_FIRST, None),
    ("5", b"5\n", FIVE, None),
    ("13", b"13\n", ZERO_MIDDLE, None),
    ("1001", b"1001\n", ZERO_MIDDLE, None),
    ("largest candidate", b"9889\n", b"9889 ", None),
    ("no candidate ends in 0", b"10\n", b"", None),
    ("11 * 101 divides only aaaa", b"1111\n", b"", None),
    ("larger than every candidate", b"9890\n", b"", None),
    ("largest int", b"2147483647\n", b"", None),
    ("smallest int", b"-2147483648\n", b"", None),
    ("above the range", b"2147483648\n", b"", None),
    ("below the range", b"-2147483649\n", b"", None),
    ("far above the range", b"99999999999999999999999\n", b"", None),
    ("far below the range", b"-99999999999999999999999\n", b"", None),
    ("white space, plus, more text", b"   \n+7 and 13\nmore\n", SEVEN, None),
    ("every kind of white space", b" \t\n\v\f\r7", SEVEN, None),
    ("leading zeros", b"007\n", SEVEN, None),
    ("many leading zeros", b"0" * 40 + b"7", SEVEN, None),
    ("full stop ends the number", b"7.5\n", SEVEN, None),
    ("letters end the number", b"7abc\n", SEVEN, None),
    ("no digit grouping", b"1,001\n", EVERY, None),
    ("no line end", b"7", SEVEN, None),
    ("Windows line end", b"7\r\n", SEVEN, None),
    ("second number has no effect", b"7 5\n", SEVEN, None),
    ("later lines have no effect", b"7\n5\n", SEVEN, None),
    # No divisor: nothing on stdout, one line on stderr, status 1.
    ("empty input", b"", b"", NO_DIVISOR),
    ("white space only", b" \t\n\v\f\r", b"", NO_DIVISOR),
    ("letter", b"x7\n", b"", NO_DIVISOR),
    ("plus alone", b"+\n", b"", NO_DIVISOR),
    ("minus alone", b"-", b"", NO_DIVISOR),
    ("sign then blank", b"- 7\n", b"", NO_DIVISOR),
    ("two signs", b"+-7\n", b"", NO_DIVISOR),
    ("full stop first", b".7\n", b"", NO_DIVISOR),
    ("zero", b"0\n", b"", NO_DIVISOR),
    ("minus zero", b"-0\n", b"", NO_DIVISOR),
    ("plus zero", b"+0\n", b"", NO_DIVISOR),
    ("zeros", b"000\n", b"", NO_DIVISOR),
    ("no base prefix", b"0x7\n", b"", NO_DIVISOR),
    # Text that Windows editors save: the readme in the zip warns of these.
    ("UTF-8 byte-order mark", b"\xef\xbb\xbf7\r\n", b"", NO_DIVISOR),
    ("UTF-16", "7\r\n".encode("utf-16"), b"", NO_DIVISOR),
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
        self.check(result, SEVEN, None, "arguments 5 --help -")

    def test_locale_changes_nothing(self):
        # German groups thousands with a full stop: a program that took up
        # the user's locale would write 1.001 and read "1.001" as 1001.
        env = locale_env(GERMAN)
        for stdin, stdout in ((b"7\n", SEVEN), (b"1.001\n", EVERY), (b"1,001\n", EVERY)):
            with self.subTest(stdin):
                self.check(run(stdin, env=env), stdout, None, f"German locale, {stdin!r}")

    def test_reasons_stay_in_english(self):
        # The C library speaks German once a program sets the user's locale.
        env = locale_env(GERMAN)
        catalog = "/usr/share/locale/de/LC_MESSAGES/libc.mo"
        if not WINDOWS and not os.path.exists(catalog):
            self.skipTest(f"without {catalog} (Debian: libc-l10n) no reason could be German")
        reason = b"Invalid argument" if WINDOWS else b"Bad file descriptor"
        result = run(b"", prefix=CLOSED_INPUT, env=env)
        self.check(result, b"", b"read error: " + reason, "German locale, standard input closed")

    def test_missing_locale_changes_nothing(self):
        # A remote shell often forwards a locale that this machine lacks: a
        # program that asked for the user's locale would end with an
        # uncaught exception.
        missing = "xx_XX.UTF-8"
        if has_locale(missing):
            self.skipTest(f"this machine has {missing}, the locale meant to be missing")
        env = dict(os.environ, LANG=missing, LC_ALL=missing)
        self.check(run(b"7\n", env=env), SEVEN, None, f"locale {missing}, which is missing")


GERMAN = "de_DE.UTF-8"


def locale_env(name):
    """The environment with every locale variable set to name, which this machine must have."""
    if not has_locale(name):
        raise unittest.SkipTest(f"this machine lacks {name}: localedef -i de_DE -f UTF-8 {name}")
    env = dict(os.environ)
    for var in ("LANG", "LC_ALL", "LC_NUMERIC", "LC_CTYPE", "LC_MESSAGES"):
        env[var] = name
    return env


def has_locale(name):
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, name)
    except locale.Error:
        return False
    locale.setlocale(locale.LC_ALL, saved)
    return True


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
    # Past any buffer that a reader might fill at once.
    (b"0" * 5000 + b"7", 7),
    (b"-" + b"0" * 5000 + b"7", -7),
    (b"9" * 5000, INT_MAX),
    (b" " * 70000 + b"13", 13),
]


class Reading(Case):
    def test_model(self):
        for stdin, n in READS:
            with self.subTest(shown(stdin)):
                self.assertEqual(divisor(stdin), n)
        self.check_all([(f"input {shown(stdin)}", stdin, *expected(stdin)) for stdin, _ in READS])

    def test_generated(self):
        rng = random.Random(SEED)
        # Under a slow launcher, fewer: still every piece in many orders.
        inputs = [generate(rng) for _ in range(300 if SAMPLE else 2000)]
        self.check_all(
            [(f"seed {SEED}, input {stdin!r}", stdin, *expected(stdin)) for stdin in inputs]
        )

    def test_rest_of_a_regular_file_stays(self):
        # As { palindromes; palindromes; } < file: the second run reads on
        # from the first byte that the first did not take.
        if WINDOWS:
            self.skipTest("the Windows C runtime leaves the offset after the block it read")
        if SYSTEM != "Linux":
            self.skipTest("promised on Linux, whose C library gives back what it read ahead")
        with tempfile.TemporaryFile() as file:
            file.write(b"7 13\n5\n")
            file.seek(0)
            first, second = run(file.fileno()), run(file.fileno())
        self.check(first, SEVEN, None, "first run on '7 13\\n5\\n'")
        self.check(second, ZERO_MIDDLE, None, "second run on the same file, at ' 13\\n5\\n'")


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
        self.check_all([(f"divisor {n}", b"%d\n" % n, listing(n), None) for n in divisors])


# Shell words that start the program with a descriptor closed, or with
# SIGPIPE ignored (an ignored signal stays ignored across exec).
CLOSED_INPUT = ("/bin/sh", "-c", 'exec "$@" <&-', "sh")
CLOSED_OUTPUT = ("/bin/sh", "-c", 'exec "$@" >&-', "sh")
SIGPIPE_IGNORED = ("/bin/sh", "-c", 'trap "" PIPE; exec "$@"', "sh")


class Faults(Case):
    """Failures that the system causes: each gives its own whole line."""

    def test_full_output_device(self):
        if WINDOWS or not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full, a device that only some systems have")
        # stdout goes to the device, so there is none to compare.
        with open("/dev/full", "wb") as full:
            result = run(b"7\n", stdout=full)
            self.check(result, None, b"write error: No space left on device", "7 to /dev/full")
            # With nothing to write there is nothing to fail.
            self.check(run(b"10\n", stdout=full), None, None, "10 to /dev/full")

    def test_closed_output(self):
        result = run(b"7\n", prefix=CLOSED_OUTPUT)
        self.check(result, b"", b"write error: Bad file descriptor", "7, standard output closed")

    def test_reader_gone_with_sigpipe_ignored(self):
        # Windows has no SIGPIPE: there the write always fails, and its C
        # runtime calls a pipe with no reader EINVAL.
        reason = b"Invalid argument" if WINDOWS else b"Broken pipe"
        with pipe_without_reader() as stdout:
            result = run(b"7\n", stdout=stdout, prefix=SIGPIPE_IGNORED)
        self.check(result, None, b"write error: " + reason, "7 to a pipe with no reader")

    def test_reader_gone(self):
        if WINDOWS:
            self.skipTest("Windows has no SIGPIPE; the write fails as with SIGPIPE ignored")
        # As any filter: SIGPIPE ends the program, and it has nothing to say.
        with pipe_without_reader() as stdout:
            result = run(b"7\n", stdout=stdout)
        self.assertEqual((result.stderr, result.status), (b"", -signal.SIGPIPE), result)

    def test_file_size_limit(self):
        # Under a file-size limit the C library writes what fits, here up to
        # the middle of a number, and then the write fails.  With SIGXFSZ
        # ignored that is a write error; at its default the signal ends the
        # program, as it ends any filter, and it has nothing to say.
        if WINDOWS or not hasattr(signal, "SIGXFSZ"):
            self.skipTest("the system has no file-size limit")
        limit = 203
        for ignored in (True, False):
            with self.subTest(ignored=ignored), tempfile.TemporaryFile() as out:
                setup = functools.partial(limit_file_size, limit, ignored)
                result = run(b"1\n", stdout=out, preexec_fn=setup)
                out.seek(0)
                self.assertEqual(out.read(), EVERY[:limit], "not what fits")
                if ignored:
                    what = f"1 to a file limited to {limit} bytes, SIGXFSZ ignored"
                    self.check(result, None, b"write error: File too large", what)
                else:
                    self.assertEqual((result.stderr, result.status), (b"", -signal.SIGXFSZ), result)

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
                reason = windows if WINDOWS else posix
                if reason is None:
                    self.skipTest(f"standard input cannot be {what} on Windows")
                fd = os.open(path, flags)
                try:
                    result = run(fd, prefix=prefix)
                finally:
                    os.close(fd)
                self.check(result, b"", b"read error: " + reason, f"standard input {what}")

    def test_nonblocking_input(self):
        if WINDOWS:
            self.skipTest("O_NONBLOCK is a POSIX flag; Wine waits for the data as Windows does")
        # A parent that shares its input with its children may have made it
        # non-blocking.  A read that stops at EAGAIN has not seen the whole
        # number: with 1 written and the pipe left open, it must neither list
        # the multiples of 1 nor wait for more.  Nothing more is written, so
        # however slowly the program starts, it finds what it would find at
        # once; one that waits is stopped after the timeout.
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
                self.check(
                    result,
                    b"",
                    b"read error: Resource temporarily unavailable",
                    f"non-blocking input holding {written!r}, left open",
                )

    def test_input_left_open(self):
        # The answer comes as soon as the number has ended: not at the end of
        # input, nor at the end of the number's line.
        for written in (b"7\n", b"7 "):
            with self.subTest(written=written), subprocess.Popen(
                command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE
            ) as proc:
                proc.stdin.write(written)
                proc.stdin.flush()
                try:
                    status = proc.wait(TIMEOUT)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    self.fail(f"waited for more input after {written!r}")
                result = Result(proc.stdout.read(), proc.stderr.read(), status)
                proc.stdin.close()
                self.check(result, SEVEN, None, f"{written!r} on a pipe left open")

    def test_typed_at_a_terminal(self):
        # Enter sends a carriage return.  A console that sets up the terminal
        # as the program starts may drop what was typed before it was ready
        # (Wine's does), so the line is typed again until the program ends.
        if not hasattr(os, "openpty"):
            self.skipTest("needs a pseudo-terminal, which this host lacks")
        master, slave = os.openpty()
        with subprocess.Popen(
            command(), stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE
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
        self.check(result, SEVEN, None, "7 typed at a terminal")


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


class Artefact(unittest.TestCase):
    """The executable file itself."""

    # DLLs that every Windows install has.
    SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "user32.dll", "advapi32.dll"}

    def setUp(self):
        with open(PROGRAM, "rb") as f:
            self.image = f.read()

    def test_windows_console_program(self):
        if not WINDOWS:
            self.skipTest("the program is not built for Windows")
        # A 32-bit console program for Intel 80386.
        pe = images.pe(self.image)
        self.assertEqual(pe.machine, 0x14C, "machine is not Intel 80386")
        self.assertEqual(pe.magic, 0x10B, "not PE32")
        self.assertEqual(pe.subsystem, 3, "not a console program")

    def test_static_link(self):
        # The program runs alone: on Windows it needs no DLL beside it, and
        # an ELF image has no dynamic loader to name.
        if not STATIC:
            self.skipTest("the build did not ask for a static link (PALINDROMES_STATIC is OFF)")
        if self.image[:2] == b"MZ":
            dlls = images.pe(self.image).dlls
            self.assertTrue(dlls, "imports no DLL")
            self.assertLessEqual(dlls, self.SYSTEM_DLLS, f"imports {sorted(dlls)}")
        elif self.image[:4] == b"\x7fELF":
            interpreter = images.elf(self.image).interpreter
            self.assertEqual(interpreter, "", "linked dynamically; a static link was asked for")
        else:
            self.skipTest("the image is neither PE nor ELF, whose headers this suite reads")

    def test_code_apart_from_data(self):
        if not SEPARATE_CODE:
            self.skipTest(
                "the build did not ask the linker for -z separate-code"
                " (the image is not ELF, or the linker lacks the option)"
            )
        # No page of read-only data may be executable: every loaded section
        # that is not code lies outside the executable segments.
        elf = images.elf(self.image)
        code = [s for s in elf.segments if s.executable]
        self.assertTrue(code, "no executable segment")
        mixed = [
            (section.name, hex(section.start))
            for section in elf.sections
            if section.loaded and section.occupies_file and not section.executable
            and section.start < section.end
            and any(s.start < section.end and section.start < s.end for s in code)
        ]
        self.assertEqual(mixed, [], "data in an executable segment")


KEEPER = None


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


def setUpModule():
    global KEEPER
    if not LAUNCHER:
        return
    first_run()
    # A launcher may start helpers that outlive a run and hold its pipes until
    # they exit (Wine starts a server and services, then stops them soon after
    # its last program ends).  One run kept waiting on its input keeps them up
    # for the whole suite, started by a run that gives them no pipe of ours.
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


def groups():
    """The names of the test classes, one to a CTest test."""
    loader = unittest.TestLoader()
    return [
        name
        for name, value in globals().items()
        if isinstance(value, type)
        and issubclass(value, unittest.TestCase)
        and loader.getTestCaseNames(value)
    ]


def main():
    global PROGRAM, LAUNCHER, SAMPLE, SEED, SYSTEM, WINDOWS, CONTEXT, STATIC, SEPARATE_CODE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--list-groups", action="store_true")
    parser.add_argument("--prepare", action="store_true")
    parser.add_argument("--program")
    parser.add_argument("--system", default=platform.system())
    parser.add_argument("--launcher", action="append", default=[])
    parser.add_argument("--static", action="store_true")
    parser.add_argument("--separate-code", action="store_true")
    parser.add_argument("--sample", action="store_true")
    parser.add_argument("--seed", type=int, default=random.randrange(2**32))
    parser.add_argument("--start-method", choices=multiprocessing.get_all_start_methods())
    args, rest = parser.parse_known_args()
    if args.list_groups:
        print("\n".join(groups()))
        return
    PROGRAM, LAUNCHER, SAMPLE, SEED = args.program, args.launcher, args.sample, args.seed
    STATIC, SEPARATE_CODE = args.static, args.separate_code
    if not PROGRAM or not os.path.isfile(PROGRAM):
        sys.exit(f"palindromes_test.py: no program at {PROGRAM}")
    if args.prepare:
        # Once before every group, so that no checked run meets a first
        # start.  What the launcher said goes to a file, not to a pipe that
        # its helpers would hold open after it ends.
        with tempfile.TemporaryFile() as said:
            status = first_run(stderr=said).returncode
            said.seek(0)
            sys.stderr.buffer.write(said.read())
        sys.exit(f"the first run ended with status {status}" if status else 0)
    SYSTEM = args.system
    WINDOWS = SYSTEM == "Windows"
    CONTEXT = multiprocessing.get_context(args.start_method)
    print(
        f"program {PROGRAM} for {SYSTEM}, launcher {LAUNCHER}, seed {SEED},"
        f" workers started by {CONTEXT.get_start_method()},"
        f" asked for: static {STATIC}, separate code {SEPARATE_CODE}",
        file=sys.stderr,
    )
    # Verbose by default, so that every skip shows its reason.
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
