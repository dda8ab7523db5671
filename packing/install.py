"""The install that a binary packing packs: cmake --install --strip of the
build tree into the stage, and every file it put under the prefix, each
checked.  See PACKAGING.md."""

import os
import stat
import struct
import subprocess

from archives import safe_path
from errors import Refused, one_line

def installed(args, tree, when):
    """path -> (bytes, executable) for every file that the build installs
    under the prefix, stripped, in tree's stage."""
    for role, path in args.installed.items():
        if not safe_path(path):
            raise Refused(f"the build installs its {role} to '{path}', which is not a path "
                          "under the prefix: packing needs one that is relative, with no '..'")
    env = {k: v for k, v in os.environ.items() if k != "CMAKE_INSTALL_MODE"}
    # Whatever the install directories, nothing goes outside the stage.
    env["DESTDIR"] = stage = tree.destdir
    # strip writes this time into a PE header.
    env["SOURCE_DATE_EPOCH"] = str(when)
    argv = [args.cmake, "--install", args.build, "--prefix", tree.prefix, "--strip"]
    if args.config:
        argv += ["--config", args.config]
    with tree.manifest_kept():
        proc = subprocess.run(argv, capture_output=True, env=env, check=False)
    output = (proc.stdout + proc.stderr).decode(errors="replace")
    # What cmake --install printed beyond the files it installed.
    complaints = one_line("\n".join(line for line in output.split("\n")
                                    if not line.startswith(("-- Installing: ", "-- Up-to-date: ",
                                                            "-- Install configuration: "))))
    if proc.returncode != 0:
        raise Refused(f"'cmake --install {args.build}' failed: {complaints}")

    root = tree.installed
    files = {}
    for top, dirs, names in os.walk(stage):
        for name in dirs + names:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                raise Refused(f"the build installs {relative}, a symbolic link")
            if not stat.S_ISREG(info.st_mode):
                continue
            if relative.startswith("../"):
                raise Refused(f"the build installs {os.path.relpath(path, stage)} outside the "
                              "prefix")
            with open(path, "rb") as f:
                data = f.read()
            if not data:
                raise Refused(f"the build installs {relative}, an empty file")
            if has_symbols(data):
                # cmake --install ignores strip's status, but not what it said.
                raise Refused(f"{relative} keeps its symbol table: strip failed"
                              + (f": {complaints}" if complaints else ""))
            files[relative] = (data, bool(info.st_mode & stat.S_IXUSR))
    if not files:
        raise Refused(f"the build installs nothing ({args.build})")
    return files


def has_symbols(image):
    """Whether an ELF image has a symbol table, or a PE image COFF symbols."""
    if image[:4] == b"\x7fELF":
        wide, order = image[4] == 2, "<" if image[5] == 1 else ">"
        word = "Q" if wide else "I"
        shoff = struct.unpack_from(order + word, image, 0x28 if wide else 0x20)[0]
        shentsize, shnum = struct.unpack_from(order + "2H", image, 0x3A if wide else 0x2E)
        kinds = (struct.unpack_from(order + "I", image, shoff + i * shentsize + 4)[0]
                 for i in range(shnum))
        return 2 in kinds  # SHT_SYMTAB
    if image[:2] == b"MZ" and len(image) >= 0x40:
        at = struct.unpack_from("<I", image, 0x3C)[0]
        if image[at : at + 4] == b"PE\0\0":
            return struct.unpack_from("<I", image, at + 16)[0] != 0  # NumberOfSymbols
    return False


def required(files, roles):
    """Refuse a package whose files lack one that the build names."""
    for role, path in roles.items():
        if path not in files:
            raise Refused(f"the build installs no {role} at {path}")
