"""What the tests read from an executable's headers: ELF and PE, by hand,
so that a check needs no binutils for the platform the program is built for."""

import struct
from typing import NamedTuple


class Segment(NamedTuple):
    executable: bool
    start: int
    end: int


class Section(NamedTuple):
    name: str
    loaded: bool
    executable: bool
    occupies_file: bool
    start: int
    end: int
    symbol_table: bool


class Elf(NamedTuple):
    machine: int  # e_machine: 62 for x86-64, 183 for AArch64
    segments: list
    sections: list
    interpreter: str


SHT_SYMTAB, SHT_NOBITS = 2, 8
SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
PT_LOAD, PT_INTERP, PF_X = 1, 3, 0x1


def elf(image):
    """The machine, the loadable segments, the sections and the program
    interpreter (the dynamic loader, "" for a static image) of an ELF image."""
    if image[:4] != b"\x7fELF":
        raise ValueError("not an ELF image")
    wide, order = image[4] == 2, "<" if image[5] == 1 else ">"
    word = "Q" if wide else "I"
    machine = struct.unpack_from(order + "H", image, 18)[0]
    phoff, shoff = struct.unpack_from(order + word * 2, image, 0x20 if wide else 0x1C)
    phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from(
        order + "5H", image, 0x36 if wide else 0x2A
    )

    segments = []
    interpreter = ""
    for i in range(phnum):
        at = phoff + i * phentsize
        if wide:
            fields = struct.unpack_from(order + "IIQQQQQ", image, at)
            kind, flags, offset, vaddr, _, filesz, memsz = fields
        else:
            fields = struct.unpack_from(order + "7I", image, at)
            kind, offset, vaddr, _, filesz, memsz, flags = fields
        if kind == PT_LOAD:
            segments.append(Segment(bool(flags & PF_X), vaddr, vaddr + memsz))
        elif kind == PT_INTERP:
            interpreter = image[offset : offset + filesz].rstrip(b"\0").decode()

    headers = []
    for i in range(shnum):
        at = shoff + i * shentsize
        headers.append(struct.unpack_from(order + "II" + word * 4, image, at))
    names = headers[shstrndx][4] if headers else 0
    sections = []
    for name, kind, flags, addr, _, size in headers:
        start = names + name
        sections.append(
            Section(
                image[start : image.index(b"\0", start)].decode(),
                bool(flags & SHF_ALLOC),
                bool(flags & SHF_EXECINSTR),
                kind != SHT_NOBITS,
                addr,
                addr + size,
                kind == SHT_SYMTAB,
            )
        )
    return Elf(machine, segments, sections, interpreter)


PE32, PE32_PLUS = 0x10B, 0x20B
# DLLs that every Windows has; the Universal C Runtime's since Windows 10.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "user32.dll", "advapi32.dll", "ucrtbase.dll"}


def system_dll(name):
    return name in SYSTEM_DLLS or name.startswith("api-ms-win-crt-")


class Pe(NamedTuple):
    machine: int
    timestamp: int
    magic: int
    subsystem: int
    symbols: int
    sections: list
    dlls: set


def pe(image):
    """The header fields, section names and imported DLLs of a PE image."""
    if image[:2] != b"MZ":
        raise ValueError("not an MZ image")
    at = struct.unpack_from("<I", image, 0x3C)[0]
    if image[at : at + 4] != b"PE\0\0":
        raise ValueError("no PE header")
    machine, nsections, timestamp, symtab, nsymbols, optsize, _ = struct.unpack_from(
        "<HHIIIHH", image, at + 4
    )
    opt = at + 24
    magic = struct.unpack_from("<H", image, opt)[0]
    if magic not in (PE32, PE32_PLUS):
        raise ValueError(f"optional header magic {magic:#x} is neither PE32 nor PE32+")
    subsystem = struct.unpack_from("<H", image, opt + 68)[0]
    table = [
        struct.unpack_from("<8sIIII", image, opt + optsize + 40 * i) for i in range(nsections)
    ]

    def offset(rva):
        for _, vsize, vaddr, rawsize, rawptr in table:
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise ValueError(f"address {rva:#x} lies in no section")

    def string(rva):
        start = offset(rva)
        return image[start : image.index(b"\0", start)].decode()

    dlls = set()
    # The data directories follow the fields, which PE32+ makes 16 bytes longer.
    directories = opt + (96 if magic == PE32 else 112)
    imports = struct.unpack_from("<I", image, directories + 8)[0]
    if imports:
        entry = offset(imports)
        while (name := struct.unpack_from("<5I", image, entry)[3]) != 0:
            dlls.add(string(name).lower())
            entry += 20
    # A name of more than eight bytes stands in the string table that follows
    # the symbols, as "/" and its offset there.
    strings = symtab + 18 * nsymbols
    names = []
    for raw, *_ in table:
        name = raw.rstrip(b"\0").decode()
        if name.startswith("/") and symtab:
            start = strings + int(name[1:])
            name = image[start : image.index(b"\0", start)].decode()
        names.append(name)
    return Pe(machine, timestamp, magic, subsystem, nsymbols, names, dlls)
