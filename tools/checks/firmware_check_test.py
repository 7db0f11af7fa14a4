"""Tests of the built-image check: on small images made from nothing, each
way an image can fail the drivers draws its finding (after the untouched
image passed), the Metronome driver's expressions that do and do not wait
for the variable services are told apart, and inputs that cannot be read
get one line and status 2. Given Debian's base image and the build's
driver files, also the two images that must fail: the base itself (no
drivers) and one built with driver files made for another Metronome file
GUID.

    python3 -m tools.checks.firmware_check_test [BASE.fd FILE.ffs...] [-- unittest options]
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.checks.firmware_check_test")

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

from tools import cli
from tools.builders import build_firmware as bf
from tools.formats import firmware_volume as fv
from tools.fixtures import FastCompression, compressed, core_file, packed, pe_stub, read
from tools.tool_inputs_test import KINDS, place

METRONOME = bf.METRONOME_FILE_GUID
VARIABLE = bf.VARIABLE_ARCH_PROTOCOL_GUID
VARIABLE_WRITE = bf.VARIABLE_WRITE_ARCH_PROTOCOL_GUID
# No board's Metronome driver: what a wrong setting names.
ELSEWHERE = uuid.UUID("0BADF00D-0000-4000-8000-00000000ABCD")
DXE = uuid.UUID("01C638BE-A305-422F-A626-4593A3FCB67B")
ALT = uuid.UUID("AD916F78-E2DF-412E-8329-956C75A69C4C")
OTHER_PROTOCOL = uuid.UUID(int=0x77)
REAL = {"base": None, "drivers": []}
# The system's temporary directory every user may enter.
SHARED_TEMPORARY = "/tmp"


def ops(*items):
    """Operations from opcodes and GUIDs: a GUID goes with the PUSH before it."""
    out = []
    for item in items:
        if isinstance(item, uuid.UUID):
            out[-1] = (out[-1][0], item)
        else:
            out.append((item, None))
    return out + [(fv.DEPEX_END, None)]


PUSH, AND, OR, NOT, TRUE, SOR = fv.DEPEX_PUSH, fv.DEPEX_AND, fv.DEPEX_OR, fv.DEPEX_NOT, fv.DEPEX_TRUE, fv.DEPEX_SOR
BEFORE_METRONOME = [(fv.DEPEX_BEFORE, METRONOME), (fv.DEPEX_END, None)]
WAITING = ops(PUSH, VARIABLE, PUSH, VARIABLE_WRITE, AND)

# (Metronome expression, whether it waits for both variable protocols)
METRONOME_FORMS = [
    ("both, AND", WAITING, True),
    ("both, then another protocol", ops(PUSH, VARIABLE, PUSH, VARIABLE_WRITE, AND, PUSH, OTHER_PROTOCOL, AND), True),
    ("scheduled on request", ops(SOR, PUSH, VARIABLE, PUSH, VARIABLE_WRITE, AND), True),
    ("NOT (NOT one OR NOT the other)", ops(PUSH, VARIABLE, NOT, PUSH, VARIABLE_WRITE, NOT, OR, NOT), True),
    ("TRUE", ops(TRUE), False),
    ("the variable protocol alone", ops(PUSH, VARIABLE), False),
    ("one OR the other", ops(PUSH, VARIABLE, PUSH, VARIABLE_WRITE, OR), False),
    ("both, OR another protocol", ops(PUSH, VARIABLE, PUSH, VARIABLE_WRITE, AND, PUSH, OTHER_PROTOCOL, OR), False),
    (
        "both or neither",
        ops(PUSH, VARIABLE, PUSH, VARIABLE_WRITE, AND, PUSH, VARIABLE, NOT, PUSH, VARIABLE_WRITE, NOT, AND, OR),
        False,
    ),
]


def driver(guid, name, depex=BEFORE_METRONOME, image=None, kind=fv.FILE_TYPE_DRIVER, with_depex=True):
    sections = [fv.make_section(fv.SECTION_DXE_DEPEX, fv.encode_depex(depex))] if with_depex else []
    sections += [
        fv.make_section(fv.SECTION_PE32, image or pe_stub() + name.encode()),
        fv.make_section(fv.SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le")),
    ]
    return fv.make_file(guid, kind, fv.join_sections(sections))


def metronome(depex=WAITING, guid=METRONOME):
    return driver(guid, "Metronome", depex)


def volume_in(kind, files):
    """A file of this type holding a volume of these files."""
    return fv.make_file(uuid.UUID(int=0xF0F0), kind, fv.make_section(fv.SECTION_FIRMWARE_VOLUME_IMAGE, packed(files)))


def image_of(files):
    """A flash image whose DXE volume, holding these files, lies inside an
    LZMA section, as OVMF's does."""
    return compressed(packed([core_file()] + files))


def run(*arguments):
    return subprocess.run(
        cli.module_command("tools.checks.firmware_check", *arguments),
        capture_output=True,
        text=True,
        timeout=120,
        env=cli.module_environment(),
    )


def findings(done):
    return [line for line in done.stdout.splitlines() if ": finding: " in line]


class Work(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="firmware-check-")
        self.built = [self.write("SetupSyncDxe.ffs", driver(DXE, "SetupSyncDxe")), self.write("Alt.ffs", self.alt())]

    def tearDown(self):
        shutil.rmtree(self.work)

    def alt(self, **changes):
        return driver(changes.pop("guid", ALT), changes.pop("name", "SetupSyncAltDxe"), **changes)

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as handle:
            handle.write(data)
        return path

    def check(self, files, *declared):
        return run(self.write("image.fd", image_of(files)), "--drivers", *(declared or self.built))

    def assert_one_line(self, done, *parts):
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertNotIn("Traceback", done.stderr)
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        for part in parts:
            self.assertIn(part, lines[0])


class Findings(Work):
    def good(self):
        return [metronome(), driver(DXE, "SetupSyncDxe"), self.alt()]

    def test_each_spoiled_image_draws_its_finding(self):
        dxe = driver(DXE, "SetupSyncDxe")
        core, rest = metronome(), self.alt()
        # (case, the image's files, the one finding wanted, or None for none)
        cases = [
            ("untouched", self.good(), None),
            ("a driver missing", [core, rest], "SetupSyncDxe %s: not in the image" % str(DXE).upper()),
            ("a driver twice", [core, dxe, rest, dxe], "2 files of this GUID, not one"),
            (
                "a driver under another GUID",
                [core, dxe, self.alt(guid=uuid.UUID(int=0xA17))],
                "a driver of that name is there as 00000000-0000-0000-0000-000000000A17",
            ),
            ("renamed", [core, dxe, self.alt(name="Renamed")], "UI name Renamed, the build's is SetupSyncAltDxe"),
            ("another image", [core, dxe, self.alt(image=pe_stub() + b"older")], "is not the build's"),
            ("not a DRIVER", [core, dxe, self.alt(kind=fv.FILE_TYPE_DRIVER + 1)], "not a DRIVER"),
            ("no expression", [core, dxe, self.alt(with_depex=False)], "no DXE_DEPEX section"),
            (
                "another expression",
                [core, dxe, self.alt(depex=ops(TRUE))],
                "dependency expression TRUE END, the build's is BEFORE %s END" % str(METRONOME).upper(),
            ),
            (
                "the Metronome file elsewhere",
                [metronome(guid=ELSEWHERE), dxe, rest],
                "Metronome file %s: not in the image" % str(METRONOME).upper(),
            ),
            # The DXE core finds BEFORE's file only among those it dispatches.
            (
                "the Metronome GUID on a file the core does not dispatch",
                [driver(METRONOME, "Metronome", WAITING, kind=fv.FILE_TYPE_FIRMWARE_VOLUME_IMAGE - 1), dxe, rest],
                "BEFORE %s: a MM file, which the DXE core does not dispatch" % str(METRONOME).upper(),
            ),
            # It lists every copy; the drivers run before whichever is first.
            (
                "a second Metronome copy that does not wait",
                [core, dxe, rest, metronome(ops(TRUE))],
                "does not wait for the variable services",
            ),
            # It opens volumes only in FIRMWARE_VOLUME_IMAGE files.
            (
                "the drivers in a volume inside a FREEFORM file",
                [core, volume_in(fv.FILE_TYPE_FIRMWARE_VOLUME_IMAGE - 9, [dxe, rest])],
                "SetupSyncDxe %s: not in the image" % str(DXE).upper(),
            ),
        ]
        for case, files, wanted in cases:
            with self.subTest(case=case):
                done = self.check(files)
                self.assertNotIn("Traceback", done.stderr)
                if wanted is None:
                    self.assertEqual((done.returncode, findings(done)), (0, []), done.stdout)
                    self.assertIn("all well: 2 drivers", done.stdout)
                    continue
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertTrue(any(wanted in line for line in findings(done)), done.stdout)
                self.assertEqual(
                    done.stderr, "firmware_check: %d findings, each on standard output\n" % len(findings(done))
                )

    def test_the_drivers_in_a_volume_inside_a_volume_image_file(self):
        nested = volume_in(fv.FILE_TYPE_FIRMWARE_VOLUME_IMAGE, [driver(DXE, "SetupSyncDxe"), self.alt()])
        done = self.check([metronome(), nested])
        self.assertEqual((done.returncode, findings(done)), (0, []), done.stdout)

    def test_a_long_expression_is_judged_in_one_pass(self):
        # 1 MiB of expression over a dozen other protocols: 4,096 sets of
        # installed protocols, each once through 58,000 operations, would
        # not end within the run's deadline.
        depex = WAITING[:-1]
        for number in range(1024 * 1024 // 18):
            depex += [(PUSH, uuid.UUID(int=0x100 + number % 12)), (AND, None)]
        done = self.check([metronome(depex + [(fv.DEPEX_END, None)]), driver(DXE, "SetupSyncDxe"), self.alt()])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("ok: Metronome file %s: waits for the variable services" % str(METRONOME).upper(), done.stdout)

    def test_a_before_that_names_no_file_in_the_image(self):
        # What a build configured for another board's Metronome file writes.
        declared = [
            self.write("dxe.ffs", driver(DXE, "SetupSyncDxe", [(fv.DEPEX_BEFORE, ELSEWHERE), (fv.DEPEX_END, None)])),
            self.write("alt.ffs", self.alt(depex=[(fv.DEPEX_BEFORE, ELSEWHERE), (fv.DEPEX_END, None)])),
        ]
        files = [metronome()] + [read(path) for path in declared]
        done = self.check(files, *declared)
        self.assertEqual(done.returncode, 1, done.stdout)
        wanted = "BEFORE %s: no such file in the image, so the DXE core never loads the driver" % str(ELSEWHERE).upper()
        hint = "the image's Metronome file is %s" % str(METRONOME).upper()
        lines = findings(done)
        self.assertEqual(len([line for line in lines if wanted in line and hint in line]), 2, done.stdout)
        self.assertTrue(any("Metronome file %s: not in the image" % str(ELSEWHERE).upper() in x for x in lines))

    def test_the_metronome_expressions_that_wait_and_those_that_do_not(self):
        for case, depex, waits in METRONOME_FORMS:
            with self.subTest(case=case):
                done = self.check([metronome(depex), driver(DXE, "SetupSyncDxe"), self.alt()])
                self.assertEqual(done.returncode, 0 if waits else 1, done.stdout)
                said = "ok" if waits else "finding"
                self.assertIn(": %s: Metronome file %s: " % (said, str(METRONOME).upper()), done.stdout)

    def test_too_many_protocols_to_judge(self):
        depex = WAITING[:-1]
        for number in range(13):
            depex += [(PUSH, uuid.UUID(int=0x100 + number)), (AND, None)]
        done = self.check([metronome(depex + [(fv.DEPEX_END, None)]), driver(DXE, "SetupSyncDxe"), self.alt()])
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("names over 12 other protocols to judge", done.stdout)

    def test_a_binary_module_declares_the_driver_as_its_file_does(self):
        module = os.path.join(self.work, "module")
        os.mkdir(module)
        ffs = fv.parse_file(read(self.built[1]))
        for name, data in (("Alt.efi", ffs.image), ("Alt.depex", ffs.first(fv.SECTION_DXE_DEPEX).payload)):
            with open(os.path.join(module, name), "wb") as handle:
                handle.write(data)
        inf = os.path.join(module, "Alt.inf")
        with open(inf, "w") as handle:
            handle.write(
                "[Defines]\n  BASE_NAME = SetupSyncAltDxe\n  FILE_GUID = %s\n"
                "[Binaries.X64]\n  PE32|Alt.efi|*\n  DXE_DEPEX|Alt.depex|*  # the expression\n" % ALT
            )
        done = self.check(self.good(), self.built[0], inf)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done = self.check([metronome(), driver(DXE, "SetupSyncDxe")], self.built[0], inf)
        self.assertIn("SetupSyncAltDxe %s: not in the image" % str(ALT).upper(), done.stdout)


class Unreadable(Work):
    def test_inputs_that_cannot_be_read(self):
        good = image_of([metronome(), driver(DXE, "SetupSyncDxe"), self.alt()])
        spoiled = bytearray(good)
        spoiled[fv.FV_HEADER_CHECKSUM_OFFSET] ^= 1
        cases = [
            ("not a volume", "image.fd", b"\xFF" * 0x2000, "not a firmware image"),
            ("corrupt volume", "image.fd", bytes(spoiled), "corrupt volume header checksum"),
            ("a driver file that is an image", "driver.ffs", good, "not a driver file"),
            ("a module without FILE_GUID", "driver.inf", b"[Defines]\nBASE_NAME = X\n", "not a binary module"),
        ]
        for case, name, data, wanted in cases:
            with self.subTest(case=case):
                path = self.write(name, data)
                image = path if name == "image.fd" else self.write("good.fd", good)
                declared = self.built if name == "image.fd" else [path]
                self.assert_one_line(run(image, "--drivers", *declared), path, wanted)

    def test_what_is_not_a_regular_file_within_the_bound(self):
        good = self.write("good.fd", image_of([metronome(), driver(DXE, "SetupSyncDxe"), self.alt()]))
        for number, (kind, message) in enumerate(KINDS):
            for role, bound in (("image", fv.MAX_FLASH_IMAGE), ("driver", bf.MAX_DRIVER_FILE)):
                with self.subTest(kind=kind, role=role):
                    directory = os.path.join(self.work, "%s-%d" % (role, number))
                    os.mkdir(directory)
                    path = place(kind, os.path.join(directory, "input"), bound)
                    arguments = [path, "--drivers"] + self.built if role == "image" else [good, "--drivers", path]
                    self.assert_one_line(run(*arguments), path, message or "over %d bytes" % bound)

    def test_a_file_the_user_may_not_read(self):
        # Root reads any file: the refusal is only seen by another user.
        # Everything else that user reads, in the system's shared /tmp: a
        # TMPDIR of one's own, like the checkout, may be closed to others.
        shared = tempfile.mkdtemp(prefix="firmware-check-shared-", dir=SHARED_TEMPORARY)
        self.addCleanup(shutil.rmtree, shared)
        path = os.path.join(shared, "image.fd")
        with open(path, "wb") as handle:
            handle.write(image_of([metronome()]))
        drivers = [shutil.copy(name, shared) for name in self.built]
        # A copy of the tools nobody can read, wherever the checkout lies.
        source = os.path.join(shared, "source")
        for package in ("tools", "common"):
            shutil.copytree(
                os.path.join(cli.SOURCE_ROOT, package),
                os.path.join(source, package),
                ignore=shutil.ignore_patterns("__pycache__"),
            )
        for directory, _, files in os.walk(shared):
            os.chmod(directory, 0o755)
            for name in files:
                os.chmod(os.path.join(directory, name), 0o644)
        os.chmod(path, 0)
        command = cli.module_command("tools.checks.firmware_check", path, "--drivers", *drivers)
        if os.geteuid() == 0:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + command
        environment = cli.module_environment(root=source)
        done = subprocess.run(command, capture_output=True, text=True, timeout=120, env=environment, cwd="/")
        self.assert_one_line(done, path, "Permission denied")


class RealImages(unittest.TestCase):
    """Debian's base image with and without driver files made for another
    Metronome file GUID, against the build's driver files."""

    def setUp(self):
        if REAL["base"] is None:
            self.skipTest("no base image given")
        self.work = tempfile.mkdtemp(prefix="firmware-check-real-")

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_the_base_holds_no_drivers(self):
        done = run(REAL["base"], "--drivers", *REAL["drivers"])
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        lines = findings(done)
        for path in REAL["drivers"]:
            name = fv.parse_file(read(path)).ui_name
            self.assertTrue(any(": finding: %s " % name in x and "not in the image" in x for x in lines), done.stdout)
        self.assertTrue(any("does not wait for the variable services" in line for line in lines), done.stdout)

    def test_drivers_made_for_another_metronome_file(self):
        # The build's files with the expression's GUID rewritten (checksums
        # made again): what a build for another GUID writes, without
        # compiling the drivers twice, and differing in nothing else.
        declared = []
        for path in REAL["drivers"]:
            ffs = fv.parse_file(read(path))
            body = ffs.body.replace(METRONOME.bytes_le, ELSEWHERE.bytes_le)
            self.assertEqual(body.count(ELSEWHERE.bytes_le), 1, "the expression's GUID, once, in %s" % path)
            spoiled = fv.make_file(ffs.name, ffs.kind, body, ffs.attributes)
            declared.append(os.path.join(self.work, os.path.basename(path)))
            with open(declared[-1], "wb") as handle:
                handle.write(spoiled)
        with FastCompression():
            image = bf.build(read(REAL["base"]), [fv.FfsFile(read(path)) for path in declared], METRONOME)
        built = os.path.join(self.work, "another-metronome.fd")
        with open(built, "wb") as handle:
            handle.write(image)
        done = run(built, "--drivers", *declared)
        sys.stderr.write("\n" + done.stdout)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        lines = findings(done)
        wanted = "BEFORE %s: no such file in the image" % str(ELSEWHERE).upper()
        self.assertEqual(len([line for line in lines if wanted in line]), len(declared), done.stdout)
        self.assertTrue(all("-DSETUPSYNC_METRONOME_FILE_GUID=%s" % str(METRONOME).upper() in x for x in lines))
        # Against the build's own files the stale expression shows too.
        done = run(built, "--drivers", *REAL["drivers"])
        self.assertIn("dependency expression BEFORE %s END, the build's is" % str(ELSEWHERE).upper(), done.stdout)


def main():
    argv = sys.argv[1:]
    if "--" in argv:
        at = argv.index("--")
        argv, options = argv[:at], argv[at + 1 :]
    else:
        options = []
    if argv:
        REAL["base"], REAL["drivers"] = argv[0], argv[1:]
    unittest.main(argv=[sys.argv[0]] + options)


if __name__ == "__main__":
    main()
