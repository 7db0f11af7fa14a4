"""Every command-line reader and writer refuses an input that is not a
regular file of the size it takes: a FIFO (whose open must not wait for a
writer) and a link to one, a dangling link, /dev/zero and a link to it, a
directory, a missing path and a file one byte over the bound each draw one
line on stderr naming it, no traceback, the tool's documented exit status,
and nothing left where a writer would have written.

    python3 -m tools.tool_inputs_test [unittest options]
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.tool_inputs_test")

import os
import shutil
import subprocess
import tempfile
import unittest

from tools import cli
from tools.builders import build_firmware as bf
from tools.formats import firmware_volume as fv
from tools.builders import make_edk2_module
from tools.builders import make_ffs
from tools.formats import pe_image as pe
from tools.fixtures import compressed, core_file, metronome_like, packed, tool_module
from tools.regular_file import MAX_TEXT_FILE


REPO = cli.SOURCE_ROOT
IMAGE = os.path.join(REPO, "build", "uefi", "SetupSyncAltDxe.efi")

# (kind of input, what the refusal says; None: the bound it went over)
KINDS = [
    ("FIFO", "not a regular file"),
    ("link to a FIFO", "not a regular file"),
    ("dangling link", "No such file or directory"),
    ("/dev/zero", "not a regular file"),
    ("link to /dev/zero", "not a regular file"),
    ("directory", "not a regular file"),
    ("missing", "No such file or directory"),
    ("one byte over the bound", None),
]


# Tools that are given the directory the input lies in.
TAKES_DIRECTORY = {"repro_check.py"}


def place(kind, path, bound):
    """The input of this kind at path, or where it is when it cannot be
    made there (/dev/zero itself)."""
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "link to a FIFO":
        os.mkfifo(path + ".fifo")
        os.symlink(path + ".fifo", path)
    elif kind == "dangling link":
        os.symlink(path + ".nowhere", path)
    elif kind == "/dev/zero":
        return "/dev/zero"
    elif kind == "link to /dev/zero":
        os.symlink("/dev/zero", path)
    elif kind == "directory":
        os.mkdir(path)
    elif kind == "one byte over the bound":
        with open(path, "wb") as handle:
            handle.truncate(bound + 1)
    return path


def write(path, data):
    with open(path, "wb") as handle:
        handle.write(data)
    return path


class CommandLineInputs(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tool-inputs-")
        self.version = write(os.path.join(self.work, "VERSION"), b"1.0\n")
        self.depex = write(os.path.join(self.work, "good.depex"), b"\x06\x08")

    def tearDown(self):
        shutil.rmtree(self.work)

    def writer(self, **given):
        files = {"version_file": self.version, "pe32": IMAGE, "depex": self.depex}
        files.update(given)
        arguments = [
            "--name",
            "ProbeDxe",
            "--guid",
            "12345678-9ABC-DEF0-1234-56789ABCDEF0",
            "--out-dir",
            os.path.join(self.work, "module"),
        ]
        for option, path in files.items():
            arguments += ["--" + option.replace("_", "-"), path]
        return arguments

    def packager(self, image):
        return [
            "--guid",
            "12345678-9ABC-DEF0-1234-56789ABCDEF0",
            "--name",
            "ProbeDxe",
            "--pe32",
            image,
            "--depex-true",
            "--out",
            self.out,
        ]

    def builder(self, base, driver):
        return ["--base", base, "--out", self.out, driver]

    def readers(self):
        """(tool, the input's file name, its bound, the arguments around it,
        the exit status for a refused input)."""
        work = os.path.join(self.work, "tool-work")
        self.base = write(os.path.join(self.work, "base.fd"), compressed(packed([core_file(), metronome_like()])))
        driver = os.path.join(REPO, "build", "uefi", "SetupSyncAltDxe.ffs")
        return [
            ("make_ffs.py", "image.efi", make_ffs.MAX_IMAGE, self.packager, 1),
            ("build_firmware.py", "base.fd", bf.MAX_IMAGE, lambda path: self.builder(path, driver), 1),
            ("build_firmware.py", "driver.ffs", bf.MAX_DRIVER_FILE, lambda path: self.builder(self.base, path), 1),
            ("firmware_volume.py", "image.fd", fv.MAX_FLASH_IMAGE, lambda path: [path], 1),
            ("pe_image.py", "image.efi", pe.MAX_FILE, lambda path: [path], 1),
            ("image_check.py", "image.efi", pe.MAX_FILE, lambda path: ["--work", work, path], 2),
            ("image_check.py", "driver.ffs", pe.MAX_FILE, lambda path: ["--work", work, path], 2),
            ("make_edk2_module.py", "VERSION", MAX_TEXT_FILE, lambda path: self.writer(version_file=path), 1),
            ("make_edk2_module.py", "image.efi", make_ffs.MAX_IMAGE, lambda path: self.writer(pe32=path), 1),
            (
                "make_edk2_module.py",
                "driver.depex",
                make_edk2_module.MAX_DEPEX,
                lambda path: self.writer(depex=path),
                1,
            ),
            (
                "edk2_module_check.py",
                "VERSION",
                MAX_TEXT_FILE,
                lambda path: [self.work, self.work, path, "SetupSyncDxe"],
                2,
            ),
            (
                "repro_check.py",
                "CMakeCache.txt",
                MAX_TEXT_FILE,
                lambda path: [os.path.dirname(path), "SetupSyncDxe"],
                2,
            ),
            (
                "uefiextract_check.py",
                "base.fd",
                fv.MAX_FLASH_IMAGE,
                lambda path: ["--work", work, "--image", path, path, path],
                2,
            ),
        ]

    def test_each_reader_refuses_what_is_not_a_regular_file_within_its_bound(self):
        for number, (tool, name, bound, arguments, status) in enumerate(self.readers()):
            for index, (kind, message) in enumerate(KINDS):
                # A file the tool finds by its name in a directory it is given
                # cannot be /dev/zero itself.
                if kind == "/dev/zero" and tool in TAKES_DIRECTORY:
                    continue
                with self.subTest(tool=tool, input=name, kind=kind):
                    directory = os.path.join(self.work, "case-%d-%d" % (number, index))
                    os.mkdir(directory)
                    path = place(kind, os.path.join(directory, name), bound)
                    outputs = os.path.join(self.work, "out-%d-%d" % (number, index))
                    os.mkdir(outputs)
                    self.out = os.path.join(outputs, "out.bin")
                    # A hang is a failure, not a stuck test run.
                    done = subprocess.run(
                        cli.module_command(tool_module(tool), *arguments(path)),
                        capture_output=True,
                        text=True,
                        timeout=120,
                        env=cli.module_environment(),
                    )
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
                    lines = done.stderr.strip().splitlines()
                    self.assertEqual(len(lines), 1, done.stderr)
                    self.assertIn(path, lines[0])
                    self.assertIn(message or "over %d bytes" % bound, lines[0])
                    self.assertEqual(os.listdir(outputs), [], "output or temporary file left behind")


if __name__ == "__main__":
    unittest.main()
