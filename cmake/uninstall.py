#!/usr/bin/env python3
"""Remove what the last cmake --install of a build tree installed:

    uninstall.py BUILD

It reads BUILD/install_manifest.txt, where cmake --install lists each
file that it installed, a line each, as bytes: the list of the last
install that named no component (cmake --install --component NAME lists
its files in install_manifest_NAME.txt, which this does not read).  And
it reads BUILD/install_manifest.note, where that install noted what cmake
keeps nowhere.  It removes each listed file, edited since or not, where
the install put it, under the install's DESTDIR; then each folder that
held one of them and bears the project's name, such as
share/doc/palindromes, where it is empty.  Nothing else is removed: not
a file of yours beside them, nor a folder that holds one.  It writes
nothing in BUILD.  An install made with DESTDIR is removed with the same
DESTDIR, set after sudo, which drops one set before it:
sudo DESTDIR=/stage python3 cmake/uninstall.py build.

Before it removes anything it checks, and where one of these holds it
says so in one line, removes nothing and exits 1:

- there is no note or no list, or one is not a regular file;
- the last install failed half-way, so that cmake wrote no list of it
  (install to that prefix again, then uninstall);
- the list is not the one that the last install wrote (it was edited,
  or saved with CR LF), or is empty, or names a path that is not
  absolute;
- DESTDIR is not the install's, compared as a path (/stage/ is /stage);
- a folder of the install leads elsewhere than it did then: a link was
  made or changed since, or a relative DESTDIR now names another folder
  (uninstall from the folder that the install ran in);
- a listed file cannot be reached or removed (another user's install:
  uninstall as that user, with sudo for root's), or is now a folder;
- none of the listed files is there.

Where standard output cannot be written it still removes every listed
file, then says so and exits 1.  Where a removal that no check could
foresee fails (a file made immutable), it stops there, says how many it
removed, and exits 1.  Otherwise the status is 0, and a line names each
file removed, kept or not there.

The note, which cmake/install-began.cmake writes as the install begins
and cmake/install-ended.cmake anew as it ends, holds a line each, a key,
a blank and its value, in this order:

    destdir DESTDIR   the install's DESTDIR, as its environment gave it
    prefix PREFIX     its prefix, CMAKE_INSTALL_PREFIX, as given
    began             where the install has not ended: it failed
    folder FOLDER     each folder that holds a listed file, as the list
    led-to PATH       names it, and where DESTDIR and it led at the end
                      of the install, through any link, a pair each
    list SHA256       the SHA-256 of the list that the install wrote
    ended             the install ended

(packing/disk.py reads the prefix line of its own install's note).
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


def same_path(a, b):
    """Whether two DESTDIRs name the same folder as a path does: /stage/
    and /stage alike."""
    return a == b or (a and b and os.path.normpath(a) == os.path.normpath(b))


def check_destdir(build, note, destdir):
    """Refuse an uninstall under another DESTDIR than the install's: sudo
    drops a DESTDIR set before it, and a forgotten one would remove a
    install at the real prefix."""
    if same_path(destdir, note[b"destdir"]):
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


def led_to(note, destdir, paths):
    """folder -> where it led at the install, for each folder of a listed
    path; refused where one leads elsewhere now."""
    led = dict(note[b"folders"])
    for path in paths:
        if os.path.dirname(path) not in led:
            fail(b"the note names no folder of " + said(path) + b", which the list names, so it "
                 b"is no note that the install wrote of that list; nothing is removed")
    for folder, then in led.items():
        now = os.path.realpath(destdir + folder)
        if now == then:
            continue
        if destdir and not absolute(destdir):
            fail(b"DESTDIR '" + said(destdir) + b"' is a relative path, and here it makes "
                 + said(destdir + folder) + b" lead to " + said(now) + b", while at the install "
                 b"it led to " + said(then or b"") + b": uninstall from the folder that the "
                 b"install ran in, or install with an absolute DESTDIR; nothing is removed")
        fail(said(destdir + folder) + b" leads to " + said(now) + b", and at the install it "
             b"led to " + said(then or b"") + b": a link was made or changed since, and "
             b"what the install put there is not there; nothing is removed")
    return led


def main(argv):
    if argv in (["-h"], ["--help"]):
        os.write(1, __doc__.encode())
        return 0
    if len(argv) != 1:
        fail(b"usage: uninstall.py BUILD (uninstall.py --help tells what it does)")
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
    # Each file, as the list names it under DESTDIR and as the lines show
    # it, and where the install put it: in the folder that its own led to
    # then, as it leads now too, even where a step of DESTDIR through a
    # folder since removed ('x/..') leads nowhere any more.
    led = led_to(note, destdir, listed)
    files = [(destdir + path, led[os.path.dirname(path)] + b"/" + os.path.basename(path))
             for path in listed]
    project = project_name(build)

    # Every check before the first removal.
    standing = set()
    for name, where in files:
        try:
            info = os.lstat(where)
        except FileNotFoundError:
            continue
        except OSError as e:
            fail(b"cannot reach " + said(name) + b": " + os.fsencode(e.strerror)
                 + b"; nothing is removed")
        if stat.S_ISDIR(info.st_mode):
            fail(said(name) + b" is a directory, not the file that the install put there; "
                 b"nothing is removed")
        if not os.access(os.path.dirname(where), os.W_OK | os.X_OK):
            fail(b"cannot remove " + said(name) + b": permission denied; uninstall as the user "
                 b"who installed (with sudo, if that was root); nothing is removed")
        standing.add(where)
    if not standing:
        fail(b"none of the %d files that " % len(listed) + manifest + b" lists is there: "
             b"they are removed already")

    out = Output()
    folders, removed = {}, 0
    for name, where in files:
        if where not in standing:
            out.line(b"-- Not there: " + said(name))
            continue
        try:
            os.remove(where)
        except FileNotFoundError:
            # Another uninstall of the same list, at once, removed it.
            out.line(b"-- Not there: " + said(name))
            continue
        except OSError as e:
            fail(b"cannot remove " + said(name) + b": " + os.fsencode(e.strerror)
                 + b"; the %d files listed before it that stood are removed" % removed)
        removed += 1
        out.line(b"-- Removed: " + said(name))
        if project and os.path.basename(os.path.dirname(where)) == project:
            folders.setdefault(os.path.dirname(where), os.path.dirname(name))
    for folder, name in folders.items():
        try:
            os.rmdir(folder)
        except FileNotFoundError:
            continue
        except OSError as e:
            if e.errno not in (errno.ENOTEMPTY, errno.EEXIST):
                fail(b"cannot remove the folder " + said(name) + b": "
                     + os.fsencode(e.strerror) + b"; every listed file is removed")
            out.line(b"-- Kept: " + said(name) + b"/, which holds files that the install "
                     b"did not put there")
            continue
        out.line(b"-- Removed: " + said(name) + b"/")
    if out.failed:
        fail(b"standard output cannot be written (" + os.fsencode(out.failed) + b"), so not "
             b"every line was shown; every listed file that stood is removed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
