"""What every boot is checked for: records byte for byte, variable calls,
the SMBus text and the port traffic behind it, the planted PCI window, and
the agreement of hand-written expectations with the model."""

import functools
from pathlib import Path

from common.model import DRIVERS, PCI_WINDOW_BUSES, STORED_ATTRIBUTES
from e2e.qemu import EFI_NOT_FOUND, IO_DELAY_PAIRS_PER_CHARACTER
from e2e.scenarios import CPUS
from tools.formats import firmware_volume as fv

# Only a build with secure boot carries its configuration driver, and only
# there does the variable driver keep "SecureBoot".
SECURE_BOOT_DRIVER = "SecureBootConfigDxe"
# What the stand-in reports as the value of a "SecureBoot" it could not read.
SECURE_BOOT_UNREAD = 0xFF


@functools.lru_cache(maxsize=None)
def can_secure_boot(image):
    """Whether a firmware image was built with secure boot."""
    files = fv.parse_flash_image(Path(image).read_bytes())
    return any(fv.listed_name(ffs) == SECURE_BOOT_DRIVER for ffs in files)


def secure_boot_wanted(image, value):
    """(status, value) of "SecureBoot" at ReadyToBoot: value, which the keys
    in the store decide, where the image can do secure boot; no such
    variable where it cannot."""
    return (0, value) if can_secure_boot(image) else (EFI_NOT_FOUND, SECURE_BOOT_UNREAD)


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
        return "saw %s, expected %s" % (
            "missing" if seen is None else "%d bytes" % len(seen),
            "missing" if wanted is None else "%d bytes" % len(wanted),
        )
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
            check.failures.append(
                "%s: %s %s could not be read (status %#x)" % (boot_result.name, phase, record, dump.status)
            )
            continue
        check.equal("%s: %s %s attributes" % (boot_result.name, phase, record), dump.attributes, STORED_ATTRIBUTES)
        if dump.data != wanted:
            check.failures.append(
                "%s: %s %s %s" % (boot_result.name, phase, record, describe_difference(dump.data, wanted))
            )


def check_port_traffic(check, name, smbus, ports):
    """Every SMBus character is one transaction: status, command, address
    and control writes and the delay port pairs around them."""
    smbus = smbus
    count = len(smbus)
    wanted_ports = {
        0xB20: bytes((0x1E, 0xFF)) * count,
        0xB22: bytes((0x44,)) * count,
        0xB24: bytes((0x0C,)) * count,
        0xE0: bytes(IO_DELAY_PAIRS_PER_CHARACTER * count),
        0xE1: bytes(IO_DELAY_PAIRS_PER_CHARACTER * count),
    }
    for port, wanted in wanted_ports.items():
        seen = ports.get(port, b"")
        if seen != wanted:
            check.failures.append(
                "%s: port %#x got %d byte(s), expected %d for %d SMBus character(s)"
                % (name, port, len(seen), len(wanted), count)
            )


def check_common(check, boot_result, cpu):
    check.equal("%s: CPUID 0x80000001 EAX" % boot_result.name, boot_result.signature, CPUS[cpu][1])
    for driver in DRIVERS:
        check.equal("%s: %s entry status" % (boot_result.name, driver), boot_result.entries.get(driver), 0)
    check_port_traffic(check, boot_result.name, boot_result.smbus, boot_result.ports)
    for phase, driver, service, record, details in boot_result.calls:
        if service == "SetVariable":
            check.equal(
                "%s: %s %s of %s status" % (boot_result.name, driver, service, record), details.get("status"), "0" * 16
            )
            check.equal(
                "%s: %s %s of %s attributes" % (boot_result.name, driver, service, record),
                details.get("attr"),
                "%08X" % STORED_ATTRIBUTES,
            )


def check_pci_window(check, boot_result, pci):
    """The planted window reads back as the topology says, absent functions
    as all-ones, before any driver probes it."""
    check.expect(len(boot_result.pci_reads) >= 2, boot_result.name + ": the PCI window was not read back")
    for bus, device, function, register, value in boot_result.pci_reads:
        check.equal(
            "%s: PCI read %02X:%02X.%X register %#x" % (boot_result.name, bus, device, function, register),
            value,
            pci.read(bus, device, function, register),
        )


def set_variable_calls(boot_result):
    return [
        (driver, record, int(details["size"]))
        for _, driver, service, record, details in boot_result.calls
        if service == "SetVariable"
    ]


def check_hand_expectations(check, scenario, model_outcome, model_store):
    """The hand-written expectations and the model must tell the same story."""
    label = "%s (expectation against model)" % scenario.name
    check.equal(label + " writes", [(d, r) for d, r, _ in model_outcome.writes], scenario.writes)
    check.equal(label + " SMBus text", model_outcome.smbus, scenario.smbus)
    check.equal(label + " restart", model_outcome.reset, scenario.reset)
    for record, offsets in scenario.bytes_after.items():
        data = model_store.get(record) or b""
        for offset, wanted in offsets.items():
            check.equal(
                "%s %s bytes at %d" % (label, record, offset), data[offset : offset + len(wanted)].hex(), wanted.hex()
            )


def check_firmware_run(check, run, cpu, expected_starts, registers_read, pci, fresh_store=True):
    """A test firmware run against the model: expected_starts holds, per
    start, the records before it, its outcome and the records after it. On
    a fresh store the first start finds no record and creates them."""
    check.equal(run.name + ": starts", len(run.starts), len(expected_starts))
    smbus = "".join(outcome.smbus for _, outcome, _ in expected_starts)
    check.equal(run.name + ": SMBus text over the run", run.smbus.decode("latin-1"), smbus)
    check_port_traffic(check, run.name, run.smbus, run.ports)
    for index, start in enumerate(run.starts[: len(expected_starts)]):
        before, outcome, after = expected_starts[index]
        check.equal("%s: CPUID 0x80000001 EAX" % start.name, start.signature, CPUS[cpu][1])
        if index == 0 and fresh_store:
            for record in ("Setup", "AmdSetup"):
                dump = start.dumps.get(("before", record))
                check.expect(
                    dump is not None and dump.status == EFI_NOT_FOUND,
                    "%s: %s exists before the stand-in created it" % (start.name, record),
                )
                check.equal(
                    "%s: %s created" % (start.name, record),
                    start.staged.get(record),
                    "0" * 16 if record in before else "missing",
                )
        else:
            check_records(check, start, "before", before)
            for record in ("Setup", "AmdSetup"):
                check.equal(
                    "%s: %s on the next start" % (start.name, record),
                    start.staged.get(record),
                    "kept" if record in before else "missing",
                )
        if outcome.sync_reset:
            check.expect(
                ("after-metronome", "Setup") not in start.dumps,
                start.name + ": the start went on after the option copy's restart",
            )
        else:
            check_records(check, start, "after-metronome", outcome.after_sync)
        last = index == len(expected_starts) - 1
        if outcome.reset or not last:
            check.expect(
                start.ready_to_boot is None,
                "%s: reached ReadyToBoot although the start should have restarted" % start.name,
            )
        else:
            check.expect(start.ready_to_boot is not None, start.name + ": never reached ReadyToBoot")
            check_records(check, start, "after", after)
    final = run.starts[-1]
    seen = {
        (bus, device, function, register): (window, ecam)
        for bus, device, function, register, window, ecam in final.pci_reads
    }
    check.equal(final.name + ": configuration reads reported", sorted(seen), sorted(registers_read))
    for key, (window, ecam) in seen.items():
        wanted = pci.read(*key)
        check.equal("%s: window read %02X:%02X.%X register %#x" % ((final.name,) + key), window, wanted)
        if key[0] < PCI_WINDOW_BUSES:
            check.equal("%s: configuration space read %02X:%02X.%X register %#x" % ((final.name,) + key), ecam, wanted)
