"""What every boot is checked for: records byte for byte, variable calls,
the SMBus text and the port traffic behind it, the planted PCI window, and
the agreement of hand-written expectations with the model."""

from model import DRIVERS
from qemu import EFI_NOT_FOUND, IO_DELAY_PAIRS_PER_CHARACTER, STORED_ATTRIBUTES
from scenarios import CPUS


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
