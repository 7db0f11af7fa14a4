"""Footprint and cost of the firmware images, printed as one table, with
their budgets checked: image sizes and sections beside OVMF's smallest
boot-service drivers, the flash each driver file costs inside OVMF's
compressed volume beside OVMF's own Metronome driver, worst-case stack
depth of the entry and of each notification, and the work of each
notification pass on the simulated board. Exits non-zero when a budget is
not met.

    python3 -m bench.footprint_bench --images DIR --host DIR --stack DIR [--ovmf FD]
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m bench.footprint_bench")

import argparse
import os
import re
import subprocess
import sys
import tempfile

from common.configurations import PLAIN
from tools import cli
from tools.builders import build_firmware
from tools.formats import firmware_volume
from tools.checks import link_analysis
from tools.formats import pe_image as pe
from bench import stack_depth

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVERS = ("SetupSyncDxe", "SetupSyncAltDxe")
# The size SetupSyncDxe is brought towards; reported, not enforced.
DXE_SIZE_TARGET = 2560
STACK_BUDGET = 1536
POOL_BUDGET = "6:32"  # one pool of EfiRuntimeServicesData, 32 bytes

ROOTS = {
    "SetupSyncDxe": [
        ("DriverEntry", r"^DriverEntry$"),
        ("SyncSetupOptions<A>", r"SyncSetupOptions.*AmdSetupLayoutA"),
        ("DetectExternalDisplay", r"DetectExternalDisplay"),
    ],
    "SetupSyncAltDxe": [
        ("DriverEntry", r"^DriverEntry$"),
        ("SyncSetupOptions<B>", r"SyncSetupOptions.*AmdSetupLayoutB"),
    ],
}
SCENARIOS = {
    "SetupSyncDxe": ["metronome-quiet", "metronome-commit", "pciio-quiet", "pciio-commit"],
    "SetupSyncAltDxe": ["metronome-quiet", "metronome-commit"],
}
DRIVER_SOURCE_DIRS = tuple(
    os.path.join(REPO, d) + "/" for d in ("frame", "sync", "records", "graphics", "debug", "drivers")
)


def section_split(image, entries):
    """Bytes of code, read-only data, data, relocations, unwind and headers."""
    split = dict(code=0, rodata=0, data=0, reloc=0, unwind=0)
    writable = {s.name for s in image.sections if s.writable}
    if entries is not None:
        for entry in entries:
            name = entry.section_name
            if entry.output in writable or not entry.size:
                continue
            if name.startswith(".text"):
                split["code"] += entry.size
            elif name.startswith((".pdata", ".xdata")):
                split["unwind"] += entry.size
            elif entry.output != ".reloc":
                split["rodata"] += entry.size
    for section in image.sections:
        if section.writable:
            split["data"] += section.virtual_size
        elif section.name == ".reloc":
            split["reloc"] += section.virtual_size
        elif section.name in (".pdata", ".xdata"):
            split["unwind"] += section.virtual_size
        elif entries is None:
            key = "code" if section.executable else "rodata"
            split[key] += section.virtual_size
    split["headers"] = image.size_of_headers
    return split


def footprint_rows(images_dir, work):
    rows = {}
    for driver in DRIVERS:
        path = os.path.join(images_dir, driver + ".efi")
        image = pe.PeImage.load(path)
        relinked, map_path, _ = link_analysis.relink(path, os.path.join(work, driver))
        entries = link_analysis.read_map(map_path)
        rows[driver] = (image, entries, relinked, map_path)
    return rows


def ovmf_drivers(fd_path, count=4):
    with open(fd_path, "rb") as handle:
        files = firmware_volume.parse_flash_image(handle.read())
    found = firmware_volume.drivers(files)
    found.sort(key=lambda entry: len(entry[2]))
    chosen = found[:count]
    for wanted in ("Metronome", "CpuIo2Dxe"):
        if not any(name == wanted for name, _, _ in chosen):
            chosen += [entry for entry in found if entry[0] == wanted]
    return [(name, pe.PeImage(image, name)) for name, _, image in chosen]


def compressed_section_size(image):
    """Bytes of flash the compressed section holding the DXE volume takes:
    the main volume's file is that one section."""
    offset, length = firmware_volume.top_volumes(image)[0]
    body = firmware_volume.Volume(image[offset : offset + length], "main").files[0].body
    sections = firmware_volume.sections_of(body)
    return next(size for _, size, _, kind in sections if kind == firmware_volume.SECTION_GUID_DEFINED)


def flash_costs(fd_path, driver_files):
    """(label, file bytes, section with, section without) for each driver
    file appended to OVMF's DXE volume, for both of ours together, and for
    OVMF's Metronome file appended the same way to the volume without it:
    every variant compressed alike, every file measured where ours go."""
    with open(fd_path, "rb") as handle:
        base = handle.read()

    def variant(change):
        return compressed_section_size(
            build_firmware.edit_image(base, lambda volume: volume.laid_out(change(list(volume.files))))
        )

    plain = variant(lambda files: files)
    rows = []
    ours = []
    for path in driver_files:
        with open(path, "rb") as handle:
            added = firmware_volume.FfsFile(handle.read())
        ours.append(added)
        rows.append(("ours: " + os.path.basename(path), len(added.data), variant(lambda files: files + [added]), plain))
    rows.append(("ours: both files", sum(len(ffs.data) for ffs in ours), variant(lambda files: files + ours), plain))
    metronome = next(
        ffs for ffs in firmware_volume.parse_flash_image(base) if ffs.name == build_firmware.METRONOME_FILE_GUID
    )

    def without_metronome(files):
        return [ffs for ffs in files if ffs.name != metronome.name]

    rows.append(
        (
            "OVMF: Metronome",
            len(metronome.data),
            variant(lambda files: without_metronome(files) + [metronome]),
            variant(without_metronome),
        )
    )
    return rows


def callgrind(binary, scenario):
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "callgrind.out")
        run = subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--toggle-collect=BenchNotificationPass",
                "--callgrind-out-file=" + out,
                binary,
                scenario,
            ],
            capture_output=True,
            text=True,
        )
        if run.returncode != 0:
            raise RuntimeError("%s %s under callgrind: %s" % (binary, scenario, run.stderr[-400:]))
        facts = dict(field.split("=", 1) for field in run.stdout.split())
        with open(out) as handle:
            total = int(re.search(r"^totals:\s*(\d+)", handle.read(), re.M).group(1))
        # From the root directory, so that the listing keeps full paths.
        annotated = subprocess.run(
            ["callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no", out],
            check=True,
            capture_output=True,
            text=True,
            cwd="/",
        ).stdout
    own = 0
    for line in annotated.splitlines():
        match = re.match(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*?):", line)
        # The GUID comparison in uefi.h is the simulation's, not the drivers'.
        if match and match.group(2).startswith(DRIVER_SOURCE_DIRS) and not match.group(2).endswith("/uefi.h"):
            own += int(match.group(1).replace(",", ""))
    facts["instructions"] = total
    facts["driver_instructions"] = own
    return facts


def run_plain(binary, scenario):
    out = subprocess.run([binary, scenario], check=True, capture_output=True, text=True).stdout
    return dict(field.split("=", 1) for field in out.split())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", default=os.path.join(REPO, "build", "uefi"))
    parser.add_argument("--host", default=os.path.join(REPO, "build", "host"))
    parser.add_argument("--stack", default=os.path.join(REPO, "build", "bench-stack"))
    parser.add_argument("--ovmf", default=str(PLAIN.code))
    parser.add_argument("--work", default=os.path.join(REPO, "build", "bench-work"))
    args = parser.parse_args(argv)

    budgets = []
    rows = footprint_rows(args.images, args.work)
    ovmf = ovmf_drivers(args.ovmf)
    metronome = next(len(image.data) for name, image in ovmf if name == "Metronome")

    print("== Image footprint (bytes; sections by what the link map put in them) ==")
    header = "%-40s %6s %7s %6s %6s %5s %6s %6s  %s" % (
        "image",
        "file",
        "headers",
        "code",
        "rodata",
        "data",
        "reloc",
        "unwind",
        "vs Metronome",
    )
    print(header)
    for driver in DRIVERS:
        image, entries, _, _ = rows[driver]
        split = section_split(image, entries)
        print(
            "%-40s %6d %7d %6d %6d %5d %6d %6d  %.2f"
            % (
                "ours: %s.efi" % driver,
                len(image.data),
                split["headers"],
                split["code"],
                split["rodata"],
                split["data"],
                split["reloc"],
                split["unwind"],
                len(image.data) / metronome,
            )
        )
    for name, image in ovmf:
        split = section_split(image, None)
        print(
            "%-40s %6d %7d %6d %6d %5d %6d %6d  %.2f"
            % (
                "OVMF: %s" % name,
                len(image.data),
                split["headers"],
                split["code"],
                split["rodata"],
                split["data"],
                split["reloc"],
                split["unwind"],
                len(image.data) / metronome,
            )
        )
    print(
        "  (OVMF images: 64-byte section alignment, rodata inside their .text/.data; "
        "ours: 4 KiB sections, constants merged into .text)"
    )

    print()
    print("== Flash cost inside OVMF's compressed firmware volume (bytes) ==")
    print("%-40s %9s %14s %15s %6s" % ("file", "file size", "section with", "section without", "cost"))
    costs = flash_costs(args.ovmf, [os.path.join(args.images, driver + ".ffs") for driver in DRIVERS])
    for label, size, with_file, without in costs:
        print("%-40s %9d %14d %15d %6d" % (label, size, with_file, without, with_file - without))
    print("  section: the LZMA-compressed GUID-defined section that holds the PEI and DXE volumes,")
    print(
        "  recompressed for every row alike (preset %d, the stream's own properties); cost: its growth"
        % build_firmware.LZMA_PRESET
    )
    print("  with the file appended to the DXE volume (Metronome: appended to the volume without it).")

    print()
    print("== Worst-case stack depth (bytes, return addresses included) ==")
    print("%-34s %-22s %10s %10s  %s" % ("image", "root", "release", "su-build", "deepest chain (release image)"))
    for driver in DRIVERS:
        image, entries, _, _ = rows[driver]
        functions = link_analysis.function_extents(entries)
        release = stack_depth.image_depths(os.path.join(args.images, driver + ".efi"), functions, ROOTS[driver])
        compiled = stack_depth.compiler_depths(
            args.stack, os.path.join("drivers", driver, "**", "*.obj"), ROOTS[driver]
        )
        for label, _ in ROOTS[driver]:
            depth, chain = release[label] if release[label] else (0, ["?"])
            su = compiled[label][0] if compiled[label] else 0
            short = " > ".join(short_name(c) for c in chain)
            print("%-34s %-22s %10d %10d  %s" % (driver + ".efi", label, depth, su, short))
            if label != "DriverEntry":
                budgets.append(
                    (
                        "%s %s stack <= %d" % (driver, label, STACK_BUDGET),
                        max(depth, su),
                        max(depth, su) <= STACK_BUDGET,
                        "",
                    )
                )
    print("  release: frames from the shipped image's prologues (push/sub), calls from its direct calls,")
    print("           functions from the link map. su-build: clang -fstack-usage frames of a separate")
    print("           non-LTO -Oz build, calls from its objects' relocations. Firmware services called")
    print("           through the tables are not counted.")

    print()
    print("== One notification pass on the simulated board (host build, callgrind) ==")
    print(
        "%-16s %-18s %10s %9s %6s %6s %5s %6s %6s %5s %6s"
        % ("driver", "pass", "instr", "drv-instr", "var-rd", "var-wr", "pci", "port-r", "port-w", "smbus", "reset")
    )
    for driver in DRIVERS:
        binary = os.path.join(args.host, "bench", driver + "Bench")
        entry = run_plain(binary, "entry")
        budgets.append(
            (
                "%s pool allocation is one 32-byte buffer" % driver,
                entry["pool_sizes"],
                entry["pool_sizes"] == POOL_BUDGET,
                "",
            )
        )
        for scenario in SCENARIOS[driver]:
            facts = callgrind(binary, scenario)
            print(
                "%-16s %-18s %10d %9d %6s %6s %5s %6s %6s %5s %6s"
                % (
                    driver,
                    scenario,
                    facts["instructions"],
                    facts["driver_instructions"],
                    facts["variable_reads"],
                    facts["variable_writes"],
                    facts["pci_reads"],
                    facts["port_reads"],
                    facts["port_writes"],
                    facts["smbus_transactions"],
                    facts["resets"],
                )
            )
            if scenario.endswith("quiet"):
                writes = int(facts["variable_writes"]) + int(facts["port_writes"])
                budgets.append(
                    (
                        "%s %s: no variable or port write" % (driver, scenario),
                        "%s var + %s port" % (facts["variable_writes"], facts["port_writes"]),
                        writes == 0,
                        "",
                    )
                )
    print("  instr: every instruction of the pass, simulated firmware services included (g++ Debug build);")
    print("  drv-instr: the drivers' own source files only. quiet: records already in agreement;")
    print("  commit: records changed (P-state pushed, linked option, display newly fitted), ends in reset.")

    line = run_plain(os.path.join(args.host, "bench", "SetupSyncDxeBench"), "debug-line")
    characters = int(line["smbus_transactions"])
    accesses = int(line["port_reads"]) + int(line["port_writes"])
    print()
    print("== Debug console, per character sent (controller answering at the first status read) ==")
    print(
        "port accesses %d (reads %d, writes %d), delay pairs %d  [line 'EXTVGA -> 1 \\r\\n': %d characters]"
        % (
            accesses // characters,
            int(line["port_reads"]) // characters,
            int(line["port_writes"]) // characters,
            int(line["delay_pairs"]) // characters,
            characters,
        )
    )

    alt = rows["SetupSyncAltDxe"][0]
    dxe = rows["SetupSyncDxe"][0]
    smallest_name, smallest = min(((name, len(image.data)) for name, image in ovmf), key=lambda entry: entry[1])
    budgets.insert(
        0,
        (
            "SetupSyncAltDxe.efi <= OVMF's smallest (%s, %d)" % (smallest_name, smallest),
            len(alt.data),
            len(alt.data) <= smallest,
            limits(rows["SetupSyncAltDxe"]),
        ),
    )
    over = len(dxe.data) - DXE_SIZE_TARGET
    targets = [
        (
            "SetupSyncDxe.efi towards %d" % DXE_SIZE_TARGET,
            len(dxe.data),
            "reached" if over <= 0 else "%d over" % over,
            limits(rows["SetupSyncDxe"]) if over > 0 else "",
        )
    ]
    print()
    print("== Budgets ==")
    failed = 0
    for name, value, ok, note in budgets:
        print("%-58s %-16s %s" % (name, value, "met" if ok else "NOT MET"))
        if not ok:
            failed += 1
            if note:
                print("    limited by: " + note)
    for name, value, status, note in targets:
        print("%-58s %-16s %s" % (name, value, status))
        if note:
            print("    limited by: " + note)
    return 1 if failed else 0


def short_name(name):
    name = re.sub(r"^.*?__cdecl ", "", name).split("(")[0]
    return name.replace("struct AmdSetupLayout const AmdSetupLayout", "").replace("struct ", "")


def limits(row):
    """The largest contributors to an image, for a budget it misses."""
    image, entries, _, _ = row
    sized = sorted(((e.size, short_name(e.label)) for e in entries if e.size and e.output == ".text"), reverse=True)
    top = ", ".join("%s %d" % (name, size) for size, name in sized[:5])
    return "headers %d + code/constants %d; largest: %s" % (image.size_of_headers, sum(size for size, _ in sized), top)


if __name__ == "__main__":
    sys.exit(cli.run("footprint_bench", main, failure=1))
