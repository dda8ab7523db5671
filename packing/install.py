"""The install that a binary packing packs: cmake --install --component
Unspecified of the build tree into the stage (every rule that names no
component; configure refuses packing where a rule names one), the program
stripped, and every file it put under the prefix checked.  See
PACKAGING.md."""

import os
import stat

import tools
from disk import COMPONENT, PREFIX
from errors import Refused, joined

def complaint(proc):
    return joined((proc.stdout + proc.stderr).decode(errors="replace"))


def installed(args, tree, when):
    """The folder in tree's stage that holds the install under its prefix,
    the program stripped by the build's strip, whose status is read."""
    tree.check_manifest()
    destdir = os.path.join(tree.stage, "installed")
    # strip writes the time into a PE header.
    env = tools.environment(DESTDIR=destdir, SOURCE_DATE_EPOCH=str(when))
    argv = [args.cmake, "--install", args.build, "--component", COMPONENT, "--prefix", PREFIX,
            *(["--config", args.config] if args.config else [])]
    proc = tools.run(argv, env=env)
    if proc.returncode != 0:
        raise Refused(f"'cmake --install {args.build}' failed: {complaint(proc)}")

    root = os.path.join(destdir, PREFIX.lstrip("/"))
    for top, dirs, names in os.walk(destdir):
        for name in dirs + names:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                raise Refused(f"the build installs {relative}, a symbolic link")
            if relative.startswith("../") and not stat.S_ISDIR(info.st_mode):
                raise Refused(f"the build installs {os.path.relpath(path, destdir)} outside the "
                              "prefix")
            if stat.S_ISREG(info.st_mode) and info.st_size == 0:
                raise Refused(f"the build installs {relative}, an empty file")
    for role, path in args.installed.items():
        if not os.path.isfile(os.path.join(root, path)):
            raise Refused(f"the build installs no {role} at {path}")

    strip = args.tool.get("strip")
    program = args.installed["program"]
    if not strip:
        raise Refused(f"configure found no strip, and the packages hold {program} stripped")
    proc = tools.run([strip, os.path.join(root, program)], env=env)
    if proc.returncode != 0:
        raise Refused(f"strip failed on {program}: {complaint(proc)}")
    return root
