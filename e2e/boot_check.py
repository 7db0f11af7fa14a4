"""Boots a firmware image in QEMU until a UEFI application (the firmware's
own shell) runs, and checks that the drivers were dispatched and that
their entries ran.

From the shell's list of loaded images: each driver is resident (its entry
returned success), loaded after the configuration's variable driver and
before the Metronome driver (image handles are numbered in load order).
Then each driver's own registration is seen at work: for each processor
family, the shell stores a "Setup" and an "AmdSetup" whose custom P-state
disagree, and at the next power-on over the same store the serving
driver's Metronome notification must have pushed the P-state into
"AmdSetup" (read back by the shell) and left "Setup" as it was.

    python3 -m e2e.boot_check --image CONFIGURATION FIRMWARE.fd... [--driver NAME]... [--work DIR]

Every image's boots run side by side, as many as the machine allows. For
each image it prints the load order it saw, the time to the shell and the
records seen.
Exit status: 0 passed, 1 a check failed, 2 bad command line or no QEMU.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m e2e.boot_check")

import argparse
import concurrent.futures
import os
import re
import shutil
import sys
import time

from tools import cli
from common.configurations import BOOT_CHECK_ONLY, CONFIGURATIONS, configuration
from e2e.machine import QEMU, Guest, machines_at_once, qemu_command, run_machine
from common.model import LAYOUT_A, LAYOUT_B, RECORD_GUIDS, PciModel, model_start
from e2e.scenarios import CPUS, quiet_amd_setup, quiet_setup

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BOOT_TIMEOUT_S = 180
SHELL_BANNER = "UEFI Interactive Shell"
# The shell runs startup.nsh from the first file system it maps; its last
# command powers off (QEMU ends with status 0).
LIST_IMAGES = "dh -p LoadedImage"
POWER_OFF = "reset -s"
ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")
LOADED_IMAGE = re.compile(r"^\s*([0-9A-Fa-f]+): .*LoadedImage\(([^)]*)\)")
# The shell shows a variable as "GUID - Name - SIZE Bytes" and a line of
# hexadecimal bytes.
SHOWN_HEADER = re.compile(r"^([0-9A-Fa-f-]{36}) - (\S+) - ([0-9A-Fa-f]+) Bytes")
HEX_BYTES = re.compile(r"^\s*(?:[0-9A-Fa-f]{2}\s+)*[0-9A-Fa-f]{2}\s*$")
STORED = "-nv -bs -rt"
# As the shell writes them.
SHELL_GUIDS = {name: guid.upper() for name, guid in RECORD_GUIDS.items()}
# Per driver: the processor that selects it and its "AmdSetup" layout.
SERVED_BY = {"SetupSyncDxe": ("qemu64", LAYOUT_A), "SetupSyncAltDxe": ("fam15h-m60", LAYOUT_B)}


def boot_to_shell(firmware, work, entry, variables, script, cpu="qemu64"):
    """(serial text, seconds to the shell or None, seconds in all, exit status)."""
    shutil.rmtree(work, ignore_errors=True)
    esp = os.path.join(work, "esp")
    tmp = os.path.join(work, "tmp")
    os.makedirs(esp)
    os.makedirs(tmp)
    with open(os.path.join(esp, "startup.nsh"), "w", newline="") as handle:
        handle.write("\r\n".join(script + [POWER_OFF]) + "\r\n")
    serial = os.path.join(work, "serial.log")
    guest = Guest(
        firmware, variables, entry.machine, CPUS[cpu][0], devices=("-drive", "format=raw,file=fat:rw:%s" % esp)
    )
    command = qemu_command(guest)
    shell = []

    def banner(seconds, line):
        if not shell and SHELL_BANNER in line:
            shell.append(seconds)

    finished = run_machine(command, serial, BOOT_TIMEOUT_S, banner, dict(os.environ, TMPDIR=tmp), "latin-1")
    if finished.timed_out:
        raise RuntimeError("QEMU did not end within %d s (log: %s)" % (BOOT_TIMEOUT_S, serial))
    text = ESCAPE.sub("", "\n".join(line for _, line in finished.lines)).replace("\r", "")
    return text, (shell or [None])[0], finished.seconds, finished.status


def loaded_images(text):
    """(handle number, image name) of every loaded image the shell listed."""
    found = []
    for line in text.splitlines():
        match = LOADED_IMAGE.match(line)
        if match:
            found.append((int(match.group(1), 16), match.group(2)))
    return found


def order_problems(images, drivers, after, before):
    """What the listed load order says against the expected one."""
    handles = {}
    for handle, name in images:
        handles.setdefault(name, handle)
    problems = []
    for name in [after, before] + drivers:
        if name not in handles:
            problems.append("%s is not among the loaded images" % name)
    if problems:
        return problems
    for name in drivers:
        if not handles[after] < handles[name] < handles[before]:
            problems.append(
                "%s (handle %X) is not loaded between %s (%X) and %s (%X)"
                % (name, handles[name], after, handles[after], before, handles[before])
            )
    return problems


def store_record(name, data):
    return "setvar %s -guid %s %s =H%s" % (name, SHELL_GUIDS[name], STORED, data.hex().upper())


def show_record(name):
    return "setvar %s -guid %s" % (name, SHELL_GUIDS[name])


def shown_records(text):
    """The bytes of each record the shell showed, in the order shown."""
    shown = []
    current = None
    for line in text.splitlines():
        header = SHOWN_HEADER.match(line)
        if header and header.group(1).upper() in SHELL_GUIDS.values():
            current = bytearray()
            shown.append(current)
        elif current is not None and HEX_BYTES.match(line):
            current += bytes.fromhex(line)
        else:
            current = None
    return [bytes(data) for data in shown]


def entry_problems(driver, records_after):
    """What the records read back after a start say against the driver's
    P-state push."""
    cpu, layout = SERVED_BY[driver]
    setup = quiet_setup(CustomPstateFid=100, CustomPstateDid=3)
    store = {"Setup": bytes(setup), "AmdSetup": bytes(quiet_amd_setup(layout))}
    outcome = model_start(store, CPUS[cpu][1], PciModel(()))
    if [record for _, record, _ in outcome.writes] != ["AmdSetup"] or outcome.reset:
        return ["%s: the P-state case does not fit the model" % driver]
    problems = []
    if len(records_after) != 2:
        return ["%s: the shell showed %d record(s) after the start, not 2" % (driver, len(records_after))]
    for name, seen in zip(("Setup", "AmdSetup"), records_after):
        if seen != store[name]:
            problems.append(
                "%s: %s after the start is not what the driver's P-state push leaves (%d of %d "
                "bytes read)" % (driver, name, len(seen), len(store[name]))
            )
    return problems


def check_entry(firmware, work, entry, driver):
    """Stores both records, powers on again over the same store, reads them
    back: (problems, seconds)."""
    cpu, layout = SERVED_BY[driver]
    variables = os.path.join(work, "VARS.fd")
    os.makedirs(work, exist_ok=True)
    shutil.copyfile(entry.shell_vars_template, variables)
    setup = quiet_setup(CustomPstateFid=100, CustomPstateDid=3)
    amd_setup = quiet_amd_setup(layout)
    started = time.monotonic()
    text, to_shell, _, status = boot_to_shell(
        firmware,
        os.path.join(work, "store"),
        entry,
        variables,
        [
            store_record("Setup", setup),
            store_record("AmdSetup", amd_setup),
            show_record("Setup"),
            show_record("AmdSetup"),
        ],
        cpu,
    )
    if to_shell is None or status != 0 or shown_records(text) != [bytes(setup), bytes(amd_setup)]:
        return ["%s: the shell did not store both records (QEMU exit %d)" % (driver, status)], 0
    text, to_shell, _, status = boot_to_shell(
        firmware, os.path.join(work, "next"), entry, variables, [show_record("Setup"), show_record("AmdSetup")], cpu
    )
    if to_shell is None or status != 0:
        return ["%s: the second power-on did not reach the shell (QEMU exit %d)" % (driver, status)], 0
    return entry_problems(driver, shown_records(text)), time.monotonic() - started


def start_checks(pool, firmware, entry, drivers, work):
    """The load-order boot and each driver's entry check of one image, over
    stores of their own, submitted to the pool: (listing, [(driver, check)])."""
    variables = os.path.join(work, "VARS.fd")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copyfile(entry.shell_vars_template, variables)
    listing = pool.submit(boot_to_shell, firmware, os.path.join(work, "images"), entry, variables, [LIST_IMAGES])
    checks = [
        (driver, pool.submit(check_entry, firmware, os.path.join(work, driver), entry, driver)) for driver in drivers
    ]
    return listing, checks


def judge(firmware, entry, drivers, before, work, listing, checks):
    """One image's verdict from its boots: 0, or 1 with a line per problem."""
    problems = []
    entries = []
    try:
        text, to_shell, total, status = listing.result()
        for driver, check in checks:
            found, seconds = check.result()
            problems += found
            entries.append("%s %.1f s" % (driver, seconds))
    except (RuntimeError, OSError) as error:
        cli.error_line("firmware boot: %s: %s" % (firmware, error))
        return 1
    log = os.path.join(work, "*", "serial.log")
    if to_shell is None:
        problems.append("the shell never started (QEMU exit %d)" % status)
    images = loaded_images(text)
    if to_shell is not None:
        problems += order_problems(images, drivers, entry.variable_driver, before)
    if status != 0:
        problems.append("QEMU ended with status %d, not by the shell's power-off" % status)
    if problems:
        for problem in problems:
            cli.error_line("firmware boot: %s: %s (log: %s)" % (firmware, problem, log))
        return 1
    shown = [name for _, name in images if name in drivers + [entry.variable_driver, before]]
    print(
        "firmware boot: %s (%s) reached the shell in %.1f s (%.1f s to power-off); load order: %s; "
        "entries seen at work (store, power-on, read back): %s"
        % (firmware, entry.name, to_shell, total, " < ".join(shown), ", ".join(entries)),
        flush=True,
    )
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    names = [entry.name for entry in CONFIGURATIONS + BOOT_CHECK_ONLY]
    parser.add_argument(
        "--image",
        nargs=2,
        action="append",
        required=True,
        metavar=("CONFIGURATION", "FIRMWARE"),
        help="an image and the configuration it is booted as: machine options, variable driver and "
        "shell-ready store template of its base (repeatable; %s)" % ", ".join(names),
    )
    parser.add_argument("--driver", action="append", help="a driver that must be dispatched (repeatable)")
    parser.add_argument("--before", default="Metronome", help="loaded after the drivers")
    parser.add_argument("--work", default=os.path.join(REPO, "build", "firmware-boot"), help="one directory per image")
    args = parser.parse_args(argv)
    unknown = [name for name, _ in args.image if name not in names]
    if unknown:
        parser.error("unknown configuration %s (%s)" % (", ".join(unknown), ", ".join(names)))
    drivers = args.driver or ["SetupSyncDxe", "SetupSyncAltDxe"]
    unchecked = [driver for driver in drivers if driver not in SERVED_BY]
    if unchecked:
        cli.error_line("firmware boot: no entry check for %s" % ", ".join(unchecked))
        return 2
    if shutil.which(QEMU) is None:
        cli.error_line("firmware boot: %s is not installed" % QEMU)
        return 2
    # Every image's boots in one pool: machines side by side.
    with concurrent.futures.ThreadPoolExecutor(max_workers=machines_at_once()) as pool:
        started = []
        for number, (name, firmware) in enumerate(args.image):
            work = os.path.join(args.work, "%d-%s" % (number, name))
            started.append(
                (firmware, configuration(name), work) + start_checks(pool, firmware, configuration(name), drivers, work)
            )
        return max(
            judge(firmware, entry, drivers, args.before, work, listing, checks)
            for firmware, entry, work, listing, checks in started
        )


if __name__ == "__main__":
    sys.exit(cli.run("boot_check", main, failure=2))
