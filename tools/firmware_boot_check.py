#!/usr/bin/env python3
"""Boots a firmware image in QEMU until a UEFI application (the firmware's
own shell) runs, and checks from the shell's list of loaded images that
the drivers were dispatched: each is resident (its entry returned
success), loaded after the variable services and before the Metronome
driver. Image handles are numbered in load order.

    firmware_boot_check.py FIRMWARE.fd [--driver NAME]... [--work DIR]

Prints the load order it saw and the time to the shell.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
BOOT_TIMEOUT_S = 180
POLL_S = 0.2
SHELL_BANNER = "UEFI Interactive Shell"
# The shell runs startup.nsh from the first file system it maps: list the
# loaded images, then power off (QEMU ends with status 0).
STARTUP_SCRIPT = "dh -p LoadedImage\r\nreset -s\r\n"
ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")
LOADED_IMAGE = re.compile(r"^\s*([0-9A-Fa-f]+): .*LoadedImage\(([^)]*)\)")


def boot(firmware, work):
    """(serial text, seconds to the shell or None, seconds in all, exit status)."""
    shutil.rmtree(work, ignore_errors=True)
    esp = os.path.join(work, "esp")
    tmp = os.path.join(work, "tmp")
    os.makedirs(esp)
    os.makedirs(tmp)
    with open(os.path.join(esp, "startup.nsh"), "w", newline="") as handle:
        handle.write(STARTUP_SCRIPT)
    variables = os.path.join(work, "OVMF_VARS_4M.fd")
    shutil.copyfile(OVMF_VARS, variables)
    serial = os.path.join(work, "serial.log")
    command = [
        "qemu-system-x86_64", "-machine", "q35", "-m", "256", "-smp", "1",
        "-nographic", "-no-reboot", "-nic", "none", "-monitor", "none",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=%s" % os.path.abspath(firmware),
        "-drive", "if=pflash,format=raw,unit=1,file=%s" % variables,
        "-drive", "format=raw,file=fat:rw:%s" % esp,
        "-serial", "file:%s" % serial,
    ]
    started = time.monotonic()
    to_shell = None
    with open(os.path.join(work, "qemu.out"), "wb") as output:
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                env=dict(os.environ, TMPDIR=tmp))
        try:
            while qemu.poll() is None:
                if time.monotonic() - started > BOOT_TIMEOUT_S:
                    raise TimeoutError
                if to_shell is None and os.path.exists(serial):
                    with open(serial, "rb") as handle:
                        if SHELL_BANNER.encode() in handle.read():
                            to_shell = time.monotonic() - started
                time.sleep(POLL_S)
        except TimeoutError:
            qemu.kill()
            qemu.wait()
            raise RuntimeError("QEMU did not end within %d s (log: %s)" % (BOOT_TIMEOUT_S, serial))
    total = time.monotonic() - started
    text = ""
    if os.path.exists(serial):
        with open(serial, "rb") as handle:
            text = ESCAPE.sub("", handle.read().decode("latin-1")).replace("\r", "")
    return text, to_shell, total, qemu.returncode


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
            problems.append("%s (handle %X) is not loaded between %s (%X) and %s (%X)" % (
                name, handles[name], after, handles[after], before, handles[before]))
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("firmware")
    parser.add_argument("--driver", action="append", help="a driver that must be dispatched (repeatable)")
    parser.add_argument("--after", default="VariableRuntimeDxe", help="loaded before the drivers")
    parser.add_argument("--before", default="Metronome", help="loaded after the drivers")
    parser.add_argument("--work", default=os.path.join(REPO, "build", "firmware-boot"))
    args = parser.parse_args(argv)
    drivers = args.driver or ["SetupSyncDxe", "SetupSyncAltDxe"]
    if shutil.which("qemu-system-x86_64") is None:
        print("firmware boot: qemu-system-x86_64 is not installed", file=sys.stderr)
        return 2
    try:
        text, to_shell, total, status = boot(args.firmware, args.work)
    except (RuntimeError, OSError) as error:
        print("firmware boot: %s" % error, file=sys.stderr)
        return 1
    log = os.path.join(args.work, "serial.log")
    problems = []
    if to_shell is None:
        problems.append("the shell never started (QEMU exit %d)" % status)
    images = loaded_images(text)
    if to_shell is not None:
        problems += order_problems(images, drivers, args.after, args.before)
    if status != 0:
        problems.append("QEMU ended with status %d, not by the shell's power-off" % status)
    if problems:
        for problem in problems:
            print("firmware boot: %s: %s (log: %s)" % (args.firmware, problem, log), file=sys.stderr)
        return 1
    shown = [name for _, name in images if name in drivers + [args.after, args.before]]
    print("firmware boot: %s reached the shell in %.1f s (%.1f s to power-off); load order: %s" % (
        args.firmware, to_shell, total, " < ".join(shown)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
