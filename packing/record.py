"""The build record, as Debian's .buildinfo: what a rebuilder needs to set up
to make the same packages again (the source, its time, the configuration
and its flags as CMake's cache holds them, and the tools, with their
versions and the Debian packages that hold them) and the packages'
checksums.  See PACKAGING.md."""

import hashlib
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import zlib

import tools
from errors import Refused, is_one_line, shown

# What a build links in, as the compiler finds each file, and what it is.
RUNTIMES = {
    "static": (("libc.a", "C runtime"), ("libmsvcrt.a", "MinGW C runtime"),
               ("crt2.o", "MinGW start-up code"), ("libstdc++.a", "C++ runtime"),
               ("libgcc.a", "GCC runtime")),
    "dynamic": (("libc.so.6", "C library"), ("libstdc++.so.6", "C++ library"),
                ("libgcc_s.so.1", "GCC library")),
}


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
    proc = tools.run([query, "-S", *asked], env=tools.environment(LC_ALL="C"))
    owners = {}
    for line in proc.stdout.decode(errors="replace").split("\n"):
        found = re.fullmatch(r"([^\s:,]+(?::[^\s:,]+)?)(?:, [^:]+)?: (/.*)", line)
        if found:
            owners.setdefault(found[2], found[1])
    packages = {p: next((owners[n] for n in tried if n in owners), None) for p, tried in names.items()}
    wanted = sorted({p for p in packages.values() if p})
    versions = {}
    if wanted:
        proc = tools.run([query, "-W", "-f=${binary:Package} ${Version}\\n", *wanted])
        for line in proc.stdout.decode(errors="replace").split("\n"):
            if " " in line:
                package, version = line.split(" ", 1)
                versions[package] = version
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


def absolute(path):
    path = path if path and os.path.isabs(path) else shutil.which(path or "")
    return os.path.normpath(path) if path else None


def linker(compiler, words):
    """(its version, its file) of the linker that compiler runs with the
    build's link words, as the compiler says: GCC's collect2 names the
    command it runs, then that linker its version; Clang says the version,
    and with -### the command."""
    def said(*argv):
        try:
            proc = subprocess.run([compiler, *words, *argv], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, check=False, timeout=60,
                                  env=tools.environment(LC_ALL="C", LANGUAGE=""))
        except (OSError, subprocess.SubprocessError):
            return []
        lines = [line.strip() for line in proc.stdout.decode(errors="replace").split("\n")]
        return [line for line in lines if line] if proc.returncode == 0 else []

    lines = said("-Wl,--version")
    if not lines:
        return None, None
    if lines[0].startswith("collect2 version") and len(lines) > 2:
        return lines[2], absolute(lines[1].split()[0])
    jobs = said("-###", "-Wl,--version")
    return lines[0], absolute(shlex.split(jobs[-1])[0]) if jobs else None


def used_tools(args, made):
    """(what, its version as the tool says it, its file) for each tool that
    made a byte of the packages made (their names)."""
    found = []
    compiler = args.tool.get("compiler")
    words = [word for name, value in args.flag
             if name.startswith(("CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS"))
             for word in shlex.split(value)]
    if compiler:
        found.append(("compiler", tools.first_line(compiler, "--version"), compiler))
        assembler = absolute(tools.first_line(compiler, *words, "-print-prog-name=as"))
        if assembler:
            found.append(("assembler", tools.first_line(assembler, "--version"), assembler))
        version, path = linker(compiler, words)
        if version or path:
            found.append(("linker", version, path))
        for name, what in RUNTIMES[args.linked]:
            path = tools.first_line(compiler, *words, f"-print-file-name={name}")
            if path and os.path.isabs(path) and os.path.exists(path):
                found.append((what, name, os.path.normpath(path)))
    named = [("strip", args.tool.get("strip")), ("CMake", args.cmake)]
    if any(name.endswith(".tar.gz") for name in made):
        named.append(("GNU tar", tools.gnu_tar()))
    if any(name.endswith(".deb") for name in made):
        named.append(("dpkg-deb", shutil.which("dpkg-deb")))
        if args.linked == "dynamic":
            named.append(("dpkg-shlibdeps", shutil.which("dpkg-shlibdeps")))
    found += [(what, tools.first_line(path, "--version"), path) for what, path in named if path]
    found.append(("Python", sys.version.split()[0], sys.executable))
    found.append(("zlib", zlib.ZLIB_RUNTIME_VERSION, loaded_zlib()))
    return found


def record(args, origin, when, time_source, made):
    """The build record of the packages made (path -> bytes)."""
    def tidy(value):
        # The longer first: a build tree may stand in the source tree, and
        # a build in the source tree itself names its files as the source's.
        for path, name in sorted(((args.build, "BUILD"), (args.source, "SOURCE")),
                                 key=lambda p: (-len(p[0]), p[1] != "SOURCE")):
            value = value.replace(path.rstrip("/"), name)
        return value.strip() or "(none)"

    flags = [(name, tidy(value)) for name, value in args.flag]
    for field, value in (("Source", args.name), ("Version", args.version),
                         ("Host-System", args.host), ("Build-Configuration", args.config),
                         *(("Build-Flags", f"{n}: {v}") for n, v in flags)):
        if not is_one_line(value):
            raise Refused(f"the record's {field} would be '{shown(value)}', which is not one line")
    used = used_tools(args, [os.path.basename(path) for path in made])
    debian_of = debian_packages([path for _, _, path in used if path])
    lines = [
        "Format: 1.0",
        f"Source: {args.name}",
        f"Version: {args.version}",
        f"Commit: {origin.commit if origin else 'none: the tree is no commit of git'}",
        f"Source-Date-Epoch: {when}",
        f"Source-Date-Epoch-From: {time_source}",
        f"Build-System: {platform.system()} {platform.machine()}",
        f"Host-System: {args.host}",
        f"Build-Configuration: {args.config or 'none'}",
        "Build-Flags:", *(f" {name}: {value}" for name, value in flags),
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
