#!/usr/bin/env python3
"""Checks of packing's reader of program headers (packing/headers.py): this
build's program as the tests' own reader (executables.py) and readelf read
it; headers cut short or that lie, each refused in one line; and the
machine check that packing makes of the program, on a table of programs
for one system and another.

The build's facts are read from build-facts.json, which CMake writes
beside the program.  Other arguments go to unittest.
"""

import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import buildtree
import executables
from buildtree import FACTS, run_quietly
from packages import installed_paths, packing_module


def elf_image(machine, bits=64, order="<"):
    """The header of an ELF program for machine, with no segments and no
    sections."""
    wide = bits == 64
    ident = b"\x7fELF" + bytes([2 if wide else 1, 1 if order == "<" else 2, 1]) + b"\0" * 9
    word = "Q" if wide else "I"
    fields = struct.pack(order + "HHI" + word * 3 + "IHHHHHH", 2, machine, 1, 0,
                         64 if wide else 52, 0, 0, 64 if wide else 52, 56 if wide else 32, 0,
                         64 if wide else 40, 0, 0)
    return ident + fields


def pe_image(machine):
    """An MZ header and the COFF header of a PE program for machine."""
    return (b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x40) + b"PE\0\0"
            + struct.pack("<HHIIIHH", machine, 0, 0, 0, 0, 0, 0x102))


def macho_image(cputype):
    return b"\xcf\xfa\xed\xfe" + struct.pack("<IIIIII", cputype, 3, 2, 0, 0, 0) + b"\0" * 4


class Headers(unittest.TestCase):

    def setUp(self):
        self.headers = packing_module("headers")
        self.refused = packing_module("errors").Refused
        with open(FACTS["program"], "rb") as f:
            self.image = f.read()

    def test_this_builds_program(self):
        # As the tests' reader reads it, and readelf, where it is there.
        program = self.headers.read(self.image, "palindromes")
        if self.image[:4] == b"\x7fELF":
            elf = executables.elf(self.image)
            self.assertEqual((program.format, program.machine[0]), ("ELF", elf.machine))
            self.assertEqual(program.symbols, any(s.symbol_table for s in elf.sections))
            self.assertEqual(program.interpreter, bool(elf.interpreter))
            readelf = shutil.which("readelf")
            if readelf:
                dynamic = subprocess.run([readelf, "-d", FACTS["program"]], capture_output=True,
                                         text=True, check=True).stdout
                self.assertEqual(program.needed, re.findall(r"\(NEEDED\)\s+Shared library: "
                                                            r"\[([^]]+)\]", dynamic))
        else:
            pe = executables.pe(self.image)
            self.assertEqual((program.format, program.machine, program.symbols),
                             ("PE", pe.machine, pe.symbols != 0))

    def test_the_stripped_program(self):
        if FACTS["compiler"] == "MSVC":
            self.skipTest("MSVC keeps the symbols in a .pdb")
        with tempfile.TemporaryDirectory() as prefix:
            run_quietly(FACTS["cmake"], "--install", FACTS["build"], "--config", FACTS["config"],
                        "--prefix", prefix, "--strip")
            name = "palindromes.exe" if buildtree.windows() else installed_paths()["program"]
            with open(f"{prefix}/{name}", "rb") as f:
                stripped = self.headers.read(f.read(), name)
        self.assertFalse(stripped.symbols, "strip left the symbol table")
        self.assertTrue(self.headers.read(self.image, "palindromes").symbols or
                        FACTS["compiler"] == "MSVC", "the build tree's program has no symbols")

    def test_headers_cut_short_or_that_lie(self):
        # Each gives one line, never a traceback.
        elf = self.image[:4] == b"\x7fELF"
        cases = {f"cut at {n} bytes": self.image[:n] for n in range(5, 65)}
        if elf:
            wide, order = self.image[4] == 2, "<" if self.image[5] == 1 else ">"
            word = order + ("Q" if wide else "I")
            shoff = 0x28 if wide else 0x20
            cases["a byte order that lies"] = (self.image[:5] + bytes([3 - self.image[5]])
                                               + self.image[6:])
            cases["a byte order of neither kind"] = self.image[:5] + b"\x07" + self.image[6:]
            cases["a class of neither kind"] = self.image[:4] + b"\x03" + self.image[5:]
            cases["sections past its end"] = (self.image[:shoff]
                                              + struct.pack(word, len(self.image) + 100)
                                              + self.image[shoff + struct.calcsize(word):])
            at = struct.unpack_from(word, self.image, shoff)[0]
            cases["cut in its section headers"] = self.image[:at + 10]
        else:
            cases["a PE header past its end"] = (self.image[:0x3C] + struct.pack("<I", 1 << 30)
                                                 + self.image[0x40:])
        for what, image in cases.items():
            with self.subTest(what):
                try:
                    self.headers.read(image, "bin/palindromes")
                except self.refused as e:
                    self.assertRegex(str(e), r"^the header of bin/palindromes cannot be read: \S")
                    self.assertNotIn("\n", str(e))
                else:
                    self.fail("read")

    def test_the_machine_check(self):
        # (a program, the system and processor that the packages are for,
        # and the line that refuses it, or None).
        install = packing_module("install")
        cases = [
            (elf_image(62), "Linux x86_64", None),
            (elf_image(183), "Linux aarch64", None),
            (elf_image(22, order=">"), "Linux s390x", None),
            (pe_image(0x14C), "Windows x86", None),
            (macho_image(0x0100000C), "Darwin arm64", None),
            (pe_image(0x8664), "Linux x86_64", "bin/palindromes is a program of the PE format, "
             "and the packages are for Linux x86_64, whose programs are ELF"),
            (macho_image(0x01000007), "Linux x86_64", "bin/palindromes is a program of the "
             "Mach-O format, and the packages are for Linux x86_64, whose programs are ELF"),
            (elf_image(3, 32), "Windows x86", "bin/palindromes is a program of the ELF format, "
             "and the packages are for Windows x86, whose programs are PE"),
            (elf_image(62, 32), "Linux x86_64", "bin/palindromes is a program for another "
             "machine (ELF machine 62, 32-bit), and the packages are for Linux x86_64, which is "
             "x86-64"),
            (elf_image(183), "Linux x86_64", "bin/palindromes is a program for 64-bit Arm (ELF "
             "machine 183, 64-bit), and the packages are for Linux x86_64, which is x86-64"),
            (b"#!/bin/sh\necho 1001\n", "Linux x86_64", "bin/palindromes is no ELF, PE or Mach-O "
             "image, so packing cannot tell whether it is for Linux x86_64"),
        ]
        for image, host, line in cases:
            with self.subTest(host=host, line=line):
                files = {"bin/palindromes": (image, True)}
                roles = {"program": "bin/palindromes"}
                if line is None:
                    install.check_machine(files, roles, host)
                    continue
                with self.assertRaises(self.refused) as refused:
                    install.check_machine(files, roles, host)
                self.assertEqual(str(refused.exception), line)


if __name__ == "__main__":
    buildtree.main(globals())
