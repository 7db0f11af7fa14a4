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

The expected outcome comes from the model of the drivers' rules (model.py),
written independently of the drivers' code, and from per-scenario expectations
written by hand; the two must agree with each other and with the boot.
"""
if not __package__:
    raise SystemExit("run it from the source root as: python3 -m e2e.run_e2e")

import argparse
import shutil
import sys
import time
from pathlib import Path

from e2e.checks import (
    Checker,
    check_common,
    check_hand_expectations,
    check_pci_window,
    check_records,
    set_variable_calls,
)
from e2e.demo import run_demo
from e2e.machine import QEMU, machines_at_once
from common.model import PciModel, model_start
from e2e.qemu import (
    DEFAULT_HARNESS,
    DEFAULT_WORK,
    MODE_RUN,
    MODE_SMOKE,
    MODE_VERIFY,
    OVMF_CODE,
    OVMF_VARS,
    BootError,
    QemuSlots,
    HarnessBoot,
    boot_harness,
    fresh_machine,
)
from e2e.scenarios import CPUS, scenarios
from e2e.suite import ScenarioReport, choose, run_scenarios


def run_scenario(scenario, harness, work, slots):
    started = time.monotonic()
    directory = work / scenario.name
    vars_file = fresh_machine(directory)
    check = Checker(scenario.name)
    boots = []
    try:
        if scenario.smoke:
            first = boot_harness(
                HarnessBoot(
                    scenario.name + "/smoke", directory / "boot1", scenario.cpu, vars_file, MODE_SMOKE, harness=harness
                ),
                slots,
            )
            boots.append(first)
            check_common(check, first, scenario.cpu)
            check.equal(first.name + ": restart", first.reset, False)
            check.equal(first.name + ": variable writes", set_variable_calls(first), [])
            return ScenarioReport(scenario, boots, check.failures, time.monotonic() - started, directory)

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
        check.expect(
            second_store == store and not second_outcome.writes and not second_outcome.reset,
            "%s: the model itself does not settle after one start" % scenario.name,
        )

        first = boot_harness(
            HarnessBoot(
                scenario.name + "/start",
                directory / "boot1",
                scenario.cpu,
                vars_file,
                MODE_RUN,
                setup=scenario.setup,
                amd_setup=scenario.amd_setup,
                pci=scenario.pci,
                harness=harness,
            ),
            slots,
        )
        boots.append(first)
        check_common(check, first, scenario.cpu)
        check_pci_window(check, first, pci)
        check.equal(
            first.name + ": variable writes (driver, record, size)", set_variable_calls(first), first_outcome.writes
        )
        check.equal(first.name + ": SMBus text", first.smbus.decode("latin-1"), first_outcome.smbus)
        check.equal(first.name + ": restart", first.reset, first_outcome.reset)
        if not first.reset:
            check_records(check, first, "after", store)
        if first_outcome.sync_reset:
            check.expect(
                ("after-metronome-arch", "Setup") not in first.dumps,
                first.name + ": the start went on after the option copy's restart",
            )
        else:
            check_records(check, first, "after-metronome-arch", first_outcome.after_sync)

        second = boot_harness(
            HarnessBoot(
                scenario.name + "/next-start",
                directory / "boot2",
                scenario.cpu,
                vars_file,
                MODE_VERIFY,
                pci=scenario.pci,
                harness=harness,
            ),
            slots,
        )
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
    return ScenarioReport(scenario, boots, check.failures, time.monotonic() - started, directory)


# --------------------------------------------------------------------------
# Front ends.


def preflight(harness):
    problems = []
    for path, what in (
        (harness, "harness image (run `make images`)"),
        (OVMF_CODE, "OVMF code"),
        (OVMF_VARS, "OVMF variable store template"),
    ):
        if not Path(path).is_file():
            problems.append("missing %s: %s" % (what, path))
    if shutil.which(QEMU) is None:
        problems.append("%s is not installed" % QEMU)
    if problems:
        for problem in problems:
            print("e2e: " + problem, file=sys.stderr)
        sys.exit(2)


def describe_boots(report):
    return ", ".join(
        "%s: %d write(s)%s%s"
        % (
            boot_result.name.split("/")[1],
            len(set_variable_calls(boot_result)),
            ", SMBus %d chars" % len(boot_result.smbus) if boot_result.smbus else "",
            ", restart" if boot_result.reset else "",
        )
        for boot_result in report.boots
    )


def run_suite(arguments):
    chosen = choose(scenarios(), arguments.only, "e2e")
    if not chosen:
        return 2
    slots = QemuSlots(arguments.jobs)
    print("e2e: %d scenario(s), up to %d QEMU at a time, logs under %s" % (len(chosen), arguments.jobs, arguments.work))
    return run_scenarios(
        "e2e",
        chosen,
        lambda scenario: run_scenario(scenario, arguments.harness, arguments.work, slots),
        describe_boots,
        arguments.jobs,
        30,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--harness", type=Path, default=DEFAULT_HARNESS)
    parser.add_argument("--work", type=Path, default=DEFAULT_WORK, help="where boots keep their files")
    parser.add_argument(
        "--jobs", type=int, default=machines_at_once(), help="QEMU at once (default: as the cores and memory allow)"
    )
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
