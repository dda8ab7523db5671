"""The values that a package holds, each checked against the rules of every
field and name it reaches, in characters.  Configure runs this where they
are set:

    values.py NAME=VALUE... [--file NAME...]

A NAME is a CMake variable; a --file is the name of a file that packing
writes.  The first that does not fit is printed as "NAME is 'VALUE':
rule", and the status is 1.  See PACKAGING.md."""

import os
import re
import sys

# What ends a line for one reader or another: C0 controls and DEL, the C1
# controls (U+0085 among them), and Unicode's line and paragraph separators,
# at each of which Python's str.splitlines, and so python3-debian, begins a
# new line, and so a new field of a control file or a record.
NOT_ONE_LINE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")
# A file name that any system takes.
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.+~-]*", re.ASCII)
NAME_RULE = ("a package's name holds it, so it must be one or more of A-Z, a-z, 0-9, '_', '.', "
             "'+', '~' and '-', beginning with a letter or a digit")
# Beside a package packing writes .NAME.sha256.part, and a file name holds
# 255 bytes.
LONGEST_NAME = 255 - len("..sha256.part")
# lintian's field-too-long.
LONGEST_FIELD = 5000
# Debian Policy 5.6.2, as a shape: a name of words that an address does not
# take apart, then the address in angle brackets, whose host has two or
# more labels.  What lintian says of the host beyond that, it says in CI.
WORD = r"[^\s()<>\[\]:;@\\,\"]+"
ATOM = r"[^\s()<>\[\]:;@\\,\".]+"
LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
MAINTAINER = re.compile(rf"{WORD}(?: {WORD})* <{ATOM}(?:\.{ATOM})*@{LABEL}(?:\.{LABEL})+>")


def maintainer(value):
    return is_one_line(value) and bool(MAINTAINER.fullmatch(value)) and len(value) <= LONGEST_FIELD


def is_one_line(value):
    return not NOT_ONE_LINE.search(value)


def fits(pattern):
    return lambda value: is_one_line(value) and bool(pattern.fullmatch(value))


def summary(value):
    return (is_one_line(value) and 0 < len(value) <= 80 and not value.startswith(" ")
            and not value.endswith((" ", ".")))


NOT_UTF8 = "it is not UTF-8 text"
# variable -> [(whether a value fits, the rule, whether only a .deb needs it)]
RULES = {
    "PROJECT_NAME": [
        (fits(NAME), NAME_RULE, False),
        (fits(re.compile(r"[a-z0-9][a-z0-9+.-]+", re.ASCII)),
         "a Debian package's name is two or more of a-z, 0-9, '+', '-' and '.', beginning with "
         "a letter or a digit (Debian Policy 5.6.1)", True)],
    "PROJECT_VERSION": [
        (fits(re.compile(r"[0-9][A-Za-z0-9.+~]*", re.ASCII)),
         "a version begins with a digit and holds only A-Z, a-z, 0-9, '.', '+' and '~'", False)],
    "PROJECT_DESCRIPTION": [
        (summary, "a .deb's summary is one line of at most 80 characters, with no full stop at "
                  "the end (Debian Policy 5.6.13)", True)],
    # A tarball's name, and every build record, says which machine it is for.
    "CMAKE_SYSTEM_NAME": [(fits(NAME), NAME_RULE, False)],
    "CMAKE_SYSTEM_PROCESSOR": [(fits(NAME), NAME_RULE, False)],
    "CMAKE_BUILD_TYPE": [
        (is_one_line, "the build record names the configuration, so it must be one line, with no "
                   "control character and no line or paragraph separator", False)],
    "PALINDROMES_DEB_REVISION": [
        (fits(re.compile(r"[A-Za-z0-9+.~]+", re.ASCII)),
         "a Debian revision is one or more of A-Z, a-z, 0-9, '+', '.' and '~' (Debian Policy "
         "5.6.12)", True)],
    "PALINDROMES_DEB_MAINTAINER": [
        (maintainer,
         "the maintainer is one line of the form 'Name <address>': a name, a blank and an "
         "address in angle brackets, whose host has two or more labels of A-Z, a-z, 0-9 and "
         "'-' (Debian Policy 5.6.2), with none of ()<>[]:;@\\,\" in the name, and at most "
         "5000 characters (lintian's field-too-long)", True)],
}


def shown(value):
    """value as the refusal shows it: what would end a line, or is not
    UTF-8, as an escape."""
    def escape(match):
        c = match[0]
        return {"\n": "\\n", "\t": "\\t", "\r": "\\r"}.get(c) or (
            f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}")
    escaped = NOT_ONE_LINE.sub(escape, value)
    return escaped.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


def problem(variable, raw, deb=False):
    """Why the bytes raw do not fit as variable's value (where a .deb is
    made, if deb); None where they do.  variable FILE is a file's name."""
    try:
        value = raw.decode("utf-8")
    except UnicodeDecodeError:
        text = raw.decode("utf-8", "surrogateescape")
        return f"{variable} is '{shown(text)}': {NOT_UTF8}"
    if variable == "FILE":
        if len(raw) > LONGEST_NAME:
            return (f"the package name '{value}' is {len(raw)} bytes: packing writes "
                    f".NAME.sha256.part beside it, and a file name holds 255 bytes, so it must be "
                    f"at most {LONGEST_NAME}; shorten a value it is made of")
        return None
    for fit, rule, deb_only in RULES[variable]:
        if (deb or not deb_only) and not fit(value):
            return f"{variable} is '{shown(value)}': {rule}"
    return None


def main(argv):
    deb = files = False
    pairs = []
    for word in argv:
        if word in ("--deb", "--file"):
            deb, files = deb or word == "--deb", files or word == "--file"
        elif files:
            pairs.append(["FILE", os.fsencode(word)])
        elif "=" in word:
            variable, value = word.split("=", 1)
            pairs.append([variable, os.fsencode(value)])
        else:
            # CMake splits a value at each ';' as it passes a list.
            pairs[-1][1] += b";" + os.fsencode(word)
    for variable, raw in pairs:
        reason = problem(variable, raw, deb)
        if reason:
            print(reason)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
