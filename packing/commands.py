"""What the build ran, as CMake generated it, for the record: the program's
compile and link commands (from build.make, flags.make and link.txt for
Make, ninja -t commands for Ninja), its install's commands (the rpath
that the install writes, strip), the files that configure read, and the
variables of the environment that the compiler and the linker read.  Paths
of the source and build trees are named as SOURCE and BUILD, and any other
path by a digest, so that the record names no path of the machine, and yet
differs where a path changes the bytes.  See PACKAGING.md."""

import hashlib
import os
import re
import shlex

import signals
from errors import Refused, joined

# What GCC, Clang and GNU ld read from the environment that can change the
# bytes that they write (GCC's manual, "Environment Variables Affecting
# GCC"; ld's LD_RUN_PATH; Clang's CCC_OVERRIDE_OPTIONS).
ENVIRONMENT = ("CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "OBJC_INCLUDE_PATH",
               "LIBRARY_PATH", "COMPILER_PATH", "GCC_EXEC_PREFIX", "GCC_COMPARE_DEBUG",
               "DEPENDENCIES_OUTPUT", "SUNPRO_DEPENDENCIES", "LD_RUN_PATH", "LDEMULATION",
               "GNUTARGET", "CCC_OVERRIDE_OPTIONS", "SDKROOT", "MACOSX_DEPLOYMENT_TARGET")


def digest(value):
    return "sha256:" + hashlib.sha256(os.fsencode(value)).hexdigest()[:16]


def named_path(path):
    """A path as the record names it: its last part, and the digest of it
    whole."""
    return f"{os.path.basename(path.rstrip('/')) or '/'}@{digest(path)}"


class Places:
    """How a word of a command names a path: the source and build trees by
    name, any other absolute path by its digest."""

    def __init__(self, source, build):
        found = []
        for path, name in ((build, "BUILD"), (source, "SOURCE")):
            for form in {path, os.path.realpath(path)}:
                found.append((form.rstrip("/"), name))
        # The longest first: a build tree may stand in the source tree.  A
        # build in the source tree itself names its source files so.
        self.trees = sorted(found, key=lambda p: (-len(p[0]), p[1] != "SOURCE"))

    def path(self, path):
        for tree, name in self.trees:
            if path == tree or path.startswith(tree + "/"):
                return name + path[len(tree):]
        return named_path(path)

    def word(self, word):
        # An absolute path: at a word's start, after -I, -L or -B, or as a
        # value after '=', ',' or ':', up to the next of those.
        return re.sub(r"(^(?:-[ILB])?|[=,:])((?:/|[A-Za-z]:[/\\])[^:,;=]*)",
                      lambda m: m[1] + self.path(m[2]), word)

    def command(self, argv):
        return " ".join(self.word(word) for word in argv)


def split(line):
    """The words of a command line as a POSIX shell splits it, without the
    ': && ... && :' that Ninja wraps a link in."""
    words = shlex.split(line)
    while words and words[0] in (":", "&&"):
        words.pop(0)
    while words and words[-1] in (":", "&&"):
        words.pop()
    return words


def read(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read()


def make_commands(build, target):
    """The compile and link commands of target in a Make build tree."""
    folder = os.path.join(build, "CMakeFiles", f"{target}.dir")
    flags = dict(re.findall(r"^(\w+) = (.*)$", read(os.path.join(folder, "flags.make")),
                            re.MULTILINE))
    compiles = []
    rules = re.split(r"\n(?=\S)", read(os.path.join(folder, "build.make")))
    for rule in rules:
        if not re.match(rf"CMakeFiles/{re.escape(target)}\.dir/\S+\.o(bj)?: ", rule):
            continue
        for line in rule.split("\n")[1:]:
            if line.startswith("\t") and "cmake_echo_color" not in line:
                line = re.sub(r"\$\((\w+)\)", lambda m: flags.get(m[1], ""), line)
                compiles.append(split(line))
    links = [split(line) for line in read(os.path.join(folder, "link.txt")).split("\n")
             if line.strip()]
    return compiles, links


def ninja_commands(build, ninja, target, config):
    """The compile and link commands of target in a Ninja build tree (of
    config, for Ninja Multi-Config)."""
    file = os.path.join(build, f"build-{config}.ninja")
    argv = [ninja, "-C", build, *(["-f", file] if os.path.exists(file) else []), "-t",
            "commands", target]
    proc = signals.run(argv, capture_output=True, check=False)
    if proc.returncode != 0:
        raise Refused(f"'{' '.join(argv)}' failed: {joined(proc.stderr.decode(errors='replace'))}")
    lines = [split(line) for line in proc.stdout.decode(errors="surrogateescape").split("\n")
             if line.strip()]
    return [w for w in lines if "-c" in w], [w for w in lines if "-c" not in w]


def install_commands(build):
    """The install's calls that change the program's bytes: each rpath that
    it checks, changes, sets or removes, and each command that it runs
    (strip), from the build tree's install script."""
    script = read(os.path.join(build, "cmake_install.cmake"))
    calls = re.findall(r"\b(?:file\(RPATH_\w+|execute_process\()[^)]*\)", script)
    return [shlex.split(call.replace("(", " ( ").replace(")", " ) ")) for call in calls]


def commands(args):
    """(what, the command) for each command of the program's, its compile,
    link and install, as the record gives them; a generator whose commands
    are not read gives none."""
    places = Places(args.source, args.build)
    generator = args.generator or ""
    if generator.endswith("Makefiles"):
        compiles, links = make_commands(args.build, args.target)
    elif generator.startswith("Ninja"):
        compiles, links = ninja_commands(args.build, args.tool.get("make"), args.target,
                                         args.config)
    else:
        return [("commands", f"not read for the generator {generator or 'none'}")]
    found = [("compile", places.command(w)) for w in compiles]
    found += [("link", places.command(w)) for w in links]
    found += [(f"install {w[2] if w[0] == 'file' else w[0]}", places.command(w))
              for w in install_commands(args.build)]
    return found


def configure_inputs(args):
    """The files that configure read, as the build system lists them to run
    configure again when one changes."""
    generator = args.generator or ""
    if generator.endswith("Makefiles"):
        text = read(os.path.join(args.build, "CMakeFiles", "Makefile.cmake"))
        found = re.search(r"set\(CMAKE_MAKEFILE_DEPENDS\n(.*?)\n  \)", text, re.DOTALL)
        listed = re.findall(r'"((?:[^"\\]|\\.)*)"', found[1]) if found else []
    elif generator.startswith("Ninja"):
        text = read(os.path.join(args.build, "build.ninja")).replace("$\n", "")
        found = re.search(r"^build build\.ninja[^:\n]*: RERUN_CMAKE [^|\n]*\|((?:[^\n])*)", text,
                          re.MULTILINE)
        words = re.split(r"(?<!\$) ", found[1].split(" || ")[0].strip()) if found else []
        listed = [re.sub(r"\$(.)", r"\1", w) for w in words if w]
    else:
        return []
    return [os.path.normpath(os.path.join(args.build, path)) for path in listed]


def untracked_inputs(args, tracked):
    """The files inside the source tree, outside the build tree, that
    configure read and tracked (a set of paths under the source tree) does
    not hold, by their paths under the source tree."""
    source, build = os.path.realpath(args.source), os.path.realpath(args.build)
    found = []
    for path in configure_inputs(args):
        path = os.path.realpath(path)
        if (path.startswith(source + os.sep) and not path.startswith(build + os.sep)
                and path != build):
            relative = os.path.relpath(path, source).replace(os.sep, "/")
            if relative not in tracked:
                found.append(relative)
    return sorted(set(found), key=os.fsencode)


def environment():
    """(name, digest of its value) for each variable of ENVIRONMENT that is
    set in packing's environment, which the record takes for the build's."""
    return [(name, digest(os.environ[name])) for name in ENVIRONMENT if os.environ.get(name)]
