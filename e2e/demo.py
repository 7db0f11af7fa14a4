"""The typical start told for a person: what the records hold, what each
driver does at each cue, and what the next start finds."""

import struct
import sys
import textwrap

from e2e.checks import Checker, check_common, check_firmware_run, check_records, set_variable_calls
from e2e.firmware_scenarios import firmware_scenarios, initial_store, probe_reads
from common.model import DID, DRIVERS, FID, FREQ, LAYOUT_A, SETUP, VID, VOLT, PciModel, model_start, model_starts
from e2e.qemu import (
    FIRMWARE_MAX_STARTS,
    MODE_RUN,
    MODE_VERIFY,
    BootError,
    QemuSlots,
    HarnessBoot,
    boot_harness,
    boot_firmware,
    fresh_machine,
    prepare_firmware_run,
)
from e2e.scenarios import CPUS, typical_start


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
    return (
        "linked option %s (its selector says %s); custom P-state FID %d / DID %d / VID %d%s; "
        "iGPUControl 0x%02X (integrated graphics %s); ExtVgaIgpuPolicy %d (%s); EXTVGA %d (%s)"
        % (
            {0: "off", 1: "on"}.get(data[SETUP["LinkedOptionEnable"]], "undefined"),
            {1: "on", 2: "off"}.get(select, "nothing valid"),
            data[SETUP["CustomPstateFid"]],
            data[SETUP["CustomPstateDid"]],
            data[SETUP["CustomPstateVid"]],
            ", enabled" if data[SETUP["CustomPstateEnable"]] == 1 else ", not enabled",
            data[SETUP["iGPUControl"]],
            "switched off" if data[SETUP["iGPUControl"]] == 0 else "on",
            policy,
            "switch it off when a card is found" if policy == 0 else "leave it on",
            data[SETUP["EXTVGA"]],
            "a card was seen" if data[SETUP["EXTVGA"]] == 1 else "no card seen",
        )
    )


def amd_summary(data, layout=LAYOUT_A):
    if data is None:
        return "missing"
    block = layout.block1
    freq = struct.unpack_from("<I", data, block + FREQ)[0]
    volt = struct.unpack_from("<i", data, block + VOLT)[0]
    igpu = data[layout.igpu]
    return "P-state FID %d / DID %d / VID %d = %d MHz at %.4f V; AmdIgpuControl 0x%02X (%s)" % (
        data[block + FID],
        data[block + DID],
        data[block + VID],
        freq,
        volt / 1e6,
        igpu,
        {0: "integrated graphics off", 1: "iGPUControl holds a setting of its own", 0x0F: "a switch-off undone"}.get(
            igpu, "other"
        ),
    )


def verdict(check, observed):
    """The story's last line, or the mismatches; the exit status."""
    say()
    if check.failures:
        for failure in check.failures:
            print("demo: MISMATCH " + failure, file=sys.stderr)
        return 1
    say("Every %s matched the expected outcome." % observed)
    return 0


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
    say(
        'Two UEFI drivers keep the board\'s settings record "Setup" and the processor '
        'vendor\'s record "AmdSetup" in agreement. SetupSyncDxe serves most processors; '
        "SetupSyncAltDxe serves a few older families and stays idle on the others. "
        "Here both are started in real firmware (OVMF under QEMU, processor model qemu64, "
        "CPUID signature 0x00060FB1), the way the firmware would on a typical start."
    )
    say()
    say("What the records hold before the start:")
    say("Setup    : " + setup_summary(scenario.setup), "  ")
    say("AmdSetup : " + amd_summary(scenario.amd_setup), "  ")
    say(
        "The user has just chosen a new custom P-state, and a graphics card has just been "
        "fitted behind the PCI Express bridge at 0:1.1."
    )
    say()
    check = Checker("demo")
    signature = CPUS[scenario.cpu][1]
    store = {"Setup": bytes(scenario.setup), "AmdSetup": bytes(scenario.amd_setup)}
    outcome = model_start(store, signature, PciModel(scenario.pci))
    directory = arguments.work / "demo"
    vars_file = fresh_machine(directory)
    try:
        say("First start (OVMF boots, a few seconds)...")
        first = boot_harness(
            HarnessBoot(
                "demo/start",
                directory / "boot1",
                scenario.cpu,
                vars_file,
                MODE_RUN,
                setup=scenario.setup,
                amd_setup=scenario.amd_setup,
                pci=scenario.pci,
                harness=arguments.harness,
            ),
            slots,
        )
        check_common(check, first, scenario.cpu)
        say(
            "Both drivers load; their entries return %s and %s (0 = success)."
            % (first.entries.get(DRIVERS[0]), first.entries.get(DRIVERS[1])),
            "  ",
        )
        if not any(call[1] == DRIVERS[1] for call in first.calls):
            say("%s never touches a record in this start: the processor is not one of its families." % DRIVERS[1], "  ")
        say("The firmware installs the Metronome protocol, the cue to copy the options:", "  ")
        for line in narrate_calls(first, "metronome-arch"):
            say(line, "    ")
        synced = first.dumps.get(("after-metronome-arch", "AmdSetup"))
        if synced is not None and synced.data is not None:
            say("AmdSetup now: " + amd_summary(synced.data), "    ")
        say("PCI enumeration installs the first PCI I/O protocol, the cue to look for a card:", "  ")
        for line in narrate_calls(first, "pci-io"):
            say(line, "    ")
        say(
            "It finds the card, switches the integrated graphics off in both records, notes the "
            "card in EXTVGA, and prints two lines on the SMBus debug port:",
            "    ",
        )
        for line in first.smbus.decode("latin-1").splitlines() or ["(nothing arrived)"]:
            say("| " + line, "      ")
        say(
            "The platform %s."
            % (
                "RESTARTS through the reset control port 0xCF9, so the new graphics " "choice takes effect"
                if first.reset
                else "does NOT restart"
            ),
            "  ",
        )
        check.equal("SetVariable calls", set_variable_calls(first), outcome.writes)
        check.equal("SMBus text", first.smbus.decode("latin-1"), scenario.smbus)
        check.equal("restart", first.reset, True)
        check_records(check, first, "after-metronome-arch", outcome.after_sync)
        say()
        say("Second start, over the same variable store...")
        second = boot_harness(
            HarnessBoot(
                "demo/next-start",
                directory / "boot2",
                scenario.cpu,
                vars_file,
                MODE_VERIFY,
                pci=scenario.pci,
                harness=arguments.harness,
            ),
            slots,
        )
        check_common(check, second, scenario.cpu)
        check_records(check, second, "before", store)
        before = second.dumps.get(("before", "Setup")), second.dumps.get(("before", "AmdSetup"))
        say("Setup    : " + setup_summary(before[0].data if before[0] else None), "  ")
        say("AmdSetup : " + amd_summary(before[1].data if before[1] else None), "  ")
        writes = set_variable_calls(second)
        say(
            "The drivers start again and read both records; %s, %s, %s: the records agree."
            % (
                "nothing is written" if not writes else "%d write(s)!" % len(writes),
                "no SMBus text" if not second.smbus else "SMBus text!",
                "no restart" if not second.reset else "a restart!",
            ),
            "  ",
        )
        check.equal("second start writes", writes, [])
        check.equal("second start SMBus", second.smbus, b"")
        check.equal("second start restart", second.reset, False)
    except BootError as error:
        check.failures.append(str(error))
    return verdict(check, "record byte, variable write, SMBus character and the restart")


def run_firmware_demo(arguments):
    """The same typical start, with the drivers dispatched from flash in a
    firmware image and a restart that really restarts the machine."""
    scenario = next(item for item in firmware_scenarios() if item.name == "card-fitted")
    slots = QemuSlots(1)
    signature = CPUS[scenario.cpu][1]
    say(
        'Two UEFI drivers keep the board\'s settings record "Setup" and the processor '
        'vendor\'s record "AmdSetup" in agreement. Here they are part of a firmware image: '
        "OVMF with SetupSyncDxe and SetupSyncAltDxe added as driver files, dispatched from flash "
        "by the DXE core just before the Metronome driver, on QEMU's q35 machine with processor "
        "model qemu64 (CPUID signature 0x%08X). A small board stand-in in the same image plays "
        "the board firmware's part: it creates the two records on the very first start and "
        "reports what each start left behind." % signature
    )
    say()
    say("What the records hold before the first start:")
    say("Setup    : " + setup_summary(scenario.setup), "  ")
    say("AmdSetup : " + amd_summary(scenario.amd_setup), "  ")
    say(
        "The user has just chosen a new custom P-state, and a graphics card (QEMU's VGA) has just "
        "been fitted behind the PCI Express root port at 0:1.1."
    )
    say()
    check = Checker("demo")
    pci = PciModel(scenario.topology.registers)
    expected = model_starts(initial_store(scenario), signature, pci, FIRMWARE_MAX_STARTS)
    reads = probe_reads(scenario)
    try:
        directory = arguments.work / "demo" / scenario.name
        vars_file, blob = prepare_firmware_run(scenario, reads, directory)
        say("Power on (OVMF boots from its flash image; the whole run takes some seconds)...")
        run = boot_firmware(
            "demo", directory, arguments.firmware, scenario.cpu, vars_file, blob, scenario.topology.devices, slots
        )
        check_firmware_run(check, run, scenario.cpu, expected, reads, pci)
        first = run.starts[0]
        created = [record for record in ("Setup", "AmdSetup") if first.staged.get(record) == "0" * 16]
        say(
            "First start: the stand-in announces itself %.1f s after power-on and creates %s."
            % (first.began, " and ".join(created) or "no record"),
            "  ",
        )
        say(
            "The Metronome driver installs its protocol, the cue to copy the options: SetupSyncDxe "
            "pushes the new custom P-state into AmdSetup. SetupSyncAltDxe stays idle: this processor "
            "is not one of its families.",
            "  ",
        )
        synced = first.dumps.get(("after-metronome", "AmdSetup"))
        if synced is not None and synced.data is not None:
            say("AmdSetup once the Metronome notifications have run: " + amd_summary(synced.data), "    ")
        say(
            "The PCI bus driver enumerates the buses and installs the first PCI I/O protocol, the "
            "cue to look for a card: SetupSyncDxe reads the configuration space behind 0:1.1, finds "
            "the display controller, switches the integrated graphics off in both records, notes "
            "the card in EXTVGA, and prints two lines on the SMBus debug port:",
            "  ",
        )
        for line in run.smbus.decode("latin-1").splitlines() or ["(nothing arrived)"]:
            say("| " + line, "      ")
        if len(run.starts) > 1:
            second = run.starts[1]
            say(
                "It writes 0x06 to the reset control port 0xCF9 and the machine RESTARTS: the second "
                "start announces itself %.1f s after power-on, over the same variable store." % second.began,
                "  ",
            )
            say()
            say("Second start. The records as the first start left them:")
            stored = [second.dumps.get(("before", record)) for record in ("Setup", "AmdSetup")]
            say("Setup    : " + setup_summary(stored[0].data if stored[0] else None), "  ")
            say("AmdSetup : " + amd_summary(stored[1].data if stored[1] else None), "  ")
            after = [second.dumps.get(("after", record)) for record in ("Setup", "AmdSetup")]
            unchanged = all(a is not None and b is not None and a.data == b.data for a, b in zip(stored, after))
            say(
                "The drivers run again at the same cues and find the records in agreement: at "
                "ReadyToBoot (%s s) both records are %s, no more SMBus text arrived, and there was "
                "no further restart."
                % (
                    "%.1f" % second.ready_to_boot if second.ready_to_boot is not None else "never reached",
                    "byte for byte unchanged" if unchanged else "CHANGED",
                ),
                "  ",
            )
        else:
            say("The machine does NOT restart.", "  ")
        say("Starts: %d, restarts: %d, whole run %.1f s." % (len(run.starts), run.restarts, run.seconds), "  ")
    except BootError as error:
        check.failures.append(str(error))
    return verdict(check, "record byte, SMBus character and the restart")
