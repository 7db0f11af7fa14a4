#!/usr/bin/env python3
"""Tests of the driver file packager and of the firmware image builder,
against Debian's OVMF and the driver files of the build.

    build_firmware_test.py [unittest options]
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_firmware as bf  # noqa: E402
import firmware_volume as fv  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(REPO, "tools")
BASE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
IMAGES = os.path.join(REPO, "build", "uefi")
DRIVERS = {
    "SetupSyncDxe": uuid.UUID("01C638BE-A305-422F-A626-4593A3FCB67B"),
    "SetupSyncAltDxe": uuid.UUID("AD916F78-E2DF-412E-8329-956C75A69C4C"),
}
DXE_VOLUME_LENGTH = 0xC00000
# What the builder does, told here independently of its code.
VARIABLES_FIRST = [
    (fv.DEPEX_PUSH, uuid.UUID("1E5668E2-8481-11D4-BCF1-0080C73C8881")),
    (fv.DEPEX_PUSH, uuid.UUID("6441F818-6362-4E44-B570-7DBA31DD2453")),
    (fv.DEPEX_AND, None),
]


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def driver_path(name):
    return os.path.join(IMAGES, name + ".ffs")


def run_tool(script, *args):
    return subprocess.run([sys.executable, os.path.join(TOOLS, script)] + [str(a) for a in args],
                          capture_output=True, text=True)


def sections(ffs_data, header=fv.FFS_HEADER_SIZE):
    """(offset in file, kind, payload) of each section of a file."""
    body = ffs_data[header:]
    return [(header + offset, kind, body[offset + size_of_header:offset + size])
            for offset, size, size_of_header, kind in bf.sections_of(body, "test")]


def depex_of(ffs):
    payload = next(p for _, kind, p in sections(ffs.data, ffs.header_size) if kind == fv.SECTION_DXE_DEPEX)
    return fv.decode_depex(payload)


def volumes(image):
    """Every volume of an image, nested ones too, each verified as it is
    taken apart."""
    found = []

    def walk_sections(body, where):
        for offset, size, header, kind in bf.sections_of(body, where):
            whole = body[offset:offset + size]
            if kind == fv.SECTION_FIRMWARE_VOLUME_IMAGE:
                walk_volume(whole[header:], where + " > volume")
            elif kind == fv.SECTION_GUID_DEFINED:
                content = bf.open_guided(whole, header, where)
                if content is not None:
                    walk_sections(content, where + " > LZMA")

    def walk_volume(data, where):
        volume = bf.Volume(data, where)
        found.append(volume)
        for ffs in volume.files:
            if ffs.live and ffs.kind != fv.FILE_TYPE_PAD:
                walk_sections(ffs.body, where)

    for offset, length in bf.top_volumes(image):
        walk_volume(image[offset:offset + length], "volume at 0x%x" % offset)
    return found


def compressed_section(image):
    """The LZMA stream of the main volume's only file."""
    volume = bf.Volume(image[:bf.top_volumes(image)[0][1]], "main")
    body = volume.files[0].body
    offset, size, header, kind = bf.sections_of(body, "main")[0]
    whole = body[offset:offset + size]
    data_offset = struct.unpack_from("<H", whole, header + 16)[0]
    return whole[data_offset:]


class FastCompression:
    """Builds fixtures with the compressor's quickest setting."""

    def __enter__(self):
        self.saved = bf.LZMA_PRESET
        bf.LZMA_PRESET = 0

    def __exit__(self, *_):
        bf.LZMA_PRESET = self.saved


def with_dxe_volume_spoiled(base, spoil):
    """The base image with its DXE volume's bytes passed through spoil."""
    with FastCompression():
        return bf.edit_image(base, lambda volume: spoil(volume.laid_out(volume.files), volume))


def spoil_file_byte(name, offset_in_file, value):
    def spoil(data, volume):
        index = volume.find(name)
        at = volume.offsets[index] + offset_in_file
        return data[:at] + bytes((value(data[at]),)) + data[at + 1:]
    return spoil


def patched(data, offset, value):
    return data[:offset] + bytes((value,)) + data[offset + 1:]


def driver_like(name=uuid.UUID("11111111-2222-3333-4444-555555555555"), kind=fv.FILE_TYPE_DRIVER,
                image=None, with_pe32=True):
    """A driver file around the real SetupSyncAltDxe image."""
    image = read(os.path.join(IMAGES, "SetupSyncAltDxe.efi")) if image is None else image
    parts = [fv.make_section(fv.SECTION_DXE_DEPEX, fv.encode_depex([(fv.DEPEX_TRUE, None), (fv.DEPEX_END, None)]))]
    if with_pe32:
        parts.append(fv.make_section(fv.SECTION_PE32, image))
    parts.append(fv.make_section(fv.SECTION_USER_INTERFACE, "Test\0".encode("utf-16-le")))
    return fv.make_file(name, kind, fv.join_sections(parts))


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
            done = run_tool("make_ffs.py", "--guid", other, "--name", "ProbeDxe", "--pe32", image,
                            "--before", "{%s}" % str(bf.METRONOME_FILE_GUID), "--out", out)
            self.assertEqual(done.returncode, 0, done.stderr)
            data = read(out)
            self.assertEqual(data[:16], uuid.UUID(other).bytes_le)
            self.assertEqual([payload for _, _, payload in sections(data)], [
                b"\x00" + bf.METRONOME_FILE_GUID.bytes_le + b"\x08", read(image),
                "ProbeDxe\0".encode("utf-16-le")])
            self.assertEqual(fv.file_problems(data), [])
            cases = [
                ("GUID", ["--guid", "not-a-guid", "--before", other, "--pe32", image], "not a GUID"),
                ("depex GUID", ["--guid", other, "--before", "C8339973", "--pe32", image], "not a GUID"),
                ("image", ["--guid", other, "--before", other, "--pe32", os.path.join(REPO, "README.md")],
                 "not a PE32 image"),
                ("missing image", ["--guid", other, "--before", other, "--pe32", os.path.join(work, "none.efi")],
                 "No such file"),
            ]
            for label, arguments, message in cases:
                with self.subTest(bad=label):
                    refused = os.path.join(work, "refused.ffs")
                    done = run_tool("make_ffs.py", "--name", "X", "--out", refused, *arguments)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(message, done.stderr)
                    self.assertEqual(len(done.stderr.strip().splitlines()), 1)
                    self.assertFalse(os.path.exists(refused))
            self.assertEqual(sorted(os.listdir(work)), ["Probe.ffs"])


class BuiltImage(unittest.TestCase):
    """The reference image, built once through the command line."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="firmware-test-")
        cls.out = os.path.join(cls.work, "out.fd")
        done = run_tool("build_firmware.py", "--base", BASE, "--out", cls.out, "--metronome-waits-for-variables",
                        *[driver_path(name) for name in DRIVERS])
        if done.returncode != 0:
            raise AssertionError("build_firmware failed: " + done.stderr)
        cls.base = read(BASE)
        cls.image = read(cls.out)
        cls.base_dxe = bf.dxe_volume(cls.base)
        cls.dxe = bf.dxe_volume(cls.image)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_every_volume_and_file_verifies(self):
        found = volumes(self.image)
        self.assertEqual(len(found), len(volumes(self.base)))
        for volume in found:
            header_length = struct.unpack_from("<H", volume.header, 48)[0]
            self.assertEqual(fv.sum16(volume.header[:header_length]), 0, volume.where)
            for ffs in volume.files:
                self.assertEqual(fv.file_problems(ffs.data, volume.erase_polarity), [], "%s %s" % (
                    volume.where, ffs.name))
        # The plain reader finds the drivers too.
        names = [name for name, _, _ in fv.drivers(fv.parse_flash_image(self.image))]
        self.assertEqual([n for n in names if n in DRIVERS], list(DRIVERS))

    def test_added_files_are_last_and_byte_identical(self):
        self.assertEqual([f.data for f in self.dxe.files[-2:]], [read(driver_path(n)) for n in DRIVERS])
        self.assertEqual(len(self.dxe.files), len(self.base_dxe.files) + 2)

    def test_other_files_unchanged_and_metronome_waits_for_variables(self):
        for before, after in zip(self.base_dxe.files, self.dxe.files):
            if before.name == bf.METRONOME_FILE_GUID:
                original = depex_of(before)
                self.assertEqual(depex_of(after), VARIABLES_FIRST + original[:-1] + [
                    (fv.DEPEX_AND, None), (fv.DEPEX_END, None)])
                self.assertEqual(len(original), 4, "OVMF's own expression: PUSH PUSH AND END")
                strip = [kind for _, kind, _ in sections(before.data)]
                self.assertEqual([kind for _, kind, _ in sections(after.data)], strip)
            else:
                self.assertEqual(after.data, before.data, str(before.name))

    def test_dxe_volume_keeps_its_length_place_and_header(self):
        self.assertEqual(self.dxe.length, DXE_VOLUME_LENGTH)
        self.assertEqual(self.dxe.length, self.base_dxe.length)
        self.assertEqual(self.dxe.header, self.base_dxe.header)
        base_content = bf.lzma_unpack(compressed_section(self.base), "base")
        content = bf.lzma_unpack(compressed_section(self.image), "built")
        self.assertEqual(len(content), len(base_content))
        start = content.find(self.dxe.header)
        self.assertEqual(start, base_content.find(self.base_dxe.header))
        self.assertEqual(content[:start], base_content[:start], "everything before the DXE volume")

    def test_compressed_stream_states_its_real_size(self):
        stream = compressed_section(self.image)
        content = bf.lzma_unpack(stream, "built")
        self.assertEqual(struct.unpack_from("<Q", stream, 5)[0], len(content))
        self.assertEqual(stream[:5], compressed_section(self.base)[:5], "properties and dictionary kept")

    def test_image_outside_the_main_volume_unchanged(self):
        self.assertEqual(len(self.image), len(self.base))
        main_length = bf.top_volumes(self.base)[0][1]
        self.assertEqual(bf.top_volumes(self.image), bf.top_volumes(self.base))
        self.assertEqual(self.image[main_length:], self.base[main_length:])
        main = bf.Volume(self.image[:main_length], "main")
        self.assertEqual(main.header, bf.Volume(self.base[:main_length], "main").header)
        self.assertEqual(len(main.files), 1)


class BuildVariants(unittest.TestCase):
    """Other uses of the builder, compressed quickly."""

    def test_without_the_option_the_metronome_file_is_untouched(self):
        base = read(BASE)
        probe = driver_like()
        with FastCompression():
            image = bf.build(base, [bf.File(read(driver_path("SetupSyncDxe"))), bf.File(probe)])
        before, after = bf.dxe_volume(base), bf.dxe_volume(image)
        index = before.find(bf.METRONOME_FILE_GUID)
        self.assertEqual(after.files[index].data, before.files[index].data)
        self.assertEqual(after.offsets[index], before.offsets[index])
        self.assertEqual([f.data for f in after.files[-2:]], [read(driver_path("SetupSyncDxe")), probe])

    def test_a_second_rewrite_of_the_metronome_depex_changes_nothing(self):
        base = read(BASE)
        with FastCompression():
            once = bf.build(base, [bf.File(driver_like())], bf.METRONOME_FILE_GUID)
            twice = bf.build(once, [bf.File(driver_like(uuid.UUID(int=7)))], bf.METRONOME_FILE_GUID)
        first, second = bf.dxe_volume(once), bf.dxe_volume(twice)
        index = first.find(bf.METRONOME_FILE_GUID)
        self.assertEqual(second.files[index].data, first.files[index].data)


class BadInput(unittest.TestCase):
    """Each bad input: one line on stderr, exit status 1, no output file."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="firmware-bad-")
        base = read(BASE)
        main_length = bf.top_volumes(base)[0][1]
        main_file = bf.Volume(base[:main_length], "main").offsets[0]
        metronome = bf.METRONOME_FILE_GUID
        good = read(driver_path("SetupSyncDxe"))
        bases = {
            "text": read(os.path.join(REPO, "README.md")),
            "sec-volume-only": base[main_length:],
            "variable-store": read("/usr/share/OVMF/OVMF_VARS_4M.fd"),
            "main-header-checksum": patched(base, fv.FV_HEADER_CHECKSUM_OFFSET, base[50] ^ 1),
            "main-file-header-checksum": patched(base, main_file + 16, base[main_file + 16] ^ 1),
            "dxe-file-header-checksum": with_dxe_volume_spoiled(base, spoil_file_byte(metronome, 16, lambda b: b ^ 1)),
            "dxe-file-checksum": with_dxe_volume_spoiled(base, spoil_file_byte(metronome, 17, lambda b: 0xAB)),
            "dxe-volume-header-checksum": with_dxe_volume_spoiled(
                base, lambda data, _: patched(data, fv.FV_HEADER_CHECKSUM_OFFSET, data[50] ^ 1)),
        }
        files = {
            "good": good,
            "application": driver_like(kind=0x09),
            "data-checksum": patched(good, len(good) - 1, good[-1] ^ 1),
            "header-checksum": patched(good, 16, good[16] ^ 1),
            "truncated": good[:-8],
            "state": patched(good, 23, 0xFC),
            "no-pe32": driver_like(with_pe32=False),
            "text": read(os.path.join(REPO, "README.md")),
            "metronome-guid": driver_like(name=metronome),
            # More than the DXE volume's free space, in one section.
            "huge": driver_like(image=b"MZ" + bytes(8 * 1024 * 1024)),
        }
        cls.paths = {}
        for group, table in (("base", bases), ("file", files)):
            for name, data in table.items():
                path = os.path.join(cls.work, "%s-%s.bin" % (group, name))
                with open(path, "wb") as handle:
                    handle.write(data)
                cls.paths[(group, name)] = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    CASES = [
        # (case, base, driver files, extra options, what the error says)
        ("not a firmware image", "text", ["good"], [], "not a firmware image"),
        ("no DXE volume", "sec-volume-only", ["good"], [], "no DXE volume found"),
        ("variable store only", "variable-store", ["good"], [], "no DXE volume found"),
        ("driver of another type", "ovmf", ["application"], [], "not a driver file: type 0x09"),
        ("driver data checksum", "ovmf", ["data-checksum"], [], "not a driver file: data checksum"),
        ("driver header checksum", "ovmf", ["header-checksum"], [], "not a driver file: header checksum"),
        ("driver cut short", "ovmf", ["truncated"], [], "not a driver file: header gives"),
        ("driver not completely written", "ovmf", ["state"], [], "not a driver file: state 0xFC"),
        ("driver without image", "ovmf", ["no-pe32"], [], "not a driver file: no PE32 section"),
        ("driver is text", "ovmf", ["text"], [], "not a driver file"),
        ("GUID already in the volume", "ovmf", ["good", "metronome-guid"], [], "is already in the DXE volume"),
        ("same file twice", "ovmf", ["good", "good"], [], "given twice"),
        ("no room", "ovmf", ["huge"], [], "no room"),
        ("volume header checksum", "main-header-checksum", ["good"], [], "corrupt volume header checksum"),
        ("file header checksum", "main-file-header-checksum", ["good"], [], "corrupt: header checksum"),
        ("nested file header checksum", "dxe-file-header-checksum", ["good"], [], "corrupt: header checksum"),
        ("nested file checksum", "dxe-file-checksum", ["good"], [], "corrupt: file checksum 0xAB"),
        ("nested volume header checksum", "dxe-volume-header-checksum", ["good"], [],
         "corrupt volume header checksum"),
        ("no such Metronome file", "ovmf", ["good"],
         ["--metronome-waits-for-variables", "--metronome-file", "00000000-0000-0000-0000-000000000001"],
         "no Metronome file"),
    ]

    def test_each_bad_input_is_refused_without_output(self):
        for case, base, files, options, message in self.CASES:
            with self.subTest(case=case):
                out_dir = os.path.join(self.work, "out")
                os.makedirs(out_dir, exist_ok=True)
                out = os.path.join(out_dir, "image.fd")
                with open(out, "wb") as handle:
                    handle.write(b"an older image")
                base_path = BASE if base == "ovmf" else self.paths[("base", base)]
                done = run_tool("build_firmware.py", "--base", base_path, "--out", out, *options,
                                *[self.paths[("file", name)] for name in files])
                self.assertEqual(done.returncode, 1, done.stderr)
                lines = done.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertIn(message, lines[0])
                self.assertEqual(os.listdir(out_dir), [], "output or temporary file left behind")

    def test_the_output_is_never_an_input(self):
        copy = os.path.join(self.work, "base-copy.fd")
        shutil.copyfile(BASE, copy)
        done = run_tool("build_firmware.py", "--base", copy, "--out", copy, self.paths[("file", "text")])
        self.assertEqual(done.returncode, 1)
        self.assertIn("is one of the inputs", done.stderr)
        self.assertEqual(read(copy), read(BASE))


if __name__ == "__main__":
    unittest.main()
