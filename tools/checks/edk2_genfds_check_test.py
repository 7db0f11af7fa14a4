"""Shows that edk2_genfds_check.py can fail. GenFds' files of the
two-module platform are built once; each case spoils a copy of our file or
of GenFds' one and the comparison must report exactly the named fields,
after the untouched pair passed. The check itself must then name a changed
PE32 byte of one driver while it still passes the other, and refuse bad
inputs with exit status 2 and one line. edk2_ovmf.py must add to OVMF the
rule and modules that README gives.

    python3 -m tools.checks.edk2_genfds_check_test --basetools DIR --package PKGS_DIR --images IMAGE_DIR NAME...

Exit status 1 when a case goes otherwise, 2 when the inputs or EDK2's
build are not there to test with.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.checks.edk2_genfds_check_test")

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

from tools import cli
from tools.checks import edk2_genfds_check as check
from tools.builders import edk2_ovmf
from tools.formats import firmware_volume as fv

OTHER_GUID = uuid.UUID("3F1C2B4A-0D5E-4F60-8A71-92B3C4D5E6F7")
EXPECTED_HEADER_FIELDS = ["attributes", "data checksum", "state", "header checksum"]


class Parts:
    """A file taken apart, to be put together again with one thing changed."""

    def __init__(self, data, erase_polarity):
        header, size = fv.file_header_size(data)
        self.guid = fv.guid_at(data, 0)
        self.kind = data[18]
        self.attributes = data[19]
        self.sections = [section for _, section in check.sections(data[header:size])]
        self.erase_polarity = erase_polarity

    def encode(self):
        return fv.make_file(self.guid, self.kind, fv.join_sections(self.sections), self.attributes, self.erase_polarity)


def section_index(parts, kind):
    return [data[3] for data in parts.sections].index(kind)


def flip_pe32_byte(parts):
    index = section_index(parts, fv.SECTION_PE32)
    data = bytearray(parts.sections[index])
    data[len(data) // 2] ^= 0x01
    parts.sections[index] = bytes(data)


def renamed(change):
    def spoil(parts):
        index = section_index(parts, fv.SECTION_USER_INTERFACE)
        name = parts.sections[index][fv.SECTION_HEADER_SIZE :].decode("utf-16-le").rstrip("\0")
        parts.sections[index] = fv.make_section(fv.SECTION_USER_INTERFACE, (change(name) + "\0").encode("utf-16-le"))

    return spoil


def setting(field, value):
    return lambda parts: setattr(parts, field, value)


def depex_after_pe32(parts):
    depex, pe32 = section_index(parts, fv.SECTION_DXE_DEPEX), section_index(parts, fv.SECTION_PE32)
    parts.sections[depex], parts.sections[pe32] = parts.sections[pe32], parts.sections[depex]


def byte_set(offset, change):
    def spoil(data):
        data = bytearray(data)
        data[offset] = change(data[offset])
        return bytes(data)

    return spoil


OURS, THEIRS = "ours", "GenFds'"
# (title, whose file, change to its parts, change to its bytes, fields reported)
CASES = [
    ("a PE32 byte changed", OURS, flip_pe32_byte, None, {"sections"}),
    ("another name of the same length", OURS, renamed(lambda name: name[:-1] + "f"), None, {"sections"}),
    ("a longer name", OURS, renamed(lambda name: name + "X"), None, {"size", "sections"}),
    ("the DXE_DEPEX after the PE32", OURS, depex_after_pe32, None, {"sections"}),
    ("another GUID", OURS, setting("guid", OTHER_GUID), None, {"guid"}),
    ("an APPLICATION", OURS, setting("kind", 0x09), None, {"type"}),
    ("the state of a file in a volume", THEIRS, None, byte_set(23, lambda state: state ^ 0xFF), {"state"}),
    ("data summed", THEIRS, setting("attributes", fv.FFS_ATTRIB_CHECKSUM), None, {"attributes", "data checksum"}),
    ("a header checksum off by one", THEIRS, None, byte_set(16, lambda value: (value + 1) & 0xFF), {"header checksum"}),
    ("cut short", THEIRS, None, lambda data: data[:-4], {"size", "sections"}),
]


def comparison_failures(name, ours, theirs):
    matched, differing, problems = check.compare(ours, theirs)
    if problems:
        return ["%s: the untouched pair differs: %s" % (name, problems)]
    fields = [text.split(" 0x")[0] for text in differing]
    if fields != EXPECTED_HEADER_FIELDS:
        return ["%s: header fields %s differ, expected %s" % (name, fields, EXPECTED_HEADER_FIELDS)]
    if Parts(theirs, erase_polarity=False).encode() != theirs:
        return ["%s: GenFds' file is not rebuilt byte for byte from its parts" % name]
    print("%s: untouched: %s" % (name, matched))
    failures = []
    for title, whose, change, change_bytes, expected in CASES:
        pair = {OURS: ours, THEIRS: theirs}
        parts = Parts(pair[whose], erase_polarity=whose == OURS)
        if change:
            change(parts)
        spoiled = parts.encode()
        pair[whose] = change_bytes(spoiled) if change_bytes else spoiled
        _, _, problems = check.compare(pair[OURS], pair[THEIRS])
        found = {field for field, _ in problems}
        if found != expected:
            failures.append(
                "%s: %s (%s): expected %s reported, got %s"
                % (name, title, whose, sorted(expected), problems or "nothing")
            )
        else:
            print("%s: %s (%s): %s" % (name, title, whose, "; ".join(message for _, message in problems)))
    return failures


def run_check(args, work, images=None, package=None, readme=None, names=None):
    command = cli.module_command("tools.checks.edk2_genfds_check") + [
        "--basetools",
        str(args.basetools),
        "--work",
        str(work / "check"),
        "--package",
        str(package or args.package),
        "--images",
        str(images or args.images),
    ]
    if readme:
        command += ["--readme", str(readme)]
    # A guard against a check that waits on a FIFO, not a measure of speed.
    return subprocess.run(command + (names or args.names), capture_output=True, text=True, timeout=600)


def check_failures(args, work):
    """The check run on a copy of our files whose first driver's PE32 section has one byte changed."""
    first, *rest = args.names
    images = work / "spoiled"
    images.mkdir()
    for name in args.names:
        shutil.copyfile(args.images / (name + ".ffs"), images / (name + ".ffs"))
    parts = Parts((images / (first + ".ffs")).read_bytes(), erase_polarity=True)
    flip_pe32_byte(parts)
    (images / (first + ".ffs")).write_bytes(parts.encode())
    done = run_check(args, work, images=images)
    reported = "%s: section 2 (PE32): byte" % first
    passed = ["%s: GenFds' file matches ours" % name for name in rest]
    if (
        done.returncode != 1
        or reported not in done.stderr
        or "Traceback" in done.stderr
        or any(line not in done.stdout for line in passed)
    ):
        return [
            "the check on a changed PE32 byte: status %d, stdout %r, stderr %r"
            % (done.returncode, done.stdout, done.stderr)
        ]
    print("check: %s, exit status 1" % done.stderr.splitlines()[0])
    return []


def refusal_cases(args, work):
    """(title, run_check arguments, message) for inputs the check must refuse."""
    first = args.names[0]
    empty = work / "empty"
    empty.mkdir()
    fifo_images = work / "fifo-images"
    fifo_images.mkdir()
    for name in args.names:
        os.mkfifo(fifo_images / (name + ".ffs"))
    text_images = work / "text-images"
    text_images.mkdir()
    for name in args.names:
        shutil.copyfile(check.README, text_images / (name + ".ffs"))
    fifo_package = work / "fifo-package"
    shutil.copytree(args.package, fifo_package)
    efi = fifo_package / check.PACKAGE / first / (first + ".efi")
    efi.unlink()
    os.mkfifo(efi)
    readme = work / "README.md"
    readme.write_text(
        check.README.read_text(encoding="utf-8").replace(
            "[Rule.Common.DXE_DRIVER.BINARY]\n  FILE", "[Rule.Common.DXE_DRIVER]\n  FILE", 1
        ),
        encoding="utf-8",
    )
    return [
        ("no .ffs", {"images": empty}, "No such file"),
        ("a FIFO for the .ffs", {"images": fifo_images}, "not a regular file"),
        ("text for the .ffs", {"images": text_images}, "not a sound FFS file"),
        ("a FIFO for a module's image", {"package": fifo_package}, "not a regular file"),
        ("a README without the rule", {"readme": readme}, "0 rule blocks"),
        ("a name that is a path", {"names": ["../" + first]}, "not a module name"),
    ]


def refusal_failures(args, work):
    failures = []
    for title, changes, message in refusal_cases(args, work):
        done = run_check(args, work, **changes)
        lines = done.stderr.splitlines()
        if done.returncode != 2 or len(lines) != 1 or message not in done.stderr:
            failures.append("check given %s: status %d, stderr %r" % (title, done.returncode, done.stderr))
        else:
            print("check refuses %s: %s" % (title, lines[0]))
    return failures


def ovmf_failures(lines):
    infs = {line.strip() for line in lines.dsc[1:]}
    wanted = {"SetupSyncPkg/%s/%s.inf" % (name, name) for name in edk2_ovmf.DRIVERS}
    if list(edk2_ovmf.DXE_DRIVER_BINARY_RULE) != lines.rule or infs != wanted:
        return [
            "edk2_ovmf.py adds %s and modules %s, README gives %s and %s"
            % (edk2_ovmf.DXE_DRIVER_BINARY_RULE, sorted(wanted), lines.rule, sorted(infs))
        ]
    print("edk2_ovmf.py adds the rule and modules README gives")
    return []


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--basetools", type=Path, required=True)
    parser.add_argument("--package", type=Path, required=True)
    parser.add_argument("--images", type=Path, required=True)
    parser.add_argument("names", nargs="+", metavar="NAME")
    args = parser.parse_args(argv)
    try:
        lines = check.platform_lines(check.README.read_text(encoding="utf-8"))
        failures = ovmf_failures(lines)
        tree = edk2_ovmf.basetools(args.basetools.resolve())
        with tempfile.TemporaryDirectory() as temporary:
            work = Path(temporary)
            workspace, _ = check.build_platform(tree, work, args.package, lines)
            for name in args.names:
                ours = check.our_file(args.images / (name + ".ffs"))
                failures += comparison_failures(name, ours, check.genfds_file(workspace, name, tree))
            failures += check_failures(args, work)
            failures += refusal_failures(args, work)
    except (check.InputError, check.BuildFailed, edk2_ovmf.StepError, OSError) as error:
        print("edk2_genfds_check_test: %s" % check.one_line(error), file=sys.stderr)
        return 2
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
