#!/usr/bin/env python3
"""The package checks inside the guest that systemd_check.py boots: its
check unit runs this file, as plain root outside any sandbox, and reports
each check as a line on the serial console (@@check NAME ok|FAIL DETAIL).
It imports nothing of the tree: the guest has only this copy.

usage (in the guest): systemd_guest.py [--probe VARIABLE]
"""

import errno
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import urllib.request
import uuid
from pathlib import Path

PACKAGE = "setupsync-inspect"
SERVICE = PACKAGE + ".service"
TIMER = PACKAGE + ".timer"
METRICS = Path("/var/lib/prometheus/node-exporter/setupsync.prom")
UNIT_DIR = Path("/lib/systemd/system")
ETC_UNITS = Path("/etc/systemd/system")
WANTED = ETC_UNITS / "timers.target.wants" / TIMER
BINARY = Path("/usr/sbin") / PACKAGE
MANUAL = Path("/usr/share/man/man8/%s.8.gz" % PACKAGE)
MONITORING = "setupsync-monitoring"
RULES = Path("/etc/prometheus/setupsync.rules.yml")
DASHBOARD = Path("/usr/share/%s/setupsync-fleet.json" % MONITORING)
DROP_IN_DIR = Path("/run/systemd/system/%s.d" % SERVICE)
# Where an administrator puts a drop-in: it outlives the package.
ADMIN_DROP_IN = ETC_UNITS / (SERVICE + ".d") / "50-elsewhere.conf"
ELSEWHERE = Path("/srv/textfile")
# A loopback port for node_exporter in the guest.
EXPORTER_ADDRESS = "127.0.0.1:9559"

# Inside the guest: what the initramfs writes into the upper layer lives here.
GUEST_DIR = Path("/pkgcheck")
GUEST_UPPER = GUEST_DIR / "layer" / "upper"
GUEST_DEB = GUEST_DIR / "package.deb"
GUEST_MONITORING_DEB = GUEST_DIR / "monitoring.deb"
GUEST_PREVIOUS_DEB = GUEST_DIR / "previous.deb"
GUEST_SCRIPT = GUEST_DIR / "systemd_guest.py"
# The names of the steps this machine takes (all without).
GUEST_STEPS = GUEST_DIR / "steps"
EFIVARS = Path("/sys/firmware/efi/efivars")
SYSFS_TUNABLE = Path("/sys/kernel/mm/transparent_hugepage/enabled")
PROC_TUNABLE = Path("/proc/sys/vm/swappiness")
EFI_ATTRIBUTES = 7  # non-volatile, boot-service and runtime access
# Where dpkg keeps its own record of what it installed and removed.
DPKG_RECORDS = ("var/lib/dpkg/", "var/log/dpkg.log", "var/log/apt/")

TIMESPAN_UNITS = {
    "us": 1e-6,
    "usec": 1e-6,
    "ms": 1e-3,
    "msec": 1e-3,
    "s": 1,
    "sec": 1,
    "m": 60,
    "min": 60,
    "h": 3600,
    "hr": 3600,
    "d": 86400,
    "w": 604800,
}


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


def say(*words):
    print("@@" + " ".join(str(word) for word in words).replace("\n", " / "), flush=True)


def show(text):
    """Lines of a command's output, indented, for the log."""
    for line in text.rstrip("\n").splitlines():
        print("    | " + line, flush=True)


def run(*command, quiet=False):
    completed = subprocess.run(
        command,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
    )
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
    started = time.monotonic()
    installed = run("dpkg", "-i", str(GUEST_DEB))
    status = run("dpkg-query", "-W", "-f=${Status} ${Version}", PACKAGE, quiet=True).stdout
    if installed.returncode != 0 or not status.startswith("install ok installed"):
        return False, "dpkg -i exited %d, package status %r" % (installed.returncode, status)
    return True, "dpkg -i: %s in %.1f s" % (status, time.monotonic() - started)


def check_contents(context):
    """What an operator finds once it is installed."""
    problems = []
    version = run("dpkg-deb", "-f", str(GUEST_DEB), "Version", quiet=True).stdout.strip()
    # By name, as an operator types it: the check unit's PATH must find it.
    told = run(PACKAGE, "--version").stdout.strip()
    if told != "%s %s" % (PACKAGE, version):
        problems.append("%s --version says %r, not %s %s" % (PACKAGE, told, PACKAGE, version))
    needed = [
        line.split()[-1].strip("[]")
        for line in run("readelf", "-d", str(BINARY), quiet=True).stdout.splitlines()
        if "(NEEDED)" in line
    ]
    if not needed:
        problems.append("%s is not dynamically linked" % BINARY)
    manual = run("man", "-w", PACKAGE)
    if manual.stdout.strip() != str(MANUAL):
        problems.append(
            "man -w %s: %r (exit %d), not %s"
            % (PACKAGE, (manual.stdout + manual.stderr).strip(), manual.returncode, MANUAL)
        )
    # Warnings too: systemd ignores a line it cannot parse and still exits 0.
    # Without --man=no it runs man for Documentation=, and man-db keeps a cat
    # page that no package owns.
    verify = run("systemd-analyze", "verify", "--man=no", str(UNIT_DIR / SERVICE), str(UNIT_DIR / TIMER))
    said = (verify.stdout + verify.stderr).strip()
    if verify.returncode != 0 or said:
        problems.append("systemd-analyze verify exited %d: %s" % (verify.returncode, said))
    if not WANTED.is_symlink() or WANTED.resolve() != (UNIT_DIR / TIMER).resolve():
        problems.append("the timer is not enabled by %s -> %s" % (WANTED, UNIT_DIR / TIMER))
    problems += service_wanted()
    if problems:
        return False, "; ".join(problems)
    return (
        True,
        "--version %s, needs %s, man -w %s, systemd-analyze verify silent on both units, the "
        "timer wanted by timers.target and the service by no target" % (version, ", ".join(needed), MANUAL),
    )


def service_wanted():
    """Anything that makes the boot wait for the service, or stops it."""
    problems = [
        "the boot waits for the service: %s" % path
        for path in sorted(str(path) for path in ETC_UNITS.glob("*.wants/" + SERVICE))
    ]
    enabled = run("systemctl", "is-enabled", SERVICE, quiet=True).stdout.strip()
    if enabled != "static":
        problems.append("systemctl is-enabled %s says %s, not static" % (SERVICE, enabled))
    return problems


def timer_running():
    enabled = run("systemctl", "is-enabled", TIMER, quiet=True).stdout.strip()
    active = run("systemctl", "is-active", TIMER, quiet=True).stdout.strip()
    if (enabled, active) != ("enabled", "active"):
        return ["the timer is %s and %s, not enabled and active" % (enabled, active)]
    return []


def check_timer(context):
    enabled = run("systemctl", "is-enabled", TIMER, quiet=True).stdout.strip()
    active = run("systemctl", "is-active", TIMER, quiet=True).stdout.strip()
    timer = properties(TIMER, "NextElapseUSecMonotonic")
    say(
        "info",
        "timer %s, %s; elapses %s after boot, now %.0f s"
        % (enabled, active, timer.get("NextElapseUSecMonotonic"), uptime()),
    )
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
        service.get("Result"),
        service.get("ExecMainStatus"),
        service.get("NRestarts"),
    )
    if trigger in ("0", "", "n/a"):
        return False, "the service ran but not from the timer (LastTriggerUSecMonotonic=%s)" % trigger
    if (service.get("Result"), service.get("ExecMainStatus"), service.get("NRestarts")) != ("success", "0", "0"):
        return False, "the timer's run: " + summary
    if values.get("setupsync_inspect_success") != "1":
        return False, "%s says setupsync_inspect_success %s" % (METRICS, values.get("setupsync_inspect_success"))
    return True, "enabled and active; it ran the service %.0f s after boot: %s, setupsync_inspect_success 1" % (
        seconds(trigger) or 0,
        summary,
    )


def check_sandbox(context):
    # Outside the sandbox, the probe must be able to do all of it.
    control = "PkgCheckControl-%s" % uuid.uuid4()
    outside = probe_results(run("python3", str(GUEST_SCRIPT), "--probe", control).stdout)
    created = (EFIVARS / control).exists()
    removed = remove_variable(control)
    wrote = [outside.get(what) == "written" for what in ("efivarfs", "sysfs", "procsys")]
    if not all(wrote) or not created or not removed:
        return False, "the probe as plain root did not write everything (%s, variable %s, %s)" % (
            outside,
            "created" if created else "not created",
            "removed" if removed else "NOT REMOVED",
        )
    inside_name = "PkgCheckProbe-%s" % uuid.uuid4()
    DROP_IN_DIR.mkdir(parents=True, exist_ok=True)
    (DROP_IN_DIR / "50-probe.conf").write_text(
        "[Service]\nExecStartPost=-/usr/bin/python3 -I -S %s --probe %s\n" % (GUEST_SCRIPT, inside_name)
    )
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
    say(
        "info",
        "sandbox: CapEff=%s NoNewPrivs=%s Seccomp=%s, efivarfs %s, sysfs %s, /proc/sys %s"
        % (
            inside.get("CapEff"),
            inside.get("NoNewPrivs"),
            inside.get("Seccomp"),
            inside.get("efivarfs"),
            inside.get("sysfs"),
            inside.get("procsys"),
        ),
    )
    if started.returncode != 0:
        return False, "the service with the probe failed to start"
    if not {"CapEff", "efivarfs", "sysfs", "procsys"} <= set(inside):
        return False, "the probe in the sandbox did not report (journal: %r)" % text[-200:]
    written = [what for what in ("efivarfs", "sysfs", "procsys") if not inside[what].startswith("refused")]
    if leaked or written:
        return False, "the sandbox let the service write: %s" % ", ".join(
            written + (["a new UEFI variable exists"] if leaked and "efivarfs" not in written else [])
        )
    if int(inside["CapEff"], 16) != 0:
        return False, "the service keeps capabilities CapEff=%s" % inside["CapEff"]
    return (
        True,
        "as plain root the probe wrote all three; in the sandbox: efivarfs %s, sysfs %s, "
        "/proc/sys %s, CapEff=%s" % (inside["efivarfs"], inside["sysfs"], inside["procsys"], inside["CapEff"]),
    )


class Exporter:
    """Debian's node_exporter in the guest with only its systemd collector,
    over systemd's private socket: the fleet's witness of a unit's state."""

    def __enter__(self):
        self.process = subprocess.Popen(
            [
                "prometheus-node-exporter",
                "--web.listen-address=" + EXPORTER_ADDRESS,
                "--collector.disable-defaults",
                "--collector.systemd",
                "--collector.systemd.private",
                "--collector.systemd.unit-include=" + re.escape(SERVICE),
            ],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        return self

    def __exit__(self, *failure):
        self.process.terminate()
        self.process.wait()

    def states(self):
        """{state: value} of node_systemd_unit_state for the service."""
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen("http://%s/metrics" % EXPORTER_ADDRESS, timeout=10) as response:
                    text = response.read().decode()
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise
                time.sleep(0.5)
        pattern = r'^node_systemd_unit_state\{name="%s",state="(\w+)"[^}]*\} (\S+)$' % re.escape(SERVICE)
        return {state: float(value) for state, value in re.findall(pattern, text, re.M)}


def run_with(drop_in, name):
    """One start of the service with a drop-in of the check's; what systemd,
    the metrics file and the journal then say."""
    DROP_IN_DIR.mkdir(parents=True, exist_ok=True)
    (DROP_IN_DIR / name).write_text(drop_in)
    try:
        run("systemctl", "daemon-reload")
        started = run("systemctl", "start", SERVICE)
        state = properties(SERVICE, "Result", "ExecMainStatus", "ActiveState", "InvocationID")
        state["start"] = started.returncode
        state["journal"] = journal(state.get("InvocationID", ""))
        show(METRICS.read_text() if METRICS.exists() else "(no %s)" % METRICS)
        return state, metrics()
    finally:
        shutil.rmtree(DROP_IN_DIR)
        run("systemctl", "daemon-reload")


def check_journal(context):
    """The timer's run told its verdict, the report's first line, and
    nothing else."""
    invocation = properties(SERVICE, "InvocationID").get("InvocationID", "")
    told = journal(invocation).splitlines()
    report = run(PACKAGE, quiet=True)
    verdict = report.stdout.split("\n", 1)[0]
    if report.returncode != 0 or not verdict:
        return False, "%s as root exited %d: %s" % (PACKAGE, report.returncode, report.stderr.strip())
    if told != [verdict]:
        return False, "the run's journal holds %r, not the report's first line %r" % (told, verdict)
    return True, "the timer's run told the journal one line, the report's first: %s" % verdict


def check_failed_run(context):
    """A UEFI machine whose efivarfs is not there fails the unit."""
    with Exporter() as exporter:
        state, values = run_with("[Service]\nTemporaryFileSystem=%s:ro\n" % EFIVARS, "50-no-efivarfs.conf")
        witness = exporter.states()
    failed = run("systemctl", "is-failed", SERVICE).stdout.strip()
    run("systemctl", "reset-failed", SERVICE)
    again = run("systemctl", "start", SERVICE)
    recovered = metrics().get("setupsync_inspect_success")
    found = (
        "start exited %d, is-failed %s, Result=%s ExecMainStatus=%s, success %s exit_status %s, "
        "node_systemd_unit_state failed %s"
        % (
            state["start"],
            failed,
            state.get("Result"),
            state.get("ExecMainStatus"),
            values.get("setupsync_inspect_success"),
            values.get("setupsync_inspect_exit_status"),
            witness.get("failed"),
        )
    )
    if state["start"] == 0 or failed != "failed" or state.get("ExecMainStatus") != "3" or witness.get("failed") != 1:
        return False, "efivarfs hidden: " + found
    if values.get("setupsync_inspect_success") != "0" or values.get("setupsync_inspect_exit_status") != "3":
        return False, "efivarfs hidden, the metrics: " + found
    if "efivarfs is not mounted" not in state["journal"]:
        return False, "efivarfs hidden, the journal: %r" % state["journal"]
    if again.returncode != 0 or recovered != "1":
        return False, "without the drop-in: start exited %d, success %s" % (again.returncode, recovered)
    return True, "efivarfs hidden: " + found + "; without the drop-in it runs again, success 1"


def check_not_applicable(context):
    """A machine not started by UEFI: metrics that say so, a unit that did
    not fail, and the reason in the journal."""
    with Exporter() as exporter:
        state, values = run_with("[Service]\nTemporaryFileSystem=/sys/firmware:ro\n", "50-no-uefi.conf")
        witness = exporter.states()
    failed = run("systemctl", "is-failed", SERVICE).stdout.strip()
    found = (
        "start exited %d, is-failed %s, Result=%s ExecMainStatus=%s, applicable %s exit_status %s, "
        "node_systemd_unit_state failed %s inactive %s"
        % (
            state["start"],
            failed,
            state.get("Result"),
            state.get("ExecMainStatus"),
            values.get("setupsync_applicable"),
            values.get("setupsync_inspect_exit_status"),
            witness.get("failed"),
            witness.get("inactive"),
        )
    )
    run("systemctl", "start", SERVICE)
    if (
        state["start"] != 0
        or failed == "failed"
        or state.get("Result") != "success"
        or witness.get("failed") != 0
        or witness.get("inactive") != 1
    ):
        return False, "/sys/firmware hidden: " + found
    if values.get("setupsync_applicable") != "0" or values.get("setupsync_inspect_exit_status") != "8":
        return False, "/sys/firmware hidden, the metrics: " + found
    if "not started by UEFI" not in state["journal"]:
        return False, "/sys/firmware hidden, the journal: %r" % state["journal"]
    return True, "/sys/firmware hidden: " + found + "; the journal: " + state["journal"].strip()


def check_other_directory(context):
    """The drop-in the manual gives for another textfile directory, where
    an administrator keeps it: the run writes there, and only there."""
    ELSEWHERE.mkdir(parents=True, exist_ok=True)
    written = ELSEWHERE / "setupsync.prom"
    before = METRICS.stat().st_mtime_ns if METRICS.exists() else None
    ADMIN_DROP_IN.parent.mkdir(parents=True, exist_ok=True)
    ADMIN_DROP_IN.write_text(
        "[Service]\nExecStart=\nExecStart=/usr/sbin/%s --prometheus --output %s --verdict\n"
        "ReadWritePaths=\nReadWritePaths=%s\n" % (PACKAGE, written, ELSEWHERE)
    )
    run("systemctl", "daemon-reload")
    started = run("systemctl", "start", SERVICE)
    values = metrics(written)
    after = METRICS.stat().st_mtime_ns if METRICS.exists() else None
    if started.returncode != 0 or values.get("setupsync_inspect_success") != "1":
        return False, "with the drop-in: start exited %d, %s says success %s" % (
            started.returncode,
            written,
            values.get("setupsync_inspect_success"),
        )
    if after != before:
        return False, "with the drop-in the run still replaced %s" % METRICS
    return True, "with %s the run wrote %s, success 1, and left %s alone" % (ADMIN_DROP_IN, written, METRICS)


def dpkg(*arguments):
    """dpkg with arguments; a failure as a problem line."""
    done = run("dpkg", *arguments)
    return [] if done.returncode == 0 else ["dpkg %s exited %d" % (" ".join(arguments), done.returncode)]


def check_monitoring(context):
    """The server's package: its rules where Prometheus loads them, and an
    operator's edit of them kept."""
    problems = dpkg("-i", str(GUEST_MONITORING_DEB))
    conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", MONITORING, quiet=True).stdout
    if str(RULES) not in conffiles:
        problems.append("%s is not a conffile of %s: %r" % (RULES, MONITORING, conffiles))
    if run("promtool", "check", "rules", "--lint=all", str(RULES)).returncode != 0:
        problems.append("promtool check rules %s failed" % RULES)
    try:
        panels = len(json.loads(DASHBOARD.read_text())["panels"])
    except (OSError, ValueError, KeyError) as error:
        problems.append("%s: %s" % (DASHBOARD, error))
        panels = 0
    edit = "# narrowed here, for this Prometheus\n"
    RULES.write_text(RULES.read_text() + edit)
    problems += dpkg("-i", str(GUEST_MONITORING_DEB))
    if not RULES.read_text().endswith(edit):
        problems.append("reinstalling %s lost the edit of %s" % (MONITORING, RULES))
    if problems:
        return False, "; ".join(problems)
    return True, "%s a conffile, promtool accepts it, an edit kept across a reinstall; %s with %d panels" % (
        RULES,
        DASHBOARD,
        panels,
    )


def exposure():
    """systemd's own rating of the sandbox, from the running manager."""
    rating = run("systemd-analyze", "security", "--no-pager", SERVICE, quiet=True)
    show(rating.stdout + rating.stderr)
    lines = [line for line in rating.stdout.splitlines() if "exposure level" in line]
    say(
        "info",
        "systemd-analyze security (online): %s"
        % (lines[-1].strip(" →>-") if lines else "no rating (exit %d)" % rating.returncode),
    )


def named(paths):
    return sorted(path for path in paths if "setupsync" in path.lower() and not path.startswith(DPKG_RECORDS))


def leftovers(context):
    """What this check cannot find left of any of the packages: units,
    enablement, masks and new files naming setupsync, dpkg's records
    apart."""
    problems = []
    for directory in (
        str(ETC_UNITS),
        "/var/lib/systemd/deb-systemd-helper-enabled",
        "/var/lib/systemd/deb-systemd-helper-masked",
    ):
        for where, _, files in os.walk(directory):
            problems += ["%s left" % os.path.join(where, name) for name in files if "setupsync" in name]
    run("systemctl", "daemon-reload")
    loaded = run("systemctl", "list-units", "--all", "--plain", "--no-legend", "setupsync*").stdout.strip()
    if loaded:
        problems.append("systemd still lists: %s" % loaded.replace("\n", "; "))
    new = upper_paths() - context["before"]
    problems += ["/%s left" % path for path in named(new)]
    show("new in the upper layer since before the first dpkg -i:\n" + "\n".join(sorted(new)))
    return problems, len(new)


def check_purge(context):
    problems = dpkg("-r", PACKAGE)
    # Until the purge the enablement stays, so systemd may still know the
    # timer's name, but no longer its file.
    for unit in (TIMER, SERVICE):
        state = properties(unit, "LoadState", "ActiveState")
        if state.get("LoadState") == "loaded" or state.get("ActiveState") != "inactive":
            problems.append("after dpkg -r %s is %s, %s" % (unit, state.get("LoadState"), state.get("ActiveState")))
    for path in (METRICS, ELSEWHERE / "setupsync.prom"):
        if path.exists():
            problems.append("%s left after dpkg -r" % path)
    if not ADMIN_DROP_IN.is_file():
        problems.append("the administrator's %s went with dpkg -r" % ADMIN_DROP_IN)
    # The administrator's own files, which no package may remove.
    shutil.rmtree(ADMIN_DROP_IN.parent, ignore_errors=True)
    shutil.rmtree(ELSEWHERE, ignore_errors=True)
    problems += dpkg("-P", PACKAGE) + dpkg("-P", MONITORING)
    for package in (PACKAGE, MONITORING):
        status = run("dpkg-query", "-W", "-f=${Status}", package, quiet=True)
        if status.returncode == 0 and "not-installed" not in status.stdout:
            problems.append("dpkg still has %s: %s" % (package, status.stdout))
    for path in (
        BINARY,
        UNIT_DIR / SERVICE,
        UNIT_DIR / TIMER,
        MANUAL,
        RULES,
        DASHBOARD.parent,
        METRICS,
        Path("/usr/share/doc") / PACKAGE,
        Path("/usr/share/doc") / MONITORING,
    ):
        if path.exists() or path.is_symlink():
            problems.append("%s left after purge" % path)
    left, new = leftovers(context)
    problems += left
    if problems:
        return False, "; ".join(dict.fromkeys(problems))
    return (
        True,
        "dpkg -r: both metrics files gone, the administrator's drop-in kept; dpkg -P of both packages: "
        "no unit loaded, no enablement, none of the packages' paths, none of %d new upper-layer paths "
        "names setupsync outside dpkg's records" % new,
    )


def previous_version():
    return run("dpkg-deb", "-f", str(GUEST_PREVIOUS_DEB), "Version", quiet=True).stdout.strip()


def service_runs():
    started = run("systemctl", "start", SERVICE)
    result = properties(SERVICE, "Result").get("Result")
    if started.returncode != 0 or result != "success":
        return ["systemctl start %s exited %d, Result=%s" % (SERVICE, started.returncode, result)]
    return []


def installed_and_serving():
    """The new version installed over what is there: no target wants the
    service, the timer is on, and the service runs."""
    return dpkg("-i", str(GUEST_DEB)) + service_wanted() + timer_running() + service_runs()


def check_upgrade(context):
    """From the previous release, which enabled the service for the boot."""
    problems = dpkg("-i", str(GUEST_PREVIOUS_DEB))
    link = ETC_UNITS / "multi-user.target.wants" / SERVICE
    if not link.is_symlink():
        return False, "%s did not enable the service (%s missing): not the release it claims to be" % (
            previous_version(),
            link,
        )
    problems += installed_and_serving()
    if problems:
        return False, "after %s: %s" % (previous_version(), "; ".join(problems))
    return (
        True,
        "%s -> the new version: no target wants the service, the timer enabled and active, the "
        "service runs" % previous_version(),
    )


def check_after_removal(context):
    """Installed over the previous release removed but not purged, which
    masked the service."""
    problems = dpkg("-P", PACKAGE) + dpkg("-i", str(GUEST_PREVIOUS_DEB)) + dpkg("-r", PACKAGE)
    masked = run("systemctl", "is-enabled", SERVICE, quiet=True).stdout.strip()
    if masked != "masked":
        return False, "%s removed left the service %s, not masked: not the release it claims to be" % (
            previous_version(),
            masked,
        )
    problems += installed_and_serving()
    if problems:
        return False, "after %s was removed: %s" % (previous_version(), "; ".join(problems))
    return (
        True,
        "over %s removed (the service masked): unmasked, wanted by no target, the timer enabled and "
        "active, the service runs" % previous_version(),
    )


def check_rollback(context):
    """Back to the previous release, which has no timer."""
    problems = dpkg("-i", str(GUEST_PREVIOUS_DEB))
    run("systemctl", "daemon-reload")
    if (ETC_UNITS / "timers.target.wants" / TIMER).is_symlink():
        problems.append("%s left" % (ETC_UNITS / "timers.target.wants" / TIMER))
    listed = run("systemctl", "list-units", "--all", "--plain", "--no-legend", TIMER).stdout.strip()
    if listed:
        problems.append("systemd still lists %s" % listed)
    state = [path for path in Path("/var/lib/systemd/deb-systemd-helper-enabled").rglob(TIMER + "*")]
    if state:
        problems.append("deb-systemd-helper still records %s" % ", ".join(map(str, state)))
    problems += service_runs()
    if problems:
        return False, "back to %s: %s" % (previous_version(), "; ".join(problems))
    return True, "back to %s: no timer enabled, listed, failed or recorded; its service runs" % previous_version()


def check_purge_previous(context):
    problems = dpkg("-P", PACKAGE)
    left, new = leftovers(context)
    problems += left
    if problems:
        return False, "; ".join(dict.fromkeys(problems))
    return (
        True,
        "%s purged: nothing left of any version, none of %d new upper-layer paths names setupsync "
        "outside dpkg's records" % (previous_version(), new),
    )


# Each history starts from a machine without the packages, so the host may
# run them on machines of their own, side by side.
HISTORIES = (
    ("install", "contents", "timer", "journal", "sandbox", "failed-run", "not-applicable", "other-directory")
    + ("monitoring", "purge"),
    ("upgrade", "after-removal", "rollback", "purge-previous"),
)
STEPS = [
    ("install", check_install),
    ("contents", check_contents),
    ("timer", check_timer),
    ("journal", check_journal),
    ("sandbox", check_sandbox),
    ("failed-run", check_failed_run),
    ("not-applicable", check_not_applicable),
    ("other-directory", check_other_directory),
    ("monitoring", check_monitoring),
    ("purge", check_purge),
    ("upgrade", check_upgrade),
    ("after-removal", check_after_removal),
    ("rollback", check_rollback),
    ("purge-previous", check_purge_previous),
]


def guest_main():
    say("begin", "%.1f s after boot" % uptime())
    run("systemctl", "list-units", "--no-pager", "--plain", "--no-legend", "--state=active,failed")
    say(
        "info",
        "systemd %s, kernel %s, %s"
        % (
            run("systemctl", "--version", quiet=True).stdout.split("\n")[0].split()[1],
            os.uname().release,
            "UEFI" if Path("/sys/firmware/efi").is_dir() else "no UEFI",
        ),
    )
    # A build machine may carry Docker's policy-rc.d, which stops packages
    # from starting units; a real machine does not.
    if Path("/usr/sbin/policy-rc.d").exists():
        os.unlink("/usr/sbin/policy-rc.d")
        say("info", "hid this machine's /usr/sbin/policy-rc.d in the guest")
    # What this machine was before any dpkg -i, for the purges to compare.
    context = {"before": upper_paths()}
    chosen = GUEST_STEPS.read_text().split() if GUEST_STEPS.is_file() else [name for name, _ in STEPS]
    for name, step in [(name, step) for name, step in STEPS if name in chosen]:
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


def main(argv):
    if argv[:1] == ["--probe"] and len(argv) == 2:
        return probe(argv[1])
    if argv:
        sys.exit(__doc__)
    return guest_main()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
