"""Real-boot scenarios: the drivers dispatched from the test firmware image
on a QEMU topology, the records created by the board stand-in on the first
start, and restarts that really restart over the same variable store.

Each topology comes with the configuration bytes the drivers' probe reads
on it once the firmware has numbered the buses; the runner checks them
against the real configuration space, so the model is fed the machine the
drivers saw."""

from dataclasses import dataclass

from common.model import CLASS_DISPLAY, LAYOUT_A, LAYOUT_B, REG_CLASS, REG_SECONDARY, RecordingPci
from e2e.scenarios import quiet_amd_setup, quiet_setup


@dataclass(frozen=True)
class Topology:
    name: str
    devices: tuple  # QEMU arguments
    registers: tuple  # (bus, device, function, register, value) as the probe reads them


# 0:1.1 is only enumerated when 0:1.0 exists; q35's own VGA (left out with
# -vga none) would otherwise sit at 0:1.0. Buses are numbered depth first:
# 0:1.0 leads to bus 1, 0:1.1 to bus 2.
ROOT_PORTS = (
    "-device",
    "pcie-root-port,id=port10,bus=pcie.0,addr=1.0,multifunction=on,chassis=1",
    "-device",
    "pcie-root-port,id=port11,bus=pcie.0,addr=1.1,chassis=2",
)

NO_CARD = Topology("root ports at 0:1.0 and 0:1.1, nothing behind them", ROOT_PORTS, ((0, 1, 1, REG_SECONDARY, 2),))

CARD_BEHIND_1_1 = Topology(
    "a display controller behind the root port at 0:1.1",
    ROOT_PORTS + ("-device", "VGA,bus=port11,addr=0.0"),
    ((0, 1, 1, REG_SECONDARY, 2), (2, 0, 0, REG_CLASS, CLASS_DISPLAY)),
)

# The probe's second path: 0:1.2 -> B1, B1:0.2 -> B2, B2:4.0 -> B3, display
# at B3:0.0. A root port's link holds device 0 only, so B1:0.2 is function 2
# of a multifunction device there; both functions are PCIe-to-PCI bridges,
# and a PCI-to-PCI bridge sits in slot 4 of the second one's bus. Numbering:
# 0:1.2 -> 3, 3:0.0 -> 4, 3:0.2 -> 5, 5:4.0 -> 6.
CARD_ON_SECOND_PATH = Topology(
    "a display controller behind the bridge chain from 0:1.2",
    ROOT_PORTS
    + (
        "-device",
        "pcie-root-port,id=port12,bus=pcie.0,addr=1.2,chassis=3",
        "-device",
        "pcie-pci-bridge,id=chain0,bus=port12,addr=0.0,multifunction=on",
        "-device",
        "pcie-pci-bridge,id=chain2,bus=port12,addr=0.2",
        "-device",
        "pci-bridge,id=chain4,bus=chain2,addr=4.0,chassis_nr=4,shpc=off",
        "-device",
        "VGA,bus=chain4,addr=0.0",
    ),
    (
        (0, 1, 1, REG_SECONDARY, 2),
        (0, 1, 2, REG_SECONDARY, 3),
        (3, 0, 2, REG_SECONDARY, 5),
        (5, 4, 0, REG_SECONDARY, 6),
        (6, 0, 0, REG_CLASS, CLASS_DISPLAY),
    ),
)


@dataclass
class FirmwareScenario:
    name: str
    story: str
    cpu: str
    topology: Topology
    setup: object  # bytes, or None: not created
    amd_setup: object
    # Written by hand, checked against the model: SMBus text over the whole
    # run and the number of restarts.
    smbus: str
    restarts: int


def firmware_scenarios():
    return [
        FirmwareScenario(
            "card-fitted",
            "a card newly behind 0:1.1 and a changed custom P-state",
            "qemu64",
            CARD_BEHIND_1_1,
            quiet_setup(),
            quiet_amd_setup(LAYOUT_A, fid=128, did=8, vid=80),
            smbus="iGPUControl -> 0 Before Reset\r\nEXTVGA -> 1 \r\n",
            restarts=1,
        ),
        FirmwareScenario(
            "card-removed",
            "the card is gone: integrated graphics back on",
            "qemu64",
            NO_CARD,
            quiet_setup(iGPUControl=0, EXTVGA=1),
            quiet_amd_setup(LAYOUT_A, igpu=0),
            smbus="iGPUControl -> FF Before Reset\r\nEXTVGA -> 0 \r\n",
            restarts=1,
        ),
        FirmwareScenario(
            "nothing-to-do",
            "the records already agree with the card that is fitted",
            "qemu64",
            CARD_BEHIND_1_1,
            quiet_setup(iGPUControl=0, EXTVGA=1),
            quiet_amd_setup(LAYOUT_A, igpu=0),
            smbus="",
            restarts=0,
        ),
        FirmwareScenario(
            "alt-linked-option",
            "alternate processor, linked option disagrees: layout B, restart",
            "fam15h-m60",
            CARD_BEHIND_1_1,
            quiet_setup(LinkedOptionEnable=0),
            quiet_amd_setup(LAYOUT_B, linked=2),
            smbus="",
            restarts=1,
        ),
        FirmwareScenario(
            "pstate-only",
            "only the custom P-state changed: written at the Metronome cue, no restart",
            "qemu64",
            NO_CARD,
            quiet_setup(CustomPstateFid=100, CustomPstateDid=3),
            quiet_amd_setup(LAYOUT_A),
            smbus="",
            restarts=0,
        ),
        FirmwareScenario(
            "card-second-path",
            "a card only at the end of the bridge chain from 0:1.2",
            "qemu64",
            CARD_ON_SECOND_PATH,
            quiet_setup(),
            quiet_amd_setup(LAYOUT_A),
            smbus="iGPUControl -> 0 Before Reset\r\nEXTVGA -> 1 \r\n",
            restarts=1,
        ),
    ]


def initial_store(scenario):
    store = {}
    if scenario.setup is not None:
        store["Setup"] = bytes(scenario.setup)
    if scenario.amd_setup is not None:
        store["AmdSetup"] = bytes(scenario.amd_setup)
    return store


def probe_reads(scenario):
    pci = RecordingPci(scenario.topology.registers)
    pci.find_display()
    return pci.reads
