"""The Debian package: the install where Debian puts it, with the files
that configure filled in from packing/deb (the control file, the copyright
file, the changelog and lintian's overrides), and its bytes, as dpkg-deb
--root-owner-group -Zgzip --build writes them.  See PACKAGING.md."""

import datetime
import hashlib
import os
import re
import shutil

import tools
from archives import gzipped, settle, tree
from errors import Refused, joined


def filled(text, values):
    """text with each ${NAME} of values that ends a line filled in, as
    dpkg-gencontrol fills its substitution variables; a field left empty
    so is dropped.  One elsewhere, as a value of the packer's may hold
    (the maintainer, which ends in its address), stays as it stands."""
    lines = []
    for line in text.split("\n"):
        found = re.search(r"\$\{([^{}]+)\}$", line)
        if found and found[1] in values:
            line = line[: found.start()] + values[found[1]]
            if re.fullmatch(r"[A-Za-z0-9-]+: *", line):
                continue
        lines.append(line)
    return "\n".join(lines)


def changelog_date(seconds):
    """The date of a Debian changelog entry, in UTC, by counting."""
    when = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    return when.strftime("%a, %d %b %Y %H:%M:%S +0000")


def depends(root, program, folder):
    """The Depends field of a dynamically linked program, from
    dpkg-shlibdeps, which reads debian/control in the folder it runs in."""
    tool = shutil.which("dpkg-shlibdeps")
    if not tool:
        raise Refused(f"{program} is linked dynamically, and the .deb's dependencies come "
                      "from dpkg-shlibdeps, which is not on PATH (Debian: apt-get install "
                      "dpkg-dev)")
    os.makedirs(os.path.join(folder, "debian"))
    with open(os.path.join(folder, "debian", "control"), "w") as f:
        f.write("Source: x\n\nPackage: x\nArchitecture: any\n")
    proc = tools.run([tool, "-O", os.path.join(root, program)], cwd=folder)
    found = re.search(rb"^shlibs:Depends=(.*)$", proc.stdout, re.MULTILINE)
    if proc.returncode != 0 or not found:
        raise Refused(f"dpkg-shlibdeps found no dependencies of {program}: "
                      f"{joined(proc.stderr.decode(errors='replace'))}")
    return found[1].decode()


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def deb_bytes(args, root, stage, when):
    """The .deb of the install at root, laid out in stage."""
    tool = shutil.which("dpkg-deb")
    if not tool:
        raise Refused("the .deb is dpkg-deb's, and dpkg-deb is not on PATH (Debian: apt-get "
                      "install dpkg)")
    templates = args.deb
    control = read(templates, "control").decode()
    package = re.search(r"^Package: (\S+)$", control, re.MULTILINE)[1]
    top = os.path.join(stage, "deb")
    doc = f"usr/share/doc/{package}"
    files = {}
    for role, path in args.installed.items():
        name = path.rsplit("/", 1)[-1]
        data = read(root, path)
        if role == "program":
            files[f"usr/bin/{name}"] = data
        elif role == "manual":
            files[f"usr/share/man/man{name.rsplit('.', 1)[-1]}/{name}.gz"] = gzipped(data)
        elif role == "readme":
            files[f"{doc}/{name}"] = data
    changelog = filled(read(templates, "changelog").decode(), {"Date": changelog_date(when)})
    files[f"{doc}/changelog.Debian.gz"] = gzipped(changelog.encode())
    files[f"{doc}/copyright"] = read(templates, "copyright")
    files[f"usr/share/lintian/overrides/{package}"] = read(templates, "lintian-overrides")
    for path, data in files.items():
        os.makedirs(os.path.join(top, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(top, path), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(top, "usr", "bin", args.installed["program"].rsplit("/", 1)[-1]), 0o755)

    # As dpkg counts it: each file in KiB, rounded up, and 1 for each
    # directory.
    entries = list(tree(stage, "deb"))
    size = sum(1 if directory else -(-os.path.getsize(path) // 1024)
               for _, path, directory in entries)
    sums = "".join(f"{hashlib.md5(read(stage, name)).hexdigest()}  {name[len('deb/'):]}\n"
                   for name, _, directory in entries if not directory)
    needed = depends(root, args.installed["program"], os.path.join(stage, "shlibdeps")) \
        if args.linked == "dynamic" else ""
    control = filled(control, {"Installed-Size": str(size), "shlibs:Depends": needed})
    os.makedirs(os.path.join(top, "DEBIAN"))
    for name, text in (("control", control), ("md5sums", sums)):
        with open(os.path.join(top, "DEBIAN", name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)

    settle(top, when)
    deb = os.path.join(stage, "package.deb")
    proc = tools.run([tool, "--root-owner-group", "-Zgzip", "--build", top, deb],
                     env=tools.environment(SOURCE_DATE_EPOCH=str(when), TMPDIR=stage))
    if proc.returncode != 0:
        raise Refused(f"dpkg-deb refused the .deb: {joined(proc.stderr.decode(errors='replace'))}")
    return read(stage, "package.deb")
