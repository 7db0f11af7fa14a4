#!/usr/bin/env python3
"""Lays out a DXE driver as an EDK2 binary module: NAME.inf, NAME.efi and
NAME.depex in one directory, which an EDK2 workspace takes as it is.

    make_edk2_module.py --name NAME --guid GUID --version-file VERSION
        --pe32 IMAGE.efi --depex FILE.depex --out-dir DIR

The .depex is the dependency expression make_ffs.py --depex-out wrote for
the driver's .ffs, so both carry the same bytes. Each output is written
whole or not at all; the same inputs give the same bytes. Inputs must be
regular files (a link is followed, a FIFO or device at its end refused):
an image of at most 16 MiB, an expression of at most 64 KiB, a version
file of at most 1 MiB; on any fault one line goes to stderr and the exit
status is 1.
"""
import argparse
import os
import re
import sys

from tools import cli
from tools import firmware_volume as fv
from tools import pe_image as pe
from tools.make_ffs import MAX_IMAGE
from tools.regular_file import read_regular_file, read_text, write_atomically

INF_VERSION = "0x00010005"
ARCH = "X64"
NAME_PATTERN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# An expression names a few GUIDs of 16 bytes each.
MAX_DEPEX = 64 * 1024


class ModuleError(Exception):
    pass


def inf_text(name, guid, version):
    if not NAME_PATTERN.fullmatch(name):
        raise ModuleError("%r is not a module name (letters, digits, underscores)" % name)
    if not version or any(c in version for c in "\r\n#|="):
        raise ModuleError("version %r is not a single plain line" % version)
    return "".join(
        [
            "## @file\n",
            "#  %s as a binary module: its image and dependency expression, built\n" % name,
            "#  outside EDK2. List it in the FDF with RuleOverride=BINARY.\n",
            "##\n",
            "\n",
            "[Defines]\n",
            "  INF_VERSION    = %s\n" % INF_VERSION,
            "  BASE_NAME      = %s\n" % name,
            "  FILE_GUID      = %s\n" % str(guid).upper(),
            "  MODULE_TYPE    = DXE_DRIVER\n",
            "  VERSION_STRING = %s\n" % version,
            "\n",
            "[Binaries.%s]\n" % ARCH,
            "  PE32|%s.efi|*\n" % name,
            "  DXE_DEPEX|%s.depex|*\n" % name,
        ]
    )


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", required=True, help="BASE_NAME, and the stem of the three files")
    parser.add_argument("--guid", required=True, help="the module's FILE_GUID, the same as its .ffs")
    parser.add_argument("--version-file", required=True, help="a file whose one line is VERSION_STRING")
    parser.add_argument("--pe32", required=True, help="the driver's PE32+ image")
    parser.add_argument("--depex", required=True, help="the dependency expression's bytes")
    parser.add_argument("--out-dir", required=True)
    args = parser.parse_args(argv)
    try:
        guid = fv.parse_guid(args.guid)
        version = read_text(args.version_file).strip()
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
        text = inf_text(args.name, guid, version)
        os.makedirs(args.out_dir, exist_ok=True)
        stem = os.path.join(args.out_dir, args.name)
        write_atomically(stem + ".efi", image)
        write_atomically(stem + ".depex", depex)
        write_atomically(stem + ".inf", text.encode("utf-8"))
    except (ValueError, OSError, ModuleError) as error:
        cli.error_line("make_edk2_module: %s" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(cli.run("make_edk2_module", main, failure=1))
