"""Lays out a DXE driver as an EDK2 binary module: NAME.inf, NAME.efi and
NAME.depex in one directory, which an EDK2 workspace takes as it is; or
the package around the modules: SetupSyncPkg.dec, .dsc and .fdf.

    python3 -m tools.builders.make_edk2_module --name NAME --guid GUID --version-file VERSION
        --pe32 IMAGE.efi --depex FILE.depex --out-dir DIR/SetupSyncPkg/NAME
    python3 -m tools.builders.make_edk2_module --package-of NAME... --version-file VERSION --out-dir DIR/SetupSyncPkg
        [--records records.h] [--copyright debian/copyright]

The .depex is the dependency expression make_ffs.py --depex-out wrote for
the driver's .ffs, so both carry the same bytes. A module's INF names the
package's .dec. The package declares, under [Guids], the vendor GUID of each record the drivers
define in the records header, as gSetupSync<Record>VariableGuid; its DSC
and FDF build the listed modules on their own into one volume. Every file
carries the copyright and licence of the debian/copyright paragraph for
all files. Each output is written whole or not at all; the same inputs
give the same bytes. Inputs must be regular files (a link is followed, a
FIFO or device at its end refused): an image of at most 16 MiB, an
expression of at most 64 KiB, text files of at most 1 MiB; on any fault
one line goes to stderr and the exit status is 1.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.builders.make_edk2_module")

import argparse
import os
import re
import sys
from pathlib import Path

from tools import cli
from tools.builders import edk2_ovmf
from tools.formats import firmware_volume as fv
from tools.formats import pe_image as pe
from tools.builders.make_ffs import MAX_IMAGE
from tools.regular_file import read_regular_file, read_text, write_atomically

REPO = Path(cli.SOURCE_ROOT)
RECORDS_HEADER = REPO / "records" / "records.h"
COPYRIGHT = REPO / "debian" / "copyright"
INF_VERSION = "0x00010005"
DEC_SPECIFICATION = "0x00010005"
DSC_SPECIFICATION = "0x00010005"
ARCH = "X64"
NAME_PATTERN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# An expression names a few GUIDs of 16 bytes each.
MAX_DEPEX = 64 * 1024
# Fixed once: a package and a platform keep their GUIDs across versions.
PACKAGE_GUID = "0FDB1EED-D02E-48F4-A8B7-16C5DDA6D564"
PLATFORM_GUID = "F4453D08-4634-4114-9F7A-CFF0CDB35D14"
FV_NAME = "SETUPSYNC"
PACKAGE = "SetupSyncPkg"
GUID_PREFIX = "gSetupSync"
# As the records header spells a record: its name, then its vendor GUID.
RECORD_NAME = re.compile(r'inline constexpr CHAR16 (\w+)VariableName\[\] = u"([^"]*)";')
RECORD_GUID = re.compile(r"inline constexpr EFI_GUID (\w+)VariableGuid = \{([^;]*)\};")
GUID_FIELD_DIGITS = (8, 4, 4) + (2,) * 8


class ModuleError(Exception):
    pass


# Text from outside reaches EDK2's files only through these two guards: a
# value that EDK2 parses (where "$(NAME)" is a macro, "#" a comment and "|"
# a field separator) keeps to a version's characters, and a comment's text
# to one printable line.
VERSION_PATTERN = re.compile(r"[0-9A-Za-z][0-9A-Za-z.+~_-]*")


def checked_version(version):
    if not VERSION_PATTERN.fullmatch(version):
        raise ModuleError(
            'version "%s" is not a single plain line of letters, digits and . + ~ _ -' % cli.shown(version)
        )
    return version


def comment_text(text, what):
    if not text.isprintable():
        raise ModuleError('%s "%s" is not one line of printable text' % (what, cli.shown(text)))
    return text


def copyright_lines(text):
    """The header lines of every file made here, from the debian/copyright
    paragraph for all files: its copyright and its licence."""
    for paragraph in re.split(r"\n\s*\n", text):
        fields, current = {}, None
        for line in paragraph.splitlines():
            if line[:1] in (" ", "\t") and current:
                fields[current].append(line.strip())
            elif ":" in line:
                current, value = line.split(":", 1)
                fields[current] = [value.strip()]
        if fields.get("Files") != ["*"]:
            continue
        if "Copyright" not in fields or "License" not in fields:
            raise ModuleError("the paragraph for all files lacks Copyright or License")
        lines = []
        for holder in fields["Copyright"]:
            match = re.fullmatch(r"(\d{4}(?:[-, ]+\d{4})*)\s+(.+)", holder)
            if not match:
                raise ModuleError("copyright %r is not YEARS HOLDER" % holder)
            lines.append("Copyright (c) %s, %s.<BR>" % match.groups())
        licence = fields["License"]
        lines.append("License: %s" % licence[0])
        lines += [line for line in licence[1:] if line != "."]
        return lines
    raise ModuleError("no paragraph for all files (Files: *)")


def file_header(summary, copyright):
    copyright = [comment_text(line, "the notice's line") for line in copyright]
    return "".join(["## @file\n"] + ["#  %s\n" % line for line in summary] + ["#\n"]) + "".join(
        ["#  %s\n" % line for line in copyright] + ["##\n", "\n"]
    )


def inf_text(name, guid, version, package, copyright):
    if not NAME_PATTERN.fullmatch(name):
        raise ModuleError("%r is not a module name (letters, digits, underscores)" % name)
    checked_version(version)
    summary = [
        "%s as a binary module: its image and dependency expression, built" % name,
        "outside EDK2. List it in the FDF with RuleOverride=BINARY.",
    ]
    return "".join(
        [
            file_header(summary, copyright),
            "[Defines]\n",
            "  INF_VERSION    = %s\n" % INF_VERSION,
            "  BASE_NAME      = %s\n" % name,
            "  FILE_GUID      = %s\n" % str(guid).upper(),
            "  MODULE_TYPE    = DXE_DRIVER\n",
            "  VERSION_STRING = %s\n" % version,
            "\n",
            "[Packages]\n",
            "  %s/%s.dec\n" % (package, package),
            "\n",
            "[Binaries.%s]\n" % ARCH,
            "  PE32|%s.efi|*\n" % name,
            "  DXE_DEPEX|%s.depex|*\n" % name,
        ]
    )


def record_guids(text):
    """[(record name, C name of its GUID, GUID)] as the records header
    defines them, in its order."""
    names = {prefix: name for prefix, name in RECORD_NAME.findall(text)}
    found = []
    for prefix, initializer in RECORD_GUID.findall(text):
        fields = re.findall(r"0x([0-9A-Fa-f]+)", initializer)
        if [len(field) <= digits for field, digits in zip(fields, GUID_FIELD_DIGITS)] != [True] * 11:
            raise ModuleError("%sVariableGuid is not a GUID initializer of 11 fields" % prefix)
        if prefix not in names:
            raise ModuleError("%sVariableGuid has no %sVariableName beside it" % (prefix, prefix))
        fields = [field.zfill(digits) for field, digits in zip(fields, GUID_FIELD_DIGITS)]
        guid = fv.parse_guid(
            "%s-%s-%s-%s-%s" % (fields[0], fields[1], fields[2], "".join(fields[3:5]), "".join(fields[5:]))
        )
        found.append((comment_text(names[prefix], "the record name"), GUID_PREFIX + prefix + "VariableGuid", guid))
    if not found:
        raise ModuleError("no record GUID (NameVariableGuid) defined")
    return found


def c_guid(guid):
    """A GUID as the DEC's [Guids] writes it."""
    fields = guid.fields
    tail = guid.bytes[8:]
    return "{ 0x%08X, 0x%04X, 0x%04X, { %s }}" % (
        fields[0],
        fields[1],
        fields[2],
        ", ".join("0x%02X" % byte for byte in tail),
    )


def dec_text(package, version, records, copyright):
    summary = [
        "%s: the two DXE drivers as binary modules, and the vendor GUIDs" % package,
        "of the UEFI variables they read and rewrite.",
    ]
    lines = [
        file_header(summary, copyright),
        "[Defines]\n",
        "  DEC_SPECIFICATION = %s\n" % DEC_SPECIFICATION,
        "  PACKAGE_NAME      = %s\n" % package,
        "  PACKAGE_GUID      = %s\n" % PACKAGE_GUID,
        "  PACKAGE_VERSION   = %s\n" % version,
        "\n",
        "[Guids]\n",
    ]
    for name, c_name, guid in records:
        lines += ['  ## Vendor GUID of the UEFI variable "%s".\n' % name, "  %s = %s\n" % (c_name, c_guid(guid))]
    return "".join(lines)


def dsc_text(package, version, modules, copyright):
    summary = ["%s on its own: its binary modules in one volume (%s.fdf)." % (package, package)]
    return "".join(
        [
            file_header(summary, copyright),
            "[Defines]\n",
            "  PLATFORM_NAME           = %s\n" % package,
            "  PLATFORM_GUID           = %s\n" % PLATFORM_GUID,
            "  PLATFORM_VERSION        = %s\n" % version,
            "  DSC_SPECIFICATION       = %s\n" % DSC_SPECIFICATION,
            "  OUTPUT_DIRECTORY        = Build/%s\n" % package,
            "  SUPPORTED_ARCHITECTURES = %s\n" % ARCH,
            "  BUILD_TARGETS           = DEBUG|RELEASE|NOOPT\n",
            "  SKUID_IDENTIFIER        = DEFAULT\n",
            "  FLASH_DEFINITION        = %s/%s.fdf\n" % (package, package),
            "\n",
            "[Components.%s]\n" % ARCH,
        ]
        + ["  %s/%s/%s.inf\n" % (package, name, name) for name in modules]
    )


def fdf_text(package, modules, copyright):
    summary = ["The volume of %s's modules, packaged from their binaries." % package]
    return "".join(
        [file_header(summary, copyright), "[FV.%s]\n" % FV_NAME]
        + ["INF RuleOverride=BINARY %s/%s/%s.inf\n" % (package, name, name) for name in modules]
        + ["\n"]
        + [line + "\n" for line in edk2_ovmf.DXE_DRIVER_BINARY_RULE]
    )


def write_module(args, version, copyright):
    for option in ("name", "guid", "pe32", "depex"):
        if getattr(args, option) is None:
            raise ModuleError("a module needs --%s" % option)
    if not NAME_PATTERN.fullmatch(args.name):
        raise ModuleError("%r is not a module name (letters, digits, underscores)" % args.name)
    guid = fv.parse_guid(args.guid)
    image = read_regular_file(args.pe32, MAX_IMAGE)
    try:
        pe.PeImage(image, args.name)
    except (pe.FormatError, IndexError, ValueError) as error:
        raise ModuleError("%s: not a PE32 image: %s" % (args.pe32, error))
    depex = read_regular_file(args.depex, MAX_DEPEX)
    try:
        fv.decode_depex(depex)
    except fv.FormatError as error:
        raise ModuleError("%s: %s" % (args.depex, error))
    text = inf_text(args.name, guid, version, PACKAGE, copyright)
    os.makedirs(args.out_dir, exist_ok=True)
    stem = os.path.join(args.out_dir, args.name)
    write_atomically(stem + ".efi", image)
    write_atomically(stem + ".depex", depex)
    write_atomically(stem + ".inf", text.encode("utf-8"))


def write_package(args, version, copyright):
    for option in ("name", "guid", "pe32", "depex"):
        if getattr(args, option) is not None:
            raise ModuleError("--package-of takes no --%s" % option)
    for name in args.package_of:
        if not NAME_PATTERN.fullmatch(name):
            raise ModuleError("%r is not a module name (letters, digits, underscores)" % name)
    # The package's files name their modules by paths through its directory.
    if os.path.basename(os.path.normpath(args.out_dir)) != PACKAGE:
        raise ModuleError("the package's directory %s is not named %s" % (args.out_dir, PACKAGE))
    package = PACKAGE
    records = record_guids(read_text(args.records))
    texts = {
        ".dec": dec_text(package, version, records, copyright),
        ".dsc": dsc_text(package, version, args.package_of, copyright),
        ".fdf": fdf_text(package, args.package_of, copyright),
    }
    os.makedirs(args.out_dir, exist_ok=True)
    for suffix, text in texts.items():
        write_atomically(os.path.join(args.out_dir, package + suffix), text.encode("utf-8"))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", help="BASE_NAME, and the stem of the three files")
    parser.add_argument("--guid", help="the module's FILE_GUID, the same as its .ffs")
    parser.add_argument("--pe32", help="the driver's PE32+ image")
    parser.add_argument("--depex", help="the dependency expression's bytes")
    parser.add_argument("--package-of", nargs="+", metavar="NAME", help="write the package of these modules")
    parser.add_argument("--version-file", required=True, help="a file whose one line is VERSION_STRING")
    parser.add_argument("--records", default=str(RECORDS_HEADER), help="the header that defines the records' GUIDs")
    parser.add_argument("--copyright", default=str(COPYRIGHT), help="the debian/copyright to take the notice from")
    parser.add_argument("--out-dir", required=True)
    args = parser.parse_args(argv)
    try:
        version = checked_version(read_text(args.version_file).strip())
        copyright = copyright_lines(read_text(args.copyright))
        if args.package_of:
            write_package(args, version, copyright)
        else:
            write_module(args, version, copyright)
    except (ValueError, OSError, ModuleError) as error:
        cli.error_line("make_edk2_module: %s" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(cli.run("make_edk2_module", main, failure=1))
