"""Tests of the firmware image builder, and of the packager's and the
builder's refusals, against Debian's OVMF and the driver files of the
build.

    python3 -m tools.builders.build_firmware_test [unittest options]
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.builders.build_firmware_test")

import contextlib
import io
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
import uuid
import zlib
from unittest import mock

from tools import cli
from tools.builders import build_firmware as bf
from tools.formats import firmware_volume as fv
from tools.formats import uefiextract_report as ux
from tools.fixtures import (
    tool_module,
    VARIABLE_STORE,
    ALIGNED_16,
    ALIGNED_4K,
    ALIGNED_NAME,
    BASE,
    DEPEX_FORMS,
    DRIVERS,
    FILE_TYPE_DXE_CORE,
    FILE_TYPE_RAW,
    FILE_TYPE_VOLUME_IMAGE,
    FastCompression,
    IA32_BASE,
    IMAGES,
    LZMA_GUID,
    REPO,
    VARIABLES_FIRST,
    VARIABLES_FIRST_SHOWN,
    bomb,
    compressed,
    compressed_section,
    core_file,
    depex_file,
    depex_of,
    driver_like,
    driver_path,
    dxe_file_rows,
    dxe_volume,
    flash,
    guided_lzma,
    hostile_images,
    large_bit_at_end,
    main_volume,
    metronome_like,
    nested,
    packed,
    patched,
    plain_file,
    read,
    run_tool,
    sections,
    small_volume,
    spoil_file_byte,
    volumes,
    with_dxe_volume_spoiled,
    with_field,
)


class BuiltImage(unittest.TestCase):
    """The reference image, built once through the command line."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="firmware-test-")
        cls.out = os.path.join(cls.work, "out.fd")
        done = run_tool(
            "build_firmware.py",
            "--base",
            BASE,
            "--out",
            cls.out,
            "--metronome-waits-for-variables",
            *[driver_path(name) for name in DRIVERS],
        )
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
        cls.depex = {
            which: ux.file_info(data, [bf.METRONOME_FILE_GUID], cls.work, fv.SECTION_DXE_DEPEX)
            for which, data in (("base", cls.base), ("built", cls.image))
        }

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
                self.assertEqual(
                    fv.file_problems(ffs.data, volume.erase_polarity), [], "%s %s" % (volume.where, ffs.name)
                )
        # The plain reader finds the drivers too.
        names = [name for name, _, _ in fv.drivers(fv.parse_flash_image(self.image))]
        self.assertEqual([n for n in names if n in DRIVERS], list(DRIVERS))

    def test_uefiextract_finds_the_added_files_whole_after_the_others_of_the_dxe_volume(self):
        self.assertEqual(self.messages, [])
        built, base = dxe_file_rows(self.rows), dxe_file_rows(self.base_rows)
        self.assertEqual(
            [self.rows[i].name for i in built],
            [self.base_rows[i].name for i in base]
            + ["%s | %s" % (str(guid).upper(), name) for name, guid in DRIVERS.items()],
        )
        for (name, guid), index in zip(DRIVERS.items(), built[len(base) :]):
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
                self.assertEqual(
                    [self.rows[i].subtype for i in ux.subtree(self.rows, after)],
                    [self.base_rows[i].subtype for i in ux.subtree(self.base_rows, before)],
                )
            else:
                self.assertEqual((new.name, new.size, new.crc), (old.name, old.size, old.crc))
        original = self.depex["base"][bf.METRONOME_FILE_GUID]["Parsed expression"].splitlines()
        self.assertEqual(original[-1], "END", "the base's own expression, read from it")
        self.assertNotEqual(original[:3], VARIABLES_FIRST_SHOWN)
        self.assertEqual(
            self.depex["built"][bf.METRONOME_FILE_GUID]["Parsed expression"].splitlines(),
            VARIABLES_FIRST_SHOWN + original[:-1] + ["AND", "END"],
        )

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

    @unittest.skipUnless(
        os.path.exists(os.path.join(REPO, "build", "firmware", "SetupSync_OVMF_CODE.fd")), "make firmware has not run"
    )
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
                    built = dxe_volume(
                        bf.build(compressed(volume), [fv.FfsFile(driver_like())], bf.METRONOME_FILE_GUID)
                    )
                index = built.find(ALIGNED_NAME)
                self.assertEqual(built.files[index].data, aligned)
                self.assertEqual(built.offsets[index], place - fv.FFS_HEADER_SIZE)
                self.assertEqual(
                    [f.kind for f in built.files],
                    [
                        FILE_TYPE_DXE_CORE,
                        fv.FILE_TYPE_DRIVER,
                        fv.FILE_TYPE_PAD,
                        fv.FILE_TYPE_DRIVER,
                        fv.FILE_TYPE_DRIVER,
                    ],
                )
                pad = built.files[index - 1]
                self.assertEqual(
                    built.offsets[index - 1], fv.align(built.offsets[index - 2] + len(built.files[index - 2].data), 8)
                )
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
                    with self.assertRaisesRegex(
                        bf.BuildError, "file %s runs in place from flash at 0xfe8" % (ALIGNED_NAME)
                    ):
                        bf.build(base, [fv.FfsFile(driver_like())], bf.METRONOME_FILE_GUID)
                    continue
                built = dxe_volume(bf.build(base, [fv.FfsFile(driver_like())], bf.METRONOME_FILE_GUID))
                before = fv.Volume(volume, "fixture")
                for ffs, offset in zip(before.files, before.offsets):
                    if ffs.kind != fv.FILE_TYPE_PAD:
                        self.assertEqual(built.offsets[built.find(ffs.name)], offset, str(ffs.name))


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
            "variable-store": read(VARIABLE_STORE),
            "main-header-checksum": patched(base, fv.FV_HEADER_CHECKSUM_OFFSET, base[50] ^ 1),
            "main-file-header-checksum": patched(base, main_file + 16, base[main_file + 16] ^ 1),
            "dxe-file-header-checksum": with_dxe_volume_spoiled(base, spoil_file_byte(metronome, 16, lambda b: b ^ 1)),
            "dxe-file-checksum": with_dxe_volume_spoiled(base, spoil_file_byte(metronome, 17, lambda b: 0xAB)),
            "dxe-volume-header-checksum": with_dxe_volume_spoiled(
                base, lambda data, _: patched(data, fv.FV_HEADER_CHECKSUM_OFFSET, data[50] ^ 1)
            ),
            "dxe-part-only": base[:main_length],
            "reset-volume-header-zeroed": base[:main_length] + bytes(72) + base[main_length + 72 :],
            "doubled": base + base,
            "junk-appended": base + b"junk" * 100,
            "lzma-dictionary": compressed(
                small_dxe,
                section=guided_lzma(
                    fv.make_section(fv.SECTION_FIRMWARE_VOLUME_IMAGE, small_dxe), dictionary=0x60000001
                ),
            ),
            "lzma-bomb-stated": compressed(small_dxe, section=bomb(stated=True)),
            "lzma-bomb-unknown-size": compressed(small_dxe, section=bomb(stated=False)),
            "guided-20-bytes": flash(
                packed(
                    [
                        fv.make_file(
                            uuid.UUID(int=0xB0),
                            FILE_TYPE_VOLUME_IMAGE,
                            fv.make_section(fv.SECTION_GUID_DEFINED, LZMA_GUID.bytes_le),
                        )
                    ]
                )
            ),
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
        ("nested volume header checksum", "dxe-volume-header-checksum", ["good"], [], "corrupt volume header checksum"),
        ("image cut to its DXE part", "dxe-part-only", ["good"], [], "no reset-vector volume"),
        (
            "reset-vector volume header zeroed",
            "reset-volume-header-zeroed",
            ["good"],
            [],
            "bytes after the last firmware volume",
        ),
        ("image doubled", "doubled", ["good"], [], "2 volumes hold a volume top file"),
        ("junk after the image", "junk-appended", ["good"], [], "400 bytes after the last firmware volume"),
        ("LZMA dictionary over 1.5 GiB", "lzma-dictionary", ["good"], [], "LZMA dictionary of 1610612737 bytes"),
        ("LZMA content over the limit, stated", "lzma-bomb-stated", ["good"], [], "over the 67108864 this tool"),
        (
            "LZMA content over the limit, size unknown",
            "lzma-bomb-unknown-size",
            ["good"],
            [],
            "unpacks to more than the 67108864 bytes",
        ),
        ("GUID-defined section of 20 bytes", "guided-20-bytes", ["good"], [], "shorter than its header"),
        (
            "large-file bit in the volume's last bytes",
            "large-bit-at-volume-end",
            ["good"],
            [],
            "large-file header at 0x3fe8 cut short",
        ),
        (
            "large-file header in an FFS2 volume",
            "large-file-in-ffs2",
            ["good"],
            [],
            "large-file header, which an FFS2 volume does not take",
        ),
        ("volumes nested 600 deep", "nested-600", ["good"], [], "nested more than 16 deep"),
        (
            "x86-64 drivers into an IA32 DXE phase",
            "ia32",
            ["good"],
            [],
            "is for x86-64, the DXE core of this image for IA32",
        ),
        (
            "no such Metronome file",
            "ovmf",
            ["good"],
            ["--metronome-waits-for-variables", "--metronome-file", "00000000-0000-0000-0000-000000000001"],
            "no Metronome file",
        ),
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
                done = run_tool(
                    "build_firmware.py",
                    "--base",
                    base_path,
                    "--out",
                    out,
                    *options,
                    *[self.paths[("file", name)] for name in files],
                )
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
                    built = dxe_volume(
                        bf.build(compressed(volume), [fv.FfsFile(driver_like())], bf.METRONOME_FILE_GUID)
                    )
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
        small_large = fv.make_file(
            uuid.UUID(int=0xB17),
            FILE_TYPE_RAW,
            fv.make_section(fv.SECTION_RAW, b"x" * 40),
            fv.FFS_ATTRIB_LARGE_FILE | fv.FFS_ATTRIB_CHECKSUM,
            large_allowed=True,
        )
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
        self.assertIn(uuid.UUID("11111111-2222-3333-4444-555555555555"), [f.name for f in fv.parse_flash_image(image)])

    def test_sections_after_the_rewritten_depex_keep_their_alignment(self):
        for attributes, alignment in ((fv.FFS_ATTRIB_CHECKSUM, 4), (ALIGNED_16 | fv.FFS_ATTRIB_CHECKSUM, 16)):
            with self.subTest(alignment=alignment):
                metronome = metronome_like(attributes=attributes)
                before = [(offset, kind) for offset, kind, _ in sections(metronome)]
                volume = packed([core_file(), plain_file(uuid.UUID(int=3), FILE_TYPE_RAW), metronome])
                with FastCompression():
                    built = dxe_volume(
                        bf.build(compressed(volume), [fv.FfsFile(driver_like())], bf.METRONOME_FILE_GUID)
                    )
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
                    data = fv.make_file(
                        uuid.UUID(int=0xD0),
                        fv.FILE_TYPE_DRIVER,
                        fv.join_sections(
                            [
                                fv.make_section(fv.SECTION_DXE_DEPEX, depex),
                                fv.make_section(fv.SECTION_PE32, read(os.path.join(IMAGES, "SetupSyncAltDxe.efi"))),
                            ]
                        ),
                    )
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
            with mock.patch.object(bf, "build", side_effect=KeyError("surprise")), contextlib.redirect_stderr(stderr):
                status = bf.main(["--base", BASE, "--out", out, driver_path("SetupSyncDxe")])
            self.assertEqual(status, 1)
            self.assertEqual(stderr.getvalue().count("\n"), 1, stderr.getvalue())
            self.assertIn(BASE, stderr.getvalue())
            self.assertIn("KeyError", stderr.getvalue())
            self.assertEqual(os.listdir(work), [])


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
        done = subprocess.run(
            cli.module_command(tool_module(script), *arguments, "--out", out),
            capture_output=True,
            text=True,
            timeout=120,
            env=cli.module_environment(),
        )
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        lines = done.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertIn(message, lines[0])
        self.assertEqual(os.listdir(out_dir), [], "output or temporary file left behind")

    def packager(self, image, before=None):
        return [
            "--guid",
            self.GUID,
            "--name",
            "ProbeDxe",
            "--pe32",
            image,
            "--before",
            before or str(bf.METRONOME_FILE_GUID),
        ]

    def test_packager_refuses_unloadable_images(self):
        cases = hostile_images() + [
            ("AArch64 image", with_field(read(self.image), "coff", 0xAA64, "<H"), "machine 0xAA64")
        ]
        for label, data, message in cases:
            with self.subTest(image=label):
                path = self.write("image.efi", data)
                self.refused("make_ffs.py", self.packager(path), message)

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
        from tools.builders import make_ffs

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
        # The input again through a linked directory.
        linked = self.link("linked-inputs", self.inputs)
        through = os.path.join(linked, "copy.efi")
        elsewhere = os.path.join(self.work, "elsewhere.ffs")
        cases = [
            ("make_ffs.py", self.packager(copy), ["--out", copy], copy, "is one of the inputs"),
            (
                "make_ffs.py",
                self.packager(copy),
                ["--out", self.link("copy-link.efi", copy)],
                copy,
                "one of the inputs",
            ),
            ("make_ffs.py", self.packager(copy), ["--out", through], copy, "is one of the inputs"),
            (
                "make_ffs.py",
                self.packager(copy),
                ["--out", elsewhere, "--depex-out", through],
                copy,
                "one of the inputs",
            ),
            ("make_ffs.py", self.packager(copy), ["--out", copy, "--depex-out", elsewhere], copy, "one of the inputs"),
            ("make_ffs.py", self.packager(copy), ["--out", driver, "--depex-out", driver], driver, "are one file"),
            ("build_firmware.py", ["--base", self.small_base, driver], ["--out", driver], driver, "one of the inputs"),
            (
                "build_firmware.py",
                ["--base", self.small_base, driver],
                ["--out", self.small_base],
                self.small_base,
                "is one of the inputs",
            ),
        ]
        hard = os.path.join(self.inputs, "hard.ffs")
        os.link(driver, hard)
        cases.append(
            ("build_firmware.py", ["--base", self.small_base, driver], ["--out", hard], hard, "one of the inputs")
        )
        for script, arguments, outputs, out, message in cases:
            with self.subTest(tool=script, outputs=" ".join(os.path.basename(path) for path in outputs)):
                before = read(out)
                done = run_tool(script, *arguments, *outputs)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(read(out), before)
                self.assertFalse(os.path.exists(elsewhere))

    def test_an_output_that_is_not_a_regular_file_is_refused_and_left_alone(self):
        fifo = self.fifo("out-fifo")
        directory = os.path.join(self.inputs, "out-dir")
        os.mkdir(directory)
        for out, kind in ((fifo, stat.S_ISFIFO), (directory, stat.S_ISDIR)):
            for script, arguments in (
                ("make_ffs.py", self.packager(self.image)),
                ("build_firmware.py", ["--base", self.small_base, driver_path("SetupSyncAltDxe")]),
            ):
                with self.subTest(tool=script, out=os.path.basename(out)):
                    done = subprocess.run(
                        cli.module_command(tool_module(script), *arguments, "--out", out),
                        capture_output=True,
                        text=True,
                        timeout=120,
                        env=cli.module_environment(),
                    )
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                    self.assertIn("not a regular file", done.stderr)
                    self.assertTrue(kind(os.lstat(out).st_mode))

    def test_an_unforeseen_packager_failure_is_one_line_naming_the_input(self):
        from tools.builders import make_ffs

        out_dir = os.path.join(self.work, "unforeseen")
        os.makedirs(out_dir, exist_ok=True)
        out = os.path.join(out_dir, "out.ffs")
        with open(out, "wb") as handle:
            handle.write(b"an older output")
        stderr = io.StringIO()
        with mock.patch.object(make_ffs, "package", side_effect=KeyError("surprise")), contextlib.redirect_stderr(
            stderr
        ):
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
