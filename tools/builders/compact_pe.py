"""Rewrites a linked PE32+ image with compact headers, in place.

    python3 -m tools.builders.compact_pe IMAGE

lld-link always writes a DOS program after the DOS header and leaves room
in the headers for a section it later drops, so a small image's headers
round up to a whole extra file-alignment block or more. This step puts the
PE header right after a 64-byte DOS header (e_lfanew 0x40), makes
SizeOfHeaders the end of the section table rounded to FileAlignment, and
moves every section's file data down by what that saved. RVAs, sizes and
the bytes of every section stay as they were, so the image in memory is the
same; only file offsets change. An image that is already compact is left
byte for byte as it is, so the step may run twice.

Exit status: 0 rewritten or already compact; 1 the file is not such an
image (one a loader takes: section data inside the file, within
SizeOfImage), holds something whose file offsets this step does not move
(a symbol table, a certificate or debug directory, a checksum), has an
entry point, a data directory or a section in the headers it rewrites, or
would not load as before: the same headers but for file offsets and the
same bytes in memory past the old headers, checked on the result before
it is written.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.builders.compact_pe")

import argparse
import struct
import sys

from tools import cli
from tools.formats import pe_image as pe
from tools.regular_file import read_regular_file, write_atomically

COMPACT_PE_OFFSET = pe.DOS_HEADER_SIZE
SIZE_OF_HEADERS = pe.optional_field_offset("size_of_headers")
# Inside a section header.
POINTER_TO_RAW_DATA = 20
DIR_CERTIFICATE = 4


def round_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def refuse_unmovable(image):
    if image.magic != pe.MAGIC_PE32_PLUS:
        raise cli.Failure("%s: not a PE32+ image" % image.name)
    if image.symbol_table_pointer != 0:
        raise cli.Failure("%s: has a COFF symbol table, whose file offset would go stale" % image.name)
    if image.checksum != 0:
        raise cli.Failure("%s: has a checksum, which moving the sections would break" % image.name)
    for index, name in ((DIR_CERTIFICATE, "certificate"), (pe.DIR_DEBUG, "debug")):
        if image.directories[index] != (0, 0):
            raise cli.Failure("%s: has a %s directory, which holds file offsets" % (image.name, name))
    if image.file_alignment == 0 or image.file_alignment & (image.file_alignment - 1):
        raise cli.Failure("%s: FileAlignment %d is not a power of two" % (image.name, image.file_alignment))


def refuse_unloadable(image):
    problem = image.loader_problem()
    if problem:
        raise cli.Failure("%s: not an image a loader takes: %s" % (image.name, problem))


def refuse_references_into_headers(image):
    """The loader copies the headers to RVA 0; what points there would
    find other bytes once they are compacted."""
    if image.entry_point < image.size_of_headers:
        raise cli.Failure("%s: the entry point lies in the headers" % image.name)
    for index, (rva, size) in enumerate(image.directories):
        if size and index != DIR_CERTIFICATE and rva < image.size_of_headers:
            raise cli.Failure(
                "%s: the %s directory at RVA 0x%X lies in the headers, which this step rewrites"
                % (image.name, pe.DIRECTORY_NAMES[index], rva)
            )
    for section in image.sections:
        if section.virtual_address < image.size_of_headers:
            raise cli.Failure("%s: section %s lies in the headers in memory" % (image.name, cli.shown(section.name)))


def loader_view(image):
    """What a loader takes from the headers, file offsets aside."""
    return (
        image.machine,
        image.magic,
        image.entry_point,
        image.size_of_image,
        image.subsystem,
        image.directories,
        [(s.name, s.virtual_address, s.virtual_size, s.raw_size, s.characteristics) for s in image.sections],
    )


def refuse_unlike(before, data):
    """The compacted image must load as the original does: the same
    headers but for file offsets, the same bytes from the end of the old
    headers on."""
    try:
        after = pe.PeImage(data, before.name)
    except pe.FormatError as error:
        raise cli.Failure("%s: the compacted image does not read: %s" % (before.name, error))
    problem = after.loader_problem()
    if problem:
        raise cli.Failure("%s: the compacted image would not load: %s" % (before.name, problem))
    kept = before.size_of_headers
    if loader_view(after) != loader_view(before) or after.loaded()[kept:] != before.loaded()[kept:]:
        raise cli.Failure("%s: the compacted image would not load as the original does" % before.name)


def compact(data, name="image"):
    """The image's bytes with compact headers; data itself when it has them.
    Only an image that loads as the original does is returned."""
    try:
        image = pe.PeImage(data, name)
    except pe.FormatError as error:
        raise cli.Failure(str(error))
    refuse_unmovable(image)
    refuse_unloadable(image)
    table_end = image.section_table + pe.SECTION_HEADER_SIZE * image.section_count
    saved = image.pe_offset - COMPACT_PE_OFFSET
    headers = round_up(table_end - saved, image.file_alignment)
    moved = image.size_of_headers - headers
    if moved == 0:
        return image.data
    if moved < 0 or saved < 0 or image.size_of_headers > len(image.data):
        raise cli.Failure("%s: headers laid out in a way this step does not know" % name)
    for section in image.sections:
        if section.raw_size and section.raw_pointer < image.size_of_headers:
            raise cli.Failure("%s: section %s lies inside the headers" % (name, cli.shown(section.name)))
    refuse_references_into_headers(image)
    out = bytearray(image.data[:COMPACT_PE_OFFSET])
    struct.pack_into("<I", out, pe.E_LFANEW, COMPACT_PE_OFFSET)
    out += image.data[image.pe_offset : table_end]
    struct.pack_into("<I", out, image.optional_offset - saved + SIZE_OF_HEADERS, headers)
    for index, section in enumerate(image.sections):
        if section.raw_size:
            at = image.section_table - saved + pe.SECTION_HEADER_SIZE * index + POINTER_TO_RAW_DATA
            struct.pack_into("<I", out, at, section.raw_pointer - moved)
    out += bytes(headers - len(out))
    out += image.data[image.size_of_headers :]
    refuse_unlike(image, bytes(out))
    return bytes(out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", help="the linked image, rewritten in place")
    args = parser.parse_args(argv)
    data = read_regular_file(args.image, pe.MAX_FILE)
    compacted = compact(data, args.image)
    if compacted != data:
        write_atomically(args.image, compacted)
    return 0


if __name__ == "__main__":
    sys.exit(cli.run("compact_pe", main))
