"""Adds driver files to the DXE volume of a firmware image.

    python3 -m tools.builders.build_firmware --base BASE.fd --out OUT.fd [--metronome-waits-for-variables] FILE.ffs...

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

Every volume and file of the input is checked first, and the image's
layout is kept: its volumes end to end, the reset-vector volume last, each
at the same offset and length. Drivers must be for the DXE core's machine;
no file that runs in place from flash (outside a compressed section) may
move. Inputs must be regular files (links are followed, a device or FIFO
at their end refused), a base of at most 128 MiB, driver files of at most
16 MiB, each driver's image one a DXE core can load and start, and each
dependency expression one the PI evaluator brings to one answer; the
output may not be an input. On any fault one line goes to stderr, the exit status is 1 and no
output file is left behind (an older one at --out is removed first). When
no volume holds a file the drivers are ordered BEFORE or AFTER, one
warning line goes to stderr and the exit status is 0.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.builders.build_firmware")

import argparse
import lzma
import struct
import sys
import uuid

from tools import cli
from tools.formats import firmware_volume as fv
from tools.formats import pe_image as pe
from tools.regular_file import (
    InputError,
    read_regular_file,
    refuse_outputs_among_inputs,
    remove_stale,
    write_atomically,
)

METRONOME_FILE_GUID = uuid.UUID("C8339973-A563-4561-B858-D8476F9DEFC4")
VARIABLE_ARCH_PROTOCOL_GUID = uuid.UUID("1E5668E2-8481-11D4-BCF1-0080C73C8881")
VARIABLE_WRITE_ARCH_PROTOCOL_GUID = uuid.UUID("6441F818-6362-4E44-B570-7DBA31DD2453")
FILE_TYPE_DXE_CORE = 0x05
PAD_FILE_NAME = uuid.UUID(bytes=b"\xFF" * 16)
LZMA_HEADER_SIZE = fv.LZMA_HEADER_SIZE
LZMA_SIZE_OFFSET = fv.LZMA_SIZE_OFFSET
GUIDED_HEADER_FIELDS = fv.GUIDED_HEADER_FIELDS
# The compressor's effort; the stream's own header gives the rest.
LZMA_PRESET = 9
MAX_IMAGE = fv.MAX_FLASH_IMAGE
MAX_DRIVER_FILE = 16 * 1024 * 1024
MACHINE_NAMES = {fv.MACHINE_IA32: "IA32", fv.MACHINE_X64: "x86-64", 0xAA64: "AArch64"}


class BuildError(Exception):
    pass


def checked(call, where, *args):
    """call(*args), its format errors as build errors naming where (None
    for an error that names its place itself)."""
    try:
        return call(*args)
    except fv.FormatError as error:
        raise BuildError(str(error) if where is None else "%s: %s" % (where, error))


def with_body(ffs, body, large_allowed=False):
    """The file with another body, its header made anew."""
    data = checked(fv.make_file, None, ffs.name, ffs.kind, body, ffs.attributes, ffs.erase_polarity, large_allowed)
    return fv.FfsFile(data, ffs.erase_polarity)


class Volume(fv.Volume):
    """A volume as the reader takes it apart, to be laid out again with
    other files. Files of a volume that runs in place from flash (one
    outside any compressed section) never move."""

    def __init__(self, data, where, in_place=False):
        checked(super().__init__, None, data, where)
        self.in_place = in_place

    def laid_out(self, files):
        """The volume's bytes with these files, one after another from the
        first file's place, and erased bytes to its end. Files from the
        first that moves on are placed afresh: a pad file goes before one
        whose data needs more than the usual alignment, and the old pad
        files, which only served the old places, are dropped."""
        if not self.holds_files:
            raise BuildError("%s: not a volume of FFS files" % self.where)
        placed = {id(ffs): ffs.offset for ffs in self.files}
        out = bytearray(self.header)
        settled = True
        for ffs in files:
            offset = fv.align(len(out), fv.FFS_FILE_ALIGNMENT)
            settled = settled and placed.get(id(ffs)) == offset
            if not settled:
                if ffs.kind == fv.FILE_TYPE_PAD:
                    continue
                if ffs.attributes & fv.FFS_ATTRIB_FIXED:
                    raise BuildError("%s: file %s has a fixed place and would move" % (self.where, ffs.name))
                alignment = fv.data_alignment(ffs.attributes)
                if (offset + ffs.header_size) % alignment:
                    # The pad's own header comes first; what is left over
                    # is a multiple of 8 as every alignment above 8 is.
                    target = offset + fv.FFS_HEADER_SIZE
                    target += -(target + ffs.header_size) % alignment
                    out += bytes([self.erased]) * (offset - len(out))
                    out += self.pad_file(target - offset)
                    offset = target
                if self.in_place and id(ffs) in placed and placed[id(ffs)] != offset:
                    raise BuildError(
                        "%s: file %s runs in place from flash at 0x%x and would move to 0x%x"
                        % (self.where, ffs.name, placed[id(ffs)], offset)
                    )
            out += bytes([self.erased]) * (offset - len(out))
            out += ffs.data
        if len(out) > self.length:
            raise BuildError(
                "%s: no room: the files need %d bytes more than the volume's 0x%x"
                % (self.where, len(out) - self.length, self.length)
            )
        out += bytes([self.erased]) * (self.length - len(out))
        return bytes(out)

    def pad_file(self, size):
        body = bytes([self.erased]) * (size - fv.FFS_HEADER_SIZE)
        return fv.make_file(PAD_FILE_NAME, fv.FILE_TYPE_PAD, body, 0, self.erase_polarity)


def sections_of(body, where):
    """(offset, size, header size, kind) of each section of a file body or
    of an opened section's content."""
    return checked(fv.sections_of, where, body)


def replace_section(body, sections, index, replacement, alignment=fv.SECTION_ALIGNMENT):
    """The body with one section replaced; the sections after it move by a
    multiple of alignment (a raw section fills the rest), so that each
    keeps the alignment its file gives it."""
    offset = sections[index][0]
    parts = [replacement]
    following = [body[o : o + s] for o, s, _, _ in sections[index + 1 :]]
    if following:
        gap = (sections[index + 1][0] - fv.align(offset + len(replacement), fv.SECTION_ALIGNMENT)) % alignment
        if gap:
            parts.append(fv.make_section(fv.SECTION_RAW, bytes(gap - fv.SECTION_HEADER_SIZE)))
    return bytes(body[:offset]) + fv.join_sections(parts + following)


def lzma_pack(content, like):
    """content compressed with the properties of the stream like, with the
    real uncompressed size in the header: the firmware's decompressor does
    not take the unknown-size form."""
    properties = like[0]
    literal_context, properties = properties % 9, properties // 9
    literal_position, position_bits = properties % 5, properties // 5
    dictionary = struct.unpack_from("<I", like, 1)[0]
    try:
        stream = lzma.compress(
            content,
            format=lzma.FORMAT_ALONE,
            filters=[
                {
                    "id": lzma.FILTER_LZMA1,
                    "preset": LZMA_PRESET,
                    "dict_size": dictionary,
                    "lc": literal_context,
                    "lp": literal_position,
                    "pb": position_bits,
                }
            ],
        )
    except (lzma.LZMAError, ValueError, MemoryError) as error:
        raise BuildError(
            "cannot compress with the original stream's properties (0x%02X, dictionary %d): %s"
            % (like[0], dictionary, error)
        )
    return stream[:LZMA_SIZE_OFFSET] + struct.pack("<Q", len(content)) + stream[LZMA_HEADER_SIZE:]


def guided_section(whole, header, data):
    """A GUID-defined section like whole, around new data."""
    definition = whole[header : header + 16]
    data_offset, attributes = struct.unpack_from("<HH", whole, header + 16)
    extra = whole[header + GUIDED_HEADER_FIELDS : data_offset]
    fields_size = GUIDED_HEADER_FIELDS + len(extra)
    common = fv.SECTION_HEADER_SIZE
    if common + fields_size + len(data) >= fv.SECTION_MAX_SIZE:
        common = fv.SECTION_LARGE_HEADER_SIZE
    fields = definition + struct.pack("<HH", common + fields_size, attributes) + extra
    return fv.make_section(fv.SECTION_GUID_DEFINED, fields + data)


def open_guided(whole, header, where):
    """The content of a GUID-defined section, or None for one this tool
    does not open."""
    data_offset = checked(fv.guided_data_offset, where, whole, header)
    if fv.guid_at(whole, header) != fv.LZMA_SECTION_GUID:
        return None
    return checked(fv.lzma_unpack, where, whole[data_offset:])


class Walk:
    """One pass over an image: the edit for its DXE volume and the names
    of the live files of every volume it reads."""

    def __init__(self, edit):
        self.edit = edit
        self.names = set()

    def read(self, data, where, in_place):
        volume = Volume(data, where, in_place)
        self.names.update(ffs.name for ffs in volume.files if ffs.live)
        return volume


def edit_sections(body, walk, where, depth, in_place, alignment=fv.SECTION_ALIGNMENT):
    """The body with the DXE volume inside it edited, or None when it holds
    no DXE volume."""
    if depth > fv.MAX_NESTING:
        raise BuildError("%s: volumes and sections nested more than %d deep" % (where, fv.MAX_NESTING))
    sections = sections_of(body, where)
    for index, (offset, size, header, kind) in enumerate(sections):
        whole = body[offset : offset + size]
        replacement = None
        if kind == fv.SECTION_FIRMWARE_VOLUME_IMAGE:
            volume = edit_volume(walk.read(whole[header:], where + " > volume", in_place), walk, depth + 1)
            if volume is not None:
                replacement = fv.make_section(kind, volume)
        elif kind == fv.SECTION_GUID_DEFINED:
            content = open_guided(whole, header, where)
            # What was compressed is copied to memory before it runs.
            inner = None if content is None else edit_sections(content, walk, where + " > LZMA", depth + 1, False)
            if inner is not None:
                data_offset = struct.unpack_from("<H", whole, header + 16)[0]
                replacement = guided_section(whole, header, lzma_pack(inner, whole[data_offset:]))
        if replacement is not None:
            return replace_section(body, sections, index, replacement, alignment)
    return None


def edit_volume(volume, walk, depth=0):
    if volume.holds(FILE_TYPE_DXE_CORE):
        return walk.edit(volume)
    for index, ffs in enumerate(volume.files):
        if not ffs.live or ffs.kind == fv.FILE_TYPE_PAD:
            continue
        body = edit_sections(
            ffs.body, walk, "%s > file %s" % (volume.where, ffs.name), depth + 1, volume.in_place, ffs.alignment
        )
        if body is not None:
            files = list(volume.files)
            files[index] = with_body(ffs, body, volume.large_allowed)
            return volume.laid_out(files)
    return None


def check_layout(image, parsed):
    """An image is its volumes end to end, the last one holding the file
    that ends at the top of the flash (the reset vector)."""
    end = 0
    for offset, volume in parsed:
        if offset != end:
            raise BuildError("0x%x bytes at 0x%x belong to no firmware volume" % (offset - end, end))
        end = offset + volume.length
    if end != len(image):
        raise BuildError("%d bytes after the last firmware volume (at 0x%x)" % (len(image) - end, end))
    holding = [volume for _, volume in parsed if volume.find(fv.VOLUME_TOP_FILE_GUID) is not None]
    if not holding:
        raise BuildError("no reset-vector volume: no volume holds the volume top file %s" % fv.VOLUME_TOP_FILE_GUID)
    if len(holding) > 1:
        raise BuildError("%d volumes hold a volume top file; an image has one" % len(holding))
    top = holding[0]
    last = top.files[top.find(fv.VOLUME_TOP_FILE_GUID)]
    if top is not parsed[-1][1] or last.offset + len(last.data) != top.length:
        raise BuildError("%s: the volume top file does not end at the top of the image" % top.where)


def edit_image(image, edit, names=None):
    """The image with its DXE volume edited; every top-level volume is
    checked on the way, and the image's layout (its volumes end to end,
    the reset-vector volume last) is kept. names, when given, receives the
    names of the files read."""
    volumes = checked(fv.top_volumes, None, image)
    if not volumes:
        raise BuildError("not a firmware image: no firmware volume in it")
    walk = Walk(edit)
    parsed = [
        (offset, walk.read(image[offset : offset + length], "volume at 0x%x" % offset, True))
        for offset, length in volumes
    ]
    if not any(volume.holds_files for _, volume in parsed):
        raise BuildError("no DXE volume found (no volume of FFS files)")
    check_layout(image, parsed)
    result = None
    for offset, volume in parsed:
        edited = edit_volume(volume, walk)
        if edited is not None:
            result = image[:offset] + edited + image[offset + volume.length :]
            break
    if result is None:
        raise BuildError("no DXE volume found (no volume holds a DXE core file)")
    if len(result) != len(image) or checked(fv.top_volumes, None, result) != volumes:
        raise BuildError("the edited image would not keep the base's layout")
    if names is not None:
        names.update(walk.names)
    return result


def driver_file(data, path):
    """A driver file as given, or BuildError naming what makes it not one."""
    problems = fv.file_problems(data)
    if problems:
        raise BuildError("%s: not a driver file: %s" % (path, problems[0]))
    ffs = fv.FfsFile(data)
    if ffs.kind != fv.FILE_TYPE_DRIVER:
        raise BuildError(
            "%s: not a driver file: type 0x%02X, not DRIVER (0x%02X)" % (path, ffs.kind, fv.FILE_TYPE_DRIVER)
        )
    if ffs.header_size != fv.FFS_HEADER_SIZE:
        raise BuildError("%s: not a driver file: a large-file header" % path)
    body = ffs.body
    found = sections_of(body, path)
    kinds = [kind for _, _, _, kind in found]
    if fv.SECTION_PE32 not in kinds:
        raise BuildError("%s: not a driver file: no PE32 section" % path)
    for offset, size, header, kind in found:
        payload = body[offset + header : offset + size]
        if kind == fv.SECTION_PE32:
            # The machine is judged against the DXE core's once the base is read.
            try:
                problem = pe.PeImage(payload, "PE32 section").loader_problem()
            except pe.FormatError as error:
                problem = str(error)
            if problem:
                raise BuildError("%s: not a loadable driver image: %s" % (path, problem))
        elif kind == fv.SECTION_DXE_DEPEX:
            try:
                problem = fv.depex_problem(fv.decode_depex(payload))
            except fv.FormatError as error:
                problem = str(error)
            if problem:
                raise BuildError("%s: dependency expression: %s" % (path, problem))
        elif kind == fv.SECTION_USER_INTERFACE:
            try:
                fv.decode_ui(payload)
            except fv.FormatError as error:
                raise BuildError("%s: not a driver file: %s" % (path, error))
    return ffs


def section_payload(ffs, kinds, where):
    body = ffs.body
    for offset, size, header, kind in sections_of(body, where):
        if kind in kinds:
            return body[offset + header : offset + size]
    return None


def machine_of(ffs, where):
    image = section_payload(ffs, (fv.SECTION_PE32, fv.SECTION_TE), where)
    return None if image is None else fv.image_machine(image)


def machine_name(machine):
    return MACHINE_NAMES.get(machine, "0x%04X" % machine)


def check_machines(volume, drivers):
    """Drivers built for another machine than the DXE core's are loaded and
    never started."""
    core = next(ffs for ffs in volume.files if ffs.live and ffs.kind == FILE_TYPE_DXE_CORE)
    where = "%s > file %s" % (volume.where, core.name)
    wanted = machine_of(core, where)
    if wanted is None:
        raise BuildError("%s: the DXE core file holds no PE32 or TE image to tell its machine" % where)
    for ffs in drivers:
        machine = machine_of(ffs, str(ffs.name))
        if machine != wanted:
            raise BuildError(
                "driver file %s is for %s, the DXE core of this image for %s: it would never start"
                % (ffs.name, "no known machine" if machine is None else machine_name(machine), machine_name(wanted))
            )


def waits_for_variables(ffs, where, large_allowed=False):
    """The Metronome file with its dependency expression also requiring both
    variable architectural protocols."""
    body = ffs.body
    sections = sections_of(body, where)
    index = next((i for i, section in enumerate(sections) if section[3] == fv.SECTION_DXE_DEPEX), None)
    if index is None:
        raise BuildError("%s: the Metronome file has no DXE_DEPEX section" % where)
    offset, size, header, _ = sections[index]
    try:
        operations = fv.decode_depex(body[offset + header : offset + size])
    except fv.FormatError as error:
        raise BuildError("%s: the Metronome file's dependency expression: %s" % (where, error))
    if any(opcode in (fv.DEPEX_BEFORE, fv.DEPEX_AFTER) for opcode, _ in operations):
        raise BuildError("%s: the Metronome file is ordered by BEFORE/AFTER; it cannot also wait" % where)
    lead = [operation for operation in operations[:1] if operation[0] == fv.DEPEX_SOR]
    existing = operations[len(lead) : -1]
    wanted = [
        (fv.DEPEX_PUSH, VARIABLE_ARCH_PROTOCOL_GUID),
        (fv.DEPEX_PUSH, VARIABLE_WRITE_ARCH_PROTOCOL_GUID),
        (fv.DEPEX_AND, None),
    ]
    if existing[:3] == wanted:
        return ffs
    rewritten = lead + wanted + existing + ([(fv.DEPEX_AND, None)] if existing else []) + [(fv.DEPEX_END, None)]
    section = fv.make_section(fv.SECTION_DXE_DEPEX, fv.encode_depex(rewritten))
    return with_body(ffs, replace_section(body, sections, index, section, ffs.alignment), large_allowed)


def in_volume(ffs, volume):
    """A driver file with its state written for the volume's erase polarity."""
    data = ffs.data[:23] + bytes((fv.stored_state(fv.FFS_STATE_WRITTEN, volume.erase_polarity),)) + ffs.data[24:]
    return fv.FfsFile(data, volume.erase_polarity)


def ordering_files(ffs):
    """The files a driver's dependency expression runs it before or after."""
    depex = section_payload(ffs, (fv.SECTION_DXE_DEPEX,), str(ffs.name))
    if depex is None:
        return []
    try:
        operations = fv.decode_depex(depex)
    except fv.FormatError as error:
        raise BuildError("driver file %s: dependency expression: %s" % (ffs.name, error))
    return [guid for opcode, guid in operations if opcode in (fv.DEPEX_BEFORE, fv.DEPEX_AFTER)]


def build(base, drivers, metronome=None, warnings=None):
    """The base image with the driver files appended to its DXE volume;
    metronome, when given, is the file GUID whose depex must also wait for
    the variable services. warnings, when given, receives what will keep
    the image from working as meant without making it unusable."""
    names = [ffs.name for ffs in drivers]
    for name in names:
        if names.count(name) > 1:
            raise BuildError("file GUID %s given twice" % name)

    def add(volume):
        for ffs in drivers:
            if volume.find(ffs.name) is not None:
                raise BuildError("file GUID %s is already in the DXE volume" % ffs.name)
        check_machines(volume, drivers)
        files = list(volume.files)
        if metronome is not None:
            index = volume.find(metronome)
            if index is None:
                raise BuildError("no Metronome file %s in the DXE volume" % metronome)
            files[index] = waits_for_variables(
                files[index], "%s > file %s" % (volume.where, metronome), volume.large_allowed
            )
        return volume.laid_out(files + [in_volume(ffs, volume) for ffs in drivers])

    seen = set()
    image = edit_image(base, add, seen)
    seen.update(names)
    missing = []
    for ffs in drivers:
        missing += [guid for guid in ordering_files(ffs) if guid not in seen and guid not in missing]
    if missing and warnings is not None:
        warnings.append(
            "no volume of the image holds file %s, which the drivers are ordered against: "
            "they will never be dispatched" % ", ".join(str(guid).upper() for guid in missing)
        )
    return image


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", required=True, help="the firmware image to start from")
    parser.add_argument("--out", required=True, help="the firmware image to write")
    parser.add_argument(
        "--metronome-waits-for-variables",
        action="store_true",
        help="the Metronome file's depex also requires the variable architectural protocols",
    )
    parser.add_argument(
        "--metronome-file",
        default=str(METRONOME_FILE_GUID),
        help="file GUID of the Metronome driver (default: OVMF's, %(default)s)",
    )
    parser.add_argument("files", nargs="+", metavar="FILE.ffs", help="driver files to add")
    args = parser.parse_args(argv)
    warnings = []
    try:
        refuse_outputs_among_inputs([args.out], [args.base] + args.files)
        # A failed build leaves no image behind, not even an older one
        # that would pass for its result.
        remove_stale(args.out)
        metronome = fv.parse_guid(args.metronome_file) if args.metronome_waits_for_variables else None
        drivers = []
        for path in args.files:
            drivers.append(unforeseen_named(path, lambda: driver_file(read_input(path, MAX_DRIVER_FILE), path)))
        base = read_input(args.base, MAX_IMAGE)
        try:
            image = unforeseen_named(args.base, lambda: build(base, drivers, metronome, warnings))
        except BuildError as error:
            raise BuildError("%s: %s" % (args.base, error))
        write_atomically(args.out, image)
    except (BuildError, InputError, OSError, ValueError) as error:
        cli.error_line("build_firmware: %s" % error)
        return 1
    for line in warnings:
        cli.error_line("build_firmware: warning: %s" % line)
    return 0


def unforeseen_named(path, call):
    """call(), any error it did not foresee as a build error naming path."""
    try:
        return call()
    except (BuildError, OSError):
        raise
    except Exception as error:  # noqa: BLE001 - whatever the input provokes, one line
        raise BuildError("%s: unreadable (%s: %s)" % (path, type(error).__name__, error))


def read_input(path, limit):
    """A regular file's bytes, refused above limit; links are followed,
    devices and FIFOs they lead to refused."""
    try:
        return read_regular_file(path, limit)
    except InputError as error:
        raise BuildError(str(error))


if __name__ == "__main__":
    sys.exit(cli.run("build_firmware", main, failure=1))
