"""The install that a binary packing packs: cmake --install --component
Unspecified --strip of the build tree into the stage (every rule that names
no component; configure refuses packing where a rule names one), and every
file it put under the prefix, each checked.  See PACKAGING.md."""

import os
import stat

import headers
import signals
from errors import Refused, joined
from output import COMPONENT
from values import safe_path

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
    argv = [args.cmake, "--install", args.build, "--component", COMPONENT, "--prefix", tree.prefix,
            "--strip"]
    if args.config:
        argv += ["--config", args.config]
    with tree.listing():
        proc = signals.run(argv, capture_output=True, env=env, check=False)
    output = (proc.stdout + proc.stderr).decode(errors="replace")
    # What cmake --install printed beyond the files it installed.
    complaints = joined("\n".join(line for line in output.split("\n")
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
            program = headers.read(data, relative)
            if program and program.symbols:
                # cmake --install ignores strip's status, but not what it wrote.
                raise Refused(f"{relative} keeps its symbol table: strip failed"
                              + (f": {complaints}" if complaints else ""))
            files[relative] = (data, bool(info.st_mode & stat.S_IXUSR))
    if not files:
        raise Refused(f"the build installs nothing ({args.build})")
    check_machine(files, args.installed, args.host)
    return files


# Each processor's name, as CMake gives it, and the machine that a program
# for it names in its header: ELF's e_machine and class, PE's Machine,
# Mach-O's cputype.
MACHINES = {
    ("x86_64", "AMD64", "amd64"): ("x86-64", (62, 64), 0x8664, 0x01000007),
    ("aarch64", "arm64", "ARM64"): ("64-bit Arm", (183, 64), 0xAA64, 0x0100000C),
    ("i386", "i486", "i586", "i686", "x86", "X86"): ("32-bit x86", (3, 32), 0x14C, 7),
    ("armv7l", "armv7", "armv6l", "arm", "ARM"): ("32-bit Arm", (40, 32), 0x1C4, 12),
    ("riscv64",): ("64-bit RISC-V", (243, 64), 0x5064, None),
    ("ppc64le", "ppc64"): ("64-bit POWER", (21, 64), None, None),
    ("s390x",): ("IBM Z", (22, 64), None, None),
}


# The format of a system's programs, as CMake names the system; ELF for
# any other.
FORMATS = {"Windows": "PE", "CYGWIN": "PE", "MSYS": "PE", "Darwin": "Mach-O", "iOS": "Mach-O"}


def check_machine(files, roles, host):
    """Refuse a program that is not for the system and the machine that the
    packages name (host: "SYSTEM PROCESSOR")."""
    path = roles.get("program")
    if path not in files:
        return
    system, _, processor = host.rpartition(" ")
    wanted = next((m for names, m in MACHINES.items() if processor in names), None)
    found = headers.read(files[path][0], path)
    if not wanted:
        raise Refused(f"the packages are for {host}, and packing knows no machine for "
                      f"{processor}, so it cannot tell whether {path} runs there")
    if not found:
        raise Refused(f"{path} is no ELF, PE or Mach-O image, so packing cannot tell whether it "
                      f"is for {host}")
    what, elf, pe, macho = wanted
    kind, machine = found.format, found.machine
    format_wanted = FORMATS.get(system, "ELF")
    if kind != format_wanted:
        raise Refused(f"{path} is a program of the {kind} format, and the packages are for "
                      f"{host}, whose programs are {format_wanted}")
    if machine != {"ELF": elf, "PE": pe, "Mach-O": macho}[kind]:
        named = next((m[0] for m in MACHINES.values() if machine in m[1:]), "another machine")
        described = (f"ELF machine {machine[0]}, {machine[1]}-bit" if kind == "ELF"
                     else f"{kind} machine {machine:#x}")
        raise Refused(f"{path} is a program for {named} ({described}), and the packages are "
                      f"for {host}, which is {what}")


def required(files, roles):
    """Refuse a package whose files lack one that the build names."""
    for role, path in roles.items():
        if path not in files:
            raise Refused(f"the build installs no {role} at {path}")
