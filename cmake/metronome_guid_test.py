#!/usr/bin/env python3
"""Tests of the SETUPSYNC_METRONOME_FILE_GUID setting through real CMake
configures in temporary build directories: each form taken and normalised
or refused, a refusal failing its configure with the reason and leaving
the setting that was in force for the next plain configure, and the ways
back to the default. Most run on a project of nothing but the setting's
logic; one on the firmware build itself (configure only), whose driver
files' commands must carry the value.

    metronome_guid_test.py [unittest options]
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULE = os.path.join(REPO, "cmake", "metronome_guid.cmake")
DEFAULT = "C8339973-A563-4561-B858-D8476F9DEFC4"
# A good setting other than the default, in force before each case.
EARLIER = "1E5668E2-8481-11D4-BCF1-0080C73C8881"
PROBE = """cmake_minimum_required(VERSION 3.25)
project(MetronomeGuidProbe NONE)
include("%s")
setup_sync_metronome_file_guid()
message(STATUS "in force: [${SETUPSYNC_METRONOME_FILE_GUID}]")
"""

# (value given, what is in force after it; None: refused)
FORMS = [
    ("C8339973-A563-4561-B858-D8476F9DEFC4", DEFAULT),
    ("c8339973-a563-4561-b858-d8476f9defc4", DEFAULT),
    ("  C8339973-A563-4561-B858-D8476F9DEFC4 ", DEFAULT),
    ("{C8339973-A563-4561-B858-D8476F9DEFC4}", DEFAULT),
    ("{ c8339973-A563-4561-B858-D8476F9DEFC4 }", DEFAULT),
    ("{ 0xC8339973, 0xA563, 0x4561, { 0xB8, 0x58, 0xD8, 0x47, 0x6F, 0x9D, 0xEF, 0xC4 }}", DEFAULT),
    ("{0xc8339973,0xa563,0x4561,{0xb8,0x58,0xd8,0x47,0x6f,0x9d,0xef,0xc4}}", DEFAULT),
    ("{ 0xC8339973,\n\t0xA563, 0x4561,\n  { 0xB8, 0x58, 0xD8, 0x47, 0x6F, 0x9D, 0xEF, 0xC4 } }", DEFAULT),
    # As .dec files write small fields: without leading zeros.
    (
        "{ 0x5B1B31A1, 0x9562, 0x11d2, { 0x8E, 0x3F, 0x0, 0xA0, 0xC9, 0x69, 0x72, 0x3B }}",
        "5B1B31A1-9562-11D2-8E3F-00A0C969723B",
    ),
    ("{ 0x1, 0x2, 0x3, { 0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB }}", "00000001-0002-0003-0405-060708090A0B"),
    ("", DEFAULT),
    ("   ", DEFAULT),
    ("C8339973A5634561B858D8476F9DEFC4", "refused"),
    ("C8339973-A563-4561-B858-D8476F9DEFC", "refused"),
    ("C8339973-A563-4561-B858-D8476F9DEFC4F", "refused"),
    ("G8339973-A563-4561-B858-D8476F9DEFC4", "refused"),
    ("{C8339973-A563-4561-B858-D8476F9DEFC4", "refused"),
    ("C8339973-A563-4561-B858-D8476F9DEFC4}", "refused"),
    ("{{C8339973-A563-4561-B858-D8476F9DEFC4}}", "refused"),
    ("C8339973-A563-4561-B858-D847 6F9DEFC4-", "refused"),
    ("C8339973-A563-4561-B858-D8476F9DEFC4;", "refused"),
    ("{ 0xC8339973, 0xA563, 0x4561, { 0xB8, 0x58, 0xD8, 0x47, 0x6F, 0x9D, 0xEF }}", "refused"),
    ("{ 0xC8339973, 0xA563, 0x4561, 0xB8, 0x58, 0xD8, 0x47, 0x6F, 0x9D, 0xEF, 0xC4 }", "refused"),
    ("{ 0x1C8339973, 0xA563, 0x4561, { 0xB8, 0x58, 0xD8, 0x47, 0x6F, 0x9D, 0xEF, 0xC4 }}", "refused"),
    ("{ 0xC8339973, 0xA563, 0x4561, { 0xB8, 0x158, 0xD8, 0x47, 0x6F, 0x9D, 0xEF, 0xC4 }}", "refused"),
    ("{ C8339973, A563, 4561, { B8, 58, D8, 47, 6F, 9D, EF, C4 }}", "refused"),
    ("gEfiMetronomeArchProtocolGuid", "refused"),
]


def configure(source, build, *arguments):
    done = subprocess.run(
        ["cmake", "-S", source, "-B", build] + list(arguments), capture_output=True, text=True, timeout=300
    )
    found = re.findall(r"^-- in force: \[(.*)\]$", done.stdout, re.M)
    return done, found[-1] if found else None


def cached(build):
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        return re.search(r"^SETUPSYNC_METRONOME_FILE_GUID:STRING=(.*)$", cache.read(), re.M).group(1)


class Setting(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="metronome-guid-")
        self.source = os.path.join(self.work, "source")
        os.mkdir(self.source)
        with open(os.path.join(self.source, "CMakeLists.txt"), "w") as handle:
            handle.write(PROBE % MODULE)

    def tearDown(self):
        shutil.rmtree(self.work)

    def assert_refused(self, done, given, stays):
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn("SETUPSYNC_METRONOME_FILE_GUID '%s' is not a GUID" % given.strip(), " ".join(done.stderr.split()))
        self.assertIn("The setting stays %s." % stays, " ".join(done.stderr.split()))

    def test_each_form(self):
        for number, (given, wanted) in enumerate(FORMS):
            with self.subTest(given=given):
                build = os.path.join(self.work, "build-%d" % number)
                done, before = configure(self.source, build, "-DSETUPSYNC_METRONOME_FILE_GUID=" + EARLIER)
                self.assertEqual((done.returncode, before), (0, EARLIER), done.stderr)
                done, taken = configure(self.source, build, "-DSETUPSYNC_METRONOME_FILE_GUID=" + given)
                if wanted != "refused":
                    self.assertEqual((done.returncode, taken, cached(build)), (0, wanted, wanted), done.stderr)
                    continue
                self.assert_refused(done, given, EARLIER)
                self.assertEqual(cached(build), EARLIER)
                # The next plain configure, as `make` runs it, works with it.
                done, taken = configure(self.source, build)
                self.assertEqual((done.returncode, taken), (0, EARLIER), done.stderr)

    def test_a_refusal_in_a_new_build_directory_leaves_the_default(self):
        build = os.path.join(self.work, "build")
        done, _ = configure(self.source, build, "-DSETUPSYNC_METRONOME_FILE_GUID=Metronome")
        self.assert_refused(done, "Metronome", DEFAULT)
        done, taken = configure(self.source, build)
        self.assertEqual((done.returncode, taken), (0, DEFAULT), done.stderr)

    def test_back_to_the_default(self):
        for way in (["-DSETUPSYNC_METRONOME_FILE_GUID="], ["-U", "SETUPSYNC_METRONOME_FILE_GUID"]):
            with self.subTest(way=way):
                build = os.path.join(self.work, "build-" + way[0])
                configure(self.source, build, "-DSETUPSYNC_METRONOME_FILE_GUID=" + EARLIER)
                done, taken = configure(self.source, build, *way)
                self.assertEqual((done.returncode, taken, cached(build)), (0, DEFAULT, DEFAULT), done.stderr)

    def test_the_firmware_build_takes_the_setting(self):
        build = os.path.join(self.work, "firmware")
        preset = ["--preset", "uefi", "-DSETUPSYNC_EDK2_PACKAGE_DIR=" + os.path.join(build, "edk2")]
        dec = "{ 0x1e5668e2, 0x8481, 0x11d4, { 0xbc, 0xf1, 0x0, 0x80, 0xc7, 0x3c, 0x88, 0x81 }}"

        def commands():
            with open(os.path.join(build, "build.ninja")) as ninja:
                return sorted(set(re.findall(r"--before (\S+)", ninja.read())))

        done, _ = configure(REPO, build, *preset, "-DSETUPSYNC_METRONOME_FILE_GUID=" + dec)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(commands(), [EARLIER])
        done, _ = configure(REPO, build, *preset, "-DSETUPSYNC_METRONOME_FILE_GUID=C8339973")
        self.assert_refused(done, "C8339973", EARLIER)
        done, _ = configure(REPO, build, *preset)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((commands(), cached(build)), ([EARLIER], EARLIER))


if __name__ == "__main__":
    unittest.main()
