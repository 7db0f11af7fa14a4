#!/usr/bin/env python3
"""Checks each driver's EDK2 binary module against what the build made
beside it: the INF reads as sections of key lines, names the driver, its
FFS file's GUID, a DXE driver and the project's version, and lists a PE32
and a DXE_DEPEX binary that are, byte for byte, the driver's image and the
dependency expression of its .ffs.

    edk2_module_check.py PACKAGE_DIR IMAGE_DIR VERSION_FILE NAME...

PACKAGE_DIR/NAME/NAME.inf is checked against IMAGE_DIR/NAME.efi and
IMAGE_DIR/NAME.ffs. Exit status 1 with one line per broken rule. Every
file read must be a regular file (a link is followed, a FIFO or device
at its end refused), of at most 64 MiB, 1 MiB for the INF and
VERSION_FILE: a module's that is not breaks its rule; a VERSION_FILE
that is not is one line and exit status 2.
"""
import configparser
import os
import re
import sys

from tools import cli
from tools import firmware_volume as fv
from tools import pe_image as pe
from tools.regular_file import InputError, read_regular_file, read_text

ARCH_SECTION = "Binaries.X64"
BINARY_KINDS = ("PE32", "DXE_DEPEX")


class Module:
    """One module directory and the build outputs it must agree with."""

    def __init__(self, directory, name, image_path, ffs_path, version):
        self.directory = directory
        self.name = name
        self.image_path = image_path
        self.ffs_path = ffs_path
        self.version = version

    @property
    def inf_path(self):
        return os.path.join(self.directory, self.name + ".inf")


def read(path):
    return read_regular_file(path, pe.MAX_FILE)


def parse_inf(text):
    """The INF's sections; keys keep their case and a binary line
    (TYPE|file|target) is a key without a value."""
    parser = configparser.ConfigParser(
        delimiters=("=",), comment_prefixes=("#",), allow_no_value=True, interpolation=None, strict=True
    )
    parser.optionxform = str
    parser.read_string(text)
    return parser


def binaries(parser):
    """{kind: [file, ...]} of the module's binary lines for X64."""
    found = {}
    if not parser.has_section(ARCH_SECTION):
        return found
    for key, value in parser.items(ARCH_SECTION):
        if value is not None:
            continue
        fields = [field.strip() for field in key.split("|")]
        if len(fields) >= 2:
            found.setdefault(fields[0], []).append(fields[1])
    return found


def define_of(module, key):
    """A [Defines] value of the module's INF, read without the checks."""
    return parse_inf(read_text(module.inf_path)).get("Defines", key)


class Facts:
    def __init__(self, module):
        self.module = module
        self.parser = None
        self.parse_error = None
        try:
            self.parser = parse_inf(read_text(module.inf_path))
        except (InputError, configparser.Error) as error:
            self.parse_error = str(error).splitlines()[0]
        self.ffs = fv.parse_file(read(module.ffs_path))
        self.image = read(module.image_path)

    def define(self, key):
        if self.parser is None or not self.parser.has_section("Defines"):
            return None
        return self.parser.get("Defines", key, fallback=None)

    def binary(self, kind):
        """The one file of that kind, its bytes, or a problem."""
        files = binaries(self.parser) if self.parser is not None else {}
        named = files.get(kind, [])
        if len(named) != 1:
            return None, "[%s] lists %d %s files, not one" % (ARCH_SECTION, len(named), kind)
        path = os.path.join(self.module.directory, named[0])
        if os.path.dirname(named[0]) or not os.path.isfile(path):
            return None, "%s file %s is not beside the INF" % (kind, named[0])
        return read(path), None


def rule_parses(facts):
    if facts.parse_error:
        return "does not read as INI-like sections: %s" % facts.parse_error
    missing = [name for name in ("Defines", ARCH_SECTION) if not facts.parser.has_section(name)]
    if missing:
        return "no [%s] section" % "], [".join(missing)
    return None


def rule_inf_version(facts):
    value = facts.define("INF_VERSION")
    if value is None or not re.fullmatch(r"0x[0-9A-Fa-f]{8}", value):
        return "INF_VERSION %r is not a 32-bit hex number" % value
    return None


def rule_base_name(facts):
    value = facts.define("BASE_NAME")
    if value != facts.module.name:
        return "BASE_NAME %r is not %s" % (value, facts.module.name)
    return None


def rule_file_guid(facts):
    value = facts.define("FILE_GUID")
    try:
        guid = fv.parse_guid(value or "")
    except ValueError:
        return "FILE_GUID %r is not a GUID" % value
    if guid != facts.ffs.name:
        return "FILE_GUID %s is not the .ffs file's %s" % (str(guid).upper(), str(facts.ffs.name).upper())
    return None


def rule_module_type(facts):
    value = facts.define("MODULE_TYPE")
    if value != "DXE_DRIVER":
        return "MODULE_TYPE %r is not DXE_DRIVER" % value
    return None


def rule_version(facts):
    value = facts.define("VERSION_STRING")
    if value != facts.module.version:
        return "VERSION_STRING %r is not the project's version %s" % (value, facts.module.version)
    return None


def rule_pe32(facts):
    data, problem = facts.binary("PE32")
    if problem:
        return problem
    if data != facts.image:
        return "PE32 file differs from %s" % facts.module.image_path
    if data != facts.ffs.image:
        return "PE32 file differs from the .ffs file's PE32 section"
    return None


def rule_depex(facts):
    data, problem = facts.binary("DXE_DEPEX")
    if problem:
        return problem
    section = facts.ffs.first(fv.SECTION_DXE_DEPEX)
    if section is None:
        return "the .ffs file has no DXE_DEPEX section"
    if data != section.payload:
        return "DXE_DEPEX file differs from the .ffs file's dependency section"
    try:
        fv.decode_depex(data)
    except fv.FormatError as error:
        return "DXE_DEPEX file is no dependency expression: %s" % error
    return None


RULES = [
    ("parses", rule_parses),
    ("inf-version", rule_inf_version),
    ("base-name", rule_base_name),
    ("file-guid", rule_file_guid),
    ("module-type", rule_module_type),
    ("version", rule_version),
    ("pe32", rule_pe32),
    ("depex", rule_depex),
]


def check(module):
    """(rule name, problem) for each broken rule."""
    try:
        facts = Facts(module)
    except (InputError, fv.FormatError) as error:
        return [("inputs", str(error))]
    found = []
    for name, rule in RULES:
        problem = rule(facts)
        if problem:
            found.append((name, problem))
            # The other rules read what an unreadable INF does not give.
            if name == "parses":
                break
    return found


def modules(package_dir, image_dir, version_file, names):
    version = read_text(version_file).strip()
    return [
        Module(
            os.path.join(package_dir, name),
            name,
            os.path.join(image_dir, name + ".efi"),
            os.path.join(image_dir, name + ".ffs"),
            version,
        )
        for name in names
    ]


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        found = modules(argv[0], argv[1], argv[2], argv[3:])
    except InputError as error:
        cli.error_line("edk2_module_check: %s" % error)
        return 2
    failed = False
    for module in found:
        problems = check(module)
        for name, problem in problems:
            cli.error_line("%s: %s: %s" % (module.inf_path, name, problem))
        if problems:
            failed = True
        else:
            print("EDK2 module sound: %s (%d rules)" % (module.inf_path, len(RULES)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(cli.run("edk2_module_check", main, failure=2))
