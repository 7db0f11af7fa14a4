"""setupsync-inspect on a real Linux over real UEFI variables.

Boots Debian's kernel in OVMF under QEMU (q35, a display controller behind a
PCI Express root port at 0:1.1) with an initramfs built here: busybox, the
inspector with the shared libraries it links, and the efivarfs module. Inside, the inspector
first runs before efivarfs is mounted, which it must refuse with its own
exit status, then against the live efivarfs and sysfs twice: over plain OVMF's
store, which holds no "Setup" (it must say so), then after the init script,
standing in for the board firmware, has stored a "Setup" and an "AmdSetup"
that call for a typical start. Each run prints its JSON and a capture on the
console. Here the captures are unpacked, predicted again by the host build
and checked against the end-to-end runner's rules model.

Then the drivers themselves meet what was predicted: the e2e harness boots
over the same variable store (the records exactly as Linux stored them
through efivarfs), with the configuration bytes the inspector read from
sysfs planted in the PCI window, starts both driver images and installs the
Metronome and PCI I/O triggers. Its SetVariable calls, record dumps, the
SMBus text on port 0xB23 and the restart are compared with the prediction,
and one more start over the store they leave must be as quiet as predicted.

Last, the test firmware image (Debian's OVMF with both drivers and the
board stand-in in flash) starts over another copy of the store Linux left,
on the same machine: the firmware dispatches the drivers, the Metronome and
the PCI bus driver give their cues, the window reads the real configuration
space, and 0xCF9 really restarts. The records after the option copy, after
each start, the SMBus text and the number of restarts must be what the
inspector predicted, and the window must show the bytes it read in sysfs.

Everything is kept under build/linux-inspect/."""
if not __package__:
    raise SystemExit("run it from the source root as: python3 -m e2e.linux_inspect")

import argparse
import base64
import io
import json
import struct
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

from common.configurations import PLAIN
from e2e.initramfs import LOAD_MODULES, REGULAR, initramfs
from e2e.kernel import debian_kernel
from e2e.machine import Guest, qemu_command, run_machine
from common.model import LAYOUT_A, RECORD_GUIDS, SETUP, SETUP_SIZE, STORED_ATTRIBUTES, PciModel, model_start
from e2e.qemu import (
    DEFAULT_HARNESS,
    MODE_RUN,
    MODE_VERIFY,
    BootError,
    HarnessBoot,
    QemuSlots,
    boot_firmware,
    boot_harness,
    scenario_blob,
)
from e2e.test_firmware import DEFAULT_FIRMWARE, build_test_firmware

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

OVMF_CODE = PLAIN.code
OVMF_VARS = PLAIN.vars_template
BOOT_TIMEOUT = 600
QEMU_CPU = "qemu64"
# The topology both boots share: root ports at 0:1.0 and 0:1.1, a VGA behind 0:1.1.
QEMU_DEVICES = [
    "-device",
    "pcie-root-port,id=port10,bus=pcie.0,addr=1.0,multifunction=on,chassis=1",
    "-device",
    "pcie-root-port,id=port11,bus=pcie.0,addr=1.1,chassis=2",
    "-device",
    "VGA,bus=port11",
]

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
@LOAD_MODULES@
/setupsync-inspect --json >/dev/null 2>/tmp/unmounted.err
echo "@@unmounted $? $(cat /tmp/unmounted.err)"
mount -t efivarfs efivarfs /sys/firmware/efi/efivars
inspect() {
  echo "@@begin $1"
  /setupsync-inspect --json
  echo "@@status $1 $?"
  /setupsync-inspect capture /tmp/$1.tar >/dev/null
  echo "@@capture $1"
  base64 /tmp/$1.tar
  echo "@@end $1"
}
inspect plain
for record in /records/*; do
  cat "$record" > "/sys/firmware/efi/efivars/${record##*/}"
done
inspect stored
/setupsync-inspect
sync
poweroff -f
""".replace(
    "@LOAD_MODULES@", LOAD_MODULES
)


def efivarfs_file(data):
    return struct.pack("<I", STORED_ATTRIBUTES) + bytes(data)


def typical_records():
    """A changed custom P-state and the integrated graphics still on: with a
    card behind 0:1.1 the next start pushes the P-state, switches the
    integrated graphics off and restarts."""
    setup = bytearray(SETUP_SIZE)
    for name, value in (
        ("LinkedOptionEnable", 1),
        ("LinkedOptionSelect", 1),
        ("iGPUControl", 0xFF),
        ("ExtVgaIgpuPolicy", 0),
        ("EXTVGA", 0),
        ("CustomPstateEnable", 1),
        ("CustomPstateFid", 136),
        ("CustomPstateDid", 8),
        ("CustomPstateVid", 72),
        ("CustomPstateCtrl1", 0x81),
        ("CustomPstateCtrl2", 0x81),
    ):
        setup[SETUP[name]] = value
    amd = bytearray(LAYOUT_A.size)
    for block in (LAYOUT_A.block1, LAYOUT_A.block2):
        amd[block] = 0x81
        amd[block + 1 : block + 5] = struct.pack("<I", 3000)
        amd[block + 5 : block + 9] = struct.pack("<i", (248 - 80) * 6250)
        amd[block + 9 : block + 12] = bytes([120, 8, 80])
    amd[LAYOUT_A.igpu] = 0x0F
    amd[LAYOUT_A.linked_valid] = 1
    amd[LAYOUT_A.linked] = 1
    return {"Setup": setup, "AmdSetup": amd}


def build_initramfs(inspector, kernel_release):
    # No efivarfs module when the kernel has it built in.
    records = [
        ("records/%s-%s" % (name, RECORD_GUIDS[name]), REGULAR, efivarfs_file(data))
        for name, data in typical_records().items()
    ]
    return initramfs(INIT, kernel_release, ["efivarfs"], [(inspector, "setupsync-inspect")], records, ["records"])


def boot_linux(kernel, initramfs, vars_copy, log_path):
    kernel_devices = ["-kernel", str(kernel), "-initrd", str(initramfs), "-append", "console=ttyS0 panic=-1 quiet"]
    guest = Guest(OVMF_CODE, vars_copy, PLAIN.machine, QEMU_CPU, 512, devices=tuple(QEMU_DEVICES + kernel_devices))
    command = qemu_command(guest)
    finished = run_machine(command, log_path, BOOT_TIMEOUT)
    if finished.timed_out:
        raise RuntimeError("no power-off within %d s; see %s" % (BOOT_TIMEOUT, log_path))
    # The firmware's screen codes may still lead the first line.
    lines = [(seconds, line[line.index("@@") :] if "@@" in line else line) for seconds, line in finished.lines]
    marks = {}
    for seconds, line in lines:
        if line.startswith("@@status "):
            marks.setdefault(line.split()[1], seconds)
    return [line for _, line in lines], marks, finished.seconds


def section(lines, label):
    """The JSON, exit status and capture of one inspector run."""
    begin = lines.index("@@begin %s" % label)
    status_at = next(index for index in range(begin, len(lines)) if lines[index].startswith("@@status %s " % label))
    capture_at = lines.index("@@capture %s" % label, status_at)
    end = lines.index("@@end %s" % label, capture_at)
    text = "\n".join(lines[begin + 1 : status_at])
    status = int(lines[status_at].split()[2])
    archive = base64.b64decode("".join(lines[capture_at + 1 : end]))
    return text, status, archive


def predict_from_capture(inspector, archive):
    with tempfile.TemporaryDirectory() as work:
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            tar.extractall(work)
        report = json.loads(
            subprocess.run([inspector, "--root", work, "--json"], capture_output=True, check=True).stdout
        )
        store = {}
        for name, guid in RECORD_GUIDS.items():
            path = Path(work, "sys/firmware/efi/efivars/%s-%s" % (name, guid))
            if path.exists():
                store[name] = path.read_bytes()[4:]
        registers = []
        for config in Path(work, "sys/bus/pci/devices").glob("*/config"):
            bus, device, function = config.parent.name.split(":")[1], *config.parent.name.split(":")[2].split(".")
            for register, value in enumerate(config.read_bytes()):
                registers.append((int(bus, 16), int(device, 16), int(function, 16), register, value))
        signature = int(Path(work, "cpuid-80000001-eax").read_text(), 16)
        return report, store, registers, signature


def check(label, guest_text, status, archive, host_inspector, expect):
    problems = []
    if status != 0:
        return ["%s: the inspector exited %d" % (label, status)]
    guest = json.loads(guest_text)
    host, store, registers, signature = predict_from_capture(host_inspector, archive)
    if host != guest:
        problems.append("%s: the host's prediction over the capture differs from the guest's" % label)
    outcome = model_start(dict(store), signature, PciModel(registers))
    lines = outcome.smbus.split("\r\n")[:-1] if outcome.smbus else []
    if [(w["record"], w["size"]) for w in guest["writes"]] != [(r, s) for _, r, s in outcome.writes]:
        problems.append("%s: writes differ from the model's" % label)
    if guest["lines"] != lines or guest["restart"] != outcome.reset:
        problems.append("%s: lines or restart differ from the model's" % label)
    for key, value in expect.items():
        if guest.get(key) != value:
            problems.append("%s: %s is %r, expected %r" % (label, key, guest.get(key), value))
    return problems


def harness_start(name, directory, vars_file, registers):
    """One start of both driver images in OVMF, over the stored records:
    the e2e harness's boot, in its mode that keeps them."""
    result = boot_harness(HarnessBoot(name, directory, QEMU_CPU, vars_file, MODE_VERIFY, pci=registers), QemuSlots(1))
    return {
        "restart": result.reset,
        "writes": [
            (driver, record, int(details["attr"], 16), int(details["size"]), int(details["status"], 16))
            for _, driver, service, record, details in result.calls
            if service == "SetVariable"
        ],
        "dumps": {key: dump.data for key, dump in result.dumps.items()},
        "smbus": result.smbus,
    }


def replay(store, writes, upto=None):
    """The records after the predicted writes (the first upto of them)."""
    records = {name: bytearray(data) for name, data in store.items()}
    for write in writes[:upto]:
        for change in write["changes"]:
            records[write["record"]][change["offset"]] = change["new"]
    return {name: bytes(data) for name, data in records.items()}


def check_against_drivers(guest, store, vars_file, out):
    """The drivers' own start over the store Linux left, against the
    prediction; then the start after it."""
    problems = []
    registers = []
    for read in guest["pci_reads"]:
        if read["present"]:
            bus, rest = read["location"].split(":")
            device, function = rest.split(".")
            registers.append((int(bus, 16), int(device, 16), int(function, 16), read["register"], read["value"]))
    first = harness_start("start", out / "start", vars_file, registers)
    second = harness_start("next-start", out / "next-start", vars_file, registers)

    for record in ("Setup", "AmdSetup"):
        if first["dumps"].get(("before", record)) != store.get(record):
            problems.append("drivers: %s in the store is not what Linux stored" % record)
    seen = [(driver, record, attributes, size) for driver, record, attributes, size, _ in first["writes"]]
    wanted = [(guest["driver"], write["record"], write["attributes"], write["size"]) for write in guest["writes"]]
    if seen != wanted:
        problems.append("drivers: SetVariable calls %s, predicted %s" % (seen, wanted))
    if any(status >> 63 for *_, status in first["writes"]):
        problems.append("drivers: a write was refused")
    option_writes = sum(1 for write in guest["writes"] if write["handler"] == "SyncSetupOptions")
    for phase, upto in (("after-metronome-arch", option_writes), ("after", None)):
        for record in ("Setup", "AmdSetup"):
            dumped = first["dumps"].get((phase, record))
            if dumped is not None and dumped != replay(store, guest["writes"], upto).get(record):
                problems.append("drivers: %s %s differs from the predicted bytes" % (phase, record))
    final = replay(store, guest["writes"])
    for record in ("Setup", "AmdSetup"):
        if second["dumps"].get(("before", record)) != final.get(record):
            problems.append("drivers: %s after the start differs from the predicted bytes" % record)
    text = "".join(line + "\r\n" for line in guest["lines"]).encode()
    if first["smbus"] != text:
        problems.append("drivers: SMBus text %r, predicted %r" % (first["smbus"], text))
    if first["restart"] != guest["restart"]:
        problems.append("drivers: restart %s, predicted %s" % (first["restart"], guest["restart"]))
    quiet = not second["writes"] and not second["smbus"] and not second["restart"]
    if quiet != guest["start_after_quiet"]:
        problems.append("drivers: the next start is %squiet, predicted otherwise" % ("" if quiet else "not "))
    summary = "the drivers' start: %d write(s), %d SMBus byte(s), %s; the next start: %d write(s), %s" % (
        len(first["writes"]),
        len(first["smbus"]),
        "restart" if first["restart"] else "no restart",
        len(second["writes"]),
        "restart" if second["restart"] else "no restart",
    )
    return problems, summary


def probe_locations(guest):
    """(bus, device, function, register, value, present) of every read."""
    reads = []
    for read in guest["pci_reads"]:
        bus, rest = read["location"].split(":")
        device, function = rest.split(".")
        reads.append(
            (int(bus, 16), int(device, 16), int(function, 16), read["register"], read["value"], read["present"])
        )
    return reads


def check_in_firmware(guest, store, vars_file, firmware, out):
    """The test firmware image's own starts over the store Linux left."""
    problems = []
    reads = probe_locations(guest)
    blob = scenario_blob(MODE_RUN, None, None, [read[:4] + (0,) for read in reads])
    run = boot_firmware("firmware", out / "firmware", firmware, QEMU_CPU, vars_file, blob, QEMU_DEVICES, QemuSlots(1))
    first, last = run.starts[0], run.starts[-1]
    for record in ("Setup", "AmdSetup"):
        if first.staged.get(record) != "kept":
            problems.append(
                "firmware: the stand-in did not keep %s as Linux stored it (%s)" % (record, first.staged.get(record))
            )
        dump = first.dumps.get(("before", record))
        if dump is None or dump.data != store.get(record):
            problems.append("firmware: %s at the first start is not what Linux stored" % record)
    option_writes = sum(1 for write in guest["writes"] if write["handler"] == "SyncSetupOptions")
    after_option_copy = replay(store, guest["writes"], option_writes)
    final = replay(store, guest["writes"])
    settled = run.starts[1] if len(run.starts) > 1 else first
    for record in ("Setup", "AmdSetup"):
        dump = first.dumps.get(("after-metronome", record))
        if dump is not None and dump.data != after_option_copy.get(record):
            problems.append("firmware: %s after the option copy differs from the predicted bytes" % record)
        phase = "before" if settled is not first else "after"
        dump = settled.dumps.get((phase, record))
        if dump is None or dump.data != final.get(record):
            problems.append("firmware: %s after the start differs from the predicted bytes" % record)
        dump = last.dumps.get(("after", record))
        if dump is None or dump.data != final.get(record):
            problems.append("firmware: %s moved again after the predicted start" % record)
    wanted_restarts = (1 if guest["restart"] else 0) + (0 if guest["start_after_quiet"] else 1)
    if guest["start_after_quiet"] and run.restarts != wanted_restarts:
        problems.append("firmware: %d restart(s), predicted %d" % (run.restarts, wanted_restarts))
    text = "".join(line + "\r\n" for line in guest["lines"]).encode()
    if guest["start_after_quiet"] and run.smbus != text:
        problems.append("firmware: SMBus text %r, predicted %r" % (run.smbus, text))
    window = {read[:4]: read[4] for read in last.pci_reads}
    for read in reads:
        if window.get(read[:4]) != read[4]:
            problems.append(
                "firmware: the window shows %s at %X:%X.%X register %#x, sysfs showed %#x"
                % (window.get(read[:4]), read[0], read[1], read[2], read[3], read[4])
            )
    summary = "the firmware image: %d start(s), %d SMBus byte(s), %.1f s" % (
        len(run.starts),
        len(run.smbus),
        run.seconds,
    )
    return problems, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--guest-inspector",
        default=str(ROOT / "build/setupsync-inspect"),
        help="the inspector put into the initramfs, with its shared libraries",
    )
    parser.add_argument("--host-inspector", default=str(ROOT / "build/setupsync-inspect"))
    parser.add_argument("--out", default=str(ROOT / "build/linux-inspect"))
    parser.add_argument("--firmware", type=Path, default=DEFAULT_FIRMWARE, help="the test firmware image")
    parser.add_argument("--no-build", action="store_true", help="boot the firmware image as it is")
    arguments = parser.parse_args()

    found = debian_kernel()
    if found is None:
        print("no kernel with modules in /boot: install linux-image-amd64", file=sys.stderr)
        return 2
    kernel, release = found
    out = Path(arguments.out)
    out.mkdir(parents=True, exist_ok=True)
    initramfs = out / "initramfs.cpio"
    initramfs.write_bytes(build_initramfs(arguments.guest_inspector, release))
    vars_copy = out / "OVMF_VARS.fd"
    vars_copy.write_bytes(OVMF_VARS.read_bytes())

    lines, marks, total = boot_linux(kernel, initramfs, vars_copy, out / "console.log")
    # The store as Linux left it, once for the harness and once for the image.
    firmware_vars = out / "OVMF_VARS.firmware.fd"
    firmware_vars.write_bytes(vars_copy.read_bytes())
    problems = []
    results = {}
    for label, expect in (
        ("plain", {"driver": "SetupSyncDxe", "writes": [], "restart": False, "start_after_quiet": True}),
        (
            "stored",
            {
                "driver": "SetupSyncDxe",
                "external_display_found": True,
                "lines": ["iGPUControl -> 0 Before Reset", "EXTVGA -> 1 "],
                "restart": True,
                "start_after_quiet": True,
            },
        ),
    ):
        try:
            text, status, archive = section(lines, label)
        except (ValueError, StopIteration):
            problems.append("%s: no complete inspector output on the console (%s)" % (label, out / "console.log"))
            continue
        results[label] = text
        problems += check(label, text, status, archive, arguments.host_inspector, expect)
    summaries = []
    if "stored" in results and not problems:
        if not DEFAULT_HARNESS.exists():
            problems.append("no %s: build it with make images" % DEFAULT_HARNESS)
        else:
            _, _, archive = section(lines, "stored")
            _, store, _, _ = predict_from_capture(arguments.host_inspector, archive)
            try:
                found, summary = check_against_drivers(json.loads(results["stored"]), store, vars_copy, out)
                problems += found
                summaries.append(summary)
            except (RuntimeError, BootError) as error:
                problems.append("drivers: %s" % error)
            try:
                if not arguments.no_build:
                    build_test_firmware(arguments.firmware)
                found, summary = check_in_firmware(
                    json.loads(results["stored"]), store, firmware_vars, arguments.firmware, out
                )
                problems += found
                summaries.append(summary)
            except BootError as error:
                problems.append("firmware: %s" % error)
    unmounted = [line for line in lines if line.startswith("@@unmounted ")]
    if not unmounted or unmounted[0].split()[1] != "3" or "efivarfs is not mounted" not in unmounted[0]:
        problems.append("before efivarfs is mounted the inspector must exit 3 and say so: %s" % unmounted)
    if "plain" in results:
        plain = json.loads(results["plain"])
        if plain["records"]["Setup"]["present"] or "not in the variable store" not in " ".join(plain["notes"]):
            problems.append('plain: the missing "Setup" is not explained')
    for label, text in results.items():
        print("--- %s: the inspector's JSON from the guest console" % label)
        print(text)
    print("kernel %s, initramfs %d bytes" % (kernel.name, initramfs.stat().st_size))
    for label, seconds in marks.items():
        print("QEMU start to the %s prediction: %.1f s" % (label, seconds))
    print("QEMU start to power-off: %.1f s" % total)
    for summary in summaries:
        print(summary)
    for problem in problems:
        print("FAIL " + problem)
    print("linux inspect check: %s" % ("FAIL" if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
