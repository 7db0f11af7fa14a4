#!/usr/bin/env python3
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

What is observed: the stand-in's report lines on the serial console (one
announcement per start, both records as the previous start left them and
as this one leaves them, the configuration bytes the probe reads), the
SMBus text on port 0xB23 and the port traffic behind it.
"""

import argparse
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from checks import Checker, check_firmware_run
from demo import run_firmware_demo
from firmware_scenarios import firmware_scenarios, initial_store, probe_reads
from model import PciModel, model_start, model_starts
from qemu import (
    DEFAULT_WORK, FIRMWARE_MAX_STARTS, OVMF_CODE, OVMF_VARS, REPO, BootError, QemuSlots, boot_firmware,
    prepare_firmware_run,
)
from scenarios import CPUS
from suite import choose, run_scenarios

UEFI_BUILD = REPO / "build" / "uefi"
DRIVER_FILES = (UEFI_BUILD / "SetupSyncDxe.ffs", UEFI_BUILD / "SetupSyncAltDxe.ffs")
STANDIN_FILE = UEFI_BUILD / "e2e" / "SetupSyncE2eStandIn.ffs"
DEFAULT_FIRMWARE = REPO / "build" / "e2e-firmware" / "SetupSync_OVMF_CODE_e2e.fd"


def build_test_firmware(firmware):
    """OVMF with the two driver files and the stand-in's, its Metronome
    driver waiting for the variable services."""
    firmware.parent.mkdir(parents=True, exist_ok=True)
    command = [sys.executable, str(REPO / "tools" / "build_firmware.py"), "--base", str(OVMF_CODE),
               "--out", str(firmware), "--metronome-waits-for-variables"]
    command += [str(path) for path in DRIVER_FILES + (STANDIN_FILE,)]
    completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if completed.returncode != 0:
        print("firmware-e2e: building the test firmware image failed:\n" + completed.stdout, file=sys.stderr)
        sys.exit(2)


@dataclass
class ScenarioReport:
    scenario: object
    run: object
    failures: list
    seconds: float


def run_scenario(scenario, firmware, work, slots):
    started = time.monotonic()
    check = Checker(scenario.name)
    run = None
    try:
        reads = probe_reads(scenario)
        directory, vars_file, blob = prepare_firmware_run(scenario, reads, work)
        pci = PciModel(scenario.topology.registers)
        expected = model_starts(initial_store(scenario), CPUS[scenario.cpu][1], pci, FIRMWARE_MAX_STARTS)
        label = "%s (expectation against model)" % scenario.name
        check.equal(label + " restarts", len(expected) - 1, scenario.restarts)
        check.equal(label + " SMBus text", "".join(outcome.smbus for _, outcome, _ in expected), scenario.smbus)
        settled = dict(expected[-1][2])
        check.expect(not model_start(settled, CPUS[scenario.cpu][1], pci).writes,
                     "%s: the model does not settle" % scenario.name)
        run = boot_firmware(scenario.name, directory, firmware, scenario.cpu, vars_file, blob,
                            scenario.topology.devices, slots)
        check_firmware_run(check, run, scenario.cpu, expected, reads, pci)
        if expected[-1][1].writes and not check.failures:
            # The last start wrote without restarting: the next power-on,
            # over the same store, must find nothing to do.
            quiet = model_starts(dict(settled), CPUS[scenario.cpu][1], pci, FIRMWARE_MAX_STARTS)
            run.next_run = boot_firmware(scenario.name + "/next-power-on", directory / "next-power-on", firmware,
                                         scenario.cpu, vars_file, blob, scenario.topology.devices, slots)
            check_firmware_run(check, run.next_run, scenario.cpu, quiet, reads, pci, fresh_store=False)
    except BootError as error:
        check.failures.append(str(error))
    except Exception as error:  # a malformed report must fail the scenario, not hide the others
        check.failures.append("%s: %s: %s" % (scenario.name, type(error).__name__, error))
    return ScenarioReport(scenario, run, check.failures, time.monotonic() - started)


def describe_run(run):
    if run is None:
        return ""
    parts = ["start %d at %.1fs" % (index + 1, start.began) for index, start in enumerate(run.starts)]
    last = run.starts[-1].ready_to_boot
    if last is not None:
        parts.append("ReadyToBoot at %.1fs" % last)
    text = "%d restart(s), SMBus %d chars; %s" % (run.restarts, len(run.smbus), ", ".join(parts))
    if run.next_run is not None:
        text += "; next power-on: %s" % describe_run(run.next_run)
    return text


def run_suite(arguments):
    chosen = choose(firmware_scenarios(), arguments.only, "firmware-e2e")
    if not chosen:
        return 2
    slots = QemuSlots(arguments.jobs)
    print("firmware-e2e: %d scenario(s) on %s, up to %d QEMU at a time, logs under %s" % (
        len(chosen), arguments.firmware, arguments.jobs, arguments.work))
    return run_scenarios("firmware-e2e", chosen,
                         lambda scenario: run_scenario(scenario, arguments.firmware, arguments.work, slots),
                         lambda report: describe_run(report.run), arguments.jobs, 20)


def preflight():
    problems = []
    for path in DRIVER_FILES + (STANDIN_FILE, OVMF_CODE, OVMF_VARS):
        if not path.is_file():
            problems.append("missing %s (run `make images`)" % path)
    if shutil.which("qemu-system-x86_64") is None:
        problems.append("qemu-system-x86_64 is not installed")
    for problem in problems:
        print("firmware-e2e: " + problem, file=sys.stderr)
    if problems:
        sys.exit(2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--firmware", type=Path, default=DEFAULT_FIRMWARE, help="the test firmware image")
    parser.add_argument("--no-build", action="store_true", help="boot the image as it is, without rebuilding it")
    parser.add_argument("--work", type=Path, default=DEFAULT_WORK / "firmware", help="where runs keep their files")
    parser.add_argument("--jobs", type=int, default=2, help="QEMU at once")
    parser.add_argument("--only", action="append", help="run scenarios whose name matches (regex)")
    parser.add_argument("--demo", action="store_true", help="tell the typical start for a person")
    parser.add_argument("--list", action="store_true", help="list the scenarios")
    arguments = parser.parse_args()
    if arguments.list:
        for scenario in firmware_scenarios():
            print("%-20s %-11s %s; %s" % (scenario.name, scenario.cpu, scenario.story, scenario.topology.name))
        return 0
    preflight()
    if not arguments.no_build:
        build_test_firmware(arguments.firmware)
    arguments.work.mkdir(parents=True, exist_ok=True)
    if arguments.demo:
        return run_firmware_demo(arguments)
    return run_suite(arguments)


if __name__ == "__main__":
    sys.exit(main())
