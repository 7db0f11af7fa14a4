#!/usr/bin/env python3
"""Reader of PI firmware volumes, their FFS files and file sections.

Enough of the format to find the driver images inside a firmware volume
such as OVMF's: nested volumes, LZMA-compressed GUID-defined sections and
uncompressed compression sections are opened; anything else is reported.

    firmware_volume.py FV_FILE [--drivers]
"""
import argparse
import lzma
import struct
import sys
import uuid

FV_SIGNATURE = b"_FVH"
FVB2_ERASE_POLARITY = 0x00000800

FFS_ATTRIB_LARGE_FILE = 0x01
FFS_STATE_HEADER_VALID = 0x02
FFS_STATE_DATA_VALID = 0x04
FFS_STATE_MARKED_FOR_UPDATE = 0x08
FFS_STATE_DELETED = 0x10

FILE_TYPES = {
    0x01: "RAW", 0x02: "FREEFORM", 0x03: "SECURITY_CORE", 0x04: "PEI_CORE",
    0x05: "DXE_CORE", 0x06: "PEIM", 0x07: "DRIVER", 0x08: "COMBINED_PEIM_DRIVER",
    0x09: "APPLICATION", 0x0A: "MM", 0x0B: "FIRMWARE_VOLUME_IMAGE",
    0x0C: "COMBINED_MM_DXE", 0x0D: "MM_CORE", 0x0E: "MM_STANDALONE",
    0x0F: "MM_CORE_STANDALONE", 0xF0: "FFS_PAD",
}
FILE_TYPE_DRIVER = 0x07
FILE_TYPE_PAD = 0xF0

SECTION_COMPRESSION = 0x01
SECTION_GUID_DEFINED = 0x02
SECTION_DISPOSABLE = 0x03
SECTION_PE32 = 0x10
SECTION_PIC = 0x11
SECTION_TE = 0x12
SECTION_DXE_DEPEX = 0x13
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
SECTION_RAW = 0x19

GUIDED_PROCESSING_REQUIRED = 0x01
LZMA_SECTION_GUID = uuid.UUID("ee4e5898-3914-4259-9d6e-dc7bd79403cf")


class FormatError(Exception):
    pass


def guid_at(data, offset):
    return uuid.UUID(bytes_le=bytes(data[offset:offset + 16]))


def align(value, to):
    return (value + to - 1) & ~(to - 1)


class Section:
    def __init__(self, kind, payload, children=(), note=""):
        self.kind = kind
        self.payload = payload
        self.children = list(children)
        self.note = note

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()


class FfsFile:
    def __init__(self, name, kind, body, volume_depth):
        self.name = name
        self.kind = kind
        self.body = body
        self.depth = volume_depth
        self.sections = []

    def all_sections(self):
        for section in self.sections:
            yield from section.walk()

    def first(self, kind):
        for section in self.all_sections():
            if section.kind == kind:
                return section
        return None

    @property
    def ui_name(self):
        section = self.first(SECTION_USER_INTERFACE)
        if section is None:
            return None
        return section.payload.decode("utf-16-le").split("\0", 1)[0]

    @property
    def image(self):
        """The driver's executable image: a PE32 section, else a TE one."""
        section = self.first(SECTION_PE32) or self.first(SECTION_TE)
        return None if section is None else section.payload

    @property
    def type_name(self):
        return FILE_TYPES.get(self.kind, "0x%02X" % self.kind)


def parse_sections(data, depth):
    sections = []
    offset = 0
    while offset + 4 <= len(data):
        size = int.from_bytes(data[offset:offset + 3], "little")
        kind = data[offset + 3]
        header = 4
        if size == 0xFFFFFF:
            size = struct.unpack_from("<I", data, offset + 4)[0]
            header = 8
        if size < header or offset + size > len(data):
            raise FormatError("section at 0x%x overruns its file (size 0x%x)" % (offset, size))
        body = bytes(data[offset + header:offset + size])
        sections.append(open_section(kind, body, data[offset:offset + size], header, depth))
        offset = align(offset + size, 4)
    return sections


def open_section(kind, body, whole, header, depth):
    if kind == SECTION_GUID_DEFINED:
        definition = guid_at(body, 0)
        data_offset, attributes = struct.unpack_from("<HH", body, 16)
        content = bytes(whole[data_offset:])
        if definition == LZMA_SECTION_GUID:
            content = lzma.decompress(content, format=lzma.FORMAT_ALONE)
            return Section(kind, content, parse_sections(content, depth), "LZMA")
        if attributes & GUIDED_PROCESSING_REQUIRED:
            return Section(kind, content, (), "unopened %s" % definition)
        return Section(kind, content, parse_sections(content, depth), str(definition))
    if kind == SECTION_COMPRESSION:
        length, method = struct.unpack_from("<IB", body, 0)
        content = body[5:]
        if method != 0:
            return Section(kind, content, (), "unopened compression type %d" % method)
        return Section(kind, content, parse_sections(content[:length], depth))
    if kind == SECTION_DISPOSABLE:
        return Section(kind, body, parse_sections(body, depth))
    if kind == SECTION_FIRMWARE_VOLUME_IMAGE:
        return Section(kind, body, [], "volume")
    return Section(kind, body)


def parse_volume(data, depth=0):
    """Every FFS file of the volume at the start of data and of the volumes
    nested in it, depth first."""
    if len(data) < 56 or bytes(data[40:44]) != FV_SIGNATURE:
        raise FormatError("no firmware volume signature")
    length, _, attributes, header_length, _, ext_offset = struct.unpack_from("<Q4sIHHH", data, 32)
    if length > len(data):
        raise FormatError("volume length 0x%x beyond the data (0x%x)" % (length, len(data)))
    erased = 0xFF if attributes & FVB2_ERASE_POLARITY else 0x00
    offset = header_length
    if ext_offset:
        ext_size = struct.unpack_from("<I", data, ext_offset + 16)[0]
        offset = ext_offset + ext_size
    offset = align(offset, 8)
    files = []
    while offset + 24 <= length:
        head = bytes(data[offset:offset + 24])
        if head == bytes([erased]) * 24:
            break
        name = guid_at(data, offset)
        kind, file_attributes = data[offset + 18], data[offset + 19]
        size = int.from_bytes(data[offset + 20:offset + 23], "little")
        state = data[offset + 23] ^ erased
        header = 24
        if file_attributes & FFS_ATTRIB_LARGE_FILE:
            size = struct.unpack_from("<Q", data, offset + 24)[0]
            header = 32
        if size < header or offset + size > length:
            raise FormatError("file %s at 0x%x overruns the volume" % (name, offset))
        valid = (state & FFS_STATE_DATA_VALID) and not (
            state & (FFS_STATE_DELETED | FFS_STATE_MARKED_FOR_UPDATE))
        if valid and kind != FILE_TYPE_PAD:
            ffs = FfsFile(name, kind, bytes(data[offset + header:offset + size]), depth)
            ffs.sections = parse_sections(ffs.body, depth)
            files.append(ffs)
            for section in ffs.all_sections():
                if section.kind == SECTION_FIRMWARE_VOLUME_IMAGE:
                    files.extend(parse_volume(section.payload, depth + 1))
        offset = align(offset + size, 8)
    return files


def parse_flash_image(data):
    """Every file of every top-level volume found in a flash image."""
    files = []
    offset = 0
    while offset + 56 <= len(data):
        if bytes(data[offset + 40:offset + 44]) == FV_SIGNATURE:
            length = struct.unpack_from("<Q", data, offset + 32)[0]
            files.extend(parse_volume(memoryview(data)[offset:offset + length]))
            offset += align(max(length, 0x1000), 0x1000)
        else:
            offset += 0x1000
    return files


def drivers(files):
    """DXE drivers that carry an executable image: (name, guid, image)."""
    found = []
    for ffs in files:
        if ffs.kind == FILE_TYPE_DRIVER and ffs.image is not None:
            found.append((ffs.ui_name or str(ffs.name), ffs.name, ffs.image))
    return found


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("flash")
    parser.add_argument("--drivers", action="store_true", help="DXE drivers by image size only")
    args = parser.parse_args(argv)
    with open(args.flash, "rb") as handle:
        files = parse_flash_image(handle.read())
    if args.drivers:
        for name, guid, image in sorted(drivers(files), key=lambda entry: len(entry[2])):
            print("%7d  %-36s  %s" % (len(image), guid, name))
        return 0
    for ffs in files:
        image = ffs.image
        print("%s%-22s %s %s%s" % ("  " * ffs.depth, ffs.type_name, ffs.name, ffs.ui_name or "",
                                   "" if image is None else "  image %d bytes" % len(image)))
        for section in ffs.all_sections():
            if section.note.startswith("unopened"):
                print("%s  (%s)" % ("  " * ffs.depth, section.note))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
