#!/usr/bin/env python3
"""Adds driver files to the DXE volume of a firmware image.

    build_firmware.py --base BASE.fd --out OUT.fd [--metronome-waits-for-variables] FILE.ffs...

The DXE volume is the volume that holds the DXE core, found wherever it is
nested: inside volume-image sections and LZMA-compressed GUID-defined
sections. The files go after its last file; the volume keeps its length
(the early firmware copies it by size). Everything that encloses it is
rebuilt: the compressed section (re-compressed with the original stream's
properties, its header holding the real uncompressed size), the sections,
files and volumes around it with their sizes and checksums.

--metronome-waits-for-variables makes the Metronome driver's file (the
file --metronome-file names) also wait for the variable and variable-write
architectural protocols, so that variables can be read and written when
the Metronome architectural protocol is installed.

Every volume and file of the input is checked first; on any fault one line
goes to stderr, the exit status is 1 and no output file is left behind.
"""
import argparse
import lzma
import os
import struct
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import firmware_volume as fv  # noqa: E402
from make_ffs import write_atomically  # noqa: E402

METRONOME_FILE_GUID = uuid.UUID("C8339973-A563-4561-B858-D8476F9DEFC4")
VARIABLE_ARCH_PROTOCOL_GUID = uuid.UUID("1E5668E2-8481-11D4-BCF1-0080C73C8881")
VARIABLE_WRITE_ARCH_PROTOCOL_GUID = uuid.UUID("6441F818-6362-4E44-B570-7DBA31DD2453")
FILE_TYPE_DXE_CORE = 0x05
# Volumes that hold FFS files; any other (a variable store) is left alone.
FFS_FILE_SYSTEMS = (uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3"), uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"))

FV_HEADER_MIN_SIZE = 56
FV_SCAN_STEP = 0x1000
LZMA_HEADER_SIZE = 13
LZMA_SIZE_OFFSET = 5
GUIDED_HEADER_FIELDS = 20  # definition GUID, data offset, attributes
# The compressor's effort; the stream's own header gives the rest.
LZMA_PRESET = 9


class BuildError(Exception):
    pass


class File:
    """One FFS file of a volume, as its exact bytes."""

    def __init__(self, data, erase_polarity=True):
        self.data = bytes(data)
        self.name = fv.guid_at(self.data, 0)
        self.kind = self.data[18]
        self.attributes = self.data[19]
        self.state = self.data[23] ^ (0xFF if erase_polarity else 0x00)
        self.header_size = fv.FFS_LARGE_HEADER_SIZE if self.attributes & fv.FFS_ATTRIB_LARGE_FILE \
            else fv.FFS_HEADER_SIZE
        self.erase_polarity = erase_polarity

    @property
    def body(self):
        return self.data[self.header_size:]

    @property
    def live(self):
        """Written and not deleted: a file the firmware sees."""
        return (self.state & fv.FFS_STATE_DATA_VALID) and not (
            self.state & (fv.FFS_STATE_DELETED | fv.FFS_STATE_MARKED_FOR_UPDATE))

    def with_body(self, body):
        return File(fv.make_file(self.name, self.kind, body, self.attributes, self.erase_polarity),
                    self.erase_polarity)


class Volume:
    """A firmware volume taken apart into its header and files; every
    checksum is verified on the way in."""

    def __init__(self, data, where):
        data = bytes(data)
        self.where = where
        if len(data) < FV_HEADER_MIN_SIZE or data[40:44] != fv.FV_SIGNATURE:
            raise BuildError("%s: not a firmware volume" % where)
        length, _, attributes, header_length, _, ext_offset = struct.unpack_from("<Q4sIHHH", data, 32)
        if length != len(data) or header_length < FV_HEADER_MIN_SIZE or header_length > length:
            raise BuildError("%s: volume length 0x%x or header length %d does not fit its 0x%x bytes" % (
                where, length, header_length, len(data)))
        if fv.sum16(data[:header_length]):
            raise BuildError("%s: corrupt volume header checksum 0x%04X" % (
                where, struct.unpack_from("<H", data, fv.FV_HEADER_CHECKSUM_OFFSET)[0]))
        self.length = length
        self.erase_polarity = bool(attributes & fv.FVB2_ERASE_POLARITY)
        self.erased = 0xFF if self.erase_polarity else 0x00
        first = header_length
        if ext_offset:
            if ext_offset + 20 > length:
                raise BuildError("%s: extended header beyond the volume" % where)
            first = ext_offset + struct.unpack_from("<I", data, ext_offset + 16)[0]
        first = fv.align(first, fv.FFS_FILE_ALIGNMENT)
        self.header = data[:first]
        self.files = []
        self.offsets = []
        self.free = length
        if fv.guid_at(data, 16) not in FFS_FILE_SYSTEMS:
            self.header = data
            return
        offset = first
        while offset + fv.FFS_HEADER_SIZE <= length:
            if data[offset:offset + fv.FFS_HEADER_SIZE] == bytes([self.erased]) * fv.FFS_HEADER_SIZE:
                break
            size = self.file_size(data, offset)
            if size < fv.FFS_HEADER_SIZE or offset + size > length:
                raise BuildError("%s: file %s at 0x%x overruns the volume" % (
                    where, fv.guid_at(data, offset), offset))
            ffs = File(data[offset:offset + size], self.erase_polarity)
            if ffs.state & fv.FFS_STATE_HEADER_VALID:
                problems = [p for p in fv.file_problems(ffs.data, self.erase_polarity)
                            if not p.startswith("state") or ffs.live]
                if problems:
                    raise BuildError("%s: file %s: corrupt: %s" % (where, ffs.name, problems[0]))
            self.files.append(ffs)
            self.offsets.append(offset)
            offset = fv.align(offset + size, fv.FFS_FILE_ALIGNMENT)
        self.free = min(offset, length)
        if data[self.free:] != bytes([self.erased]) * (length - self.free):
            raise BuildError("%s: bytes after the last file at 0x%x are not erased" % (where, self.free))

    @staticmethod
    def file_size(data, offset):
        if data[offset + 19] & fv.FFS_ATTRIB_LARGE_FILE:
            return struct.unpack_from("<Q", data, offset + 24)[0]
        return int.from_bytes(data[offset + 20:offset + 23], "little")

    def find(self, name):
        return next((index for index, ffs in enumerate(self.files) if ffs.live and ffs.name == name), None)

    def holds(self, kind):
        return any(ffs.live and ffs.kind == kind for ffs in self.files)

    def laid_out(self, files):
        """The volume's bytes with these files, one after another from the
        first file's place, and erased bytes to its end."""
        if len(self.header) == self.length:
            raise BuildError("%s: not a volume of FFS files" % self.where)
        out = bytearray(self.header)
        for index, ffs in enumerate(files):
            offset = fv.align(len(out), fv.FFS_FILE_ALIGNMENT)
            moved = index >= len(self.offsets) or offset != self.offsets[index]
            if moved and ffs.attributes & fv.FFS_ATTRIB_FIXED:
                raise BuildError("%s: file %s has a fixed place and would move" % (self.where, ffs.name))
            alignment = fv.data_alignment(ffs.attributes)
            if moved and (offset + ffs.header_size) % alignment:
                raise BuildError("%s: file %s needs its data aligned to %d bytes; moving it is not supported" % (
                    self.where, ffs.name, alignment))
            out += bytes([self.erased]) * (offset - len(out))
            out += ffs.data
        if len(out) > self.length:
            raise BuildError("%s: no room: the files need %d bytes more than the volume's 0x%x" % (
                self.where, len(out) - self.length, self.length))
        out += bytes([self.erased]) * (self.length - len(out))
        return bytes(out)


def sections_of(body, where):
    """(offset, size, header size, kind) of each section of a file body or
    of an opened section's content."""
    found = []
    offset = 0
    while offset + fv.SECTION_HEADER_SIZE <= len(body):
        size = int.from_bytes(body[offset:offset + 3], "little")
        header = fv.SECTION_HEADER_SIZE
        if size == fv.SECTION_MAX_SIZE:
            if offset + fv.SECTION_LARGE_HEADER_SIZE > len(body):
                raise BuildError("%s: section at 0x%x cut short" % (where, offset))
            size = struct.unpack_from("<I", body, offset + 4)[0]
            header = fv.SECTION_LARGE_HEADER_SIZE
        if size < header or offset + size > len(body):
            raise BuildError("%s: section at 0x%x overruns its container (size 0x%x)" % (where, offset, size))
        found.append((offset, size, header, body[offset + 3]))
        offset = fv.align(offset + size, fv.FFS_SECTION_ALIGNMENT)
    return found


def replace_section(body, sections, index, replacement):
    """The body with one section replaced; the sections after it move to
    the next 4-byte boundaries."""
    offset = sections[index][0]
    parts = [replacement] + [body[o:o + s] for o, s, _, _ in sections[index + 1:]]
    return bytes(body[:offset]) + fv.join_sections(parts)


def lzma_unpack(stream, where):
    if len(stream) < LZMA_HEADER_SIZE:
        raise BuildError("%s: LZMA stream shorter than its header" % where)
    try:
        content = lzma.decompress(stream, format=lzma.FORMAT_ALONE)
    except lzma.LZMAError as error:
        raise BuildError("%s: corrupt LZMA stream: %s" % (where, error))
    stated = struct.unpack_from("<Q", stream, LZMA_SIZE_OFFSET)[0]
    if stated not in (len(content), 0xFFFFFFFFFFFFFFFF):
        raise BuildError("%s: LZMA header gives %d bytes, the stream holds %d" % (where, stated, len(content)))
    return content


def lzma_pack(content, like):
    """content compressed with the properties of the stream like, with the
    real uncompressed size in the header: the firmware's decompressor does
    not take the unknown-size form."""
    properties = like[0]
    literal_context, properties = properties % 9, properties // 9
    literal_position, position_bits = properties % 5, properties // 5
    dictionary = struct.unpack_from("<I", like, 1)[0]
    stream = lzma.compress(content, format=lzma.FORMAT_ALONE, filters=[{
        "id": lzma.FILTER_LZMA1, "preset": LZMA_PRESET, "dict_size": dictionary,
        "lc": literal_context, "lp": literal_position, "pb": position_bits}])
    return stream[:LZMA_SIZE_OFFSET] + struct.pack("<Q", len(content)) + stream[LZMA_HEADER_SIZE:]


def guided_section(whole, header, data):
    """A GUID-defined section like whole, around new data."""
    definition = whole[header:header + 16]
    data_offset, attributes = struct.unpack_from("<HH", whole, header + 16)
    extra = whole[header + GUIDED_HEADER_FIELDS:data_offset]
    fields_size = GUIDED_HEADER_FIELDS + len(extra)
    common = fv.SECTION_HEADER_SIZE
    if common + fields_size + len(data) >= fv.SECTION_MAX_SIZE:
        common = fv.SECTION_LARGE_HEADER_SIZE
    fields = definition + struct.pack("<HH", common + fields_size, attributes) + extra
    return fv.make_section(fv.SECTION_GUID_DEFINED, fields + data)


def open_guided(whole, header, where):
    """The content of a GUID-defined section, or None for one this tool
    does not open."""
    definition = fv.guid_at(whole, header)
    data_offset = struct.unpack_from("<H", whole, header + 16)[0]
    if data_offset < header + GUIDED_HEADER_FIELDS or data_offset > len(whole):
        raise BuildError("%s: GUID-defined section's data offset %d is outside it" % (where, data_offset))
    if definition != fv.LZMA_SECTION_GUID:
        return None
    return lzma_unpack(whole[data_offset:], where)


def edit_sections(body, edit, where):
    """The body with the DXE volume inside it edited, or None when it holds
    no DXE volume."""
    sections = sections_of(body, where)
    for index, (offset, size, header, kind) in enumerate(sections):
        whole = body[offset:offset + size]
        replacement = None
        if kind == fv.SECTION_FIRMWARE_VOLUME_IMAGE:
            volume = edit_volume(whole[header:], edit, where + " > volume")
            if volume is not None:
                replacement = fv.make_section(kind, volume)
        elif kind == fv.SECTION_GUID_DEFINED:
            content = open_guided(whole, header, where)
            inner = None if content is None else edit_sections(content, edit, where + " > LZMA")
            if inner is not None:
                data_offset = struct.unpack_from("<H", whole, header + 16)[0]
                replacement = guided_section(whole, header, lzma_pack(inner, whole[data_offset:]))
        if replacement is not None:
            return replace_section(body, sections, index, replacement)
    return None


def edit_volume(data, edit, where):
    volume = Volume(data, where)
    if volume.holds(FILE_TYPE_DXE_CORE):
        return edit(volume)
    for index, ffs in enumerate(volume.files):
        if not ffs.live or ffs.kind == fv.FILE_TYPE_PAD:
            continue
        body = edit_sections(ffs.body, edit, "%s > file %s" % (where, ffs.name))
        if body is not None:
            files = list(volume.files)
            files[index] = ffs.with_body(body)
            return volume.laid_out(files)
    return None


def top_volumes(image):
    """(offset, length) of each volume of a flash image."""
    found = []
    offset = 0
    while offset + FV_HEADER_MIN_SIZE <= len(image):
        if image[offset + 40:offset + 44] == fv.FV_SIGNATURE:
            length = struct.unpack_from("<Q", image, offset + 32)[0]
            if length < FV_HEADER_MIN_SIZE or offset + length > len(image):
                raise BuildError("volume at 0x%x: length 0x%x beyond the image" % (offset, length))
            found.append((offset, length))
            offset += fv.align(length, FV_SCAN_STEP)
        else:
            offset += FV_SCAN_STEP
    return found


def edit_image(image, edit):
    """The image with its DXE volume edited; every top-level volume is
    checked on the way."""
    volumes = top_volumes(image)
    if not volumes:
        raise BuildError("not a firmware image: no firmware volume in it")
    result = None
    for offset, length in volumes:
        where = "volume at 0x%x" % offset
        if result is None:
            edited = edit_volume(image[offset:offset + length], edit, where)
            if edited is not None:
                result = image[:offset] + edited + image[offset + length:]
                continue
        Volume(image[offset:offset + length], where)
    if result is None:
        raise BuildError("no DXE volume found (no volume holds a DXE core file)")
    return result


def driver_file(data, path):
    """A driver file as given, or BuildError naming what makes it not one."""
    problems = fv.file_problems(data)
    if problems:
        raise BuildError("%s: not a driver file: %s" % (path, problems[0]))
    ffs = File(data)
    if ffs.kind != fv.FILE_TYPE_DRIVER:
        raise BuildError("%s: not a driver file: type 0x%02X, not DRIVER (0x%02X)" % (
            path, ffs.kind, fv.FILE_TYPE_DRIVER))
    kinds = [kind for _, _, _, kind in sections_of(ffs.body, path)]
    if fv.SECTION_PE32 not in kinds:
        raise BuildError("%s: not a driver file: no PE32 section" % path)
    return ffs


def waits_for_variables(ffs, where):
    """The Metronome file with its dependency expression also requiring both
    variable architectural protocols."""
    body = ffs.body
    sections = sections_of(body, where)
    index = next((i for i, section in enumerate(sections) if section[3] == fv.SECTION_DXE_DEPEX), None)
    if index is None:
        raise BuildError("%s: the Metronome file has no DXE_DEPEX section" % where)
    offset, size, header, _ = sections[index]
    try:
        operations = fv.decode_depex(body[offset + header:offset + size])
    except fv.FormatError as error:
        raise BuildError("%s: the Metronome file's dependency expression: %s" % (where, error))
    if any(opcode in (fv.DEPEX_BEFORE, fv.DEPEX_AFTER) for opcode, _ in operations):
        raise BuildError("%s: the Metronome file is ordered by BEFORE/AFTER; it cannot also wait" % where)
    lead = [operation for operation in operations[:1] if operation[0] == fv.DEPEX_SOR]
    existing = operations[len(lead):-1]
    wanted = [(fv.DEPEX_PUSH, VARIABLE_ARCH_PROTOCOL_GUID), (fv.DEPEX_PUSH, VARIABLE_WRITE_ARCH_PROTOCOL_GUID),
              (fv.DEPEX_AND, None)]
    if existing[:3] == wanted:
        return ffs
    rewritten = lead + wanted + existing + ([(fv.DEPEX_AND, None)] if existing else []) + [(fv.DEPEX_END, None)]
    section = fv.make_section(fv.SECTION_DXE_DEPEX, fv.encode_depex(rewritten))
    return ffs.with_body(replace_section(body, sections, index, section))


def build(base, drivers, metronome=None):
    """The base image with the driver files appended to its DXE volume;
    metronome, when given, is the file GUID whose depex must also wait for
    the variable services."""
    names = [ffs.name for ffs in drivers]
    for name in names:
        if names.count(name) > 1:
            raise BuildError("file GUID %s given twice" % name)

    def add(volume):
        for ffs in drivers:
            if volume.find(ffs.name) is not None:
                raise BuildError("file GUID %s is already in the DXE volume" % ffs.name)
        files = list(volume.files)
        if metronome is not None:
            index = volume.find(metronome)
            if index is None:
                raise BuildError("no Metronome file %s in the DXE volume" % metronome)
            files[index] = waits_for_variables(files[index], "%s > file %s" % (volume.where, metronome))
        return volume.laid_out(files + [File(ffs.data, volume.erase_polarity) for ffs in drivers])

    return edit_image(base, add)


class _Found(Exception):
    def __init__(self, volume):
        super().__init__()
        self.volume = volume


def dxe_volume(image):
    """The DXE volume of an image, every volume on the way checked."""
    def stop(volume):
        raise _Found(volume)

    try:
        edit_image(image, stop)
    except _Found as found:
        return found.volume
    raise BuildError("no DXE volume found")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", required=True, help="the firmware image to start from")
    parser.add_argument("--out", required=True, help="the firmware image to write")
    parser.add_argument("--metronome-waits-for-variables", action="store_true",
                        help="the Metronome file's depex also requires the variable architectural protocols")
    parser.add_argument("--metronome-file", default=str(METRONOME_FILE_GUID),
                        help="file GUID of the Metronome driver (default: OVMF's, %(default)s)")
    parser.add_argument("files", nargs="+", metavar="FILE.ffs", help="driver files to add")
    args = parser.parse_args(argv)
    inputs = {os.path.realpath(path) for path in [args.base] + args.files}
    if os.path.realpath(args.out) in inputs:
        print("build_firmware: the output %s is one of the inputs" % args.out, file=sys.stderr)
        return 1
    try:
        metronome = fv.parse_guid(args.metronome_file) if args.metronome_waits_for_variables else None
        drivers = []
        for path in args.files:
            with open(path, "rb") as handle:
                drivers.append(driver_file(handle.read(), path))
        with open(args.base, "rb") as handle:
            base = handle.read()
        try:
            image = build(base, drivers, metronome)
        except BuildError as error:
            raise BuildError("%s: %s" % (args.base, error))
        write_atomically(args.out, image)
    except (BuildError, OSError, ValueError) as error:
        print("build_firmware: %s" % error, file=sys.stderr)
        # A failed build leaves no image behind, not even an older one
        # that would pass for its result.
        if os.path.isfile(args.out):
            os.unlink(args.out)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
