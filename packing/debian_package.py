"""The Debian package: its control file, copyright file, changelog and
dependencies, its files where Debian puts them, and its bytes, as dpkg-deb
--root-owner-group -Zgzip --build writes them.  See PACKAGING.md."""

import datetime
import hashlib
import os
import re
import shutil
from typing import NamedTuple

import headers
import signals
from archives import ar_bytes, entries, gzipped, tar_gz
from errors import Refused, joined
from install import required

MEMBERS = ("debian-binary", "control.tar.gz", "data.tar.gz")
# The fields that a binary package's control file may hold (Debian Policy
# 5.3), in the order that dpkg-gencontrol writes them: --deb-control gives
# the others, packing those that its contents decide.
CONTROL_FIELDS = ("Package", "Source", "Version", "Architecture", "Essential", "Protected",
                  "Maintainer", "Installed-Size", "Pre-Depends", "Depends", "Recommends",
                  "Suggests", "Enhances", "Conflicts", "Breaks", "Replaces", "Provides",
                  "Built-Using", "Section", "Priority", "Multi-Arch", "Homepage", "Description")
COMPUTED_FIELDS = ("Installed-Size", "Depends")
REQUIRED_FIELDS = ("Package", "Version", "Architecture", "Maintainer", "Section", "Priority",
                   "Description")
# The MIT licence, which Debian calls Expat, below its copyright line.
MIT = """Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal in
the Software without restriction, including without limitation the rights to
use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of
the Software, and to permit persons to whom the Software is furnished to do so,
subject to the following conditions: The above copyright notice and this
permission notice shall be included in all copies or substantial portions of
the Software. THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND,
EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF
MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO
EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR
OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING
FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN
THE SOFTWARE."""


class Deb(NamedTuple):
    control: list  # the entries of control.tar.gz
    data: list  # the entries of data.tar.gz


def control_fields(text):
    """name -> value of a control file of one paragraph; a value that goes
    on over more lines keeps its line ends."""
    fields = {}
    name = None
    for line in text.rstrip("\n").split("\n"):
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line
            continue
        found = re.fullmatch(r"([A-Za-z0-9][A-Za-z0-9-]*): *(\S.*)", line)
        if not found:
            raise Refused(f"the control file holds the line {line!r}, which is no field")
        name = found[1]
        if name in COMPUTED_FIELDS:
            raise Refused(f"the control file names {name}, which packing gives")
        if name not in CONTROL_FIELDS:
            raise Refused(f"the control file names {name}, which a binary package's control "
                          "file does not hold (Debian Policy 5.3)")
        if name in fields:
            raise Refused(f"the control file names {name} twice")
        fields[name] = found[2]
    missing = [n for n in REQUIRED_FIELDS if n not in fields]
    if missing:
        raise Refused(f"the control file has no {', '.join(missing)}")
    return fields


def changelog_date(seconds):
    """The date of a Debian changelog entry, in UTC, by counting."""
    when = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    day = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")[when.weekday()]
    month = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()[when.month - 1]
    return f"{day}, {when.day:02} {month} {when.year} {when:%H:%M:%S} +0000"


# The title that an MIT LICENSE may begin with, and a copyright line.
MIT_TITLE = re.compile(r"(?:The )?MIT Licen[cs]e(?: \(MIT\))?", re.IGNORECASE)
COPYRIGHT = re.compile(r"Copyright(?: \([cC]\)| ©)? (\S.*)")
# Why a LICENSE gives no copyright file.
NOT_UTF8 = "LICENSE is not UTF-8 text, so no copyright file can hold it"
NOT_MIT = ("LICENSE is not the MIT licence, which the copyright file names as Expat: a title "
           "such as 'MIT License' or none, its copyright lines, and its text word for word")


def copyright_file(package, licence):
    """Debian's machine-readable copyright file, from a LICENSE that is the
    MIT licence: an optional title ("MIT License", "The MIT License (MIT)"),
    one or more copyright lines ("Copyright (c) ...", "(C)", "©", or none),
    then the licence's text word for word."""
    try:
        text = licence.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(NOT_UTF8) from None
    paragraphs = [p.strip("\n").split("\n") for p in re.split(r"\n[ \t]*\n", text.strip())]
    if paragraphs and len(paragraphs[0]) == 1 and MIT_TITLE.fullmatch(paragraphs[0][0].strip()):
        paragraphs.pop(0)
    holders = [COPYRIGHT.fullmatch(line.strip()) for line in (paragraphs[0] if paragraphs else [])]
    body = [line.rstrip() for paragraph in paragraphs[1:] for line in [*paragraph, ""]][:-1]
    if not holders or not all(holders) or " ".join(body).split() != MIT.split():
        raise Refused(NOT_MIT)
    # A line of a field's value that is empty would end the paragraph: it
    # is " ." instead.
    licence_lines = "\n".join(f" {line}" if line.strip() else " ." for line in body)
    copyright_lines = "\n ".join(holder[1] for holder in holders)
    return (f"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
            f"Upstream-Name: {package}\n\nFiles: *\nCopyright: {copyright_lines}\n"
            f"License: Expat\n{licence_lines}\n").encode("utf-8")


def depends(tree, package, files):
    """The Depends field of a dynamically linked program, from
    dpkg-shlibdeps; None for a static one."""
    dynamic = [p for p, (data, _) in files.items()
               if getattr(headers.read(data, p), "interpreter", False)]
    if not dynamic:
        return None
    tool = shutil.which("dpkg-shlibdeps")
    if not tool:
        raise Refused(f"{dynamic[0]} is linked dynamically, and the .deb's dependencies come "
                      "from dpkg-shlibdeps, which is not on PATH (Debian: apt-get install "
                      "dpkg-dev)")
    # dpkg-shlibdeps reads debian/control in the directory it runs in.
    folder = os.path.join(tree.stage, "shlibdeps")
    os.makedirs(os.path.join(folder, "debian"))
    with open(os.path.join(folder, "debian", "control"), "w") as f:
        f.write(f"Source: {package}\n\nPackage: {package}\nArchitecture: any\n")
    argv = [tool, "-O", *(os.path.join(tree.installed, p) for p in dynamic)]
    proc = signals.run(argv, cwd=folder, capture_output=True, check=False)
    found = re.search(rb"^shlibs:Depends=(.*)$", proc.stdout, re.MULTILINE)
    if proc.returncode != 0 or not found:
        complaint = joined(proc.stderr.decode(errors="replace"))
        raise Refused(f"dpkg-shlibdeps found no dependencies of {dynamic[0]}: {complaint}")
    return found[1].decode()


def layout(files, tree, args, when):
    """What the .deb holds: the installed files where Debian puts them, the
    manual page compressed, the licence as the copyright file, a changelog,
    lintian's overrides; and the control file that describes them."""
    if not args.deb_control or not args.deb_overrides:
        raise Refused("a .deb needs --deb-control and --deb-overrides")
    required(files, args.installed)
    with open(args.deb_control, encoding="utf-8") as f:
        fields = control_fields(f.read())
    overrides = b""
    for path in args.deb_overrides:
        with open(path, "rb") as f:
            overrides += f.read()
    package, version = fields["Package"], fields["Version"]
    doc = f"usr/share/doc/{package}"
    roles = {path: role for role, path in args.installed.items()}
    data = {}
    for path, (content, executable) in files.items():
        name = path.rsplit("/", 1)[-1]
        role = roles.get(path)
        if role == "program":
            data[f"usr/bin/{name}"] = (content, executable)
        elif role == "manual":
            data[f"usr/share/man/man{name.rsplit('.', 1)[-1]}/{name}.gz"] = (gzipped(content),
                                                                           False)
        elif role == "readme":
            data[f"{doc}/{name}"] = (content, False)
        elif role == "licence":
            data[f"{doc}/copyright"] = (copyright_file(package, content), False)
        else:
            raise Refused(f"the build installs {path}, which has no place in a .deb")
    changelog = (f"{package} ({version}) unstable; urgency=medium\n\n"
                 f"  * {package} {version.rsplit('-', 1)[0]}, packed for Debian.\n\n"
                 f" -- {fields['Maintainer']}  {changelog_date(when)}\n")
    data[f"{doc}/changelog.Debian.gz"] = (gzipped(changelog.encode()), False)
    data[f"usr/share/lintian/overrides/{package}"] = (overrides, False)

    items = entries(data, ".")
    # As dpkg counts it: each file in KiB, rounded up, and 1 for each
    # directory.
    fields["Installed-Size"] = str(sum(1 if e.data is None else -(-len(e.data) // 1024)
                                       for e in items))
    needed = depends(tree, package, {p: files[p] for p in files if roles.get(p) == "program"})
    if needed:
        fields["Depends"] = needed
    control = "".join(f"{name}: {fields[name]}\n" for name in CONTROL_FIELDS if name in fields)
    sums = "".join(f"{hashlib.md5(e.data).hexdigest()}  {e.name[2:]}\n"
                   for e in items if e.data is not None)
    meta = {"control": (control.encode(), False), "md5sums": (sums.encode(), False)}
    return Deb(entries(meta, "."), items)


def deb_bytes(deb, when):
    tars = [tar_gz(items, when) for items in deb]
    return ar_bytes(zip(MEMBERS, (b"2.0\n", *tars)), when)
