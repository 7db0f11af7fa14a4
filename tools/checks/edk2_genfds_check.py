"""EDK2's own GenFds as a second encoder of the drivers' firmware files: a
platform of nothing but the drivers' binary modules, listed with the DSC
and FDF lines and the rule that docs/integrating.md gives, is built by EDK2's
`build`, and the file GenFds makes of each driver is compared with ours.

    python3 -m tools.checks.edk2_genfds_check --basetools DIR --work DIR --package PKGS_DIR --images IMAGE_DIR NAME...

--basetools is edk2_ovmf.py's directory: Debian's edk2 source and its
BaseTools, fetched and built there if they are not yet. The platform is
built in a new directory under --work, removed afterwards unless something
failed. PKGS_DIR holds SetupSyncPkg and goes on PACKAGES_PATH where it
lies; IMAGE_DIR/NAME.ffs is our file. --readme names another document.

Both files must carry the same GUID, type and size, and the same
sections, byte for byte, in the same order. Their headers may differ only
as GenFds writes one: attributes 0x00 (data not summed), 0xAA in the data
checksum byte, the state 0x07 of a file not yet in a volume, and a header
checksum that sums GenFds' header to zero.

One line per driver tells what matched and which header fields differ.
Exit status: 0 when every driver matches; 1 with one line per unexpected
difference, or when EDK2's build fails or makes no file for a driver; 2
when an input or a tool is missing or unusable: README without the lines,
a module file or .ffs that is not a regular file, an .ffs that is no
sound FFS file, BaseTools that cannot be fetched or built.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.checks.edk2_genfds_check")

import argparse
import os
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path

from tools import cli
from tools.builders import edk2_ovmf
from tools.formats import firmware_volume as fv
from tools.builders.make_edk2_module import NAME_PATTERN
from tools.builders.make_ffs import MAX_IMAGE
from tools.regular_file import InputError, read_regular_file

README = Path(cli.SOURCE_ROOT) / "docs" / "integrating.md"
README_SECTION = "### In an EDK2 platform build"
MAX_README = 1024 * 1024
# A driver file holds an image of at most MAX_IMAGE and a few small sections.
MAX_FFS = 2 * MAX_IMAGE
PACKAGE = "SetupSyncPkg"
MODULE_FILES = (".inf", ".efi", ".depex")

PLATFORM = "SetupSyncGenFds"
PLATFORM_GUID = "89A75114-EA13-4387-A985-4D5C4E80CFDD"
OUTPUT = "Build/" + PLATFORM

# GenFds leaves the data unsummed and the file in the state it has before
# GenFv places it in a volume (GenFv inverts it where erased bytes are 0xFF).
GENFDS_ATTRIBUTES = 0x00
GENFDS_STATE = fv.stored_state(fv.FFS_STATE_WRITTEN, erase_polarity=False)

SECTION_NAMES = {
    fv.SECTION_COMPRESSION: "COMPRESSION",
    fv.SECTION_GUID_DEFINED: "GUID_DEFINED",
    fv.SECTION_DISPOSABLE: "DISPOSABLE",
    fv.SECTION_PE32: "PE32",
    fv.SECTION_PIC: "PIC",
    fv.SECTION_TE: "TE",
    fv.SECTION_DXE_DEPEX: "DXE_DEPEX",
    fv.SECTION_VERSION: "VERSION",
    fv.SECTION_USER_INTERFACE: "USER_INTERFACE",
    fv.SECTION_FIRMWARE_VOLUME_IMAGE: "FIRMWARE_VOLUME_IMAGE",
    fv.SECTION_RAW: "RAW",
}
# Header bytes that may differ, where they lie.
HEADER_BYTES = (("attributes", 19), ("data checksum", 17), ("state", 23), ("header checksum", 16))


class BuildFailed(Exception):
    pass


class PlatformLines:
    """What the integration document tells a platform to add: DSC lines, FDF lines, rule."""

    def __init__(self, dsc, fdf, rule):
        self.dsc = dsc
        self.fdf = fdf
        self.rule = rule


def readme_blocks(text):
    """The fenced blocks of README's EDK2 platform section, as lists of lines."""
    lines = text.splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith(README_SECTION)), None)
    if start is None:
        raise InputError("no section %r" % README_SECTION.lstrip("# "))
    blocks, block = [], None
    for line in lines[start + 1 :]:
        # Fences inside list items are indented: those blocks are not the platform's lines.
        if line.startswith("```"):
            if block is None:
                block = []
            else:
                blocks.append(block)
                block = None
        elif block is not None:
            block.append(line)
        elif re.match(r"#{1,3} ", line):
            break
    return blocks


def platform_lines(text):
    blocks = [block for block in readme_blocks(text) if block]
    kinds = (
        ("DSC", lambda block: block[0].strip() == "[Components.X64]"),
        ("FDF", lambda block: all(line.strip().startswith("INF ") for line in block)),
        ("rule", lambda block: block[0].strip() == "[Rule.Common.DXE_DRIVER.BINARY]"),
    )
    found = []
    for what, test in kinds:
        matching = [block for block in blocks if test(block)]
        if len(matching) != 1:
            raise InputError("%d %s blocks under %r, not one" % (len(matching), what, README_SECTION.lstrip("# ")))
        found.append(matching[0])
    return PlatformLines(*found)


def dsc_text(lines):
    return (
        "\n".join(
            [
                "[Defines]",
                "  PLATFORM_NAME           = " + PLATFORM,
                "  PLATFORM_GUID           = " + PLATFORM_GUID,
                "  PLATFORM_VERSION        = 1",
                "  OUTPUT_DIRECTORY        = " + OUTPUT,
                "  SUPPORTED_ARCHITECTURES = X64",
                "  BUILD_TARGETS           = RELEASE",
                "  SKUID_IDENTIFIER        = DEFAULT",
                "  FLASH_DEFINITION        = %s.fdf" % PLATFORM,
                "",
            ]
            + lines.dsc
        )
        + "\n"
    )


def fdf_text(lines):
    return "\n".join(["[FV.SETUPSYNC]"] + lines.fdf + [""] + lines.rule) + "\n"


def check_module_files(package, names):
    """EDK2 opens these with a plain open: a FIFO would hold the build."""
    for name in names:
        for suffix in MODULE_FILES:
            read_regular_file(str(package / PACKAGE / name / (name + suffix)), MAX_FFS)


def our_file(path):
    data = read_regular_file(str(path), MAX_FFS)
    problems = fv.file_problems(data)
    if not problems:
        try:
            fv.sections_of(data[fv.file_header_size(data)[0] :])
        except fv.FormatError as error:
            problems = [str(error)]
    if problems:
        raise InputError("%s: not a sound FFS file: %s" % (path, "; ".join(problems)))
    return data


def build_platform(tree, work, package, lines):
    """The platform built by EDK2 in a new workspace under work: (workspace, seconds)."""
    workspace = Path(tempfile.mkdtemp(prefix="platform-", dir=work)).resolve()
    (workspace / "Conf").mkdir()
    (workspace / (PLATFORM + ".dsc")).write_text(dsc_text(lines), encoding="utf-8")
    (workspace / (PLATFORM + ".fdf")).write_text(fdf_text(lines), encoding="utf-8")
    env = edk2_ovmf.edk2_env(tree, package.resolve())
    # Its own workspace and Conf: the edk2 tree that OVMF builds in is not written to.
    env.update(WORKSPACE=str(workspace), CONF_PATH=str(workspace / "Conf"))
    log = workspace / "build.log"
    started = time.monotonic()
    options = edk2_ovmf.target_options(tree) + ("-p", PLATFORM + ".dsc")
    status = edk2_ovmf.logged(edk2_ovmf.in_edk2(tree, ["build"] + list(options)), log, tree, env)
    if status != 0:
        text = log.read_bytes()[-200000:].decode("utf-8", "replace")
        errors = [line.strip() for line in text.splitlines() if re.search(r"\berror\b", line, re.IGNORECASE)]
        raise BuildFailed(
            "EDK2's build failed (exit %d)%s; log: %s" % (status, ": " + errors[0] if errors else "", log)
        )
    return workspace, time.monotonic() - started


def genfds_file(workspace, name, tree):
    """The bytes of the file GenFds made of a module, from its directory
    <FILE_GUID><BASE_NAME>; BuildFailed when there is not exactly one."""
    ffs_dir = workspace / edk2_ovmf.build_directory(tree, OUTPUT) / "FV" / "Ffs"
    try:
        entries = sorted(os.listdir(ffs_dir))
    except OSError as error:
        raise BuildFailed("GenFds made no files (%s: %s)" % (ffs_dir, error.strerror or error))
    matching = []
    for entry in entries:
        try:
            fv.parse_guid(entry[:36])
        except ValueError:
            continue
        if entry[36:] == name:
            matching.append(ffs_dir / entry)
    if len(matching) != 1:
        raise BuildFailed("GenFds made %d file directories for %s, not one" % (len(matching), name))
    files = sorted(path for path in matching[0].iterdir() if path.name.endswith(".ffs"))
    if len(files) != 1:
        raise BuildFailed("%s holds %d .ffs files, not one" % (matching[0], len(files)))
    return read_regular_file(str(files[0]), MAX_FFS)


def section_name(kind):
    return SECTION_NAMES.get(kind, "0x%02X" % kind)


def sections(body):
    return [(kind, bytes(body[offset : offset + size])) for offset, size, _, kind in fv.sections_of(body)]


def section_difference(kind, ours, theirs):
    if kind == fv.SECTION_USER_INTERFACE:
        names = [data[fv.SECTION_HEADER_SIZE :].decode("utf-16-le", "replace").rstrip("\0") for data in (ours, theirs)]
        if names[0] != names[1]:
            return "name %r, GenFds' %r" % tuple(names)
    if len(ours) != len(theirs):
        return "%d bytes, GenFds' %d" % (len(ours), len(theirs))
    at = next(i for i in range(len(ours)) if ours[i] != theirs[i])
    return "byte %d of %d is 0x%02X, GenFds' 0x%02X" % (at, len(ours), ours[at], theirs[at])


def compare(ours, theirs):
    """(what matched, header fields that differ as 'field ours -> GenFds'',
    unexpected differences as (field, message)). ours is a sound file."""
    ours_header, ours_size = fv.file_header_size(ours)
    ours_sections = sections(ours[ours_header:])
    try:
        their_header, their_size = fv.file_header_size(theirs)
    except fv.FormatError as error:
        return None, [], [("size", "GenFds' file: %s" % error)]
    problems = []
    ours_guid, their_guid = fv.guid_at(ours, 0), fv.guid_at(theirs, 0)
    if ours_guid != their_guid:
        problems.append(("guid", "GUID %s, GenFds' %s" % (str(ours_guid).upper(), str(their_guid).upper())))
    if ours[18] != theirs[18]:
        problems.append(("type", "type 0x%02X, GenFds' 0x%02X" % (ours[18], theirs[18])))
    if (their_header, their_size, len(theirs)) != (ours_header, ours_size, len(ours)):
        problems.append(
            ("size", "%d bytes, GenFds' file %d (its header says %d)" % (ours_size, len(theirs), their_size))
        )
    if theirs[19] != GENFDS_ATTRIBUTES:
        problems.append(("attributes", "GenFds' attributes 0x%02X, not 0x%02X" % (theirs[19], GENFDS_ATTRIBUTES)))
    if theirs[17] != fv.FFS_FIXED_CHECKSUM:
        problems.append(
            ("data checksum", "GenFds' data checksum byte 0x%02X, not 0x%02X" % (theirs[17], fv.FFS_FIXED_CHECKSUM))
        )
    if theirs[23] != GENFDS_STATE:
        problems.append(("state", "GenFds' state 0x%02X, not 0x%02X" % (theirs[23], GENFDS_STATE)))
    problem = fv.check_header_checksum(theirs)
    if problem:
        problems.append(("header checksum", "GenFds' %s" % problem))
    body = theirs[their_header : min(their_size, len(theirs))]
    try:
        their_sections = sections(body)
    except fv.FormatError as error:
        return None, [], problems + [("sections", "GenFds' sections: %s" % error)]
    kinds = [[section_name(kind) for kind, _ in found] for found in (ours_sections, their_sections)]
    if kinds[0] != kinds[1]:
        problems.append(("sections", "sections %s, GenFds' %s" % (", ".join(kinds[0]), ", ".join(kinds[1]))))
    else:
        unequal = [
            ("sections", "section %d (%s): %s" % (index + 1, section_name(kind), section_difference(kind, mine, its)))
            for index, ((kind, mine), (_, its)) in enumerate(zip(ours_sections, their_sections))
            if mine != its
        ]
        if not unequal and body != ours[ours_header:]:
            unequal.append(("sections", "the bytes between sections differ"))
        problems += unequal
    matched = "GUID %s, %s, %d bytes, sections %s byte for byte" % (
        str(ours_guid).upper(),
        fv.FILE_TYPES.get(ours[18], "0x%02X" % ours[18]),
        ours_size,
        ", ".join(kinds[0]),
    )
    differing = [
        "%s 0x%02X -> 0x%02X" % (field, ours[at], theirs[at]) for field, at in HEADER_BYTES if ours[at] != theirs[at]
    ]
    return matched, differing, problems


def one_line(error):
    lines = str(error).splitlines()
    return lines[0] if lines else type(error).__name__


def inputs(args):
    """README's lines, our files by name and the edk2 tree; InputError,
    OSError or StepError when one cannot be had."""
    for name in args.names:
        if not NAME_PATTERN.fullmatch(name):
            raise InputError("%r is not a module name" % name)
    text = read_regular_file(str(args.readme), MAX_README)
    try:
        lines = platform_lines(text.decode("utf-8"))
    except (UnicodeDecodeError, InputError) as error:
        raise InputError("%s: %s" % (args.readme, error))
    check_module_files(args.package, args.names)
    ours = {name: our_file(args.images / (name + ".ffs")) for name in args.names}
    args.work.mkdir(parents=True, exist_ok=True)
    tree = edk2_ovmf.basetools(args.basetools.resolve())
    return lines, ours, tree


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--basetools", type=Path, required=True, help="edk2_ovmf.py's --work: source and BaseTools")
    parser.add_argument("--work", type=Path, required=True, help="where the platform's workspace is made")
    parser.add_argument("--package", type=Path, required=True, help="the directory that holds SetupSyncPkg")
    parser.add_argument("--images", type=Path, required=True, help="the directory of our NAME.ffs files")
    parser.add_argument("--readme", type=Path, default=README, help="where the DSC and FDF lines are read")
    parser.add_argument("names", nargs="+", metavar="NAME")
    args = parser.parse_args(argv)
    try:
        lines, ours, tree = inputs(args)
    except (InputError, OSError, edk2_ovmf.StepError) as error:
        cli.error_line("edk2_genfds_check: %s" % one_line(error))
        return 2
    try:
        workspace, seconds = build_platform(tree, args.work, args.package, lines)
    except OSError as error:
        cli.error_line("edk2_genfds_check: %s" % one_line(error))
        return 2
    except BuildFailed as error:
        cli.error_line("edk2_genfds_check: %s" % one_line(error))
        return 1
    print("EDK2 built the platform of %s in %.1f s" % (", ".join(args.names), seconds))
    failed = False
    for name in args.names:
        try:
            matched, differing, problems = compare(ours[name], genfds_file(workspace, name, tree))
        except (BuildFailed, InputError, OSError) as error:
            problems = [("file", one_line(error))]
        except Exception as error:  # noqa: BLE001 - whatever GenFds' output provokes, one line
            problems = [("file", "GenFds' file unreadable (%s: %s)" % (type(error).__name__, error))]
        for _, problem in problems:
            cli.error_line("%s: %s" % (name, problem))
        if problems:
            failed = True
        else:
            print(
                "%s: GenFds' file matches ours: %s; header (ours -> GenFds'): %s, each summing its header to zero"
                % (name, matched, ", ".join(differing) or "the same")
            )
    if failed:
        cli.error_line("edk2_genfds_check: the platform's workspace is kept: %s" % workspace)
    else:
        shutil.rmtree(workspace)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(cli.run("edk2_genfds_check", main, failure=2))
