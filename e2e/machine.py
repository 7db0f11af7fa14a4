"""The one way every check starts a guest: the QEMU command every suite
builds on (qemu_command of a Guest), the pool of machines side by side,
and run_machine, which runs QEMU or any command standing in for it with its
console streamed line by line into a log and to a callback, ended at a
deadline that fires whether or not it talks."""

import contextlib
import fcntl
import os
import selectors
import subprocess
import time
from dataclasses import dataclass, field

from common.configurations import REPO

QEMU = "qemu-system-x86_64"


@dataclass(frozen=True)
class Guest:
    """What every check's machine has in common; each suite adds its own
    devices on purpose, and nothing else comes with it (-nodefaults: no
    VGA, NIC, CD-ROM, serial or monitor but those named)."""

    code: object  # the firmware image, read-only flash unit 0
    variables: object  # its variable store, writable flash unit 1
    machine: tuple = ("-machine", "q35")  # a configuration's machine options
    cpu: str = "qemu64"  # a QEMU CPU model
    memory_mib: int = 256
    cpus: int = 1
    console: str = "stdio"  # where the serial port goes
    # A restart restarts QEMU over the same store, or ends it.
    restarts: bool = False
    devices: tuple = ()


def qemu_command(guest):
    """The command line of a Guest: software emulation always, so a run
    behaves the same with or without /dev/kvm."""
    return (
        [QEMU]
        + list(guest.machine)
        + ["-accel", "tcg", "-cpu", guest.cpu, "-m", str(guest.memory_mib), "-smp", str(guest.cpus)]
        + ["-nodefaults", "-display", "none", "-monitor", "none", "-serial", guest.console]
        + ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=%s" % os.path.abspath(guest.code)]
        + ["-drive", "if=pflash,format=raw,unit=1,file=%s" % os.path.abspath(guest.variables)]
        + ([] if guest.restarts else ["-no-reboot"])
        + list(guest.devices)
    )


# How often a silent machine's deadline is looked at, at the longest.
IDLE_WAKE_S = 1.0
# What one emulated machine takes: its 256 MiB guest, QEMU itself and the
# code TCG translates, with room to spare.
MEMORY_PER_MACHINE = 768 * 1024 * 1024
# Setting it overrides what the machine's cores and memory allow.
JOBS_VARIABLE = "SETUPSYNC_QEMU_JOBS"
# The places for machines that every process of this checkout shares, so
# that suites run side by side (make -j) keep to machines_at_once together.
PLACES = REPO / "build" / "machine-places"
# How often a guest waiting for a place looks again.
PLACE_WAIT_S = 0.2
# How long an ended machine may take to be reaped.
REAP_S = 30


def available_memory():
    """MemAvailable of /proc/meminfo in bytes; None where it is not told."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def usable_cores():
    """The cores this process may run on (taskset and cgroups narrow them)."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def machines_at_once():
    """How many guests may run side by side: one per core this process may
    use, as many as the free memory holds, at least one; SETUPSYNC_QEMU_JOBS
    sets it instead."""
    setting = os.environ.get(JOBS_VARIABLE)
    if setting is not None:
        if not setting.isdigit() or int(setting) < 1:
            raise SystemExit("%s=%r is not a count of machines of at least 1" % (JOBS_VARIABLE, setting))
        return int(setting)
    cores = usable_cores()
    memory = available_memory()
    fits = cores if memory is None else memory // MEMORY_PER_MACHINE
    return max(1, min(cores, fits))


@contextlib.contextmanager
def machine_place(cpus=1):
    """Places for a guest of that many processors among machines_at_once():
    an flock on each one's file, which the kernel also lets go when its
    holder dies. All of them or none, so that no two guests each hold a
    part of what both need."""
    PLACES.mkdir(parents=True, exist_ok=True)
    count = machines_at_once()
    wanted = min(cpus, count)
    while True:
        held = []
        for number in range(count):
            descriptor = os.open(PLACES / str(number), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(descriptor)
                continue
            held.append((number, descriptor))
            if len(held) == wanted:
                break
        if len(held) == wanted:
            try:
                yield [number for number, _ in held]
            finally:
                for _, descriptor in held:
                    os.close(descriptor)
            return
        for _, descriptor in held:
            os.close(descriptor)
        time.sleep(PLACE_WAIT_S)


@dataclass
class Finished:
    status: int  # the command's exit status; None when the check ended it
    lines: list = field(default_factory=list)  # (seconds after the start, line without its end)
    seconds: float = 0.0
    timed_out: bool = False  # ended at the deadline
    stopped: bool = False  # ended because on_line asked


def run_machine(command, log_path, timeout, on_line=None, environment=None, encoding="utf-8", cpus=1):
    """Runs command with its standard output and error as the console.
    Each console line goes to log_path as it comes and, decoded, to
    on_line(seconds, line), which may return True to end the machine at
    once. The machine is always ended and reaped, whatever happens here.
    It starts once it has a place for each of its cpus processors
    (machine_place); the deadline counts from there."""
    with machine_place(cpus):
        return run_in_place(command, log_path, timeout, on_line, environment, encoding)


def run_in_place(command, log_path, timeout, on_line, environment, encoding):
    started = time.monotonic()
    deadline = started + timeout
    result = Finished(None)
    pending = b""
    console = dict(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment)
    with open(log_path, "wb") as log, subprocess.Popen(command, **console) as process:
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(process.stdout, selectors.EVENT_READ)
                while True:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        result.timed_out = True
                        break
                    if not selector.select(min(left, IDLE_WAKE_S)):
                        continue
                    chunk = os.read(process.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    log.write(chunk)
                    log.flush()
                    *complete, pending = (pending + chunk).split(b"\n")
                    if any(take(result, started, raw, on_line, encoding) for raw in complete):
                        result.stopped = True
                        break
            if pending and not (result.timed_out or result.stopped):
                take(result, started, pending, None, encoding)
        finally:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=REAP_S)
    result.seconds = time.monotonic() - started
    if not (result.timed_out or result.stopped):
        result.status = process.returncode
    return result


def take(result, started, raw, on_line, encoding):
    """Keeps one console line; True when on_line asks to end the machine."""
    line = raw.decode(encoding, errors="replace").rstrip("\r")
    seconds = time.monotonic() - started
    result.lines.append((seconds, line))
    return bool(on_line and on_line(seconds, line))
