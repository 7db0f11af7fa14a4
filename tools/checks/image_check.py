"""Checks that firmware images are fit to load under memory protection and
are built reproducibly, and that their firmware files (.ffs) are sound
FFS driver files around exactly those images. Prints one table of rules
by image and one by file; exits non-zero naming every rule and image or
file that fails.

    python3 -m tools.checks.image_check [--work DIR] IMAGE.efi... [FILE.ffs...]

Each input, and the IMAGE.efi beside each FILE.ffs, must be a regular
file of at most 64 MiB (a link is followed, a FIFO or device at its end
refused), each image a PE image: otherwise one line on stderr and exit
status 2, before any table.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.checks.image_check")

import argparse
import os
import re
import struct
import sys
import uuid

from tools import cli
from tools.formats import firmware_volume as fv
from tools.checks import link_analysis
from tools.formats import pe_image as pe
from tools.regular_file import InputError, read_regular_file, read_text

REPO = cli.SOURCE_ROOT


class Facts:
    """An image and, when it was relinked, what the link tells about it."""

    def __init__(self, image, relinked=None, map_entries=None, objects=None, references=None, link_error=None):
        self.image = image
        self.relinked = relinked
        self.map_entries = map_entries
        self.objects = objects
        self.references = references
        self.link_error = link_error


def result(ok, shown, detail=""):
    return ok, shown, detail


def rule_pe32_plus(facts):
    magic = facts.image.magic
    return result(magic == pe.MAGIC_PE32_PLUS, "0x%X" % magic, "optional header magic is not PE32+")


def rule_machine(facts):
    machine = facts.image.machine
    return result(machine == pe.MACHINE_AMD64, "0x%X" % machine, "machine is not AMD64")


def rule_subsystem(facts):
    subsystem = facts.image.subsystem
    return result(
        subsystem == pe.SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER,
        str(subsystem),
        "subsystem is not EFI boot service driver (11)",
    )


def rule_entry(facts):
    image = facts.image
    section = image.section_at(image.entry_point) if image.entry_point else None
    ok = section is not None and section.name == ".text" and section.executable
    where = section.name if section else "nowhere"
    return result(
        ok, "0x%X in %s" % (image.entry_point, where), "entry point is zero or outside the executable .text section"
    )


def rule_image_base(facts):
    base = facts.image.image_base
    return result(base == 0, "0x%X" % base, "image base is not 0")


def rule_section_alignment(facts):
    alignment = facts.image.section_alignment
    return result(
        alignment == 0x1000,
        "0x%X" % alignment,
        "section alignment is not 4 KiB, so pages cannot be protected one section at a time",
    )


def rule_no_write_execute(facts):
    both = [s.name for s in facts.image.sections if s.writable and s.executable]
    return result(
        not both, "none" if not both else ",".join(both), "section both writable and executable: %s" % ", ".join(both)
    )


def rule_nx_compat(facts):
    flags = facts.image.dll_characteristics
    return result(bool(flags & pe.DLL_NX_COMPAT), "0x%X" % flags, "DllCharacteristics lacks NX_COMPAT (0x100)")


def rule_compact_headers(facts):
    image = facts.image
    table_end = image.section_table + pe.SECTION_HEADER_SIZE * image.section_count
    alignment = max(image.file_alignment, 1)
    tight = -(-table_end // alignment) * alignment
    ok = image.pe_offset == pe.DOS_HEADER_SIZE and image.size_of_headers == tight
    return result(
        ok,
        "PE at 0x%X, headers %d" % (image.pe_offset, image.size_of_headers),
        "headers not compact: the PE header must follow a 64-byte DOS header and SizeOfHeaders be the section "
        "table's end rounded to FileAlignment (%d)" % tight,
    )


def rule_loader_reads_headers(facts):
    image = facts.image
    count = image.directory_count
    fixed = pe.OPTIONAL_FIXED_SIZE.get(image.magic, 112)
    # EDK2's loader tests "fewer than 5" before reading directory 5, so with
    # exactly 5 it takes the section table for the relocation directory.
    ok = image.optional_size == fixed + 8 * count and count != 5 and count <= 16
    return result(
        ok,
        "%d directories, optional header %d" % (count, image.optional_size),
        "SizeOfOptionalHeader must be %d + 8 per data directory, and the directories not exactly 5" % fixed,
    )


def rule_fixed_timestamp(facts):
    stamp = facts.image.timestamp
    return result(stamp == 0, "0x%X" % stamp, "header timestamp is not fixed at 0")


def rule_no_debug_directory(facts):
    image = facts.image
    rva, size = image.directory(pe.DIR_DEBUG)
    debug_sections = [s.name for s in image.sections if s.name.startswith(".debug")]
    ok = size == 0 and not debug_sections
    return result(
        ok,
        "none" if ok else "%d bytes %s" % (size, ",".join(debug_sections)),
        "image has a debug directory or debug sections",
    )


def rule_no_imports(facts):
    image = facts.image
    sizes = [image.directory(index)[1] for index in (pe.DIR_IMPORT, pe.DIR_DELAY_IMPORT, pe.DIR_IAT)]
    return result(
        not any(sizes),
        "none" if not any(sizes) else "present",
        "image has an import, delay-import or import-address directory",
    )


def rule_no_unwind(facts):
    image = facts.image
    names = [s.name for s in image.sections if s.name in (".pdata", ".xdata")]
    if facts.map_entries:
        names += [
            "%s (%s)" % (e.section_name, e.label)
            for e in facts.map_entries
            if e.section_name.startswith((".pdata", ".xdata")) and e.size
        ]
    size = image.directory(pe.DIR_EXCEPTION)[1]
    ok = size == 0 and not names
    return result(
        ok,
        "none" if ok else "present",
        "unwind tables left in the image: %s" % (", ".join(names) or "exception directory %d bytes" % size),
    )


def rule_relocations_for_absolute(facts):
    image = facts.image
    if facts.objects is None:
        return result(False, "unknown", "objects not available: %s" % facts.link_error)
    absolute = []
    for path in facts.objects:
        for section, offset, kind in pe.CoffObject.load(path).absolute_relocations():
            absolute.append("%s %s+0x%X" % (kind, section, offset))
    entries = [e for e in image.base_relocations() if e[0] != pe.BASE_REL_ABSOLUTE]
    stripped = bool(image.file_characteristics & pe.FILE_RELOCS_STRIPPED)
    ok = not stripped and (not absolute or entries)
    shown = "%d abs. in objects, %d in image" % (len(absolute), len(entries))
    detail = "objects hold absolute addresses (%s) but the image has %s" % (
        ", ".join(absolute[:3]),
        "its relocations stripped" if stripped else "no base relocations",
    )
    return result(ok, shown, detail)


def rule_relocations_well_formed(facts):
    image = facts.image
    problems = []
    for kind, rva in image.base_relocations():
        if kind == pe.BASE_REL_ABSOLUTE:
            continue
        if kind != pe.BASE_REL_DIR64:
            problems.append("type %d at 0x%X is not a 64-bit fixup" % (kind, rva))
            continue
        section = image.section_at(rva, 8)
        if section is None or section.discardable:
            problems.append("fixup at 0x%X outside the loaded sections" % rva)
            continue
        value = struct.unpack("<Q", image.read_rva(rva, 8))[0]
        if not image.image_base <= value < image.image_base + image.size_of_image:
            problems.append("fixup at 0x%X holds 0x%X, outside the image" % (rva, value))
    return result(not problems, "ok" if not problems else "%d bad" % len(problems), "; ".join(problems))


def rule_read_only_apart(facts):
    if facts.map_entries is None:
        return result(False, "unknown", "link map not available: %s" % facts.link_error)
    writable = {s.name for s in facts.image.sections if s.writable}
    merged = [
        "%s (%s)" % (e.section_name, e.label)
        for e in facts.map_entries
        if e.output in writable and e.size and e.section_name.startswith((".rdata", ".text"))
    ]
    return result(
        not merged,
        "apart" if not merged else "merged",
        "read-only input in a writable section: %s" % ", ".join(merged[:4]),
    )


def unwritten_globals(entries, writable_sections, references, pointer_targets):
    """Labels of input sections placed in writable output sections that no
    instruction writes or takes the address of and no pointer refers to."""
    touched = [address for address, kind in references if kind in ("write", "address")]
    touched += pointer_targets
    found = []
    for entry in entries:
        if entry.output not in writable_sections or entry.size == 0:
            continue
        end = entry.address + entry.size
        if not any(entry.address <= address < end for address in touched):
            found.append("%s (%d bytes at 0x%X)" % (entry.label, entry.size, entry.address))
    return found


def rule_writable_is_written(facts):
    if facts.map_entries is None or facts.references is None:
        return result(False, "unknown", "link map not available: %s" % facts.link_error)
    image = facts.image
    writable = {s.name for s in image.sections if s.writable}
    # Fixups outside the sections are the well-formedness rule's to report.
    pointers = [
        struct.unpack("<Q", image.read_rva(rva, 8))[0] - image.image_base
        for kind, rva in image.base_relocations()
        if kind == pe.BASE_REL_DIR64 and image.section_at(rva, 8) is not None
    ]
    found = unwritten_globals(facts.map_entries, writable, facts.references, pointers)
    data = sum(s.virtual_size for s in image.sections if s.writable)
    return result(
        not found,
        "%d bytes, all written" % data if not found else "%d unwritten" % len(found),
        "writable global data the code never writes (make it const): %s" % ", ".join(found),
    )


def rule_relink_identical(facts):
    if facts.relinked is None:
        return result(False, "failed", "relink with the build's own command: %s" % facts.link_error)
    same = facts.relinked == facts.image.data
    return result(
        same, "identical" if same else "differs", "relinking with the build's own command gave different bytes"
    )


def path_variants(path):
    return [path.encode(), path.encode("utf-16-le")]


def rule_no_build_path(facts):
    data = facts.image.data
    directories = {REPO, os.path.dirname(os.path.abspath(facts.image.name)), os.path.expanduser("~")}
    found = [d for d in directories if len(d) > 1 and any(v in data for v in path_variants(d))]
    return result(
        not found, "none" if not found else "present", "image holds a build-machine path: %s" % ", ".join(found)
    )


RULES = [
    ("PE32+ magic 0x20B", rule_pe32_plus),
    ("machine AMD64", rule_machine),
    ("subsystem 11 (boot service driver)", rule_subsystem),
    ("entry point inside .text", rule_entry),
    ("image base 0", rule_image_base),
    ("section alignment 4 KiB", rule_section_alignment),
    ("compact headers", rule_compact_headers),
    ("headers as the firmware's loader reads them", rule_loader_reads_headers),
    ("no writable+executable section", rule_no_write_execute),
    ("NX_COMPAT set", rule_nx_compat),
    ("read-only data outside writable sections", rule_read_only_apart),
    ("writable data is written by the code", rule_writable_is_written),
    ("base relocations kept for absolute addresses", rule_relocations_for_absolute),
    ("base relocations well-formed (DIR64 into image)", rule_relocations_well_formed),
    ("no import directory", rule_no_imports),
    ("no unresolved symbols (relink identical)", rule_relink_identical),
    ("no debug directory", rule_no_debug_directory),
    ("no .pdata/.xdata unwind tables", rule_no_unwind),
    ("timestamp fixed at 0", rule_fixed_timestamp),
    ("no build-machine path", rule_no_build_path),
]


# Each driver's file GUID never changes: a board's firmware refers to it.
FILE_GUIDS = {
    "SetupSyncDxe": uuid.UUID("01C638BE-A305-422F-A626-4593A3FCB67B"),
    "SetupSyncAltDxe": uuid.UUID("AD916F78-E2DF-412E-8329-956C75A69C4C"),
}
DEFAULT_METRONOME_FILE = uuid.UUID("C8339973-A563-4561-B858-D8476F9DEFC4")
FILE_SECTION_KINDS = [fv.SECTION_DXE_DEPEX, fv.SECTION_PE32, fv.SECTION_USER_INTERFACE]
# The expression the drivers carry, told as bytes, not by the encoder:
# BEFORE, the file GUID as stored, END.
DEPEX_BEFORE_OPCODE = b"\x00"
DEPEX_END_OPCODE = b"\x08"


class FileFacts:
    """A driver file, the image it must carry and the file it must run
    before."""

    def __init__(self, path, data, image, name, before):
        self.path = path
        self.data = data
        self.image = image
        self.name = name
        self.before = before


def file_sections(data):
    """(offset, size, header size, kind) of the file's sections as their
    headers give them, stopping at the first that overruns the file (its
    kind None)."""
    header = fv.FfsFile(data).header_size
    return [
        (header + offset, size, size_of_header, kind)
        for offset, size, size_of_header, kind in fv.sections_of(data[header:], complete=False)
    ]


def section_payload(facts, kind):
    for offset, size, header, found in file_sections(facts.data):
        if found == kind:
            return facts.data[offset + header : offset + size]
    return None


def rule_file_guid(facts):
    wanted = FILE_GUIDS.get(facts.name)
    seen = fv.guid_at(facts.data, 0)
    return result(seen == wanted, str(seen).upper(), "file GUID is not the fixed %s" % wanted)


def rule_file_type(facts):
    kind = facts.data[18]
    return result(kind == fv.FILE_TYPE_DRIVER, "0x%02X" % kind, "file type is not DRIVER (0x07)")


def file_check(check, data, *args):
    """The problem a shared file check finds, or one of a header that does
    not even fit."""
    try:
        return check(data, *args)
    except fv.FormatError as error:
        return str(error)


def rule_file_size(facts):
    size = int.from_bytes(facts.data[20:23], "little")
    problem = file_check(fv.check_file_size, facts.data)
    if not problem and facts.data[19] & fv.FFS_ATTRIB_LARGE_FILE:
        problem = "a large-file header for a driver file"
    return result(not problem, "%d" % size, problem or "")


def rule_header_checksum(facts):
    problem = file_check(fv.check_header_checksum, facts.data)
    return result(not problem, "0x%02X" % facts.data[16], problem or "")


def rule_data_checksum(facts):
    data = facts.data
    problem = file_check(fv.check_data_checksum, data)
    if not data[19] & fv.FFS_ATTRIB_CHECKSUM:
        problem = "FFS_ATTRIB_CHECKSUM not set"
    return result(not problem, "0x%02X attr 0x%02X" % (data[17], data[19]), problem or "")


def rule_file_state(facts):
    problem = file_check(fv.check_written_state, facts.data, True)
    return result(not problem, "0x%02X" % facts.data[23], problem or "")


def rule_section_order(facts):
    kinds = [kind for _, _, _, kind in file_sections(facts.data)]
    shown = ",".join("?" if kind is None else "%02X" % kind for kind in kinds)
    return result(kinds == FILE_SECTION_KINDS, shown, "sections are not DXE_DEPEX, PE32, USER_INTERFACE")


def rule_section_sizes(facts):
    found = file_sections(facts.data)
    problems = []
    end = fv.FFS_HEADER_SIZE
    for offset, size, _, kind in found:
        if kind is None:
            problems.append("section at %d overruns the file" % offset)
            break
        if offset % fv.FFS_SECTION_ALIGNMENT or any(facts.data[end:offset]):
            problems.append("section at %d not on the next 4-byte boundary after zero padding" % offset)
        end = offset + size
    if found and not problems and end != len(facts.data):
        problems.append("%d bytes after the last section" % (len(facts.data) - end))
    return result(not problems, "fit" if not problems else "bad", "; ".join(problems))


def rule_pe32_identical(facts):
    payload = section_payload(facts, fv.SECTION_PE32)
    ok = payload == facts.image
    return result(ok, "identical" if ok else "differs", "the PE32 section is not byte-identical to %s.efi" % facts.name)


def rule_depex(facts):
    payload = section_payload(facts, fv.SECTION_DXE_DEPEX)
    wanted = DEPEX_BEFORE_OPCODE + facts.before.bytes_le + DEPEX_END_OPCODE
    shown = "none"
    if payload is not None:
        try:
            shown = fv.describe_depex(fv.decode_depex(payload)).replace(str(facts.before).upper(), "<Metronome>")
        except fv.FormatError as error:
            shown = "bad: %s" % error
    return result(payload == wanted, shown, "dependency expression is not exactly BEFORE %s END" % facts.before)


def rule_ui_name(facts):
    payload = section_payload(facts, fv.SECTION_USER_INTERFACE)
    wanted = (facts.name + "\0").encode("utf-16-le")
    shown = "none" if payload is None else payload.decode("utf-16-le", "replace").rstrip("\0")
    return result(payload == wanted, shown, "USER_INTERFACE is not %s in UTF-16 with its NUL" % facts.name)


FILE_RULES = [
    ("file GUID fixed per driver", rule_file_guid),
    ("type DRIVER (0x07)", rule_file_type),
    ("size field is the file's length", rule_file_size),
    ("header checksum", rule_header_checksum),
    ("data checksum (FFS_ATTRIB_CHECKSUM)", rule_data_checksum),
    ("state 0xF8", rule_file_state),
    ("sections DXE_DEPEX, PE32, USER_INTERFACE", rule_section_order),
    ("section sizes and 4-byte alignment", rule_section_sizes),
    ("PE32 section identical to the .efi", rule_pe32_identical),
    ("depex exactly BEFORE <Metronome> END", rule_depex),
    ("UI name is the driver's name", rule_ui_name),
]


def configured_metronome(directory):
    """The Metronome file GUID the build was configured with, the default
    one for a file from no build."""
    cache = os.path.join(directory, "CMakeCache.txt")
    if not os.path.lexists(cache):
        return DEFAULT_METRONOME_FILE
    match = re.search(r"^SETUPSYNC_METRONOME_FILE_GUID:\w+=(.*)$", read_text(cache), re.M)
    return uuid.UUID(match.group(1).strip()) if match else DEFAULT_METRONOME_FILE


def gather_file(path):
    name = os.path.splitext(os.path.basename(path))[0]
    directory = os.path.dirname(os.path.abspath(path))
    data = read_regular_file(path, pe.MAX_FILE)
    image = read_regular_file(os.path.join(directory, name + ".efi"), pe.MAX_FILE)
    return FileFacts(path, data, image, name, configured_metronome(directory))


def evaluate_file(facts, rules=FILE_RULES):
    outcome = []
    for name, rule in rules:
        if len(facts.data) < fv.FFS_HEADER_SIZE:
            outcome.append((name, False, "short", "shorter than a file header"))
        else:
            outcome.append((name,) + rule(facts))
    return outcome


def gather(path, work_root):
    image = pe.PeImage.load(path)
    work = os.path.join(work_root, os.path.basename(path))
    try:
        relinked_path, map_path, objects = link_analysis.relink(path, work)
    except link_analysis.LinkError as error:
        return Facts(image, link_error=str(error))
    with open(relinked_path, "rb") as handle:
        relinked = handle.read()
    return Facts(image, relinked, link_analysis.read_map(map_path), objects, link_analysis.memory_references(path))


def evaluate(facts, rules=RULES):
    return [(name,) + rule(facts) for name, rule in rules]


def print_table(rules, paths, columns):
    names = [cli.shown(os.path.basename(path)) for path in paths]
    width = max(len(name) for name, _ in rules)
    cell = max(
        [34] + [len(n) for n in names] + [5 + len(cli.shown(entry[2])) for column in columns for entry in column]
    )
    print("%-*s  %s" % (width, "rule", "  ".join("%-*s" % (cell, n) for n in names)))
    for row, (name, _) in enumerate(rules):
        cells = [
            "%-*s" % (cell, ("ok   " if column[row][1] else "FAIL ") + cli.shown(column[row][2])) for column in columns
        ]
        print("%-*s  %s" % (width, name, "  ".join(cells)))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", default=os.path.join(REPO, "build", "image-rules"), help="where the relinks go")
    parser.add_argument("images", nargs="+")
    args = parser.parse_args(argv)
    images = [path for path in args.images if not path.endswith(".ffs")]
    files = [path for path in args.images if path.endswith(".ffs")]
    failures = []
    tables = []
    try:
        gathered = [
            (images, RULES, [gather(path, args.work) for path in images], evaluate),
            (files, FILE_RULES, [gather_file(path) for path in files], evaluate_file),
        ]
    except (InputError, pe.FormatError) as error:
        cli.complain("image_check", error)
        return 2
    for paths, rules, facts, judge in gathered:
        columns = []
        for path, one in zip(paths, facts):
            outcome = judge(one)
            columns.append(outcome)
            for name, ok, _, detail in outcome:
                if not ok:
                    failures.append("image rule failed: [%s] %s: %s" % (name, path, detail))
        if paths:
            tables.append((rules, paths, columns))
    for index, table in enumerate(tables):
        if index:
            print()
        print_table(*table)
    for line in failures:
        cli.error_line(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(cli.run("image_check", main, failure=2))
