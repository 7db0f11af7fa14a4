"""Reader of PI firmware volumes, their FFS files and file sections, and
the writer's primitives: checksums, section and file encoding, dependency
expressions.

Enough of the format to find the driver images inside a firmware volume
such as OVMF's: nested volumes, LZMA-compressed GUID-defined sections and
uncompressed compression sections are opened; anything else is reported.
A nested volume is opened only in a FIRMWARE_VOLUME_IMAGE file, as the PEI
and DXE cores open them.
Volumes are read strictly: a header whose signature, lengths or checksum
are wrong, a file that overruns its volume or whose checksums or state
are wrong, bytes other than erased ones after the last file, are faults.
The flash scan, the volume and file reader, the section walker and the
bounded LZMA reader here are the ones the image builder and the image
rules use.

    python3 -m tools.formats.firmware_volume FV_FILE [--drivers]

FV_FILE must be a regular file of at most 128 MiB (a link is followed, a
FIFO or device at its end refused); on it or on a fault in the image, one
line goes to stderr and the exit status is 1.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.formats.firmware_volume")

import argparse
import lzma
import struct
import sys
import uuid

from tools import cli
from tools.regular_file import InputError, read_regular_file

FV_SIGNATURE = b"_FVH"
FV_HEADER_MIN_SIZE = 56
# Top-level volumes start on 4 KiB boundaries of a flash image.
FV_SCAN_STEP = 0x1000
# Flash images are a few MiB; the largest boards' reach 64 MiB.
MAX_FLASH_IMAGE = 128 * 1024 * 1024
FVB2_ERASE_POLARITY = 0x00000800
FFS2_FILE_SYSTEM = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
# Volumes of this file system may hold files over 16 MiB (large-file headers).
FFS3_FILE_SYSTEM = uuid.UUID("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
FFS_FILE_SYSTEMS = (FFS2_FILE_SYSTEM, FFS3_FILE_SYSTEM)
# The file that ends at the top of the flash, holding the reset vector.
VOLUME_TOP_FILE_GUID = uuid.UUID("1BA0062E-C779-4582-8566-336AE8F78F09")

FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02
FFS_ATTRIB_FIXED = 0x04
FFS_ATTRIB_DATA_ALIGNMENT = 0x38
FFS_ATTRIB_CHECKSUM = 0x40
# The file checksum of a file whose data is not summed.
FFS_FIXED_CHECKSUM = 0xAA
FFS_STATE_HEADER_CONSTRUCTION = 0x01
FFS_STATE_HEADER_VALID = 0x02
FFS_STATE_DATA_VALID = 0x04
FFS_STATE_MARKED_FOR_UPDATE = 0x08
FFS_STATE_DELETED = 0x10
FFS_STATE_HEADER_INVALID = 0x20
# A file completely written: header under construction, header valid, data
# valid. Stored inverted in a volume whose erased bytes are 0xFF.
FFS_STATE_WRITTEN = FFS_STATE_HEADER_CONSTRUCTION | FFS_STATE_HEADER_VALID | FFS_STATE_DATA_VALID
FFS_HEADER_SIZE = 24
FFS_LARGE_HEADER_SIZE = 32
FFS_MAX_SIZE = 0xFFFFFF
FFS_FILE_ALIGNMENT = 8
FFS_SECTION_ALIGNMENT = 4
SECTION_ALIGNMENT = FFS_SECTION_ALIGNMENT
FV_HEADER_CHECKSUM_OFFSET = 50

FILE_TYPES = {
    0x01: "RAW",
    0x02: "FREEFORM",
    0x03: "SECURITY_CORE",
    0x04: "PEI_CORE",
    0x05: "DXE_CORE",
    0x06: "PEIM",
    0x07: "DRIVER",
    0x08: "COMBINED_PEIM_DRIVER",
    0x09: "APPLICATION",
    0x0A: "MM",
    0x0B: "FIRMWARE_VOLUME_IMAGE",
    0x0C: "COMBINED_MM_DXE",
    0x0D: "MM_CORE",
    0x0E: "MM_STANDALONE",
    0x0F: "MM_CORE_STANDALONE",
    0xF0: "FFS_PAD",
}
FILE_TYPE_DRIVER = 0x07
FILE_TYPE_COMBINED_PEIM_DRIVER = 0x08
FILE_TYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
FILE_TYPE_COMBINED_MM_DXE = 0x0C
FILE_TYPE_PAD = 0xF0
# What the DXE core puts on its list of drivers to dispatch, where BEFORE
# and AFTER look for their file: these, and a FIRMWARE_VOLUME_IMAGE file
# with a DXE_DEPEX. Only a FIRMWARE_VOLUME_IMAGE file's volumes are opened.
DXE_DISPATCHED_TYPES = (FILE_TYPE_DRIVER, FILE_TYPE_COMBINED_PEIM_DRIVER, FILE_TYPE_COMBINED_MM_DXE)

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
GUIDED_HEADER_FIELDS = 20  # definition GUID, data offset, attributes
LZMA_SECTION_GUID = uuid.UUID("ee4e5898-3914-4259-9d6e-dc7bd79403cf")
SECTION_HEADER_SIZE = 4
SECTION_LARGE_HEADER_SIZE = 8
SECTION_MAX_SIZE = 0xFFFFFF

LZMA_HEADER_SIZE = 13
LZMA_SIZE_OFFSET = 5
LZMA_UNKNOWN_SIZE = 0xFFFFFFFFFFFFFFFF
# Nothing a firmware image holds unpacks to more; OVMF's DXE phase unpacks
# to 13 MB. The dictionary bound keeps the compressor's memory in reach.
LZMA_MAX_CONTENT = 64 * 1024 * 1024
LZMA_MAX_DICTIONARY = 64 * 1024 * 1024
# Volumes inside sections inside files inside volumes: real images go
# three or four deep.
MAX_NESTING = 16
# All the sections one read unpacks together: OVMF's images unpack to
# under 14 MiB; many small streams of zeros must not add up to gigabytes.
MAX_UNPACKED = 128 * 1024 * 1024


MACHINE_IA32 = 0x014C
MACHINE_X64 = 0x8664

# Dependency expression opcodes.
DEPEX_BEFORE = 0x00
DEPEX_AFTER = 0x01
DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_OR = 0x04
DEPEX_NOT = 0x05
DEPEX_TRUE = 0x06
DEPEX_FALSE = 0x07
DEPEX_END = 0x08
DEPEX_SOR = 0x09
DEPEX_NAMES = {
    DEPEX_BEFORE: "BEFORE",
    DEPEX_AFTER: "AFTER",
    DEPEX_PUSH: "PUSH",
    DEPEX_AND: "AND",
    DEPEX_OR: "OR",
    DEPEX_NOT: "NOT",
    DEPEX_TRUE: "TRUE",
    DEPEX_FALSE: "FALSE",
    DEPEX_END: "END",
    DEPEX_SOR: "SOR",
}
DEPEX_WITH_GUID = (DEPEX_BEFORE, DEPEX_AFTER, DEPEX_PUSH)


class FormatError(Exception):
    pass


class Unpacked:
    """What one read has unpacked so far, against MAX_UNPACKED."""

    def __init__(self):
        self.total = 0

    def left(self):
        return MAX_UNPACKED - self.total

    def spend(self, size):
        self.total += size
        if self.total > MAX_UNPACKED:
            raise FormatError(
                "the sections unpack to more than the %d bytes this tool takes from one image" % MAX_UNPACKED
            )


def decode_ui(payload):
    """A USER_INTERFACE section's name: UTF-16LE up to its NUL. Decoded
    strictly: a name that is not valid UTF-16 is a FormatError."""
    try:
        text = bytes(payload).decode("utf-16-le")
    except UnicodeDecodeError as error:
        raise FormatError(
            "a USER_INTERFACE name that is not valid UTF-16 (%s at byte %d)" % (error.reason, error.start)
        )
    return text.split("\0", 1)[0]


def shown_ui(payload):
    """A USER_INTERFACE name as a lister shows it, valid UTF-16 or not."""
    text = bytes(payload).decode("utf-16-le", "surrogatepass").split("\0", 1)[0]
    return cli.shown(text)


def guid_at(data, offset):
    return uuid.UUID(bytes_le=bytes(data[offset : offset + 16]))


def align(value, to):
    return (value + to - 1) & ~(to - 1)


def checksum8(data):
    """The byte that makes data sum to zero."""
    return -sum(data) & 0xFF


def sum16(data):
    return sum(struct.unpack("<%dH" % (len(data) // 2), bytes(data[: len(data) & ~1]))) & 0xFFFF


def parse_guid(text):
    """A registry-format GUID, with or without braces; ValueError if not one."""
    text = text.strip()
    if text.startswith("{") and text.endswith("}"):
        text = text[1:-1]
    if len(text) != 36 or text.count("-") != 4:
        raise ValueError("not a GUID: %r" % text)
    return uuid.UUID(text)


def data_alignment(attributes):
    """The alignment a file's data needs, from its attributes."""
    index = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3
    if attributes & FFS_ATTRIB_DATA_ALIGNMENT_2:
        return 0x20000 << index
    return (1, 16, 128, 512, 1024, 4096, 32768, 65536)[index]


def make_section(kind, body):
    """One section: common header and body."""
    size = SECTION_HEADER_SIZE + len(body)
    if size < SECTION_MAX_SIZE:
        return size.to_bytes(3, "little") + bytes((kind,)) + bytes(body)
    size = SECTION_LARGE_HEADER_SIZE + len(body)
    return b"\xFF\xFF\xFF" + bytes((kind,)) + struct.pack("<I", size) + bytes(body)


def join_sections(sections):
    """Sections one after another, each on a 4-byte boundary of the file."""
    out = bytearray()
    for section in sections:
        out += bytes(align(len(out), FFS_SECTION_ALIGNMENT) - len(out))
        out += section
    return bytes(out)


def make_file(name, kind, body, attributes=FFS_ATTRIB_CHECKSUM, erase_polarity=True, large_allowed=False):
    """An FFS file as it lies in a volume: header checksums over a header
    whose state and file checksum count as zero, the state set last. A
    file over 16 MiB, or one that had it already, gets a large-file header
    where large_allowed (an FFS3 volume)."""
    size = FFS_HEADER_SIZE + len(body)
    large = size > FFS_MAX_SIZE or attributes & FFS_ATTRIB_LARGE_FILE
    if large and not large_allowed:
        raise FormatError(
            "file %s of %d bytes needs a large-file header, which only an FFS3 volume takes" % (name, size)
        )
    file_checksum = checksum8(body) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    if large:
        size = FFS_LARGE_HEADER_SIZE + len(body)
        header = bytearray(
            name.bytes_le + bytes((0, 0, kind, attributes | FFS_ATTRIB_LARGE_FILE)) + bytes(4) + struct.pack("<Q", size)
        )
    else:
        header = bytearray(name.bytes_le + bytes((0, 0, kind, attributes)) + size.to_bytes(3, "little") + b"\0")
    header[16] = checksum8(header)
    header[17] = file_checksum
    header[23] = stored_state(FFS_STATE_WRITTEN, erase_polarity)
    return bytes(header) + bytes(body)


def stored_state(state, erase_polarity):
    """State bits as stored: inverted in a volume whose erased bytes are 0xFF."""
    return state ^ (0xFF if erase_polarity else 0x00)


def file_state(stored, erase_polarity):
    """A file's state by its highest state bit set: each step of a write
    only sets one more bit, so the highest tells how far it went."""
    bits = stored_state(stored, erase_polarity)
    return 1 << (bits.bit_length() - 1) if bits else 0


def file_is_live(state):
    """A file the firmware uses: its data written, not deleted (one marked
    for update stays in use until its replacement is written)."""
    return state in (FFS_STATE_DATA_VALID, FFS_STATE_MARKED_FOR_UPDATE)


def file_header_size(data, offset=0):
    """(header size, file size) of the file at offset; FormatError when its
    header does not fit in data."""
    if offset + FFS_HEADER_SIZE > len(data):
        raise FormatError("file header at 0x%x cut short" % offset)
    if data[offset + 19] & FFS_ATTRIB_LARGE_FILE:
        if offset + FFS_LARGE_HEADER_SIZE > len(data):
            raise FormatError("large-file header at 0x%x cut short" % offset)
        return FFS_LARGE_HEADER_SIZE, struct.unpack_from("<Q", data, offset + 24)[0]
    return FFS_HEADER_SIZE, int.from_bytes(data[offset + 20 : offset + 23], "little")


def check_file_size(data):
    try:
        header_size, size = file_header_size(data)
    except FormatError as error:
        return str(error)
    if size != len(data) or size < header_size:
        return "header gives %d bytes, the file has %d" % (size, len(data))
    return None


def check_header_checksum(data):
    header = bytearray(data[: file_header_size(data)[0]])
    header[17] = 0
    header[23] = 0
    if sum(header) & 0xFF:
        return "header checksum 0x%02X does not sum the header to zero" % data[16]
    return None


def check_data_checksum(data):
    if data[19] & FFS_ATTRIB_CHECKSUM:
        if sum(data[file_header_size(data)[0] :], data[17]) & 0xFF:
            return "data checksum 0x%02X does not sum the data to zero" % data[17]
    elif data[17] != FFS_FIXED_CHECKSUM:
        return "file checksum 0x%02X of an unsummed file is not 0x%02X" % (data[17], FFS_FIXED_CHECKSUM)
    return None


def check_written_state(data, erase_polarity=True):
    """A file as written by a packager: exactly the three write steps."""
    wanted = stored_state(FFS_STATE_WRITTEN, erase_polarity)
    if data[23] != wanted:
        return "state 0x%02X is not a completely written file (0x%02X)" % (data[23], wanted)
    return None


def file_problems(data, erase_polarity=True, exact_state=True):
    """What is wrong with the FFS file at the start of data (its exact
    bytes): empty when its header, checksums and state are sound. Without
    exact_state any live state will do, as in a volume."""
    if len(data) < FFS_HEADER_SIZE:
        return ["shorter than a file header (%d bytes)" % len(data)]
    size_problem = check_file_size(data)
    if size_problem:
        return [size_problem]
    problems = [check_header_checksum(data), check_data_checksum(data)]
    if exact_state:
        problems.append(check_written_state(data, erase_polarity))
    elif not file_is_live(file_state(data[23], erase_polarity)):
        problems.append("state 0x%02X is not a live file" % data[23])
    return [problem for problem in problems if problem]


def encode_depex(operations):
    """(opcode, GUID or None) pairs as the expression's bytes."""
    out = bytearray()
    for opcode, guid in operations:
        out.append(opcode)
        if opcode in DEPEX_WITH_GUID:
            out += guid.bytes_le
    return bytes(out)


def decode_depex(data):
    """An expression's (opcode, GUID or None) pairs, up to and with END."""
    operations = []
    offset = 0
    while offset < len(data):
        opcode = data[offset]
        if opcode not in DEPEX_NAMES:
            raise FormatError("unknown dependency opcode 0x%02X at %d" % (opcode, offset))
        offset += 1
        guid = None
        if opcode in DEPEX_WITH_GUID:
            if offset + 16 > len(data):
                raise FormatError("dependency opcode %s at %d cut short" % (DEPEX_NAMES[opcode], offset - 1))
            guid = guid_at(data, offset)
            offset += 16
        operations.append((opcode, guid))
        if opcode == DEPEX_END:
            if offset != len(data):
                raise FormatError("%d bytes after END" % (len(data) - offset))
            return operations
    raise FormatError("dependency expression without END")


def depex_problem(operations):
    """Why the PI specification's dependency expression evaluator would not
    come to one answer for these (opcode, GUID) pairs, or None: BEFORE and
    AFTER stand alone, SOR only leads, END ends with exactly one value."""
    if not operations or operations[-1][0] != DEPEX_END:
        return "dependency expression without END"
    opcodes = [opcode for opcode, _ in operations[:-1]]
    if any(opcode in (DEPEX_BEFORE, DEPEX_AFTER) for opcode in opcodes):
        if len(opcodes) != 1:
            return "BEFORE or AFTER that is not the whole dependency expression"
        return None
    if DEPEX_SOR in opcodes[1:]:
        return "SOR after the start of the dependency expression"
    if opcodes[:1] == [DEPEX_SOR]:
        opcodes = opcodes[1:]
    depth = 0
    for index, opcode in enumerate(opcodes):
        if opcode == DEPEX_END:
            return "an opcode after END"
        taken, given = {DEPEX_AND: (2, 1), DEPEX_OR: (2, 1), DEPEX_NOT: (1, 1)}.get(opcode, (0, 1))
        if depth < taken:
            return "%s at %d finds %d values, needs %d" % (DEPEX_NAMES[opcode], index, depth, taken)
        depth += given - taken
    if depth != 1:
        return "dependency expression leaves %d values at END, not one" % depth
    return None


def evaluate_depex(operations, installed):
    """The PI evaluator's answer for a sound expression (depex_problem None)
    ordered by protocols, when exactly the protocol GUIDs in installed are
    there; a leading SOR only holds the driver back until it is scheduled.
    FormatError for BEFORE or AFTER, which order by files instead."""
    stack = []
    for opcode, guid in operations:
        if opcode in (DEPEX_BEFORE, DEPEX_AFTER):
            raise FormatError("%s orders by a file, not by protocols" % DEPEX_NAMES[opcode])
        if opcode == DEPEX_PUSH:
            stack.append(guid in installed)
        elif opcode in (DEPEX_TRUE, DEPEX_FALSE):
            stack.append(opcode == DEPEX_TRUE)
        elif opcode == DEPEX_NOT:
            stack.append(not stack.pop())
        elif opcode in (DEPEX_AND, DEPEX_OR):
            right, left = stack.pop(), stack.pop()
            stack.append(left and right if opcode == DEPEX_AND else left or right)
        elif opcode == DEPEX_END:
            return stack.pop()
    raise FormatError("dependency expression without END")


def describe_depex(operations):
    return " ".join(
        DEPEX_NAMES[opcode] + ("" if guid is None else " " + str(guid).upper()) for opcode, guid in operations
    )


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
    """One FFS file as its exact bytes, at offset in the volume it was read
    from (None for one made or read on its own); its sections once a walk
    has opened them."""

    def __init__(self, data, erase_polarity=True, offset=None):
        self.data = bytes(data)
        self.name = guid_at(self.data, 0)
        self.kind = self.data[18]
        self.attributes = self.data[19]
        self.state = file_state(self.data[23], erase_polarity)
        self.header_size = FFS_LARGE_HEADER_SIZE if self.attributes & FFS_ATTRIB_LARGE_FILE else FFS_HEADER_SIZE
        self.erase_polarity = erase_polarity
        self.offset = offset
        self.depth = 0
        self.sections = []

    @property
    def body(self):
        return self.data[self.header_size :]

    @property
    def live(self):
        """Written and not deleted: a file the firmware sees."""
        return file_is_live(self.state)

    @property
    def alignment(self):
        """What the offsets of its sections keep, relative to its data."""
        return max(SECTION_ALIGNMENT, data_alignment(self.attributes))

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
        return decode_ui(section.payload)

    @property
    def image(self):
        """The driver's executable image: a PE32 section, else a TE one."""
        section = self.first(SECTION_PE32) or self.first(SECTION_TE)
        return None if section is None else section.payload

    @property
    def type_name(self):
        return FILE_TYPES.get(self.kind, "0x%02X" % self.kind)


def stored_file_problems(ffs):
    """What is wrong with a file by what its state says was written: a live
    file is whole and sound, one whose header was written (and the file
    perhaps deleted since) has a sound header, one still being written
    may hold anything."""
    if ffs.live:
        return file_problems(ffs.data, ffs.erase_polarity, exact_state=False)
    if ffs.state in (FFS_STATE_HEADER_VALID, FFS_STATE_DELETED):
        return [problem for problem in [check_header_checksum(ffs.data)] if problem]
    return []


def volume_header(data, where):
    """(length, attributes, header length, extended header offset) of the
    volume at the start of data, its header checked: signature, lengths
    within data, checksum."""
    if len(data) < FV_HEADER_MIN_SIZE or bytes(data[40:44]) != FV_SIGNATURE:
        raise FormatError("%s: not a firmware volume" % where)
    length, _, attributes, header_length, _, ext_offset = struct.unpack_from("<Q4sIHHH", data, 32)
    if length < FV_HEADER_MIN_SIZE or length > len(data):
        raise FormatError("%s: volume length 0x%x does not fit the 0x%x bytes there" % (where, length, len(data)))
    if header_length < FV_HEADER_MIN_SIZE or header_length > length:
        raise FormatError("%s: header length %d does not fit the volume's 0x%x bytes" % (where, header_length, length))
    if sum16(data[:header_length]):
        raise FormatError(
            "%s: corrupt volume header checksum 0x%04X"
            % (where, struct.unpack_from("<H", data, FV_HEADER_CHECKSUM_OFFSET)[0])
        )
    return length, attributes, header_length, ext_offset


class Volume:
    """A firmware volume taken apart into its header and its files, as they
    lie: the header checked, each file checked as its state asks, nothing
    but erased bytes after the last one. A volume of another file system
    (a variable store) is its header alone. FormatError, naming where,
    on the first fault."""

    def __init__(self, data, where="volume"):
        data = bytes(data)
        self.where = where
        length, attributes, header_length, ext_offset = volume_header(data, where)
        if length != len(data):
            raise FormatError("%s: volume length 0x%x is not the 0x%x bytes it lies in" % (where, length, len(data)))
        self.length = length
        self.erase_polarity = bool(attributes & FVB2_ERASE_POLARITY)
        self.erased = 0xFF if self.erase_polarity else 0x00
        self.file_system = guid_at(data, 16)
        self.large_allowed = self.file_system == FFS3_FILE_SYSTEM
        first = header_length
        if ext_offset:
            if ext_offset + 20 > length:
                raise FormatError("%s: extended header beyond the volume" % where)
            first = ext_offset + struct.unpack_from("<I", data, ext_offset + 16)[0]
        first = align(first, FFS_FILE_ALIGNMENT)
        if first > length:
            raise FormatError("%s: extended header beyond the volume" % where)
        self.header = data[:first]
        self.files = []
        self.free = length
        if not self.holds_files:
            self.header = data
            return
        offset = first
        while offset + FFS_HEADER_SIZE <= length:
            if data[offset : offset + FFS_HEADER_SIZE] == bytes([self.erased]) * FFS_HEADER_SIZE:
                break
            name = guid_at(data, offset)
            try:
                header_size, size = file_header_size(data, offset)
            except FormatError as error:
                raise FormatError("%s: file %s: %s" % (where, name, error))
            if header_size == FFS_LARGE_HEADER_SIZE and not self.large_allowed:
                raise FormatError(
                    "%s: file %s has a large-file header, which an FFS2 volume does not take" % (where, name)
                )
            if size < header_size or offset + size > length:
                raise FormatError("%s: file %s at 0x%x overruns the volume" % (where, name, offset))
            ffs = FfsFile(data[offset : offset + size], self.erase_polarity, offset)
            problems = stored_file_problems(ffs)
            if problems:
                raise FormatError("%s: file %s: corrupt: %s" % (where, name, problems[0]))
            self.files.append(ffs)
            offset = align(offset + size, FFS_FILE_ALIGNMENT)
        self.free = min(offset, length)
        if data[self.free :] != bytes([self.erased]) * (length - self.free):
            raise FormatError("%s: bytes after the last file at 0x%x are not erased" % (where, self.free))

    @property
    def holds_files(self):
        return self.file_system in FFS_FILE_SYSTEMS

    @property
    def offsets(self):
        return [ffs.offset for ffs in self.files]

    def find(self, name):
        """The index of the live file of that name, or None."""
        return next((index for index, ffs in enumerate(self.files) if ffs.live and ffs.name == name), None)

    def holds(self, kind):
        return any(ffs.live and ffs.kind == kind for ffs in self.files)


def top_volumes(image):
    """(offset, length) of each volume of a flash image, each header
    checked: at every 4 KiB boundary not inside a volume found before."""
    found = []
    view = memoryview(image)
    offset = 0
    while offset + FV_HEADER_MIN_SIZE <= len(image):
        if bytes(view[offset + 40 : offset + 44]) == FV_SIGNATURE:
            length = volume_header(view[offset:], "volume at 0x%x" % offset)[0]
            found.append((offset, length))
            offset += align(length, FV_SCAN_STEP)
        else:
            offset += FV_SCAN_STEP
    return found


def sections_of(body, complete=True):
    """(offset, size, header size, kind) of each section of a file body or
    of an opened section's content, each on the next 4-byte boundary.
    FormatError on a section that overruns; with complete=False the walk
    stops there instead, the overrunning section given with kind None."""
    found = []
    offset = 0
    while offset + SECTION_HEADER_SIZE <= len(body):
        size = int.from_bytes(body[offset : offset + 3], "little")
        header = SECTION_HEADER_SIZE
        if size == SECTION_MAX_SIZE and offset + SECTION_LARGE_HEADER_SIZE <= len(body):
            size = struct.unpack_from("<I", body, offset + 4)[0]
            header = SECTION_LARGE_HEADER_SIZE
        if size < header or offset + size > len(body):
            if complete:
                raise FormatError("section at 0x%x overruns its container (size 0x%x)" % (offset, size))
            found.append((offset, size, header, None))
            break
        found.append((offset, size, header, body[offset + 3]))
        offset = align(offset + size, SECTION_ALIGNMENT)
    return found


def guided_data_offset(whole, header):
    """Where a GUID-defined section's data starts; FormatError when its
    fields do not fit."""
    if len(whole) < header + GUIDED_HEADER_FIELDS:
        raise FormatError("GUID-defined section of %d bytes is shorter than its header" % len(whole))
    data_offset = struct.unpack_from("<H", whole, header + 16)[0]
    if data_offset < header + GUIDED_HEADER_FIELDS or data_offset > len(whole):
        raise FormatError("GUID-defined section's data offset %d is outside it" % data_offset)
    return data_offset


def lzma_unpack(stream, limit=LZMA_MAX_CONTENT):
    """An LZMA stream's content, unpacked to at most limit bytes."""
    if len(stream) < LZMA_HEADER_SIZE:
        raise FormatError("LZMA stream shorter than its header")
    dictionary = struct.unpack_from("<I", stream, 1)[0]
    if dictionary > LZMA_MAX_DICTIONARY:
        raise FormatError(
            "LZMA dictionary of %d bytes is over the %d this tool takes" % (dictionary, LZMA_MAX_DICTIONARY)
        )
    stated = struct.unpack_from("<Q", stream, LZMA_SIZE_OFFSET)[0]
    if stated != LZMA_UNKNOWN_SIZE and stated > limit:
        raise FormatError("LZMA header gives %d bytes, over the %d this tool unpacks" % (stated, limit))
    decompressor = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
    try:
        content = decompressor.decompress(bytes(stream), max_length=limit + 1)
    except lzma.LZMAError as error:
        raise FormatError("corrupt LZMA stream: %s" % error)
    if len(content) > limit:
        raise FormatError("LZMA stream unpacks to more than the %d bytes this tool takes" % limit)
    if not decompressor.eof:
        raise FormatError("corrupt LZMA stream: it ends early")
    if stated not in (len(content), LZMA_UNKNOWN_SIZE):
        raise FormatError("LZMA header gives %d bytes, the stream holds %d" % (stated, len(content)))
    return content


def image_machine(image):
    """The machine type of a PE32 or TE image, or None for neither."""
    if image[:2] == b"VZ" and len(image) >= 4:
        return struct.unpack_from("<H", image, 2)[0]
    if image[:2] == b"MZ" and len(image) >= 0x40:
        pe_offset = struct.unpack_from("<I", image, 0x3C)[0]
        if pe_offset + 6 <= len(image) and image[pe_offset : pe_offset + 4] == b"PE\0\0":
            return struct.unpack_from("<H", image, pe_offset + 4)[0]
    return None


def parse_sections(data, depth, unpacked=None):
    if depth > MAX_NESTING:
        raise FormatError("sections and volumes nested more than %d deep" % MAX_NESTING)
    unpacked = unpacked or Unpacked()
    return [
        open_section(
            kind, bytes(data[offset + header : offset + size]), data[offset : offset + size], header, depth, unpacked
        )
        for offset, size, header, kind in sections_of(data)
    ]


def open_section(kind, body, whole, header, depth, unpacked):
    depth += 1
    if kind == SECTION_GUID_DEFINED:
        data_offset = guided_data_offset(whole, header)
        definition = guid_at(body, 0)
        attributes = struct.unpack_from("<H", body, 18)[0]
        content = bytes(whole[data_offset:])
        if definition == LZMA_SECTION_GUID:
            # Within what is left of the budget, so that an over-long stream
            # stops unpacking there.
            content = lzma_unpack(content, min(LZMA_MAX_CONTENT, unpacked.left()))
            unpacked.spend(len(content))
            return Section(kind, content, parse_sections(content, depth, unpacked), "LZMA")
        if attributes & GUIDED_PROCESSING_REQUIRED:
            return Section(kind, content, (), "unopened %s" % definition)
        return Section(kind, content, parse_sections(content, depth, unpacked), str(definition))
    if kind == SECTION_COMPRESSION:
        if len(body) < 5:
            raise FormatError("compression section of %d bytes is shorter than its header" % len(whole))
        length, method = struct.unpack_from("<IB", body, 0)
        content = body[5:]
        if method != 0:
            return Section(kind, content, (), "unopened compression type %d" % method)
        return Section(kind, content, parse_sections(content[:length], depth, unpacked))
    if kind == SECTION_DISPOSABLE:
        return Section(kind, body, parse_sections(body, depth, unpacked))
    if kind == SECTION_FIRMWARE_VOLUME_IMAGE:
        return Section(kind, body, [], "volume")
    return Section(kind, body)


def parse_volume(data, depth=0, where="volume", volumes=None, unpacked=None):
    """Every live FFS file of the volume at the start of data and of the
    volumes nested in its FIRMWARE_VOLUME_IMAGE files, depth first, each
    with its sections; volumes, when given, receives each volume read."""
    if depth > MAX_NESTING:
        raise FormatError("volumes nested more than %d deep" % MAX_NESTING)
    unpacked = unpacked or Unpacked()
    volume = Volume(data, where)
    if volumes is not None:
        volumes.append(volume)
    files = []
    for ffs in volume.files:
        if not ffs.live or ffs.kind == FILE_TYPE_PAD:
            continue
        ffs.depth = depth
        ffs.sections = parse_sections(ffs.body, depth, unpacked)
        files.append(ffs)
        for section in ffs.all_sections():
            if section.kind != SECTION_FIRMWARE_VOLUME_IMAGE:
                continue
            if ffs.kind != FILE_TYPE_FIRMWARE_VOLUME_IMAGE:
                # As the PEI and DXE cores leave it: nothing in it is found.
                section.note = "volume left closed: in a %s file" % ffs.type_name
                continue
            files.extend(
                parse_volume(section.payload, depth + 1, "%s > file %s > volume" % (where, ffs.name), volumes, unpacked)
            )
    return files


def parse_file(data, erase_polarity=True):
    """A single FFS file, as make_ffs.py writes one, with its sections;
    FormatError when it is not exactly one sound file."""
    problems = file_problems(data, erase_polarity, exact_state=False)
    if problems:
        raise FormatError("; ".join(problems))
    ffs = FfsFile(data, erase_polarity)
    ffs.sections = parse_sections(ffs.body, 0)
    return ffs


def parse_flash_image(data, volumes=None):
    """Every live file of every volume of a flash image, nested ones too;
    volumes, when given, receives each volume read."""
    files = []
    unpacked = Unpacked()
    for offset, length in top_volumes(data):
        files.extend(
            parse_volume(memoryview(data)[offset : offset + length], 0, "volume at 0x%x" % offset, volumes, unpacked)
        )
    return files


def drivers(files):
    """DXE drivers that carry an executable image: (name, guid, image)."""
    found = []
    for ffs in files:
        if ffs.kind == FILE_TYPE_DRIVER and ffs.image is not None:
            found.append((ffs.ui_name or str(ffs.name), ffs.name, ffs.image))
    return found


def listed_name(ffs):
    """A file's UI name, escaped, as the listing shows it; "" for none."""
    section = ffs.first(SECTION_USER_INTERFACE)
    return "" if section is None else shown_ui(section.payload)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("flash")
    parser.add_argument("--drivers", action="store_true", help="DXE drivers by image size only")
    args = parser.parse_args(argv)
    try:
        data = read_regular_file(args.flash, MAX_FLASH_IMAGE)
    except InputError as error:
        cli.complain("firmware_volume", error)
        return 1
    try:
        files = parse_flash_image(data)
    except (FormatError, ValueError, IndexError, struct.error, RecursionError, MemoryError) as error:
        cli.complain("firmware_volume", "%s: %s" % (args.flash, error))
        return 1
    if args.drivers:
        for ffs in sorted(
            (ffs for ffs in files if ffs.kind == FILE_TYPE_DRIVER and ffs.image is not None),
            key=lambda ffs: len(ffs.image),
        ):
            print("%7d  %-36s  %s" % (len(ffs.image), ffs.name, listed_name(ffs) or ffs.name))
        return 0
    for ffs in files:
        image = ffs.image
        print(
            "%s%-22s %s %s%s"
            % (
                "  " * ffs.depth,
                ffs.type_name,
                ffs.name,
                listed_name(ffs),
                "" if image is None else "  image %d bytes" % len(image),
            )
        )
        for section in ffs.all_sections():
            if section.note.startswith("unopened"):
                print("%s  (%s)" % ("  " * ffs.depth, section.note))
    return 0


if __name__ == "__main__":
    sys.exit(cli.run("firmware_volume", main, failure=1))
