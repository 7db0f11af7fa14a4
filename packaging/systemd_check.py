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
  symlink and no target of the boot wanting the service;
- waits for the timer, enabled and started by the package's own scripts,
  to run the service, and reads `setupsync_inspect_success 1` from the
  metrics file and the run's verdict from the journal;
- runs a write probe after the service, inside its sandbox, which must fail
  to create a UEFI variable and to write a sysfs and a /proc/sys tunable,
  with no capability left; the same probe run outside the sandbox must
  succeed, or the probe proves nothing;
- hides efivarfs from one run and /sys/firmware from another: the first
  must end the unit failed (exit 3), the second not (exit 8, not
  applicable), as node_exporter's systemd collector tells too;
- runs it into another textfile directory through an administrator's
  drop-in, which the removal must leave while taking that file along;
- installs setupsync-monitoring: the rules through promtool, a local edit
  of the rules kept across a reinstall;
- removes and purges the packages: no unit left loaded, no enablement left,
  none of the packages' paths left;
- then the way from and back to the previous release, built from this
  repository's history: an upgrade from it, an install after it was
  removed but not purged, a rollback to it and its purge, after which no
  new file in the overlay's upper layer names setupsync apart from dpkg's
  own records.

The two histories, the package's own (install to purge) and the way from
and back to the previous release, each start from a machine without the
packages, so each runs on a machine of its own, side by side. Everything a
machine sees goes to its serial console, kept as its log under the work
directory; the result lines and the time taken are printed here.

The checks themselves are systemd_guest.py's; this is the launcher.

usage: python3 -m packaging.systemd_check PACKAGE.deb MONITORING.deb [--previous VERSION]
                                  [--work DIR]   (as root)
"""
if not __package__:
    raise SystemExit("run it from the source root as: python3 -m packaging.systemd_check")

import argparse
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

# The guest's half, beside this file.
from packaging import systemd_guest as guest

HERE = Path(__file__).resolve().parent
# Each guest's processors, and so its places among the machines side by side.
GUEST_CPUS = 2
ROOT = HERE.parent

# The previous release: the last commit whose VERSION file held it.
PREVIOUS = "1.0.0"
OVERALL_TIMEOUT = 600
KERNEL_MODULES = ("virtio_pci", "9pnet_virtio", "9p", "overlay", "efivarfs")
MOUNT_TAG = "hostroot"
# What this machine's packages or administrator added to sysinit.target
# (time sync, pstore, ...): not the guest's business, so masked there.
HOST_SYSINIT_WANTS = Path("/etc/systemd/system/sysinit.target.wants")

CHECK_TARGET = """[Unit]
Description=Package check
Wants=pkgcheck.service
AllowIsolate=yes
"""

CHECK_SERVICE = (
    """[Unit]
Description=Package check
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
ExecStart=/usr/bin/python3 %s
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS0
TimeoutStartSec=infinity
"""
    % guest.GUEST_SCRIPT
)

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


# --- The host: initramfs, QEMU, results --------------------------------------

# A guest minutes old is not past the timer's boot delay and its spread, as
# a machine up for a while is: with FixedRandomDelay= this machine-id gives
# systemd 252's timer a delay of 4 s, where another would wait up to the
# whole RandomizedDelaySec=. With another systemd the wait may be longer,
# never unbounded (check_timer's deadline).
MACHINE_ID = "59f1dafd84aceba1a33795d07fe095fe"


def e2e_helpers():
    """The initramfs writer, the kernel finder and the plain firmware the
    Linux boots share. Imported here: the guest runs this file alone."""
    from e2e import initramfs, kernel
    from common.configurations import PLAIN

    return initramfs, kernel, PLAIN


def release_commit(version):
    """The last commit of this repository whose VERSION held version."""
    changes = subprocess.run(
        ["git", "-C", str(ROOT), "rev-list", "HEAD", "--", "VERSION"], capture_output=True, text=True
    )
    if changes.returncode != 0:
        raise SystemExit("systemd check: no history to build %s from (git: %s)" % (version, changes.stderr.strip()))
    for commit in changes.stdout.split():
        before = subprocess.run(["git", "-C", str(ROOT), "show", commit + "^:VERSION"], capture_output=True, text=True)
        if before.returncode == 0 and before.stdout.strip() == version:
            return commit + "^"
    raise SystemExit("systemd check: no commit in the history holds VERSION %s" % version)


def build_release(version, work):
    """The package of an earlier release, built as that release built it,
    from a copy of its tree; kept under work for its commit."""
    commit = subprocess.run(
        ["git", "-C", str(ROOT), "rev-parse", release_commit(version)], capture_output=True, text=True, check=True
    ).stdout.strip()
    deb = work / ("setupsync-inspect_%s_%s.deb" % (version, commit[:12]))
    if deb.is_file():
        return deb
    tree = work / ("release-" + version)
    shutil.rmtree(tree, ignore_errors=True)
    tree.mkdir(parents=True)
    archive = subprocess.Popen(["git", "-C", str(ROOT), "archive", commit], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", str(tree)], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        raise SystemExit("systemd check: git archive %s failed" % commit)
    epoch = subprocess.run(
        ["git", "-C", str(ROOT), "log", "-1", "--format=%ct", commit], capture_output=True, text=True, check=True
    ).stdout.strip()
    log = work / ("release-%s.log" % version)
    with open(log, "w") as out:
        for command in (["make", "inspector"], ["sh", "packaging/build-deb.sh", "build/setupsync-inspect", str(deb)]):
            if (
                subprocess.run(
                    command,
                    cwd=tree,
                    stdout=out,
                    stderr=subprocess.STDOUT,
                    env=dict(os.environ, SOURCE_DATE_EPOCH=epoch),
                ).returncode
                != 0
            ):
                raise SystemExit(
                    "systemd check: building %s at %s failed: %s; see %s"
                    % (version, commit[:12], " ".join(command), log)
                )
    shutil.rmtree(tree)
    return deb


def build_initramfs(debs, release, machine_id, initramfs, steps):
    upper = {
        str(guest.GUEST_STEPS)[1:]: " ".join(steps).encode() + b"\n",
        # No fstab: the root is the overlay, there is nothing else to mount.
        "etc/fstab": b"",
        "etc/machine-id": machine_id.encode() + b"\n",
        # /tmp is kept, not emptied at boot: emptying it would walk all that
        # this machine keeps there over the share, and hide it in the overlay.
        "etc/tmpfiles.d/tmp.conf": b"d /tmp 1777 root root -\n",
        "etc/systemd/system/pkgcheck.target": CHECK_TARGET.encode(),
        "etc/systemd/system/pkgcheck.service": CHECK_SERVICE.encode(),
        str(guest.GUEST_SCRIPT)[1:]: Path(guest.__file__).read_bytes(),
    }
    upper.update({str(guest)[1:]: Path(deb).read_bytes() for guest, deb in debs.items()})
    directories = [
        "lower",
        "layer",
        "newroot",
        "upper",
        "upper/etc",
        "upper/etc/systemd",
        "upper/etc/systemd/system",
        "upper/etc/tmpfiles.d",
        "upper" + str(guest.GUEST_DIR),
        "upper" + str(guest.GUEST_DIR / "layer"),
    ]
    init = INIT.replace("@TAG@", MOUNT_TAG).replace("@LAYER@", str(guest.GUEST_DIR / "layer"))
    return initramfs.initramfs(
        init,
        release,
        KERNEL_MODULES,
        files=[("upper/" + name, initramfs.REGULAR, data) for name, data in upper.items()],
        directories=directories,
    )


def host_sysinit_units():
    return sorted(path.name for path in HOST_SYSINIT_WANTS.glob("*")) if HOST_SYSINIT_WANTS.is_dir() else []


def qemu_command(image, initramfs, vars_copy, firmware):
    append = " ".join(
        [
            "console=ttyS0",
            "panic=-1",
            "quiet",
            "systemd.unit=pkgcheck.target",
            "systemd.show_status=error",
            "systemd.crash_reboot=1",
            "systemd.firstboot=off",
        ]
        + ["systemd.mask=" + unit for unit in host_sysinit_units()]
    )
    from e2e.machine import Guest, qemu_command

    devices = [
        "-virtfs",
        "local,path=/,mount_tag=%s,security_model=none,readonly=on,multidevs=remap" % MOUNT_TAG,
        "-kernel",
        str(image),
        "-initrd",
        str(initramfs),
        "-append",
        append,
    ]
    guest = Guest(firmware.code, vars_copy, firmware.machine, memory_mib=1536, cpus=GUEST_CPUS, devices=tuple(devices))
    return qemu_command(guest)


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
            self.checks.append(
                (words[1], words[2] == "ok", words[3] if len(words) > 3 else "", now - (self.last or now))
            )
            self.last = now
            print("%-4s %-10s %s" % ("ok" if words[2] == "ok" else "FAIL", words[1], self.checks[-1][2]), flush=True)
        elif words[0] == "@@info":
            self.infos.append(line[len("@@info ") :])
            print("     %s" % self.infos[-1], flush=True)
        elif words[0] == "@@done":
            self.done = now
        elif words[0] == "@@initramfs" and words[1:2] == ["failed:"]:
            self.early = line[len("@@initramfs failed: ") :]
        elif words[0] == "@@initramfs" and words[1:2] == ["note:"]:
            self.infos.append(line[len("@@initramfs note: ") :])
            print("     %s" % self.infos[-1], flush=True)


def boot_package_guest(command, log_path, timeout):
    """Runs QEMU to power-off, the serial console into the log; always
    leaves QEMU ended."""
    from e2e.machine import run_machine

    seen = Run()

    def on_line(seconds, line):
        # Console escape codes or the kernel may lead the line.
        if "@@" in line:
            seen.report(line[line.index("@@") :])

    finished = run_machine(command, log_path, timeout, on_line, cpus=GUEST_CPUS)
    if finished.timed_out:
        raise TimeoutError("no result within %d s; see %s" % (timeout, log_path))
    seen.ended = time.monotonic()
    return seen


def host_main(arguments):
    if os.geteuid() != 0:
        print("systemd check: must run as root (it boots QEMU over this machine's whole root)", file=sys.stderr)
        return 2
    deb = Path(arguments.package).resolve()
    monitoring = Path(arguments.monitoring).resolve()
    for package in (deb, monitoring):
        if not package.is_file():
            print("systemd check: no package %s" % package, file=sys.stderr)
            return 2
    from e2e.machine import QEMU

    for tool in (QEMU, "dpkg-deb"):
        if not shutil.which(tool):
            print("systemd check: %s is missing" % tool, file=sys.stderr)
            return 2
    work = Path(arguments.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    initramfs, kernel, firmware = e2e_helpers()
    found = kernel.debian_kernel()
    if found is None:
        print("systemd check: no kernel with modules in /boot: install linux-image-amd64", file=sys.stderr)
        return 2
    image, release = found
    started = time.monotonic()
    previous = build_release(arguments.previous, work)
    print(
        "systemd check: release %s built from the history as %s in %.1f s"
        % (arguments.previous, previous.name, time.monotonic() - started),
        flush=True,
    )
    debs = {guest.GUEST_DEB: deb, guest.GUEST_MONITORING_DEB: monitoring, guest.GUEST_PREVIOUS_DEB: previous}
    print("systemd check: %s, kernel %s, systemd as PID 1, logs under %s" % (deb.name, release, work), flush=True)
    if host_sysinit_units():
        print("     masked in the guest: %s" % ", ".join(host_sysinit_units()), flush=True)
    machines = []
    for number, steps in enumerate(guest.HISTORIES, 1):
        directory = work / ("history-%d" % number)
        directory.mkdir(exist_ok=True)
        (directory / "initramfs.cpio").write_bytes(build_initramfs(debs, release, MACHINE_ID, initramfs, steps))
        vars_copy = directory / "OVMF_VARS.fd"
        vars_copy.write_bytes(firmware.vars_template.read_bytes())
        command = qemu_command(image, directory / "initramfs.cpio", vars_copy, firmware)
        machines.append((steps, command, directory / "console.log"))
    # A CI runner's TERM must still end QEMU, through boot_package_guest()'s cleanup.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit("systemd check: stopped by SIGTERM"))
    signal.signal(signal.SIGHUP, lambda number, frame: sys.exit("systemd check: stopped by SIGHUP"))
    # Each history on a machine of its own, side by side.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(machines)) as pool:
        runs = [pool.submit(boot_package_guest, command, log, arguments.timeout) for _, command, log in machines]
        try:
            results = [run.result() for run in runs]
        except TimeoutError as error:
            print("systemd check: FAIL: %s" % error)
            return 1
    status = 0
    for (steps, _, log_path), seen in zip(machines, results):
        status = max(status, report_history(seen, steps, log_path))
    if status == 0:
        print("systemd check: ok, %d checks" % sum(len(seen.checks) for seen in results))
    return status


def report_history(seen, steps, log_path):
    """One machine's checks: its times, and the first failure with its log."""
    print("systemd check: %s (log %s)" % (", ".join(steps), log_path))
    failed = [check for check in seen.checks if not check[1]]
    if seen.begun:
        print("QEMU start to the check unit: %.1f s" % (seen.begun - seen.started))
    if seen.done:
        print(
            "checks: %.1f s (%s)"
            % (seen.done - seen.begun, ", ".join("%s %.1f s" % (name, spent) for name, _, _, spent in seen.checks))
        )
    print("QEMU start to power-off: %.1f s" % (seen.ended - seen.started))
    if seen.early:
        reason = "the initramfs gave up: %s; see %s" % (seen.early, log_path)
    elif not seen.begun:
        reason = "the check unit never started; see %s" % log_path
    elif not seen.done:
        reason = "the guest stopped before the checks finished; see %s" % log_path
    elif failed:
        reason = "%s: %s (%d of %d checks failed; see %s)" % (
            failed[0][0],
            failed[0][2],
            len(failed),
            len(seen.checks),
            log_path,
        )
    elif [name for name, _, _, _ in seen.checks] != list(steps):
        reason = "the guest took %s, not %s; see %s" % ([name for name, _, _, _ in seen.checks], list(steps), log_path)
    else:
        return 0
    print("systemd check: FAIL: %s" % reason)
    return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("package", help="the setupsync-inspect .deb")
    parser.add_argument("monitoring", help="the setupsync-monitoring .deb")
    parser.add_argument(
        "--previous",
        default=PREVIOUS,
        help="the earlier release whose upgrade, removal and rollback are tried (default %(default)s)",
    )
    parser.add_argument(
        "--work",
        default=str(ROOT / "build/systemd-check"),
        help="where the initramfs, the firmware store and the console log go",
    )
    parser.add_argument("--timeout", type=int, default=OVERALL_TIMEOUT, help="seconds before QEMU is killed")
    return host_main(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
