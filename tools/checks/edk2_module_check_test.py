"""Shows that every EDK2 module rule and package rule can fail: each case
copies the built package, spoils one thing in a module or in the .dec,
.dsc or .fdf of the copy and expects exactly the named rule to object,
after the untouched copy passed them all. Then make_edk2_module.py is
given bad inputs, for a module and for the package, and must refuse each
with one line and write nothing.

    python3 -m tools.checks.edk2_module_check_test PACKAGE_DIR IMAGE_DIR VERSION_FILE NAME...
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.checks.edk2_module_check_test")

import os
import shutil
import subprocess
import sys
import tempfile

from tools import cli
from tools.checks import edk2_module_check as rules

OTHER_GUID = "3F1C2B4A-0D5E-4F60-8A71-92B3C4D5E6F7"


def edit_inf(old, new):
    def spoil(module):
        path = module.inf_path
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
        old_text, new_text = old(module), new(module)
        if old_text not in text:
            raise AssertionError("%r not in %s" % (old_text, path))
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text.replace(old_text, new_text, 1))

    return spoil


def edit_binary(suffix, change):
    def spoil(module):
        path = os.path.join(module.directory, module.name + suffix)
        with open(path, "rb") as handle:
            data = handle.read()
        with open(path, "wb") as handle:
            handle.write(change(data))

    return spoil


def flip_last(data):
    return data[:-1] + bytes([data[-1] ^ 0x01])


def remove(suffix):
    def spoil(module):
        os.unlink(os.path.join(module.directory, module.name + suffix))

    return spoil


def oversized(suffix):
    def spoil(module):
        os.truncate(os.path.join(module.directory, module.name + suffix), rules.pe.MAX_FILE + 1)

    return spoil


def fifo(suffix):
    def spoil(module):
        path = os.path.join(module.directory, module.name + suffix)
        os.unlink(path)
        os.mkfifo(path)

    return spoil


def line(kind, suffix):
    return lambda module: "  %s|%s%s|*\n" % (kind, module.name, suffix)


def define(key):
    return lambda module: "  %s" % key


def package_dec(module):
    return "%s/%s.dec" % (rules.PACKAGE, rules.PACKAGE)


def nothing(module):
    return ""


CASES = [
    ("INF is not sections of key lines", "parses", edit_inf(lambda m: "[Defines]", lambda m: "Defines]")),
    ("a key given twice", "parses", edit_inf(define("BASE_NAME"), lambda m: "  BASE_NAME = %s\n  BASE_NAME" % m.name)),
    ("no binaries section", "parses", edit_inf(lambda m: "[Binaries.X64]", lambda m: "[Binaries.IA32]")),
    ("INF_VERSION not a number", "inf-version", edit_inf(define("INF_VERSION"), lambda m: "  INF_VERSIONS")),
    ("another BASE_NAME", "base-name", edit_inf(lambda m: "= %s\n" % m.name, lambda m: "= %sX\n" % m.name)),
    (
        "wrong FILE_GUID",
        "file-guid",
        edit_inf(define("FILE_GUID"), lambda m: "  FILE_GUID = %s\n  OLD_GUID" % OTHER_GUID),
    ),
    ("FILE_GUID not a GUID", "file-guid", edit_inf(lambda m: "FILE_GUID      = ", lambda m: "FILE_GUID = {")),
    ("another MODULE_TYPE", "module-type", edit_inf(lambda m: "= DXE_DRIVER", lambda m: "= UEFI_DRIVER")),
    ("another VERSION_STRING", "version", edit_inf(define("VERSION_STRING"), lambda m: "  VERSION_STRING = 0.0\n#")),
    ("missing PE32 line", "pe32", edit_inf(line("PE32", ".efi"), nothing)),
    (
        "two PE32 lines",
        "pe32",
        edit_inf(line("PE32", ".efi"), lambda m: line("PE32", ".efi")(m) + "  PE32|%s.depex|*\n" % m.name),
    ),
    ("PE32 file missing", "pe32", remove(".efi")),
    ("PE32 file over the size a file may have", "pe32", oversized(".efi")),
    ("DXE_DEPEX file a FIFO", "depex", fifo(".depex")),
    ("PE32 file differs", "pe32", edit_binary(".efi", flip_last)),
    (
        "PE32 file outside the module",
        "pe32",
        edit_inf(line("PE32", ".efi"), lambda m: "  PE32|../%s/%s.efi|*\n" % (m.name, m.name)),
    ),
    ("missing DXE_DEPEX line", "depex", edit_inf(line("DXE_DEPEX", ".depex"), nothing)),
    ("DXE_DEPEX file missing", "depex", remove(".depex")),
    ("a depex that differs", "depex", edit_binary(".depex", flip_last)),
    ("a depex cut short", "depex", edit_binary(".depex", lambda data: data[:-1])),
    ("no package", "package", edit_inf(lambda m: "[Packages]\n  %s\n" % package_dec(m), nothing)),
    ("another package", "package", edit_inf(package_dec, lambda m: "MdePkg/MdePkg.dec")),
    ("no copyright", "notice", edit_inf(lambda m: "#  Copyright (c) ", lambda m: "#  Copyleft (c) ")),
    ("another licence", "notice", edit_inf(lambda m: "#  License: ", lambda m: "#  License: GPL-2+ ")),
    ("the notice below the header", "notice", edit_inf(lambda m: "#  Copyright", lambda m: "##\n#  Copyright")),
]


def edit_package(suffix, old, new):
    def spoil(directory):
        path = os.path.join(directory, os.path.basename(directory) + suffix)
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
        if old not in text:
            raise AssertionError("%r not in %s" % (old, path))
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text.replace(old, new, 1))

    return spoil


def remove_package_file(suffix):
    return lambda directory: os.unlink(os.path.join(directory, os.path.basename(directory) + suffix))


SETUP_GUID = "gSetupSyncSetupVariableGuid"
AMD_SETUP_GUID = "gSetupSyncAmdSetupVariableGuid"
ALT_INF = "SetupSyncPkg/SetupSyncAltDxe/SetupSyncAltDxe.inf"

PACKAGE_CASES = [
    ("no .dec", "reads", remove_package_file(".dec")),
    ("another PACKAGE_NAME", "dec", edit_package(".dec", "PACKAGE_NAME      = ", "PACKAGE_NAME = Other")),
    ("a PACKAGE_GUID cut short", "dec", edit_package(".dec", "PACKAGE_GUID      = 0FDB1EED", "PACKAGE_GUID = 0FDB1EE")),
    ("another PACKAGE_VERSION", "dec", edit_package(".dec", "PACKAGE_VERSION   = ", "PACKAGE_VERSION = 0.")),
    ("a [Defines] given twice", "reads", edit_package(".dec", "[Guids]", "[Defines]")),
    ("a line outside any section", "reads", edit_package(".fdf", "[FV.", "INF X.inf\n[FV.")),
    ("a record's GUID renamed", "dec-guids", edit_package(".dec", SETUP_GUID, "gSetupVariableGuid")),
    ("a record's GUID under the other's name", "dec-guids", edit_package(".dec", "  " + SETUP_GUID, "  gX")),
    ("a GUID byte changed", "dec-guids", edit_package(".dec", "0x0D, 0xA9 }", "0x0D, 0xA8 }")),
    ("a GUID in registry form", "dec-guids", edit_package(".dec", "= { 0x3A997502", "= 3A997502 { 0x3A997502")),
    (
        "an extra GUID",
        "dec-guids",
        edit_package(".dec", "  " + SETUP_GUID, "  gSetupSyncOtherGuid = {}\n  " + SETUP_GUID),
    ),
    ("no .dsc", "reads", remove_package_file(".dsc")),
    ("a module left out", "dsc", edit_package(".dsc", "  " + ALT_INF + "\n", "")),
    ("modules for IA32", "dsc", edit_package(".dsc", "[Components.X64]", "[Components.IA32]")),
    ("modules for both", "dsc", edit_package(".dsc", "[Components.X64]", "[Components]\n  A/A.inf\n[Components.X64]")),
    ("another flash definition", "dsc", edit_package(".dsc", ".fdf\n", "X.fdf\n")),
    ("IA32 supported too", "dsc", edit_package(".dsc", "= X64\n", "= IA32|X64\n")),
    ("a volume without a module", "fdf", edit_package(".fdf", "INF RuleOverride=BINARY " + ALT_INF + "\n", "")),
    ("two volumes", "fdf", edit_package(".fdf", "[Rule.", "[FV.OTHER]\n\n[Rule.")),
    ("no binary rule", "fdf", edit_package(".fdf", "[Rule.Common.DXE_DRIVER.BINARY]", "[Rule.Common.DXE_DRIVER]")),
    ("a .dsc without the notice", "package-notice", edit_package(".dsc", "#  License: ", "#  Licence: ")),
    (
        "a .fdf without the copyright",
        "package-notice",
        edit_package(".fdf", "#  Copyright (c) 2", "#  Copyright (c) 1"),
    ),
]


def writer_cases(module, work):
    """(title, arguments changed, message) for make_edk2_module.py."""

    def file_with(name, data):
        path = os.path.join(work, name)
        with open(path, "wb") as handle:
            handle.write(data)
        return path

    readme = os.path.join(cli.SOURCE_ROOT, "README.md")
    return [
        ("GUID", {"--guid": "01C638BE-A305"}, "not a GUID"),
        ("image", {"--pe32": readme}, "not a PE32 image"),
        ("missing image", {"--pe32": os.path.join(work, "none.efi")}, "No such file"),
        ("depex without END", {"--depex": file_with("cut.depex", b"\x06")}, "without END"),
        ("depex bytes after END", {"--depex": file_with("long.depex", b"\x06\x08\x08")}, "after END"),
        ("name", {"--name": "Setup Sync"}, "not a module name"),
        ("version of two lines", {"--version-file": file_with("VERSION2", b"2.0.0\n2.0.1\n")}, "single plain line"),
        ("empty version", {"--version-file": file_with("VERSION0", b"\n")}, "single plain line"),
        # EDK2 expands $(NAME) in PACKAGE_VERSION, PLATFORM_VERSION and VERSION_STRING.
        ("version with a macro", {"--version-file": file_with("VERSION3", b"2.0.0$(WORKSPACE)\n")}, "single plain"),
        ("version with a comment", {"--version-file": file_with("VERSION4", b"2.0 # x\n")}, "single plain line"),
    ]


def run_writer(module, work, changes):
    out_dir = os.path.join(work, "written")
    arguments = {
        "--name": module.name,
        "--guid": str(rules.fv.parse_guid(rules.define_of(module, "FILE_GUID"))),
        "--version-file": os.path.join(work, "VERSION"),
        "--pe32": module.image_path,
        "--depex": os.path.join(module.directory, module.name + ".depex"),
        "--out-dir": out_dir,
    }
    arguments.update(changes)
    command = cli.module_command("tools.builders.make_edk2_module")
    for key, value in arguments.items():
        command += [key, value]
    return subprocess.run(command, capture_output=True, text=True, env=cli.module_environment()), out_dir


def package_writer_cases(work):
    """(title, arguments, message) for make_edk2_module.py --package-of."""

    def file_with(name, text):
        path = os.path.join(work, name)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text)
        return path

    records = os.path.join(cli.SOURCE_ROOT, "records", "records.h")
    with open(records, encoding="utf-8") as handle:
        header = handle.read()
    copyright = os.path.join(cli.SOURCE_ROOT, "debian", "copyright")
    with open(copyright, encoding="utf-8") as handle:
        notice = handle.read()
    return [
        ("a header without record GUIDs", {"--records": file_with("none.h", "// nothing\n")}, "no record GUID"),
        (
            "a GUID initializer of ten fields",
            {"--records": file_with("short.h", header.replace("0x0D, 0xA9}}", "0x0D}}"))},
            "11 fields",
        ),
        (
            "a GUID without its record's name",
            {"--records": file_with("unnamed.h", header.replace("SetupVariableName[]", "SetupName[]"))},
            "no SetupVariableName",
        ),
        (
            "a copyright without a paragraph for all files",
            {"--copyright": file_with("copyright1", notice.replace("Files: *", "Files: debian/*"))},
            "no paragraph for all files",
        ),
        (
            "a copyright without years",
            {"--copyright": file_with("copyright2", notice.replace("Copyright: 2026 ", "Copyright: "))},
            "not YEARS HOLDER",
        ),
        (
            "a record name with a line feed",
            {"--records": file_with("linefeed.h", header.replace('u"Setup"', 'u"Set\n[Ppis]\nup"'))},
            # Escaped where it is made and again on the way to stderr.
            'the record name "Set\\\\x0A[Ppis]\\\\x0Aup" is not one line',
        ),
        (
            "a notice with a terminal control",
            {"--copyright": file_with("copyright3", notice.replace("Copyright: 2026 ", "Copyright: 2026 A\x1b[2J"))},
            "is not one line of printable text",
        ),
        (
            "a version with a macro",
            {"--version-file": file_with("VERSION5", "2.1$(OUTPUT_DIRECTORY)\n")},
            "not a single plain line",
        ),
        ("a module's option", {"--pe32": records}, "takes no --pe32"),
        ("a module name that is a path", {"--package-of": "../SetupSyncDxe"}, "not a module name"),
        ("a directory of another name", {"--out-dir": os.path.join(work, "OtherPkg")}, "is not named SetupSyncPkg"),
    ]


def package_writer_failures(package, work):
    """The writer's package must be sound under the check; bad inputs refused."""
    failures = []
    names = [module.name for module in package.modules]
    out_dir = os.path.join(work, "written-package", package.name)

    def write(changes):
        arguments = {"--version-file": os.path.join(work, "VERSION"), "--out-dir": out_dir}
        arguments.update(changes)
        command = cli.module_command("tools.builders.make_edk2_module")
        for key, value in arguments.items():
            command += [key, value]
        if "--package-of" not in changes:
            command += ["--package-of"] + names
        return subprocess.run(command, capture_output=True, text=True, env=cli.module_environment())

    done = write({})
    if done.returncode != 0:
        return ["the package writer failed: %s" % done.stderr.strip()]
    copy = copy_package(package, os.path.join(work, "written-check"))
    for suffix in (".dec", ".dsc", ".fdf"):
        shutil.copyfile(os.path.join(out_dir, package.name + suffix), copy.path(suffix))
    problems = rules.check_package(copy)
    if problems:
        return ["the package writer's files are not sound: %s" % problems]
    shutil.rmtree(os.path.dirname(out_dir))
    for title, changes, message in package_writer_cases(work):
        done = write(changes)
        lines = done.stderr.strip().splitlines()
        written = os.listdir(out_dir) if os.path.isdir(out_dir) else []
        if done.returncode != 1 or len(lines) != 1 or message not in done.stderr or written:
            failures.append(
                "package writer given %s: status %d, stderr %r, wrote %s"
                % (title, done.returncode, done.stderr, written)
            )
        else:
            print("package writer refuses: %s" % title)
        shutil.rmtree(os.path.dirname(out_dir), ignore_errors=True)
    return failures


def copy_package(package, directory):
    """A copy of the package directory (name kept) with its modules."""
    target = os.path.join(directory, package.name)
    shutil.rmtree(directory, ignore_errors=True)
    shutil.copytree(package.directory, target)
    copied = [
        rules.Module(
            os.path.join(target, module.name),
            module.name,
            module.image_path,
            module.ffs_path,
            module.version,
            module.notice,
        )
        for module in package.modules
    ]
    return rules.Package(target, copied, package.version, package.notice)


def package_failures(package, work):
    failures = []
    untouched = rules.check_package(copy_package(package, os.path.join(work, "package")))
    if untouched:
        return ["the untouched package fails: %s" % untouched]
    for title, expected, spoil in PACKAGE_CASES:
        copy = copy_package(package, os.path.join(work, "package"))
        spoil(copy.directory)
        found = [name for name, _ in rules.check_package(copy)]
        if found != [expected]:
            failures.append("package: %s: expected only %s to object, got %s" % (title, expected, found or "nothing"))
        else:
            print("package: %s: %s objects" % (title, expected))
    return failures


def writer_failures(module, work):
    failures = []
    with open(os.path.join(work, "VERSION"), "w", encoding="utf-8") as handle:
        handle.write(module.version + "\n")
    done, out_dir = run_writer(module, work, {})
    if done.returncode != 0 or rules.check(
        rules.Module(out_dir, module.name, module.image_path, module.ffs_path, module.version, module.notice)
    ):
        return ["%s: the writer's own module is not sound: %s" % (module.name, done.stderr.strip())]
    shutil.rmtree(out_dir)
    for title, changes, message in writer_cases(module, work):
        done, out_dir = run_writer(module, work, changes)
        lines = done.stderr.strip().splitlines()
        written = os.listdir(out_dir) if os.path.isdir(out_dir) else []
        if done.returncode != 1 or len(lines) != 1 or message not in done.stderr or written:
            failures.append(
                "%s: writer given %s: status %d, stderr %r, wrote %s"
                % (module.name, title, done.returncode, done.stderr, written)
            )
        else:
            print("%s: writer refuses: %s" % (module.name, title))
        shutil.rmtree(out_dir, ignore_errors=True)
    return failures


def copy_module(module, work):
    directory = os.path.join(work, module.name)
    shutil.rmtree(directory, ignore_errors=True)
    shutil.copytree(module.directory, directory)
    return rules.Module(directory, module.name, module.image_path, module.ffs_path, module.version, module.notice)


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    failures = []
    with tempfile.TemporaryDirectory() as work:
        found = rules.modules(argv[0], argv[1], argv[2], argv[3:])
        package = rules.package_of(argv[0], found)
        failures += package_failures(package, work)
        with open(os.path.join(work, "VERSION"), "w", encoding="utf-8") as handle:
            handle.write(package.version + "\n")
        failures += package_writer_failures(package, work)
        for module in found:
            untouched = rules.check(copy_module(module, work))
            if untouched:
                failures.append("%s: the untouched copy fails: %s" % (module.name, untouched))
                continue
            for title, expected, spoil in CASES:
                copy = copy_module(module, work)
                spoil(copy)
                found = [name for name, _ in rules.check(copy)]
                if found != [expected]:
                    failures.append(
                        "%s: %s: expected only %s to object, got %s"
                        % (module.name, title, expected, found or "nothing")
                    )
                else:
                    print("%s: %s: %s objects" % (module.name, title, expected))
            failures += writer_failures(module, work)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
