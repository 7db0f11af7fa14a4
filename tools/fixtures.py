"""Fixtures for the tests of the tools: firmware volumes, files, flash
images and PE images made from nothing or from Debian's OVMF and the
build's driver files, and the ways to spoil them."""

import lzma
import os
import struct
import subprocess
import uuid

from tools import cli
from common.configurations import OVMF, PLAIN
from tools.builders import build_firmware as bf
from tools.formats import firmware_volume as fv
from tools.formats import pe_image as pe
from tools.formats import uefiextract_report as ux


FFS2_FILE_SYSTEM = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
SMALL_VOLUME = 0x4000


def volume_bytes(files, length=SMALL_VOLUME, polarity=True, file_system=FFS2_FILE_SYSTEM):
    """A volume holding (offset, file bytes) as placed, erased elsewhere."""
    erased = 0xFF if polarity else 0x00
    data = bytearray([erased]) * length
    data[:72] = (
        bytes(16)
        + file_system.bytes_le
        + struct.pack("<Q", length)
        + fv.FV_SIGNATURE
        + struct.pack("<IHHHBB", fv.FVB2_ERASE_POLARITY if polarity else 0, 72, 0, 0, 0, 2)
        + struct.pack("<IIII", length // 0x1000, 0x1000, 0, 0)
    )
    struct.pack_into("<H", data, 50, -fv.sum16(data[:72]) & 0xFFFF)
    for offset, file_data in files:
        data[offset : offset + len(file_data)] = file_data
    return bytes(data)


def packed(files, polarity=True, file_system=FFS2_FILE_SYSTEM, length=None):
    """A volume holding these files one after another."""
    placed = []
    offset = 72
    for data in files:
        placed.append((offset, data))
        offset = fv.align(offset + len(data), 8)
    return volume_bytes(placed, length or fv.align(offset, 0x1000), polarity, file_system)


REPO = cli.SOURCE_ROOT


BASE = str(PLAIN.code)
VARIABLE_STORE = str(PLAIN.vars_template)


IMAGES = os.path.join(REPO, "build", "uefi")


DRIVERS = {
    "SetupSyncDxe": uuid.UUID("01C638BE-A305-422F-A626-4593A3FCB67B"),
    "SetupSyncAltDxe": uuid.UUID("AD916F78-E2DF-412E-8329-956C75A69C4C"),
}


FILE_TYPE_DXE_CORE = 0x05


# What the builder does, told here independently of its code.
VARIABLES_FIRST = [
    (fv.DEPEX_PUSH, uuid.UUID("1E5668E2-8481-11D4-BCF1-0080C73C8881")),
    (fv.DEPEX_PUSH, uuid.UUID("6441F818-6362-4E44-B570-7DBA31DD2453")),
    (fv.DEPEX_AND, None),
]


# The same, as UEFIExtract shows an expression.
VARIABLES_FIRST_SHOWN = [
    "PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881",
    "PUSH 6441F818-6362-4E44-B570-7DBA31DD2453",
    "AND",
]


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def driver_path(name):
    return os.path.join(IMAGES, name + ".ffs")


def tool_module(name):
    """The module of a tool named by its file or stem: tools.GROUP.NAME."""
    stem = name[:-3] if name.endswith(".py") else name
    for group in ("builders", "checks", "formats"):
        if os.path.isfile(os.path.join(REPO, "tools", group, stem + ".py")):
            return "tools.%s.%s" % (group, stem)
    raise KeyError(name)


def run_tool(script, *args):
    return subprocess.run(
        cli.module_command(tool_module(script), *args), capture_output=True, text=True, env=cli.module_environment()
    )


def sections(ffs_data, header=fv.FFS_HEADER_SIZE):
    """(offset in file, kind, payload) of each section of a file."""
    body = ffs_data[header:]
    return [
        (header + offset, kind, body[offset + size_of_header : offset + size])
        for offset, size, size_of_header, kind in fv.sections_of(body)
    ]


def depex_of(ffs):
    payload = next(p for _, kind, p in sections(ffs.data, ffs.header_size) if kind == fv.SECTION_DXE_DEPEX)
    return fv.decode_depex(payload)


def volumes(image):
    """Every volume of an image, nested ones too, each checked by the
    reader as it is taken apart."""
    found = []
    fv.parse_flash_image(image, found)
    return found


def dxe_volume(image):
    return next(volume for volume in volumes(image) if volume.holds(FILE_TYPE_DXE_CORE))


def dxe_file_rows(rows):
    """Indices of the rows of the files in the volume that holds the DXE
    core, as UEFIExtract reports them, pad files left out."""
    core = next(i for i, row in enumerate(rows) if row.kind == "File" and row.subtype == "DXE core")
    depth = rows[core].depth
    volume = max(i for i in range(core) if rows[i].kind == "Volume" and rows[i].depth == depth - 1)
    return [
        i
        for i in ux.subtree(rows, volume)
        if rows[i].depth == depth and rows[i].kind == "File" and rows[i].subtype != "Pad"
    ]


def main_volume(image):
    return fv.Volume(image[: fv.top_volumes(image)[0][1]], "main")


def compressed_section(image):
    """The LZMA stream of the main volume's only file."""
    body = main_volume(image).files[0].body
    offset, size, header, kind = fv.sections_of(body)[0]
    whole = body[offset : offset + size]
    data_offset = struct.unpack_from("<H", whole, header + 16)[0]
    return whole[data_offset:]


class FastCompression:
    """Builds fixtures with the compressor's quickest setting."""

    def __enter__(self):
        self.saved = bf.LZMA_PRESET
        bf.LZMA_PRESET = 0

    def __exit__(self, *_):
        bf.LZMA_PRESET = self.saved


def with_dxe_volume_spoiled(base, spoil):
    """The base image with its DXE volume's bytes passed through spoil."""
    with FastCompression():
        return bf.edit_image(base, lambda volume: spoil(volume.laid_out(volume.files), volume))


def spoil_file_byte(name, offset_in_file, value):
    def spoil(data, volume):
        index = volume.find(name)
        at = volume.offsets[index] + offset_in_file
        return data[:at] + bytes((value(data[at]),)) + data[at + 1 :]

    return spoil


def patched(data, offset, value):
    return data[:offset] + bytes((value,)) + data[offset + 1 :]


def driver_like(
    name=uuid.UUID("11111111-2222-3333-4444-555555555555"), kind=fv.FILE_TYPE_DRIVER, image=None, with_pe32=True
):
    """A driver file around the real SetupSyncAltDxe image."""
    image = read(os.path.join(IMAGES, "SetupSyncAltDxe.efi")) if image is None else image
    parts = [fv.make_section(fv.SECTION_DXE_DEPEX, fv.encode_depex([(fv.DEPEX_TRUE, None), (fv.DEPEX_END, None)]))]
    if with_pe32:
        parts.append(fv.make_section(fv.SECTION_PE32, image))
    parts.append(fv.make_section(fv.SECTION_USER_INTERFACE, "Test\0".encode("utf-16-le")))
    return fv.make_file(name, kind, fv.join_sections(parts))


ALIGNED_4K = 0x28  # data alignment 4 KiB


ALIGNED_16 = 0x08  # data alignment 16 bytes


ALIGNED_NAME = uuid.UUID(int=0xA11)


VOLUME_TOP_FILE = uuid.UUID("1BA0062E-C779-4582-8566-336AE8F78F09")


FILE_TYPE_VOLUME_IMAGE = 0x0B


FILE_TYPE_RAW = 0x01


LZMA_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")


def small_volume(files):
    """A volume erased to 0xFF holding (offset, file bytes) as placed."""
    return volume_bytes(files)


def reset_volume():
    """The top of a flash: a pad file, then the volume top file ending the volume."""
    top = fv.make_file(VOLUME_TOP_FILE, FILE_TYPE_RAW, fv.make_section(fv.SECTION_RAW, b"\x90" * 20))
    pad = fv.make_file(bf.PAD_FILE_NAME, fv.FILE_TYPE_PAD, b"\xFF" * (0x1000 - 72 - len(top) - 24), 0)
    return volume_bytes([(72, pad), (72 + len(pad), top)], 0x1000)


def flash(*volumes):
    """A flash image of these volumes with the reset-vector volume on top."""
    return b"".join(volumes) + reset_volume()


def guided_lzma(content, dictionary=None):
    stream = lzma.compress(content, format=lzma.FORMAT_ALONE, preset=0)
    if dictionary is not None:
        stream = stream[:1] + struct.pack("<I", dictionary) + stream[5:]
    return fv.make_section(fv.SECTION_GUID_DEFINED, LZMA_GUID.bytes_le + struct.pack("<HH", 24, 1) + stream)


def compressed(volume, file_system=FFS2_FILE_SYSTEM, attributes=fv.FFS_ATTRIB_CHECKSUM, section=None):
    """A flash image whose main volume holds one file: the volume given,
    in a volume-image section inside an LZMA section."""
    section = section or guided_lzma(fv.make_section(fv.SECTION_FIRMWARE_VOLUME_IMAGE, volume))
    large = bool(attributes & fv.FFS_ATTRIB_LARGE_FILE)
    holder = fv.make_file(uuid.UUID(int=0xB0), FILE_TYPE_VOLUME_IMAGE, section, attributes, large_allowed=large)
    return flash(packed([holder], file_system=file_system))


def pe_stub(machine=fv.MACHINE_X64):
    """Just enough of a PE image to tell its machine."""
    return b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<H", machine) + bytes(18)


def core_file(machine=fv.MACHINE_X64, polarity=True):
    return fv.make_file(
        uuid.UUID(int=1),
        FILE_TYPE_DXE_CORE,
        fv.make_section(fv.SECTION_PE32, pe_stub(machine)),
        erase_polarity=polarity,
    )


def plain_file(name, kind, attributes=0, payload=b"core", polarity=True):
    if kind == FILE_TYPE_DXE_CORE:
        return core_file(polarity=polarity)
    return fv.make_file(name, kind, fv.make_section(fv.SECTION_RAW, payload), attributes, erase_polarity=polarity)


def metronome_like(image_size=64, attributes=fv.FFS_ATTRIB_CHECKSUM, polarity=True):
    depex = fv.encode_depex([(fv.DEPEX_PUSH, uuid.UUID(int=5)), (fv.DEPEX_END, None)])
    return fv.make_file(
        bf.METRONOME_FILE_GUID,
        fv.FILE_TYPE_DRIVER,
        fv.join_sections(
            [
                fv.make_section(fv.SECTION_DXE_DEPEX, depex),
                fv.make_section(fv.SECTION_PE32, (b"MZ" + bytes(image_size))[:image_size]),
            ]
        ),
        attributes,
        erase_polarity=polarity,
    )


def respoiled(volume, offset, form, value):
    """The volume with one header field changed, its header checksum made
    good again."""
    data = bytearray(volume)
    struct.pack_into(form, data, offset, value)
    struct.pack_into("<H", data, fv.FV_HEADER_CHECKSUM_OFFSET, 0)
    struct.pack_into("<H", data, fv.FV_HEADER_CHECKSUM_OFFSET, -fv.sum16(data[:72]) & 0xFFFF)
    return bytes(data)


IA32_BASE = str(OVMF / "OVMF32_CODE_4M.secboot.fd")


def bomb(stated):
    """An LZMA section whose stream unpacks to 1 MiB more than the tool
    takes; its header states that size or leaves it unknown."""
    content_size = fv.LZMA_MAX_CONTENT + (1 << 20)
    compressor = lzma.LZMACompressor(format=lzma.FORMAT_ALONE, preset=0)
    chunk = bytes(1 << 20)
    stream = b"".join(compressor.compress(chunk) for _ in range(content_size >> 20)) + compressor.flush()
    if stated:
        stream = stream[:5] + struct.pack("<Q", content_size) + stream[13:]
    return fv.make_section(fv.SECTION_GUID_DEFINED, LZMA_GUID.bytes_le + struct.pack("<HH", 24, 1) + stream)


def large_bit_at_end():
    """A volume whose last 24 bytes are a file header with the large-file
    bit, a pad file before it."""
    core = core_file()
    pad_at = fv.align(72 + len(core), 8)
    end = SMALL_VOLUME - fv.FFS_HEADER_SIZE
    pad = fv.make_file(bf.PAD_FILE_NAME, fv.FILE_TYPE_PAD, b"\xFF" * (end - pad_at - fv.FFS_HEADER_SIZE), 0)
    header = bytearray(plain_file(uuid.UUID(int=9), FILE_TYPE_RAW)[: fv.FFS_HEADER_SIZE])
    header[19] |= fv.FFS_ATTRIB_LARGE_FILE
    return volume_bytes([(72, core), (pad_at, pad), (end, bytes(header))])


def nested(volume, depth):
    """volume inside depth volume-image files, each in a volume of its own."""
    for level in range(depth):
        holder = fv.make_file(
            uuid.UUID(int=0xC000 + level),
            FILE_TYPE_VOLUME_IMAGE,
            fv.make_section(fv.SECTION_FIRMWARE_VOLUME_IMAGE, volume),
        )
        last = level == depth - 1
        volume = packed([holder], length=fv.align(72 + len(holder), 0x1000 if last else 8))
    return volume


def spread_headers(image):
    """The image as lld-link lays it out: 64 bytes more between the DOS and
    the PE header, every section's file data moved up to make room."""
    data = bytearray(image.data)
    table = image.section_table
    for index, section in enumerate(image.sections):
        if section.raw_size:
            struct.pack_into("<I", data, table + 40 * index + 20, section.raw_pointer + 64)
    struct.pack_into(
        "<I", data, image.optional_offset + pe.optional_field_offset("size_of_headers"), image.size_of_headers + 64
    )
    head = bytes(data[: pe.DOS_HEADER_SIZE])
    head = head[: pe.E_LFANEW] + struct.pack("<I", image.pe_offset + 64)
    body = bytes(data[image.pe_offset : image.size_of_headers])
    return head + bytes(64) + body + bytes(data[image.size_of_headers :])


def pe_fields(image):
    """Offsets of the PE/COFF fields the hostile images change."""
    pe_offset = struct.unpack_from("<I", image, pe.E_LFANEW)[0]
    coff = pe_offset + 4
    optional = coff + 20
    table = optional + struct.unpack_from("<H", image, coff + 16)[0]
    return {
        "pe": pe_offset,
        "coff": coff,
        "sections": coff + 2,
        "optional size": coff + 16,
        "optional": optional,
        "entry": optional + pe.optional_field_offset("entry_point"),
        "image size": optional + pe.optional_field_offset("size_of_image"),
        "headers size": optional + pe.optional_field_offset("size_of_headers"),
        "subsystem": optional + pe.optional_field_offset("subsystem"),
        "table": table,
        "text raw size": table + 16,
        "text raw pointer": table + 20,
        "text flags": table + 36,
    }


def with_field(image, field, value, form):
    at = pe_fields(image)[field]
    return image[:at] + struct.pack(form, value) + image[at + struct.calcsize(form) :]


def hostile_images():
    """(label, image bytes, what the refusal says) of PE images no DXE core
    can load, made from the real driver image."""
    good = read(os.path.join(IMAGES, "SetupSyncAltDxe.efi"))
    at = pe_fields(good)
    code_flags = struct.unpack_from("<I", good, at["text flags"])[0]
    headers = struct.unpack_from("<I", good, at["headers size"])[0]
    return [
        ("DOS signature only", good[:2], "no DOS header"),
        ("cut in the DOS header", good[:0x3E], "no DOS header"),
        ("cut after the PE signature", good[: at["pe"] + 4], "cut short"),
        ("cut in the COFF header", good[: at["coff"] + 10], "cut short"),
        ("cut in the optional header", good[: at["optional"] + 40], "cut short"),
        ("cut in the section table", good[: at["table"] + 20], "runs past the end of the file"),
        (
            "cut before the section data",
            good[: at["table"] + 80],
            "headers of 0x%X bytes are longer than the file" % headers,
        ),
        ("72-byte stub", pe_stub()[:72], "cut short"),
        ("88-byte stub", pe_stub(), "cut short"),
        ("headers only", good[:headers], "beyond the end of the file"),
        ("no sections", with_field(good, "sections", 0, "<H"), "header-only stub"),
        (
            "raw data far past the end",
            with_field(good, "text raw pointer", 0x7FFFFFF0, "<I"),
            "beyond the end of the file",
        ),
        ("SizeOfImage smaller than the sections", with_field(good, "image size", 0x1000, "<I"), "beyond SizeOfImage"),
        ("SizeOfImage of 4 GiB", with_field(good, "image size", 0xFFFFFFFF, "<I"), "SizeOfImage 0xFFFFFFFF"),
        ("EFI application", with_field(good, "subsystem", 10, "<H"), "subsystem 10"),
        ("console program", with_field(good, "subsystem", 3, "<H"), "subsystem 3"),
        (
            "section table beyond the file",
            with_field(good, "optional size", 0xF000, "<H"),
            "runs past the end of the file",
        ),
        ("section table beyond the headers", with_field(good, "optional size", 0x1E0, "<H"), "section table ends"),
        ("65535 sections", with_field(good, "sections", 0xFFFF, "<H"), "65535 entries"),
        ("headers longer than the file", with_field(good, "headers size", 0x100000, "<I"), "headers of 0x100000"),
        ("no code section", with_field(good, "text flags", code_flags & ~0x20000020, "<I"), "header-only stub"),
        ("entry point outside the code", with_field(good, "entry", 0x2010, "<I"), "entry point 0x2010"),
    ]


def depex_file(depex_bytes, name=uuid.UUID(int=0xDE)):
    """A driver file around the real image with this dependency section."""
    return fv.make_file(
        name,
        fv.FILE_TYPE_DRIVER,
        fv.join_sections(
            [
                fv.make_section(fv.SECTION_DXE_DEPEX, depex_bytes),
                fv.make_section(fv.SECTION_PE32, read(os.path.join(IMAGES, "SetupSyncAltDxe.efi"))),
            ]
        ),
    )


G = uuid.UUID("0000ABCD-0000-0000-0000-000000000002")


PUSH, BEFORE, AFTER = b"\x02" + G.bytes_le, b"\x00" + G.bytes_le, b"\x01" + G.bytes_le


AND, OR, NOT, TRUE, FALSE, END, SOR = b"\x03", b"\x04", b"\x05", b"\x06", b"\x07", b"\x08", b"\x09"


# (expression bytes, what the refusal says, or None for a sound one)
DEPEX_FORMS = [
    (TRUE + END, None),
    (BEFORE + END, None),
    (AFTER + END, None),
    (SOR + PUSH + END, None),
    (PUSH + PUSH + AND + NOT + END, None),
    (SOR + TRUE + FALSE + OR + END, None),
    (END, "leaves 0 values"),
    (PUSH + PUSH + END, "leaves 2 values"),
    (AND + END, "AND at 0 finds 0 values"),
    (PUSH + OR + END, "OR at 1 finds 1 values"),
    (NOT + END, "NOT at 0 finds 0 values"),
    (SOR + END, "leaves 0 values"),
    (PUSH + SOR + END, "SOR after the start"),
    (SOR + BEFORE + END, "BEFORE or AFTER that is not the whole"),
    (BEFORE + TRUE + AND + END, "BEFORE or AFTER that is not the whole"),
    (TRUE + AFTER + END, "BEFORE or AFTER that is not the whole"),
    (TRUE + END + END, "1 bytes after END"),
    (TRUE + END + TRUE, "1 bytes after END"),
    (PUSH[:9], "PUSH at 0 cut short"),
    (TRUE, "without END"),
    (b"", "without END"),
    (b"\x0A" + END, "unknown dependency opcode 0x0A"),
]
