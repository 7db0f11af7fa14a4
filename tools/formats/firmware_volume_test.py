"""Tests of the one reader of volumes and their files, shared by the builder
and the other tools.

    python3 -m tools.formats.firmware_volume_test [unittest options]
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.formats.firmware_volume_test")

import unittest
import uuid

from tools.builders import build_firmware as bf
from tools.formats import firmware_volume as fv
from tools.fixtures import (
    VARIABLE_STORE,
    VOLUME_TOP_FILE,
    core_file,
    flash,
    metronome_like,
    packed,
    patched,
    read,
    respoiled,
)


class VolumeReader(unittest.TestCase):
    """The one reader of volumes and their files, shared by the builder and
    the other tools: the faults it refuses, the files it takes though
    they are not live, and the flash scan."""

    def setUp(self):
        self.core, self.metronome = core_file(), metronome_like()
        self.volume = packed([self.core, self.metronome])
        self.second = fv.align(72 + len(self.core), 8)

    def with_second_file(self, offset_in_file, change):
        at = self.second + offset_in_file
        return patched(self.volume, at, change(self.volume[at]))

    def test_each_fault_is_refused_naming_it(self):
        good = self.volume
        end = fv.align(self.second + len(self.metronome), 8)
        cases = [
            ("signature", patched(good, 43, ord("X")), "volume: not a firmware volume"),
            ("header shorter than its fields", respoiled(good, 48, "<H", 40), "header length 40 does not fit"),
            ("header longer than the volume", respoiled(good, 48, "<H", 0x2000), "header length 8192 does not fit"),
            (
                "length beyond the data",
                respoiled(good, 32, "<Q", 0x2000),
                "volume length 0x2000 does not fit the 0x1000 bytes there",
            ),
            (
                "length short of the data",
                respoiled(good, 32, "<Q", 0x800),
                "volume length 0x800 is not the 0x1000 bytes it lies in",
            ),
            (
                "header checksum",
                patched(good, fv.FV_HEADER_CHECKSUM_OFFSET, good[50] ^ 1),
                "corrupt volume header checksum",
            ),
            (
                "extended header beyond the volume",
                respoiled(good, 52, "<H", 0x1000 - 8),
                "extended header beyond the volume",
            ),
            (
                "file size beyond the volume",
                self.with_second_file(21, lambda _: 0x10),
                "file %s at 0x%x overruns the volume" % (bf.METRONOME_FILE_GUID, self.second),
            ),
            ("live file's data", self.with_second_file(40, lambda b: b ^ 1), "corrupt: data checksum"),
            (
                "written header's checksum",  # state: header written, data not
                patched(self.with_second_file(23, lambda _: 0xFC), self.second + 16, good[self.second + 16] ^ 1),
                "corrupt: header checksum",
            ),
            (
                "a byte after the last file",
                patched(good, end + 100, 0x00),
                "bytes after the last file at 0x%x are not erased" % end,
            ),
        ]
        self.assertEqual(fv.Volume(good).offsets, [72, self.second])
        for label, data, message in cases:
            with self.subTest(fault=label):
                with self.assertRaisesRegex(fv.FormatError, message):
                    fv.Volume(data)

    def test_files_not_live_are_checked_as_far_as_they_were_written(self):
        cases = [
            # (state stored, spoiled byte of the file, live)
            ("header being written: anything goes", 0xFE, 16, False),
            ("header written, data not: its data unchecked", 0xFC, 40, False),
            ("deleted since: its data unchecked", 0xE8, 40, False),
            ("marked for update: still live", 0xF0, None, True),
        ]
        for label, state, spoiled, live in cases:
            with self.subTest(state=label):
                data = self.with_second_file(23, lambda _: state)
                if spoiled is not None:
                    data = patched(data, self.second + spoiled, data[self.second + spoiled] ^ 1)
                volume = fv.Volume(data)
                self.assertEqual([ffs.live for ffs in volume.files], [True, live])
                self.assertEqual(volume.holds(fv.FILE_TYPE_DRIVER), live)

    def test_a_volume_of_another_file_system_is_its_header_alone(self):
        store = read(VARIABLE_STORE)
        volume = fv.Volume(store[: fv.top_volumes(store)[0][1]])
        self.assertFalse(volume.holds_files)
        self.assertEqual((volume.files, volume.header), ([], store[: volume.length]))
        self.assertEqual(fv.parse_flash_image(store), [])

    def test_the_flash_scan_checks_each_header_it_finds(self):
        image = bytes(0x1000) + flash(self.volume)
        self.assertEqual(fv.top_volumes(image), [(0x1000, 0x1000), (0x2000, 0x1000)])
        self.assertEqual(
            [ffs.name for ffs in fv.parse_flash_image(image)],
            [uuid.UUID(int=1), bf.METRONOME_FILE_GUID, VOLUME_TOP_FILE],
        )
        cases = [
            (
                "header checksum",
                patched(image, 0x2000 + 50, image[0x2000 + 50] ^ 1),
                "volume at 0x2000: corrupt volume header checksum",
            ),
            (
                "length beyond the image",
                image[:0x2000] + respoiled(image[0x2000:], 32, "<Q", 0x2000),
                "volume at 0x2000: volume length 0x2000 does not fit the 0x1000 bytes there",
            ),
        ]
        for label, data, message in cases:
            with self.subTest(fault=label):
                for read_image in (fv.top_volumes, fv.parse_flash_image):
                    with self.assertRaisesRegex(fv.FormatError, message):
                        read_image(data)


if __name__ == "__main__":
    unittest.main()
