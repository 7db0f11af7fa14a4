#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/: one small input per edge case
of the records, the option copy, the probe, the graphics decision, the SMBus
channel, the entry and the formatter. The byte layouts are the ones that
driver_fuzz.cpp and format_fuzz.cpp read; run this after changing them."""

import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

SETUP_FIELDS = [
    "LinkedOptionEnable",
    "iGPUControl",
    "LinkedOptionSelect",
    "ExtVgaIgpuPolicy",
    "EXTVGA",
    "CustomPstateEnable",
    "Fid",
    "Did",
    "Vid",
    "Ctrl1",
    "Ctrl2",
]
QUIET_SETUP = dict(
    LinkedOptionEnable=1,
    iGPUControl=0xFF,
    LinkedOptionSelect=1,
    ExtVgaIgpuPolicy=0,
    EXTVGA=0,
    CustomPstateEnable=0,
    Fid=136,
    Did=8,
    Vid=72,
    Ctrl1=0x81,
    Ctrl2=0x82,
)

# Signature modes: raw value, or steered into the deliverable's set.
STEER = 1
RAW = 0

# Record size modes.
EXACT, SHORT, LONG, MISSING = 0, 5, 6, 7

# Status codes (index into the harness's table).
OK, WARN_WRITE, WARN_STALE, ERR_DEVICE, ERR_NOT_FOUND, ERR_TOO_SMALL, ERR_WP, ERR_OOR = 0, 4, 5, 9, 10, 11, 12, 13
WARN_MAX, ERR_BARE = 8, 15

# Operations.
METRONOME, PCIIO, RAISE_CALLBACK, RAISE_NOTIFY, RESTORE, ENTER_AGAIN = 0, 5, 10, 12, 13, 15

# PCI slots: class at d0.0, secondary at 3.1, 0.2, 4.0, 1.1, 1.2.
CLASS, SEC_31, SEC_02, SEC_40, SEC_11, SEC_12 = range(6)


def amd_fields(layout, blocks=None, igpu=0x0F, valid=0x33, option=0x44):
    """The interpreted AmdSetup bytes in input order: 24 block bytes, then
    AmdIgpuControl (layout A only), AmdLinkedOptionValid, AmdLinkedOption."""
    if blocks is None:
        blocks = block(0x81, 0, 0, 0, 0, 0) + block(0x82, 0, 0, 0, 0, 0)
    out = list(blocks)
    if layout == "A":
        out.append(igpu)
    out += [valid, option]
    return out


def block(ctrl, freq, volt, fid, did, vid):
    return (
        [ctrl]
        + list(struct.pack("<I", freq & 0xFFFFFFFF))
        + list(struct.pack("<I", volt & 0xFFFFFFFF))
        + [fid, did, vid]
    )


def pushed_block(ctrl, fid, did, vid):
    return block(ctrl, fid * 200 // did, (248 - vid) * 6250, fid, did, vid)


def record(mode=EXACT, delta=0, attributes_xor=0, seed=0x31, fields=()):
    return bytes([mode]) + struct.pack("<H", delta) + struct.pack("<I", attributes_xor) + bytes([seed]) + bytes(fields)


def setup_fields(**changes):
    values = dict(QUIET_SETUP)
    values.update(changes)
    return [values[name] for name in SETUP_FIELDS]


def case(
    layout,
    signature=(STEER, 0x00A20F10),
    setup=None,
    amd=None,
    statuses=None,
    entry=None,
    close=(),
    pci=(),
    smbus=(),
    smbus_default=0x02,
    ops=(METRONOME, PCIIO),
):
    setup = setup if setup is not None else record(fields=setup_fields())
    amd = amd if amd is not None else record(seed=0x5B, fields=amd_fields(layout))
    out = bytes([signature[0]]) + struct.pack("<I", signature[1]) + setup + amd
    statuses = statuses or {}
    for key in ("get_setup", "get_amd", "set_setup", "set_amd"):
        codes = statuses.get(key, [])
        out += bytes([len(codes)] + codes)
    entry = entry or {}
    for key in ("allocate", "create", "register"):
        codes = entry.get(key, [])
        out += bytes([len(codes)] + codes)
    out += bytes([len(close)] + list(close))
    out += bytes([len(pci)])
    for bus, slot, value in pci:
        out += bytes([bus, slot, value])
    out += bytes([len(smbus)] + list(smbus)) + bytes([smbus_default ^ 0x02])
    if smbus_default & 0x1E == 0:
        out += bytes([0x5A])
    out += bytes([len(ops)] + list(ops))
    return out


DISPLAY_BEHIND_11 = [(0, SEC_11, 2), (2, CLASS, 0x03)]
DISPLAY_BEHIND_BRIDGE = [(0, SEC_11, 2), (2, CLASS, 0x06), (2, SEC_31, 5), (5, CLASS, 0x03)]
DISPLAY_SECOND_PATH = [(0, SEC_12, 3), (3, SEC_02, 4), (4, SEC_40, 6), (6, CLASS, 0x03)]
BRIDGE_BEHIND_BRIDGE = [(0, SEC_11, 2), (2, CLASS, 0x06), (2, SEC_31, 5), (5, CLASS, 0x06)]
BUS_BEYOND_WINDOW = [(0, SEC_11, 0xC8), (0, SEC_12, 0xFF), (0xC8, CLASS, 0x03)]


def driver_cases(layout):
    alt = layout == "B"
    sig = (STEER | 2, 0x00800F82) if alt else (STEER, 0x00A20F10)
    c = {}

    def add(name, **kw):
        kw.setdefault("signature", sig)
        c[name] = case(layout, **kw)

    add("quiet")
    add("signature_raw_other", signature=(RAW, 0x00A20F10))
    add("signature_raw_alt_outside_mask", signature=(RAW, 0xF066FFFF))
    add("setup_499_bytes", setup=record(mode=LONG, delta=0, fields=setup_fields(LinkedOptionEnable=0)))
    add("setup_short", setup=record(mode=SHORT, delta=470, fields=setup_fields(LinkedOptionEnable=0)))
    add("setup_empty", setup=record(mode=SHORT, delta=0, fields=setup_fields(LinkedOptionEnable=0)))
    add("setup_missing", setup=record(mode=MISSING, fields=setup_fields(LinkedOptionEnable=0)))
    add(
        "amdsetup_missing_disagreeing",
        setup=record(fields=setup_fields(LinkedOptionEnable=0)),
        amd=record(mode=MISSING, seed=0x5B, fields=amd_fields(layout)),
    )
    add(
        "amdsetup_longer",
        amd=record(mode=LONG, delta=3, seed=0x5B, fields=amd_fields(layout)),
        setup=record(fields=setup_fields(LinkedOptionEnable=0)),
    )
    add(
        "amdsetup_short",
        amd=record(mode=SHORT, delta=300, seed=0x5B, fields=amd_fields(layout)),
        setup=record(fields=setup_fields(LinkedOptionEnable=0)),
    )
    add("linked_enable0_select1", setup=record(fields=setup_fields(LinkedOptionEnable=0)))
    add("linked_enable1_select2", setup=record(fields=setup_fields(LinkedOptionSelect=2)))
    add("linked_enable3_select2", setup=record(fields=setup_fields(LinkedOptionEnable=3, LinkedOptionSelect=2)))
    add("linked_select0", setup=record(fields=setup_fields(LinkedOptionEnable=3, LinkedOptionSelect=0)))
    add("linked_select7", setup=record(fields=setup_fields(LinkedOptionSelect=7)))
    add(
        "linked_agree_amd_differs",
        setup=record(fields=setup_fields(LinkedOptionEnable=0, LinkedOptionSelect=2)),
        amd=record(seed=0x5B, fields=amd_fields(layout, valid=0, option=1)),
    )
    add("pstate_push", setup=record(fields=setup_fields(CustomPstateEnable=1)))
    add("pstate_truncated_frequency", setup=record(fields=setup_fields(CustomPstateEnable=1, Fid=100, Did=3)))
    add("pstate_vid_255", setup=record(fields=setup_fields(CustomPstateEnable=1, Vid=255)))
    add("pstate_vid_248", setup=record(fields=setup_fields(CustomPstateEnable=1, Vid=248)))
    add("pstate_did_zero", setup=record(fields=setup_fields(CustomPstateEnable=1, Did=0, Ctrl1=0x11)))
    add(
        "pstate_stale_frequency_agrees",
        setup=record(fields=setup_fields(CustomPstateEnable=1)),
        amd=record(
            seed=0x5B, fields=amd_fields(layout, blocks=block(0x81, 0, 0, 136, 8, 72) + block(0x82, 0, 0, 136, 8, 72))
        ),
    )
    add(
        "pstate_only_block2_vid",
        setup=record(fields=setup_fields(CustomPstateEnable=1)),
        amd=record(
            seed=0x5B, fields=amd_fields(layout, blocks=pushed_block(0x81, 136, 8, 72) + pushed_block(0x82, 136, 8, 73))
        ),
    )
    add(
        "pstate_ctrl_differs_beside_codes_in_agreement",
        setup=record(fields=setup_fields(CustomPstateEnable=1, Ctrl2=0x07)),
        amd=record(
            seed=0x5B, fields=amd_fields(layout, blocks=pushed_block(0x81, 136, 8, 72) + pushed_block(0x82, 136, 8, 72))
        ),
    )
    add("pstate_enable2_ctrl_differs", setup=record(fields=setup_fields(CustomPstateEnable=2, Ctrl2=0x07)))
    add("linked_and_pstate", setup=record(fields=setup_fields(LinkedOptionEnable=0, CustomPstateEnable=1)))
    # Staged attributes are reduced to what a store holds (input xor 0x7).
    add(
        "attributes_kept_authenticated_refused",
        setup=record(attributes_xor=0x04, fields=setup_fields(LinkedOptionEnable=0)),
        amd=record(attributes_xor=0x21, seed=0x5B, fields=amd_fields(layout)),
    )
    add("attributes_boot_service_only", setup=record(attributes_xor=7, fields=setup_fields(LinkedOptionEnable=0)))
    add(
        "read_warning",
        setup=record(fields=setup_fields(LinkedOptionEnable=0)),
        statuses=dict(get_setup=[WARN_STALE], get_amd=[WARN_MAX]),
    )
    add(
        "read_error_then_retry",
        setup=record(fields=setup_fields(LinkedOptionEnable=0)),
        statuses=dict(get_amd=[ERR_DEVICE]),
        ops=(METRONOME, METRONOME),
    )
    add(
        "write_error_no_restart",
        setup=record(fields=setup_fields(LinkedOptionEnable=0)),
        statuses=dict(set_setup=[ERR_WP]),
    )
    add(
        "write_warning_restarts",
        setup=record(fields=setup_fields(LinkedOptionEnable=0)),
        statuses=dict(set_setup=[WARN_WRITE], set_amd=[WARN_WRITE]),
    )
    # "AmdSetup" refused: "Setup" is not written, nothing restarts, and the
    # second installation pushes the option and restarts.
    add(
        "linked_amd_refused_setup_unwritten",
        setup=record(fields=setup_fields(LinkedOptionEnable=0)),
        statuses=dict(set_amd=[ERR_WP]),
        ops=(METRONOME, METRONOME),
    )
    add(
        "linked_amd_refused_enable3",
        setup=record(attributes_xor=0x04, fields=setup_fields(LinkedOptionEnable=3, LinkedOptionSelect=2)),
        statuses=dict(set_setup=[WARN_WRITE], set_amd=[ERR_DEVICE]),
        ops=(METRONOME, METRONOME),
    )
    # "AmdSetup" stored, "Setup" refused: no restart, and the second
    # installation stores the same "AmdSetup" again, then "Setup".
    add(
        "linked_setup_refused_after_amd_stored",
        setup=record(fields=setup_fields(LinkedOptionEnable=0)),
        statuses=dict(set_setup=[ERR_WP]),
        ops=(METRONOME, METRONOME),
    )
    add(
        "linked_both_writes_fail",
        setup=record(fields=setup_fields(LinkedOptionEnable=0)),
        statuses=dict(set_setup=[ERR_WP], set_amd=[ERR_WP]),
        ops=(METRONOME, METRONOME),
    )
    add(
        "pstate_then_linked_amd_write_fails",
        setup=record(fields=setup_fields(LinkedOptionEnable=0, CustomPstateEnable=1)),
        statuses=dict(set_amd=[OK, ERR_WP]),
        ops=(METRONOME, METRONOME),
    )
    add(
        "first_amd_write_fails_then_restart",
        setup=record(fields=setup_fields(LinkedOptionEnable=0, CustomPstateEnable=1)),
        statuses=dict(set_amd=[ERR_OOR, OK]),
    )
    add("entry_create_fails", entry=dict(create=[ERR_OOR]))
    add("entry_second_register_fails", entry=dict(register=[OK, ERR_BARE]))
    add("entry_register_warning", entry=dict(register=[WARN_WRITE]), ops=(METRONOME,))
    add("entry_allocate_fails", entry=dict(allocate=[ERR_OOR]))
    add(
        "entered_twice",
        setup=record(fields=setup_fields(CustomPstateEnable=2, Ctrl1=5)),
        ops=(ENTER_AGAIN, METRONOME, PCIIO),
    )
    add(
        "tpl_raised_installs_queue",
        setup=record(fields=setup_fields(CustomPstateEnable=1)),
        ops=(RAISE_CALLBACK, METRONOME, METRONOME, PCIIO, RAISE_NOTIFY, PCIIO, RESTORE, RESTORE),
    )
    add("metronome_twice", setup=record(fields=setup_fields(CustomPstateEnable=1)), ops=(METRONOME, METRONOME))
    if alt:
        return c
    # Graphics and the debug channel.
    add("display_first_path", pci=DISPLAY_BEHIND_11)
    add("display_behind_bridge", pci=DISPLAY_BEHIND_BRIDGE)
    add("display_second_path", pci=DISPLAY_SECOND_PATH)
    add("bridge_behind_bridge", pci=BRIDGE_BEHIND_BRIDGE + [(0, SEC_12, 0)])
    add("bus_beyond_window", pci=BUS_BEYOND_WINDOW)
    add("b3_zero_probes_bus_0", pci=[(0, SEC_12, 0), (0, CLASS, 0x03)], ops=(PCIIO,))
    add(
        "igpu_off_nothing_found",
        setup=record(fields=setup_fields(iGPUControl=0)),
        amd=record(seed=0x5B, fields=amd_fields(layout, igpu=1)),
        ops=(PCIIO,),
    )
    add(
        "policy_1_only_extvga",
        setup=record(fields=setup_fields(ExtVgaIgpuPolicy=1)),
        pci=DISPLAY_BEHIND_11,
        ops=(PCIIO,),
    )
    add(
        "policy_1_igpu_0",
        setup=record(fields=setup_fields(ExtVgaIgpuPolicy=1, iGPUControl=0)),
        pci=DISPLAY_BEHIND_11,
        ops=(PCIIO,),
    )
    add(
        "igpu_5_found",
        setup=record(fields=setup_fields(iGPUControl=5, EXTVGA=1)),
        amd=record(seed=0x5B, fields=amd_fields(layout, igpu=0)),
        pci=DISPLAY_BEHIND_11,
        ops=(PCIIO,),
    )
    add("igpu_2_nothing_found", setup=record(fields=setup_fields(iGPUControl=2)), ops=(PCIIO,))
    add(
        "graphics_write_fails_prints",
        setup=record(fields=setup_fields()),
        pci=DISPLAY_BEHIND_11,
        statuses=dict(set_amd=[ERR_DEVICE]),
        ops=(PCIIO, PCIIO),
    )
    add("graphics_reread_fails", pci=DISPLAY_BEHIND_11, statuses=dict(get_setup=[OK, ERR_DEVICE]), ops=(PCIIO,))
    add(
        "graphics_close_fails",
        setup=record(fields=setup_fields(ExtVgaIgpuPolicy=1)),
        pci=DISPLAY_BEHIND_11,
        close=[ERR_DEVICE],
        ops=(PCIIO, PCIIO),
    )
    add(
        "graphics_read_fails_stays_open",
        statuses=dict(get_amd=[ERR_NOT_FOUND]),
        pci=DISPLAY_BEHIND_11,
        ops=(PCIIO, PCIIO),
    )
    add("typical_start", setup=record(fields=setup_fields(CustomPstateEnable=1)), pci=DISPLAY_BEHIND_11)
    add(
        "smbus_error_bits",
        pci=DISPLAY_BEHIND_11,
        smbus=[0x01, 0x04, 0x81, 0x08, 0x10, 0xE1, 0xFF],
        smbus_default=0x02,
        ops=(PCIIO,),
    )
    add("smbus_busy_then_done", pci=DISPLAY_BEHIND_11, smbus=[0x01] * 31, ops=(PCIIO,))
    add("smbus_never_ends", pci=DISPLAY_BEHIND_11, smbus_default=0x01, ops=(PCIIO,))
    return c


def format_case(fmt, args=b""):
    return fmt + b"\0" + args


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def text(s):
    return bytes([len(s)]) + s


def format_cases(hostile):
    c = {
        "empty": format_case(b""),
        "plain": format_case(b"no conversions here"),
        "min_int": format_case(b"%d", u32(-2147483648)),
        "all_ones_signed": format_case(b"%d", u32(4294967295)),
        "unsigned_minus_one": format_case(b"%u", u32(-1)),
        "hex": format_case(b"%x %X %p", u32(0xAB) + u32(0) + u32(0x10)),
        "grouping": format_case(
            b"%,d %,d %,d %,u %,x %,X",
            u32(999) + u32(1000) + u32(-123456) + u32(4294967295) + u32(0xFFFF) + u32(0x10000000),
        ),
        "pads": format_case(
            b"%5d|%05d|%+05d|%-5d|%-05d|% 5d|%+x|%+d|%08,x|%0x|%10x|%2d",
            u32(-42)
            + u32(-42)
            + u32(42)
            + u32(42)
            + u32(42)
            + u32(42)
            + u32(0x1F)
            + u32(-5)
            + u32(0x12345)
            + u32(5)
            + u32(5)
            + u32(555),
        ),
        "star_width": format_case(b"%*d", u32(5) + u32(42)),
        "chars": format_case(b"%c%c%5c", bytes([65, 66, 66])),
        "mixed": format_case(b"%d %s %c %x", u32(-1) + text(b"ab") + bytes([67]) + u32(31)),
        "char_zero": format_case(b"a%cb", bytes([0])),
        "two_flags": format_case(b"%-+5d", b""),
        "zero_star": format_case(b"%0*d", b""),
        "comma_before_width": format_case(b"%,5d", b""),
        "unknown": format_case(b"%D%%%q", b""),
        "unknown_after_number": format_case(b"%d%q%c%q", u32(77) + bytes([0x41])),
        "s_with_percent": format_case(b"%10s", text(b"h%i\n")),
        "line_feeds": format_case(b"iGPUControl -> %x Before Reset\n", u32(0xFF)),
        "text_255": format_case(b"x" * 250 + b"%5d", u32(1)),
        "width_159": format_case(b"%0159d|%-159x", u32(-1) + u32(1)),
    }
    if hostile:
        c.update(
            {
                "huge_width": format_case(b"%99999999999d|%0999x", u32(1) + u32(2)),
                "huge_star": format_case(b"%*d|%*x", u32(-1) + u32(7) + u32(0x80000000) + u32(8)),
                "long_text": format_case(b"%s", bytes([200]) + b"L" * 1000),
                "over_255": format_case(b"y" * 300),
                "over_255_by_conversion": format_case(b"z" * 250 + b"%0100d%c", u32(3) + bytes([0x41])),
                "ends_in_percent": format_case(b"abc%"),
                "ends_in_flags": format_case(b"abc%-0"),
                "ends_in_star": format_case(b"abc%*", u32(9)),
                "ends_in_comma": format_case(b"abc%+12,"),
                "null_s": format_case(b"[%s]", bytes([0xFF])),
                "many_args": format_case(b"%d" * 40, u32(1) * 40),
            }
        )
    return c


def write(target, cases):
    directory = os.path.join(ROOT, target)
    os.makedirs(directory, exist_ok=True)
    for name, data in cases.items():
        with open(os.path.join(directory, name), "wb") as handle:
            handle.write(data)


def main():
    write("SetupSyncDxeFuzz", driver_cases("A"))
    write("SetupSyncAltDxeFuzz", driver_cases("B"))
    write("FormatDebugTextFuzz", format_cases(False))
    write("FormatDebugTextHostileFuzz", format_cases(True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
