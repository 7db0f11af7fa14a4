"""Boots a test firmware image with both drivers and the board stand-in in
flash, and checks every start against the model of the drivers' rules.

The image is Debian's OVMF with three driver files added: SetupSyncDxe,
SetupSyncAltDxe and the board stand-in, all dispatched just before the
Metronome driver, which in this image waits for the variable services. The
drivers find their cues where a board's firmware gives them: the real
Metronome installation and the PCI bus driver's first PCI I/O installation
after enumeration. A driver's restart through port 0xCF9 really restarts
QEMU into the same image over the same variable store; the stand-in ends
the run at ReadyToBoot of the first start that does not restart.

Every case runs on each configuration of configurations.py: the
scenarios undisturbed, the power cut before each of the drivers' writes of
the first start, a first start whose writes the store refuses, and (where
the image was not built with the drivers: its store is plain's) a start
on a full variable store.

What is observed: the stand-in's report lines on the serial console (one
announcement per start, both records as the previous start left them and
as this one leaves them, the drivers' writes, the configuration bytes the
probe reads, "SecureBoot"), the SMBus text on port 0xB23 and the port
traffic behind it.
"""
if not __package__:
    raise SystemExit("run it from the source root as: python3 -m e2e.run_firmware_e2e")

import argparse
import shutil
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from e2e.checks import Checker, check_firmware_run, check_records, secure_boot_wanted
from common.configurations import CONFIGURATIONS, PLAIN
from e2e.test_firmware import DRIVER_FILES, STANDIN_FILE, build_test_firmware
from e2e.demo import run_firmware_demo
from e2e.machine import QEMU, machines_at_once
from e2e.firmware_scenarios import firmware_scenarios, initial_store, probe_reads
from common.model import PciModel, model_start, model_starts
from e2e.qemu import (
    DEFAULT_WORK,
    FIRMWARE_MAX_STARTS,
    FIRMWARE_RUN_TIMEOUT_S,
    FULL_STORE_RUN_TIMEOUT_S,
    BootError,
    QemuSlots,
    boot_firmware,
    faults_blob,
    prepare_firmware_run,
)
from e2e.scenarios import CPUS
from e2e.suite import ScenarioReport, choose, run_scenarios

EFI_OUT_OF_RESOURCES = 0x8000000000000009
# The scenario whose first start the full store meets: it writes both records.
FULL_STORE_SCENARIO = "card-fitted"


@dataclass
class Case:
    """One machine's story on one configuration: the scenario undisturbed
    ("run"), with the power cut before the drivers' write number cut_at
    ("cut"), with every write of its first start refused ("refused"), or
    with the store full on its first start ("full-store")."""

    name: str
    configuration: object
    scenario: object
    kind: str
    cut_at: int = 0


def first_start(scenario):
    """The model's first start of the scenario."""
    pci = PciModel(scenario.topology.registers)
    return model_start(initial_store(scenario), CPUS[scenario.cpu][1], pci)


def cases(configurations):
    table = []
    for configuration in configurations:
        for scenario in firmware_scenarios():
            table.append(Case("%s/%s" % (configuration.name, scenario.name), configuration, scenario, "run"))
        for scenario in firmware_scenarios():
            for cut_at in range(1, len(first_start(scenario).writes) + 1):
                table.append(
                    Case(
                        "%s/%s/cut-%d" % (configuration.name, scenario.name, cut_at),
                        configuration,
                        scenario,
                        "cut",
                        cut_at,
                    )
                )
            if first_start(scenario).writes:
                table.append(
                    Case("%s/%s/refused" % (configuration.name, scenario.name), configuration, scenario, "refused")
                )
        if configuration.drivers_built_in:
            # The store is the variable driver's, the same as in plain's.
            continue
        scenario = next(entry for entry in firmware_scenarios() if entry.name == FULL_STORE_SCENARIO)
        table.append(
            Case("%s/%s/full-store" % (configuration.name, scenario.name), configuration, scenario, "full-store")
        )
    return table


class Machine:
    """One case's machine: its store, scenario and firmware, powered on as
    often as the case needs."""

    def __init__(self, case, work, slots):
        self.case = case
        self.scenario = case.scenario
        self.configuration = case.configuration
        # The other cases of a scenario keep their files under its name, and
        # run beside it: each case's files are a directory of their own.
        self.directory = work / case.name / "undisturbed" if case.kind == "run" else work / case.name
        self.reads = probe_reads(self.scenario)
        self.pci = PciModel(self.scenario.topology.registers)
        self.signature = CPUS[self.scenario.cpu][1]
        self.vars_file, self.blob = prepare_firmware_run(self.scenario, self.reads, self.directory, self.configuration)
        self.slots = slots
        self.runs = []

    def power_on(self, label, faults=None):
        name = self.case.name + ("/" + label if label else "")
        timeout = FULL_STORE_RUN_TIMEOUT_S if self.case.kind == "full-store" else FIRMWARE_RUN_TIMEOUT_S
        run = boot_firmware(
            name,
            self.directory / label if label else self.directory,
            self.configuration.test_image,
            self.scenario.cpu,
            self.vars_file,
            self.blob,
            self.scenario.topology.devices,
            self.slots,
            self.configuration,
            faults,
            timeout,
        )
        self.runs.append(run)
        return run

    def expected(self, store):
        return model_starts(dict(store), self.signature, self.pci, FIRMWARE_MAX_STARTS)

    def starts(self):
        return [start for run in self.runs for start in run.starts]


def check_secure_boot(check, start, configuration):
    check.equal(
        start.name + ": SecureBoot at ReadyToBoot (status, value)",
        start.secure_boot,
        secure_boot_wanted(configuration.test_image, configuration.secure_boot),
    )


def run_undisturbed(check, machine):
    scenario = machine.scenario
    expected = machine.expected(initial_store(scenario))
    label = "%s (expectation against model)" % scenario.name
    check.equal(label + " restarts", len(expected) - 1, scenario.restarts)
    check.equal(label + " SMBus text", "".join(outcome.smbus for _, outcome, _ in expected), scenario.smbus)
    settled = dict(expected[-1][2])
    check.expect(
        not model_start(dict(settled), machine.signature, machine.pci).writes,
        "%s: the model does not settle" % scenario.name,
    )
    run = machine.power_on("")
    check_firmware_run(check, run, scenario.cpu, expected, machine.reads, machine.pci)
    # The stand-in sees exactly the drivers' writes the model makes, and
    # the store takes every one of them.
    for index, start in enumerate(run.starts[: len(expected)]):
        check.equal(
            start.name + ": the drivers' writes (record, size, status)",
            start.writes,
            [(record, size, 0) for _, record, size in expected[index][1].writes],
        )
    check_secure_boot(check, run.starts[-1], machine.configuration)
    if expected[-1][1].writes and not check.failures:
        # The last start wrote without restarting: the next power-on, over
        # the same store, must find nothing to do.
        next_run = machine.power_on("next-power-on")
        check_firmware_run(
            check, next_run, scenario.cpu, machine.expected(settled), machine.reads, machine.pci, fresh_store=False
        )


def power_on_until_quiet(check, machine, faults):
    """Further power-ons while the last start wrote without restarting, up
    to FIRMWARE_MAX_STARTS starts in all; the last start must be quiet."""
    while machine.starts()[-1].writes and len(machine.starts()) < FIRMWARE_MAX_STARTS:
        machine.power_on("power-on-%d" % (len(machine.runs) + 1), faults)
    last = machine.starts()[-1]
    check.equal(last.name + ": the drivers' writes in the last start", last.writes, [])
    check.expect(last.ready_to_boot is not None, last.name + ": never reached ReadyToBoot")


def run_cut(check, machine):
    """The power fails just before the drivers' write number cut_at of the
    first start; the following starts must end where the undisturbed run
    ends."""
    scenario, cut_at = machine.scenario, machine.case.cut_at
    store = initial_store(scenario)
    planned = first_start(scenario).writes
    settled = machine.expected(store)[-1][2]
    faults = faults_blob(cut_at=cut_at)
    first_run = machine.power_on("", faults)
    first = first_run.starts[0]
    check.equal(first.name + ": the write the power cut stopped", first.cut, planned[cut_at - 1][1])
    check.equal(
        first.name + ": the drivers' writes before the cut (record, size, status)",
        first.writes,
        [(record, size, 0) for _, record, size in planned[: cut_at - 1]],
    )
    check.expect(first.ready_to_boot is None, first.name + ": reached ReadyToBoot although the power was cut")
    check.expect(len(first_run.starts) > 1, first.name + ": the machine did not start again after the cut")
    for start in first_run.starts[1:]:
        check.equal(start.name + ": a cut after the first start", start.cut, None)
    power_on_until_quiet(check, machine, faults)
    check_records(check, machine.starts()[-1], "after", settled)


def run_full_store(check, machine):
    """The stand-in fills the store on the first start, before the drivers
    run, until it refuses a filler for lack of room. OVMF's store still
    takes each of the drivers' writes: a record replaced by one of the same
    size fits once the store is reclaimed. The run must go as the
    undisturbed one, and the next start deletes the fillers."""
    scenario = machine.scenario
    store = initial_store(scenario)
    expected = machine.expected(store)
    faults = faults_blob(fill_store=True)
    run = machine.power_on("", faults)
    first = run.starts[0]
    check.expect(
        first.fill is not None and first.fill[0] > 0 and first.fill[1] == EFI_OUT_OF_RESOURCES,
        "%s: the store was not filled (fillers, refusal): %r" % (first.name, first.fill),
    )
    check.equal(
        first.name + ": the drivers' writes on the full store (record, size, status)",
        first.writes,
        [(record, size, 0) for _, record, size in expected[0][1].writes],
    )
    check_firmware_run(check, run, scenario.cpu, expected, machine.reads, machine.pci)
    if len(run.starts) > 1 and first.fill is not None:
        check.equal(run.starts[1].name + ": fillers deleted", run.starts[1].emptied, first.fill[0])
    power_on_until_quiet(check, machine, faults)
    check_records(check, machine.starts()[-1], "after", expected[-1][2])


def run_refused(check, machine):
    """The store refuses every one of the drivers' writes of the first start
    for lack of room: that start must not restart and must leave both
    records as they were; the following starts end where the undisturbed
    run ends."""
    scenario = machine.scenario
    store = initial_store(scenario)
    settled = machine.expected(store)[-1][2]
    faults = faults_blob(refuse_writes=True)
    first_run = machine.power_on("", faults)
    first = first_run.starts[0]
    check.expect(first.refused, first.name + ": the stand-in did not refuse the drivers' writes")
    check.expect(first.writes, first.name + ": the drivers wrote nothing to refuse")
    check.equal(
        first.name + ": the statuses of the drivers' writes",
        sorted({status for _, _, status in first.writes}),
        [EFI_OUT_OF_RESOURCES],
    )
    check.equal(first.name + ": starts of the first power-on", len(first_run.starts), 1)
    check.expect(first.ready_to_boot is not None, first.name + ": never reached ReadyToBoot")
    check_records(check, first, "after", store)
    machine.power_on("power-on-2", faults)
    check.expect(
        not any(start.refused for start in machine.runs[-1].starts),
        machine.runs[-1].starts[0].name + ": writes refused again",
    )
    power_on_until_quiet(check, machine, faults)
    check_records(check, machine.starts()[-1], "after", settled)


RUNNERS = {"run": run_undisturbed, "cut": run_cut, "refused": run_refused, "full-store": run_full_store}


def run_case(case, work, slots):
    started = time.monotonic()
    check = Checker(case.name)
    machine = None
    try:
        machine = Machine(case, work, slots)
        RUNNERS[case.kind](check, machine)
    except BootError as error:
        check.failures.append(str(error))
    except Exception as error:  # a malformed report must fail the case, not hide the others
        check.failures.append("%s: %s: %s" % (case.name, type(error).__name__, error))
    return ScenarioReport(
        case,
        machine.runs if machine else [],
        check.failures,
        time.monotonic() - started,
        machine.directory if machine else None,
    )


def describe_run(run):
    parts = ["start %d at %.1fs" % (index + 1, start.began) for index, start in enumerate(run.starts)]
    last = run.starts[-1].ready_to_boot
    if last is not None:
        parts.append("ReadyToBoot at %.1fs" % last)
    return "%d restart(s), SMBus %d chars; %s" % (run.restarts, len(run.smbus), ", ".join(parts))


def describe_report(report):
    return "; then ".join(describe_run(run) for run in report.boots)


def run_suite(arguments, configurations):
    chosen = choose(cases(configurations), arguments.only, "firmware-e2e")
    if not chosen:
        return 2
    slots = QemuSlots(arguments.jobs)
    print(
        "firmware-e2e: %d case(s) on %s, up to %d QEMU at a time, logs under %s"
        % (
            len(chosen),
            ", ".join(configuration.name for configuration in configurations),
            arguments.jobs,
            arguments.work,
        )
    )
    # Every case in one pool, the slow full-store ones first so that they
    # overlap the rest; each group's figures once the pool is done.
    reports = {}

    def run_one(case):
        report = run_case(case, arguments.work, slots)
        reports[case.name] = report
        return report

    ordered = sorted(chosen, key=lambda case: case.kind != "full-store")
    status = run_scenarios("firmware-e2e", ordered, run_one, describe_report, arguments.jobs, 40)
    groups = [
        (
            "%s %s" % (configuration.name, kind),
            [case for case in chosen if case.configuration is configuration and case.kind == kind],
        )
        for configuration in configurations
        for kind in ("run", "cut", "refused")
    ]
    groups.append(("full-store", [case for case in chosen if case.kind == "full-store"]))
    for label, group in groups:
        done = [reports[case.name] for case in group if case.name in reports]
        if not done:
            continue
        print(
            "firmware-e2e %s: %d case(s), %d power-on(s), %d start(s), %.0f s of machine time"
            % (
                label,
                len(done),
                sum(len(report.boots) for report in done),
                sum(len(run.starts) for report in done for run in report.boots),
                sum(report.seconds for report in done),
            ),
            flush=True,
        )
    return status


def preflight(configurations):
    problems = []
    paths = list(DRIVER_FILES + (STANDIN_FILE,))
    for configuration in configurations:
        paths += [configuration.code, configuration.vars_template]
    for path in paths:
        if not path.is_file():
            problems.append(
                "missing %s (run `make images` and `make firmware-edk2`; the OVMF files come with "
                "Debian's ovmf)" % path
            )
    if shutil.which(QEMU) is None:
        problems.append("%s is not installed" % QEMU)
    for problem in problems:
        print("firmware-e2e: " + problem, file=sys.stderr)
    if problems:
        sys.exit(2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--configuration",
        action="append",
        choices=[entry.name for entry in CONFIGURATIONS],
        help="run on this configuration only (repeatable; all without)",
    )
    parser.add_argument("--no-build", action="store_true", help="boot the test images as they are, without rebuilding")
    parser.add_argument("--work", type=Path, default=DEFAULT_WORK / "firmware", help="where runs keep their files")
    parser.add_argument(
        "--jobs", type=int, default=machines_at_once(), help="QEMU at once (default: as the cores and memory allow)"
    )
    parser.add_argument("--only", action="append", help="run cases whose name matches (regex)")
    parser.add_argument("--demo", action="store_true", help="tell the typical start for a person (plain configuration)")
    parser.add_argument("--list", action="store_true", help="list the cases")
    arguments = parser.parse_args()
    configurations = [
        entry for entry in CONFIGURATIONS if not arguments.configuration or entry.name in arguments.configuration
    ]
    if arguments.demo:
        configurations = [PLAIN]
    if arguments.list:
        for case in cases(configurations):
            print(
                "%-40s %-11s %s; %s" % (case.name, case.scenario.cpu, case.scenario.story, case.scenario.topology.name)
            )
        return 0
    preflight(configurations)
    if not arguments.no_build:
        for configuration in configurations:
            build_test_firmware(configuration.test_image, configuration)
    arguments.work.mkdir(parents=True, exist_ok=True)
    if arguments.demo:
        arguments.firmware = PLAIN.test_image
        return run_firmware_demo(arguments)
    return run_suite(arguments, configurations)


if __name__ == "__main__":
    sys.exit(main())
