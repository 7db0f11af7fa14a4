#!/usr/bin/env python3
"""Tests of the driver file packager, of the firmware image builder and of
the volume reader it shares with the other tools, against Debian's OVMF
and the driver files of the build.

    build_firmware_test.py [unittest options]
"""
import contextlib
import io
import lzma
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
import zlib
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_firmware as bf  # noqa: E402
import firmware_volume as fv  # noqa: E402
import uefiextract_report as ux  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(REPO, "tools")
BASE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
IMAGES = os.path.join(REPO, "build", "uefi")
DRIVERS = {
    "SetupSyncDxe": uuid.UUID("01C638BE-A305-422F-A626-4593A3FCB67B"),
    "SetupSyncAltDxe": uuid.UUID("AD916F78-E2DF-412E-8329-956C75A69C4C"),
}
FILE_TYPE_DXE_CORE = 0x05
# What the builder does, told here independently of its code.
VARIABLES_FIRST = [
    (fv.DEPEX_PUSH, uuid.UUID("1E5668E2-8481-11D4-BCF1-0080C73C8881")),
    (fv.DEPEX_PUSH, uuid.UUID("6441F818-6362-4E44-B570-7DBA31DD2453")),
    (fv.DEPEX_AND, None),
]
# The same, as UEFIExtract shows an expression.
VARIABLES_FIRST_SHOWN = ["PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881", "PUSH 6441F818-6362-4E44-B570-7DBA31DD2453",
                         "AND"]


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
            for offset, size, size_of_header, kind in fv.sections_of(body)]


def depex_of(ffs):
    payload = next(p for _, kind, p in sections(ffs.data, ffs.header_size) if kind == fv.SECTION_DXE_DEPEX)
    return fv.decode_depex(payload)


def volumes(image):
    """Every volume of an image, nested ones too, each checked by the
    reader as it is taken apart."""
    found = []
    fv.parse_flash_image(image, found)
    return found


def dxe_volume(image):
    return next(volume for volume in volumes(image) if volume.holds(FILE_TYPE_DXE_CORE))


def dxe_file_rows(rows):
    """Indices of the rows of the files in the volume that holds the DXE
    core, as UEFIExtract reports them, pad files left out."""
    core = next(i for i, row in enumerate(rows) if row.kind == "File" and row.subtype == "DXE core")
    depth = rows[core].depth
    volume = max(i for i in range(core) if rows[i].kind == "Volume" and rows[i].depth == depth - 1)
    return [i for i in ux.subtree(rows, volume)
            if rows[i].depth == depth and rows[i].kind == "File" and rows[i].subtype != "Pad"]


def main_volume(image):
    return fv.Volume(image[:fv.top_volumes(image)[0][1]], "main")


def compressed_section(image):
    """The LZMA stream of the main volume's only file."""
    body = main_volume(image).files[0].body
    offset, size, header, kind = fv.sections_of(body)[0]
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
                            "--before", "{%s}" % str(bf.METRONOME_FILE_GUID), "--out", out,
                            "--depex-out", os.path.join(work, "Probe.depex"))
            self.assertEqual(done.returncode, 0, done.stderr)
            data = read(out)
            self.assertEqual(data[:16], uuid.UUID(other).bytes_le)
            self.assertEqual([payload for _, _, payload in sections(data)], [
                b"\x00" + bf.METRONOME_FILE_GUID.bytes_le + b"\x08", read(image),
                "ProbeDxe\0".encode("utf-16-le")])
            self.assertEqual(read(os.path.join(work, "Probe.depex")), sections(data)[0][2])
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
            self.assertEqual(sorted(os.listdir(work)), ["Probe.depex", "Probe.ffs"])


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
        cls.base_dxe = dxe_volume(cls.base)
        cls.dxe = dxe_volume(cls.image)
        # What UEFIExtract reads of both, once.
        cls.messages, cls.rows = ux.report(cls.image, cls.work)
        _, cls.base_rows = ux.report(cls.base, cls.work)
        cls.info = ux.file_info(cls.image, list(DRIVERS.values()), cls.work)
        cls.depex = {which: ux.file_info(data, [bf.METRONOME_FILE_GUID], cls.work, fv.SECTION_DXE_DEPEX)
                     for which, data in (("base", cls.base), ("built", cls.image))}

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

    def test_uefiextract_finds_the_added_files_whole_after_the_others_of_the_dxe_volume(self):
        self.assertEqual(self.messages, [])
        built, base = dxe_file_rows(self.rows), dxe_file_rows(self.base_rows)
        self.assertEqual([self.rows[i].name for i in built], [self.base_rows[i].name for i in base] + [
            "%s | %s" % (str(guid).upper(), name) for name, guid in DRIVERS.items()])
        for (name, guid), index in zip(DRIVERS.items(), built[len(base):]):
            with self.subTest(driver=name):
                data = read(driver_path(name))
                row = self.rows[index]
                self.assertEqual((int(row.size, 16), row.crc), (len(data), "%08X" % zlib.crc32(data)))
                info = self.info[guid]
                self.assertEqual(info["File GUID"], str(guid).upper())
                self.assertEqual(info["State"], "F8h")
                self.assertEqual(info["Header checksum"], "%02Xh, valid" % data[16])
                self.assertEqual(info["Data checksum"], "%02Xh, valid" % data[17])

    def test_uefiextract_finds_the_other_files_unchanged_but_the_metronome_depex(self):
        built, base = dxe_file_rows(self.rows), dxe_file_rows(self.base_rows)
        metronome = str(bf.METRONOME_FILE_GUID).upper()
        for before, after in zip(base, built):
            old, new = self.base_rows[before], self.rows[after]
            if old.name.startswith(metronome):
                self.assertNotEqual(new.crc, old.crc)
                self.assertEqual([self.rows[i].subtype for i in ux.subtree(self.rows, after)],
                                 [self.base_rows[i].subtype for i in ux.subtree(self.base_rows, before)])
            else:
                self.assertEqual((new.name, new.size, new.crc), (old.name, old.size, old.crc))
        original = self.depex["base"][bf.METRONOME_FILE_GUID]["Parsed expression"].splitlines()
        self.assertEqual(original[-1], "END", "the base's own expression, read from it")
        self.assertNotEqual(original[:3], VARIABLES_FIRST_SHOWN)
        self.assertEqual(self.depex["built"][bf.METRONOME_FILE_GUID]["Parsed expression"].splitlines(),
                         VARIABLES_FIRST_SHOWN + original[:-1] + ["AND", "END"])

    def test_dxe_volume_keeps_its_length_place_and_header(self):
        self.assertEqual(self.dxe.length, self.base_dxe.length)
        self.assertEqual(struct.unpack_from("<Q", self.dxe.header, 32)[0], self.base_dxe.length)
        self.assertEqual(self.dxe.header, self.base_dxe.header)
        base_content = fv.lzma_unpack(compressed_section(self.base))
        content = fv.lzma_unpack(compressed_section(self.image))
        self.assertEqual(len(content), len(base_content))
        start = content.find(self.dxe.header)
        self.assertEqual(start, base_content.find(self.base_dxe.header))
        self.assertEqual(content[:start], base_content[:start], "everything before the DXE volume")

    def test_compressed_stream_states_its_real_size(self):
        stream = compressed_section(self.image)
        content = fv.lzma_unpack(stream)
        self.assertEqual(struct.unpack_from("<Q", stream, 5)[0], len(content))
        self.assertEqual(stream[:5], compressed_section(self.base)[:5], "properties and dictionary kept")

    @unittest.skipUnless(os.path.exists(os.path.join(REPO, "build", "firmware", "SetupSync_OVMF_CODE.fd")),
                         "make firmware has not run")
    def test_same_bytes_as_the_reference_image_from_make(self):
        self.assertEqual(self.image, read(os.path.join(REPO, "build", "firmware", "SetupSync_OVMF_CODE.fd")))

    def test_image_outside_the_main_volume_unchanged(self):
        self.assertEqual(len(self.image), len(self.base))
        main_length = fv.top_volumes(self.base)[0][1]
        self.assertEqual(fv.top_volumes(self.image), fv.top_volumes(self.base))
        self.assertEqual(self.image[main_length:], self.base[main_length:])
        main = main_volume(self.image)
        self.assertEqual(main.header, main_volume(self.base).header)
        self.assertEqual(len(main.files), 1)


class BuildVariants(unittest.TestCase):
    """Other uses of the builder, compressed quickly."""

    def test_without_the_option_the_metronome_file_is_untouched(self):
        base = read(BASE)
        probe = driver_like()
        with FastCompression():
            image = bf.build(base, [fv.FfsFile(read(driver_path("SetupSyncDxe"))), fv.FfsFile(probe)])
        before, after = dxe_volume(base), dxe_volume(image)
        index = before.find(bf.METRONOME_FILE_GUID)
        self.assertEqual(after.files[index].data, before.files[index].data)
        self.assertEqual(after.offsets[index], before.offsets[index])
        self.assertEqual([f.data for f in after.files[-2:]], [read(driver_path("SetupSyncDxe")), probe])

    def test_a_second_rewrite_of_the_metronome_depex_changes_nothing(self):
        base = read(BASE)
        with FastCompression():
            once = bf.build(base, [fv.FfsFile(driver_like())], bf.METRONOME_FILE_GUID)
            twice = bf.build(once, [fv.FfsFile(driver_like(uuid.UUID(int=7)))], bf.METRONOME_FILE_GUID)
        first, second = dxe_volume(once), dxe_volume(twice)
        index = first.find(bf.METRONOME_FILE_GUID)
        self.assertEqual(second.files[index].data, first.files[index].data)


FFS2_FILE_SYSTEM = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
ALIGNED_4K = 0x28  # data alignment 4 KiB
ALIGNED_16 = 0x08  # data alignment 16 bytes
SMALL_VOLUME = 0x4000
ALIGNED_NAME = uuid.UUID(int=0xA11)
VOLUME_TOP_FILE = uuid.UUID("1BA0062E-C779-4582-8566-336AE8F78F09")
FILE_TYPE_VOLUME_IMAGE = 0x0B
FILE_TYPE_RAW = 0x01
LZMA_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")


def volume_bytes(files, length=SMALL_VOLUME, polarity=True, file_system=FFS2_FILE_SYSTEM):
    """A volume holding (offset, file bytes) as placed, erased elsewhere."""
    erased = 0xFF if polarity else 0x00
    data = bytearray([erased]) * length
    data[:72] = (bytes(16) + file_system.bytes_le + struct.pack("<Q", length) + fv.FV_SIGNATURE +
                 struct.pack("<IHHHBB", fv.FVB2_ERASE_POLARITY if polarity else 0, 72, 0, 0, 0, 2) +
                 struct.pack("<IIII", length // 0x1000, 0x1000, 0, 0))
    struct.pack_into("<H", data, 50, -fv.sum16(data[:72]) & 0xFFFF)
    for offset, file_data in files:
        data[offset:offset + len(file_data)] = file_data
    return bytes(data)


def small_volume(files):
    """A volume erased to 0xFF holding (offset, file bytes) as placed."""
    return volume_bytes(files)


def packed(files, polarity=True, file_system=FFS2_FILE_SYSTEM, length=None):
    """A volume holding these files one after another."""
    placed = []
    offset = 72
    for data in files:
        placed.append((offset, data))
        offset = fv.align(offset + len(data), 8)
    return volume_bytes(placed, length or fv.align(offset, 0x1000), polarity, file_system)


def reset_volume():
    """The top of a flash: a pad file, then the volume top file ending the volume."""
    top = fv.make_file(VOLUME_TOP_FILE, FILE_TYPE_RAW, fv.make_section(fv.SECTION_RAW, b"\x90" * 20))
    pad = fv.make_file(bf.PAD_FILE_NAME, fv.FILE_TYPE_PAD, b"\xFF" * (0x1000 - 72 - len(top) - 24), 0)
    return volume_bytes([(72, pad), (72 + len(pad), top)], 0x1000)


def flash(*volumes):
    """A flash image of these volumes with the reset-vector volume on top."""
    return b"".join(volumes) + reset_volume()


def guided_lzma(content, dictionary=None):
    stream = lzma.compress(content, format=lzma.FORMAT_ALONE, preset=0)
    if dictionary is not None:
        stream = stream[:1] + struct.pack("<I", dictionary) + stream[5:]
    return fv.make_section(fv.SECTION_GUID_DEFINED, LZMA_GUID.bytes_le + struct.pack("<HH", 24, 1) + stream)


def compressed(volume, file_system=FFS2_FILE_SYSTEM, attributes=fv.FFS_ATTRIB_CHECKSUM, section=None):
    """A flash image whose main volume holds one file: the volume given,
    in a volume-image section inside an LZMA section."""
    section = section or guided_lzma(fv.make_section(fv.SECTION_FIRMWARE_VOLUME_IMAGE, volume))
    large = bool(attributes & fv.FFS_ATTRIB_LARGE_FILE)
    holder = fv.make_file(uuid.UUID(int=0xB0), FILE_TYPE_VOLUME_IMAGE, section, attributes, large_allowed=large)
    return flash(packed([holder], file_system=file_system))


def pe_stub(machine=fv.MACHINE_X64):
    """Just enough of a PE image to tell its machine."""
    return b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + struct.pack("<H", machine) + bytes(18)


def core_file(machine=fv.MACHINE_X64, polarity=True):
    return fv.make_file(uuid.UUID(int=1), FILE_TYPE_DXE_CORE, fv.make_section(fv.SECTION_PE32, pe_stub(machine)),
                        erase_polarity=polarity)


def plain_file(name, kind, attributes=0, payload=b"core", polarity=True):
    if kind == FILE_TYPE_DXE_CORE:
        return core_file(polarity=polarity)
    return fv.make_file(name, kind, fv.make_section(fv.SECTION_RAW, payload), attributes, erase_polarity=polarity)


def metronome_like(image_size=64, attributes=fv.FFS_ATTRIB_CHECKSUM, polarity=True):
    depex = fv.encode_depex([(fv.DEPEX_PUSH, uuid.UUID(int=5)), (fv.DEPEX_END, None)])
    return fv.make_file(bf.METRONOME_FILE_GUID, fv.FILE_TYPE_DRIVER, fv.join_sections(
        [fv.make_section(fv.SECTION_DXE_DEPEX, depex), fv.make_section(fv.SECTION_PE32, (b"MZ" + bytes(image_size))[:image_size])]),
        attributes, erase_polarity=polarity)


def respoiled(volume, offset, form, value):
    """The volume with one header field changed, its header checksum made
    good again."""
    data = bytearray(volume)
    struct.pack_into(form, data, offset, value)
    struct.pack_into("<H", data, fv.FV_HEADER_CHECKSUM_OFFSET, 0)
    struct.pack_into("<H", data, fv.FV_HEADER_CHECKSUM_OFFSET, -fv.sum16(data[:72]) & 0xFFFF)
    return bytes(data)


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
            ("length beyond the data", respoiled(good, 32, "<Q", 0x2000),
             "volume length 0x2000 does not fit the 0x1000 bytes there"),
            ("length short of the data", respoiled(good, 32, "<Q", 0x800),
             "volume length 0x800 is not the 0x1000 bytes it lies in"),
            ("header checksum", patched(good, fv.FV_HEADER_CHECKSUM_OFFSET, good[50] ^ 1),
             "corrupt volume header checksum"),
            ("extended header beyond the volume", respoiled(good, 52, "<H", 0x1000 - 8),
             "extended header beyond the volume"),
            ("file size beyond the volume", self.with_second_file(21, lambda _: 0x10),
             "file %s at 0x%x overruns the volume" % (bf.METRONOME_FILE_GUID, self.second)),
            ("live file's data", self.with_second_file(40, lambda b: b ^ 1), "corrupt: data checksum"),
            ("written header's checksum",  # state: header written, data not
             patched(self.with_second_file(23, lambda _: 0xFC), self.second + 16, good[self.second + 16] ^ 1),
             "corrupt: header checksum"),
            ("a byte after the last file", patched(good, end + 100, 0x00),
             "bytes after the last file at 0x%x are not erased" % end),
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
        store = read("/usr/share/OVMF/OVMF_VARS_4M.fd")
        volume = fv.Volume(store[:fv.top_volumes(store)[0][1]])
        self.assertFalse(volume.holds_files)
        self.assertEqual((volume.files, volume.header), ([], store[:volume.length]))
        self.assertEqual(fv.parse_flash_image(store), [])

    def test_the_flash_scan_checks_each_header_it_finds(self):
        image = bytes(0x1000) + flash(self.volume)
        self.assertEqual(fv.top_volumes(image), [(0x1000, 0x1000), (0x2000, 0x1000)])
        self.assertEqual([ffs.name for ffs in fv.parse_flash_image(image)],
                         [uuid.UUID(int=1), bf.METRONOME_FILE_GUID, VOLUME_TOP_FILE])
        cases = [
            ("header checksum", patched(image, 0x2000 + 50, image[0x2000 + 50] ^ 1),
             "volume at 0x2000: corrupt volume header checksum"),
            ("length beyond the image", image[:0x2000] + respoiled(image[0x2000:], 32, "<Q", 0x2000),
             "volume at 0x2000: volume length 0x2000 does not fit the 0x1000 bytes there"),
        ]
        for label, data, message in cases:
            with self.subTest(fault=label):
                for read_image in (fv.top_volumes, fv.parse_flash_image):
                    with self.assertRaisesRegex(fv.FormatError, message):
                        read_image(data)


class Placement(unittest.TestCase):
    """Files that move when an earlier one grows, in a small volume whose
    4 KiB-aligned file sits behind a pad file."""

    def layout(self, aligned_attributes, pad_body):
        """The volume, and the aligned file; the Metronome file's image is
        sized to leave a pad of pad_body bytes before the aligned file."""
        core = plain_file(uuid.UUID(int=1), FILE_TYPE_DXE_CORE)
        aligned = plain_file(ALIGNED_NAME, fv.FILE_TYPE_DRIVER, aligned_attributes, b"aligned")
        first = 72
        second = fv.align(first + len(core), 8)
        aligned_at = 0x1000 - fv.FFS_HEADER_SIZE
        pad_at = aligned_at - fv.FFS_HEADER_SIZE - pad_body
        metronome = metronome_like(pad_at - second - len(metronome_like(0)))  # the image fills the gap
        self.assertEqual(second + len(metronome), pad_at)
        pad = fv.make_file(bf.PAD_FILE_NAME, fv.FILE_TYPE_PAD, b"\xFF" * pad_body, 0)
        return small_volume([(first, core), (second, metronome), (pad_at, pad), (aligned_at, aligned)]), aligned

    def test_a_moved_aligned_file_keeps_its_alignment_behind_a_new_pad(self):
        # The Metronome rewrite grows its file by 35 bytes: with room in the
        # old pad the aligned file stays; without, it goes to the next
        # 4 KiB boundary.
        for pad_body, place in ((256, 0x1000), (0, 0x2000)):
            with self.subTest(old_pad_body=pad_body):
                volume, aligned = self.layout(ALIGNED_4K, pad_body)
                fv.Volume(volume, "fixture")
                with FastCompression():
                    built = dxe_volume(bf.build(compressed(volume), [fv.FfsFile(driver_like())],
                                                   bf.METRONOME_FILE_GUID))
                index = built.find(ALIGNED_NAME)
                self.assertEqual(built.files[index].data, aligned)
                self.assertEqual(built.offsets[index], place - fv.FFS_HEADER_SIZE)
                self.assertEqual([f.kind for f in built.files], [
                    FILE_TYPE_DXE_CORE, fv.FILE_TYPE_DRIVER, fv.FILE_TYPE_PAD, fv.FILE_TYPE_DRIVER,
                    fv.FILE_TYPE_DRIVER])
                pad = built.files[index - 1]
                self.assertEqual(built.offsets[index - 1], fv.align(built.offsets[index - 2] + len(
                    built.files[index - 2].data), 8))
                self.assertEqual(built.offsets[index - 1] + len(pad.data), built.offsets[index])
                self.assertEqual(fv.file_problems(pad.data), [])

    def test_a_file_with_a_fixed_place_is_never_moved(self):
        volume, _ = self.layout(ALIGNED_4K | fv.FFS_ATTRIB_FIXED, 0)
        with self.assertRaisesRegex(bf.BuildError, "fixed place"):
            bf.build(compressed(volume), [fv.FfsFile(driver_like())], bf.METRONOME_FILE_GUID)
        # Appending alone moves nothing.
        with FastCompression():
            built = dxe_volume(bf.build(compressed(volume), [fv.FfsFile(driver_like())]))
        self.assertEqual(built.offsets[built.find(ALIGNED_NAME)], 0x1000 - fv.FFS_HEADER_SIZE)

    def test_a_file_run_in_place_from_flash_never_moves(self):
        # The same volume, not compressed: whatever its attributes, a file
        # that would move refuses the image.
        for pad_body, refused in ((256, False), (0, True)):
            with self.subTest(old_pad_body=pad_body):
                volume, aligned = self.layout(ALIGNED_4K, pad_body)
                base = flash(volume)
                if refused:
                    with self.assertRaisesRegex(bf.BuildError, "file %s runs in place from flash at 0xfe8" % (
                            ALIGNED_NAME)):
                        bf.build(base, [fv.FfsFile(driver_like())], bf.METRONOME_FILE_GUID)
                    continue
                built = dxe_volume(bf.build(base, [fv.FfsFile(driver_like())], bf.METRONOME_FILE_GUID))
                before = fv.Volume(volume, "fixture")
                for ffs, offset in zip(before.files, before.offsets):
                    if ffs.kind != fv.FILE_TYPE_PAD:
                        self.assertEqual(built.offsets[built.find(ffs.name)], offset, str(ffs.name))


IA32_BASE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"


def bomb(stated):
    """An LZMA section whose stream unpacks to 1 MiB more than the tool
    takes; its header states that size or leaves it unknown."""
    content_size = fv.LZMA_MAX_CONTENT + (1 << 20)
    compressor = lzma.LZMACompressor(format=lzma.FORMAT_ALONE, preset=0)
    chunk = bytes(1 << 20)
    stream = b"".join(compressor.compress(chunk) for _ in range(content_size >> 20)) + compressor.flush()
    if stated:
        stream = stream[:5] + struct.pack("<Q", content_size) + stream[13:]
    return fv.make_section(fv.SECTION_GUID_DEFINED, LZMA_GUID.bytes_le + struct.pack("<HH", 24, 1) + stream)


def large_bit_at_end():
    """A volume whose last 24 bytes are a file header with the large-file
    bit, a pad file before it."""
    core = core_file()
    pad_at = fv.align(72 + len(core), 8)
    end = SMALL_VOLUME - fv.FFS_HEADER_SIZE
    pad = fv.make_file(bf.PAD_FILE_NAME, fv.FILE_TYPE_PAD, b"\xFF" * (end - pad_at - fv.FFS_HEADER_SIZE), 0)
    header = bytearray(plain_file(uuid.UUID(int=9), FILE_TYPE_RAW)[:fv.FFS_HEADER_SIZE])
    header[19] |= fv.FFS_ATTRIB_LARGE_FILE
    return volume_bytes([(72, core), (pad_at, pad), (end, bytes(header))])


def nested(volume, depth):
    """volume inside depth volume-image files, each in a volume of its own."""
    for level in range(depth):
        holder = fv.make_file(uuid.UUID(int=0xC000 + level), FILE_TYPE_VOLUME_IMAGE,
                              fv.make_section(fv.SECTION_FIRMWARE_VOLUME_IMAGE, volume))
        last = level == depth - 1
        volume = packed([holder], length=fv.align(72 + len(holder), 0x1000 if last else 8))
    return volume


class BadInput(unittest.TestCase):
    """Each bad input: one line on stderr, exit status 1, no output file."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="firmware-bad-")
        base = read(BASE)
        main_length = fv.top_volumes(base)[0][1]
        main_file = main_volume(base).files[0].offset
        metronome = bf.METRONOME_FILE_GUID
        small_dxe = packed([core_file(), metronome_like()])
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
            "dxe-part-only": base[:main_length],
            "reset-volume-header-zeroed": base[:main_length] + bytes(72) + base[main_length + 72:],
            "doubled": base + base,
            "junk-appended": base + b"junk" * 100,
            "lzma-dictionary": compressed(small_dxe, section=guided_lzma(
                fv.make_section(fv.SECTION_FIRMWARE_VOLUME_IMAGE, small_dxe), dictionary=0x60000001)),
            "lzma-bomb-stated": compressed(small_dxe, section=bomb(stated=True)),
            "lzma-bomb-unknown-size": compressed(small_dxe, section=bomb(stated=False)),
            "guided-20-bytes": flash(packed([fv.make_file(uuid.UUID(int=0xB0), FILE_TYPE_VOLUME_IMAGE, fv.make_section(
                fv.SECTION_GUID_DEFINED, LZMA_GUID.bytes_le))])),
            "large-bit-at-volume-end": flash(large_bit_at_end()),
            "large-file-in-ffs2": compressed(small_dxe, attributes=fv.FFS_ATTRIB_LARGE_FILE),
            "nested-600": flash(nested(small_dxe, 600)),
            "ia32": read(IA32_BASE),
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
            "huge": driver_like(image=read(os.path.join(IMAGES, "SetupSyncAltDxe.efi")) + bytes(8 * 1024 * 1024)),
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
        ("image cut to its DXE part", "dxe-part-only", ["good"], [], "no reset-vector volume"),
        ("reset-vector volume header zeroed", "reset-volume-header-zeroed", ["good"], [],
         "bytes after the last firmware volume"),
        ("image doubled", "doubled", ["good"], [], "2 volumes hold a volume top file"),
        ("junk after the image", "junk-appended", ["good"], [], "400 bytes after the last firmware volume"),
        ("LZMA dictionary over 1.5 GiB", "lzma-dictionary", ["good"], [], "LZMA dictionary of 1610612737 bytes"),
        ("LZMA content over the limit, stated", "lzma-bomb-stated", ["good"], [], "over the 67108864 this tool"),
        ("LZMA content over the limit, size unknown", "lzma-bomb-unknown-size", ["good"], [],
         "unpacks to more than the 67108864 bytes"),
        ("GUID-defined section of 20 bytes", "guided-20-bytes", ["good"], [], "shorter than its header"),
        ("large-file bit in the volume's last bytes", "large-bit-at-volume-end", ["good"], [],
         "large-file header at 0x3fe8 cut short"),
        ("large-file header in an FFS2 volume", "large-file-in-ffs2", ["good"], [],
         "large-file header, which an FFS2 volume does not take"),
        ("volumes nested 600 deep", "nested-600", ["good"], [], "nested more than 16 deep"),
        ("x86-64 drivers into an IA32 DXE phase", "ia32", ["good"], [],
         "is for x86-64, the DXE core of this image for IA32"),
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


class Volumes(unittest.TestCase):
    """Volumes unlike OVMF's DXE volume: erased to 0x00, FFS3 with large
    files, files in every state, a Metronome file with aligned sections."""

    def test_added_files_are_written_for_the_volume_erase_polarity(self):
        for polarity, state in ((True, 0xF8), (False, 0x07)):
            with self.subTest(erased_high=polarity):
                volume = packed([core_file(polarity=polarity), metronome_like(polarity=polarity)], polarity)
                with FastCompression():
                    built = dxe_volume(bf.build(compressed(volume), [fv.FfsFile(driver_like())],
                                                   bf.METRONOME_FILE_GUID))
                added = built.files[-1]
                self.assertEqual(added.data[23], state)
                self.assertEqual(added.data[:23], driver_like()[:23])
                self.assertEqual(added.data[24:], driver_like()[24:])
                self.assertTrue(added.live)
                self.assertEqual(fv.file_problems(added.data, polarity), [])
                # The reader takes nothing but erased bytes after the last file.
                self.assertEqual(built.free, fv.align(added.offset + len(added.data), 8))
                self.assertEqual(built.erased, 0xFF if polarity else 0x00)

    def test_a_file_state_is_its_highest_state_bit(self):
        # A file of the driver's own GUID already in the volume, stored in
        # each state (erase polarity 1, so the bits are inverted).
        cases = [
            (0xF8, "written", True),
            (0xF0, "marked for update, still in use", True),
            (0xFB, "data valid alone", True),
            (0xE8, "deleted", False),
            (0xE0, "deleted after an update", False),
            (0xFC, "header valid, data not written", False),
        ]
        name = uuid.UUID("11111111-2222-3333-4444-555555555555")
        for stored, label, live in cases:
            with self.subTest(state=label):
                twin = bytearray(plain_file(name, fv.FILE_TYPE_DRIVER))
                twin[23] = stored
                base = compressed(packed([core_file(), bytes(twin)]))
                if live:
                    with self.assertRaisesRegex(bf.BuildError, "already in the DXE volume"):
                        bf.build(base, [fv.FfsFile(driver_like(name))])
                else:
                    with FastCompression():
                        built = dxe_volume(bf.build(base, [fv.FfsFile(driver_like(name))]))
                    self.assertEqual(built.files[1].data, bytes(twin))
                    self.assertEqual(built.find(name), 2)

    def test_large_files_are_read_and_written_in_ffs3_volumes(self):
        big = fv.make_file(uuid.UUID(int=0xB16), FILE_TYPE_RAW, bytes(fv.FFS_MAX_SIZE), 0, large_allowed=True)
        self.assertEqual(big[19] & fv.FFS_ATTRIB_LARGE_FILE, fv.FFS_ATTRIB_LARGE_FILE)
        self.assertEqual(big[20:23], bytes(3))
        self.assertEqual(struct.unpack_from("<Q", big, 24)[0], len(big))
        self.assertEqual(len(big), fv.FFS_MAX_SIZE + fv.FFS_LARGE_HEADER_SIZE)
        self.assertEqual(fv.file_problems(big), [])
        with self.assertRaisesRegex(fv.FormatError, "needs a large-file header"):
            fv.make_file(uuid.UUID(int=0xB16), FILE_TYPE_RAW, bytes(fv.FFS_MAX_SIZE), 0)
        # A DXE volume holding a large file, inside a file with a large-file
        # header in the main volume, both FFS3.
        small_large = fv.make_file(uuid.UUID(int=0xB17), FILE_TYPE_RAW, fv.make_section(fv.SECTION_RAW, b"x" * 40),
                                   fv.FFS_ATTRIB_LARGE_FILE | fv.FFS_ATTRIB_CHECKSUM, large_allowed=True)
        dxe = packed([core_file(), small_large, metronome_like()], file_system=fv.FFS3_FILE_SYSTEM)
        base = compressed(dxe, fv.FFS3_FILE_SYSTEM, fv.FFS_ATTRIB_LARGE_FILE | fv.FFS_ATTRIB_CHECKSUM)
        with FastCompression():
            image = bf.build(base, [fv.FfsFile(driver_like())], bf.METRONOME_FILE_GUID)
        built = dxe_volume(image)
        self.assertEqual(built.files[1].data, small_large)
        self.assertEqual(built.files[-1].data, driver_like())
        holder = main_volume(image).files[0]
        self.assertEqual(holder.header_size, fv.FFS_LARGE_HEADER_SIZE)
        self.assertEqual(fv.file_problems(holder.data), [])
        self.assertIn(uuid.UUID("11111111-2222-3333-4444-555555555555"),
                      [f.name for f in fv.parse_flash_image(image)])

    def test_sections_after_the_rewritten_depex_keep_their_alignment(self):
        for attributes, alignment in ((fv.FFS_ATTRIB_CHECKSUM, 4), (ALIGNED_16 | fv.FFS_ATTRIB_CHECKSUM, 16)):
            with self.subTest(alignment=alignment):
                metronome = metronome_like(attributes=attributes)
                before = [(offset, kind) for offset, kind, _ in sections(metronome)]
                volume = packed([core_file(), plain_file(uuid.UUID(int=3), FILE_TYPE_RAW), metronome])
                with FastCompression():
                    built = dxe_volume(bf.build(compressed(volume), [fv.FfsFile(driver_like())],
                                                   bf.METRONOME_FILE_GUID))
                ffs = built.files[built.find(bf.METRONOME_FILE_GUID)]
                after = [(offset, kind) for offset, kind, _ in sections(ffs.data)]
                self.assertEqual(after[0][1], fv.SECTION_DXE_DEPEX)
                image_at = next(offset for offset, kind in after if kind == fv.SECTION_PE32)
                self.assertEqual((image_at - before[1][0]) % alignment, 0)
                self.assertEqual([kind for _, kind in after if kind != fv.SECTION_RAW], [k for _, k in before])
                self.assertEqual(depex_of(ffs)[:3], VARIABLES_FIRST)


class Outcome(unittest.TestCase):
    """What the command line says besides refusing bad input."""

    def test_a_missing_ordering_file_is_warned_about(self):
        missing = uuid.UUID("0000ABCD-0000-0000-0000-000000000001")
        cases = [
            ("Metronome file present", bf.METRONOME_FILE_GUID, None),
            ("file absent from every volume", missing, str(missing).upper()),
        ]
        volume = packed([core_file(), metronome_like()])
        with tempfile.TemporaryDirectory() as work:
            base = os.path.join(work, "base.fd")
            with open(base, "wb") as handle:
                handle.write(compressed(volume))
            for label, before, warned in cases:
                with self.subTest(case=label):
                    driver = os.path.join(work, "driver.ffs")
                    data = bytearray(driver_like())
                    depex = fv.encode_depex([(fv.DEPEX_BEFORE, before), (fv.DEPEX_END, None)])
                    data = fv.make_file(uuid.UUID(int=0xD0), fv.FILE_TYPE_DRIVER, fv.join_sections([
                        fv.make_section(fv.SECTION_DXE_DEPEX, depex),
                        fv.make_section(fv.SECTION_PE32, read(os.path.join(IMAGES, "SetupSyncAltDxe.efi")))]))
                    with open(driver, "wb") as handle:
                        handle.write(data)
                    out = os.path.join(work, "out.fd")
                    done = run_tool("build_firmware.py", "--base", base, "--out", out, driver)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertTrue(os.path.isfile(out))
                    if warned is None:
                        self.assertEqual(done.stderr, "")
                    else:
                        lines = done.stderr.strip().splitlines()
                        self.assertEqual(len(lines), 1, done.stderr)
                        self.assertIn("warning: no volume of the image holds file %s" % warned, lines[0])

    def test_an_unforeseen_failure_is_one_line_naming_the_input(self):
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "out.fd")
            with open(out, "wb") as handle:
                handle.write(b"an older image")
            stderr = io.StringIO()
            with mock.patch.object(bf, "build", side_effect=KeyError("surprise")), \
                    contextlib.redirect_stderr(stderr):
                status = bf.main(["--base", BASE, "--out", out, driver_path("SetupSyncDxe")])
            self.assertEqual(status, 1)
            self.assertEqual(stderr.getvalue().count("\n"), 1, stderr.getvalue())
            self.assertIn(BASE, stderr.getvalue())
            self.assertIn("KeyError", stderr.getvalue())
            self.assertEqual(os.listdir(work), [])


def pe_fields(image):
    """Offsets of the PE/COFF fields the hostile images change."""
    pe_offset = struct.unpack_from("<I", image, 0x3C)[0]
    coff = pe_offset + 4
    optional = coff + 20
    table = optional + struct.unpack_from("<H", image, coff + 16)[0]
    return {"pe": pe_offset, "coff": coff, "sections": coff + 2, "optional size": coff + 16,
            "optional": optional, "entry": optional + 16, "image size": optional + 56,
            "headers size": optional + 60, "subsystem": optional + 68, "table": table,
            "text raw size": table + 16, "text raw pointer": table + 20, "text flags": table + 36}


def with_field(image, field, value, form):
    at = pe_fields(image)[field]
    return image[:at] + struct.pack(form, value) + image[at + struct.calcsize(form):]


def hostile_images():
    """(label, image bytes, what the refusal says) of PE images no DXE core
    can load, made from the real driver image."""
    good = read(os.path.join(IMAGES, "SetupSyncAltDxe.efi"))
    at = pe_fields(good)
    code_flags = struct.unpack_from("<I", good, at["text flags"])[0]
    return [
        ("DOS signature only", good[:2], "no DOS header"),
        ("cut in the DOS header", good[:0x3E], "no DOS header"),
        ("cut after the PE signature", good[:at["pe"] + 4], "cut short"),
        ("cut in the COFF header", good[:at["coff"] + 10], "cut short"),
        ("cut in the optional header", good[:at["optional"] + 40], "cut short"),
        ("cut in the section table", good[:at["table"] + 20], "runs past the end of the file"),
        ("cut before the section data", good[:at["table"] + 80], "headers of 0x200 bytes are longer than the file"),
        ("72-byte stub", pe_stub()[:72], "cut short"),
        ("88-byte stub", pe_stub(), "cut short"),
        ("headers only", good[:struct.unpack_from("<I", good, at["headers size"])[0]], "beyond the end of the file"),
        ("no sections", with_field(good, "sections", 0, "<H"), "header-only stub"),
        ("raw data far past the end", with_field(good, "text raw pointer", 0x7FFFFFF0, "<I"),
         "beyond the end of the file"),
        ("SizeOfImage smaller than the sections", with_field(good, "image size", 0x1000, "<I"),
         "beyond SizeOfImage"),
        ("SizeOfImage of 4 GiB", with_field(good, "image size", 0xFFFFFFFF, "<I"), "SizeOfImage 0xFFFFFFFF"),
        ("EFI application", with_field(good, "subsystem", 10, "<H"), "subsystem 10"),
        ("console program", with_field(good, "subsystem", 3, "<H"), "subsystem 3"),
        ("section table beyond the file", with_field(good, "optional size", 0xF000, "<H"),
         "runs past the end of the file"),
        ("section table beyond the headers", with_field(good, "optional size", 0x1E0, "<H"),
         "section table ends"),
        ("65535 sections", with_field(good, "sections", 0xFFFF, "<H"), "65535 entries"),
        ("headers longer than the file", with_field(good, "headers size", 0x100000, "<I"), "headers of 0x100000"),
        ("no code section", with_field(good, "text flags", code_flags & ~0x20000020, "<I"), "header-only stub"),
        ("entry point outside the code", with_field(good, "entry", 0x2010, "<I"), "entry point 0x2010"),
    ]


def depex_file(depex_bytes, name=uuid.UUID(int=0xDE)):
    """A driver file around the real image with this dependency section."""
    return fv.make_file(name, fv.FILE_TYPE_DRIVER, fv.join_sections([
        fv.make_section(fv.SECTION_DXE_DEPEX, depex_bytes),
        fv.make_section(fv.SECTION_PE32, read(os.path.join(IMAGES, "SetupSyncAltDxe.efi")))]))


G = uuid.UUID("0000ABCD-0000-0000-0000-000000000002")
PUSH, BEFORE, AFTER = b"\x02" + G.bytes_le, b"\x00" + G.bytes_le, b"\x01" + G.bytes_le
AND, OR, NOT, TRUE, FALSE, END, SOR = b"\x03", b"\x04", b"\x05", b"\x06", b"\x07", b"\x08", b"\x09"
# (expression bytes, what the refusal says, or None for a sound one)
DEPEX_FORMS = [
    (TRUE + END, None),
    (BEFORE + END, None),
    (AFTER + END, None),
    (SOR + PUSH + END, None),
    (PUSH + PUSH + AND + NOT + END, None),
    (SOR + TRUE + FALSE + OR + END, None),
    (END, "leaves 0 values"),
    (PUSH + PUSH + END, "leaves 2 values"),
    (AND + END, "AND at 0 finds 0 values"),
    (PUSH + OR + END, "OR at 1 finds 1 values"),
    (NOT + END, "NOT at 0 finds 0 values"),
    (SOR + END, "leaves 0 values"),
    (PUSH + SOR + END, "SOR after the start"),
    (SOR + BEFORE + END, "BEFORE or AFTER that is not the whole"),
    (BEFORE + TRUE + AND + END, "BEFORE or AFTER that is not the whole"),
    (TRUE + AFTER + END, "BEFORE or AFTER that is not the whole"),
    (TRUE + END + END, "1 bytes after END"),
    (TRUE + END + TRUE, "1 bytes after END"),
    (PUSH[:9], "PUSH at 0 cut short"),
    (TRUE, "without END"),
    (b"", "without END"),
    (b"\x0A" + END, "unknown dependency opcode 0x0A"),
]


class HostileInputs(unittest.TestCase):
    """Inputs made to break the packager and the builder: files that are
    not regular, too large, cut short or unloadable. Each must be refused
    with one line and exit status 1, leaving nothing at --out."""

    GUID = "12345678-9ABC-DEF0-1234-56789ABCDEF0"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="hostile-test-")
        cls.inputs = os.path.join(cls.work, "in")
        os.mkdir(cls.inputs)
        cls.image = os.path.join(IMAGES, "SetupSyncAltDxe.efi")
        cls.small_base = cls.write("small-base.fd", compressed(packed([core_file(), metronome_like()])))
        cls.special = {
            "FIFO": cls.fifo("fifo"),
            "link to /dev/zero": cls.link("zero", "/dev/zero"),
            "/dev/zero": "/dev/zero",
            "directory": cls.inputs,
            "missing": os.path.join(cls.inputs, "none"),
            "link to a FIFO": cls.link("fifo-link", os.path.join(cls.inputs, "fifo")),
            "dangling link": cls.link("dangling", os.path.join(cls.inputs, "nowhere")),
        }

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    @classmethod
    def write(cls, name, data):
        path = os.path.join(cls.inputs, name)
        with open(path, "wb") as handle:
            handle.write(data)
        return path

    @classmethod
    def fifo(cls, name):
        path = os.path.join(cls.inputs, name)
        os.mkfifo(path)
        return path

    @classmethod
    def link(cls, name, target):
        path = os.path.join(cls.inputs, name)
        os.symlink(target, path)
        return path

    @classmethod
    def sparse(cls, name, size):
        path = os.path.join(cls.inputs, name)
        with open(path, "wb") as handle:
            handle.truncate(size)
        return path

    def refused(self, script, arguments, message, out_name="out.bin"):
        """Runs the tool with an older file at --out; it must refuse in one
        line naming message and leave nothing there."""
        out_dir = os.path.join(self.work, "out")
        shutil.rmtree(out_dir, ignore_errors=True)
        os.mkdir(out_dir)
        out = os.path.join(out_dir, out_name)
        with open(out, "wb") as handle:
            handle.write(b"an older output")
        # A hang is a failure, not a stuck test run.
        done = subprocess.run([sys.executable, os.path.join(TOOLS, script)] + arguments + ["--out", out],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        lines = done.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertIn(message, lines[0])
        self.assertEqual(os.listdir(out_dir), [], "output or temporary file left behind")

    def packager(self, image, before=None):
        return ["--guid", self.GUID, "--name", "ProbeDxe", "--pe32", image,
                "--before", before or str(bf.METRONOME_FILE_GUID)]

    def not_regular(self):
        messages = {"missing": "No such file", "dangling link": "No such file"}
        return [(label, path, messages.get(label, "not a regular file")) for label, path in self.special.items()]

    def test_packager_refuses_inputs_that_are_not_regular_files(self):
        cases = self.not_regular() + [
            ("over 16 MiB", self.sparse("big.efi", 16 * 1024 * 1024 + 1), "over 16777216 bytes"),
        ]
        for label, path, message in cases:
            with self.subTest(input=label):
                self.refused("make_ffs.py", self.packager(path), message)

    def test_packager_refuses_unloadable_images(self):
        cases = hostile_images() + [
            ("AArch64 image", with_field(read(self.image), "coff", 0xAA64, "<H"), "machine 0xAA64"),
        ]
        for label, data, message in cases:
            with self.subTest(image=label):
                path = self.write("image.efi", data)
                self.refused("make_ffs.py", self.packager(path), message)

    def test_builder_refuses_inputs_that_are_not_regular_files(self):
        driver = driver_path("SetupSyncAltDxe")
        cases = []
        for label, path, message in self.not_regular():
            cases.append(("base: " + label, path, driver, message))
            cases.append(("driver: " + label, self.small_base, path, message))
        cases += [
            ("base over 128 MiB", self.sparse("big.fd", 128 * 1024 * 1024 + 1), driver, "over 134217728 bytes"),
            ("driver over 16 MiB", self.small_base, self.sparse("big.ffs", 16 * 1024 * 1024 + 1),
             "over 16777216 bytes"),
        ]
        for label, base, driver_file, message in cases:
            with self.subTest(case=label):
                self.refused("build_firmware.py", ["--base", base, driver_file], message)

    def test_builder_refuses_driver_files_with_unloadable_images(self):
        for label, data, message in hostile_images():
            with self.subTest(image=label):
                path = self.write("driver.ffs", driver_like(image=data))
                self.refused("build_firmware.py", ["--base", self.small_base, path], message)

    def test_dependency_expressions_are_judged_as_the_evaluator_runs_them(self):
        for expression, message in DEPEX_FORMS:
            with self.subTest(depex=expression.hex()):
                try:
                    problem = fv.depex_problem(fv.decode_depex(expression))
                except fv.FormatError as error:
                    problem = str(error)
                if message is None:
                    self.assertIsNone(problem)
                else:
                    self.assertIn(message, problem or "accepted")

    def test_builder_refuses_driver_files_with_bad_dependency_expressions(self):
        for expression, message in DEPEX_FORMS:
            if message is None:
                continue
            with self.subTest(depex=expression.hex()):
                path = self.write("driver.ffs", depex_file(expression))
                self.refused("build_firmware.py", ["--base", self.small_base, path], message)

    def test_packager_checks_its_own_expression(self):
        sys.path.insert(0, TOOLS)
        import make_ffs  # noqa: E402
        image = read(self.image)
        for expression, message in DEPEX_FORMS:
            with self.subTest(depex=expression.hex()):
                try:
                    operations = fv.decode_depex(expression)
                except fv.FormatError:
                    continue
                if message is None:
                    make_ffs.package(uuid.UUID(int=1), "ProbeDxe", image, operations)
                else:
                    with self.assertRaisesRegex(make_ffs.PackageError, message):
                        make_ffs.package(uuid.UUID(int=1), "ProbeDxe", image, operations)

    def test_an_output_that_is_an_input_is_refused_and_left_alone(self):
        copy = self.write("copy.efi", read(self.image))
        driver = self.write("copy.ffs", read(driver_path("SetupSyncAltDxe")))
        cases = [
            ("make_ffs.py", self.packager(copy), copy, "is the input"),
            ("make_ffs.py", self.packager(copy), self.link("copy-link.efi", copy), "is the input"),
            ("build_firmware.py", ["--base", self.small_base, driver], driver, "is one of the inputs"),
            ("build_firmware.py", ["--base", self.small_base, driver], self.small_base, "is one of the inputs"),
        ]
        hard = os.path.join(self.inputs, "hard.ffs")
        os.link(driver, hard)
        cases.append(("build_firmware.py", ["--base", self.small_base, driver], hard, "is one of the inputs"))
        for script, arguments, out, message in cases:
            with self.subTest(tool=script, out=os.path.basename(out)):
                before = read(out)
                done = run_tool(script, *arguments, "--out", out)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(read(out), before)

    def test_an_output_that_is_not_a_regular_file_is_refused_and_left_alone(self):
        fifo = self.fifo("out-fifo")
        directory = os.path.join(self.inputs, "out-dir")
        os.mkdir(directory)
        for out, kind in ((fifo, stat.S_ISFIFO), (directory, stat.S_ISDIR)):
            for script, arguments in (("make_ffs.py", self.packager(self.image)),
                                      ("build_firmware.py", ["--base", self.small_base,
                                                             driver_path("SetupSyncAltDxe")])):
                with self.subTest(tool=script, out=os.path.basename(out)):
                    done = subprocess.run([sys.executable, os.path.join(TOOLS, script)] + arguments + ["--out", out],
                                          capture_output=True, text=True, timeout=120)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                    self.assertIn("not a regular file", done.stderr)
                    self.assertTrue(kind(os.lstat(out).st_mode))

    def test_an_unforeseen_packager_failure_is_one_line_naming_the_input(self):
        sys.path.insert(0, TOOLS)
        import make_ffs  # noqa: E402
        out_dir = os.path.join(self.work, "unforeseen")
        os.makedirs(out_dir, exist_ok=True)
        out = os.path.join(out_dir, "out.ffs")
        with open(out, "wb") as handle:
            handle.write(b"an older output")
        stderr = io.StringIO()
        with mock.patch.object(make_ffs, "package", side_effect=KeyError("surprise")), \
                contextlib.redirect_stderr(stderr):
            status = make_ffs.main(self.packager(self.image) + ["--out", out])
        self.assertEqual(status, 1)
        self.assertEqual(stderr.getvalue().count("\n"), 1, stderr.getvalue())
        self.assertIn(self.image, stderr.getvalue())
        self.assertIn("KeyError", stderr.getvalue())
        self.assertEqual(os.listdir(out_dir), [])

    def test_outputs_named_up_to_the_file_name_limit_are_written(self):
        out_dir = os.path.join(self.work, "long")
        os.makedirs(out_dir, exist_ok=True)
        cases = [
            ("make_ffs.py", self.packager(self.image), "p" * 251 + ".ffs"),
            ("build_firmware.py", ["--base", self.small_base, driver_path("SetupSyncAltDxe")], "b" * 252 + ".fd"),
        ]
        for script, arguments, name in cases:
            with self.subTest(tool=script):
                self.assertEqual(len(name.encode()), 255)
                out = os.path.join(out_dir, name)
                done = run_tool(script, *arguments, "--out", out)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(sorted(os.listdir(out_dir)), [name])
                os.unlink(out)


if __name__ == "__main__":
    unittest.main()
