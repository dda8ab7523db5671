#!/usr/bin/env python3
"""Make packages: each whole and checked under its final name, or none.

    pack.py binary --source DIR --build DIR --config NAME --cmake CMAKE
            --git GIT --installed ROLE=PATH... --output FILE...
            [--deb DIR] [--linked static|dynamic] [--record FILE
            --name NAME --version VERSION --host SYSTEM --tool TOOL=PATH...
            --flag NAME=VALUE...]
    pack.py source --source DIR --build DIR --git GIT --output FILE
    pack.py --words-of=BUILD_FACTS binary|source --output FILE...

binary packs what the build tree installs (cmake --install, its program
stripped) as each FILE, a .tar.gz, .zip or .deb, and where it made every
one, the build record (--record).  source packs the commit at HEAD of the
git work tree DIR, with the release files that name it.  --words-of takes
the other words from a build tree's build-facts.json, as its targets do.
What a packing ends in, what one removes, what the bytes depend on and
what the record names: PACKAGING.md, beside README.md.
"""

import sys

# Before anything that an older Python cannot run; the file parses as far
# back as Python 3.7.
if sys.version_info < (3, 8):
    sys.exit(f"pack.py: packing needs Python 3.8 or later, and {sys.executable} is "
             f"{sys.version.split()[0]}")

# Packing writes nowhere in the source tree, not even the bytecode of its
# modules.
sys.dont_write_bytecode = True

import argparse
import contextlib
import json
import os
import shutil

import archives
import debian_package
import disk
import record
from errors import Refused, say, shown, warn
from install import installed
from source import RELEASE, Git, Release, epoch

FORMATS = ("tar.gz", "zip", "deb")


def format_of(path):
    name = os.path.basename(path)
    found = next((f for f in FORMATS if name.endswith(f".{f}")), None)
    if not found:
        raise Refused(f"{name} ends in none of {', '.join(FORMATS)}")
    return found


def pack(args, tree, made, failed):
    """Make each of args.output in tree's stage; add each that is made to
    made (path -> bytes), and each that is not to failed, with why; then,
    where every one was made, the record of what they depend on."""
    formats = {path: format_of(path) for path in args.output}
    git = Git(args.source, args.git)
    if args.kind == "source" and not git:
        raise Refused(f"the source package is the last commit, and {args.source} has no .git: "
                      "it is not the top of a git work tree")
    origin = git or Release(args.source) or None
    when, time_source = epoch(origin or git)
    changes = origin.changes() if origin else []
    listed = "".join(f"{shown(line)}\n" for line in changes)
    if changes and args.kind == "source":
        warn(f"the source package holds the last commit, without the changes to:\n{listed}")
    elif changes and git:
        warn(f"the packages hold what the work tree builds, and git status shows changes to:\n"
             f"{listed}so they are not the packages of commit {origin.commit}.")
    elif changes:
        warn(f"the packages hold what the tree builds, and it is not the commit that its "
             f"{RELEASE} names, {origin.commit}, in:\n{listed}so they are not that release's "
             "packages.")

    if args.kind == "source":
        (path,) = args.output
        if path in failed:
            return
        top = os.path.basename(path)[: -len(".tar.gz")]
        git.write(os.path.join(tree.stage, top))
        data = archives.tar_gz(tree.stage, top, when)
        disk.write(path, data)
        made[path] = data
        return

    root, stage = installed(args, tree, when), tree.stage
    for path, kind in formats.items():
        if path in failed:
            continue
        try:
            if kind == "deb":
                data = debian_package.deb_bytes(args, root, stage, when)
            else:
                top = os.path.basename(path)[: -len(kind) - 1]
                shutil.copytree(root, os.path.join(stage, top))
                write = archives.tar_gz if kind == "tar.gz" else archives.zip_bytes
                data = write(stage, top, when)
            disk.write(path, data)
            made[path] = data
        except (Refused, OSError) as e:
            failed[path] = str(e)
    if args.record and failed:
        failed[args.record] = "not every package was made"
    elif args.record:
        try:
            disk.write(args.record, record.record(args, origin, when, time_source, made),
                       checksum=False)
            made[args.record] = None
        except (Refused, OSError) as e:
            failed[args.record] = str(e)


def packed(args):
    """Pack as args say, holding the build tree's lock throughout; the
    lines that say what was made, and the status."""
    outputs = [*args.output, *[args.record] * bool(args.record)]
    made, failed, locked, error = {}, {}, False, None
    try:
        tree = disk.Tree(args.build)
        tree.lock(lambda: say(f"pack.py: waiting for another packing of {args.build} to end"))
        locked = True
        # Whatever this packing ends with, no earlier package, checksum or
        # record stands under its names.
        for path in outputs:
            why = disk.remove(path)
            if why:
                failed[path] = why
        tree.clear(outputs)
        os.makedirs(tree.stage)
        pack(args, tree, made, failed)
    except (Refused, OSError) as e:
        error = str(e)
    except KeyboardInterrupt:
        # The tools that it ran got the same Ctrl-C from the terminal.
        error = "stopped by SIGINT (Ctrl-C)"
    finally:
        # Once it holds the lock, what was not made is removed: its part
        # files, its stage, and what stands under a name that it did not
        # make.
        if locked:
            with contextlib.suppress(Refused, OSError):
                tree.clear(outputs)
            for path in outputs:
                if path not in made:
                    disk.remove(path)
    for path in outputs:
        if path not in made and error:
            failed.setdefault(path, error)
    lines = [f"pack.py: packed {path}" for path in outputs if path in made]
    if not made and failed and len(set(failed.values())) == 1:
        lines.append(f"pack.py: no package made: {next(iter(failed.values()))}")
    else:
        lines += [f"pack.py: {os.path.basename(path)} not made: {why}" for path, why in
                  sorted(failed.items(), key=lambda item: outputs.index(item[0]))]
    return lines, 1 if failed else 0


def parser():
    parser = argparse.ArgumentParser(
        prog="pack.py", description=__doc__.split("\n\n", 2)[2],
        formatter_class=argparse.RawDescriptionHelpFormatter)

    def pair(names, what):
        def parse(text):
            name, equals, value = text.partition("=")
            if not equals or not name or (names and name not in names):
                raise argparse.ArgumentTypeError(f"'{text}' is not {what}")
            return name, value
        return parse

    add = parser.add_argument
    add("kind", choices=("binary", "source"))
    add("--source", required=True, help="the source tree")
    add("--build", required=True, help="the build tree, where packing keeps its lock and stage")
    add("--config", default="", help="the configuration to install")
    add("--cmake", help="cmake itself")
    add("--git", default="", help="git itself; none where configure found none")
    add("--installed", type=pair(("program", "manual", "readme", "licence"), "ROLE=PATH"),
        action="append", default=[], help="where the install puts a file that the packages "
        "need, under the prefix: program=, manual=, readme= or licence=PATH")
    add("--output", action="append", required=True, help="a package to make; once for each")
    add("--deb", help="the folder of the .deb's control file, copyright file, changelog and "
        "lintian overrides, as configure filled them in")
    add("--linked", choices=("static", "dynamic"), default="static",
        help="how the program is linked")
    add("--record", help="where binary writes the build record")
    add("--name", default="", help="the project's name")
    add("--version", default="", help="the project's version, for the record")
    add("--host", default="", help="the system the build is for, for the record")
    add("--flag", type=pair((), "NAME=VALUE"), action="append", default=[],
        help="a setting of the build, for the record: NAME=VALUE")
    add("--tool", type=pair(("compiler", "strip"), "TOOL=PATH"), action="append", default=[],
        help="a tool of the build: compiler= or strip=PATH")
    return parser


def main():
    options = parser()
    argv = sys.argv[1:]
    # The targets' words stand in the build's facts, where configure wrote
    # them whole, whatever a path in them holds; pack.py is the second.
    if argv and argv[0].startswith("--words-of="):
        facts = argv[0][len("--words-of="):]
        try:
            with open(facts, encoding="utf-8") as f:
                argv = json.load(f)["pack"][2:] + argv[1:]
        except (OSError, ValueError, KeyError) as e:
            options.error(f"{facts} holds no words of the packing command: {e}; configure again")
    args = options.parse_args(argv)
    args.tool = dict(args.tool)
    if args.kind == "binary" and not args.cmake:
        options.error("binary needs --cmake")
    if args.kind == "source" and len(args.output) != 1:
        options.error("source makes one --output")
    # What the install must hold; the source package is the commit's.
    args.installed = dict(args.installed)
    args.build = os.path.abspath(args.build)
    args.output = [os.path.abspath(path) for path in args.output]
    args.record = args.record and os.path.abspath(args.record)
    lines, status = packed(args)
    for line in lines:
        say(line, error=not line.startswith("pack.py: packed "))
    sys.exit(status)


if __name__ == "__main__":
    main()
