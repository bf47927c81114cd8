#!/usr/bin/env python3
"""Checks the built launcher image with a real PE parser.

    check_image.py START_EXE ICO [unittest options]
"""

import struct
import sys
import unittest

import pefile

IMAGE = None
ICON_FILE = None

ALLOWED_IMPORTS = {
    # What the launcher itself calls.
    "GetModuleFileNameA", "WinExec",
    # What its start-up calls. All of these are in the first Windows 4.0's KERNEL32.
    "GetCommandLineA", "GetStartupInfoA", "GetModuleHandleA", "ExitProcess",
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

    def test_32_bit_gui_program_for_windows_4(self):
        header, optional = self.pe.FILE_HEADER, self.pe.OPTIONAL_HEADER
        self.assertEqual(pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], header.Machine)
        self.assertEqual(pefile.OPTIONAL_HEADER_MAGIC_PE, optional.Magic)
        self.assertEqual(pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"], optional.Subsystem)
        self.assertEqual((4, 0), (optional.MajorSubsystemVersion, optional.MinorSubsystemVersion))
        self.assertEqual((4, 0), (optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion))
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


class Imports(unittest.TestCase):
    def test_only_kernel32_and_only_the_allowed_functions(self):
        pe = load()
        dlls = [entry.dll.decode() for entry in pe.DIRECTORY_ENTRY_IMPORT]
        self.assertEqual(["KERNEL32.dll"], dlls)
        imported = {imp.name.decode() for imp in pe.DIRECTORY_ENTRY_IMPORT[0].imports}
        self.assertTrue(all(imp.name for imp in pe.DIRECTORY_ENTRY_IMPORT[0].imports), "import by ordinal")
        self.assertEqual(ALLOWED_IMPORTS, imported)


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
    IMAGE, ICON_FILE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
