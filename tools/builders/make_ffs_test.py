"""Tests of the driver file packager: the build's driver files read against
the PI file format.

    python3 -m tools.builders.make_ffs_test [unittest options]
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.builders.make_ffs_test")

import os
import tempfile
import unittest
import uuid

from tools.builders import build_firmware as bf
from tools.formats import firmware_volume as fv
from tools.fixtures import DRIVERS, IMAGES, REPO, driver_path, read, run_tool, sections


class DriverFiles(unittest.TestCase):
    """The driver files of the build, read against the PI file format."""

    def test_each_file_is_a_summed_driver_with_depex_image_and_name(self):
        metronome = bf.METRONOME_FILE_GUID.bytes_le
        for name, guid in DRIVERS.items():
            with self.subTest(driver=name):
                data = read(driver_path(name))
                image = read(os.path.join(IMAGES, name + ".efi"))
                self.assertEqual(data[:16], guid.bytes_le)
                self.assertEqual(data[18], 0x07, "type DRIVER")
                self.assertEqual(data[19], 0x40, "attributes: summed data only")
                self.assertEqual(int.from_bytes(data[20:23], "little"), len(data))
                self.assertEqual(data[23], 0xF8, "state of a written file, erase polarity 1")
                header = bytearray(data[:24])
                header[17] = header[23] = 0
                self.assertEqual(sum(header) & 0xFF, 0, "header checksum")
                self.assertEqual(sum(data[24:], data[17]) & 0xFF, 0, "data checksum")
                found = sections(data)
                self.assertEqual([kind for _, kind, _ in found], [0x13, 0x10, 0x15])
                self.assertTrue(all(offset % 4 == 0 for offset, _, _ in found))
                self.assertEqual(found[0][2], b"\x00" + metronome + b"\x08")
                self.assertEqual(found[1][2], image)
                self.assertEqual(found[2][2], (name + "\0").encode("utf-16-le"))
                self.assertEqual(found[-1][0] + 4 + len(found[-1][2]), len(data), "no bytes after the name")

    def test_packager_cli_takes_any_driver_and_refuses_bad_input(self):
        image = os.path.join(IMAGES, "SetupSyncAltDxe.efi")
        other = "12345678-9ABC-DEF0-1234-56789ABCDEF0"
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "Probe.ffs")
            done = run_tool(
                "make_ffs.py",
                "--guid",
                other,
                "--name",
                "ProbeDxe",
                "--pe32",
                image,
                "--before",
                "{%s}" % str(bf.METRONOME_FILE_GUID),
                "--out",
                out,
                "--depex-out",
                os.path.join(work, "Probe.depex"),
            )
            self.assertEqual(done.returncode, 0, done.stderr)
            data = read(out)
            self.assertEqual(data[:16], uuid.UUID(other).bytes_le)
            self.assertEqual(
                [payload for _, _, payload in sections(data)],
                [b"\x00" + bf.METRONOME_FILE_GUID.bytes_le + b"\x08", read(image), "ProbeDxe\0".encode("utf-16-le")],
            )
            self.assertEqual(read(os.path.join(work, "Probe.depex")), sections(data)[0][2])
            self.assertEqual(fv.file_problems(data), [])
            cases = [
                ("GUID", ["--guid", "not-a-guid", "--before", other, "--pe32", image], "not a GUID"),
                ("depex GUID", ["--guid", other, "--before", "C8339973", "--pe32", image], "not a GUID"),
                (
                    "image",
                    ["--guid", other, "--before", other, "--pe32", os.path.join(REPO, "README.md")],
                    "not a PE32 image",
                ),
                (
                    "missing image",
                    ["--guid", other, "--before", other, "--pe32", os.path.join(work, "none.efi")],
                    "No such file",
                ),
            ]
            for label, arguments, message in cases:
                with self.subTest(bad=label):
                    refused = os.path.join(work, "refused.ffs")
                    done = run_tool("make_ffs.py", "--name", "X", "--out", refused, *arguments)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(message, done.stderr)
                    self.assertEqual(len(done.stderr.strip().splitlines()), 1)
                    self.assertFalse(os.path.exists(refused))
            self.assertEqual(sorted(os.listdir(work)), ["Probe.depex", "Probe.ffs"])


if __name__ == "__main__":
    unittest.main()
