#!/usr/bin/env python3
"""Shows that every EDK2 module rule can fail: each case copies a built
module directory, spoils one thing in the copy and expects exactly the
named rule to object, after the untouched copy passed them all. Then
make_edk2_module.py is given bad inputs and must refuse each with one
line and write nothing.

    edk2_module_check_test.py PACKAGE_DIR IMAGE_DIR VERSION_FILE NAME...
"""
import os
import shutil
import subprocess
import sys
import tempfile

from tools import edk2_module_check as rules

TOOLS = os.path.dirname(os.path.abspath(__file__))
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


def line(kind, suffix):
    return lambda module: "  %s|%s%s|*\n" % (kind, module.name, suffix)


def define(key):
    return lambda module: "  %s" % key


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
]


def writer_cases(module, work):
    """(title, arguments changed, message) for make_edk2_module.py."""

    def file_with(name, data):
        path = os.path.join(work, name)
        with open(path, "wb") as handle:
            handle.write(data)
        return path

    readme = os.path.join(os.path.dirname(TOOLS), "README.md")
    return [
        ("GUID", {"--guid": "01C638BE-A305"}, "not a GUID"),
        ("image", {"--pe32": readme}, "not a PE32 image"),
        ("missing image", {"--pe32": os.path.join(work, "none.efi")}, "No such file"),
        ("depex without END", {"--depex": file_with("cut.depex", b"\x06")}, "without END"),
        ("depex bytes after END", {"--depex": file_with("long.depex", b"\x06\x08\x08")}, "after END"),
        ("name", {"--name": "Setup Sync"}, "not a module name"),
        ("version of two lines", {"--version-file": file_with("VERSION2", b"2.0.0\n2.0.1\n")}, "single plain line"),
        ("empty version", {"--version-file": file_with("VERSION0", b"\n")}, "single plain line"),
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
    command = [sys.executable, os.path.join(TOOLS, "make_edk2_module.py")]
    for key, value in arguments.items():
        command += [key, value]
    return subprocess.run(command, capture_output=True, text=True), out_dir


def writer_failures(module, work):
    failures = []
    with open(os.path.join(work, "VERSION"), "w", encoding="utf-8") as handle:
        handle.write(module.version + "\n")
    done, out_dir = run_writer(module, work, {})
    if done.returncode != 0 or rules.check(
        rules.Module(out_dir, module.name, module.image_path, module.ffs_path, module.version)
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
    return rules.Module(directory, module.name, module.image_path, module.ffs_path, module.version)


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for module in rules.modules(argv[0], argv[1], argv[2], argv[3:]):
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
