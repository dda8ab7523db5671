"""Where the source comes from: the commit at HEAD of a git work tree, as git
stores its files, or the release files of an unpacked source package; how
the tree differs from that commit; and the time that the packages take from
it.  See PACKAGING.md."""

import hashlib
import os
import re
import stat
import time

import tools
from errors import Refused, joined, shown, warn

# From 1980, where a zip's times begin, to 2106, where the 32 bits of a PE
# header's time stamp end.
EPOCHS = (315532800, 4294967295)
# What a tree without git cannot ask git travels in two files that the
# source package adds: the commit and its time; and each of its files, as
# sha256sum -c reads them, so that an edited tree can tell that it is not
# the commit.
RELEASE = ".release"
SUMS = ".sha256sums"


def epoch(origin):
    """SOURCE_DATE_EPOCH; else the time of the commit (origin's); else now:
    the time, and where it came from."""
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if value:
        source, described = "SOURCE_DATE_EPOCH", "SOURCE_DATE_EPOCH is"
    elif origin:
        value, source = origin.commit_time, "the commit's time"
        described = f"the commit's time, as {origin.where} gives it, is"
    else:
        now = int(time.time())
        warn(f"{origin.tree} is not a git work tree and holds no {RELEASE}, so the packages take "
             f"the time of packing, {now}; set SOURCE_DATE_EPOCH to give them another.")
        return now, "the time of packing"
    if not re.fullmatch(r"[0-9]+", value, re.ASCII) or not EPOCHS[0] <= int(value) <= EPOCHS[1]:
        raise Refused(
            f"{described} '{value}': it must be a decimal number of seconds since "
            f"1970-01-01 00:00 UTC, from {EPOCHS[0]} (1980, the first time a zip holds) "
            f"to {EPOCHS[1]} (2106, the last a PE header holds)")
    return int(value), source


def build_trees(tree, paths):
    """The paths that are no change of the tree's: those in a build tree
    (a folder that holds CMakeCache.txt, the tree itself included) or in a
    folder of Python's bytecode."""
    def ignored(path):
        parts = path.rstrip("/").split("/")
        for i in range(len(parts)):
            folder = os.path.join(tree, *parts[:i])
            if os.path.isfile(os.path.join(folder, "CMakeCache.txt")) or parts[i] == "__pycache__":
                return True
        return False

    return {path for path in paths if ignored(path)}


class Git:
    """The git work tree at tree, read with none of the caller's GIT_*
    variables and no replacement objects; false where tree has no .git."""

    where = "git"

    def __init__(self, tree, command):
        self.tree, self.command = tree, command
        self.present = os.path.exists(os.path.join(tree, ".git"))
        if self.present and not command:
            raise Refused(f"{tree} is a git work tree, but configure found no git; "
                          "packing needs it for the last commit")
        self.commit = self.run("rev-parse", "--verify", "HEAD^{commit}").decode().strip() \
            if self.present else None

    def __bool__(self):
        return self.present

    def run(self, *args, stdin=None):
        env = {k: v for k, v in tools.environment().items() if not k.startswith("GIT_")}
        env["GIT_NO_REPLACE_OBJECTS"] = "1"
        argv = [self.command, "--no-optional-locks", "-c", "core.quotePath=true", "-C", self.tree,
                *args]
        proc = tools.run(argv, env=env, input=stdin)
        if proc.returncode != 0:
            reason = joined(proc.stderr.decode(errors="replace"))
            raise Refused(f"'git {' '.join(args)}' failed in {self.tree}: {reason}")
        return proc.stdout

    @property
    def commit_time(self):
        return self.run("show", "-s", "--no-show-signature", "--format=%ct", self.commit).decode().strip()

    def changes(self):
        """How the work tree differs from the commit, a line each, as git
        status --porcelain says it: outside the build trees."""
        lines = self.run("status", "--porcelain", "--untracked-files=all").decode().splitlines()
        untracked = {line[3:] for line in lines if line.startswith("?? ")
                     and not line[3:].startswith('"')}
        skipped = build_trees(self.tree, untracked)
        return [line for line in lines if line[3:] not in skipped]

    def write(self, folder):
        """Write every file of the commit at HEAD into folder as git stores
        it, and the two release files; what tar writes a name for."""
        listed = []
        for line in self.run("ls-tree", "-r", "-z", "--full-tree", self.commit).split(b"\0")[:-1]:
            meta, path = line.split(b"\t", 1)
            mode, kind, object_name = meta.split(b" ")
            name = path.decode("utf-8", "surrogateescape")
            if kind != b"blob" or mode not in (b"100644", b"100755"):
                raise Refused(f"{name!r} is a {kind.decode()} of mode {mode.decode()}, "
                              "not a plain file")
            if name.split("/")[0] in (RELEASE, SUMS):
                raise Refused(f"{name!r} stands where the source package puts its {RELEASE} and "
                              f"{SUMS}")
            if re.search(r"[\x00-\x1f\x7f\\]", name) or name != path.decode("utf-8", "replace"):
                raise Refused(f"'{shown(name)}' cannot stand in {SUMS}, as an unpacked tree reads "
                              "it: a name there is UTF-8, with no control character (a tab or a "
                              "line end) and no backslash")
            listed.append((name, mode == b"100755", object_name))
        if not listed:
            raise Refused(f"git lists no files in the commit at HEAD in {self.tree}")
        batch = self.run("cat-file", "--batch", stdin=b"".join(i + b"\n" for _, _, i in listed))
        sums, at = [], 0
        for name, executable, object_name in listed:
            end = batch.index(b"\n", at)
            header = batch[at:end].split(b" ")
            if len(header) != 3 or header[1] != b"blob":
                raise Refused(f"git has no blob {object_name.decode()} for {name!r}: it says "
                              f"'{batch[at:end].decode(errors='replace')}'")
            data = batch[end + 1 : end + 1 + int(header[2])]
            at = end + 2 + int(header[2])
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o755 if executable else 0o644)
            sums.append(f"{hashlib.sha256(data).hexdigest()}  {name}\n")
        with open(os.path.join(folder, RELEASE), "w", encoding="utf-8", newline="\n") as f:
            f.write(f"Commit: {self.commit}\nCommit-Time: {self.commit_time}\n")
        with open(os.path.join(folder, SUMS), "w", encoding="utf-8", newline="\n") as f:
            f.write("".join(sums))


def regular_file(path):
    """The bytes of the regular file at path, opened not through a link
    and without waiting on a pipe, read to its end; None where path names
    something else."""
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0) \
        | getattr(os, "O_BINARY", 0)
    try:
        fd = os.open(path, flags)
    except OSError:
        return None
    with open(fd, "rb") as f:
        return f.read() if stat.S_ISREG(os.fstat(fd).st_mode) else None


class Release:
    """The release files of an unpacked source package at tree; false where
    there are none."""

    where = f"its {RELEASE}"

    def __init__(self, tree):
        self.tree, self.commit = tree, None
        self.present = os.path.lexists(os.path.join(tree, RELEASE))
        if not self.present:
            return
        texts = {}
        for name in (RELEASE, SUMS):
            path = os.path.join(tree, name)
            data = regular_file(path)
            if data is None:
                raise Refused(f"{path} is {'not a regular file' if os.path.lexists(path) else 'missing'}"
                              f", and a source package holds {RELEASE} and {SUMS} as regular files")
            texts[name] = data.decode("utf-8", "replace")
        found = re.fullmatch(r"Commit: ([0-9a-f]{40}|[0-9a-f]{64})\nCommit-Time: (.*)\n",
                             texts[RELEASE])
        self.listed = re.findall(r"^([0-9a-f]{64})  ([^\x00-\x1f\x7f\\]+)$", texts[SUMS],
                                 re.MULTILINE)
        if not found or "".join(f"{s}  {n}\n" for s, n in self.listed) != texts[SUMS]:
            raise Refused(f"{self.tree} holds no {RELEASE} and {SUMS} as a source package does")
        self.commit, self.commit_time = found[1], found[2]
        unsafe = [name for _, name in self.listed
                  if name.startswith("/") or ".." in name.split("/") or "\\" in name]
        if unsafe:
            raise Refused(f"{SUMS} names {unsafe[0]!r}, which is not a path in the tree")

    def __bool__(self):
        return self.present

    def changes(self):
        """How the tree differs from the files that SUMS names, as git
        status lists it: each file changed (M) or gone (D), then each that
        the commit does not hold (??), outside the build trees."""
        found = {}
        for top, dirs, names in os.walk(self.tree):
            links = [d for d in dirs if os.path.islink(os.path.join(top, d))]
            dirs[:] = [d for d in dirs if d not in links and d != "__pycache__"
                       and not os.path.isfile(os.path.join(top, d, "CMakeCache.txt"))]
            for name in names + links:
                path = os.path.join(top, name)
                found[os.path.relpath(path, self.tree).replace(os.sep, "/")] = path
        lines = []
        for digest, name in self.listed:
            if name not in found:
                lines.append(f" D {name}")
                continue
            data = regular_file(found[name])
            if data is None or hashlib.sha256(data).hexdigest() != digest:
                lines.append(f" M {name}")
        listed = {name for _, name in self.listed} | {RELEASE, SUMS}
        added = set(found) - listed
        added -= build_trees(self.tree, added)
        return lines + [f"?? {name}" for name in sorted(added, key=os.fsencode)]
