"""Reads firmware images built by build_firmware.py with an independent
parser, UEFIExtract (Debian's uefitool-cli), against the base each was
built from.

    python3 -m tools.checks.uefiextract_check [--work DIR]
        --image BASE.fd BUILT.fd FILE.ffs... [--image ...]
        --build BASE.fd FILE.ffs... [--build ...]
        --built-in IMAGE.fd FILE.ffs... [--built-in ...]

--image checks an image already built from BASE with those driver files;
--build first builds one with build_firmware.py (the Metronome file waiting
for the variable services, as the reference image). For each image:
UEFIExtract prints no message on it or its base; its report differs from
the base's only in the enclosing volumes, files and sections that grow,
the Metronome file and its dependency section, the added files and the
volumes' free space; each added file is found with its GUID, name,
sections, size, attributes, state and valid checksums. Then copies of the
first image with a spoiled header checksum must draw a message, or the
check could not fail. --built-in checks an image whose own build (EDK2's
GenFds) packaged the drivers: no message on it, each file found once with
our file's sections, type, name, written state and valid checksums (its
header's attributes are the encoder's). Exit status 1 names each finding;
2, with one line, when UEFIExtract is missing or an input is not a regular
file of at most 128 MiB.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.checks.uefiextract_check")

import argparse
import difflib
import os
import shutil
import subprocess
import sys
import tempfile

from tools import cli
from tools.builders import build_firmware as bf
from tools.formats import firmware_volume as fv
from tools.regular_file import InputError, read_regular_file
from tools.formats.uefiextract_report import UEFIEXTRACT, Row, file_info, report, subtree

REPO = cli.SOURCE_ROOT
SECTION_NAMES = {
    fv.SECTION_DXE_DEPEX: "DXE dependency",
    fv.SECTION_PE32: "PE32 image",
    fv.SECTION_USER_INTERFACE: "UI",
    fv.SECTION_VERSION: "Version",
    fv.SECTION_RAW: "Raw",
}
FREE_SPACE = "Free space"
METRONOME = str(bf.METRONOME_FILE_GUID).upper()


class Inputs:
    """Each input's bytes, read once: regular files only, none over the
    size a firmware image may have."""

    def __init__(self):
        self.read = {}

    def __call__(self, path):
        if path not in self.read:
            self.read[path] = read_regular_file(path, fv.MAX_FLASH_IMAGE)
        return self.read[path]


class Added:
    """A driver file as given, what the report must show of it."""

    def __init__(self, path, data):
        self.data = data
        problems = fv.file_problems(self.data)
        if problems:
            raise bf.BuildError("%s: not a driver file: %s" % (path, problems[0]))
        self.path = path
        self.guid = fv.guid_at(self.data, 0)
        body = self.data[fv.FFS_HEADER_SIZE :]
        self.sections = [(kind, size) for _, size, _, kind in fv.sections_of(body)]
        ui = [body[o + h : o + s] for o, s, h, k in fv.sections_of(body) if k == fv.SECTION_USER_INTERFACE]
        try:
            self.ui_name = fv.decode_ui(ui[0]) if ui else ""
        except fv.FormatError as error:
            raise bf.BuildError("%s: %s" % (path, error))

    @property
    def label(self):
        return "%s | %s" % (str(self.guid).upper(), self.ui_name)


def compare(stock, built, added):
    """What in the built report differs from the stock one other than the
    expected changes."""
    findings = []
    ours = {item.label for item in added}
    expected = set()  # rows of built allowed to differ on their own
    changed = []  # (built index, what) that need an expected row under them
    matcher = difflib.SequenceMatcher(None, [row.key for row in stock], [row.key for row in built], autojunk=False)
    for tag, a0, a1, b0, b1 in matcher.get_opcodes():
        if tag == "equal":
            for a, b in zip(range(a0, a1), range(b0, b1)):
                if stock[a].values != built[b].values:
                    changed.append(b)
            continue
        for a in range(a0, a1):
            findings.append("missing from the built image: %s" % stock[a].line)
        index = b0
        while index < b1:
            row = built[index]
            if row.kind == "File" and row.name in ours:
                inside = subtree(built, index)
                expected.update([index] + list(inside))
                index = max([index] + list(inside)) + 1
                continue
            findings.append("not in the base image: %s" % row.line)
            index += 1
    for index, row in enumerate(built):
        if row.kind == FREE_SPACE:
            expected.add(index)
        if row.kind == "File" and row.name.startswith(METRONOME):
            expected.add(index)
            expected.update(i for i in subtree(built, index) if built[i].subtype == "DXE dependency")
    for index in changed:
        if index in expected:
            continue
        # An element that encloses an expected change (a volume, the
        # compressed file and section) changes with it.
        if not any(i in expected for i in subtree(built, index)):
            findings.append("changed: %s" % built[index].line)
    return findings


def check_added(built, info, added, erase_polarity=True, our_header=True):
    findings = []
    for item in added:
        at = [index for index, row in enumerate(built) if row.kind == "File" and row.name == item.label]
        if len(at) != 1:
            findings.append("%s: found %d times, not once" % (item.label, len(at)))
            continue
        row = built[at[0]]
        if int(row.size, 16) != len(item.data):
            findings.append("%s: %s bytes, the file has 0x%X" % (item.label, row.size, len(item.data)))
        children = [built[i] for i in subtree(built, at[0]) if built[i].depth == row.depth + 1]
        seen = [(child.subtype, int(child.size, 16)) for child in children]
        wanted = [(SECTION_NAMES.get(kind, "0x%02X" % kind), size) for kind, size in item.sections]
        if seen != wanted:
            findings.append("%s: sections %s, not %s" % (item.label, seen, wanted))
        fields = info.get(item.guid)
        if fields is None:
            findings.append("%s: UEFIExtract does not extract it" % item.label)
            continue
        state = fv.stored_state(fv.FFS_STATE_WRITTEN, erase_polarity)
        wanted = [("Type", "%02Xh" % fv.FILE_TYPE_DRIVER), ("State", "%02Xh" % state), ("Text", item.ui_name)]
        if our_header:
            wanted += [
                ("Attributes", "%02Xh" % item.data[19]),
                ("Header checksum", "%02Xh, valid" % item.data[16]),
                ("Data checksum", "%02Xh, valid" % item.data[17]),
            ]
        for field, value in wanted:
            if fields.get(field) != value:
                findings.append("%s: %s is %r, not %r" % (item.label, field, fields.get(field), value))
        if not our_header:
            findings += [
                "%s: %s is %r, not valid" % (item.label, field, fields.get(field))
                for field in ("Header checksum", "Data checksum")
                if not fields.get(field, "").endswith(", valid")
            ]
    return findings


def check_image(base, image, paths, work, inputs, stock_cache):
    added = [Added(path, inputs(path)) for path in paths]
    if base not in stock_cache:
        stock_cache[base] = report(inputs(base), work)
    stock_messages, stock = stock_cache[base]
    messages, built = report(inputs(image), work)
    findings = ["UEFIExtract on the base %s: %s" % (base, line) for line in stock_messages]
    findings += ["UEFIExtract: %s" % line for line in messages]
    findings += compare(stock, built, added)
    info = file_info(inputs(image), [item.guid for item in added], work)
    findings += check_added(built, info, added)
    summary = "%s: %d elements (base %d), %d messages; found %s" % (
        os.path.basename(image),
        len(built),
        len(stock),
        len(messages),
        ", ".join(
            "%s (%s)"
            % (
                item.ui_name,
                ", ".join(
                    [SECTION_NAMES.get(k, "?") for k, _ in item.sections]
                    + [
                        "state %s" % info.get(item.guid, {}).get("State", "?"),
                        "checksums %s"
                        % ("valid" if info.get(item.guid, {}).get("Data checksum", "").endswith("valid") else "?"),
                    ]
                ),
            )
            for item in added
        ),
    )
    return findings, summary, built, added


def check_built_in(image, paths, work, inputs):
    """An image whose own build packaged the files."""
    added = [Added(path, inputs(path)) for path in paths]
    messages, built = report(inputs(image), work)
    findings = ["UEFIExtract: %s" % line for line in messages]
    info = file_info(inputs(image), [item.guid for item in added], work)
    findings += check_added(built, info, added, our_header=False)
    summary = "%s: %d elements, %d messages; found %s, each with our sections" % (
        os.path.basename(image),
        len(built),
        len(messages),
        ", ".join(
            "%s (attributes %s, checksums %s / %s)"
            % (
                item.ui_name,
                *(
                    info.get(item.guid, {}).get(field, "?")
                    for field in ("Attributes", "Header checksum", "Data checksum")
                ),
            )
            for item in added
        ),
    )
    return findings, summary


def unexpected_change_noticed(stock, built, added):
    """The comparison objects to a file that changed though no added file
    is inside it."""
    ours = {item.label for item in added}
    index = next(
        i
        for i, row in enumerate(built)
        if row.kind == "File" and " | " in row.name and row.name not in ours and not row.name.startswith(METRONOME)
    )
    altered = list(built)
    altered[index] = Row(built[index].line.replace("| %s |" % built[index].crc, "| 00000000 |"))
    if any(built[index].name in line for line in compare(stock, altered, added)):
        print("uefiextract: a changed file is noticed: %s" % built[index].name)
        return []
    return ["a changed file (%s) went unnoticed: the comparison cannot fail" % built[index].name]


def spoiled_copies(data):
    """(what, bytes) of copies of an image with one header checksum spoiled."""
    offset, length = fv.top_volumes(data)[0]
    first_file = offset + fv.Volume(data[offset : offset + length], "main").files[0].offset
    copies = []
    for what, at in (
        ("volume header checksum", offset + fv.FV_HEADER_CHECKSUM_OFFSET),
        ("file header checksum", first_file + 16),
    ):
        spoiled = bytearray(data)
        spoiled[at] ^= 0x01
        copies.append((what, bytes(spoiled)))
    return copies


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", default=os.path.join(REPO, "build", "uefiextract-check"))
    parser.add_argument(
        "--image", nargs="+", action="append", default=[], metavar="PATH", help="BASE.fd BUILT.fd FILE.ffs..."
    )
    parser.add_argument("--build", nargs="+", action="append", default=[], metavar="PATH", help="BASE.fd FILE.ffs...")
    parser.add_argument(
        "--built-in", nargs="+", action="append", default=[], metavar="PATH", help="IMAGE.fd FILE.ffs..."
    )
    args = parser.parse_args(argv)
    if shutil.which(UEFIEXTRACT) is None:
        cli.error_line("uefiextract_check: %s not found (Debian package uefitool-cli)" % UEFIEXTRACT)
        return 2
    if any(len(entry) < 3 for entry in args.image) or any(len(entry) < 2 for entry in args.build + args.built_in):
        parser.error("--image takes BASE BUILT FILE..., --build BASE FILE..., --built-in IMAGE FILE...")
    inputs = Inputs()
    try:
        for entry in args.image + args.build + args.built_in:
            for path in entry:
                inputs(path)
    except InputError as error:
        cli.error_line("uefiextract_check: %s" % error)
        return 2
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(dir=args.work)
    findings = []
    try:
        pairs = [(entry[0], entry[1], entry[2:]) for entry in args.image]
        for number, entry in enumerate(args.build):
            out = os.path.join(work, "built-%d.fd" % number)
            done = subprocess.run(
                cli.module_command(
                    "tools.builders.build_firmware",
                    "--base",
                    entry[0],
                    "--out",
                    out,
                    "--metronome-waits-for-variables",
                    *entry[1:],
                ),
                capture_output=True,
                text=True,
                env=cli.module_environment(),
            )
            if done.returncode:
                findings.append("building from %s failed: %s" % (entry[0], done.stderr.strip()))
                continue
            pairs.append((entry[0], out, entry[1:]))
        stock_cache = {}
        for base, image, paths in pairs:
            found, summary, built, added = check_image(base, image, paths, work, inputs, stock_cache)
            findings += ["%s: %s" % (image, line) for line in found]
            print("uefiextract: " + summary)
        if pairs:
            findings += unexpected_change_noticed(stock_cache[pairs[-1][0]][1], built, added)
            for what, data in spoiled_copies(inputs(pairs[0][1])):
                messages, _ = report(data, work)
                if not messages:
                    findings.append(
                        "a copy of %s with a spoiled %s drew no message: the check cannot fail" % (pairs[0][1], what)
                    )
                else:
                    print("uefiextract: a spoiled %s is reported: %s" % (what, messages[0]))
        for entry in args.built_in:
            found, summary = check_built_in(entry[0], entry[1:], work, inputs)
            findings += ["%s: %s" % (entry[0], line) for line in found]
            print("uefiextract: " + summary)
    except (OSError, InputError, bf.BuildError, fv.FormatError) as error:
        findings.append(str(error))
    finally:
        shutil.rmtree(work)
    for line in findings:
        cli.error_line("uefiextract check: %s" % line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(cli.run("uefiextract_check", main, failure=2))
