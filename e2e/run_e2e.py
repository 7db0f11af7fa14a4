#!/usr/bin/env python3
"""Boots both driver images in OVMF under QEMU and checks what they did.

Every scenario is one machine: a processor model, the "Setup" and
"AmdSetup" records as the board firmware left them, and the PCI
configuration that the harness plants. The first boot stages the records,
starts both drivers and installs the protocols they wait for. The second
boot, over the same variable store, is the next start: it dumps both
records, starts the drivers again and must find nothing to do.

What is observed, and how:
  - the serial console: the harness's report lines (entry statuses, every
    variable call each driver made, record dumps);
  - the SMBus command port 0xB23 (isa-debugcon): the diagnostic text;
  - the other SMBus and delay ports (more isa-debugcon devices): counts;
  - the restart through port 0xCF9: QEMU exits with status 0 (-no-reboot).

The expected outcome comes from a model of the drivers' rules written here,
independently of the drivers' code, and from per-scenario expectations
written by hand; the two must agree with each other and with the boot.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import struct
import subprocess
import sys
import textwrap
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from model import (
    CLASS_DISPLAY, CTRL, DID, DRIVERS, FID, FREQ, LAYOUT_A, LAYOUT_B, REG_CLASS, REG_SECONDARY, SETUP,
    SETUP_SIZE, VID, VOLT, PciModel, is_alt_signature, le32, model_start, pstate_frequency, pstate_voltage,
)

REPO = Path(__file__).resolve().parent.parent
DEFAULT_HARNESS = REPO / "build" / "uefi" / "e2e" / "SetupSyncE2eHarness.efi"
DEFAULT_WORK = REPO / "build" / "e2e"
OVMF_CODE = Path("/usr/share/OVMF/OVMF_CODE_4M.fd")
OVMF_VARS = Path("/usr/share/OVMF/OVMF_VARS_4M.fd")

BOOT_TIMEOUT_S = 120
# A restart before the harness ran belongs to the firmware, not the drivers;
# the same boot is tried again over the same store this many times.
FIRMWARE_RESTART_RETRIES = 2

EXIT_RESET = 0
EXIT_FINISHED = (0x10 << 1) | 1
EXIT_HARNESS_FAILED = (0x11 << 1) | 1

MODE_SMOKE, MODE_RUN, MODE_VERIFY = 1, 2, 3
STORED_ATTRIBUTES = 0x7  # non-volatile | boot service | runtime
EFI_NOT_FOUND = 0x800000000000000E


# QEMU processor models and the CPUID 0x80000001 EAX each reports.
CPUS = {
    "qemu64": ("qemu64", 0x00060FB1),
    "fam15h-m60": ("qemu64,family=21,model=96,stepping=1", 0x00660F01),
    "epyc": ("EPYC", 0x00800F12),
}

# The SMBus command port carries the text; the host status, control and
# address ports and the two delay ports are captured to count their writes
# per character.
SMBUS_DATA_PORT = 0xB23
COUNTED_PORTS = (0xB20, 0xB22, 0xB24, 0xE0, 0xE1)
IO_DELAY_PAIRS_PER_CHARACTER = 301 + 4


# --------------------------------------------------------------------------
# Scenario records.

def opaque(size, seed):
    """Distinct neighbouring bytes, so a shifted or clobbered byte shows."""
    return bytearray((index * 7 + seed * 13 + (index >> 8) * 5) & 0xFF for index in range(size))


def quiet_setup(**fields):
    """A "Setup" record whose every setting agrees with quiet_amd_setup()."""
    data = opaque(SETUP_SIZE, 1)
    values = {
        "LinkedOptionEnable": 1, "LinkedOptionSelect": 1,
        "iGPUControl": 0xFF, "ExtVgaIgpuPolicy": 0, "EXTVGA": 0,
        "CustomPstateEnable": 1, "CustomPstateFid": 136, "CustomPstateDid": 8, "CustomPstateVid": 72,
        "CustomPstateCtrl1": 0x80, "CustomPstateCtrl2": 0x81,
    }
    values.update(fields)
    for name, value in values.items():
        data[SETUP[name]] = value
    return data


def quiet_amd_setup(layout, fid=136, did=8, vid=72, ctrl=(0x80, 0x81), freq=None, volt=None,
                    igpu=0x0F, linked=1, block2_vid=None):
    data = opaque(layout.size, 2)
    for index, block in enumerate((layout.block1, layout.block2)):
        block_vid = block2_vid if index == 1 and block2_vid is not None else vid
        data[block + CTRL] = ctrl[index]
        data[block + FREQ:block + FREQ + 4] = le32(pstate_frequency(fid, did) if freq is None else freq)
        data[block + VOLT:block + VOLT + 4] = le32(pstate_voltage(vid) if volt is None else volt)
        data[block + FID:block + VID + 1] = bytes((fid, did, block_vid))
    if layout.igpu >= 0:
        data[layout.igpu] = igpu
    data[layout.linked_valid] = 1
    data[layout.linked] = linked
    return data


# PCI topologies: (bus, device, function, register, value).
DISPLAY_FIRST_PATH = [
    (0, 1, 1, REG_SECONDARY, 0x10),
    (0x10, 0, 0, REG_CLASS, CLASS_DISPLAY),
]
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
        "typical-start", "changed custom P-state and a display card newly behind 0:1.1", "qemu64",
        setup, amd, DISPLAY_FIRST_PATH,
        writes=[("SetupSyncDxe", "AmdSetup"), ("SetupSyncDxe", "Setup"), ("SetupSyncDxe", "AmdSetup")],
        smbus="iGPUControl -> 0 Before Reset\r\nEXTVGA -> 1 \r\n", reset=True,
        bytes_after={
            "Setup": {315: b"\x00", 475: b"\x01"},
            "AmdSetup": {214: b"\x00", 14: bytes.fromhex("480D0000"), 18: bytes.fromhex("E0C81000"),
                         22: bytes((136, 8, 72)), 34: bytes((136, 8, 72))},
        })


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
            "gate-" + cpu, "SetupSyncAltDxe serves: P-state pushed at layout B offsets, graphics untouched", cpu,
            setup, amd, DISPLAY_FIRST_PATH,
            writes=[("SetupSyncAltDxe", "AmdSetup")], smbus="", reset=False,
            bytes_after={"AmdSetup": {block1 + FREQ: freq, block1 + VOLT: volt, block1 + FID: bytes((100, 3, 255)),
                                      31 + FID: bytes((100, 3, 255))},
                         "Setup": {315: b"\xFF", 475: b"\x00"}})
    return Scenario(
        "gate-" + cpu, "SetupSyncDxe serves: P-state pushed at layout A offsets, then graphics", cpu,
        setup, amd, DISPLAY_FIRST_PATH,
        writes=[("SetupSyncDxe", "AmdSetup"), ("SetupSyncDxe", "Setup"), ("SetupSyncDxe", "AmdSetup")],
        smbus="iGPUControl -> 0 Before Reset\r\nEXTVGA -> 1 \r\n", reset=True,
        bytes_after={"AmdSetup": {block1 + FREQ: freq, block1 + VOLT: volt, block1 + FID: bytes((100, 3, 255)),
                                  25 + FID: bytes((100, 3, 255)), 214: b"\x00"}})


def scenarios():
    result = [
        Scenario("smoke-" + cpu, "both images load and their entries return EFI_SUCCESS", cpu,
                 None, None, NO_DISPLAY, writes=[], smbus="", reset=False, smoke=True)
        for cpu in CPUS
    ]
    result.append(typical_start())
    result.extend(gate(cpu) for cpu in CPUS)
    result.append(Scenario(
        "linked-option-restart", "LinkedOptionEnable 0 against selector 1: both records written, restart",
        "qemu64", quiet_setup(LinkedOptionEnable=0), quiet_amd_setup(LAYOUT_A, linked=2), NO_DISPLAY,
        writes=[("SetupSyncDxe", "Setup"), ("SetupSyncDxe", "AmdSetup")], smbus="", reset=True,
        bytes_after={"Setup": {200: b"\x01"}, "AmdSetup": {275: b"\x01", 276: b"\x01"}}))
    result.append(Scenario(
        "linked-option-and-pstate-alt", "selector 2 against enable 1 and a new P-state on layout B",
        "epyc", quiet_setup(LinkedOptionSelect=2, CustomPstateFid=120),
        quiet_amd_setup(LAYOUT_B), NO_DISPLAY,
        writes=[("SetupSyncAltDxe", "AmdSetup"), ("SetupSyncAltDxe", "Setup"), ("SetupSyncAltDxe", "AmdSetup")],
        smbus="", reset=True,
        bytes_after={"Setup": {200: b"\x00"},
                     "AmdSetup": {276: b"\x01", 277: b"\x02", 20: bytes.fromhex("B80B0000"),
                                  28: bytes((120, 8, 72))}}))
    result.append(Scenario(
        "pstate-push", "only block 2 VID differs: both blocks recomputed, no restart", "qemu64",
        quiet_setup(), quiet_amd_setup(LAYOUT_A, freq=0, volt=0, block2_vid=71), NO_DISPLAY,
        writes=[("SetupSyncDxe", "AmdSetup")], smbus="", reset=False,
        bytes_after={"AmdSetup": {13: bytes.fromhex("80" "480D0000" "E0C81000" "880848"),
                                  25: bytes.fromhex("81" "480D0000" "E0C81000" "880848")}}))
    result.append(Scenario(
        "display-second-path", "display behind the 0:1.2 bridge chain, nothing behind 0:1.1", "qemu64",
        quiet_setup(), quiet_amd_setup(LAYOUT_A), DISPLAY_SECOND_PATH,
        writes=[("SetupSyncDxe", "Setup"), ("SetupSyncDxe", "AmdSetup")],
        smbus="iGPUControl -> 0 Before Reset\r\nEXTVGA -> 1 \r\n", reset=True,
        bytes_after={"Setup": {315: b"\x00", 475: b"\x01"}, "AmdSetup": {214: b"\x00"}}))
    result.append(Scenario(
        "display-removed", "card gone: integrated graphics switched back on", "qemu64",
        quiet_setup(iGPUControl=0, EXTVGA=1), quiet_amd_setup(LAYOUT_A, igpu=0), NO_DISPLAY,
        writes=[("SetupSyncDxe", "Setup"), ("SetupSyncDxe", "AmdSetup")],
        smbus="iGPUControl -> FF Before Reset\r\nEXTVGA -> 0 \r\n", reset=True,
        bytes_after={"Setup": {315: b"\xFF", 475: b"\x00"}, "AmdSetup": {214: b"\x0F"}}))
    result.append(Scenario(
        "extvga-only", "card found with ExtVgaIgpuPolicy 1: EXTVGA recorded, no restart", "qemu64",
        quiet_setup(ExtVgaIgpuPolicy=1), quiet_amd_setup(LAYOUT_A), DISPLAY_FIRST_PATH,
        writes=[("SetupSyncDxe", "Setup"), ("SetupSyncDxe", "AmdSetup")],
        smbus="iGPUControl -> FF Before Reset\r\nEXTVGA -> 1 \r\n", reset=False,
        bytes_after={"Setup": {315: b"\xFF", 475: b"\x01"}, "AmdSetup": {214: b"\x0F"}}))
    result.append(Scenario(
        "amdsetup-missing", "no AmdSetup record: nothing written whatever Setup holds", "qemu64",
        quiet_setup(LinkedOptionEnable=0, CustomPstateFid=140), None, DISPLAY_FIRST_PATH,
        writes=[], smbus="", reset=False))
    result.append(Scenario(
        "invalid-selector", "LinkedOptionSelect 3: never written, no restart", "qemu64",
        quiet_setup(LinkedOptionSelect=3, LinkedOptionEnable=0), quiet_amd_setup(LAYOUT_A), NO_DISPLAY,
        writes=[], smbus="", reset=False))
    result.append(Scenario(
        "amdsetup-other-layout", "a 402-byte AmdSetup on a processor that reads 361: too large, nothing done",
        "qemu64", quiet_setup(LinkedOptionEnable=0, CustomPstateFid=140), quiet_amd_setup(LAYOUT_B),
        DISPLAY_FIRST_PATH, writes=[], smbus="", reset=False))
    result.append(Scenario(
        "short-setup", "a 497-byte Setup: no pass does anything", "qemu64",
        quiet_setup(LinkedOptionEnable=0, CustomPstateFid=140)[:SETUP_SIZE - 1], quiet_amd_setup(LAYOUT_A),
        DISPLAY_FIRST_PATH, writes=[], smbus="", reset=False))
    result.append(Scenario(
        "pstate-did0", "P-state enabled with DID 0: only the two Ctrl bytes are copied", "fam15h-m60",
        quiet_setup(CustomPstateDid=0, CustomPstateFid=50, CustomPstateCtrl2=0x92), quiet_amd_setup(LAYOUT_B),
        NO_DISPLAY, writes=[("SetupSyncAltDxe", "AmdSetup")], smbus="", reset=False,
        bytes_after={"AmdSetup": {31: b"\x92", 19: b"\x80", 28: bytes((136, 8, 72)), 40: bytes((136, 8, 72))}}))
    return result


# --------------------------------------------------------------------------
# Booting.

def scenario_blob(mode, setup, amd_setup, pci):
    flags = (1 if setup is not None else 0) | (2 if amd_setup is not None else 0)
    setup = bytes(setup or b"")
    amd_setup = bytes(amd_setup or b"")
    blob = b"SSE2" + bytes((mode, flags)) + struct.pack("<HHH", len(setup), len(amd_setup), len(pci))
    blob += setup + amd_setup
    for bus, device, function, register, value in pci:
        blob += struct.pack("<BBBHB", bus, device, function, register, value)
    return blob


@dataclass
class Dump:
    status: int
    attributes: int = 0
    data: bytes = None


@dataclass
class BootResult:
    name: str
    exit_code: int
    serial: str
    reports: list
    smbus: bytes
    ports: dict
    signature: int = None
    entries: dict = field(default_factory=dict)
    calls: list = field(default_factory=list)  # (phase, driver, service, record, detail dict)
    dumps: dict = field(default_factory=dict)  # (phase, record) -> Dump
    pci_reads: list = field(default_factory=list)  # (bus, device, function, register, value)
    seconds: float = 0.0

    @property
    def reset(self):
        return self.exit_code == EXIT_RESET


REPORT = re.compile(r"@e2e (.*)")


def parse_reports(result):
    phase = "entry"
    for line in result.reports:
        words = line.split()
        if not words:
            continue
        details = dict(word.split("=", 1) for word in words if "=" in word)
        if words[0] == "harness":
            result.signature = int(details["cpu-signature"], 16)
        elif words[0] == "entry":
            result.entries[words[1]] = int(details["status"], 16)
        elif words[0] == "install":
            phase = words[1]
        elif words[0] == "pci-read":
            result.pci_reads.append(tuple(int(details[key], 16)
                                          for key in ("bus", "device", "function", "register", "value")))
        elif words[0] == "call":
            result.calls.append((phase, words[1], words[2], words[3], details))
        elif words[0] == "dump":
            status = int(details["status"], 16)
            dump = Dump(status)
            if "data" in details:
                dump.attributes = int(details["attr"], 16)
                dump.data = bytes.fromhex(details["data"])
                if len(dump.data) != int(details["size"]):
                    raise BootError(result.name, "dump of %s is cut short" % words[2])
            result.dumps[(words[1], words[2])] = dump


class BootError(Exception):
    def __init__(self, name, message):
        super().__init__("%s: %s" % (name, message))


class QemuSlots:
    """At most this many QEMU at once: the machine is shared."""

    def __init__(self, count):
        self.semaphore = threading.Semaphore(count)


def boot(name, directory, harness, cpu, vars_file, mode, setup, amd_setup, pci, slots):
    directory.mkdir(parents=True, exist_ok=True)
    esp = directory / "esp"
    (esp / "EFI" / "BOOT").mkdir(parents=True, exist_ok=True)
    shutil.copyfile(harness, esp / "EFI" / "BOOT" / "BOOTX64.EFI")
    scenario_file = directory / "scenario.bin"
    scenario_file.write_bytes(scenario_blob(mode, setup, amd_setup, pci))
    tmp = directory / "tmp"
    tmp.mkdir(exist_ok=True)
    serial = directory / "serial.log"
    port_files = {port: directory / ("port-%X.bin" % port) for port in (SMBUS_DATA_PORT,) + COUNTED_PORTS}

    command = [
        "qemu-system-x86_64", "-machine", "q35", "-cpu", CPUS[cpu][0], "-m", "256", "-smp", "1",
        "-nographic", "-no-reboot", "-nic", "none", "-monitor", "none",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=%s" % OVMF_CODE,
        "-drive", "if=pflash,format=raw,unit=1,file=%s" % vars_file,
        "-drive", "format=raw,file=fat:rw:%s" % esp,
        "-fw_cfg", "name=opt/setupsync/scenario,file=%s" % scenario_file,
        "-device", "isa-debug-exit,iobase=0xf4,iosize=1",
        "-serial", "file:%s" % serial,
    ]
    for port, path in port_files.items():
        command += ["-chardev", "file,id=port%X,path=%s" % (port, path),
                    "-device", "isa-debugcon,iobase=0x%X,chardev=port%X" % (port, port)]
    environment = dict(os.environ, TMPDIR=str(tmp))

    for attempt in range(FIRMWARE_RESTART_RETRIES + 1):
        for path in list(port_files.values()) + [serial]:
            path.unlink(missing_ok=True)
        with slots.semaphore:
            started = time.monotonic()
            try:
                completed = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.STDOUT, env=environment, timeout=BOOT_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                raise BootError(name, "QEMU did not end within %d s (log: %s)" % (BOOT_TIMEOUT_S, serial))
            seconds = time.monotonic() - started
        (directory / "qemu.out").write_bytes(completed.stdout)
        text = serial.read_text(errors="replace") if serial.exists() else ""
        reports = [match.group(1).strip() for match in map(REPORT.search, text.splitlines()) if match]
        if completed.returncode == EXIT_RESET and not reports and attempt < FIRMWARE_RESTART_RETRIES:
            continue
        break
    result = BootResult(name, completed.returncode, text, reports,
                        port_files[SMBUS_DATA_PORT].read_bytes() if port_files[SMBUS_DATA_PORT].exists() else b"",
                        {port: (path.read_bytes() if path.exists() else b"")
                         for port, path in port_files.items() if port != SMBUS_DATA_PORT},
                        seconds=seconds)
    if completed.returncode not in (EXIT_RESET, EXIT_FINISHED):
        reason = "the harness gave up" if completed.returncode == EXIT_HARNESS_FAILED else "QEMU failed"
        errors = [line for line in reports if line.startswith("error")]
        raise BootError(name, "%s (exit %d) %s; output: %s; log: %s" % (
            reason, completed.returncode, errors, completed.stdout.decode(errors="replace").strip()[-300:], serial))
    if not reports:
        raise BootError(name, "the harness never reported (exit %d, log: %s)" % (completed.returncode, serial))
    parse_reports(result)
    return result


# --------------------------------------------------------------------------
# Checking.

class Checker:
    def __init__(self, name):
        self.name = name
        self.failures = []

    def expect(self, condition, message):
        if not condition:
            self.failures.append(message)

    def equal(self, what, seen, wanted):
        if seen != wanted:
            self.failures.append("%s: saw %r, expected %r" % (what, seen, wanted))


def describe_difference(seen, wanted):
    if seen is None or wanted is None:
        return "saw %s, expected %s" % ("missing" if seen is None else "%d bytes" % len(seen),
                                        "missing" if wanted is None else "%d bytes" % len(wanted))
    if len(seen) != len(wanted):
        return "saw %d bytes, expected %d" % (len(seen), len(wanted))
    offsets = [index for index in range(len(seen)) if seen[index] != wanted[index]]
    shown = ", ".join("%d: %02X not %02X" % (index, seen[index], wanted[index]) for index in offsets[:8])
    return "%d byte(s) differ (%s%s)" % (len(offsets), shown, ", ..." if len(offsets) > 8 else "")


def check_records(check, boot_result, phase, store):
    for record in ("Setup", "AmdSetup"):
        dump = boot_result.dumps.get((phase, record))
        if dump is None:
            check.failures.append("%s: no %s dump of %s" % (boot_result.name, phase, record))
            continue
        wanted = store.get(record)
        if wanted is None:
            check.equal("%s: %s %s status" % (boot_result.name, phase, record), hex(dump.status), hex(EFI_NOT_FOUND))
            continue
        if dump.data is None:
            check.failures.append("%s: %s %s could not be read (status %#x)" % (
                boot_result.name, phase, record, dump.status))
            continue
        check.equal("%s: %s %s attributes" % (boot_result.name, phase, record), dump.attributes, STORED_ATTRIBUTES)
        if dump.data != wanted:
            check.failures.append("%s: %s %s %s" % (boot_result.name, phase, record,
                                                    describe_difference(dump.data, wanted)))


def check_common(check, boot_result, cpu):
    check.equal("%s: CPUID 0x80000001 EAX" % boot_result.name, boot_result.signature, CPUS[cpu][1])
    for driver in DRIVERS:
        check.equal("%s: %s entry status" % (boot_result.name, driver), boot_result.entries.get(driver), 0)
    smbus = boot_result.smbus
    count = len(smbus)
    wanted_ports = {
        0xB20: bytes((0x1E, 0xFF)) * count,
        0xB22: bytes((0x44,)) * count,
        0xB24: bytes((0x0C,)) * count,
        0xE0: bytes(IO_DELAY_PAIRS_PER_CHARACTER * count),
        0xE1: bytes(IO_DELAY_PAIRS_PER_CHARACTER * count),
    }
    for port, wanted in wanted_ports.items():
        seen = boot_result.ports.get(port, b"")
        if seen != wanted:
            check.failures.append("%s: port %#x got %d byte(s), expected %d for %d SMBus character(s)" % (
                boot_result.name, port, len(seen), len(wanted), count))
    for phase, driver, service, record, details in boot_result.calls:
        if service == "SetVariable":
            check.equal("%s: %s %s of %s status" % (boot_result.name, driver, service, record),
                        details.get("status"), "0" * 16)
            check.equal("%s: %s %s of %s attributes" % (boot_result.name, driver, service, record),
                        details.get("attr"), "%08X" % STORED_ATTRIBUTES)


def check_pci_window(check, boot_result, pci):
    """The planted window reads back as the topology says, absent functions
    as all-ones, before any driver probes it."""
    check.expect(len(boot_result.pci_reads) >= 2, boot_result.name + ": the PCI window was not read back")
    for bus, device, function, register, value in boot_result.pci_reads:
        check.equal("%s: PCI read %02X:%02X.%X register %#x" % (boot_result.name, bus, device, function, register),
                    value, pci.read(bus, device, function, register))


def set_variable_calls(boot_result):
    return [(driver, record, int(details["size"])) for _, driver, service, record, details in boot_result.calls
            if service == "SetVariable"]


def check_hand_expectations(check, scenario, model_outcome, model_store):
    """The hand-written expectations and the model must tell the same story."""
    label = "%s (expectation against model)" % scenario.name
    check.equal(label + " writes", [(d, r) for d, r, _ in model_outcome.writes], scenario.writes)
    check.equal(label + " SMBus text", model_outcome.smbus, scenario.smbus)
    check.equal(label + " restart", model_outcome.reset, scenario.reset)
    for record, offsets in scenario.bytes_after.items():
        data = model_store.get(record) or b""
        for offset, wanted in offsets.items():
            check.equal("%s %s bytes at %d" % (label, record, offset), data[offset:offset + len(wanted)].hex(),
                        wanted.hex())


@dataclass
class ScenarioReport:
    scenario: Scenario
    boots: list
    failures: list
    seconds: float


def run_scenario(scenario, harness, work, slots):
    started = time.monotonic()
    directory = work / scenario.name
    if directory.exists():
        shutil.rmtree(directory)
    directory.mkdir(parents=True)
    vars_file = directory / "OVMF_VARS_4M.fd"
    shutil.copyfile(OVMF_VARS, vars_file)
    check = Checker(scenario.name)
    boots = []
    try:
        if scenario.smoke:
            first = boot(scenario.name + "/smoke", directory / "boot1", harness, scenario.cpu, vars_file,
                         MODE_SMOKE, None, None, [], slots)
            boots.append(first)
            check_common(check, first, scenario.cpu)
            check.equal(first.name + ": restart", first.reset, False)
            check.equal(first.name + ": variable writes", set_variable_calls(first), [])
            return ScenarioReport(scenario, boots, check.failures, time.monotonic() - started)

        signature = CPUS[scenario.cpu][1]
        pci = PciModel(scenario.pci)
        store = {}
        if scenario.setup is not None:
            store["Setup"] = bytes(scenario.setup)
        if scenario.amd_setup is not None:
            store["AmdSetup"] = bytes(scenario.amd_setup)
        first_outcome = model_start(store, signature, pci)
        check_hand_expectations(check, scenario, first_outcome, store)
        second_store = dict(store)
        second_outcome = model_start(second_store, signature, pci)
        check.expect(second_store == store and not second_outcome.writes and not second_outcome.reset,
                     "%s: the model itself does not settle after one start" % scenario.name)

        first = boot(scenario.name + "/start", directory / "boot1", harness, scenario.cpu, vars_file, MODE_RUN,
                     scenario.setup, scenario.amd_setup, scenario.pci, slots)
        boots.append(first)
        check_common(check, first, scenario.cpu)
        check_pci_window(check, first, pci)
        check.equal(first.name + ": variable writes (driver, record, size)", set_variable_calls(first),
                    first_outcome.writes)
        check.equal(first.name + ": SMBus text", first.smbus.decode("latin-1"), first_outcome.smbus)
        check.equal(first.name + ": restart", first.reset, first_outcome.reset)
        if not first.reset:
            check_records(check, first, "after", store)
        if first_outcome.sync_reset:
            check.expect(("after-metronome-arch", "Setup") not in first.dumps,
                         first.name + ": the start went on after the option copy's restart")
        else:
            check_records(check, first, "after-metronome-arch", first_outcome.after_sync)

        second = boot(scenario.name + "/next-start", directory / "boot2", harness, scenario.cpu, vars_file,
                      MODE_VERIFY, None, None, scenario.pci, slots)
        boots.append(second)
        check_common(check, second, scenario.cpu)
        check_pci_window(check, second, pci)
        check_records(check, second, "before", store)
        check.equal(second.name + ": variable writes", set_variable_calls(second), [])
        check.equal(second.name + ": SMBus text", second.smbus.decode("latin-1"), "")
        check.equal(second.name + ": restart", second.reset, False)
        if not second.reset:
            check_records(check, second, "after-metronome-arch", store)
            check_records(check, second, "after", store)
    except BootError as error:
        check.failures.append(str(error))
    except Exception as error:  # a malformed report must fail the scenario, not hide the others
        check.failures.append("%s: %s: %s" % (scenario.name, type(error).__name__, error))
    return ScenarioReport(scenario, boots, check.failures, time.monotonic() - started)


# --------------------------------------------------------------------------
# Front ends.

def preflight(harness):
    problems = []
    for path, what in ((harness, "harness image (run `make images`)"), (OVMF_CODE, "OVMF code"),
                       (OVMF_VARS, "OVMF variable store template")):
        if not Path(path).is_file():
            problems.append("missing %s: %s" % (what, path))
    if shutil.which("qemu-system-x86_64") is None:
        problems.append("qemu-system-x86_64 is not installed")
    if problems:
        for problem in problems:
            print("e2e: " + problem, file=sys.stderr)
        sys.exit(2)


def run_suite(arguments):
    chosen = [scenario for scenario in scenarios()
              if not arguments.only or any(re.search(pattern, scenario.name) for pattern in arguments.only)]
    if not chosen:
        print("e2e: no scenario matches %s" % arguments.only, file=sys.stderr)
        return 2
    slots = QemuSlots(arguments.jobs)
    started = time.monotonic()
    print("e2e: %d scenario(s), up to %d QEMU at a time, logs under %s" % (len(chosen), arguments.jobs,
                                                                         arguments.work))
    reports = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        futures = [pool.submit(run_scenario, scenario, arguments.harness, arguments.work, slots)
                   for scenario in chosen]
        for future in concurrent.futures.as_completed(futures):
            report = future.result()
            reports.append(report)
            state = "PASS" if not report.failures else "FAIL"
            seen = ", ".join(
                "%s: %d write(s)%s%s" % (boot_result.name.split("/")[1], len(set_variable_calls(boot_result)),
                                         ", SMBus %d chars" % len(boot_result.smbus) if boot_result.smbus else "",
                                         ", restart" if boot_result.reset else "")
                for boot_result in report.boots)
            print("%s %-30s %5.1fs  %s" % (state, report.scenario.name, report.seconds, seen), flush=True)
            for failure in report.failures:
                print("     - " + failure, flush=True)
    failed = [report for report in reports if report.failures]
    total = time.monotonic() - started
    if failed:
        print("e2e: FAILED %d of %d scenario(s) in %.0f s: %s" % (
            len(failed), len(reports), total, ", ".join(report.scenario.name for report in failed)), file=sys.stderr)
        return 1
    print("e2e: all %d scenario(s) passed in %.0f s" % (len(reports), total))
    return 0


def say(text="", indent=""):
    if not text:
        print(flush=True)
        return
    continuation = indent + "    " if indent else ""
    print(textwrap.fill(text, width=78, initial_indent=indent, subsequent_indent=continuation), flush=True)


def setup_summary(data):
    if data is None:
        return "missing"
    select = data[SETUP["LinkedOptionSelect"]]
    policy = data[SETUP["ExtVgaIgpuPolicy"]]
    return ("linked option %s (its selector says %s); custom P-state FID %d / DID %d / VID %d%s; "
            "iGPUControl 0x%02X (integrated graphics %s); ExtVgaIgpuPolicy %d (%s); EXTVGA %d (%s)" % (
                {0: "off", 1: "on"}.get(data[SETUP["LinkedOptionEnable"]], "undefined"),
                {1: "on", 2: "off"}.get(select, "nothing valid"),
                data[SETUP["CustomPstateFid"]], data[SETUP["CustomPstateDid"]], data[SETUP["CustomPstateVid"]],
                ", enabled" if data[SETUP["CustomPstateEnable"]] == 1 else ", not enabled",
                data[SETUP["iGPUControl"]], "switched off" if data[SETUP["iGPUControl"]] == 0 else "on",
                policy, "switch it off when a card is found" if policy == 0 else "leave it on",
                data[SETUP["EXTVGA"]], "a card was seen" if data[SETUP["EXTVGA"]] == 1 else "no card seen"))


def amd_summary(data, layout=LAYOUT_A):
    if data is None:
        return "missing"
    block = layout.block1
    freq = struct.unpack_from("<I", data, block + FREQ)[0]
    volt = struct.unpack_from("<i", data, block + VOLT)[0]
    igpu = data[layout.igpu]
    return "P-state FID %d / DID %d / VID %d = %d MHz at %.4f V; AmdIgpuControl 0x%02X (%s)" % (
        data[block + FID], data[block + DID], data[block + VID], freq, volt / 1e6, igpu,
        {0: "integrated graphics off", 1: "on", 0x0F: "automatic"}.get(igpu, "other"))


def narrate_calls(boot_result, phase):
    lines = []
    for call_phase, driver, service, record, details in boot_result.calls:
        if call_phase != phase:
            continue
        if service == "GetVariable":
            lines.append("%s reads %s" % (driver, record))
        else:
            lines.append("%s WRITES %s (%s bytes)" % (driver, record, details["size"]))
    return lines or ["no driver reacts"]


def run_demo(arguments):
    scenario = typical_start()
    slots = QemuSlots(1)
    say("Two UEFI drivers keep the board's settings record \"Setup\" and the processor "
        "vendor's record \"AmdSetup\" in agreement. SetupSyncDxe serves most processors; "
        "SetupSyncAltDxe serves a few older families and stays idle on the others. "
        "Here both are started in real firmware (OVMF under QEMU, processor model qemu64, "
        "CPUID signature 0x00060FB1), the way the firmware would on a typical start.")
    say()
    say("What the records hold before the start:")
    say("Setup    : " + setup_summary(scenario.setup), "  ")
    say("AmdSetup : " + amd_summary(scenario.amd_setup), "  ")
    say("The user has just chosen a new custom P-state, and a graphics card has just been "
        "fitted behind the PCI Express bridge at 0:1.1.")
    say()
    check = Checker("demo")
    signature = CPUS[scenario.cpu][1]
    store = {"Setup": bytes(scenario.setup), "AmdSetup": bytes(scenario.amd_setup)}
    outcome = model_start(store, signature, PciModel(scenario.pci))
    directory = arguments.work / "demo"
    if directory.exists():
        shutil.rmtree(directory)
    directory.mkdir(parents=True)
    vars_file = directory / "OVMF_VARS_4M.fd"
    shutil.copyfile(OVMF_VARS, vars_file)
    try:
        say("First start (OVMF boots, a few seconds)...")
        first = boot("demo/start", directory / "boot1", arguments.harness, scenario.cpu, vars_file, MODE_RUN,
                     scenario.setup, scenario.amd_setup, scenario.pci, slots)
        check_common(check, first, scenario.cpu)
        say("Both drivers load; their entries return %s and %s (0 = success)." % (
            first.entries.get(DRIVERS[0]), first.entries.get(DRIVERS[1])), "  ")
        if not any(call[1] == DRIVERS[1] for call in first.calls):
            say("%s never touches a record in this start: the processor is not one of its families." %
                DRIVERS[1], "  ")
        say("The firmware installs the Metronome protocol, the cue to copy the options:", "  ")
        for line in narrate_calls(first, "metronome-arch"):
            say(line, "    ")
        synced = first.dumps.get(("after-metronome-arch", "AmdSetup"))
        if synced is not None and synced.data is not None:
            say("AmdSetup now: " + amd_summary(synced.data), "    ")
        say("PCI enumeration installs the first PCI I/O protocol, the cue to look for a card:", "  ")
        for line in narrate_calls(first, "pci-io"):
            say(line, "    ")
        say("It finds the card, switches the integrated graphics off in both records, notes the "
            "card in EXTVGA, and prints two lines on the SMBus debug port:", "    ")
        for line in first.smbus.decode("latin-1").splitlines() or ["(nothing arrived)"]:
            say("| " + line, "      ")
        say("The platform %s." % ("RESTARTS through the reset control port 0xCF9, so the new graphics "
                                  "choice takes effect" if first.reset else "does NOT restart"), "  ")
        check.equal("SetVariable calls", set_variable_calls(first), outcome.writes)
        check.equal("SMBus text", first.smbus.decode("latin-1"), scenario.smbus)
        check.equal("restart", first.reset, True)
        check_records(check, first, "after-metronome-arch", outcome.after_sync)
        say()
        say("Second start, over the same variable store...")
        second = boot("demo/next-start", directory / "boot2", arguments.harness, scenario.cpu, vars_file,
                      MODE_VERIFY, None, None, scenario.pci, slots)
        check_common(check, second, scenario.cpu)
        check_records(check, second, "before", store)
        before = second.dumps.get(("before", "Setup")), second.dumps.get(("before", "AmdSetup"))
        say("Setup    : " + setup_summary(before[0].data if before[0] else None), "  ")
        say("AmdSetup : " + amd_summary(before[1].data if before[1] else None), "  ")
        writes = set_variable_calls(second)
        say("The drivers start again and read both records; %s, %s, %s: the records agree." % (
            "nothing is written" if not writes else "%d write(s)!" % len(writes),
            "no SMBus text" if not second.smbus else "SMBus text!",
            "no restart" if not second.reset else "a restart!"), "  ")
        check.equal("second start writes", writes, [])
        check.equal("second start SMBus", second.smbus, b"")
        check.equal("second start restart", second.reset, False)
    except BootError as error:
        check.failures.append(str(error))
    say()
    if check.failures:
        for failure in check.failures:
            print("demo: MISMATCH " + failure, file=sys.stderr)
        return 1
    say("Every record byte, variable write, SMBus character and the restart matched the expected outcome.")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--harness", type=Path, default=DEFAULT_HARNESS)
    parser.add_argument("--work", type=Path, default=DEFAULT_WORK, help="where boots keep their files")
    parser.add_argument("--jobs", type=int, default=2, help="QEMU at once")
    parser.add_argument("--only", action="append", help="run scenarios whose name matches (regex)")
    parser.add_argument("--demo", action="store_true", help="tell the typical start for a person")
    parser.add_argument("--list", action="store_true", help="list the scenarios")
    arguments = parser.parse_args()
    if arguments.list:
        for scenario in scenarios():
            print("%-30s %-11s %s" % (scenario.name, scenario.cpu, scenario.story))
        return 0
    preflight(arguments.harness)
    arguments.work.mkdir(parents=True, exist_ok=True)
    return run_demo(arguments) if arguments.demo else run_suite(arguments)


if __name__ == "__main__":
    sys.exit(main())
