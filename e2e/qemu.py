"""QEMU for both suites: the command lines (the harness booted by Debian's
OVMF, or a test firmware image with the drivers in flash), the files each
boot keeps, the shared QEMU slots and timeouts, and the parsing of the
report lines the harness and the board stand-in print."""

import os
import re
import shutil
import struct
import threading
from dataclasses import dataclass, field

from common.configurations import PLAIN, REPO
from e2e.machine import Guest, qemu_command, run_machine
from e2e.scenarios import CPUS

DEFAULT_HARNESS = REPO / "build" / "uefi" / "e2e" / "SetupSyncE2eHarness.efi"
DEFAULT_WORK = REPO / "build" / "e2e"
# The harness suite boots the plain configuration.
OVMF_CODE = PLAIN.code
OVMF_VARS = PLAIN.vars_template

BOOT_TIMEOUT_S = 120
# A whole firmware run, restarts included; and the most starts one run may
# take before it counts as a restart loop and is ended.
FIRMWARE_RUN_TIMEOUT_S = 240
# On a full variable store every write makes the store reclaim its space,
# slow under emulation.
FULL_STORE_RUN_TIMEOUT_S = 900
FIRMWARE_MAX_STARTS = 4
# A restart before the harness ran belongs to the firmware, not the drivers;
# the same boot is tried again over the same store this many times.
FIRMWARE_RESTART_RETRIES = 2

EXIT_RESET = 0
EXIT_FINISHED = (0x10 << 1) | 1
EXIT_HARNESS_FAILED = (0x11 << 1) | 1

MODE_SMOKE, MODE_RUN, MODE_VERIFY = 1, 2, 3
EFI_NOT_FOUND = 0x800000000000000E

# The SMBus command port carries the text; the host status, control and
# address ports and the two delay ports are captured to count their writes
# per character.
SMBUS_DATA_PORT = 0xB23
COUNTED_PORTS = (0xB20, 0xB22, 0xB24, 0xE0, 0xE1)
IO_DELAY_PAIRS_PER_CHARACTER = 301 + 4


# --------------------------------------------------------------------------
# The command lines.


def port_capture_files(directory):
    return {port: directory / ("port-%X.bin" % port) for port in (SMBUS_DATA_PORT,) + COUNTED_PORTS}


def scenario_devices(scenario_file, port_files):
    """The scenario in fw_cfg, an exit port for the test side and a capture
    per watched port."""
    devices = [
        "-fw_cfg",
        "name=opt/setupsync/scenario,file=%s" % scenario_file,
        "-device",
        "isa-debug-exit,iobase=0xf4,iosize=1",
    ]
    for port, path in port_files.items():
        devices += [
            "-chardev",
            "file,id=port%X,path=%s" % (port, path),
            "-device",
            "isa-debugcon,iobase=0x%X,chardev=port%X" % (port, port),
        ]
    return devices


def harness_command(cpu, vars_file, esp, scenario_file, serial, port_files):
    """Debian's OVMF booting the harness from a FAT directory; a restart
    ends QEMU, so each start is one QEMU run."""
    devices = scenario_devices(scenario_file, port_files) + ["-drive", "format=raw,file=fat:rw:%s" % esp]
    guest = Guest(OVMF_CODE, vars_file, PLAIN.machine, CPUS[cpu][0], console="file:%s" % serial, devices=tuple(devices))
    return qemu_command(guest)


def firmware_command(configuration, cpu, firmware, vars_file, scenario_file, faults_file, port_files, devices):
    """A test firmware image with the drivers and the board stand-in in
    flash. A restart really restarts, over the same store. The serial
    console comes back on stdout, so each line gets its time."""
    devices = scenario_devices(scenario_file, port_files) + list(devices)
    if faults_file is not None:
        devices += ["-fw_cfg", "name=opt/setupsync/faults,file=%s" % faults_file]
    guest = Guest(firmware, vars_file, configuration.machine, CPUS[cpu][0], restarts=True, devices=tuple(devices))
    return qemu_command(guest)


# --------------------------------------------------------------------------
# The scenario handed over through fw_cfg, and what comes back.


def scenario_blob(mode, setup, amd_setup, pci):
    flags = (1 if setup is not None else 0) | (2 if amd_setup is not None else 0)
    setup = bytes(setup or b"")
    amd_setup = bytes(amd_setup or b"")
    blob = b"SSE2" + bytes((mode, flags)) + struct.pack("<HHH", len(setup), len(amd_setup), len(pci))
    blob += setup + amd_setup
    for bus, device, function, register, value in pci:
        blob += struct.pack("<BBBHB", bus, device, function, register, value)
    return blob


FAULT_FILL_STORE = 0x01
FAULT_REFUSE_WRITES = 0x02


def faults_blob(cut_at=0, fill_store=False, refuse_writes=False):
    """The board stand-in's faults: cut the power before the drivers' write
    number cut_at (1 for the first; 0 for none), fill the variable store,
    refuse every one of the drivers' writes for lack of room; each on the
    machine's first start only."""
    flags = (FAULT_FILL_STORE if fill_store else 0) | (FAULT_REFUSE_WRITES if refuse_writes else 0)
    return b"SSSI" + struct.pack("<HB", cut_at, flags)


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


def parse_dump(name, words, details):
    dump = Dump(int(details["status"], 16))
    if "data" in details:
        dump.attributes = int(details["attr"], 16)
        dump.data = bytes.fromhex(details["data"])
        if len(dump.data) != int(details["size"]):
            raise BootError(name, "dump of %s is cut short" % words[2])
    return dump


def parse_pci_read(details):
    return tuple(int(details[key], 16) for key in ("bus", "device", "function", "register", "value"))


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
            result.pci_reads.append(parse_pci_read(details))
        elif words[0] == "call":
            result.calls.append((phase, words[1], words[2], words[3], details))
        elif words[0] == "dump":
            result.dumps[(words[1], words[2])] = parse_dump(result.name, words, details)


class BootError(Exception):
    def __init__(self, name, message):
        super().__init__("%s: %s" % (name, message))


# --------------------------------------------------------------------------
# Running one boot.


class QemuSlots:
    """At most this many QEMU at once: the machine is shared."""

    def __init__(self, count):
        self.semaphore = threading.Semaphore(count)


@dataclass(frozen=True)
class HarnessBoot:
    """One power-on of Debian's OVMF booting the harness: its name in
    reports, the directory it keeps its files in, the processor, the store
    it boots over and the scenario it is handed."""

    name: str
    directory: object
    cpu: str
    vars_file: object
    mode: int
    setup: object = None  # bytes the harness creates "Setup" with, or None
    amd_setup: object = None
    pci: tuple = ()  # (bus, device, function, register, value) planted
    harness: object = DEFAULT_HARNESS


def boot_harness(boot, slots):
    """The harness's one start over boot's store; a restart ends it."""
    name, directory = boot.name, boot.directory
    directory.mkdir(parents=True, exist_ok=True)
    esp = directory / "esp"
    (esp / "EFI" / "BOOT").mkdir(parents=True, exist_ok=True)
    shutil.copyfile(boot.harness, esp / "EFI" / "BOOT" / "BOOTX64.EFI")
    scenario_file = directory / "scenario.bin"
    scenario_file.write_bytes(scenario_blob(boot.mode, boot.setup, boot.amd_setup, boot.pci))
    cpu, vars_file = boot.cpu, boot.vars_file
    tmp = directory / "tmp"
    tmp.mkdir(exist_ok=True)
    serial = directory / "serial.log"
    port_files = port_capture_files(directory)

    command = harness_command(cpu, vars_file, esp, scenario_file, serial, port_files)
    environment = dict(os.environ, TMPDIR=str(tmp))

    for attempt in range(FIRMWARE_RESTART_RETRIES + 1):
        for path in list(port_files.values()) + [serial]:
            path.unlink(missing_ok=True)
        with slots.semaphore:
            completed = run_machine(command, directory / "qemu.out", BOOT_TIMEOUT_S, environment=environment)
        if completed.timed_out:
            raise BootError(name, "QEMU did not end within %d s (log: %s)" % (BOOT_TIMEOUT_S, serial))
        text = serial.read_text(errors="replace") if serial.exists() else ""
        reports = [match.group(1).strip() for match in map(REPORT.search, text.splitlines()) if match]
        if completed.status == EXIT_RESET and not reports and attempt < FIRMWARE_RESTART_RETRIES:
            continue
        break
    result = BootResult(
        name,
        completed.status,
        text,
        reports,
        port_files[SMBUS_DATA_PORT].read_bytes() if port_files[SMBUS_DATA_PORT].exists() else b"",
        {
            port: (path.read_bytes() if path.exists() else b"")
            for port, path in port_files.items()
            if port != SMBUS_DATA_PORT
        },
        seconds=completed.seconds,
    )
    if completed.status not in (EXIT_RESET, EXIT_FINISHED):
        reason = "the harness gave up" if completed.status == EXIT_HARNESS_FAILED else "QEMU failed"
        errors = [line for line in reports if line.startswith("error")]
        output = "\n".join(line for _, line in completed.lines).strip()[-300:]
        raise BootError(
            name, "%s (exit %d) %s; output: %s; log: %s" % (reason, completed.status, errors, output, serial)
        )
    if not reports:
        raise BootError(name, "the harness never reported (exit %d, log: %s)" % (completed.status, serial))
    parse_reports(result)
    return result


# --------------------------------------------------------------------------
# Running a test firmware image: one QEMU run, every start until the board
# stand-in ends it at ReadyToBoot.


@dataclass
class Start:
    """One start of the machine, as the board stand-in reported it."""

    name: str
    signature: int
    began: float  # seconds after QEMU started, at the stand-in's entry
    reports: list = field(default_factory=list)
    dumps: dict = field(default_factory=dict)  # (phase, record) -> Dump
    staged: dict = field(default_factory=dict)  # record -> "kept", "missing" or the creation status
    pci_reads: list = field(default_factory=list)  # (bus, device, function, register, window value, ecam value)
    ready_to_boot: float = None
    writes: list = field(default_factory=list)  # the drivers' SetVariable calls: (record, size, status)
    cut: str = None  # the record whose write the power cut stopped
    secure_boot: tuple = None  # (status, value) of "SecureBoot" at ReadyToBoot
    fill: tuple = None  # (fillers written, status of the refused one)
    emptied: int = None  # fillers deleted
    refused: bool = False  # the stand-in refused the drivers' writes


@dataclass
class FirmwareRun:
    name: str
    exit_code: int
    starts: list
    smbus: bytes
    ports: dict
    seconds: float
    next_run: object = None  # a further power-on over the same store

    @property
    def restarts(self):
        return len(self.starts) - 1


def parse_firmware_reports(name, timed_lines):
    starts = []
    for moment, line in timed_lines:
        match = REPORT.search(line)
        if not match:
            continue
        words = match.group(1).split()
        if not words:
            continue
        details = dict(word.split("=", 1) for word in words if "=" in word)
        if words[:2] == ["standin", "boot"]:
            starts.append(Start("%s/start%d" % (name, len(starts) + 1), int(details["cpu-signature"], 16), moment))
            continue
        if not starts:
            raise BootError(name, "a report before the stand-in announced the start: %s" % line.strip())
        start = starts[-1]
        start.reports.append(match.group(1).strip())
        if words[0] == "dump":
            start.dumps[(words[1], words[2])] = parse_dump(name, words, details)
        elif words[0] == "stage":
            start.staged[words[1]] = words[2] if len(words) > 2 and "=" not in words[2] else details.get("status")
        elif words[0] == "pci-read":
            start.pci_reads.append(parse_pci_read(details) + (int(details["ecam"], 16),))
        elif words[:2] == ["standin", "ready-to-boot"]:
            start.ready_to_boot = moment
        elif words[:2] == ["standin", "set-variable"]:
            start.writes.append((words[3], int(details["size"]), int(details["status"], 16)))
        elif words[:2] == ["standin", "cut"]:
            start.cut = words[3]
        elif words[:2] == ["standin", "secure-boot"]:
            start.secure_boot = (int(details["status"], 16), int(details["value"]))
        elif words[:2] == ["standin", "fill"]:
            start.fill = (int(details["fillers"]), int(details["status"], 16))
        elif words[:2] == ["standin", "empty"]:
            start.emptied = int(details["fillers"])
        elif words[:2] == ["standin", "refuse-writes"]:
            start.refused = True
    return starts


def fresh_machine(directory, template=OVMF_VARS):
    """An empty run directory with a new copy of the variable store: a machine
    that has never started."""
    if directory.exists():
        shutil.rmtree(directory)
    directory.mkdir(parents=True)
    vars_file = directory / template.name
    shutil.copyfile(template, vars_file)
    return vars_file


def prepare_firmware_run(scenario, reads, directory, configuration=PLAIN):
    """A fresh variable store of the configuration and the scenario blob: the
    records to create, the registers to report."""
    vars_file = fresh_machine(directory, configuration.vars_template)
    blob = scenario_blob(MODE_RUN, scenario.setup, scenario.amd_setup, [key + (0,) for key in reads])
    return vars_file, blob


def boot_firmware(
    name,
    directory,
    firmware,
    cpu,
    vars_file,
    scenario,
    devices,
    slots,
    configuration=PLAIN,
    faults=None,
    timeout=FIRMWARE_RUN_TIMEOUT_S,
):
    """Runs the machine until the stand-in ends it, a start fails, the
    starts exceed FIRMWARE_MAX_STARTS or the time is up."""
    directory.mkdir(parents=True, exist_ok=True)
    scenario_file = directory / "scenario.bin"
    scenario_file.write_bytes(scenario)
    faults_file = None
    if faults is not None:
        faults_file = directory / "faults.bin"
        faults_file.write_bytes(faults)
    port_files = port_capture_files(directory)
    for path in port_files.values():
        path.unlink(missing_ok=True)
    tmp = directory / "tmp"
    tmp.mkdir(exist_ok=True)
    command = firmware_command(configuration, cpu, firmware, vars_file, scenario_file, faults_file, port_files, devices)
    (directory / "command.txt").write_text(" ".join(command) + "\n")
    starts_seen = []

    def count_starts(seconds, line):
        """True, ending the machine, once it starts more often than any
        scenario needs: a restart loop."""
        if "@e2e standin boot" in line:
            starts_seen.append(seconds)
        return len(starts_seen) > FIRMWARE_MAX_STARTS

    with slots.semaphore:
        completed = run_machine(
            command,
            directory / "serial.log",
            timeout,
            count_starts,
            dict(os.environ, TMPDIR=str(tmp)),
            encoding="latin-1",
        )
    if completed.timed_out:
        raise BootError(name, "QEMU did not end within %d s (log: %s)" % (timeout, directory / "serial.log"))
    if completed.stopped:
        raise BootError(
            name, "more than %d starts: a restart loop (log: %s)" % (FIRMWARE_MAX_STARTS, directory / "serial.log")
        )
    exit_code, seconds = completed.status, completed.seconds
    starts = parse_firmware_reports(name, completed.lines)
    errors = [report for start in starts for report in start.reports if report.startswith("error")]
    if exit_code != EXIT_FINISHED:
        raise BootError(
            name,
            "QEMU ended with %d, not through the stand-in at ReadyToBoot %s (log: %s)"
            % (exit_code, errors, directory / "serial.log"),
        )
    if not starts:
        raise BootError(name, "the board stand-in never reported (log: %s)" % (directory / "serial.log"))
    return FirmwareRun(
        name,
        exit_code,
        starts,
        port_files[SMBUS_DATA_PORT].read_bytes() if port_files[SMBUS_DATA_PORT].exists() else b"",
        {
            port: (path.read_bytes() if path.exists() else b"")
            for port, path in port_files.items()
            if port != SMBUS_DATA_PORT
        },
        seconds,
    )
