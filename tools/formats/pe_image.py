"""Reader of PE32/PE32+ images and COFF object files, after the public
PE/COFF format description. Only what the image checks and the footprint
bench look at.

    python3 -m tools.formats.pe_image IMAGE_OR_OBJECT...   prints headers, sections, relocations

Each must be a regular file of at most 64 MiB (a link is followed, a FIFO
or device at its end refused) and an image or object: one line on stderr
for each that is not, and the exit status is 1.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.formats.pe_image")

import argparse
import struct
import sys

from tools import cli
from tools.regular_file import InputError, read_regular_file

MACHINE_AMD64 = 0x8664
MAGIC_PE32 = 0x10B
MAGIC_PE32_PLUS = 0x20B
SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11
SUBSYSTEM_EFI_RUNTIME_DRIVER = 12
DRIVER_SUBSYSTEMS = (SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, SUBSYSTEM_EFI_RUNTIME_DRIVER)
# Far above any driver; a loader allocates this much before it copies.
MAX_DRIVER_IMAGE_SIZE = 256 * 1024 * 1024
DOS_HEADER_SIZE = 64
COFF_HEADER_SIZE = 20
SECTION_HEADER_SIZE = 40
# Images and objects of a driver are KiB to a few MiB.
MAX_FILE = 64 * 1024 * 1024
# The optional header up to its data directories: (attribute or None, PE32
# form, PE32+ form); BaseOfData is PE32's alone.
OPTIONAL_FIELDS = (
    (None, "H", "H"),  # Magic
    (None, "B", "B"),  # MajorLinkerVersion
    (None, "B", "B"),  # MinorLinkerVersion
    ("size_of_code", "I", "I"),
    ("size_of_initialized_data", "I", "I"),
    (None, "I", "I"),  # SizeOfUninitializedData
    ("entry_point", "I", "I"),
    ("base_of_code", "I", "I"),
    (None, "I", ""),  # BaseOfData
    ("image_base", "I", "Q"),
    ("section_alignment", "I", "I"),
    ("file_alignment", "I", "I"),
    (None, "HHHHHH", "HHHHHH"),  # operating system, image and subsystem versions
    (None, "I", "I"),  # Win32VersionValue
    ("size_of_image", "I", "I"),
    ("size_of_headers", "I", "I"),
    ("checksum", "I", "I"),
    ("subsystem", "H", "H"),
    ("dll_characteristics", "H", "H"),
    (None, "IIII", "QQQQ"),  # stack and heap reserve and commit
    (None, "I", "I"),  # LoaderFlags
    ("directory_count", "I", "I"),
)
# Where the DOS header gives the PE header's file offset.
E_LFANEW = 0x3C


def optional_field_offset(attribute, magic=MAGIC_PE32_PLUS):
    """Where a named field of OPTIONAL_FIELDS lies in the optional header."""
    column = 2 if magic == MAGIC_PE32_PLUS else 1
    at = 0
    for field in OPTIONAL_FIELDS:
        if field[0] == attribute:
            return at
        at += struct.calcsize("<" + field[column])
    raise KeyError(attribute)


OPTIONAL_FIXED_SIZE = {
    magic: struct.calcsize("<" + "".join(field[column] for field in OPTIONAL_FIELDS))
    for magic, column in ((MAGIC_PE32, 1), (MAGIC_PE32_PLUS, 2))
}

FILE_RELOCS_STRIPPED = 0x0001

DLL_HIGH_ENTROPY_VA = 0x0020
DLL_DYNAMIC_BASE = 0x0040
DLL_NX_COMPAT = 0x0100

SCN_CNT_CODE = 0x00000020
SCN_CNT_INITIALIZED_DATA = 0x00000040
SCN_CNT_UNINITIALIZED_DATA = 0x00000080
SCN_LNK_REMOVE = 0x00000800
SCN_MEM_DISCARDABLE = 0x02000000
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_READ = 0x40000000
SCN_MEM_WRITE = 0x80000000

DIRECTORY_NAMES = (
    "export",
    "import",
    "resource",
    "exception",
    "certificate",
    "base relocation",
    "debug",
    "architecture",
    "global pointer",
    "TLS",
    "load config",
    "bound import",
    "import address",
    "delay import",
    "CLR runtime",
    "reserved",
)
DIR_EXPORT, DIR_IMPORT, DIR_RESOURCE, DIR_EXCEPTION = 0, 1, 2, 3
DIR_BASERELOC, DIR_DEBUG, DIR_TLS, DIR_LOAD_CONFIG = 5, 6, 9, 10
DIR_IAT, DIR_DELAY_IMPORT = 12, 13

BASE_REL_ABSOLUTE = 0
BASE_REL_HIGHLOW = 3
BASE_REL_DIR64 = 10

REL_AMD64_ADDR64 = 0x0001
REL_AMD64_ADDR32 = 0x0002
# Relocations whose value depends on where the image is loaded, and so
# become base relocations in the image.
ABSOLUTE_RELOCATIONS = {REL_AMD64_ADDR64: "ADDR64", REL_AMD64_ADDR32: "ADDR32"}


class FormatError(Exception):
    pass


class SectionHeader:
    def __init__(self, raw):
        (
            name,
            self.virtual_size,
            self.virtual_address,
            self.raw_size,
            self.raw_pointer,
            self.relocations_pointer,
            _,
            self.relocation_count,
            _,
            self.characteristics,
        ) = struct.unpack("<8sIIIIIIHHI", raw)
        self.name = name.rstrip(b"\0").decode("ascii", "replace")

    @property
    def writable(self):
        return bool(self.characteristics & SCN_MEM_WRITE)

    @property
    def executable(self):
        return bool(self.characteristics & (SCN_MEM_EXECUTE | SCN_CNT_CODE))

    @property
    def discardable(self):
        return bool(self.characteristics & SCN_MEM_DISCARDABLE)

    def flags(self):
        return "".join(
            letter if self.characteristics & bit else "-"
            for letter, bit in (
                ("R", SCN_MEM_READ),
                ("W", SCN_MEM_WRITE),
                ("X", SCN_MEM_EXECUTE),
                ("D", SCN_MEM_DISCARDABLE),
            )
        )

    def contains_rva(self, rva, length=1):
        return self.virtual_address <= rva and rva + length <= self.virtual_address + max(
            self.virtual_size, self.raw_size
        )


class PeImage:
    """An executable image as it lies in its file."""

    def __init__(self, data, name="image"):
        self.data = bytes(data)
        self.name = name
        try:
            self._parse(name)
        except struct.error as error:
            # Whatever a cut-short header leaves unread is a format error.
            raise FormatError("%s: headers cut short (%s)" % (name, error))

    def _parse(self, name):
        if len(self.data) < DOS_HEADER_SIZE or self.data[:2] != b"MZ":
            raise FormatError("%s: no DOS header" % name)
        self.pe_offset = struct.unpack_from("<I", self.data, E_LFANEW)[0]
        if self.data[self.pe_offset : self.pe_offset + 4] != b"PE\0\0":
            raise FormatError("%s: no PE signature" % name)
        if self.pe_offset + 4 + COFF_HEADER_SIZE + 2 > len(self.data):
            raise FormatError("%s: PE header at 0x%X cut short by the end of the file" % (name, self.pe_offset))
        coff = self.pe_offset + 4
        (
            self.machine,
            section_count,
            self.timestamp,
            self.symbol_table_pointer,
            self.symbol_count,
            optional_size,
            self.file_characteristics,
        ) = struct.unpack_from("<HHIIIHH", self.data, coff)
        optional = coff + 20
        self.magic = struct.unpack_from("<H", self.data, optional)[0]
        if self.magic not in OPTIONAL_FIXED_SIZE:
            raise FormatError("%s: optional header magic 0x%X" % (name, self.magic))
        field_at = optional
        for attribute, *forms in OPTIONAL_FIELDS:
            form = "<" + forms[self.magic == MAGIC_PE32_PLUS]
            if attribute:
                setattr(self, attribute, struct.unpack_from(form, self.data, field_at)[0])
            field_at += struct.calcsize(form)
        directories = optional + OPTIONAL_FIXED_SIZE[self.magic]
        self.optional_size = optional_size
        self.optional_offset = optional
        self.directories = [
            struct.unpack_from("<II", self.data, directories + 8 * index)
            for index in range(min(self.directory_count, 16))
        ]
        self.directories += [(0, 0)] * (16 - len(self.directories))
        table = optional + optional_size
        if table + SECTION_HEADER_SIZE * section_count > len(self.data):
            raise FormatError(
                "%s: section table of %d entries at 0x%X runs past the end of the file" % (name, section_count, table)
            )
        self.section_table = table
        self.section_count = section_count
        self.sections = [
            SectionHeader(self.data[table + 40 * index : table + 40 * (index + 1)]) for index in range(section_count)
        ]

    @classmethod
    def load(cls, path):
        return cls(read_regular_file(path, MAX_FILE), path)

    def loader_problem(self, machine=None):
        """Why a DXE core could not load and start this image as a driver,
        or None; machine, when given, is the one the image must be for."""
        size = len(self.data)
        if self.optional_size < OPTIONAL_FIXED_SIZE[self.magic]:
            return "optional header of %d bytes is shorter than a %s one" % (
                self.optional_size,
                "PE32+" if self.magic == MAGIC_PE32_PLUS else "PE32",
            )
        table_end = self.section_table + SECTION_HEADER_SIZE * self.section_count
        if table_end > size or table_end > self.size_of_headers:
            return "section table ends at 0x%X, beyond the headers (0x%X) or the file (0x%X)" % (
                table_end,
                self.size_of_headers,
                size,
            )
        if self.size_of_headers > size:
            return "headers of 0x%X bytes are longer than the file (0x%X)" % (self.size_of_headers, size)
        if machine is not None and self.machine != machine:
            return "machine 0x%04X, not 0x%04X" % (self.machine, machine)
        if self.machine == MACHINE_AMD64 and self.magic != MAGIC_PE32_PLUS:
            return "an x86-64 image without a PE32+ optional header"
        if self.subsystem not in DRIVER_SUBSYSTEMS:
            return "subsystem %d is not an EFI boot-service or runtime driver (11, 12)" % self.subsystem
        if self.size_of_image > MAX_DRIVER_IMAGE_SIZE:
            return "SizeOfImage 0x%X is over the %d bytes a driver may take" % (
                self.size_of_image,
                MAX_DRIVER_IMAGE_SIZE,
            )
        if self.size_of_headers > self.size_of_image:
            return "SizeOfImage 0x%X is smaller than its headers" % self.size_of_image
        for section in self.sections:
            if section.raw_size and section.raw_pointer + section.raw_size > size:
                return "section %s's data at 0x%X+0x%X lies beyond the end of the file (0x%X)" % (
                    section.name,
                    section.raw_pointer,
                    section.raw_size,
                    size,
                )
            extent = section.virtual_address + (section.virtual_size or section.raw_size)
            if extent > self.size_of_image:
                return "section %s ends at 0x%X, beyond SizeOfImage 0x%X" % (section.name, extent, self.size_of_image)
        code = [section for section in self.sections if section.executable and section.raw_size]
        if not code:
            return "no section holds code: a header-only stub"
        if not any(section.contains_rva(self.entry_point) for section in code):
            return "entry point 0x%X is not inside a code section" % self.entry_point
        return None

    def loaded(self):
        """The image as a PE/COFF loader lays it out in memory, for an image
        without a loader_problem: SizeOfImage bytes, the headers at RVA 0,
        each section's file data at its RVA (at most VirtualSize of it) and
        zeros elsewhere."""
        memory = bytearray(self.size_of_image)
        memory[: self.size_of_headers] = self.data[: self.size_of_headers]
        for section in self.sections:
            size = min(section.raw_size, section.virtual_size or section.raw_size)
            start = section.virtual_address
            memory[start : start + size] = self.data[section.raw_pointer : section.raw_pointer + size]
        if len(memory) != self.size_of_image:
            raise FormatError("%s: a section lies outside SizeOfImage" % self.name)
        return bytes(memory)

    def directory(self, index):
        return self.directories[index]

    def section_at(self, rva, length=1):
        for section in self.sections:
            if section.contains_rva(rva, length):
                return section
        return None

    def read_rva(self, rva, length):
        """Bytes at rva as loaded: from the file, or zeros beyond a
        section's raw data. No table the checks read is larger than the
        file: a header that says so is refused before anything is made."""
        if length > len(self.data):
            raise FormatError(
                "%s: %d bytes asked for at RVA 0x%X, more than the whole file's %d"
                % (self.name, length, rva, len(self.data))
            )
        section = self.section_at(rva, length)
        if section is None:
            if rva + length <= self.size_of_headers:
                return self.data[rva : rva + length]
            raise FormatError("%s: RVA 0x%X not inside any section" % (self.name, rva))
        offset = rva - section.virtual_address
        raw = self.data[section.raw_pointer + offset : section.raw_pointer + min(offset + length, section.raw_size)]
        return raw + b"\0" * (length - len(raw))

    def base_relocations(self):
        """(type, rva) of every entry of the base relocation directory,
        padding entries included."""
        rva, size = self.directory(DIR_BASERELOC)
        entries = []
        if size == 0:
            return entries
        table = self.read_rva(rva, size)
        offset = 0
        while offset + 8 <= size:
            page, block = struct.unpack_from("<II", table, offset)
            if block < 8 or offset + block > size:
                raise FormatError("%s: base relocation block at +0x%X has size %d" % (self.name, offset, block))
            for entry_offset in range(offset + 8, offset + block, 2):
                entry = struct.unpack_from("<H", table, entry_offset)[0]
                entries.append((entry >> 12, page + (entry & 0xFFF)))
            offset += block
        return entries

    def debug_entries(self):
        rva, size = self.directory(DIR_DEBUG)
        if size == 0:
            return []
        table = self.read_rva(rva, size)
        return [struct.unpack_from("<IIHHIIII", table, offset) for offset in range(0, size - 27, 28)]


class CoffObject:
    """A relocatable object file: its sections and their relocations."""

    def __init__(self, data, name="object"):
        self.data = bytes(data)
        self.name = name
        if len(self.data) < 20:
            raise FormatError("%s: too short for a COFF header" % name)
        (
            self.machine,
            section_count,
            _,
            self.symbol_table_pointer,
            self.symbol_count,
            optional_size,
            _,
        ) = struct.unpack_from("<HHIIIHH", self.data, 0)
        if self.machine != MACHINE_AMD64:
            raise FormatError("%s: not an AMD64 COFF object (machine 0x%X)" % (name, self.machine))
        table = 20 + optional_size
        self.sections = [
            SectionHeader(self.data[table + 40 * index : table + 40 * (index + 1)]) for index in range(section_count)
        ]

    @classmethod
    def load(cls, path):
        return cls(read_regular_file(path, MAX_FILE), path)

    def relocations(self, section):
        """(offset, symbol index, type) of a section's relocations."""
        return [
            struct.unpack_from("<IIH", self.data, section.relocations_pointer + 10 * index)
            for index in range(section.relocation_count)
        ]

    def absolute_relocations(self):
        """(section name, offset, type name) of the relocations that need a
        base relocation once linked, in sections that reach the image."""
        found = []
        for section in self.sections:
            if section.characteristics & SCN_LNK_REMOVE:
                continue
            for offset, _, kind in self.relocations(section):
                if kind in ABSOLUTE_RELOCATIONS:
                    found.append((section.name, offset, ABSOLUTE_RELOCATIONS[kind]))
        return found


def is_llvm_bitcode(data):
    return data[:4] == b"BC\xC0\xDE" or data[:4] == b"\xDE\xC0\x17\x0B"


def describe(path):
    data = read_regular_file(path, MAX_FILE)
    if data[:2] != b"MZ":
        obj = CoffObject(data, path)
        print("%s: COFF object, %d sections" % (path, len(obj.sections)))
        for section in obj.sections:
            print(
                "  %-24s size %6d  relocations %3d  %s"
                % (section.name, section.raw_size, section.relocation_count, section.flags())
            )
        for entry in obj.absolute_relocations():
            print("  absolute relocation: %s+0x%X %s" % entry)
        return
    image = PeImage(data, path)
    print(
        "%s: %d bytes, magic 0x%X, machine 0x%X, subsystem %d, timestamp 0x%X"
        % (cli.shown(path), len(data), image.magic, image.machine, image.subsystem, image.timestamp)
    )
    print(
        "  entry 0x%X, image base 0x%X, section alignment 0x%X, file alignment 0x%X, "
        "headers %d, DLL characteristics 0x%X"
        % (
            image.entry_point,
            image.image_base,
            image.section_alignment,
            image.file_alignment,
            image.size_of_headers,
            image.dll_characteristics,
        )
    )
    for section in image.sections:
        print(
            "  %-8s rva 0x%05X  virtual %6d  file %6d  %s"
            % (
                cli.shown(section.name),
                section.virtual_address,
                section.virtual_size,
                section.raw_size,
                section.flags(),
            )
        )
    for index, (rva, size) in enumerate(image.directories):
        if size:
            print("  directory %-16s rva 0x%05X size %d" % (DIRECTORY_NAMES[index], rva, size))
    relocations = image.base_relocations()
    kinds = {}
    for kind, _ in relocations:
        kinds[kind] = kinds.get(kind, 0) + 1
    if relocations:
        print("  base relocations by type: %s" % kinds)


def main(argv):
    parser = argparse.ArgumentParser(description="Describes PE32+ images: headers, sections, directories.")
    parser.add_argument("images", nargs="+", metavar="IMAGE")
    status = 0
    for path in parser.parse_args(argv).images:
        try:
            describe(path)
        except (InputError, FormatError) as error:
            cli.complain("pe_image", error)
            status = 1
        except (ValueError, IndexError, struct.error) as error:
            cli.complain("pe_image", "%s: unreadable (%s)" % (path, error))
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(cli.run("pe_image", main, failure=1))
