"""The tools against what an attacker would hand them, grouped by class:
a standard output that is closed or full or cannot encode a name, names
with terminal controls, UI names that are not UTF-16, a fatal signal in the
middle of a write, names that only look valid. Each case is one bounded
line (or an escaped listing) and a documented status, never a traceback.

usage: python3 -m tools.hostile_tools_test IMAGE.efi   (SetupSyncAltDxe.efi)"""
if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.hostile_tools_test")

import os
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

from tools.formats import firmware_volume as fv
from tools import cli
from tools.fixtures import flash, guided_lzma, packed, pe_fields, tool_module

IMAGE = None
TERMINAL_CONTROLS = "\x1b]0;owned\x07\x1b[2J"
DEPEX_TRUE = fv.encode_depex([(fv.DEPEX_TRUE, None), (fv.DEPEX_END, None)])


def driver_file(ui_payload):
    """A driver file around the real image with this UI section payload."""
    with open(IMAGE, "rb") as image:
        pe32 = image.read()
    return fv.make_file(
        uuid.UUID(int=0x4057),
        fv.FILE_TYPE_DRIVER,
        fv.join_sections(
            [
                fv.make_section(fv.SECTION_DXE_DEPEX, DEPEX_TRUE),
                fv.make_section(fv.SECTION_PE32, pe32),
                fv.make_section(fv.SECTION_USER_INTERFACE, ui_payload),
            ]
        ),
    )


def named(name):
    return driver_file((name + "\0").encode("utf-16-le"))


# Sizes from headers are judged before anything is allocated: a tool that
# builds what a header claims dies here instead.
MEMORY_LIMIT = 1024 * 1024 * 1024
DIRECTORY_BASE_RELOCATION = 5


def limited_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


# A lone high surrogate: not UTF-16 at all.
NOT_UTF16 = b"B\x00\x00\xd8a\x00\x00\x00"


def tool(name, *arguments, stdout=subprocess.PIPE, environment=None, stdin=subprocess.DEVNULL):
    return subprocess.run(
        cli.module_command(tool_module(name), *arguments),
        stdin=stdin,
        stdout=stdout,
        stderr=subprocess.PIPE,
        env=dict(cli.module_environment(), **(environment or {})),
        timeout=120,
    )


# make_ffs run as it is run, a signal sent to it from inside one of its
# calls: after the real call, or in its place.
SIGNAL_PROBE = (
    "import os, runpy, signal, sys, tempfile\n"
    "from unittest import mock\n"
    "real = getattr(%s, %r)\n"
    "def hit(*arguments, **keywords):\n"
    "    made = real(*arguments, **keywords) if %r else None\n"
    "    os.kill(os.getpid(), %d)\n"
    "    return made\n"
    "sys.argv[0] = 'make_ffs'\n"
    "with mock.patch(%r, hit):\n"
    "    runpy.run_module('tools.builders.make_ffs', run_name='__main__')\n"
)


def signalled(module, function, made, number, disposition, arguments):
    """The probe's run, signal number set to disposition in the child."""
    return subprocess.run(
        [sys.executable, "-c", SIGNAL_PROBE % (module, function, made, number, module + "." + function)] + arguments,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=120,
        env=cli.module_environment(),
        preexec_fn=lambda: signal.signal(number, disposition),
    )


def packager(name, out):
    """make_ffs's arguments for the real image under this name."""
    return ["--guid", str(uuid.UUID(int=9)), "--name", name, "--pe32", IMAGE, "--depex-true", "--out", out]


class Hostile(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="hostile-tools-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.work])

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def volume_with(self, ffs):
        return self.write("volume.fv", packed([ffs]))

    def one_line(self, done, status, *words):
        """Exit status, one line on stderr holding words, no traceback."""
        error = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, status, error)
        self.assertEqual(error.count("\n"), 1, error)
        self.assertNotIn("Traceback", error)
        self.assertNotIn("Exception ignored", error)
        for word in words:
            self.assertIn(word, error)
        self.assertNotIn(b"\x1b", done.stderr)
        self.assertNotIn(b"\x07", done.stderr)

    def listers(self):
        """(tool, its arguments, its failure status) for each tool that lists."""
        volume = self.volume_with(named("Listed"))
        return [("firmware_volume", [volume], 1), ("pe_image", [IMAGE], 1)]

    def test_closed_standard_output(self):
        for name, arguments, status in self.listers():
            with self.subTest(tool=name):
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    done = tool(name, *arguments, stdout=writer)
                finally:
                    os.close(writer)
                self.one_line(done, status, "standard output")

    def test_no_standard_output_at_all(self):
        """Started with descriptor 1 closed (`1>&-`), as a careless service
        file or script can: Python then has no sys.stdout."""
        for name, arguments, status in self.listers():
            with self.subTest(tool=name):
                done = subprocess.run(
                    ["sh", "-c", 'exec "$0" -m "$1" "$2" 1>&-', sys.executable, tool_module(name), *arguments],
                    stdin=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                    timeout=120,
                    env=cli.module_environment(),
                )
                self.one_line(done, status, "standard output")

    def test_full_standard_output(self):
        for name, arguments, status in self.listers():
            with self.subTest(tool=name), open("/dev/full", "wb") as full:
                self.one_line(tool(name, *arguments, stdout=full), status, "standard output")

    def test_an_encoding_that_cannot_show_a_name(self):
        volume = self.volume_with(named("Caf\u00e9"))
        for encoding in ("ascii", "ascii:strict", "latin-1"):
            with self.subTest(encoding=encoding):
                done = tool("firmware_volume", volume, environment={"PYTHONIOENCODING": encoding})
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(b"Caf", done.stdout)
                self.assertEqual(done.stderr, b"")

    def test_terminal_controls_from_files_and_arguments(self):
        volume = self.volume_with(named("Bad" + TERMINAL_CONTROLS))
        listed = tool("firmware_volume", volume)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(b"Bad\\x1B]0;owned\\x07\\x1B[2J", listed.stdout)
        self.assertNotIn(b"\x1b", listed.stdout)
        with open(IMAGE, "rb") as image:
            pe32 = bytearray(image.read())
        table = (
            int.from_bytes(pe32[0x3C:0x40], "little")
            + 24
            + int.from_bytes(pe32[int.from_bytes(pe32[0x3C:0x40], "little") + 20 :][:2], "little")
        )
        pe32[table : table + 8] = b"\x1b[2J\x07ab\x00"
        controls = self.write("controls.efi", bytes(pe32))
        for name, arguments in (("pe_image", [controls]), ("image_check", ["--work", self.work, controls])):
            with self.subTest(tool=name):
                listed = tool(name, *arguments)
                self.assertNotIn(b"\x1b", listed.stdout + listed.stderr)
                self.assertNotIn(b"\x07", listed.stdout + listed.stderr)
                self.assertIn(b"\\x1B[2J\\x07ab", listed.stdout)
        missing = os.path.join(self.work, "missing" + TERMINAL_CONTROLS)
        for name, arguments, status in (
            ("pe_image", [missing], 1),
            ("firmware_volume", [missing], 1),
            ("image_check", ["--work", self.work, missing], 2),
        ):
            with self.subTest(tool=name):
                self.one_line(tool(name, *arguments), status, "missing\\x1B")

    def test_ui_names_that_are_not_utf16(self):
        bad = driver_file(NOT_UTF16)
        listed = tool("firmware_volume", self.volume_with(bad))
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(b"B\\uD800a", listed.stdout)
        ffs = self.write("bad-name.ffs", bad)
        base = self.write("base.fd", packed([named("Base")]))
        self.one_line(
            tool("build_firmware", "--base", base, "--out", os.path.join(self.work, "out.fd"), ffs),
            1,
            "not valid UTF-16",
        )
        self.assertFalse(os.path.exists(os.path.join(self.work, "out.fd")))
        # A name from the command line that is not text (bytes that are not
        # UTF-8 reach Python as lone surrogates).
        out = os.path.join(self.work, "out.ffs")
        done = tool("make_ffs", *packager(os.fsdecode(b"Bad\xff"), out))
        self.one_line(done, 1, "UTF-16")
        self.assertFalse(os.path.exists(out))

    def test_a_fatal_signal_in_the_middle_of_a_write(self):
        out = os.path.join(self.work, "signalled.ffs")
        # The temporary just made, or the rename not yet made.
        for module, function, made in (("tempfile", "mkstemp", True), ("os", "replace", False)):
            for name in ("SIGTERM", "SIGINT", "SIGHUP"):
                number = getattr(signal, name)
                with self.subTest(at=function, signal=name):
                    # Whatever this run inherited (a background job ignores
                    # SIGINT, nohup SIGHUP), the tool gets the default,
                    # which it turns into a cleanup.
                    done = signalled(module, function, made, number, signal.SIG_DFL, packager("Signalled", out))
                    self.one_line(done, 128 + number, "stopped by " + name)
                    self.assertEqual(os.listdir(self.work), [])

    def test_a_signal_ignored_from_the_start_stays_ignored(self):
        # As nohup means it: the run goes on and its output is whole.
        out = os.path.join(self.work, "ignored.ffs")
        done = signalled("os", "replace", True, signal.SIGHUP, signal.SIG_IGN, packager("Ignored", out))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.listdir(self.work), ["ignored.ffs"])

    def test_only_the_tools_own_refusals_are_one_line(self):
        # A refusal is the tool's line and status; a fault of the tool's
        # (here a ValueError it did not mean) keeps its traceback.
        probe = "import sys\nfrom tools import cli\ndef main(argv):\n    %s\nsys.exit(cli.run('probe', main, 5))\n"
        for body, status, refused in (
            ("raise cli.Failure('the input is bad')", 5, True),
            ("from tools.regular_file import read_regular_file; read_regular_file('/nonexistent/x', 1)", 5, True),
            ("int('not a number')", 1, False),
            ("[][0]", 1, False),
        ):
            with self.subTest(body=body):
                done = subprocess.run(
                    [sys.executable, "-c", probe % body],
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    timeout=120,
                    env=cli.module_environment(),
                )
                if refused:
                    self.one_line(done, status, "probe: ")
                else:
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertIn(b"Traceback", done.stderr)

    def test_names_that_only_look_valid(self):
        version = self.write("VERSION", b"1.0\n")
        depex = self.write("driver.depex", DEPEX_TRUE)
        out = os.path.join(self.work, "module")
        for name in ("Foo\n", "Foo\nBar", "Foo Bar", "../Foo", ""):
            with self.subTest(name=name):
                done = tool(
                    "make_edk2_module",
                    "--name",
                    name,
                    "--guid",
                    str(uuid.UUID(int=9)),
                    "--version-file",
                    version,
                    "--pe32",
                    IMAGE,
                    "--depex",
                    depex,
                    "--out-dir",
                    out,
                )
                self.one_line(done, 1, "is not a module name")
                self.assertFalse(os.path.exists(out))

    def test_sizes_from_headers(self):
        with open(IMAGE, "rb") as image:
            pe32 = bytearray(image.read())
        fields = pe_fields(bytes(pe32))
        last = fields["table"] + 40 * (struct.unpack_from("<H", pe32, fields["sections"])[0] - 1)
        address = struct.unpack_from("<I", pe32, last + 12)[0]
        # The last section and a relocation table inside it, of gigabytes.
        struct.pack_into("<I", pe32, last + 8, 0xF0000000)
        struct.pack_into("<II", pe32, fields["optional"] + 112 + 8 * DIRECTORY_BASE_RELOCATION, address, 0xE0000000)
        claims = self.write("claims.efi", bytes(pe32))
        # Sixteen small streams, each of 60 MiB of sections of zeros: near a
        # gigabyte.
        zeros = guided_lzma(fv.join_sections([fv.make_section(fv.SECTION_RAW, bytes(15 * 1024 * 1024))] * 4))
        bomb = fv.make_file(uuid.UUID(int=0xB0B), fv.FILE_TYPE_DRIVER, fv.join_sections([zeros] * 16))
        streams = self.write("streams.fd", flash(packed([bomb])))
        for name, path, says in (
            ("pe_image", claims, "more than the whole file"),
            ("firmware_volume", streams, "more than the"),
        ):
            with self.subTest(tool=name):
                done = subprocess.run(
                    cli.module_command(tool_module(name), path),
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    timeout=300,
                    preexec_fn=limited_memory,
                )
                self.one_line(done, 1, says)

    def test_help_is_not_a_file_name(self):
        done = tool("pe_image", "--help")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"usage:", done.stdout)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    IMAGE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
