#!/usr/bin/env python3
"""setupsync-inspect's package under a real systemd, in QEMU.

The units only mean something to the systemd that runs them, so this boots
Debian's kernel in OVMF (UEFI, so efivarfs is there to read and to refuse
writes into) with this machine's own root shared read-only over virtio-9p
and a tmpfs overlay on top, and Debian's systemd as PID 1 starting a target
of its own: sysinit.target and one check unit, none of this machine's
enabled services. From inside, the check unit, as plain root:

- installs the package with dpkg -i (its Depends met by what is installed);
- checks what landed where: the binary's --version and its dynamic
  linking, the manual page as man finds it, both units through
  systemd-analyze verify with no warning, the timer enabled by its wants
  symlink and no target of the boot wanting the service, and the installed
  alert rules through promtool;
- waits for the timer, enabled and started by the package's own scripts,
  to run the service, and reads `setupsync_inspect_success 1` from the
  metrics file;
- runs a write probe after the service, inside its sandbox, which must fail
  to create a UEFI variable and to write a sysfs and a /proc/sys tunable,
  with no capability left; the same probe run outside the sandbox must
  succeed, or the probe proves nothing;
- makes one run fail (--root /nonexistent): the unit must end failed and
  the metrics must say `setupsync_inspect_success 0` and exit status 3;
- removes and purges the package: no unit left loaded, no enablement left,
  none of the package's paths left, and no new file in the overlay's upper
  layer naming setupsync apart from dpkg's own records.

Everything it sees goes to the serial console, kept as the log under the
work directory; the result lines and the time taken are printed here.

usage: packaging/systemd_check.py PACKAGE.deb [--work DIR]   (as root)
"""

import argparse
import errno
import os
import re
import selectors
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

PACKAGE = "setupsync-inspect"
SERVICE = PACKAGE + ".service"
TIMER = PACKAGE + ".timer"
METRICS = Path("/var/lib/prometheus/node-exporter/setupsync.prom")
UNIT_DIR = Path("/lib/systemd/system")
ETC_UNITS = Path("/etc/systemd/system")
WANTED = ETC_UNITS / "timers.target.wants" / TIMER
BINARY = Path("/usr/sbin") / PACKAGE
MANUAL = Path("/usr/share/man/man8/%s.8.gz" % PACKAGE)
RULES = Path("/usr/share/%s/setupsync.rules.yml" % PACKAGE)
DROP_IN_DIR = Path("/run/systemd/system/%s.d" % SERVICE)

OVERALL_TIMEOUT = 600
KERNEL_MODULES = ("virtio_pci", "9pnet_virtio", "9p", "overlay", "efivarfs")
MOUNT_TAG = "hostroot"
# What this machine's packages or administrator added to sysinit.target
# (time sync, pstore, ...): not the guest's business, so masked there.
HOST_SYSINIT_WANTS = Path("/etc/systemd/system/sysinit.target.wants")

# Inside the guest: what the initramfs writes into the upper layer lives here.
GUEST_DIR = Path("/pkgcheck")
GUEST_UPPER = GUEST_DIR / "layer" / "upper"
GUEST_DEB = GUEST_DIR / "package.deb"
GUEST_SCRIPT = GUEST_DIR / "systemd_check.py"
EFIVARS = Path("/sys/firmware/efi/efivars")
SYSFS_TUNABLE = Path("/sys/kernel/mm/transparent_hugepage/enabled")
PROC_TUNABLE = Path("/proc/sys/vm/swappiness")
EFI_ATTRIBUTES = 7  # non-volatile, boot-service and runtime access
# Where dpkg keeps its own record of what it installed and removed.
DPKG_RECORDS = ("var/lib/dpkg/", "var/log/dpkg.log", "var/log/apt/")

CHECK_TARGET = """[Unit]
Description=Package check
Wants=pkgcheck.service
AllowIsolate=yes
"""

CHECK_SERVICE = """[Unit]
Description=Package check
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
ExecStart=/usr/bin/python3 %s --guest
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS0
TimeoutStartSec=infinity
""" % GUEST_SCRIPT

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
give_up() {
  echo "@@initramfs failed: $*"
  poweroff -f
}
echo "@@initramfs started"
for module in $(cat /modules); do
  insmod "/lib/modules/$module" || give_up "insmod $module failed"
done
mount -t 9p -o ro,trans=virtio,version=9p2000.L,cache=loose,msize=262144 @TAG@ /lower ||
  give_up "the 9p root did not mount"
mount -t tmpfs -o mode=0755 layer /layer
mkdir /layer/upper /layer/work
cp -a /upper/. /layer/upper/
mount -t overlay -o lowerdir=/lower,upperdir=/layer/upper,workdir=/layer/work overlay /newroot ||
  give_up "the overlay did not mount"
# systemd takes a root with Docker's marker for a container and then
# ignores the kernel command line; this root is a machine's.
if [ -e /newroot/.dockerenv ]; then
  rm /newroot/.dockerenv
  echo "@@initramfs note: hid this machine's /.dockerenv"
fi
# The check compares the upper layer before and after, so it must see it.
mount --move /layer /newroot@LAYER@
# A /run of its own, not this machine's through the overlay.
mount -t tmpfs -o mode=0755,nosuid,nodev run /newroot/run
for fs in dev proc sys; do
  mount --move /$fs /newroot/$fs
done
echo "@@initramfs switching root"
exec switch_root /newroot /lib/systemd/systemd
"""


# --- Shared by both sides ----------------------------------------------------

TIMESPAN_UNITS = {"us": 1e-6, "usec": 1e-6, "ms": 1e-3, "msec": 1e-3, "s": 1, "sec": 1, "m": 60, "min": 60,
                  "h": 3600, "hr": 3600, "d": 86400, "w": 604800}


def seconds(text):
    """A systemd time span ("1min 30.5s", "90", "infinity") in seconds;
    None for infinity."""
    text = text.strip()
    if text == "infinity":
        return None
    if re.fullmatch(r"\d+(\.\d+)?", text):
        return float(text)
    parts = re.findall(r"(\d+(?:\.\d+)?)\s*([a-z]+)", text)
    if not parts or "".join(value + unit for value, unit in parts) != text.replace(" ", ""):
        raise ValueError("not a time span: %r" % text)
    return sum(float(value) * TIMESPAN_UNITS[unit] for value, unit in parts)


def unit_settings(text):
    """Each key's values in a unit file, continuation lines joined."""
    settings = {}
    for line in re.sub(r"\\\n", " ", text).splitlines():
        line = line.strip()
        if "=" in line and not line.startswith(("#", ";", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


# --- The host: initramfs, QEMU, results --------------------------------------

# A guest minutes old is not past the timer's boot delay and its spread, as
# a machine up for a while is: with FixedRandomDelay= this machine-id gives
# systemd 252's timer a delay of 4 s, where another would wait up to the
# whole RandomizedDelaySec=. With another systemd the wait may be longer,
# never unbounded (check_timer's deadline).
MACHINE_ID = "59f1dafd84aceba1a33795d07fe095fe"


def e2e_helpers():
    """The Linux e2e boot's cpio writer, the firmware and busybox it uses,
    and its kernel and module finder."""
    sys.path.insert(0, str(ROOT / "e2e"))
    import kernel
    import linux_inspect
    return linux_inspect, kernel


def build_initramfs(deb, release, machine_id, helpers, kernel):
    directory, regular = stat.S_IFDIR | 0o755, stat.S_IFREG | 0o644
    entries = [(name, directory, b"") for name in (
        "bin", "dev", "proc", "sys", "lib", "lib/modules", "lower", "layer", "newroot",
        "upper", "upper/etc", "upper/etc/systemd", "upper/etc/systemd/system", "upper/etc/tmpfiles.d",
        "upper" + str(GUEST_DIR), "upper" + str(GUEST_DIR / "layer"))]
    entries.append(("dev/console", stat.S_IFCHR | 0o600, (5, 1)))
    init = INIT.replace("@TAG@", MOUNT_TAG).replace("@LAYER@", str(GUEST_DIR / "layer"))
    entries.append(("init", stat.S_IFREG | 0o755, init.encode()))
    entries.append(("bin/busybox", stat.S_IFREG | 0o755, helpers.BUSYBOX.read_bytes()))
    modules = kernel.module_files(release, KERNEL_MODULES)
    entries += [("lib/modules/" + name, regular, data) for name, data in modules]
    entries.append(("modules", regular, "".join(name + "\n" for name, _ in modules).encode()))
    upper = {
        # No fstab: the root is the overlay, there is nothing else to mount.
        "etc/fstab": b"",
        "etc/machine-id": machine_id.encode() + b"\n",
        # /tmp is kept, not emptied at boot: emptying it would walk all that
        # this machine keeps there over the share, and hide it in the overlay.
        "etc/tmpfiles.d/tmp.conf": b"d /tmp 1777 root root -\n",
        "etc/systemd/system/pkgcheck.target": CHECK_TARGET.encode(),
        "etc/systemd/system/pkgcheck.service": CHECK_SERVICE.encode(),
        str(GUEST_SCRIPT)[1:]: Path(__file__).read_bytes(),
        str(GUEST_DEB)[1:]: Path(deb).read_bytes(),
    }
    entries += [("upper/" + name, regular, data) for name, data in upper.items()]
    return helpers.newc(entries)


def host_sysinit_units():
    return sorted(path.name for path in HOST_SYSINIT_WANTS.glob("*")) if HOST_SYSINIT_WANTS.is_dir() else []


def qemu_command(image, initramfs, vars_copy, helpers):
    append = " ".join(["console=ttyS0", "panic=-1", "quiet", "systemd.unit=pkgcheck.target",
                       "systemd.show_status=error", "systemd.crash_reboot=1", "systemd.firstboot=off"]
                      + ["systemd.mask=" + unit for unit in host_sysinit_units()])
    return [
        "qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-cpu", "qemu64", "-m", "1536", "-smp", "2",
        "-nodefaults", "-display", "none", "-vga", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot",
        "-drive", "if=pflash,format=raw,readonly=on,file=%s" % helpers.OVMF_CODE,
        "-drive", "if=pflash,format=raw,file=%s" % vars_copy,
        "-virtfs", "local,path=/,mount_tag=%s,security_model=none,readonly=on,multidevs=remap" % MOUNT_TAG,
        "-kernel", str(image), "-initrd", str(initramfs), "-append", append,
    ]


class Run:
    """What the guest reported, with the host's time of each line."""

    def __init__(self):
        self.started = time.monotonic()
        self.begun = None
        self.done = None
        self.ended = None
        self.checks = []  # (name, passed, detail, seconds since the previous report)
        self.infos = []
        self.last = None
        self.early = None

    def report(self, line):
        now = time.monotonic()
        words = line.split(None, 3)
        if words[0] == "@@begin":
            self.begun = self.last = now
        elif words[0] == "@@check" and len(words) >= 3:
            self.checks.append((words[1], words[2] == "ok", words[3] if len(words) > 3 else "",
                                now - (self.last or now)))
            self.last = now
            print("%-4s %-10s %s" % ("ok" if words[2] == "ok" else "FAIL", words[1], self.checks[-1][2]),
                  flush=True)
        elif words[0] == "@@info":
            self.infos.append(line[len("@@info "):])
            print("     %s" % self.infos[-1], flush=True)
        elif words[0] == "@@done":
            self.done = now
        elif words[0] == "@@initramfs" and words[1:2] == ["failed:"]:
            self.early = line[len("@@initramfs failed: "):]
        elif words[0] == "@@initramfs" and words[1:2] == ["note:"]:
            self.infos.append(line[len("@@initramfs note: "):])
            print("     %s" % self.infos[-1], flush=True)


def boot(command, log_path, timeout):
    """Runs QEMU to power-off, the serial console into the log; always
    leaves QEMU ended."""
    guest = Run()
    deadline = guest.started + timeout
    pending = b""
    with open(log_path, "w") as log, subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                      stderr=subprocess.STDOUT) as qemu:
        try:
            selector = selectors.DefaultSelector()
            selector.register(qemu.stdout, selectors.EVENT_READ)
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no result within %d s; see %s" % (timeout, log_path))
                if not selector.select(min(left, 5)):
                    continue
                chunk = os.read(qemu.stdout.fileno(), 65536)
                if not chunk:
                    break
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for raw in lines:
                    line = raw.decode(errors="replace").rstrip("\r")
                    log.write(line + "\n")
                    # Console escape codes or the kernel may lead the line.
                    if "@@" in line:
                        guest.report(line[line.index("@@"):])
                log.flush()
            log.write(pending.decode(errors="replace"))
            qemu.wait(timeout=30)
        finally:
            if qemu.poll() is None:
                qemu.kill()
                qemu.wait()
    guest.ended = time.monotonic()
    return guest


def host_main(arguments):
    if os.geteuid() != 0:
        print("systemd check: must run as root (it boots QEMU over this machine's whole root)", file=sys.stderr)
        return 2
    deb = Path(arguments.package).resolve()
    if not deb.is_file():
        print("systemd check: no package %s" % deb, file=sys.stderr)
        return 2
    for tool in ("qemu-system-x86_64", "dpkg-deb"):
        if not shutil.which(tool):
            print("systemd check: %s is missing" % tool, file=sys.stderr)
            return 2
    work = Path(arguments.work)
    work.mkdir(parents=True, exist_ok=True)
    helpers, kernel = e2e_helpers()
    found = kernel.debian_kernel()
    if found is None:
        print("systemd check: no kernel with modules in /boot: install linux-image-amd64", file=sys.stderr)
        return 2
    image, release = found
    initramfs = build_initramfs(deb, release, MACHINE_ID, helpers, kernel)
    (work / "initramfs.cpio").write_bytes(initramfs)
    vars_copy = work / "OVMF_VARS.fd"
    vars_copy.write_bytes(helpers.OVMF_VARS.read_bytes())
    log_path = work / "console.log"
    print("systemd check: %s, kernel %s, systemd as PID 1, log %s" % (deb.name, release, log_path), flush=True)
    if host_sysinit_units():
        print("     masked in the guest: %s" % ", ".join(host_sysinit_units()), flush=True)
    command = qemu_command(image, work / "initramfs.cpio", vars_copy, helpers)
    # A CI runner's TERM must still end QEMU, through boot()'s cleanup.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit("systemd check: stopped by SIGTERM"))
    signal.signal(signal.SIGHUP, lambda number, frame: sys.exit("systemd check: stopped by SIGHUP"))
    try:
        guest = boot(command, log_path, arguments.timeout)
    except TimeoutError as error:
        print("systemd check: FAIL: %s" % error)
        return 1
    failed = [check for check in guest.checks if not check[1]]
    if guest.begun:
        print("QEMU start to the check unit: %.1f s" % (guest.begun - guest.started))
    if guest.done:
        print("checks: %.1f s (%s)" % (guest.done - guest.begun, ", ".join(
            "%s %.1f s" % (name, spent) for name, _, _, spent in guest.checks)))
    print("QEMU start to power-off: %.1f s" % (guest.ended - guest.started))
    if guest.early:
        reason = "the initramfs gave up: %s; see %s" % (guest.early, log_path)
    elif not guest.begun:
        reason = "the check unit never started; see %s" % log_path
    elif not guest.done:
        reason = "the guest stopped before the checks finished; see %s" % log_path
    elif failed:
        reason = "%s: %s (%d of %d checks failed; see %s)" % (failed[0][0], failed[0][2], len(failed),
                                                              len(guest.checks), log_path)
    else:
        print("systemd check: ok, %d checks" % len(guest.checks))
        return 0
    print("systemd check: FAIL: %s" % reason)
    return 1


# --- The guest: the check unit, as root outside any sandbox ------------------

def say(*words):
    print("@@" + " ".join(str(word) for word in words).replace("\n", " / "), flush=True)


def show(text):
    """Lines of a command's output, indented, for the log."""
    for line in text.rstrip("\n").splitlines():
        print("    | " + line, flush=True)


def run(*command, quiet=False):
    completed = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if not quiet:
        print("  $ %s  (exit %d)" % (" ".join(command), completed.returncode), flush=True)
        show(completed.stdout + completed.stderr)
    return completed


def properties(unit, *names):
    text = run("systemctl", "show", unit, *("-p" + name for name in names), quiet=True).stdout
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def uptime():
    return float(Path("/proc/uptime").read_text().split()[0])


def upper_paths():
    """Every path in the overlay's upper layer, relative to its root."""
    paths = set()
    for directory, subdirectories, files in os.walk(GUEST_UPPER):
        relative = os.path.relpath(directory, GUEST_UPPER)
        for name in subdirectories + files:
            paths.add(name if relative == "." else os.path.join(relative, name))
    return paths


def metrics(path=METRICS):
    """Metric name (labels dropped) to value, from a metrics file."""
    values = {}
    if path.exists():
        for line in path.read_text().splitlines():
            match = re.fullmatch(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})?\s+(\S+)", line)
            if match:
                values[match.group(1)] = match.group(3)
    return values


def journal(invocation):
    run("journalctl", "--sync", quiet=True)
    return run("journalctl", "--no-pager", "-o", "cat", "_SYSTEMD_INVOCATION_ID=" + invocation, quiet=True).stdout


def attempt(action, path):
    try:
        action(path)
        return "written"
    except OSError as error:
        return "refused-" + errno.errorcode.get(error.errno, str(error.errno))


def create_variable(path):
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        os.write(descriptor, struct.pack("<I", EFI_ATTRIBUTES) + b"probe")
    finally:
        os.close(descriptor)


def write_back(path):
    """Writes a tunable's current value back: allowed, it changes nothing."""
    current = path.read_text()
    chosen = re.search(r"\[(\w+)\]", current)
    with open(path, "w") as tunable:
        tunable.write(chosen.group(1) if chosen else current.strip())


def probe(name):
    """Tries what the service must never do, one line each."""
    status = dict(line.split(":", 1) for line in Path("/proc/self/status").read_text().splitlines() if ":" in line)
    for key in ("CapEff", "NoNewPrivs", "Seccomp"):
        print("probe %s %s" % (key, status.get(key, "?").strip()), flush=True)
    print("probe efivarfs %s" % attempt(create_variable, EFIVARS / name), flush=True)
    print("probe sysfs %s" % attempt(write_back, SYSFS_TUNABLE), flush=True)
    print("probe procsys %s" % attempt(write_back, PROC_TUNABLE), flush=True)
    return 0


def probe_results(text):
    return dict(match.groups() for match in re.finditer(r"^probe (\w+) (\S+)$", text, re.M))


def remove_variable(name):
    path = EFIVARS / name
    if path.exists():
        # efivarfs marks variables it does not know immutable.
        run("chattr", "-i", str(path))
        path.unlink()
    return not path.exists()


def service_ran():
    """Whether a run of the service has started and ended."""
    state = properties(SERVICE, "ActiveState", "ExecMainStartTimestampMonotonic", "ExecMainExitTimestampMonotonic")
    started = int(state.get("ExecMainStartTimestampMonotonic") or 0)
    ended = int(state.get("ExecMainExitTimestampMonotonic") or 0)
    return 0 < started <= ended and state.get("ActiveState") != "activating"


def check_install(context):
    context["before"] = upper_paths()
    started = time.monotonic()
    dpkg = run("dpkg", "-i", str(GUEST_DEB))
    status = run("dpkg-query", "-W", "-f=${Status} ${Version}", PACKAGE, quiet=True).stdout
    if dpkg.returncode != 0 or not status.startswith("install ok installed"):
        return False, "dpkg -i exited %d, package status %r" % (dpkg.returncode, status)
    return True, "dpkg -i: %s in %.1f s" % (status, time.monotonic() - started)


def check_contents(context):
    """What an operator finds once it is installed."""
    problems = []
    version = run("dpkg-deb", "-f", str(GUEST_DEB), "Version", quiet=True).stdout.strip()
    # By name, as an operator types it: the check unit's PATH must find it.
    told = run(PACKAGE, "--version").stdout.strip()
    if told != "%s %s" % (PACKAGE, version):
        problems.append("%s --version says %r, not %s %s" % (PACKAGE, told, PACKAGE, version))
    needed = [line.split()[-1].strip("[]") for line in run("readelf", "-d", str(BINARY), quiet=True).stdout.splitlines()
              if "(NEEDED)" in line]
    if not needed:
        problems.append("%s is not dynamically linked" % BINARY)
    manual = run("man", "-w", PACKAGE)
    if manual.stdout.strip() != str(MANUAL):
        problems.append("man -w %s: %r (exit %d), not %s" % (
            PACKAGE, (manual.stdout + manual.stderr).strip(), manual.returncode, MANUAL))
    # Warnings too: systemd ignores a line it cannot parse and still exits 0.
    verify = run("systemd-analyze", "verify", str(UNIT_DIR / SERVICE), str(UNIT_DIR / TIMER))
    said = (verify.stdout + verify.stderr).strip()
    if verify.returncode != 0 or said:
        problems.append("systemd-analyze verify exited %d: %s" % (verify.returncode, said))
    if not WANTED.is_symlink() or WANTED.resolve() != (UNIT_DIR / TIMER).resolve():
        problems.append("the timer is not enabled by %s -> %s" % (WANTED, UNIT_DIR / TIMER))
    waits = sorted(str(path) for path in ETC_UNITS.glob("*/" + SERVICE))
    if waits:
        problems.append("the boot waits for the service: %s" % ", ".join(waits))
    rules = run("promtool", "check", "rules", str(RULES))
    if rules.returncode != 0:
        problems.append("promtool check rules %s exited %d" % (RULES, rules.returncode))
    if problems:
        return False, "; ".join(problems)
    return True, "--version %s, needs %s, man -w %s, systemd-analyze verify silent on both units, the " \
                 "timer wanted by timers.target and the service by no target, promtool accepts the rules" % (
                     version, ", ".join(needed), MANUAL)


def check_timer(context):
    enabled = run("systemctl", "is-enabled", TIMER, quiet=True).stdout.strip()
    active = run("systemctl", "is-active", TIMER, quiet=True).stdout.strip()
    timer = properties(TIMER, "NextElapseUSecMonotonic")
    say("info", "timer %s, %s; elapses %s after boot, now %.0f s" % (
        enabled, active, timer.get("NextElapseUSecMonotonic"), uptime()))
    if enabled != "enabled" or active != "active":
        return False, "the timer is %s and %s, not enabled and active" % (enabled, active)
    try:
        elapse = seconds(timer.get("NextElapseUSecMonotonic", "infinity"))
    except ValueError:
        elapse = None
    # The timer fires within AccuracySec= (a minute by default) of its
    # elapse; beyond that and a margin something is wrong.
    deadline = min(uptime() + 360, (elapse or uptime() + 240) + 120)
    while not service_ran() and uptime() < deadline:
        time.sleep(2)
    service = properties(SERVICE, "Result", "ExecMainStatus", "NRestarts")
    trigger = properties(TIMER, "LastTriggerUSecMonotonic").get("LastTriggerUSecMonotonic", "0")
    run("journalctl", "--no-pager", "-o", "short-monotonic", "-u", SERVICE, "-u", TIMER)
    if not service_ran():
        return False, "the timer did not run the service by %.0f s after boot" % uptime()
    values = metrics()
    show(METRICS.read_text() if METRICS.exists() else "(no %s)" % METRICS)
    summary = "Result=%s ExecMainStatus=%s NRestarts=%s" % (
        service.get("Result"), service.get("ExecMainStatus"), service.get("NRestarts"))
    if trigger in ("0", "", "n/a"):
        return False, "the service ran but not from the timer (LastTriggerUSecMonotonic=%s)" % trigger
    if (service.get("Result"), service.get("ExecMainStatus"), service.get("NRestarts")) != ("success", "0", "0"):
        return False, "the timer's run: " + summary
    if values.get("setupsync_inspect_success") != "1":
        return False, "%s says setupsync_inspect_success %s" % (METRICS, values.get("setupsync_inspect_success"))
    return True, "enabled and active; it ran the service %.0f s after boot: %s, setupsync_inspect_success 1" % (
        seconds(trigger) or 0, summary)


def check_sandbox(context):
    # Outside the sandbox, the probe must be able to do all of it.
    control = "PkgCheckControl-%s" % uuid.uuid4()
    outside = probe_results(run("python3", str(GUEST_SCRIPT), "--probe", control).stdout)
    created = (EFIVARS / control).exists()
    removed = remove_variable(control)
    wrote = [outside.get(what) == "written" for what in ("efivarfs", "sysfs", "procsys")]
    if not all(wrote) or not created or not removed:
        return False, "the probe as plain root did not write everything (%s, variable %s, %s)" % (
            outside, "created" if created else "not created", "removed" if removed else "NOT REMOVED")
    inside_name = "PkgCheckProbe-%s" % uuid.uuid4()
    DROP_IN_DIR.mkdir(parents=True, exist_ok=True)
    (DROP_IN_DIR / "50-probe.conf").write_text(
        "[Service]\nExecStartPost=-/usr/bin/python3 -I -S %s --probe %s\n" % (GUEST_SCRIPT, inside_name))
    try:
        run("systemctl", "daemon-reload")
        started = run("systemctl", "start", SERVICE)
    finally:
        shutil.rmtree(DROP_IN_DIR)
        run("systemctl", "daemon-reload")
    invocation = properties(SERVICE, "InvocationID").get("InvocationID", "")
    text = journal(invocation)
    show(text)
    inside = probe_results(text)
    leaked = (EFIVARS / inside_name).exists()
    if leaked:
        remove_variable(inside_name)
    say("info", "sandbox: CapEff=%s NoNewPrivs=%s Seccomp=%s, efivarfs %s, sysfs %s, /proc/sys %s" % (
        inside.get("CapEff"), inside.get("NoNewPrivs"), inside.get("Seccomp"), inside.get("efivarfs"),
        inside.get("sysfs"), inside.get("procsys")))
    if started.returncode != 0:
        return False, "the service with the probe failed to start"
    if not {"CapEff", "efivarfs", "sysfs", "procsys"} <= set(inside):
        return False, "the probe in the sandbox did not report (journal: %r)" % text[-200:]
    written = [what for what in ("efivarfs", "sysfs", "procsys") if not inside[what].startswith("refused")]
    if leaked or written:
        return False, "the sandbox let the service write: %s" % ", ".join(
            written + (["a new UEFI variable exists"] if leaked and "efivarfs" not in written else []))
    if int(inside["CapEff"], 16) != 0:
        return False, "the service keeps capabilities CapEff=%s" % inside["CapEff"]
    return True, "as plain root the probe wrote all three; in the sandbox: efivarfs %s, sysfs %s, " \
                 "/proc/sys %s, CapEff=%s" % (inside["efivarfs"], inside["sysfs"], inside["procsys"],
                                              inside["CapEff"])


def check_failed_run(context):
    commands = [value for value in unit_settings((UNIT_DIR / SERVICE).read_text()).get("ExecStart", []) if value]
    if not commands:
        return False, "no ExecStart= in %s" % (UNIT_DIR / SERVICE)
    DROP_IN_DIR.mkdir(parents=True, exist_ok=True)
    (DROP_IN_DIR / "50-fail.conf").write_text(
        "[Service]\nExecStart=\nExecStart=%s --root /nonexistent\n" % commands[-1])
    try:
        run("systemctl", "daemon-reload")
        started = run("systemctl", "start", SERVICE)
        failed = run("systemctl", "is-failed", SERVICE).stdout.strip()
        service = properties(SERVICE, "Result", "ExecMainStatus")
        values = metrics()
        show(METRICS.read_text() if METRICS.exists() else "(no %s)" % METRICS)
    finally:
        shutil.rmtree(DROP_IN_DIR)
        run("systemctl", "daemon-reload")
        run("systemctl", "reset-failed", SERVICE)
    after = run("systemctl", "is-failed", SERVICE).stdout.strip()
    again = run("systemctl", "start", SERVICE)
    recovered = metrics().get("setupsync_inspect_success")
    found = "systemctl start exited %d, is-failed %s, Result=%s ExecMainStatus=%s, success %s exit_status %s" % (
        started.returncode, failed, service.get("Result"), service.get("ExecMainStatus"),
        values.get("setupsync_inspect_success"), values.get("setupsync_inspect_exit_status"))
    if started.returncode == 0 or failed != "failed" or service.get("ExecMainStatus") != "3":
        return False, "the failing run: " + found
    if values.get("setupsync_inspect_success") != "0" or values.get("setupsync_inspect_exit_status") != "3":
        return False, "the failing run's metrics: " + found
    if after == "failed" or again.returncode != 0 or recovered != "1":
        return False, "without the drop-in: is-failed %s after reset-failed, start exited %d, success %s" % (
            after, again.returncode, recovered)
    return True, found + "; without the drop-in it runs again, success 1"


def check_other_directory(context):
    """The drop-in the manual gives for another textfile directory: the run
    writes there, and only there."""
    elsewhere = Path("/srv/textfile")
    elsewhere.mkdir(parents=True, exist_ok=True)
    written = elsewhere / "setupsync.prom"
    before = METRICS.stat().st_mtime_ns if METRICS.exists() else None
    DROP_IN_DIR.mkdir(parents=True, exist_ok=True)
    (DROP_IN_DIR / "50-elsewhere.conf").write_text(
        "[Service]\nExecStart=\nExecStart=/usr/sbin/%s --prometheus --output %s\n"
        "ReadWritePaths=\nReadWritePaths=%s\n" % (PACKAGE, written, elsewhere))
    try:
        run("systemctl", "daemon-reload")
        started = run("systemctl", "start", SERVICE)
        values = metrics(written)
        after = METRICS.stat().st_mtime_ns if METRICS.exists() else None
    finally:
        shutil.rmtree(DROP_IN_DIR)
        shutil.rmtree(elsewhere)
        run("systemctl", "daemon-reload")
    if started.returncode != 0 or values.get("setupsync_inspect_success") != "1":
        return False, "with the drop-in: start exited %d, %s says success %s" % (
            started.returncode, written, values.get("setupsync_inspect_success"))
    if after != before:
        return False, "with the drop-in the run still replaced %s" % METRICS
    return True, "with the drop-in the run wrote %s, success 1, and left %s alone" % (written, METRICS)


def exposure():
    """systemd's own rating of the sandbox, from the running manager."""
    rating = run("systemd-analyze", "security", "--no-pager", SERVICE, quiet=True)
    show(rating.stdout + rating.stderr)
    lines = [line for line in rating.stdout.splitlines() if "exposure level" in line]
    say("info", "systemd-analyze security (online): %s" % (
        lines[-1].strip(" →>-") if lines else "no rating (exit %d)" % rating.returncode))


def named(paths):
    return sorted(path for path in paths if "setupsync" in path.lower() and not path.startswith(DPKG_RECORDS))


def check_purge(context):
    problems = []
    removed = run("dpkg", "-r", PACKAGE)
    if removed.returncode != 0:
        problems.append("dpkg -r exited %d" % removed.returncode)
    # Until the purge the enablement stays, so systemd may still know the
    # timer's name, but no longer its file.
    for unit in (TIMER, SERVICE):
        state = properties(unit, "LoadState", "ActiveState")
        if state.get("LoadState") == "loaded" or state.get("ActiveState") != "inactive":
            problems.append("after dpkg -r %s is %s, %s" % (unit, state.get("LoadState"), state.get("ActiveState")))
    if METRICS.exists():
        problems.append("%s left after dpkg -r" % METRICS)
    purged = run("dpkg", "-P", PACKAGE)
    status = run("dpkg-query", "-W", "-f=${Status}", PACKAGE, quiet=True)
    if purged.returncode != 0:
        problems.append("dpkg -P exited %d" % purged.returncode)
    if status.returncode == 0 and "not-installed" not in status.stdout:
        problems.append("dpkg still has the package: %s" % status.stdout)
    for directory in (str(ETC_UNITS), "/var/lib/systemd/deb-systemd-helper-enabled",
                      "/var/lib/systemd/deb-systemd-helper-masked"):
        for where, _, files in os.walk(directory):
            problems += ["%s left after purge" % os.path.join(where, name) for name in files if "setupsync" in name]
    if METRICS.exists():
        problems.append("%s left after purge" % METRICS)
    for path in (BINARY, UNIT_DIR / SERVICE, UNIT_DIR / TIMER, MANUAL, RULES.parent,
                 Path("/usr/share/doc") / PACKAGE):
        if path.exists() or path.is_symlink():
            problems.append("%s left after purge" % path)
    run("systemctl", "daemon-reload")
    loaded = run("systemctl", "list-units", "--all", "--plain", "--no-legend", "setupsync*").stdout.strip()
    if loaded:
        problems.append("systemd still lists after purge: %s" % loaded.replace("\n", "; "))
    new = upper_paths() - context["before"]
    left = named(new)
    problems += ["/%s left after purge" % path for path in left]
    show("new in the upper layer since before dpkg -i:\n" + "\n".join(sorted(new)))
    if problems:
        return False, "; ".join(dict.fromkeys(problems))
    return True, "dpkg -r and -P: no unit loaded, no enablement, no metrics file, none of the package's paths, " \
                 "none of %d new upper-layer paths names setupsync outside dpkg's records" % len(new)


def guest_main():
    say("begin", "%.1f s after boot" % uptime())
    run("systemctl", "list-units", "--no-pager", "--plain", "--no-legend", "--state=active,failed")
    say("info", "systemd %s, kernel %s, %s" % (
        run("systemctl", "--version", quiet=True).stdout.split("\n")[0].split()[1], os.uname().release,
        "UEFI" if Path("/sys/firmware/efi").is_dir() else "no UEFI"))
    # A build machine may carry Docker's policy-rc.d, which stops packages
    # from starting units; a real machine does not.
    if Path("/usr/sbin/policy-rc.d").exists():
        os.unlink("/usr/sbin/policy-rc.d")
        say("info", "hid this machine's /usr/sbin/policy-rc.d in the guest")
    context = {}
    steps = [("install", check_install), ("contents", check_contents), ("timer", check_timer),
             ("sandbox", check_sandbox), ("failed-run", check_failed_run),
             ("other-directory", check_other_directory), ("purge", check_purge)]
    for name, step in steps:
        say("step", name)
        try:
            passed, detail = step(context)
        except Exception as error:  # noqa: BLE001 - any surprise is this check's failure
            passed, detail = False, "%s: %s" % (type(error).__name__, error)
        say("check", name, "ok" if passed else "FAIL", detail)
        if name == "install" and not passed:
            break
        if name == "failed-run":
            exposure()
    say("done")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("package", nargs="?", help="the setupsync-inspect .deb")
    parser.add_argument("--work", default=str(ROOT / "build/systemd-check"),
                        help="where the initramfs, the firmware store and the console log go")
    parser.add_argument("--timeout", type=int, default=OVERALL_TIMEOUT, help="seconds before QEMU is killed")
    parser.add_argument("--guest", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--probe", metavar="VARIABLE", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.probe:
        return probe(arguments.probe)
    if arguments.guest:
        return guest_main()
    if not arguments.package:
        parser.error("the package is missing")
    return host_main(arguments)


if __name__ == "__main__":
    sys.exit(main())
