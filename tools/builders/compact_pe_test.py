"""Tests of the header compaction: lld-link's layout of the real image
compacts back to the build's bytes and loads the same, and an image that
would load otherwise once compacted (something pointing into the headers
it rewrites, section data outside the file) is refused with one line and
left as it was.

    python3 -m tools.builders.compact_pe_test IMAGE.efi   (a compacted build image)
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.builders.compact_pe_test")

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from tools import cli
from tools.builders import compact_pe
from tools.formats import pe_image as pe
from tools.fixtures import spread_headers

IMAGE = None
SECTION_RAW_SIZE = 16


def image():
    with open(IMAGE, "rb") as handle:
        return pe.PeImage(handle.read(), IMAGE)


def with_directory(data, index, rva, size):
    spread = pe.PeImage(data)
    directories = spread.optional_offset + pe.OPTIONAL_FIXED_SIZE[spread.magic]
    out = bytearray(data)
    struct.pack_into("<II", out, directories + 8 * index, rva, size)
    return bytes(out)


def with_raw_size(data, name, size):
    spread = pe.PeImage(data)
    index = [section.name for section in spread.sections].index(name)
    out = bytearray(data)
    struct.pack_into("<I", out, spread.section_table + pe.SECTION_HEADER_SIZE * index + SECTION_RAW_SIZE, size)
    return bytes(out)


def refused_cases():
    """(case, image bytes, what the one line says)"""
    spread = spread_headers(image())
    headers = pe.PeImage(spread).size_of_headers
    return [
        (
            "a data directory in the headers",
            with_directory(spread, pe.DIR_EXPORT, headers - 16, 16),
            "the export directory at RVA 0x%X lies in the headers" % (headers - 16),
        ),
        (
            "a bound import table in the headers",
            with_directory(spread, 11, 0x60, 8),
            "the bound import directory at RVA 0x60 lies in the headers",
        ),
        ("section data past the end of the file", with_raw_size(spread, ".text", 1 << 20), "not an image a loader"),
    ]


class Compaction(unittest.TestCase):
    def test_lld_links_layout_compacts_to_the_same_image_in_memory(self):
        built = image()
        spread = spread_headers(built)
        self.assertNotEqual(spread, built.data)
        compacted = compact_pe.compact(spread)
        self.assertEqual(compacted, built.data)
        loaded = pe.PeImage(spread).loaded()
        self.assertEqual(
            pe.PeImage(compacted).loaded()[built.size_of_headers + 64 :], loaded[built.size_of_headers + 64 :]
        )

    def test_a_compact_image_is_left_as_it_is(self):
        built = image()
        self.assertIs(compact_pe.compact(built.data), built.data)

    def test_what_would_load_otherwise_is_refused(self):
        for case, data, says in refused_cases():
            with self.subTest(case=case):
                with self.assertRaises(cli.Failure) as refusal:
                    compact_pe.compact(data)
                self.assertIn(says, str(refusal.exception))


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="compact-pe-")

    def tearDown(self):
        shutil.rmtree(self.work)

    def run_on(self, data):
        path = os.path.join(self.work, "image.efi")
        with open(path, "wb") as handle:
            handle.write(data)
        done = subprocess.run(
            cli.module_command("tools.builders.compact_pe", path),
            capture_output=True,
            text=True,
            timeout=120,
            env=cli.module_environment(),
        )
        with open(path, "rb") as handle:
            return done, handle.read()

    def test_a_refused_image_is_one_line_and_left_alone(self):
        for case, data, says in refused_cases():
            with self.subTest(case=case):
                done, left = self.run_on(data)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(says, done.stderr)
                self.assertEqual(left, data)
                self.assertEqual(os.listdir(self.work), ["image.efi"])

    def test_lld_links_layout_is_rewritten_in_place(self):
        done, left = self.run_on(spread_headers(image()))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(left, image().data)


if __name__ == "__main__":
    IMAGE = sys.argv.pop(1)
    unittest.main()
