#!/usr/bin/env python3
"""Checks the built launcher image with a real PE parser, and its code with
a real disassembler.

    check_image.py --objdump OBJDUMP --compiler GNU|Clang START_EXE ICO [unittest options]
"""

import argparse
import re
import struct
import subprocess
import sys
import unittest

import pefile

IMAGE = None
ICON_FILE = None
OBJDUMP = None
COMPILER = None

ALLOWED_IMPORTS = {
    # What the launcher itself calls.
    "GetModuleFileNameA", "WinExec",
    # What its start-up calls.
    "GetCommandLineA", "GetStartupInfoA", "GetModuleHandleA", "ExitProcess",
}

# Functions that the KERNEL32 of the first Windows 95 exports: an import from
# outside this list may stop the image from loading there (GetLongPathNameA
# came with Windows 98, GetModuleHandleExA with XP, for instance).
WINDOWS_95_KERNEL32 = {
    "CloseHandle", "CreateDirectoryA", "CreateFileA", "CreateProcessA", "DeleteFileA",
    "ExitProcess", "FindClose", "FindFirstFileA", "FindNextFileA", "FreeLibrary",
    "GetACP", "GetCommandLineA", "GetCurrentDirectoryA", "GetCurrentProcess",
    "GetEnvironmentVariableA", "GetExitCodeProcess", "GetFileAttributesA", "GetLastError",
    "GetModuleFileNameA", "GetModuleHandleA", "GetProcAddress", "GetProcessHeap",
    "GetStartupInfoA", "GetStdHandle", "GetSystemDirectoryA", "GetTickCount", "GetVersion",
    "GetVersionExA", "GetWindowsDirectoryA", "HeapAlloc", "HeapFree", "LoadLibraryA",
    "MultiByteToWideChar", "OutputDebugStringA", "ReadFile", "SetCurrentDirectoryA",
    "SetLastError", "Sleep", "TerminateProcess", "VirtualAlloc", "VirtualFree",
    "WaitForSingleObject", "WideCharToMultiByte", "WinExec", "WriteFile",
    "lstrcatA", "lstrcpyA", "lstrlenA",
}

# Each toolchain's sections, in order, with their read, write and execute
# rights. Another section (a string literal outside the command-line
# library, say) costs 512 bytes of file and shows here first.
SECTIONS = {
    "GNU": [(".text", "R-X"), (".idata", "RW-"), (".rsrc", "RW-"), (".reloc", "R--")],
    "Clang": [(".text", "R-X"), (".rdata", "R--"), (".rsrc", "R--"), (".reloc", "R--")],
}

STANDARD_PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]

RT_ICON = pefile.RESOURCE_TYPE["RT_ICON"]
RT_GROUP_ICON = pefile.RESOURCE_TYPE["RT_GROUP_ICON"]
ENGLISH_US = 0x0409


def load():
    return pefile.PE(IMAGE)


def directory(pe, name):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[name]]


class Headers(unittest.TestCase):
    def setUp(self):
        self.pe = load()

    def test_32_bit_gui_program(self):
        header, optional = self.pe.FILE_HEADER, self.pe.OPTIONAL_HEADER
        self.assertEqual(pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], header.Machine)
        self.assertEqual(pefile.OPTIONAL_HEADER_MAGIC_PE, optional.Magic)
        self.assertEqual(pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"], optional.Subsystem)
        self.assertTrue(header.IMAGE_FILE_EXECUTABLE_IMAGE)
        self.assertTrue(header.IMAGE_FILE_32BIT_MACHINE)
        self.assertFalse(header.IMAGE_FILE_DLL)

    def test_entry_point_is_in_executable_code(self):
        entry = self.pe.OPTIONAL_HEADER.AddressOfEntryPoint
        section = self.pe.get_section_by_rva(entry)
        self.assertIsNotNone(section)
        self.assertTrue(section.IMAGE_SCN_MEM_EXECUTE)

    def test_security_defaults(self):
        optional = self.pe.OPTIONAL_HEADER
        self.assertTrue(optional.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE)
        self.assertTrue(optional.IMAGE_DLLCHARACTERISTICS_NX_COMPAT)
        self.assertTrue(optional.IMAGE_DLLCHARACTERISTICS_NO_SEH)
        # Relocations are what lets the image move when the system asks.
        self.assertFalse(self.pe.FILE_HEADER.IMAGE_FILE_RELOCS_STRIPPED)
        self.assertGreater(directory(self.pe, "IMAGE_DIRECTORY_ENTRY_BASERELOC").Size, 0)
        for section in self.pe.sections:
            with self.subTest(section=section.Name.rstrip(b"\0")):
                self.assertFalse(section.IMAGE_SCN_MEM_WRITE and section.IMAGE_SCN_MEM_EXECUTE,
                                 "writable and executable")

    def test_nothing_runs_before_or_beside_the_entry(self):
        for name in ("IMAGE_DIRECTORY_ENTRY_TLS", "IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT",
                     "IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR", "IMAGE_DIRECTORY_ENTRY_DEBUG"):
            with self.subTest(directory=name):
                self.assertEqual(0, directory(self.pe, name).Size)

    def test_no_time_stamp(self):
        self.assertEqual(0, self.pe.FILE_HEADER.TimeDateStamp)

    def test_sections_of_this_toolchain(self):
        def rights(s):
            return ("R" if s.IMAGE_SCN_MEM_READ else "-") + ("W" if s.IMAGE_SCN_MEM_WRITE else "-") \
                + ("X" if s.IMAGE_SCN_MEM_EXECUTE else "-")
        found = [(s.Name.rstrip(b"\0").decode(), rights(s)) for s in self.pe.sections]
        self.assertEqual(SECTIONS[COMPILER], found)


class OldLoaders(unittest.TestCase):
    """What the loaders of Windows 95, 98 and NT 4.0 require of an image.
    Wine loads images that these refuse, so only this shows it."""

    def setUp(self):
        self.pe = load()
        self.optional = self.pe.OPTIONAL_HEADER

    def test_versions_are_windows_4(self):
        optional = self.optional
        self.assertEqual((4, 0), (optional.MajorSubsystemVersion, optional.MinorSubsystemVersion))
        self.assertEqual((4, 0), (optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion))

    def test_alignment_and_layout(self):
        optional = self.optional
        self.assertEqual(4096, optional.SectionAlignment)
        self.assertEqual(512, optional.FileAlignment)
        # Windows 95 and 98 keep the lowest 4 MB for themselves.
        self.assertEqual(0x400000, optional.ImageBase)
        self.assertEqual(0, optional.SizeOfHeaders % 512)
        self.assertEqual(0, optional.SizeOfImage % 4096)
        end_of_image = 0
        for section in self.pe.sections:
            with self.subTest(section=section.Name.rstrip(b"\0")):
                self.assertEqual(0, section.VirtualAddress % 4096)
                self.assertEqual(0, section.PointerToRawData % 512)
                self.assertEqual(0, section.SizeOfRawData % 512)
                self.assertGreaterEqual(section.PointerToRawData, optional.SizeOfHeaders)
                end_of_image = max(end_of_image, section.VirtualAddress + section.Misc_VirtualSize)
        self.assertLessEqual(end_of_image, optional.SizeOfImage)

    def test_every_import_is_in_windows_95(self):
        self.assertEqual(set(), set(import_slots(self.pe).values()) - WINDOWS_95_KERNEL32)


# Two-byte opcodes (after 0x0F) that the 80386 has: the system group, lar,
# lsl, clts, moves to and from control, debug and test registers, near
# conditional jumps, setcc, push and pop of fs and gs, bt, bts, btr, btc,
# shld, shrd, imul, lss, lfs, lgs, movzx, movsx, bsf and bsr. The rest came
# later: cmovcc and the long nop with the Pentium Pro, cpuid and rdtsc with
# the Pentium, bswap, cmpxchg, xadd, invd and wbinvd with the 486, and MMX,
# SSE and their successors.
I386_TWO_BYTE_OPCODES = {0x00, 0x01, 0x02, 0x03, 0x06, 0x20, 0x21, 0x22, 0x23, 0x24, 0x26} \
    | set(range(0x80, 0xA0)) | {0xA0, 0xA1, 0xA3, 0xA4, 0xA5, 0xA8, 0xA9, 0xAB, 0xAC, 0xAD, 0xAF} \
    | set(range(0xB2, 0xC0)) - {0xB8, 0xB9}
PREFIXES = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}
X87_OPCODES = set(range(0xD8, 0xE0)) | {0x9B}
# What a repeat prefix may stand before on the 80386: the string instructions,
# and nop (which later processors read as pause). Before anything else it
# makes a later instruction, such as lzcnt or tzcnt out of bsr or bsf.
REPEATABLE_OPCODES = set(range(0x6C, 0x70)) | set(range(0xA4, 0xA8)) | set(range(0xAA, 0xB0)) | {0x90}
# One-byte opcodes that later processors also read as the escape into VEX,
# EVEX or XOP instructions (andn, shlx, ...), which fault on the 80386; only
# the 80386's own reading of them is allowed.
ESCAPES_WHEN_LATER = {0xC4: "les", 0xC5: "lds", 0x62: "bound", 0x8F: "pop"}
LATER_REGISTERS = re.compile(r"\b(mm[0-7]|[xyz]mm[0-9]+|st(\([0-7]\))?)\b")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(.*)$")


def import_slots(pe):
    """{address of an import's slot: its name, or #ordinal} for the image's imports."""
    return {imp.address: imp.name.decode() if imp.name else f"#{imp.ordinal}"
            for entry in pe.DIRECTORY_ENTRY_IMPORT for imp in entry.imports}


def decode(start, stop):
    """The instructions from START up to STOP, as (address, bytes, text)."""
    listing = subprocess.run(
        [OBJDUMP, "-d", "-M", "intel", "--insn-width=16",
         f"--start-address={start:#x}", f"--stop-address={stop:#x}", IMAGE],
        check=True, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        match = INSTRUCTION.match(line)
        if match:
            yield int(match[1], 16), bytes.fromhex(match[2]), match[3].strip()


SLOT = re.compile(r"DWORD PTR ds:(0x[0-9a-f]+)")
LOADED = re.compile(r"^mov\s+(e[a-ds][xip]),DWORD PTR ds:(0x[0-9a-f]+)$")
CALL_REGISTER = re.compile(r"^call\s+(e[a-ds][xip])$")
DESTINATION = re.compile(r"^\w+\s+(e[a-ds][xip]|[a-d][xlh]|[sd]il?|[sb]pl?)\b")
DIRECT = re.compile(r"^(?:j\w+|call|loop\w*)\s+(0x[0-9a-f]+)")
ENDS_THE_WAY = {"ret", "retf", "iret", "iretd", "hlt", "int3", "(bad)"}


def reachable_code(pe):
    """Every instruction that control can reach from the entry point, found
    by following jumps and calls, with the imports called on the way. The
    fixed texts and any other data in the code section lie past a return,
    a jump or the call that ends the process, so they are never decoded.
    Returns (instructions, imports called, what could not be followed)."""
    code = pe.sections[0]
    base = pe.OPTIONAL_HEADER.ImageBase
    start = base + code.VirtualAddress
    stop = start + code.Misc_VirtualSize
    slots = import_slots(pe)

    def import_through(text):
        slot = SLOT.search(text)
        return slots.get(int(slot[1], 16)) if slot else None

    def thunk_import(address):
        """The import that a jump thunk at ADDRESS leads to, if it is one."""
        first = next(decode(address, min(address + 16, stop)), None)
        return import_through(first[2]) if first and first[2].startswith("jmp") else None

    instructions, called, problems = {}, set(), []
    # Each place still to follow, with the imports whose addresses registers
    # hold on the way there, for calls through them.
    pending = [(base + pe.OPTIONAL_HEADER.AddressOfEntryPoint, {})]
    while pending:
        address, registers = pending.pop()
        if not start <= address < stop:
            problems.append(f"control reaches {address:#x}, outside the code")
            continue
        for at, raw, text in decode(address, stop):
            if at in instructions:
                break
            instructions[at] = (raw, text)
            mnemonic = text.split(" ", 1)[0]
            loaded = LOADED.match(text)
            if loaded:
                registers[loaded[1]] = slots.get(int(loaded[2], 16))
                continue
            through = import_through(text)
            by_register = CALL_REGISTER.match(text)
            if by_register:
                through = registers.get(by_register[1])
            # Whatever else writes a register, and any call, may change it.
            written = DESTINATION.match(text)
            if written and mnemonic not in ("call", "push", "cmp", "test"):
                registers.pop(written[1], None)
            if mnemonic == "call":
                for register in ("eax", "ecx", "edx"):
                    registers.pop(register, None)
            direct = DIRECT.match(text)
            if direct:
                destination = int(direct[1], 16)
                through = thunk_import(destination) if mnemonic == "call" else None
                pending.append((destination, {} if mnemonic == "call" else dict(registers)))
            elif mnemonic in ("jmp", "call") and through is None:
                problems.append(f"{at:#x}: cannot follow {text}")
                break
            if through:
                called.add(through)
            if mnemonic == "jmp" or mnemonic in ENDS_THE_WAY or through == "ExitProcess":
                break
    return instructions, called, problems


def later_than_80386(raw, text):
    """Why the instruction is not in the 80386's integer set, or None."""
    i = 0
    while i < len(raw) - 1 and raw[i] in PREFIXES:
        i += 1
    opcode = raw[i]
    mnemonic = text.split(" ", 1)[0]
    if text.startswith("(bad)"):
        return "not an instruction"
    if opcode in X87_OPCODES:
        return "x87"
    if opcode in ESCAPES_WHEN_LATER and mnemonic != ESCAPES_WHEN_LATER[opcode]:
        return "VEX, EVEX or XOP instruction"
    if {0xF2, 0xF3} & set(raw[:i]) and opcode not in REPEATABLE_OPCODES:
        return "repeat prefix that makes a later instruction"
    if opcode == 0x0F and (i + 1 >= len(raw) or raw[i + 1] not in I386_TWO_BYTE_OPCODES):
        return "two-byte opcode the 80386 lacks"
    if LATER_REGISTERS.search(text.split(" ", 1)[1] if " " in text else ""):
        return "x87, MMX or SSE register"
    return None


class Code(unittest.TestCase):
    def test_only_80386_instructions(self):
        pe = load()
        instructions, called, problems = reachable_code(pe)
        self.assertEqual([], problems)
        # The whole run was followed, through to the start of the setup program.
        self.assertEqual(ALLOWED_IMPORTS, called)
        found = [f"{at:#x}: {raw.hex(' ')}  {text}  ({why})"
                 for at, (raw, text) in sorted(instructions.items())
                 if (why := later_than_80386(raw, text))]
        self.assertEqual([], found, "instructions that an 80386, 486 or Pentium does not have")


class Imports(unittest.TestCase):
    def test_only_kernel32_and_only_the_allowed_functions(self):
        pe = load()
        dlls = [entry.dll.decode() for entry in pe.DIRECTORY_ENTRY_IMPORT]
        self.assertEqual(["KERNEL32.dll"], dlls)
        self.assertTrue(all(imp.name for imp in pe.DIRECTORY_ENTRY_IMPORT[0].imports), "import by ordinal")
        self.assertEqual(ALLOWED_IMPORTS, set(import_slots(pe).values()))


def resource_entries(pe):
    """{(type, id, language): bytes} for every resource in the image."""
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for named in kind.directory.entries:
            for language in named.directory.entries:
                data = language.data.struct
                found[(kind.id, named.id, language.id)] = pe.get_data(data.OffsetToData, data.Size)
    return found


class Resources(unittest.TestCase):
    def setUp(self):
        self.resources = resource_entries(load())

    def test_one_icon_group_and_one_icon_and_nothing_else(self):
        self.assertEqual({(RT_GROUP_ICON, 101, ENGLISH_US), (RT_ICON, 1, ENGLISH_US)}, set(self.resources))

    def test_icon_group_entry(self):
        group = self.resources[(RT_GROUP_ICON, 101, ENGLISH_US)]
        self.assertEqual(6 + 14, len(group))
        self.assertEqual((0, 1, 1), struct.unpack_from("<HHH", group, 0))
        width, height, colours, reserved, planes, bits, size, image_id = struct.unpack_from("<BBBBHHIH", group, 6)
        self.assertEqual((32, 32, 16, 0, 1, 4, 744, 1), (width, height, colours, reserved, planes, bits, size, image_id))

    def test_icon_image_layout_and_palette(self):
        image = self.resources[(RT_ICON, 1, ENGLISH_US)]
        self.assertEqual(744, len(image))
        (header_size, width, height, planes, bits, compression) = struct.unpack_from("<IiiHHI", image, 0)
        self.assertEqual((40, 32, 64, 1, 4, 0), (header_size, width, height, planes, bits, compression))
        palette = [struct.unpack_from("<BBBB", image, 40 + 4 * i) for i in range(16)]
        self.assertEqual([(b, g, r, 0) for r, g, b in STANDARD_PALETTE], palette)
        # 512 bytes of colour rows, then 128 of mask, and nothing after.
        self.assertEqual(40 + 64 + 512 + 128, len(image))

    def test_icon_image_is_the_committed_icon(self):
        with open(ICON_FILE, "rb") as file:
            ico = file.read()
        offset, = struct.unpack_from("<I", ico, 6 + 12)
        size, = struct.unpack_from("<I", ico, 6 + 8)
        self.assertEqual(ico[offset:offset + size], self.resources[(RT_ICON, 1, ENGLISH_US)])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--compiler", required=True, choices=sorted(SECTIONS))
    parser.add_argument("image")
    parser.add_argument("icon")
    options, rest = parser.parse_known_args()
    IMAGE, ICON_FILE, OBJDUMP, COMPILER = options.image, options.icon, options.objdump, options.compiler
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
