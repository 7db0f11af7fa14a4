"""Checks each driver's EDK2 binary module against what the build made
beside it: the INF reads as sections of key lines, names the driver, its
FFS file's GUID, a DXE driver, the project's version and its package's
.dec, and lists a PE32 and a DXE_DEPEX binary that are, byte for byte, the
driver's image and the dependency expression of its .ffs. Then the
package around them: its .dec names the package, a package GUID and the
version, and declares gSetupSync<Record>VariableGuid for each record with
the vendor GUID the model knows it by, a GUID every driver image carries;
its .dsc builds exactly the modules for X64 with its .fdf, whose one
volume lists them with the DXE_DRIVER binary rule; and every file's
header carries the copyright and licence of debian/copyright.

    python3 -m tools.checks.edk2_module_check PACKAGE_DIR IMAGE_DIR VERSION_FILE NAME...

PACKAGE_DIR/NAME/NAME.inf is checked against IMAGE_DIR/NAME.efi and
IMAGE_DIR/NAME.ffs; PACKAGE_DIR/PKG.dec, .dsc and .fdf, PKG being the
directory's name, against the modules NAME.... Exit status 1 with one
line per broken rule. Every file read must be a regular file (a link is
followed, a FIFO or device at its end refused), of at most 64 MiB, 1 MiB
for the text files: a module's or the package's that is not breaks its
rule; a VERSION_FILE or debian/copyright that is not is one line and exit
status 2.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.checks.edk2_module_check")

import configparser
import email.parser
import os
import re
import sys
import uuid
from pathlib import Path

from common.model import RECORD_GUIDS
from tools import cli
from tools.formats import firmware_volume as fv
from tools.formats import pe_image as pe
from tools.regular_file import InputError, read_regular_file, read_text

ARCH_SECTION = "Binaries.X64"
BINARY_KINDS = ("PE32", "DXE_DEPEX")
COPYRIGHT = Path(cli.SOURCE_ROOT) / "debian" / "copyright"
GUID_NAME = "gSetupSync%sVariableGuid"
PACKAGE = "SetupSyncPkg"
BINARY_RULE = "Rule.Common.DXE_DRIVER.BINARY"
C_GUID = re.compile(
    r"\{\s*0x([0-9A-Fa-f]{1,8})\s*,\s*0x([0-9A-Fa-f]{1,4})\s*,\s*0x([0-9A-Fa-f]{1,4})\s*,"
    r"\s*\{((?:\s*0x[0-9A-Fa-f]{1,2}\s*,){7}\s*0x[0-9A-Fa-f]{1,2}\s*)\}\s*\}"
)


class Module:
    """One module directory and the build outputs it must agree with."""

    def __init__(self, directory, name, image_path, ffs_path, version, notice=()):
        self.directory = directory
        self.name = name
        self.image_path = image_path
        self.ffs_path = ffs_path
        self.version = version
        self.notice = notice  # lines every header must carry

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
        if os.path.dirname(named[0]) or not os.path.lexists(path):
            return None, "%s file %s is not beside the INF" % (kind, named[0])
        try:
            return read(path), None
        except InputError as error:
            return None, "%s file: %s" % (kind, error)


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


def header_problem(text, notice):
    """The notice lines missing from a file's leading comment block."""
    header = []
    for line in text.splitlines():
        # The block EDK2 files open with: "## @file" to "##".
        if not line.startswith("#") or line.strip() == "##":
            break
        header.append(line.lstrip("#").strip())
    missing = [line for line in notice if line not in header]
    return "its header lacks %r" % missing[0] if missing else None


def rule_package(facts):
    wanted = "%s/%s.dec" % (PACKAGE, PACKAGE)
    listed = [key for key, _ in facts.parser.items("Packages")] if facts.parser.has_section("Packages") else []
    if listed != [wanted]:
        return "[Packages] lists %s, not just %s" % (listed or "nothing", wanted)
    return None


def rule_notice(facts):
    return header_problem(read_text(facts.module.inf_path), facts.module.notice)


RULES = [
    ("parses", rule_parses),
    ("inf-version", rule_inf_version),
    ("base-name", rule_base_name),
    ("file-guid", rule_file_guid),
    ("module-type", rule_module_type),
    ("version", rule_version),
    ("pe32", rule_pe32),
    ("depex", rule_depex),
    ("package", rule_package),
    ("notice", rule_notice),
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


def notice_lines(text):
    """What every file's header must say, from the debian/copyright
    paragraph for all files."""
    for paragraph in re.split(r"\n\s*\n", text):
        fields = email.parser.Parser().parsestr(paragraph, headersonly=True)
        if (fields["Files"] or "").strip() != "*":
            continue
        lines = []
        for entry in (fields["Copyright"] or "").splitlines():
            years, _, holder = entry.strip().partition(" ")
            lines.append("Copyright (c) %s, %s.<BR>" % (years, holder))
        licence = [line.strip() for line in (fields["License"] or "").splitlines()]
        return lines + ["License: %s" % licence[0]] + [line for line in licence[1:] if line != "."]
    raise InputError("%s: no paragraph for all files" % COPYRIGHT)


def sections(text):
    """{header: [line, ...]} of an EDK2 text file, comments and blank lines
    dropped; InputError for a section given twice or a line outside any."""
    found, current = {}, None
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1].strip()
            if current in found:
                raise InputError("line %d: [%s] given twice" % (number, current))
            found[current] = []
        elif current is None:
            raise InputError("line %d: outside any section" % number)
        else:
            found[current].append(line)
    return found


def assignments(lines):
    """{key: value} of KEY = VALUE lines; InputError for a key given twice."""
    found = {}
    for line in lines:
        key, equals, value = (part.strip() for part in line.partition("="))
        if equals:
            if key in found:
                raise InputError("%s given twice" % key)
            found[key] = value
    return found


def c_guid(text):
    match = C_GUID.fullmatch(text.strip())
    if not match:
        return None
    tail = [int(byte, 16) for byte in re.findall(r"0x([0-9A-Fa-f]+)", match.group(4))]
    return uuid.UUID(
        fields=(
            int(match.group(1), 16),
            int(match.group(2), 16),
            int(match.group(3), 16),
            tail[0],
            tail[1],
            int.from_bytes(bytes(tail[2:]), "big"),
        )
    )


class Package:
    """The package directory, its modules and what its files must say."""

    def __init__(self, directory, modules, version, notice):
        self.directory = directory
        self.name = os.path.basename(os.path.normpath(directory))
        self.modules = modules
        self.version = version
        self.notice = notice

    def path(self, suffix):
        return os.path.join(self.directory, self.name + suffix)

    def infs(self):
        return ["%s/%s/%s.inf" % (self.name, module.name, module.name) for module in self.modules]

    def text(self, suffix):
        return read_text(self.path(suffix))


def package_define_problems(defines, wanted):
    problems = []
    for key, test, what in wanted:
        value = defines.get(key)
        if not test(value):
            problems.append("%s %r is not %s" % (key, value, what))
    return problems


def is_guid(value):
    try:
        fv.parse_guid(value or "")
    except ValueError:
        return False
    return True


def rule_dec(package):
    found = sections(package.text(".dec"))
    problems = package_define_problems(
        assignments(found.get("Defines", [])),
        [
            ("DEC_SPECIFICATION", lambda v: bool(re.fullmatch(r"0x[0-9A-Fa-f]{8}", v or "")), "a 32-bit hex number"),
            ("PACKAGE_NAME", lambda v: v == package.name, package.name),
            ("PACKAGE_GUID", is_guid, "a GUID"),
            ("PACKAGE_VERSION", lambda v: v == package.version, "the project's version " + package.version),
        ],
    )
    return "; ".join(problems) or None


def rule_dec_guids(package):
    declared = assignments(sections(package.text(".dec")).get("Guids", []))
    wanted = {GUID_NAME % record: uuid.UUID(guid) for record, guid in RECORD_GUIDS.items()}
    if sorted(declared) != sorted(wanted):
        return "[Guids] declares %s, not %s" % (sorted(declared), sorted(wanted))
    images = {module.name: read(module.image_path) for module in package.modules}
    for name, guid in wanted.items():
        value = c_guid(declared[name])
        if value != guid:
            return "%s is %s, not %s" % (name, declared[name], str(guid).upper())
        for module, image in images.items():
            if guid.bytes_le not in image:
                return "%s (%s) is not in %s's image" % (name, str(guid).upper(), module)
    return None


def rule_dsc(package):
    found = sections(package.text(".dsc"))
    fdf = "%s/%s.fdf" % (package.name, package.name)
    problems = package_define_problems(
        assignments(found.get("Defines", [])),
        [
            ("PLATFORM_NAME", lambda v: v == package.name, package.name),
            ("PLATFORM_GUID", is_guid, "a GUID"),
            ("PLATFORM_VERSION", lambda v: v == package.version, "the project's version " + package.version),
            ("SUPPORTED_ARCHITECTURES", lambda v: v == "X64", "X64"),
            ("FLASH_DEFINITION", lambda v: v == fdf, fdf),
        ],
    )
    components = found.get("Components.X64", [])
    if components != package.infs():
        problems.append("[Components.X64] lists %s, not %s" % (components, package.infs()))
    others = [name for name in found if name.startswith("Components") and name != "Components.X64"]
    if others:
        problems.append("modules also under [%s]" % others[0])
    return "; ".join(problems) or None


def rule_fdf(package):
    found = sections(package.text(".fdf"))
    volumes = [name for name in found if name.startswith("FV.")]
    if len(volumes) != 1:
        return "%d [FV.*] sections, not one" % len(volumes)
    listed = [line.split()[-1] for line in found[volumes[0]] if line.split()[0] == "INF"]
    if listed != package.infs():
        return "[%s] lists %s, not %s" % (volumes[0], listed, package.infs())
    if BINARY_RULE not in found:
        return "no [%s] to package binary modules" % BINARY_RULE
    return None


def rule_package_notice(package):
    for suffix in (".dec", ".dsc", ".fdf"):
        problem = header_problem(package.text(suffix), package.notice)
        if problem:
            return "%s: %s" % (package.name + suffix, problem)
    return None


def rule_reads(package):
    for suffix in (".dec", ".dsc", ".fdf"):
        try:
            sections(package.text(suffix))
        except InputError as error:
            return "%s: %s" % (package.name + suffix, error)
    return None


PACKAGE_RULES = [
    ("reads", rule_reads),
    ("dec", rule_dec),
    ("dec-guids", rule_dec_guids),
    ("dsc", rule_dsc),
    ("fdf", rule_fdf),
    ("package-notice", rule_package_notice),
]


def check_package(package):
    """(rule name, problem) for each broken package rule."""
    found = []
    for name, rule in PACKAGE_RULES:
        try:
            problem = rule(package)
        except InputError as error:
            problem = str(error)
        if problem:
            found.append((name, problem))
            # The other rules read what an unreadable file does not give.
            if name == "reads":
                break
    return found


def modules(package_dir, image_dir, version_file, names, copyright=COPYRIGHT):
    version = read_text(version_file).strip()
    notice = notice_lines(read_text(str(copyright)))
    return [
        Module(
            os.path.join(package_dir, name),
            name,
            os.path.join(image_dir, name + ".efi"),
            os.path.join(image_dir, name + ".ffs"),
            version,
            notice,
        )
        for name in names
    ]


def package_of(package_dir, found):
    return Package(package_dir, found, found[0].version, found[0].notice)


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
    package = package_of(argv[0], found)
    problems = check_package(package)
    for name, problem in problems:
        cli.error_line("%s: %s: %s" % (package.directory, name, problem))
    if problems:
        failed = True
    else:
        print("EDK2 package sound: %s (.dec, .dsc, .fdf; %d rules)" % (package.directory, len(PACKAGE_RULES)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(cli.run("edk2_module_check", main, failure=2))
