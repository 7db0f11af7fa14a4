"""The drivers' rules, written independently of their code: what one start
does to the stored records, which lines it prints and whether it restarts.
The end-to-end runner checks every boot against it."""

import struct
from dataclasses import dataclass, field

DRIVERS = ("SetupSyncDxe", "SetupSyncAltDxe")

# The records' vendor GUIDs, as efivarfs names them, and the attributes
# they are stored with: non-volatile, boot-service and runtime access.
RECORD_GUIDS = {"Setup": "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", "AmdSetup": "3a997502-647a-4c82-998e-52ef9486a247"}
STORED_ATTRIBUTES = 0x7

SETUP_SIZE = 498
SETUP = {
    "LinkedOptionEnable": 200,
    "iGPUControl": 315,
    "LinkedOptionSelect": 470,
    "ExtVgaIgpuPolicy": 474,
    "EXTVGA": 475,
    "CustomPstateEnable": 484,
    "CustomPstateFid": 493,
    "CustomPstateDid": 494,
    "CustomPstateVid": 495,
    "CustomPstateCtrl1": 496,
    "CustomPstateCtrl2": 497,
}


@dataclass(frozen=True)
class Layout:
    name: str
    size: int
    block1: int
    block2: int
    igpu: int  # -1: the layout has no integrated-graphics byte
    linked_valid: int
    linked: int


LAYOUT_A = Layout("A", 361, 13, 25, 214, 275, 276)
LAYOUT_B = Layout("B", 402, 19, 31, -1, 276, 277)

# Offsets inside a 12-byte P-state block.
CTRL, FREQ, VOLT, FID, DID, VID = 0, 1, 5, 9, 10, 11

PCI_WINDOW_BUSES = 64
CLASS_DISPLAY, CLASS_BRIDGE = 0x03, 0x06
REG_CLASS, REG_SECONDARY = 0x0B, 0x19


def is_alt_signature(signature):
    return (signature & 0x0FFF0F00) in (0x00660F00, 0x00800F00)


def le32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def pstate_frequency(fid, did):
    return fid * 200 // did


def pstate_voltage(vid):
    return (248 - vid) * 6250


class PciModel:
    """Configuration reads as the planted window answers them."""

    def __init__(self, registers):
        self.functions = {}
        for bus, device, function, register, value in registers:
            self.functions.setdefault((bus, device, function), {})[register] = value

    def read(self, bus, device, function, register):
        if bus >= PCI_WINDOW_BUSES or (bus, device, function) not in self.functions:
            return 0xFF
        return self.functions[(bus, device, function)].get(register, 0)

    def probe_behind(self, bus):
        base_class = self.read(bus, 0, 0, REG_CLASS)
        if base_class != CLASS_BRIDGE:
            return int(base_class == CLASS_DISPLAY)
        secondary = self.read(bus, 3, 1, REG_SECONDARY)
        base_class = self.read(secondary, 0, 0, REG_CLASS)
        if base_class == CLASS_BRIDGE:
            return 0
        return int(base_class == CLASS_DISPLAY)

    def find_display(self):
        first = self.read(0, 1, 1, REG_SECONDARY)
        if first != 0 and self.probe_behind(first):
            return 1
        bus = self.read(0, 1, 2, REG_SECONDARY)
        bus = self.read(bus, 0, 2, REG_SECONDARY)
        bus = self.read(bus, 4, 0, REG_SECONDARY)
        return self.probe_behind(bus)


# Attribute bits a store refuses every write with: counter-based
# authenticated writes are deprecated, and a time-based one needs a signed
# payload the drivers never make. The drivers write with the attributes
# they read.
REFUSALS = ((0x10, "EFI_UNSUPPORTED"), (0x20, "EFI_SECURITY_VIOLATION"))
ATTRIBUTES = 0x7


def write_status(attributes):
    for bit, status in REFUSALS:
        if attributes & bit:
            return status
    return "EFI_SUCCESS"


@dataclass
class StartOutcome:
    writes: list = field(default_factory=list)  # (driver, record name, size)
    statuses: list = field(default_factory=list)  # one a write: "EFI_SUCCESS" or the refusal
    smbus: str = ""
    reset: bool = False
    after_sync: dict = None  # the records once the option copy has run
    sync_reset: bool = False


def model_read(store, name, size):
    data = store.get(name)
    # Missing, larger than the buffer, or shorter than the record: no pass.
    if data is None or len(data) != size:
        return None
    return bytearray(data)


def model_write(store, attributes, driver, name, data, outcome):
    """One SetVariable; True when the store took it."""
    status = write_status((attributes or {}).get(name, ATTRIBUTES))
    outcome.writes.append((driver, name, len(data)))
    outcome.statuses.append(status)
    if status != "EFI_SUCCESS":
        return False
    store[name] = bytes(data)
    return True


def model_sync(store, driver, layout, outcome, attributes=None):
    setup = model_read(store, "Setup", SETUP_SIZE)
    if setup is None:
        return
    amd = model_read(store, "AmdSetup", layout.size)
    if amd is None:
        return

    def write(name, data):
        return model_write(store, attributes, driver, name, data, outcome)

    disagreed = False
    select = setup[SETUP["LinkedOptionSelect"]]
    if select in (1, 2):
        enable = 1 if select == 1 else 0
        if setup[SETUP["LinkedOptionEnable"]] != enable:
            setup[SETUP["LinkedOptionEnable"]] = enable
            amd[layout.linked] = select
            amd[layout.linked_valid] = 1
            disagreed = True

    ctrl = (setup[SETUP["CustomPstateCtrl1"]], setup[SETUP["CustomPstateCtrl2"]])
    codes = bytes(setup[SETUP["CustomPstateFid"] : SETUP["CustomPstateVid"] + 1])
    blocks = (layout.block1, layout.block2)
    ctrl_agrees = all(amd[block + CTRL] == value for block, value in zip(blocks, ctrl))
    changed = False
    if setup[SETUP["CustomPstateEnable"]] == 1 and codes[1] != 0:
        codes_agree = all(bytes(amd[block + FID : block + VID + 1]) == codes for block in blocks)
        if not (ctrl_agrees and codes_agree):
            for block, value in zip(blocks, ctrl):
                amd[block + CTRL] = value
                amd[block + FID : block + VID + 1] = codes
                amd[block + FREQ : block + FREQ + 4] = le32(pstate_frequency(codes[0], codes[1]))
                amd[block + VOLT : block + VOLT + 4] = le32(pstate_voltage(codes[2]))
            changed = True
    elif not ctrl_agrees:
        for block, value in zip(blocks, ctrl):
            amd[block + CTRL] = value
        changed = True
    if changed:
        write("AmdSetup", amd)
    if disagreed:
        # "Setup" last: agreement is judged on it alone. A refused write
        # ends the pass without a restart.
        if write("AmdSetup", amd) and write("Setup", setup):
            outcome.reset = True


def model_graphics(store, pci, outcome, attributes=None):
    driver = "SetupSyncDxe"
    setup = model_read(store, "Setup", SETUP_SIZE)
    if setup is None:
        return
    amd = model_read(store, "AmdSetup", LAYOUT_A.size)
    if amd is None:
        return
    found = pci.find_display()
    policy = setup[SETUP["ExtVgaIgpuPolicy"]]
    igpu = setup[SETUP["iGPUControl"]]
    if found and policy == 0:
        new_igpu, target = 0, 0
    elif igpu in (0, 0xFF):
        new_igpu, target = 0xFF, 0x0F
    else:
        new_igpu, target = igpu, 1
    save = restart = False
    if new_igpu != igpu:
        setup[SETUP["iGPUControl"]] = new_igpu
        restart = True
    if amd[LAYOUT_A.igpu] != target:
        amd[LAYOUT_A.igpu] = target
        save = restart = True
    if setup[SETUP["EXTVGA"]] != found:
        setup[SETUP["EXTVGA"]] = found
        save = True
    if save or restart:
        stored_both = [
            model_write(store, attributes, driver, name, data, outcome)
            for name, data in (("Setup", setup), ("AmdSetup", amd))
        ]
        # The lines print "Setup" as read back from the store.
        stored = store["Setup"]
        outcome.smbus += "iGPUControl -> %X Before Reset\r\n" % stored[SETUP["iGPUControl"]]
        outcome.smbus += "EXTVGA -> %X \r\n" % stored[SETUP["EXTVGA"]]
        outcome.reset = restart and all(stored_both)


def model_start(store, signature, pci, attributes=None):
    """One start: the Metronome installation, then the PCI I/O one.
    attributes: each record's, where not the usual 0x7."""
    outcome = StartOutcome()
    alt = is_alt_signature(signature)
    layout = LAYOUT_B if alt else LAYOUT_A
    model_sync(store, DRIVERS[1] if alt else DRIVERS[0], layout, outcome, attributes)
    outcome.after_sync = dict(store)
    outcome.sync_reset = outcome.reset
    if not outcome.reset and not alt:
        model_graphics(store, pci, outcome, attributes)
    return outcome


class RecordingPci(PciModel):
    """The model's view of the machine, noting every register the probe reads."""

    def __init__(self, registers):
        super().__init__(registers)
        self.reads = []

    def read(self, bus, device, function, register):
        if (bus, device, function, register) not in self.reads:
            self.reads.append((bus, device, function, register))
        return super().read(bus, device, function, register)


def model_starts(store, signature, pci, limit):
    """Starts until one does not restart: (records before, outcome, records after)."""
    starts = []
    for _ in range(limit):
        before = dict(store)
        outcome = model_start(store, signature, pci)
        starts.append((before, outcome, dict(store)))
        if not outcome.reset:
            break
    return starts
