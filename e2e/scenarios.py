"""The application-based scenarios: one machine state each, a processor
model, the records as the board firmware left them and the PCI
configuration the harness plants, with the first start's outcome written
out by hand (the runner checks it against the model as well as the boot)."""

from dataclasses import dataclass, field

from common.model import (
    CLASS_DISPLAY,
    CTRL,
    FID,
    FREQ,
    LAYOUT_A,
    LAYOUT_B,
    REG_CLASS,
    REG_SECONDARY,
    SETUP,
    SETUP_SIZE,
    VID,
    VOLT,
    is_alt_signature,
    le32,
    pstate_frequency,
    pstate_voltage,
)

# QEMU processor models and the CPUID 0x80000001 EAX each reports.
CPUS = {
    "qemu64": ("qemu64", 0x00060FB1),
    "fam15h-m60": ("qemu64,family=21,model=96,stepping=1", 0x00660F01),
    "epyc": ("EPYC", 0x00800F12),
}


# --------------------------------------------------------------------------
# Scenario records.


def opaque(size, seed):
    """Distinct neighbouring bytes, so a shifted or clobbered byte shows."""
    return bytearray((index * 7 + seed * 13 + (index >> 8) * 5) & 0xFF for index in range(size))


def quiet_setup(**fields):
    """A "Setup" record whose every setting agrees with quiet_amd_setup()."""
    data = opaque(SETUP_SIZE, 1)
    values = {
        "LinkedOptionEnable": 1,
        "LinkedOptionSelect": 1,
        "iGPUControl": 0xFF,
        "ExtVgaIgpuPolicy": 0,
        "EXTVGA": 0,
        "CustomPstateEnable": 1,
        "CustomPstateFid": 136,
        "CustomPstateDid": 8,
        "CustomPstateVid": 72,
        "CustomPstateCtrl1": 0x80,
        "CustomPstateCtrl2": 0x81,
    }
    values.update(fields)
    for name, value in values.items():
        data[SETUP[name]] = value
    return data


def quiet_amd_setup(
    layout, fid=136, did=8, vid=72, ctrl=(0x80, 0x81), freq=None, volt=None, igpu=0x0F, linked=1, block2_vid=None
):
    data = opaque(layout.size, 2)
    for index, block in enumerate((layout.block1, layout.block2)):
        block_vid = block2_vid if index == 1 and block2_vid is not None else vid
        data[block + CTRL] = ctrl[index]
        data[block + FREQ : block + FREQ + 4] = le32(pstate_frequency(fid, did) if freq is None else freq)
        data[block + VOLT : block + VOLT + 4] = le32(pstate_voltage(vid) if volt is None else volt)
        data[block + FID : block + VID + 1] = bytes((fid, did, block_vid))
    if layout.igpu >= 0:
        data[layout.igpu] = igpu
    data[layout.linked_valid] = 1
    data[layout.linked] = linked
    return data


# PCI topologies: (bus, device, function, register, value).
DISPLAY_FIRST_PATH = [(0, 1, 1, REG_SECONDARY, 0x10), (0x10, 0, 0, REG_CLASS, CLASS_DISPLAY)]
DISPLAY_SECOND_PATH = [
    (0, 1, 1, REG_SECONDARY, 0x05),  # a bridge with nothing behind it
    (0, 1, 2, REG_SECONDARY, 0x20),
    (0x20, 0, 2, REG_SECONDARY, 0x21),
    (0x21, 4, 0, REG_SECONDARY, 0x22),
    (0x22, 0, 0, REG_CLASS, CLASS_DISPLAY),
]
NO_DISPLAY = []


@dataclass
class Scenario:
    name: str
    story: str
    cpu: str
    setup: object  # bytes, or None when missing
    amd_setup: object
    pci: list
    # Hand-written expectations of the first start.
    writes: list  # [(driver, record)]
    smbus: str
    reset: bool
    # {record: {offset: bytes}} that must hold after the first start.
    bytes_after: dict = field(default_factory=dict)
    smoke: bool = False


def typical_start():
    setup = quiet_setup()  # custom P-state FID 136 DID 8 VID 72
    amd = quiet_amd_setup(LAYOUT_A, fid=128, did=8, vid=80)
    return Scenario(
        "typical-start",
        "changed custom P-state and a display card newly behind 0:1.1",
        "qemu64",
        setup,
        amd,
        DISPLAY_FIRST_PATH,
        writes=[("SetupSyncDxe", "AmdSetup"), ("SetupSyncDxe", "Setup"), ("SetupSyncDxe", "AmdSetup")],
        smbus="iGPUControl -> 0 Before Reset\r\nEXTVGA -> 1 \r\n",
        reset=True,
        bytes_after={
            "Setup": {315: b"\x00", 475: b"\x01"},
            "AmdSetup": {
                214: b"\x00",
                14: bytes.fromhex("480D0000"),
                18: bytes.fromhex("E0C81000"),
                22: bytes((136, 8, 72)),
                34: bytes((136, 8, 72)),
            },
        },
    )


def gate(cpu):
    """The same board settings on three processors: which driver serves shows
    in the offsets it writes and in whether graphics are handled at all."""
    alt = is_alt_signature(CPUS[cpu][1])
    layout = LAYOUT_B if alt else LAYOUT_A
    setup = quiet_setup(CustomPstateFid=100, CustomPstateDid=3, CustomPstateVid=255)
    amd = quiet_amd_setup(layout)
    freq = bytes.fromhex("0A1A0000")  # 6666 MHz (100 x 200 / 3, truncated)
    volt = bytes.fromhex("1A55FFFF")  # -43750 uV for VID 255
    block1 = layout.block1
    if alt:
        return Scenario(
            "gate-" + cpu,
            "SetupSyncAltDxe serves: P-state pushed at layout B offsets, graphics untouched",
            cpu,
            setup,
            amd,
            DISPLAY_FIRST_PATH,
            writes=[("SetupSyncAltDxe", "AmdSetup")],
            smbus="",
            reset=False,
            bytes_after={
                "AmdSetup": {
                    block1 + FREQ: freq,
                    block1 + VOLT: volt,
                    block1 + FID: bytes((100, 3, 255)),
                    31 + FID: bytes((100, 3, 255)),
                },
                "Setup": {315: b"\xFF", 475: b"\x00"},
            },
        )
    return Scenario(
        "gate-" + cpu,
        "SetupSyncDxe serves: P-state pushed at layout A offsets, then graphics",
        cpu,
        setup,
        amd,
        DISPLAY_FIRST_PATH,
        writes=[("SetupSyncDxe", "AmdSetup"), ("SetupSyncDxe", "Setup"), ("SetupSyncDxe", "AmdSetup")],
        smbus="iGPUControl -> 0 Before Reset\r\nEXTVGA -> 1 \r\n",
        reset=True,
        bytes_after={
            "AmdSetup": {
                block1 + FREQ: freq,
                block1 + VOLT: volt,
                block1 + FID: bytes((100, 3, 255)),
                25 + FID: bytes((100, 3, 255)),
                214: b"\x00",
            }
        },
    )


def scenarios():
    result = [
        Scenario(
            "smoke-" + cpu,
            "both images load and their entries return EFI_SUCCESS",
            cpu,
            None,
            None,
            NO_DISPLAY,
            writes=[],
            smbus="",
            reset=False,
            smoke=True,
        )
        for cpu in CPUS
    ]
    result.append(typical_start())
    result.extend(gate(cpu) for cpu in CPUS)
    result.append(
        Scenario(
            "linked-option-restart",
            "LinkedOptionEnable 0 against selector 1: both records written, restart",
            "qemu64",
            quiet_setup(LinkedOptionEnable=0),
            quiet_amd_setup(LAYOUT_A, linked=2),
            NO_DISPLAY,
            writes=[("SetupSyncDxe", "AmdSetup"), ("SetupSyncDxe", "Setup")],
            smbus="",
            reset=True,
            bytes_after={"Setup": {200: b"\x01"}, "AmdSetup": {275: b"\x01", 276: b"\x01"}},
        )
    )
    result.append(
        Scenario(
            "linked-option-and-pstate-alt",
            "selector 2 against enable 1 and a new P-state on layout B",
            "epyc",
            quiet_setup(LinkedOptionSelect=2, CustomPstateFid=120),
            quiet_amd_setup(LAYOUT_B),
            NO_DISPLAY,
            writes=[("SetupSyncAltDxe", "AmdSetup"), ("SetupSyncAltDxe", "AmdSetup"), ("SetupSyncAltDxe", "Setup")],
            smbus="",
            reset=True,
            bytes_after={
                "Setup": {200: b"\x00"},
                "AmdSetup": {276: b"\x01", 277: b"\x02", 20: bytes.fromhex("B80B0000"), 28: bytes((120, 8, 72))},
            },
        )
    )
    result.append(
        Scenario(
            "pstate-push",
            "only block 2 VID differs: both blocks recomputed, no restart",
            "qemu64",
            quiet_setup(),
            quiet_amd_setup(LAYOUT_A, freq=0, volt=0, block2_vid=71),
            NO_DISPLAY,
            writes=[("SetupSyncDxe", "AmdSetup")],
            smbus="",
            reset=False,
            bytes_after={
                "AmdSetup": {
                    13: bytes.fromhex("80" "480D0000" "E0C81000" "880848"),
                    25: bytes.fromhex("81" "480D0000" "E0C81000" "880848"),
                }
            },
        )
    )
    result.append(
        Scenario(
            "display-second-path",
            "display behind the 0:1.2 bridge chain, nothing behind 0:1.1",
            "qemu64",
            quiet_setup(),
            quiet_amd_setup(LAYOUT_A),
            DISPLAY_SECOND_PATH,
            writes=[("SetupSyncDxe", "Setup"), ("SetupSyncDxe", "AmdSetup")],
            smbus="iGPUControl -> 0 Before Reset\r\nEXTVGA -> 1 \r\n",
            reset=True,
            bytes_after={"Setup": {315: b"\x00", 475: b"\x01"}, "AmdSetup": {214: b"\x00"}},
        )
    )
    result.append(
        Scenario(
            "display-removed",
            "card gone: integrated graphics switched back on",
            "qemu64",
            quiet_setup(iGPUControl=0, EXTVGA=1),
            quiet_amd_setup(LAYOUT_A, igpu=0),
            NO_DISPLAY,
            writes=[("SetupSyncDxe", "Setup"), ("SetupSyncDxe", "AmdSetup")],
            smbus="iGPUControl -> FF Before Reset\r\nEXTVGA -> 0 \r\n",
            reset=True,
            bytes_after={"Setup": {315: b"\xFF", 475: b"\x00"}, "AmdSetup": {214: b"\x0F"}},
        )
    )
    result.append(
        Scenario(
            "extvga-only",
            "card found with ExtVgaIgpuPolicy 1: EXTVGA recorded, no restart",
            "qemu64",
            quiet_setup(ExtVgaIgpuPolicy=1),
            quiet_amd_setup(LAYOUT_A),
            DISPLAY_FIRST_PATH,
            writes=[("SetupSyncDxe", "Setup"), ("SetupSyncDxe", "AmdSetup")],
            smbus="iGPUControl -> FF Before Reset\r\nEXTVGA -> 1 \r\n",
            reset=False,
            bytes_after={"Setup": {315: b"\xFF", 475: b"\x01"}, "AmdSetup": {214: b"\x0F"}},
        )
    )
    result.append(
        Scenario(
            "amdsetup-missing",
            "no AmdSetup record: nothing written whatever Setup holds",
            "qemu64",
            quiet_setup(LinkedOptionEnable=0, CustomPstateFid=140),
            None,
            DISPLAY_FIRST_PATH,
            writes=[],
            smbus="",
            reset=False,
        )
    )
    result.append(
        Scenario(
            "invalid-selector",
            "LinkedOptionSelect 3: never written, no restart",
            "qemu64",
            quiet_setup(LinkedOptionSelect=3, LinkedOptionEnable=0),
            quiet_amd_setup(LAYOUT_A),
            NO_DISPLAY,
            writes=[],
            smbus="",
            reset=False,
        )
    )
    result.append(
        Scenario(
            "amdsetup-other-layout",
            "a 402-byte AmdSetup on a processor that reads 361: too large, nothing done",
            "qemu64",
            quiet_setup(LinkedOptionEnable=0, CustomPstateFid=140),
            quiet_amd_setup(LAYOUT_B),
            DISPLAY_FIRST_PATH,
            writes=[],
            smbus="",
            reset=False,
        )
    )
    result.append(
        Scenario(
            "short-setup",
            "a 497-byte Setup: no pass does anything",
            "qemu64",
            quiet_setup(LinkedOptionEnable=0, CustomPstateFid=140)[: SETUP_SIZE - 1],
            quiet_amd_setup(LAYOUT_A),
            DISPLAY_FIRST_PATH,
            writes=[],
            smbus="",
            reset=False,
        )
    )
    result.append(
        Scenario(
            "pstate-did0",
            "P-state enabled with DID 0: only the two Ctrl bytes are copied",
            "fam15h-m60",
            quiet_setup(CustomPstateDid=0, CustomPstateFid=50, CustomPstateCtrl2=0x92),
            quiet_amd_setup(LAYOUT_B),
            NO_DISPLAY,
            writes=[("SetupSyncAltDxe", "AmdSetup")],
            smbus="",
            reset=False,
            bytes_after={"AmdSetup": {31: b"\x92", 19: b"\x80", 28: bytes((136, 8, 72)), 40: bytes((136, 8, 72))}},
        )
    )
    return result
