"""The build tree under test, for the release test and the build test: its
facts, which CMake writes beside the program (build-facts.json), the
commit it was built from, and ways to run its commands and its program."""

import contextlib
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

FACTS = {}  # set once, by load(), from build-facts.json
TIMEOUT = 300
# Variables that send cmake --install elsewhere, or make it link instead of
# copy: the scratch directory is all that the checks look at.
ENV = {k: v for k, v in os.environ.items() if k not in ("DESTDIR", "CMAKE_INSTALL_MODE")}
# What CMake and the compiler take from the environment when a tree is
# configured (a packer's shell exports some): a test that means CMake's
# defaults configures without them.
CONFIGURE_READS = ("CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CPATH",
                   "CPLUS_INCLUDE_PATH", "LIBRARY_PATH", "COMPILER_PATH", "GCC_EXEC_PREFIX")
PLAIN = {k: v for k, v in ENV.items() if k not in CONFIGURE_READS and not k.startswith("CMAKE_")}
# A scratch directory's name, as unlike a plain path as a user's may be.
ODD = "pack [x] ü "
# What the program lists for 13.
THIRTEEN = b"1001 2002 3003 4004 5005 6006 7007 8008 9009 "


def read_facts(program):
    """The facts that CMake wrote beside program, and the file; or None and
    why there are none."""
    path = os.path.join(os.path.dirname(os.path.abspath(program)), "build-facts.json")
    try:
        with open(path, encoding="utf-8") as f:
            facts = json.load(f)
    except FileNotFoundError:
        return None, f"no {path}: the build's facts stand beside its program"
    # Named beside the file.
    facts["program"] = os.path.join(os.path.dirname(path), facts["program"])
    if not os.path.exists(facts["program"]) or not os.path.samefile(facts["program"], program):
        return None, f"{path} describes {facts['program']}, not {program}"
    return facts, path


def facts_of(build):
    """The facts of another build tree, build, configured as this one is,
    whose program has this one's name; an AssertionError where it has none."""
    facts, where = read_facts(os.path.join(build, os.path.basename(FACTS["program"])))
    if facts is None:
        raise AssertionError(where)
    return facts


def load(program, parser):
    """Read the facts of the build tree that holds program, which these
    tests need."""
    facts, where = read_facts(program)
    if facts is None:
        parser.error(where)
    FACTS.update(facts)


def windows():
    return FACTS["system"] == "Windows"


def env_with(**values):
    return dict(ENV, **values)


def plain_with(**values):
    return dict(PLAIN, **values)


def scratch():
    return tempfile.TemporaryDirectory(prefix=ODD)


# Running commands ------------------------------------------------------------


def run_quietly(*argv, env=None):
    """Run argv, which must succeed; its output goes nowhere."""
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, env=env or ENV, timeout=TIMEOUT)


def run_capturing(*argv, env=None, preexec_fn=None, cwd=None):
    """Run argv and return its status and everything it wrote."""
    proc = subprocess.run(
        argv,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        env=env or ENV,
        timeout=TIMEOUT,
        check=False,
        preexec_fn=preexec_fn,
        cwd=cwd,
    )
    return proc.returncode, proc.stdout.decode(errors="replace")


def executable(path, content):
    """Write content (text or bytes) to path as a program; path."""
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    os.chmod(path, 0o755)
    return path


def run_image(test, image):
    """The program image, written out and run with 13, lists what it should."""
    with tempfile.TemporaryDirectory() as folder:
        program = executable(os.path.join(folder, "palindromes.exe" if windows() else "palindromes"),
                             image)
        proc = subprocess.run([*FACTS["launcher"], program], input=b"13\n", capture_output=True,
                              timeout=TIMEOUT)
    test.assertEqual((proc.stdout, proc.returncode), (THIRTEEN, 0), "the program does not run")


def cmake_cache(build):
    """name -> value of a build tree's CMakeCache.txt."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        return dict(re.findall(r"^([A-Za-z_0-9]+):\w+=(.*)$", f.read(), flags=re.MULTILINE))


def fake_python(folder, version):
    """A python3 in folder that is this Python, saying that it is version
    (a tuple), to FindPython and to a script alike: its sitecustomize
    says so."""
    site = os.path.join(folder, "site")
    os.makedirs(site, exist_ok=True)
    with open(os.path.join(site, "sitecustomize.py"), "w") as f:
        f.write(f"import sys\nsys.version_info = {tuple(version) + ('final', 0)!r}\n"
                f"sys.version = {'.'.join(map(str, version)) + ' (fake)'!r}\n")
    return executable(os.path.join(folder, "python3"),
                      f'#!/bin/sh\nPYTHONPATH="{site}" exec "{sys.executable}" "$@"\n')


def python_debian(case):
    """python3-debian's deb822 and copyright modules, which read a control
    file, a record and a copyright file as Debian's tools do; where they are
    missing, case is skipped, saying so."""
    try:
        from debian import copyright, deb822
    except ImportError:
        # Debian installs them for its own python3; they are pure Python.
        debian_path = "/usr/lib/python3/dist-packages"
        if debian_path in sys.path or not os.path.isdir(os.path.join(debian_path, "debian")):
            case.skipTest("python3-debian is not installed, so no Debian parser reads the files")
        sys.path.append(debian_path)
        from debian import copyright, deb822
    return deb822, copyright


# The commit ------------------------------------------------------------------


def in_git(tree=None):
    return os.path.exists(os.path.join(tree or FACTS["source"], ".git"))


def needs_git(case):
    if not in_git():
        case.skipTest("the source tree is not a git work tree (an unpacked source package)")


def git(*args, tree=None, env=None):
    """git's output in tree (the source tree), whatever GIT_* variables say."""
    env = {k: v for k, v in (env or os.environ).items() if not k.startswith("GIT_")}
    argv = ["git", "-C", tree or FACTS["source"], *args]
    proc = subprocess.run(argv, capture_output=True, env=env, check=False)
    if proc.returncode != 0:
        raise AssertionError(f"git {' '.join(args)} failed: {proc.stderr.decode()}")
    return proc.stdout.decode("utf-8", "surrogateescape")


def commit_time(tree=None):
    return int(git("log", "-1", "--no-show-signature", "--format=%ct", tree=tree))


def tracked(tree=None):
    """path -> (executable, object id) for every file of the last commit."""
    files = {}
    for line in git("ls-tree", "-r", "-z", "--full-tree", "HEAD", tree=tree).split("\0")[:-1]:
        meta, path = line.split("\t", 1)
        mode, _, object_id = meta.split(" ")
        files[path] = (mode == "100755", object_id)
    return files


def object_id(data, tree=None):
    """What git names a blob that holds data."""
    algorithm = git("rev-parse", "--show-object-format", tree=tree).strip()
    return hashlib.new(algorithm, b"blob %d\0" % len(data) + data).hexdigest()


def text_as_installed(name):
    """The bytes of a text of the source tree as the install gives it, with
    LF line ends (configure reads the work tree's): the last commit's where
    the work tree differs from it only in its line ends, as in a clone made
    with core.autocrlf, kept or not; and the work tree's change where it has
    one, or outside git."""
    with open(os.path.join(FACTS["source"], name), "rb") as f:
        return f.read().replace(b"\r\n", b"\n")


def released(tree=None):
    """The commit and its time that an unpacked source package's .release
    names; None where there is none."""
    try:
        with open(os.path.join(tree or FACTS["source"], ".release"), encoding="utf-8") as f:
            found = re.match(r"Commit: (\S+)\nCommit-Time: ([0-9]+)\n", f.read())
    except FileNotFoundError:
        return None
    return (found[1], int(found[2])) if found else None


def clone(top, *options):
    """A clone of the source tree in top; its path."""
    path = os.path.join(top, "clone")
    run_quietly("git", "clone", "-q", *options, FACTS["source"], path)
    return path


def holds_its_path(case):
    """Skip case, which compares this tree's packages with another tree's,
    where this tree's program holds the path of its source (the debugging
    information of a Debug build, a sanitizer's names of its files): there
    a tree elsewhere builds other bytes."""
    with open(FACTS["program"], "rb") as f:
        if os.fsencode(FACTS["source"]) in f.read():
            case.skipTest("the program holds the path of its source tree, so a tree elsewhere "
                          "builds other bytes")


# What another tree takes from this tree's settings.
SAME = ("CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS", "PALINDROMES_STATIC",
        "CMAKE_COMPILE_WARNING_AS_ERROR")


def configured_as_this(tree, build, *words, settings=True):
    """The command that configures the source tree in build as this tree is
    (the same build type, toolchain and, where settings, compiler, flags and
    link), without tests, with words, which win."""
    same = {k: v for k, v in cmake_cache(FACTS["build"]).items() if k in SAME and settings}
    argv = [FACTS["cmake"], "-S", tree, "-B", build, "-DBUILD_TESTING=OFF",
            f"-DCMAKE_BUILD_TYPE={FACTS['config']}", *(f"-D{k}={v}" for k, v in same.items()),
            *words]
    if FACTS["toolchain"]:
        # The tree's own, where this tree's is one of its files.
        toolchain = FACTS["toolchain"]
        source = FACTS["source"].rstrip("/") + "/"
        if toolchain.startswith(source):
            toolchain = os.path.join(tree, toolchain[len(source):])
        argv.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
    return argv


# Where the classes that are SHARED keep what they set up, for all the CTest
# tests of their tests; None where each run sets up its own.
SHARED = None


class Shared(unittest.TestCase):
    """A class whose setting up (a clone, a build) takes long: prepare(top)
    does it in the folder top, and adopt(top) takes it up.  Where the class
    is SHARED and the tests run with --shared=DIR, each of its tests is a
    CTest test of its own, and they take turns with one setting up, in
    DIR/CLASS, which a CTest test before them prepares and one after them
    removes; otherwise each run sets up its own and removes it."""

    SHARED = False

    @classmethod
    def available(cls):
        """Whether the setting up can be done here."""
        return True

    @classmethod
    def setUpClass(cls):
        cls.top, cls.in_shared = None, False
        if not cls.available():
            return
        if SHARED and cls.SHARED:
            cls.top, cls.in_shared = os.path.join(SHARED, cls.__name__), True
            if not os.path.exists(os.path.join(cls.top, "ready")):
                cls.prepared(cls.top)
        else:
            cls.top = tempfile.mkdtemp(prefix=ODD)
            cls.prepare(cls.top)
        cls.adopt(cls.top)

    @classmethod
    def tearDownClass(cls):
        if cls.top and not cls.in_shared:
            shutil.rmtree(cls.top)

    @classmethod
    def prepared(cls, top):
        """Set up afresh in top, and mark it ready."""
        if os.path.exists(top):
            shutil.rmtree(top)
        os.makedirs(top)
        cls.prepare(top)
        with open(os.path.join(top, "ready"), "w"):
            pass


class CloneTree(Shared):
    """A clone of the source tree made with core.autocrlf=true, configured
    (and where BUILT, built) as this tree is, with -DBUILD_TESTING=OFF; or
    where not SETTINGS, with CMake's defaults for the compiler, its flags
    and the link, and none of the environment's (PLAIN)."""

    BUILT = False
    SETTINGS = True
    # Words that choose the generator, and the configuration to build.
    GENERATOR = ()
    CONFIG = ()
    # The endings of what packing makes in the build tree.
    PRODUCTS = (".tar.gz", ".zip", ".deb", ".sha256", ".buildinfo")
    # What a test may set, and configure() with no values sets back.
    KEPT = ("CMAKE_BUILD_TYPE", "CMAKE_CXX_FLAGS", "CMAKE_CXX_FLAGS_RELEASE", "CMAKE_EXE_LINKER_FLAGS",
            "PALINDROMES_STATIC", "CMAKE_STRIP", "PALINDROMES_DEB_MAINTAINER", "PALINDROMES_DEB_REVISION",
            "CMAKE_INSTALL_BINDIR", "CMAKE_INSTALL_MANDIR", "CMAKE_INSTALL_DOCDIR")

    @classmethod
    def available(cls):
        return in_git() and os.name == "posix"

    @classmethod
    def prepare(cls, top):
        tree = clone(top, "-c", "core.autocrlf=true")
        build = os.path.join(top, "build")
        run_quietly(*configured_as_this(tree, build, *cls.GENERATOR, settings=cls.SETTINGS),
                    env=cls.environment())
        if cls.BUILT:
            run_quietly(FACTS["cmake"], "--build", build, *cls.CONFIG, env=cls.environment())

    @classmethod
    def environment(cls, **values):
        """The environment that the clone is configured and built in."""
        return dict(ENV if cls.SETTINGS else PLAIN, **values)

    @classmethod
    def adopt(cls, top):
        cls.tree = os.path.join(top, "clone")
        cls.build = os.path.join(top, "build")
        cls.cache = cmake_cache(cls.build)

    def setUp(self):
        needs_git(self)
        if os.name != "posix":
            self.skipTest("the fake tools are shell scripts")
        # Each test starts with no packing's products, whichever test ran
        # before it: one that set another revision left a .deb of another
        # name.
        if self.BUILT:
            for name in os.listdir(self.build):
                if name.endswith(self.PRODUCTS):
                    os.remove(os.path.join(self.build, name))

    def configure(self, status=0, **values):
        """Configure the clone again with values, or the settings it was
        found with; what configure output, which ended with status."""
        settings = {"Python3_EXECUTABLE": FACTS["pack"][0]}
        settings.update({k: self.cache[k] for k in self.KEPT if k in self.cache})
        settings.update(values)
        argv = [FACTS["cmake"], self.build, *(f"-D{k}={v}" for k, v in settings.items())]
        output = run_capturing(*argv, env=self.environment())
        self.assertEqual(output[0], status, output[1])
        return output[1]

    @contextlib.contextmanager
    def configured(self, **values):
        """The clone configured with values for the block (none: as the
        block leaves it), and with the settings it was found with after."""
        try:
            if values:
                self.configure(**values)
            yield
        finally:
            self.configure()

    @contextlib.contextmanager
    def edited(self, name):
        """The clone's file name (its path, for the block to change), put
        back as it was after the block, and the clone configured with the
        settings it was found with."""
        path = os.path.join(self.tree, name)
        with open(path, "rb") as f:
            kept = f.read()
        try:
            yield path
        finally:
            # The block may have made it a pipe or a link.
            os.remove(path)
            with open(path, "wb") as f:
                f.write(kept)
            self.configure()

    def package(self):
        """Pack the clone by its target: the status and what it output."""
        return run_capturing(FACTS["cmake"], "--build", self.build, *self.CONFIG, "--target", "package",
                             env=self.environment())


# Running the tests ---------------------------------------------------------


def classes(namespace):
    """name -> class, for each test class of namespace (a module's globals)."""
    return {name: value for name, value in namespace.items()
            if isinstance(value, type) and issubclass(value, unittest.TestCase)
            and value.__module__ == namespace["__name__"]}


def groups(namespace):
    """The CTest tests: each test class of namespace (a module's globals)
    that has tests, or each of its tests where the class is SPLIT or
    SHARED; a SHARED class's tests as CLASS.TEST SHARED."""
    loader = unittest.TestLoader()
    names = []
    for name, value in classes(namespace).items():
        tests = loader.getTestCaseNames(value)
        if getattr(value, "SHARED", False):
            names += [f"{name}.{test} SHARED" for test in tests]
        elif getattr(value, "SPLIT", False):
            names += [f"{name}.{test}" for test in tests]
        elif tests:
            names.append(name)
    return names


def main(namespace):
    """Run the tests of namespace (a module's globals), as its docstring
    says."""
    import argparse

    parser = argparse.ArgumentParser(
        description=namespace["__doc__"].split("\n\n", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s --program PATH [unittest arguments]",
    )
    parser.add_argument("--program", help="the program in the build tree")
    parser.add_argument("--list-groups", action="store_true", help="print the CTest tests")
    parser.add_argument("--shared", metavar="DIR",
                        help="where a SHARED class keeps its setting up, for its CTest tests")
    parser.add_argument("--prepare", metavar="CLASS", help="set up CLASS afresh in --shared, and end")
    parser.add_argument("--remove", metavar="CLASS", help="remove CLASS's from --shared, and end")
    args, rest = parser.parse_known_args()
    if args.list_groups:
        print("\n".join(groups(namespace)))
        return
    if not args.program:
        parser.error("--program is needed")
    load(args.program, parser)
    global SHARED
    SHARED = args.shared and os.path.abspath(args.shared)
    for name in (args.prepare, args.remove):
        if name and (not SHARED or not getattr(classes(namespace).get(name), "SHARED", False)):
            parser.error(f"{name} is no SHARED class, or there is no --shared")
    if args.prepare:
        if classes(namespace)[args.prepare].available():
            classes(namespace)[args.prepare].prepared(os.path.join(SHARED, args.prepare))
        return
    if args.remove:
        shutil.rmtree(os.path.join(SHARED, args.remove), ignore_errors=True)
        return
    run_tests(namespace["__name__"], rest)


# The status of a run whose every test was skipped, which CTest then lists
# as not run (SKIP_RETURN_CODE), where the user looks.
ALL_SKIPPED = 77


def run_tests(module, words):
    """Run the tests of module that unittest's words name, verbose, so that
    every skip shows its reason; end with 1 where one failed, ALL_SKIPPED
    where each was skipped, else 0."""
    result = unittest.main(module=module, argv=[sys.argv[0], *words], verbosity=2,
                           exit=False).result
    # A skip of a whole class or test, not of a test's subtest.
    whole = [test for test, _ in result.skipped if not hasattr(test, "test_case")]
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(ALL_SKIPPED if whole and len(whole) >= result.testsRun else 0)
