#!/usr/bin/env python3
"""Remove what the last cmake --install of a build tree installed:

    uninstall.py BUILD

reads BUILD/install_manifest.txt, where cmake --install lists each file
that it installed, a line each, as bytes, and BUILD/install_manifest.note,
where that install noted its DESTDIR and prefix, where its folders led and
which list it wrote; and removes each listed file under the install's
DESTDIR, as the install put it, edited since or not; then each folder that
held one of them and bears the project's name, such as
share/doc/palindromes, where it is empty.  Nothing else is removed: not a
file of yours beside them, nor a folder that holds one.

Before it removes anything it checks: that the last install ended (cmake
writes no list of one that failed); that DESTDIR is the one the install
had; that each of its folders still leads where it led then, through any
link; and every line of the list.  Where one fails, it says so in one
line and removes nothing.  Where standard output cannot be written, it
still removes every listed file, then says so and exits 1.  The status is
0 where every listed file that stood was removed; where a removal that no
check could foresee fails, it stops there, says which files it removed,
and exits 1.
"""

import errno
import hashlib
import os
import re
import stat
import sys

MANIFEST = b"install_manifest.txt"
NOTE = b"install_manifest.note"
# More than any list of this project's install.
LONGEST = 1 << 20


def said(path):
    """path (bytes) as a line shows it: its bytes, but for a control
    character, which would end or garble the line."""
    return re.sub(rb"[\x00-\x1f\x7f]", lambda m: b"\\x%02x" % m[0][0], path)


def fail(message):
    """Say message on standard error, in one line, and end with status 1."""
    try:
        os.write(2, b"uninstall.py: " + message + b"\n")
    except OSError:
        pass
    sys.exit(1)


class Output:
    """Standard output, written a line at a time, unbuffered; a line that it
    cannot take stops nothing, and is remembered."""

    def __init__(self):
        self.failed = None

    def line(self, text):
        try:
            os.write(1, text + b"\n")
        except OSError as e:
            self.failed = self.failed or e.strerror


def absolute(path):
    if os.name == "nt":
        return re.match(rb"^([A-Za-z]:)?[/\\]", path) is not None
    return path.startswith(b"/")


def project_name(build):
    """The project's name, as the build tree's cache holds it."""
    try:
        with open(os.path.join(build, b"CMakeCache.txt"), "rb") as f:
            found = re.search(rb"^CMAKE_PROJECT_NAME:\w+=(.+)$", f.read(), re.MULTILINE)
    except OSError:
        found = None
    return found[1].rstrip(b"\r") if found else None


def read(path, what, missing):
    """The bytes of the regular file at path, which cmake --install writes
    as what, opened without waiting on a pipe; where there is none, fail
    with missing."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    except FileNotFoundError:
        fail(missing)
    except OSError as e:
        fail(b"cannot read " + path + b": " + os.fsencode(e.strerror))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            fail(path + b" is not a regular file, as cmake --install writes " + what)
        data = os.read(fd, LONGEST + 1)
    finally:
        os.close(fd)
    if len(data) > LONGEST:
        fail(path + b" is longer than any list of this project's install")
    return data


def read_note(build):
    """What the last install noted: its DESTDIR, its prefix, (folder,
    where it led) for each of its folders, the SHA-256 of its list, and
    whether it ended."""
    path = os.path.join(build, NOTE)
    data = read(path, b"its note", b"there is no " + path + b": nothing was installed from this build tree "
                b"since it noted its installs, or the note is gone; install again, then "
                b"uninstall")
    note = {b"folders": []}
    for line in data.split(b"\n"):
        key, _, value = line.partition(b" ")
        if key == b"led-to" and note[b"folders"]:
            note[b"folders"][-1][1] = value
        elif key == b"folder":
            note[b"folders"].append([value, None])
        elif key:
            note[key] = value
    if b"destdir" not in note or b"prefix" not in note:
        fail(path + b" is not the note that an install writes")
    return note


def read_list(manifest, note):
    """The paths that the list at manifest names, in its order; it must be
    the list that the install noted."""
    data = read(manifest, b"its list", b"there is no " + manifest + b": nothing was installed from this "
                b"build tree, or the list of what was is gone")
    if b"\r" in data:
        fail(manifest + b" holds a CR, as a list that an editor of Windows saved would: "
             b"cmake --install ends its lines in LF alone; nothing is removed")
    if hashlib.sha256(data).hexdigest().encode() != note.get(b"list"):
        fail(manifest + b" is not the list that the last install wrote, as its note says; "
             b"nothing is removed")
    paths = [line for line in data.split(b"\n") if line]
    if not paths:
        fail(manifest + b" lists no file")
    for path in paths:
        if not absolute(path) or b"\0" in path:
            fail(manifest + b" lists '" + said(path) + b"', which is not an absolute path, so it "
                 b"is no list that cmake --install wrote whole; nothing is removed")
    return paths


def check_destdir(build, note, destdir):
    """Refuse an uninstall under another DESTDIR than the install's: sudo
    drops a DESTDIR set before it, and a forgotten one would remove a
    install at the real prefix."""
    if destdir == note[b"destdir"]:
        return
    command = b"python3 cmake/uninstall.py " + said(build)
    if note[b"destdir"]:
        fail(b"the last install from " + said(build) + b" went under DESTDIR '"
             + said(note[b"destdir"]) + b"', and this uninstall has "
             + (b"DESTDIR '" + said(destdir) + b"'" if destdir else b"none")
             + b": uninstall with the install's, after sudo, which drops one set before it: "
             b"sudo DESTDIR='" + said(note[b"destdir"]) + b"' " + command + b"; nothing is removed")
    fail(b"the last install from " + said(build) + b" went under no DESTDIR, and this "
         b"uninstall has DESTDIR '" + said(destdir) + b"': uninstall without it: " + command
         + b"; nothing is removed")


def check_folders(note, destdir, paths):
    """Refuse where a folder of the install leads elsewhere than it led at
    the install (a link made or re-pointed since), or where a listed file
    is reached through a link below the folders that the note names; a
    link that stood at the install is followed as it was."""
    folders = sorted(note[b"folders"], key=lambda f: -len(f[0]))
    for folder, led in folders:
        now = os.path.realpath(destdir + folder)
        if now != led:
            fail(said(destdir + folder) + b" leads to " + said(now) + b", and at the install it "
                 b"led to " + said(led or b"") + b": a link was made or changed since, and "
                 b"what the install put there is not there; nothing is removed")
    for path in paths:
        folder = next((f for f, _ in folders if path.startswith(f.rstrip(b"/") + b"/")), None)
        if folder is None:
            fail(b"the list names " + said(path) + b", outside the prefix "
                 + said(note[b"prefix"]) + b" that the install noted; nothing is removed")
        below = path[len(folder.rstrip(b"/")) + 1:].split(b"/")[:-1]
        for i in range(1, len(below) + 1):
            step = destdir + folder.rstrip(b"/") + b"/" + b"/".join(below[:i])
            if os.path.islink(step):
                fail(said(step) + b" is a link, made since the install, and what the install "
                     b"put under it is not there; nothing is removed")


def main(argv):
    if len(argv) != 1:
        fail(b"usage: uninstall.py BUILD")
    build = os.fsencode(argv[0])
    manifest = os.path.join(build, MANIFEST)
    note = read_note(build)
    if b"ended" not in note:
        fail(b"the last install from " + said(build) + b", to '" + said(note[b"destdir"])
             + said(note[b"prefix"]) + b"', failed before it ended, so cmake wrote no list of "
             b"what it put there; install to that prefix again, and uninstall after it; "
             b"nothing is removed")
    listed = read_list(manifest, note)
    environ = os.environb if hasattr(os, "environb") else {
        os.fsencode(k): os.fsencode(v) for k, v in os.environ.items()}
    destdir = environ.get(b"DESTDIR", b"")
    check_destdir(build, note, destdir)
    check_folders(note, destdir, listed)
    project = project_name(build)

    # Every check before the first removal.
    standing = set()
    for path in listed:
        where = destdir + path
        try:
            info = os.lstat(where)
        except FileNotFoundError:
            continue
        except OSError as e:
            fail(b"cannot reach " + said(where) + b": " + os.fsencode(e.strerror)
                 + b"; nothing is removed")
        if stat.S_ISDIR(info.st_mode):
            fail(said(where) + b" is a directory, not the file that the install put there; "
                 b"nothing is removed")
        if not os.access(os.path.dirname(where), os.W_OK | os.X_OK):
            fail(b"cannot remove " + said(where) + b": permission denied; uninstall as the user "
                 b"who installed (with sudo, if that was root); nothing is removed")
        standing.add(where)
    if not standing:
        fail(b"none of the %d files that " % len(listed) + manifest + b" lists is there: "
             b"they are removed already")

    out = Output()
    folders, removed = [], 0
    for path in listed:
        where = destdir + path
        if where not in standing:
            out.line(b"-- Not there: " + said(where))
            continue
        try:
            os.remove(where)
        except FileNotFoundError:
            # Another uninstall of the same list, at once, removed it.
            out.line(b"-- Not there: " + said(where))
            continue
        except OSError as e:
            fail(b"cannot remove " + said(where) + b": " + os.fsencode(e.strerror)
                 + b"; the %d files listed before it that stood are removed" % removed)
        removed += 1
        out.line(b"-- Removed: " + said(where))
        folder = os.path.dirname(where)
        if project and os.path.basename(folder) == project and folder not in folders:
            folders.append(folder)
    for folder in folders:
        try:
            os.rmdir(folder)
        except FileNotFoundError:
            continue
        except OSError as e:
            if e.errno not in (errno.ENOTEMPTY, errno.EEXIST):
                fail(b"cannot remove the folder " + said(folder) + b": "
                     + os.fsencode(e.strerror) + b"; every listed file is removed")
            out.line(b"-- Kept: " + said(folder) + b"/, which holds files that the install "
                     b"did not put there")
            continue
        out.line(b"-- Removed: " + said(folder) + b"/")
    if out.failed:
        fail(b"standard output cannot be written (" + os.fsencode(out.failed) + b"), so not "
             b"every line was shown; every listed file that stood is removed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
