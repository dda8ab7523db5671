"""The build record, as Debian's .buildinfo: the source, the time, the
machines, every tool whose version can change a byte of the packages, as
the tool says it and as dpkg knows it, and the packages' checksums.  No
path of the machine, no user, host or clock: two packings of one commit
with the same tools give the same record.  See PACKAGING.md."""

import hashlib
import os
import platform
import re
import shutil
import subprocess
import sys
import zlib

from errors import Refused
from values import one_line, shown

# What a build links in, as the compiler finds each file, and what it is.
RUNTIMES = (("libc.a", "C runtime"), ("libmsvcrt.a", "MinGW C runtime"),
            ("crt2.o", "MinGW start-up code"), ("libstdc++.a", "C++ runtime"),
            ("libgcc.a", "GCC runtime"))


def first_line_of(*argv):
    """The first line that a tool writes, in the C locale; None where it
    cannot run."""
    env = dict(os.environ, LC_ALL="C", LANGUAGE="")
    try:
        proc = subprocess.run(argv, capture_output=True, env=env, check=False, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    lines = proc.stdout.decode(errors="replace").strip().split("\n")
    return lines[0].strip() if proc.returncode == 0 and lines[0].strip() else None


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
    proc = subprocess.run([query, "-S", *asked], capture_output=True, check=False,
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
        proc = subprocess.run([query, "-W", "-f=${binary:Package} ${Version}\\n", *wanted],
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


def tools(args):
    """(what, its version as the tool says it, its file) for each tool whose
    version can change a byte of the packages."""
    found = []
    compiler = args.tool.get("compiler")
    if compiler:
        found.append(("compiler", first_line_of(compiler, "--version"), compiler))
        linker = first_line_of(compiler, "-print-prog-name=ld")
        linker = linker if linker and os.path.isabs(linker) else shutil.which(linker or "")
        if linker:
            found.append(("linker", first_line_of(linker, "--version"), linker))
    if args.tool.get("strip"):
        found.append(("strip", first_line_of(args.tool["strip"], "--version"), args.tool["strip"]))
    if compiler:
        for name, what in RUNTIMES:
            path = first_line_of(compiler, f"-print-file-name={name}")
            if path and os.path.isabs(path) and os.path.exists(path):
                found.append((what, name, os.path.normpath(path)))
    if args.tool.get("cmake"):
        found.append(("CMake", first_line_of(args.tool["cmake"], "--version"), args.tool["cmake"]))
    found.append(("Python", sys.version.split()[0], sys.executable))
    found.append(("zlib", zlib.ZLIB_RUNTIME_VERSION, loaded_zlib()))
    return found


def record(args, origin, when, time_source, changes, made):
    """The build record of the packages made (path -> bytes)."""
    # Each value is one field's: a line end would begin another.
    for field, value in (("Source", args.name), ("Version", args.version),
                         ("Host-System", args.host), ("Build-Configuration", args.config)):
        if not one_line(value):
            raise Refused(f"the record's {field} would be '{shown(value)}', which is not one line")
    used = tools(args)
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
        "Build-Tools:",
    ]
    for what, version, path in used:
        version = version if version and one_line(version) else None
        debian = debian_of.get(path)
        lines.append(f" {what}: {version or 'unknown'}; "
                     + (f"Debian {debian}" if debian else "no Debian package"))
    lines.append("Checksums-Sha256:")
    lines += [f" {hashlib.sha256(data).hexdigest()} {len(data)} {os.path.basename(path)}"
              for path, data in made.items()]
    return ("\n".join(lines) + "\n").encode("utf-8", "surrogateescape")
