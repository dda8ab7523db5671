"""The command line of packing, and its steps: take the build tree's turn,
clear the names, then make each package and the record.  pack.py runs it
once signals are handled.  See PACKAGING.md."""

import argparse
import os
import re
import sys

import archives
import commands
import debian_package
import output
import record
import signals
from errors import Refused, Stopped, say, warn
from install import installed, required
from output import SUMS
from source import RELEASE, Git, Release, epoch

# What each kind of package is written as.
FORMATS = {"tar.gz": archives.tar_gz, "zip": archives.zip_bytes, "deb": debian_package.deb_bytes}


def begin(args, tree, failed):
    """Take the build tree's turn, then clear every name that the packing
    makes and what a killed packing of the tree left; a signal meanwhile
    acts once that is done."""

    def waiting():
        # Nothing is touched yet, and a signal stops the wait.
        output.waiting_for(tree)
        signals.release()
        waited.append(True)

    waited = []
    try:
        tree.lock(waiting)
    except Stopped as e:
        raise Stopped(e.args[0], f"while it waited for another packing of {tree.build}") from None
    if waited:
        signals.hold()
    # Whatever this packing ends with, no older package, checksum or record
    # stands under its names.
    names = [*args.output, *(path + SUMS for path in args.output), *[args.record] * bool(args.record)]
    for path in names:
        why = output.clear(path)
        if why:
            failed[path[: -len(SUMS)] if path.endswith(SUMS) else path] = why
    tree.remove_leftovers(names)
    signals.release()


def pack(args, tree, made, failed):
    """Make each of args.output; add each that is made to made, and each
    that is not to failed, with why; then, where every one was made, the
    record of what they depend on."""
    formats = {}
    for path in args.output:
        name = os.path.basename(path)
        formats[path] = next((f for f in FORMATS if name.endswith(f".{f}")), None)
        if not formats[path]:
            raise Refused(f"{name} ends in none of {', '.join(FORMATS)}")

    git = Git(args.source, args.git)
    if args.kind == "source" and not git:
        raise Refused(f"the source package is the last commit, and {args.source} has no .git: "
                      "it is not the top of a git work tree")
    origin = git or Release(args.source) or None
    when, time_source = epoch(origin or git)
    changes = origin.changes() if origin else ""
    if origin and args.kind == "binary":
        # A file that configure read and the commit does not hold is a
        # change too, though git does not track it.
        listed = set(re.findall(r"^\?\? (.*)$", changes, re.MULTILINE))
        changes += "".join(f"?? {name}\n" for name in commands.untracked_inputs(args, origin.tracked())
                           if name not in listed)
    if changes and args.kind == "source":
        warn(f"the source package holds the last commit, without the uncommitted changes "
             f"to:\n{changes}")
    elif changes and git:
        warn(f"the packages hold what the work tree builds, and it has uncommitted changes "
             f"to:\n{changes}so they are not the packages of commit {origin.commit}.")
    elif changes:
        warn(f"the packages hold what the tree builds, and it is not the commit that its "
             f"{RELEASE} names, {origin.commit}, in:\n{changes}so they are not that release's "
             "packages.")

    with tree.staging():
        files = git.files() if args.kind == "source" else installed(args, tree, when)
        # Each package is made, or not, on its own.
        written = {}
        for path, fmt in formats.items():
            if path in failed:
                continue
            try:
                if fmt == "deb":
                    content = debian_package.layout(files, tree, args, when)
                else:
                    required(files, args.installed)
                    content = archives.entries(files, os.path.basename(path)[: -len(fmt) - 1])
                data = FORMATS[fmt](content, when)
                output.write(path, data, tree, made)
                written[path] = data
            except (Refused, OSError) as e:
                failed[path] = str(e)
        if args.record and failed:
            failed[args.record] = "not every package was made"
        elif args.record:
            path = args.record
            try:
                program = files.get(args.installed.get("program"), (None,))[0]
                output.write(path, record.record(args, origin, when, time_source, changes,
                                                 written, program), tree, made, checksum=False)
            except (Refused, OSError) as e:
                failed[path] = str(e)


def tool(text):
    found = re.fullmatch(r"(compiler|strip|make|cmake)=(.*)", text, re.DOTALL)
    if not found:
        raise argparse.ArgumentTypeError(f"'{text}' is not TOOL=PATH")
    return found[1], found[2]


def flag(text):
    name, equals, value = text.partition("=")
    if not equals or not name:
        raise argparse.ArgumentTypeError(f"'{text}' is not NAME=VALUE")
    return name, value


def role(text):
    found = re.fullmatch(r"(program|manual|readme|licence)=(.+)", text, re.DOTALL)
    if not found:
        raise argparse.ArgumentTypeError(f"'{text}' is not ROLE=PATH")
    return found[1], found[2]


def main(doc):
    """Run the command that pack.py's docstring, doc, describes."""
    parser = argparse.ArgumentParser(
        prog="pack.py", description=doc.split("\n\n", 2)[2],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=("binary", "source"))
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--build", required=True,
                        help="the build tree, where packing keeps its lock and stage")
    parser.add_argument("--config", default="", help="the configuration to install")
    parser.add_argument("--cmake", help="cmake itself")
    parser.add_argument("--git", default="", help="git itself; none where configure found none")
    parser.add_argument("--installed", type=role, action="append", default=[],
                        help="where the install puts a file that the packages need, under "
                        "the prefix: program=, manual=, readme= or licence=PATH")
    parser.add_argument("--output", action="append", required=True,
                        help="a package to make; once for each")
    parser.add_argument("--deb-control", help="the control file of a .deb, less its sizes")
    parser.add_argument("--deb-overrides", action="append",
                        help="lintian overrides that a .deb holds; once for each file")
    parser.add_argument("--record", help="where binary writes the build record")
    parser.add_argument("--name", default="", help="the project's name, for the record")
    parser.add_argument("--version", default="", help="the project's version, for the record")
    parser.add_argument("--host", default="", help="the system the build is for, for the record")
    parser.add_argument("--flag", type=flag, action="append", default=[],
                        help="a flag of the build, for the record: NAME=VALUE")
    parser.add_argument("--tool", type=tool, action="append", default=[],
                        help="a tool that the build ran, for the record: compiler=, strip=, "
                        "make= or cmake=PATH")
    parser.add_argument("--generator", default="",
                        help="the generator of the build tree, whose commands the record names")
    parser.add_argument("--target", default="", help="the program's target, for the record")
    args = parser.parse_args()
    args.tool = dict(args.tool)
    if args.kind == "binary" and not args.cmake:
        parser.error("binary needs --cmake")
    # What the install must hold; the source package is the commit's.
    args.installed = dict(args.installed) if args.kind == "binary" else {}
    args.build = os.path.abspath(args.build)
    args.output = [os.path.abspath(path) for path in args.output]
    args.record = args.record and os.path.abspath(args.record)

    made, failed = [], {}
    try:
        tree = output.Tree(args.build)
        begin(args, tree, failed)
        pack(args, tree, made, failed)
        signals.ignore_from_now()
    except (Refused, OSError, Stopped) as e:
        signals.ignore_from_now()
        why = str(e)
        for path in [*args.output, *[args.record] * bool(args.record)]:
            if path not in made:
                failed.setdefault(path, why)
        if not made and all(reason == why for reason in failed.values()):
            failed = {None: why}
    for path, why in failed.items():
        what = "no package" if path is None else os.path.basename(path)
        say(f"pack.py: {what} {'made' if path is None else 'not made'}: {why}")
    sys.exit(1 if failed else 0)


