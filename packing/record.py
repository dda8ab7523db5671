"""The build record, as Debian's .buildinfo: the source, the time, the
machines, every tool whose version can change a byte of the packages, as
the tool says it and as dpkg knows it, and the packages' checksums.  No
path of the machine, no user, host or clock: two packings of one commit
with the same tools give the same record.  See PACKAGING.md."""

import hashlib
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import zlib

import commands
import headers
import signals
from errors import Refused
from values import is_one_line, shown

# What a build links in, as the compiler finds each file, and what it is.
RUNTIMES = (("libc.a", "C runtime"), ("libmsvcrt.a", "MinGW C runtime"),
            ("crt2.o", "MinGW start-up code"), ("libstdc++.a", "C++ runtime"),
            ("libgcc.a", "GCC runtime"))


def output_of(*argv, errors=True):
    """The lines that a tool writes to its standard output, and where
    errors to its standard error too, in the C locale, but the empty ones;
    None where it cannot run or fails."""
    env = dict(os.environ, LC_ALL="C", LANGUAGE="")
    try:
        proc = signals.run(argv, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT if errors else subprocess.DEVNULL, env=env,
                           check=False, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    lines = [line.strip() for line in proc.stdout.decode(errors="replace").split("\n")]
    return [line for line in lines if line] if proc.returncode == 0 else None


def first_line_of(*argv):
    """The first line that a tool writes to its standard output; None where
    it cannot run, fails or writes none."""
    return (output_of(*argv, errors=False) or [None])[0]


def debian_packages(paths):
    """path -> "package (= version)" for each path that dpkg knows, asked
    under the names that a merged /usr gives it too."""
    query = shutil.which("dpkg-query")
    if not query or not paths:
        return {}
    names = {}
    for path in paths:
        tried = [os.path.realpath(path), path]
        for name in list(tried):
            for a, b in (("/usr/lib/", "/lib/"), ("/usr/bin/", "/bin/"), ("/usr/sbin/", "/sbin/")):
                if name.startswith(a):
                    tried.append(b + name[len(a):])
                elif name.startswith(b):
                    tried.append(a + name[len(b):])
        names[path] = list(dict.fromkeys(os.path.normpath(n) for n in tried))
    asked = sorted({n for tried in names.values() for n in tried})
    proc = signals.run([query, "-S", *asked], capture_output=True, check=False,
                          env=dict(os.environ, LC_ALL="C"))
    owners = {}
    for line in proc.stdout.decode(errors="replace").split("\n"):
        found = re.fullmatch(r"([^\s:,]+(?::[^\s:,]+)?)(?:, [^:]+)?: (/.*)", line)
        if found:
            owners.setdefault(found[2], found[1])
    packages = {p: next((owners[n] for n in tried if n in owners), None) for p, tried in names.items()}
    wanted = sorted({p for p in packages.values() if p})
    versions = {}
    if wanted:
        proc = signals.run([query, "-W", "-f=${binary:Package} ${Version}\\n", *wanted],
                              capture_output=True, check=False)
        for line in proc.stdout.decode(errors="replace").split("\n"):
            if " " in line:
                package, version = line.split(" ", 1)
                versions[package] = version
                versions[package.split(":")[0]] = version
    return {path: f"{package.split(':')[0]} (= {versions[package]})"
            for path, package in packages.items() if package and package in versions}


def loaded_zlib():
    """The file of the zlib that this Python uses, where the system tells."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
            for line in f:
                path = line.split(None, 5)[-1].strip()
                if re.search(r"/libz\.so[.0-9]*$", path):
                    return path
    except OSError:
        pass
    return None


def link_words(flags):
    """The words that the link line takes from the flags of the build:
    CMake's flags for the language and for programs, and the target's link
    options, LINKER: and SHELL: as the compiler driver takes them."""
    words = []
    for name, value in flags:
        if not name.startswith(("CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS", "LINK_OPTIONS")):
            continue
        for word in shlex.split(value):
            if word.startswith("LINKER:"):
                word = "-Wl," + word[len("LINKER:"):]
            words += shlex.split(word[len("SHELL:"):]) if word.startswith("SHELL:") else [word]
    return words


def absolute(path):
    path = path if path and os.path.isabs(path) else shutil.which(path or "")
    return os.path.normpath(path) if path else None


def linker(compiler, words):
    """(its version, its file) of the linker that compiler runs with the
    build's link words, as the compiler says: GCC's collect2 names the
    command it runs, then that linker its version; Clang says the version,
    and with -### the command."""
    output = output_of(compiler, *words, "-Wl,--version")
    if not output:
        return None, None
    if output[0].startswith("collect2 version") and len(output) > 2:
        return output[2], absolute(output[1].split()[0])
    jobs = output_of(compiler, *words, "-###", "-Wl,--version")
    path = shlex.split(jobs[-1])[0] if jobs else None
    return output[0], absolute(path)


def check_compiler(version, program):
    """Refuse a compiler that is not the one that built program (its bytes),
    as its .comment names that one (GCC and Clang write it; a PE holds
    none): the record would name a tool that made no byte.  A static
    program holds GCC's lines of the runtimes too, so a line of Clang's
    names the compiler where there is one."""
    built = re.findall(rb"(GCC: \([^)\0]*\)|clang version) ([0-9A-Za-z.+~-]+)\0", program or b"")
    if not built or not version:
        return
    clang = [v.decode() for kind, v in built if kind.startswith(b"clang")]
    family, versions = ("clang", clang) if clang else ("GCC", [v.decode() for _, v in built])
    if (family == "clang") != ("clang" in version.lower()) or not any(
            f" {v}" in version for v in versions):
        raise Refused(f"the program was built by {family} {versions[0]}, and the compiler that "
                      f"the build names now is '{version}': the record would name a tool that "
                      "made none of its bytes; build the program again")


def tools(args, program):
    """(what, its version as the tool says it, its file) for each tool that
    made a byte of the packages: those the build ran, with the flags that it
    ran them with, and what the program links (program: its bytes)."""
    found = []
    compiler = args.tool.get("compiler")
    words = link_words(args.flag)
    if compiler:
        version = first_line_of(compiler, "--version")
        check_compiler(version, program)
        found.append(("compiler", version, compiler))
        assembler = absolute(first_line_of(compiler, *words, "-print-prog-name=as"))
        if assembler:
            found.append(("assembler", first_line_of(assembler, "--version"), assembler))
        version, path = linker(compiler, words)
        if version or path:
            found.append(("linker", version, path))
    if args.tool.get("strip"):
        found.append(("strip", first_line_of(args.tool["strip"], "--version"), args.tool["strip"]))
    read = headers.read(program, "the program") if program else None
    needed = read.needed if read else []
    if compiler and needed:
        # A dynamic program: the libraries it needs, as the link found them,
        # and dpkg-shlibdeps, whose answer is the .deb's Depends.
        for soname in needed:
            path = first_line_of(compiler, *words, f"-print-file-name={soname}")
            path = os.path.normpath(path) if path and os.path.isabs(path) else None
            found.append((f"shared library {soname}", soname, path))
        if args.deb_control and shutil.which("dpkg-shlibdeps"):
            tool = shutil.which("dpkg-shlibdeps")
            found.append(("dpkg-shlibdeps", first_line_of(tool, "--version"), tool))
    elif compiler:
        for name, what in RUNTIMES:
            path = first_line_of(compiler, *words, f"-print-file-name={name}")
            if path and os.path.isabs(path) and os.path.exists(path):
                found.append((what, name, os.path.normpath(path)))
    if args.tool.get("cmake"):
        found.append(("CMake", first_line_of(args.tool["cmake"], "--version"), args.tool["cmake"]))
    found.append(("Python", sys.version.split()[0], sys.executable))
    found.append(("zlib", zlib.ZLIB_RUNTIME_VERSION, loaded_zlib()))
    return found


def settings(args):
    """(what, value) for each value of the build that reaches a package but
    no flag: where the install puts each file, and what the .deb's control
    file takes from configure."""
    found = [(f"installed {role}", path) for role, path in sorted(args.installed.items())]
    if args.deb_control:
        with open(args.deb_control, encoding="utf-8", errors="replace") as f:
            for line in f:
                name, _, value = line.partition(": ")
                if name in ("Maintainer", "Version"):
                    found.append((f"deb {name}", value.strip()))
    return found


def record(args, origin, when, time_source, changes, made, program):
    """The build record of the packages made (path -> bytes), whose program
    is program (its bytes)."""
    # Each value is one field's: a line end would begin another.
    flags = [(name, value.strip() or "(none)") for name, value in args.flag]
    ran = commands.commands(args)
    environment = commands.environment()
    for field, value in (("Source", args.name), ("Version", args.version),
                         ("Host-System", args.host), ("Build-Configuration", args.config),
                         *(("Build-Flags", f"{n}: {v}") for n, v in flags),
                         *(("Build-Settings", f"{n}: {v}") for n, v in settings(args)),
                         *(("Build-Commands", f"{n}: {v}") for n, v in ran)):
        if not is_one_line(value):
            raise Refused(f"the record's {field} would be '{shown(value)}', which is not one line")
    used = tools(args, program)
    debian_of = debian_packages([path for _, _, path in used if path])
    lines = [
        "Format: 1.0",
        f"Source: {args.name}",
        f"Version: {args.version}",
        f"Commit: {origin.commit if origin else 'none: the tree is no commit of git'}",
        "Source-Changes:" + ("".join(f"\n {line.strip()}" for line in changes.strip().split("\n"))
                             if changes.strip() else " none"),
        f"Source-Date-Epoch: {when}",
        f"Source-Date-Epoch-From: {time_source}",
        f"Build-System: {platform.system()} {platform.machine()}",
        f"Host-System: {args.host}",
        f"Build-Configuration: {args.config or 'none'}",
        "Build-Flags:", *(f" {name}: {value}" for name, value in flags),
        "Build-Settings:", *(f" {name}: {value}" for name, value in settings(args)),
        "Build-Commands:", *(f" {name}: {value}" for name, value in ran),
        "Build-Environment:" + ("".join(f"\n {name}: {value}" for name, value in environment)
                                if environment else " none"),
        "Build-Tools:",
    ]
    for what, version, path in used:
        version = version if version and is_one_line(version) else None
        debian = debian_of.get(path)
        lines.append(f" {what}: {version or 'unknown'}; "
                     + (f"Debian {debian}" if debian else "no Debian package"))
    lines.append("Checksums-Sha256:")
    lines += [f" {hashlib.sha256(data).hexdigest()} {len(data)} {os.path.basename(path)}"
              for path, data in made.items()]
    return ("\n".join(lines) + "\n").encode("utf-8", "surrogateescape")
