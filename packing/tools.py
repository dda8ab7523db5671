"""The tools that packing runs, found on PATH, each run without what a
user's environment would change in the bytes that it writes."""

import functools
import os
import shutil
import subprocess

from errors import Refused

# What would change the packages, over the options that packing gives its
# tools: tar's default options, dpkg-deb's level of compression, and cmake
# --install's mode, which can install links.  (POSIXLY_CORRECT, GZIP,
# DPKG_DEB_COMPRESSOR_TYPE and DPKG_DEB_THREADS_MAX, set, change no byte.)
CHANGES_BYTES = ("TAR_OPTIONS", "DPKG_DEB_COMPRESSOR_LEVEL", "CMAKE_INSTALL_MODE")


def environment(**values):
    env = {k: v for k, v in os.environ.items() if k not in CHANGES_BYTES}
    env.update(values)
    return env


def run(argv, env=None, **options):
    """Run argv to its end, taking what it writes; a Ctrl-C meanwhile kills
    it, rather than waiting for it."""
    return subprocess.run(argv, capture_output=True, env=env or environment(), check=False,
                          **options)


def first_line(*argv):
    """The first line that a tool writes to its standard output, in the C
    locale; None where it cannot run, fails or writes none."""
    try:
        proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              env=environment(LC_ALL="C", LANGUAGE=""), check=False, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    lines = [line.strip() for line in proc.stdout.decode(errors="replace").split("\n")]
    return next((line for line in lines if line), None) if proc.returncode == 0 else None


@functools.lru_cache(maxsize=None)
def gnu_tar():
    """GNU tar, whose bytes the packages are."""
    for name in ("gtar", "tar"):
        found = shutil.which(name)
        if found and "GNU tar" in (first_line(found, "--version") or ""):
            return found
    raise Refused("the tars are GNU tar's, and there is no GNU tar on PATH (Debian: apt-get "
                  "install tar)")
