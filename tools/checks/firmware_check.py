"""Checks a built firmware image for the drivers as the build declared
them: whether the DXE core will find them, and whether they will run
where they must.

    python3 -m tools.checks.firmware_check IMAGE... [--drivers FILE.ffs|MODULE.inf ...]

IMAGE is a flash image or a lone firmware volume; volumes nested in files,
in LZMA-compressed GUID-defined sections and in uncompressed compression
sections are read too (OVMF's DXE volume is inside one). The drivers are
what the build wrote: its driver files (.ffs) or EDK2 binary modules
(.inf, with the .efi and .depex it lists beside it); without --drivers,
the driver files of the firmware build, build/uefi/*.ffs.

For each image and driver, one line each: the file GUID once in the
image, with the build's UI name, PE32 image and dependency expression;
every file that expression orders the driver BEFORE or AFTER present in
the image (a PUSH names a protocol, which no image says who installs);
and the file the drivers run BEFORE, the Metronome driver's, waiting for
the variable services: its expression FALSE unless both
gEfiVariableArchProtocolGuid and gEfiVariableWriteArchProtocolGuid are
installed, whatever else is. Lines are "IMAGE: ok: ..." or
"IMAGE: finding: ...", on standard output, names from files escaped.

A file counts as the DXE core finds it: in a top-level volume or in one
inside a FIRMWARE_VOLUME_IMAGE file, and, as the target of BEFORE or
AFTER, a DRIVER, COMBINED_PEIM_DRIVER, COMBINED_MM_DXE or a
FIRMWARE_VOLUME_IMAGE file with a DXE_DEPEX; every copy of the Metronome
file is judged. An expression is judged in one pass however long it is.

Exit status 0 when every image passes; 1 when any finding, with one line
on stderr counting them; 2, with one
line on stderr and before any report, when an image or a driver's file
cannot be read: not a regular file (a link is followed, a FIFO or device
at its end refused), over 128 MiB (an image) or 16 MiB (a driver's file),
no firmware volume in it, a corrupt volume, file or section, or a
declaration that is not one driver.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.checks.firmware_check")

import argparse
import glob
import os
import re
import struct
import sys

from tools.builders import build_firmware as bf
from tools import cli
from tools.formats import firmware_volume as fv
from tools.regular_file import InputError, read_regular_file, read_text

REPO = cli.SOURCE_ROOT
DEFAULT_DRIVERS = os.path.join(REPO, "build", "uefi", "*.ffs")
MAX_DRIVER_FILE = bf.MAX_DRIVER_FILE
VARIABLE_SERVICES = {
    bf.VARIABLE_ARCH_PROTOCOL_GUID: "gEfiVariableArchProtocolGuid",
    bf.VARIABLE_WRITE_ARCH_PROTOCOL_GUID: "gEfiVariableWriteArchProtocolGuid",
}
# EDK2 builds put the module's name in the file's UI section; a file of this
# name under another GUID is what a wrong Metronome setting points past.
METRONOME_UI_NAME = "Metronome"
# Every combination of the other protocols an expression waits for is
# tried; real ones name a handful.
MAX_OTHER_PROTOCOLS = 12
UNREADABLE = (fv.FormatError, ValueError, IndexError, struct.error)


def upper(guid):
    return str(guid).upper()


def ui_name(ffs):
    """A file's UI name, or None for none or one that is not UTF-16."""
    try:
        return ffs.ui_name
    except fv.FormatError:
        return None


class Declared:
    """A driver as the build wrote it."""

    def __init__(self, path, name, guid, depex, image):
        self.path = path
        self.name = name
        self.guid = guid
        self.depex = depex
        self.image = image

    @property
    def label(self):
        return "%s %s" % (cli.shown(self.name), upper(self.guid))


def declared_depex(payload, where):
    try:
        operations = fv.decode_depex(payload)
    except fv.FormatError as error:
        raise InputError("%s: dependency expression: %s" % (where, error))
    problem = fv.depex_problem(operations)
    if problem:
        raise InputError("%s: dependency expression: %s" % (where, problem))
    return operations


def from_driver_file(path):
    data = read_regular_file(path, MAX_DRIVER_FILE)
    try:
        ffs = fv.parse_file(data)
        name = ffs.ui_name
    except UNREADABLE as error:
        raise InputError("%s: not a driver file: %s" % (path, error))
    if ffs.kind != fv.FILE_TYPE_DRIVER or ffs.image is None or not name:
        raise InputError("%s: not a driver file: no DRIVER with a PE32 image and a UI name" % path)
    depex = ffs.first(fv.SECTION_DXE_DEPEX)
    if depex is None:
        raise InputError("%s: not a driver file: no DXE_DEPEX section" % path)
    return Declared(path, name, ffs.name, declared_depex(depex.payload, path), ffs.image)


def inf_sections(text):
    """{section name, lower case: [lines]} of an INF, comments dropped."""
    found = {}
    lines = None
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("[") and line.endswith("]"):
            lines = found.setdefault(line[1:-1].strip().lower(), [])
        elif line and lines is not None:
            lines.append(line)
    return found


def from_module(path):
    sections = inf_sections(read_text(path))
    defines = {}
    for line in sections.get("defines", []):
        key, _, value = line.partition("=")
        defines[key.strip()] = value.strip()
    binaries = {}
    for section, lines in sections.items():
        if re.fullmatch(r"binaries(\.x64)?", section):
            for line in lines:
                fields = [field.strip() for field in line.split("|")]
                if len(fields) >= 2:
                    binaries.setdefault(fields[0], fields[1])
    name = defines.get("BASE_NAME")
    if not name or "FILE_GUID" not in defines or "PE32" not in binaries or "DXE_DEPEX" not in binaries:
        raise InputError("%s: not a binary module: BASE_NAME, FILE_GUID, PE32 and DXE_DEPEX wanted" % path)
    try:
        guid = fv.parse_guid(defines["FILE_GUID"])
    except ValueError:
        raise InputError("%s: FILE_GUID %s is not a GUID" % (path, cli.shown(defines["FILE_GUID"])))
    directory = os.path.dirname(path)
    image = read_regular_file(os.path.join(directory, binaries["PE32"]), MAX_DRIVER_FILE)
    depex_path = os.path.join(directory, binaries["DXE_DEPEX"])
    depex = declared_depex(read_regular_file(depex_path, MAX_DRIVER_FILE), depex_path)
    return Declared(path, name, guid, depex, image)


def declared(path):
    return from_module(path) if path.lower().endswith(".inf") else from_driver_file(path)


class Image:
    """An image's live files, where each lies, and what could not be opened."""

    def __init__(self, path):
        self.path = path
        data = read_regular_file(path, fv.MAX_FLASH_IMAGE)
        volumes = []
        try:
            self.files = fv.parse_flash_image(data, volumes)
        except UNREADABLE as error:
            raise InputError("%s: %s" % (path, error))
        if not volumes:
            raise InputError("%s: not a firmware image: no firmware volume in it" % path)
        self.where = {id(ffs): volume.where for volume in volumes for ffs in volume.files}
        self.unopened = [
            "file %s: %s" % (upper(ffs.name), section.note)
            for ffs in self.files
            for section in ffs.all_sections()
            if section.note.startswith("unopened")
        ]

    def named(self, guid):
        return [ffs for ffs in self.files if ffs.name == guid]

    def called(self, name):
        return [ffs for ffs in self.files if ui_name(ffs) == name]


def protocol_columns(protocols):
    """{protocol: the sets of installed protocols that hold it}, each set
    one bit: protocol i is in set b when bit i of b is set."""
    sets = 1 << len(protocols)
    columns = {}
    for index, guid in enumerate(protocols):
        # Runs of 2**index sets without it, then as many with it.
        pattern = ((1 << (1 << index)) - 1) << (1 << index)
        width = 2 << index
        while width < sets:
            pattern |= pattern << width
            width *= 2
        columns[guid] = pattern & ((1 << sets) - 1)
    return columns


def truth_table(operations, columns, every):
    """The sets for which a protocol-ordered expression is TRUE, in one
    pass: each value on the stack stands for all the sets at once, so a
    long expression costs its length, not its length times the sets."""
    stack = []
    for opcode, guid in operations:
        if opcode == fv.DEPEX_PUSH:
            stack.append(columns[guid])
        elif opcode in (fv.DEPEX_TRUE, fv.DEPEX_FALSE):
            stack.append(every if opcode == fv.DEPEX_TRUE else 0)
        elif opcode == fv.DEPEX_NOT:
            stack.append(every & ~stack.pop())
        elif opcode in (fv.DEPEX_AND, fv.DEPEX_OR):
            right, left = stack.pop(), stack.pop()
            stack.append(left & right if opcode == fv.DEPEX_AND else left | right)
        elif opcode == fv.DEPEX_END:
            return stack.pop()
    raise fv.FormatError("dependency expression without END")


def waits_for(operations, protocols):
    """Whether a protocol-ordered expression is FALSE whenever any of
    protocols is missing, whatever else is installed; None when it names
    too many others to try them all."""
    protocols = list(protocols)
    others = sorted({guid for opcode, guid in operations if opcode == fv.DEPEX_PUSH and guid not in protocols})
    if len(others) > MAX_OTHER_PROTOCOLS:
        return None
    columns = protocol_columns(protocols + others)
    every = (1 << (1 << len(columns))) - 1
    complete = every
    for guid in protocols:
        complete &= columns[guid]
    return truth_table(operations, columns, every) & ~complete == 0


class Report:
    def __init__(self, path):
        self.path = cli.shown(path)
        self.findings = 0

    def ok(self, subject, text):
        print("%s: ok: %s: %s" % (self.path, subject, text))

    def finding(self, subject, text):
        self.findings += 1
        print("%s: finding: %s: %s" % (self.path, subject, text))


def depex_of(ffs, report, subject):
    """A file's expression, or None with a finding saying why there is none."""
    section = ffs.first(fv.SECTION_DXE_DEPEX)
    if section is None:
        report.finding(subject, "no DXE_DEPEX section")
        return None
    try:
        operations = fv.decode_depex(section.payload)
    except fv.FormatError as error:
        report.finding(subject, "dependency expression: %s" % error)
        return None
    problem = fv.depex_problem(operations)
    if problem:
        report.finding(subject, "dependency expression %s: %s" % (fv.describe_depex(operations), problem))
        return None
    return operations


def check_driver(image, driver, report):
    """The driver's expression as the image holds it (the build's when the
    image holds none to go by)."""
    subject = driver.label
    found = image.named(driver.guid)
    if not found:
        others = [ffs for ffs in image.called(driver.name) if ffs.kind == fv.FILE_TYPE_DRIVER]
        text = "not in the image"
        if others:
            text += "; a driver of that name is there as %s (another build's?)" % upper(others[0].name)
        elif image.unopened:
            text += " (or in a section this tool does not open: %s)" % "; ".join(image.unopened)
        report.finding(subject, text)
        return driver.depex
    if len(found) > 1:
        report.finding(
            subject, "%d files of this GUID, not one: %s" % (len(found), "; ".join(image.where[id(f)] for f in found))
        )
        return driver.depex
    ffs = found[0]
    report.ok(subject, "once, in %s" % image.where[id(ffs)])
    if ffs.kind != fv.FILE_TYPE_DRIVER:
        report.finding(subject, "a %s file, not a DRIVER" % ffs.type_name)
    name = ui_name(ffs)
    if name != driver.name:
        report.finding(
            subject, "UI name %s, the build's is %s" % (fv.listed_name(ffs) or "(none)", cli.shown(driver.name))
        )
    if ffs.image != driver.image:
        size = "none" if ffs.image is None else "%d bytes" % len(ffs.image)
        report.finding(subject, "PE32 image (%s) is not the build's (%d bytes)" % (size, len(driver.image)))
    else:
        report.ok(subject, "PE32 image the build's (%d bytes)" % len(driver.image))
    operations = depex_of(ffs, report, subject)
    if operations is None:
        return driver.depex
    if operations != driver.depex:
        report.finding(
            subject,
            "dependency expression %s, the build's is %s"
            % (fv.describe_depex(operations), fv.describe_depex(driver.depex)),
        )
    else:
        report.ok(subject, "dependency expression %s, the build's" % fv.describe_depex(operations))
    return operations


def metronome_hint(image, guid):
    others = [ffs for ffs in image.called(METRONOME_UI_NAME) if ffs.name != guid]
    if not others:
        return ""
    return "; the image's %s file is %s: build with -DSETUPSYNC_METRONOME_FILE_GUID=%s" % (
        METRONOME_UI_NAME,
        upper(others[0].name),
        upper(others[0].name),
    )


def check_ordering(image, driver, operations, report):
    for opcode, guid in operations:
        if opcode not in fv.DEPEX_WITH_GUID:
            continue
        what = "%s %s" % (fv.DEPEX_NAMES[opcode], upper(guid))
        if opcode == fv.DEPEX_PUSH:
            report.ok(driver.label, "%s: a protocol; the image does not say which file installs it" % what)
            continue
        found = image.named(guid)
        dispatched = [ffs for ffs in found if dispatched_by_the_core(ffs)]
        if dispatched:
            name = fv.listed_name(dispatched[0])
            report.ok(driver.label, "%s: in the image%s" % (what, " (%s)" % name if name else ""))
        elif found:
            report.finding(
                driver.label,
                "%s: a %s file, which the DXE core does not dispatch, so it never loads the driver"
                % (what, found[0].type_name),
            )
        else:
            report.finding(
                driver.label,
                "%s: no such file in the image, so the DXE core never loads the driver%s"
                % (what, metronome_hint(image, guid)),
            )


def dispatched_by_the_core(ffs):
    """Whether the DXE core lists the file among those it dispatches, the
    only files BEFORE and AFTER find."""
    if ffs.kind == fv.FILE_TYPE_FIRMWARE_VOLUME_IMAGE:
        return ffs.first(fv.SECTION_DXE_DEPEX) is not None
    return ffs.kind in fv.DXE_DISPATCHED_TYPES


def check_metronome(image, guid, report):
    """The file the drivers run BEFORE installs the Metronome protocol;
    variables must be readable by then. The DXE core lists every copy of
    it, and the drivers run before whichever comes first: each must wait."""
    subject = "Metronome file %s" % upper(guid)
    found = [ffs for ffs in image.named(guid) if dispatched_by_the_core(ffs)]
    if not found:
        report.finding(
            subject, "not in the image (the drivers run BEFORE it), nothing to check%s" % metronome_hint(image, guid)
        )
        return
    for ffs in found:
        copy = subject if len(found) == 1 else "%s in %s" % (subject, image.where[id(ffs)])
        check_metronome_copy(ffs, copy, report)


def check_metronome_copy(ffs, subject, report):
    operations = depex_of(ffs, report, subject)
    if operations is None:
        return
    wanted = " AND ".join(VARIABLE_SERVICES.values())
    shown = fv.describe_depex(operations)
    if any(opcode in (fv.DEPEX_BEFORE, fv.DEPEX_AFTER) for opcode, _ in operations):
        verdict = False
    else:
        verdict = waits_for(operations, VARIABLE_SERVICES)
    if verdict is None:
        report.finding(subject, "%s names over %d other protocols to judge: %s" % (shown, MAX_OTHER_PROTOCOLS, wanted))
    elif verdict:
        report.ok(subject, "waits for the variable services (%s): %s" % (wanted, shown))
    else:
        report.finding(
            subject,
            "does not wait for the variable services (%s), so the drivers' first pass finds no variables: %s"
            % (wanted, shown),
        )


def check_image(image, drivers):
    report = Report(image.path)
    metronomes = []
    for driver in drivers:
        operations = check_driver(image, driver, report)
        check_ordering(image, driver, operations, report)
        metronomes += [guid for opcode, guid in operations if opcode == fv.DEPEX_BEFORE and guid not in metronomes]
    for guid in metronomes:
        check_metronome(image, guid, report)
    if report.findings:
        print("%s: %d findings" % (report.path, report.findings))
    else:
        print("%s: all well: %d drivers" % (report.path, len(drivers)))
    return report.findings


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("images", nargs="+", metavar="IMAGE")
    parser.add_argument(
        "--drivers", nargs="+", metavar="FILE", help="the build's driver files or modules (default: build/uefi/*.ffs)"
    )
    args = parser.parse_args(argv)
    paths = args.drivers or sorted(glob.glob(DEFAULT_DRIVERS))
    try:
        if not paths:
            raise InputError("no --drivers and no driver files in %s: build them first (make images)" % DEFAULT_DRIVERS)
        drivers = [declared(path) for path in paths]
        guids = [driver.guid for driver in drivers]
        for driver in drivers:
            if guids.count(driver.guid) > 1:
                raise InputError("%s: file GUID %s declared twice" % (driver.path, upper(driver.guid)))
        images = [Image(path) for path in args.images]
    except InputError as error:
        cli.complain("firmware_check", error)
        return 2
    findings = sum(check_image(image, drivers) for image in images)
    if findings:
        cli.complain("firmware_check", "%d findings, each on standard output" % findings)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(cli.run("firmware_check", main, failure=2))
