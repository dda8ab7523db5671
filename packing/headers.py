"""What packing reads of a program's headers: its format (ELF, PE or
Mach-O), its machine, whether it keeps a symbol table, whether it names a
dynamic loader, and the libraries that it needs.  A header cut short or
that lies is refused in one line, never read past its end.  See
PACKAGING.md."""

import struct
from typing import NamedTuple

from errors import Refused

PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3
SHT_SYMTAB = 2
DT_NEEDED, DT_STRTAB = 1, 5


class Program(NamedTuple):
    format: str  # "ELF", "PE" or "Mach-O"
    # ELF: (e_machine, 32 or 64); PE: its Machine; Mach-O: its cputype.
    machine: object
    symbols: bool  # an ELF symbol table, or PE COFF symbols
    interpreter: bool  # an ELF program that names a dynamic loader
    needed: list  # the sonames that an ELF program needs, in order


class Unreadable(Exception):
    """A header cut short, or one that names what is not there."""


def read(image, name):
    """The Program that image (bytes) holds, which name names in a refusal;
    None for a format that packing does not read."""
    try:
        if image[:4] == b"\x7fELF":
            return elf(image)
        if image[:2] == b"MZ":
            return pe(image)
        if image[:4] in (b"\xcf\xfa\xed\xfe", b"\xce\xfa\xed\xfe"):
            return Program("Mach-O", unpack("<I", image, 4)[0], False, False, [])
    except Unreadable as e:
        raise Refused(f"the header of {name} cannot be read: {e}") from None
    return None


def unpack(layout, image, at):
    """struct.unpack_from, where the bytes are there."""
    if at < 0 or at + struct.calcsize(layout) > len(image):
        raise Unreadable(f"it names bytes {at} to {at + struct.calcsize(layout)}, and the file "
                         f"has {len(image)}")
    return struct.unpack_from(layout, image, at)


def elf(image):
    if len(image) < 6 or image[4] not in (1, 2) or image[5] not in (1, 2):
        raise Unreadable("its class or byte order is neither of ELF's two" if len(image) >= 6
                         else f"it is {len(image)} bytes")
    wide, order = image[4] == 2, "<" if image[5] == 1 else ">"
    word = order + ("Q" if wide else "I")
    machine = unpack(order + "H", image, 18)[0]
    phoff = unpack(word, image, 0x20 if wide else 0x1C)[0]
    shoff = unpack(word, image, 0x28 if wide else 0x20)[0]
    phentsize, phnum, shentsize, shnum = unpack(order + "4H", image, 0x36 if wide else 0x2A)

    kinds = [unpack(order + "I", image, shoff + i * shentsize + 4)[0] for i in range(shnum)]
    segment = order + ("IIQQQQ" if wide else "IIIIII")
    loads, dynamic, interpreter = [], None, False
    for i in range(phnum):
        fields = unpack(segment, image, phoff + i * phentsize)
        kind = fields[0]
        offset, vaddr, filesz = ((fields[2], fields[3], fields[5]) if wide
                                 else (fields[1], fields[2], fields[4]))
        if kind == PT_LOAD:
            loads.append((vaddr, offset, filesz))
        elif kind == PT_DYNAMIC:
            dynamic = (offset, filesz)
        elif kind == PT_INTERP:
            interpreter = True
    return Program("ELF", (machine, 64 if wide else 32), SHT_SYMTAB in kinds, interpreter,
                   needed(image, order, wide, loads, dynamic))


def needed(image, order, wide, loads, dynamic):
    """The DT_NEEDED sonames of an ELF image's dynamic section, in order."""
    if not dynamic:
        return []
    entry = order + ("qQ" if wide else "iI")
    size = struct.calcsize(entry)
    tags = [unpack(entry, image, dynamic[0] + at) for at in range(0, dynamic[1] - size + 1, size)]
    strtab = next((value for tag, value in tags if tag == DT_STRTAB), None)
    base = next((offset + strtab - vaddr for vaddr, offset, filesz in loads
                 if strtab is not None and vaddr <= strtab < vaddr + filesz), None)
    if base is None:
        return []
    names = []
    for tag, value in tags:
        if tag == DT_NEEDED:
            end = image.find(b"\0", base + value)
            if base + value >= len(image) or end < 0:
                raise Unreadable("a library that it needs is named past its end")
            names.append(image[base + value : end].decode(errors="replace"))
    return names


def pe(image):
    at = unpack("<I", image, 0x3C)[0]
    if image[at : at + 4] != b"PE\0\0":
        raise Unreadable("its MZ header names no PE header")
    machine = unpack("<H", image, at + 4)[0]
    symbols = unpack("<I", image, at + 16)[0]  # NumberOfSymbols
    return Program("PE", machine, symbols != 0, False, [])
