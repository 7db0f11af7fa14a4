"""Shows that every image rule can fail: each case spoils one property of a
built image (or of what its link map says) or of a built firmware file and
expects exactly that rule to object, after the untouched image or file
passed them all.

    python3 -m tools.checks.image_check_test IMAGE.efi... [FILE.ffs...]
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.checks.image_check_test")

import copy
import os
import struct
import subprocess
import sys

from tools.formats import firmware_volume as fv
from tools.checks import image_check
from tools.checks import link_analysis
from tools.formats import pe_image as pe
from tools.fixtures import spread_headers


def patch(data, offset, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


def with_bytes(facts, data):
    spoiled = copy.copy(facts)
    spoiled.image = pe.PeImage(data, facts.image.name)
    return spoiled


def stray_relocation(image):
    """An image without relocations given one: a block written over the
    start of .text whose DIR64 entry points far outside the image."""
    text = next(s for s in image.sections if s.name == ".text")
    block = struct.pack("<IIH", image.size_of_image + 0x100000, 10, pe.BASE_REL_DIR64 << 12)
    data = bytearray(image.data)
    data[text.raw_pointer : text.raw_pointer + len(block)] = block
    directory = image.optional_offset + 112 + 8 * pe.DIR_BASERELOC
    struct.pack_into("<II", data, directory, text.virtual_address, len(block))
    return bytes(data)


def header_cases(facts):
    image = facts.image
    data = image.data
    coff = image.pe_offset + 4
    optional = coff + 20
    directories = optional + 112
    sections = optional + struct.unpack_from("<H", data, coff + 16)[0]
    text = next(i for i, s in enumerate(image.sections) if s.name == ".text")
    fixups = [rva for kind, rva in image.base_relocations() if kind == pe.BASE_REL_DIR64]
    cases = [
        ("PE32+ magic 0x20B", patch(data, optional, "<H", 0x10B)),
        ("machine AMD64", patch(data, coff, "<H", 0x14C)),
        ("subsystem 11 (boot service driver)", patch(data, optional + 68, "<H", 10)),
        ("entry point inside .text", patch(data, optional + 16, "<I", 0)),
        ("image base 0", patch(data, optional + 24, "<Q", 0x10000)),
        ("section alignment 4 KiB", patch(data, optional + 32, "<I", 0x40)),
        (
            "no writable+executable section",
            patch(data, sections + 40 * text + 36, "<I", image.sections[text].characteristics | pe.SCN_MEM_WRITE),
        ),
        ("NX_COMPAT set", patch(data, optional + 70, "<H", image.dll_characteristics & ~pe.DLL_NX_COMPAT)),
        ("timestamp fixed at 0", patch(data, coff + 4, "<I", 0x5F5E1000)),
        ("no debug directory", patch(data, directories + 8 * pe.DIR_DEBUG + 4, "<I", 28)),
        ("no import directory", patch(data, directories + 8 * pe.DIR_IMPORT + 4, "<I", 20)),
        ("no .pdata/.xdata unwind tables", patch(data, directories + 8 * pe.DIR_EXCEPTION + 4, "<I", 12)),
        ("no build-machine path", data + image_check.REPO.encode()),
    ]
    cases += [
        ("compact headers", spread_headers(image)),
        ("headers as the firmware's loader reads them", patch(data, optional + 108, "<I", 5)),
    ]
    if fixups:
        section = image.section_at(fixups[0])
        offset = section.raw_pointer + fixups[0] - section.virtual_address
        cases.append(("base relocations well-formed (DIR64 into image)", patch(data, offset, "<Q", 0xFFFFF000)))
    else:
        cases.append(("base relocations well-formed (DIR64 into image)", stray_relocation(image)))
    return [(rule, with_bytes(facts, spoiled)) for rule, spoiled in cases]


def absolute_object(work):
    """An object holding one absolute address, as a pointer initialiser."""
    source = os.path.join(work, "absolute.cpp")
    target = os.path.join(work, "absolute.obj")
    with open(source, "w") as handle:
        handle.write("extern void *const Self;\nvoid *const Self = (void *)&Self;\n")
    subprocess.run(
        ["clang++", "--target=x86_64-unknown-windows", "-ffreestanding", "-c", source, "-o", target], check=True
    )
    return target


def stripped_case(facts, work):
    """The image with its base relocation directory dropped, linked from an
    object that holds an absolute address."""
    image = facts.image
    directories = image.pe_offset + 4 + 20 + 112
    spoiled = with_bytes(facts, patch(image.data, directories + 8 * pe.DIR_BASERELOC + 4, "<I", 0))
    spoiled.objects = list(facts.objects) + [absolute_object(work)]
    return [("base relocations kept for absolute addresses", spoiled)]


def link_cases(facts):
    writable = next(s.name for s in facts.image.sections if s.writable)
    readonly = copy.copy(facts)
    readonly.map_entries = facts.map_entries + [
        link_analysis.MapEntry(0x7000, 16, writable, "x.obj:(.rdata)", ["Table"])
    ]
    unwritten = copy.copy(facts)
    unwritten.map_entries = facts.map_entries + [
        link_analysis.MapEntry(0x7FF0, 8, writable, "x.obj:(.data)", ["Limit"])
    ]
    unwritten.references = facts.references + [(0x7FF0, "read")]
    relinked = copy.copy(facts)
    relinked.relinked = facts.relinked[:-1] + b"\x01"
    return [
        ("read-only data outside writable sections", readonly),
        ("writable data is written by the code", unwritten),
        ("no unresolved symbols (relink identical)", relinked),
    ]


def with_file_bytes(facts, data):
    spoiled = copy.copy(facts)
    spoiled.data = data
    return spoiled


def rebuilt_file(facts, depex=None, image=None, name=None, order=(0, 1, 2), depex_bytes=None):
    """The driver file made again with one of its parts changed."""
    depex = depex or [(fv.DEPEX_BEFORE, facts.before), (fv.DEPEX_END, None)]
    if depex_bytes is None:
        depex_bytes = fv.encode_depex(depex)
    parts = [
        fv.make_section(fv.SECTION_DXE_DEPEX, depex_bytes),
        fv.make_section(fv.SECTION_PE32, facts.image if image is None else image),
        fv.make_section(fv.SECTION_USER_INTERFACE, ((name or facts.name) + "\0").encode("utf-16-le")),
    ]
    body = fv.join_sections([parts[index] for index in order])
    return fv.make_file(fv.guid_at(facts.data, 0), fv.FILE_TYPE_DRIVER, body)


def file_cases(facts):
    data = facts.data
    last = image_check.file_sections(data)[-1][0]
    cases = [
        ("file GUID fixed per driver", patch(data, 0, "<B", data[0] ^ 0x01)),
        ("type DRIVER (0x07)", patch(data, 18, "<B", 0x09)),
        ("size field is the file's length", data + bytes(4)),
        ("header checksum", patch(data, 16, "<B", data[16] ^ 0x01)),
        ("data checksum (FFS_ATTRIB_CHECKSUM)", patch(data, 17, "<B", data[17] ^ 0x01)),
        ("data checksum (FFS_ATTRIB_CHECKSUM)", patch(data, 19, "<B", data[19] & ~fv.FFS_ATTRIB_CHECKSUM)),
        ("state 0xF8", patch(data, 23, "<B", 0xFC)),
        ("sections DXE_DEPEX, PE32, USER_INTERFACE", rebuilt_file(facts, order=(1, 0, 2))),
        ("section sizes and 4-byte alignment", patch(data, last, "<I", (data[last + 3] << 24) | 0xFFFF)),
        ("PE32 section identical to the .efi", rebuilt_file(facts, image=facts.image[:-1] + b"\x01")),
        (
            "depex exactly BEFORE <Metronome> END",
            rebuilt_file(facts, depex=[(fv.DEPEX_AFTER, facts.before), (fv.DEPEX_END, None)]),
        ),
        (
            "depex exactly BEFORE <Metronome> END",
            rebuilt_file(facts, depex=[(fv.DEPEX_BEFORE, facts.before), (fv.DEPEX_TRUE, None), (fv.DEPEX_END, None)]),
        ),
        ("depex exactly BEFORE <Metronome> END", rebuilt_file(facts, depex_bytes=b"\x00\x08")),
        (
            "depex exactly BEFORE <Metronome> END",
            rebuilt_file(facts, depex_bytes=b"\x00" + facts.before.bytes + b"\x08"),
        ),
        ("UI name is the driver's name", rebuilt_file(facts, name=facts.name + "X")),
    ]
    return [(rule, with_file_bytes(facts, spoiled)) for rule, spoiled in cases]


def check_files(paths, problems):
    """Spoils each driver file once per rule; returns the rules shown to fail."""
    covered = set()
    for path in paths:
        facts = image_check.gather_file(path)
        for name, ok, _, detail in image_check.evaluate_file(facts):
            if not ok:
                problems.append("untouched %s fails [%s]: %s" % (path, name, detail))
        for rule, spoiled in file_cases(facts):
            failed = [name for name, ok, _, _ in image_check.evaluate_file(spoiled) if not ok]
            if rule not in failed:
                problems.append("spoiling [%s] of %s went unnoticed" % (rule, path))
            covered.add(rule)
    for name, _ in image_check.FILE_RULES:
        if paths and name not in covered:
            problems.append("no case shows that [%s] can fail" % name)
    return covered


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    work = os.path.join(image_check.REPO, "build", "image-rules-test")
    problems = []
    cases = []
    files = [path for path in argv if path.endswith(".ffs")]
    file_rules = check_files(files, problems)
    for path in [path for path in argv if not path.endswith(".ffs")]:
        facts = image_check.gather(path, work)
        for name, ok, _, detail in image_check.evaluate(facts):
            if not ok:
                problems.append("untouched %s fails [%s]: %s" % (path, name, detail))
        cases += header_cases(facts) + link_cases(facts) + stripped_case(facts, work)
    for rule, spoiled in cases:
        failed = [name for name, ok, _, _ in image_check.evaluate(spoiled) if not ok]
        if rule not in failed:
            problems.append("spoiling [%s] of %s went unnoticed" % (rule, spoiled.image.name))
    covered = {rule for rule, _ in cases}
    for name, _ in image_check.RULES:
        if name not in covered:
            problems.append("no case shows that [%s] can fail (no image given holds base relocations?)" % name)
    for line in problems:
        print("image rules self-test: " + line, file=sys.stderr)
    if not problems:
        print(
            "image rules self-test: every one of %d rules failed on its spoiled image (%d cases)"
            % (len(covered), len(cases))
        )
        if files:
            print(
                "image rules self-test: every one of %d file rules failed on its spoiled file (%d files)"
                % (len(file_rules), len(files))
            )
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
