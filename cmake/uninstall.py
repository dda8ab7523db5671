#!/usr/bin/env python3
"""Remove what the last cmake --install of a build tree installed:

    uninstall.py BUILD

reads BUILD/install_manifest.txt, where cmake --install lists each file
that it installed, a line each, as bytes, and removes each of those files
under $DESTDIR, as the install put them, edited since or not; then each
folder that held one of them and bears the project's name, such as
share/doc/palindromes, where it is empty.  Nothing else is removed: not a
file of yours beside them, nor a folder that holds one.

Before it removes anything it checks every line: a list that is not one
of absolute paths, a listed path that is a directory, a file that this
user cannot remove, or a list none of whose files is there, is refused in
one line, and nothing is removed.  The status is 0 where every listed
file that stood was removed, 1 otherwise.
"""

import errno
import os
import re
import stat
import sys

MANIFEST = "install_manifest.txt"
# More than any list of this project's install.
LONGEST_MANIFEST = 1 << 20


def fail(message):
    sys.stdout.flush()
    sys.stderr.buffer.write(b"uninstall.py: " + message + b"\n")
    sys.exit(1)


def said(path):
    """path (bytes) as a line shows it: its bytes, but for a control
    character, which would end or garble the line."""
    return re.sub(rb"[\x00-\x1f\x7f]", lambda m: b"\\x%02x" % m[0][0], path)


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


def read_list(manifest):
    """The paths that the list at manifest names, in its order."""
    try:
        fd = os.open(manifest, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0)
                     | getattr(os, "O_BINARY", 0))
    except FileNotFoundError:
        fail(b"there is no " + manifest + b": nothing was installed from this build tree, "
             b"or the list of what was is gone")
    except OSError as e:
        fail(b"cannot read " + manifest + b": " + os.fsencode(e.strerror))
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            fail(manifest + b" is not a regular file, as cmake --install writes its list")
        data = f.read(LONGEST_MANIFEST + 1)
    if len(data) > LONGEST_MANIFEST:
        fail(manifest + b" is longer than any list of this project's install")
    paths = [line for line in data.split(b"\n") if line]
    if not paths:
        fail(manifest + b" lists no file")
    return paths


def main(argv):
    if len(argv) != 1:
        sys.exit("usage: uninstall.py BUILD")
    build = os.fsencode(argv[0])
    manifest = os.path.join(build, os.fsencode(MANIFEST))
    listed = read_list(manifest)
    environ = os.environb if hasattr(os, "environb") else {
        os.fsencode(k): os.fsencode(v) for k, v in os.environ.items()}
    destdir = environ.get(b"DESTDIR", b"")
    project = project_name(build)

    # Every check before the first removal.
    standing = set()
    for path in listed:
        if not absolute(path) or b"\0" in path:
            fail(manifest + b" lists '" + said(path) + b"', which is not an absolute path, so it "
                 b"is no list that cmake --install wrote whole; nothing is removed")
        where = destdir + path
        try:
            info = os.lstat(where)
        except FileNotFoundError:
            continue
        if stat.S_ISDIR(info.st_mode):
            fail(said(where) + b" is a directory, not the file that the install put there; "
                 b"nothing is removed")
        folder = os.path.dirname(where)
        if not os.access(folder, os.W_OK | os.X_OK):
            fail(b"cannot remove " + said(where) + b": permission denied; uninstall as the user "
                 b"who installed (with sudo, if that was root); nothing is removed")
        standing.add(where)
    if not standing:
        under = b"under DESTDIR '" + said(destdir) + b"'" if destdir else b"with no DESTDIR"
        fail(b"none of the %d files that " % len(listed) + manifest + b" lists is there, "
             + under + b": they are removed already, or they were installed under another "
             b"DESTDIR")

    out = sys.stdout.buffer
    folders = []
    for path in listed:
        where = destdir + path
        if where not in standing:
            out.write(b"-- Not there: " + said(where) + b"\n")
            continue
        try:
            os.remove(where)
        except FileNotFoundError:
            # Another uninstall of the same list, at once, removed it.
            out.write(b"-- Not there: " + said(where) + b"\n")
            continue
        except OSError as e:
            fail(b"cannot remove " + said(where) + b": " + os.fsencode(e.strerror)
                 + b"; the files listed before it are removed")
        out.write(b"-- Removed: " + said(where) + b"\n")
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
            out.write(b"-- Kept: " + said(folder) + b"/, which holds files that the install "
                      b"did not put there\n")
            continue
        out.write(b"-- Removed: " + said(folder) + b"/\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
