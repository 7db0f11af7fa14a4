"""setupsync-inspect against the drivers' rules model of the end-to-end
runner: trees laid out from named and generated machine states, the
inspector's JSON compared with model_start write for write and line for
line, and every capture read back through Python's own tar reader."""
if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tests.inspect.model_test")

import hashlib
import json
import os
import random
import struct
import subprocess
import sys
import tarfile
import tempfile

from common.model import (
    LAYOUT_A,
    LAYOUT_B,
    RECORD_GUIDS,
    SETUP,
    SETUP_SIZE,
    STORED_ATTRIBUTES,
    PciModel,
    is_alt_signature,
    model_start,
)

MAIN, ALT = 0x00A20F10, 0x00800F82


def pattern(size, seed):
    return bytearray((index * 7 + seed) & 0xFF for index in range(size))


def quiet_setup():
    data = pattern(SETUP_SIZE, 0x31)
    for name, value in (
        ("LinkedOptionEnable", 1),
        ("LinkedOptionSelect", 1),
        ("iGPUControl", 0xFF),
        ("ExtVgaIgpuPolicy", 0),
        ("EXTVGA", 0),
        ("CustomPstateEnable", 0),
        ("CustomPstateFid", 136),
        ("CustomPstateDid", 8),
        ("CustomPstateVid", 72),
        ("CustomPstateCtrl1", 0x81),
        ("CustomPstateCtrl2", 0x82),
    ):
        data[SETUP[name]] = value
    return data


def quiet_amd(layout):
    data = pattern(layout.size, 0x5B)
    data[layout.block1] = 0x81
    data[layout.block2] = 0x82
    if layout.igpu >= 0:
        data[layout.igpu] = 0x0F
    return data


CARD_011 = [(0, 1, 1, 0x0B, 0x06), (0, 1, 1, 0x19, 1), (1, 0, 0, 0x0B, 0x03)]
BRIDGE_011 = [
    (0, 1, 1, 0x0B, 0x06),
    (0, 1, 1, 0x19, 1),
    (1, 0, 0, 0x0B, 0x06),
    (1, 3, 1, 0x19, 5),
    (5, 0, 0, 0x0B, 0x03),
]
CHAIN_012 = [(0, 1, 2, 0x0B, 0x06), (0, 1, 2, 0x19, 2), (2, 0, 2, 0x19, 3), (3, 4, 0, 0x19, 4), (4, 0, 0, 0x0B, 0x03)]
BEYOND_WINDOW = [(0, 1, 1, 0x0B, 0x06), (0, 1, 1, 0x19, 0x50), (0x50, 0, 0, 0x0B, 0x03)]
ZERO_011 = [(0, 1, 1, 0x0B, 0x06), (0, 1, 1, 0x19, 0), (0, 0, 0, 0x0B, 0x03)]
TOPOLOGIES = [[], CARD_011, BRIDGE_011, CHAIN_012, BEYOND_WINDOW, ZERO_011, CARD_011 + CHAIN_012]


def lay_tree(root, store, signature, registers, attributes=None):
    efivars = os.path.join(root, "sys/firmware/efi/efivars")
    os.makedirs(efivars)
    os.makedirs(os.path.join(root, "sys/bus/pci/devices"))
    for name, data in store.items():
        with open(os.path.join(efivars, "%s-%s" % (name, RECORD_GUIDS[name])), "wb") as out:
            out.write(struct.pack("<I", (attributes or {}).get(name, STORED_ATTRIBUTES)) + bytes(data))
    functions = {}
    for bus, device, function, register, value in registers:
        functions.setdefault((bus, device, function), bytearray(64))[register] = value
    for (bus, device, function), config in functions.items():
        directory = os.path.join(root, "sys/bus/pci/devices/0000:%02x:%02x.%x" % (bus, device, function))
        os.makedirs(directory)
        with open(os.path.join(directory, "config"), "wb") as out:
            out.write(bytes(config))
    with open(os.path.join(root, "cpuid-80000001-eax"), "w") as out:
        out.write("0x%08X\n" % signature)


def run(inspector, *arguments):
    result = subprocess.run([inspector, *arguments], capture_output=True, check=False)
    if result.returncode != 0:
        raise AssertionError("exit %d: %s" % (result.returncode, result.stderr.decode()))
    return result.stdout


def compare(name, inspector, store, signature, registers, attributes=None):
    """Returns a list of disagreements between the inspector and the model."""
    problems = []
    with tempfile.TemporaryDirectory() as root:
        lay_tree(root, store, signature, registers, attributes)
        text = run(inspector, "--root", root, "--json")
        report = json.loads(text)
        model_store = {key: bytes(value) for key, value in store.items()}
        outcome = model_start(model_store, signature, PciModel(registers), attributes)

        expected_driver = "SetupSyncAltDxe" if is_alt_signature(signature) else "SetupSyncDxe"
        if report["driver"] != expected_driver:
            problems.append("driver %s, model %s" % (report["driver"], expected_driver))
        writes = [(write["record"], write["size"]) for write in report["writes"]]
        model_writes = [(record, size) for _, record, size in outcome.writes]
        if writes != model_writes:
            problems.append("writes %s, model %s" % (writes, model_writes))
        statuses = [write["status"] for write in report["writes"]]
        if statuses != outcome.statuses:
            problems.append("write statuses %s, model %s" % (statuses, outcome.statuses))
        if [write["accepted"] for write in report["writes"]] != [status == "EFI_SUCCESS" for status in statuses]:
            problems.append("accepted does not follow the status")
        replayed = {key: bytearray(value) for key, value in store.items()}
        for write in report["writes"]:
            if not write["accepted"]:
                continue
            for change in write["changes"]:
                if replayed[write["record"]][change["offset"]] != change["old"]:
                    problems.append(
                        "write of %s: old byte at %d is not the stored one" % (write["record"], change["offset"])
                    )
                replayed[write["record"]][change["offset"]] = change["new"]
        for key in store:
            if bytes(replayed[key]) != model_store[key]:
                problems.append("%s after the start differs from the model's" % key)
        lines = outcome.smbus.split("\r\n")[:-1] if outcome.smbus else []
        if report["lines"] != lines:
            problems.append("lines %s, model %s" % (report["lines"], lines))
        if report["restart"] != outcome.reset:
            problems.append("restart %s, model %s" % (report["restart"], outcome.reset))
        second = model_start(dict(model_store), signature, PciModel(registers), attributes)
        quiet = not second.writes and not second.smbus and not second.reset
        if report["start_after_quiet"] != quiet:
            problems.append("next start quiet %s, model %s" % (report["start_after_quiet"], quiet))
    return ["%s: %s" % (name, problem) for problem in problems]


def edit(data, **fields):
    """ "Setup" with the named fields set."""
    data = bytearray(data)
    for field, value in fields.items():
        data[SETUP[field]] = value
    return data


def named_states():
    setup, amd_a, amd_b = quiet_setup(), quiet_amd(LAYOUT_A), quiet_amd(LAYOUT_B)

    cut = bytearray(setup[:-1])
    yield "typical start", {"Setup": edit(setup, CustomPstateEnable=1), "AmdSetup": amd_a}, MAIN, CARD_011
    removed_amd = bytearray(amd_a)
    removed_amd[LAYOUT_A.igpu] = 0
    yield "card removed", {"Setup": edit(setup, iGPUControl=0, EXTVGA=1), "AmdSetup": removed_amd}, MAIN, []
    yield "nothing to do", {"Setup": setup, "AmdSetup": amd_a}, MAIN, []
    yield "alternate, linked option disagrees", {
        "Setup": edit(setup, LinkedOptionEnable=0),
        "AmdSetup": amd_b,
    }, ALT, CARD_011
    yield "AmdSetup missing", {"Setup": edit(setup, LinkedOptionEnable=0)}, MAIN, CARD_011
    yield "short Setup", {"Setup": cut, "AmdSetup": amd_a}, MAIN, CARD_011
    yield "invalid selector", {
        "Setup": edit(setup, LinkedOptionSelect=7, LinkedOptionEnable=0),
        "AmdSetup": amd_a,
    }, MAIN, []
    yield "option copy restarts first", {"Setup": edit(setup, LinkedOptionSelect=2), "AmdSetup": amd_a}, MAIN, CARD_011


def refused_states():
    """Records stored with time-based authenticated write access (0x27),
    whose every write the store refuses."""
    setup, amd_a, amd_b = quiet_setup(), quiet_amd(LAYOUT_A), quiet_amd(LAYOUT_B)

    removed_amd = bytearray(amd_a)
    removed_amd[LAYOUT_A.igpu] = 0
    typical = {"Setup": edit(setup, CustomPstateEnable=1), "AmdSetup": amd_a}
    for record in ("Setup", "AmdSetup"):
        for bits in (0x27,):
            refused = {record: bits}
            yield "card fitted, %s 0x%X" % (record, bits), typical, MAIN, CARD_011, refused
            yield "card removed, %s 0x%X" % (record, bits), {
                "Setup": edit(setup, iGPUControl=0, EXTVGA=1),
                "AmdSetup": removed_amd,
            }, MAIN, [], refused
            yield "linked option disagrees, %s 0x%X" % (record, bits), {
                "Setup": edit(setup, LinkedOptionSelect=2),
                "AmdSetup": amd_a,
            }, MAIN, CARD_011, refused
            yield "alternate disagrees, %s 0x%X" % (record, bits), {
                "Setup": edit(setup, LinkedOptionEnable=0, CustomPstateEnable=1),
                "AmdSetup": amd_b,
            }, ALT, [], refused
    yield "both refused", typical, MAIN, CARD_011, {"Setup": 0x27, "AmdSetup": 0x27}


def generated_states(count, seed):
    rng = random.Random(seed)
    for index in range(count):
        signature = rng.choice([MAIN, ALT, 0x00660F01, 0xF066FFFF, 0x00810F10, 0])
        layout = LAYOUT_B if is_alt_signature(signature) else LAYOUT_A
        setup = quiet_setup()
        setup[SETUP["LinkedOptionEnable"]] = rng.choice([0, 1, 1, 3])
        setup[SETUP["LinkedOptionSelect"]] = rng.choice([0, 1, 2, 2, 7])
        setup[SETUP["iGPUControl"]] = rng.choice([0, 0xFF, 0xFF, 2])
        setup[SETUP["ExtVgaIgpuPolicy"]] = rng.choice([0, 0, 1])
        setup[SETUP["EXTVGA"]] = rng.choice([0, 1])
        setup[SETUP["CustomPstateEnable"]] = rng.choice([0, 1, 1, 2])
        setup[SETUP["CustomPstateFid"]] = rng.randrange(256)
        setup[SETUP["CustomPstateDid"]] = rng.choice([0, 3, 8, 255])
        setup[SETUP["CustomPstateVid"]] = rng.choice([72, 248, 255])
        setup[SETUP["CustomPstateCtrl1"]] = rng.choice([0x81, 0x00])
        amd = quiet_amd(layout)
        if rng.random() < 0.5:
            for block in (layout.block1, layout.block2):
                amd[block + 9 : block + 12] = setup[SETUP["CustomPstateFid"] : SETUP["CustomPstateVid"] + 1]
        if layout.igpu >= 0:
            amd[layout.igpu] = rng.choice([0, 1, 0x0F, 0x0F])
        store = {"Setup": setup, "AmdSetup": amd}
        roll = rng.random()
        if roll < 0.05:
            del store["Setup"]
        elif roll < 0.10:
            del store["AmdSetup"]
        elif roll < 0.15:
            store["Setup"] = setup + b"\x00"
        elif roll < 0.20:
            other = LAYOUT_A if layout is LAYOUT_B else LAYOUT_B
            store["AmdSetup"] = quiet_amd(other)
        yield "generated %d" % index, store, signature, rng.choice(TOPOLOGIES)


def check_capture(inspector, store, signature, registers):
    problems = []
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "live")
        os.makedirs(root)
        lay_tree(root, store, signature, registers)
        # A function off the probe path stays out of the archive.
        os.makedirs(os.path.join(root, "sys/bus/pci/devices/0000:00:1f.0"))
        with open(os.path.join(root, "sys/bus/pci/devices/0000:00:1f.0/config"), "wb") as out:
            out.write(bytes(64))
        before = run(inspector, "--root", root, "--json")
        archive = os.path.join(work, "case.tar")
        run(inspector, "--root", root, "capture", archive)
        with tarfile.open(archive) as tar:
            names = sorted(member.name.rstrip("/") for member in tar.getmembers() if member.isfile())
            copy = os.path.join(work, "copy")
            tar.extractall(copy)
        expected = sorted(
            ["CAPTURE", "SHA256SUMS", "cpuid-80000001-eax"]
            + ["sys/firmware/efi/efivars/%s-%s" % (name, RECORD_GUIDS[name]) for name in store]
            + [
                "sys/bus/pci/devices/0000:%02x:%02x.%x/config" % key
                for key in {
                    (bus, device, function)
                    for bus, device, function, _, _ in registers
                    if bus < 64 and (bus, device, function) in read_functions(before)
                }
            ]
        )
        if names != expected:
            problems.append("capture holds %s, expected %s" % (names, expected))
        after = run(inspector, "--root", copy, "--json")
        if after != before:
            problems.append("the prediction from the capture differs from the original")
        problems += check_checksums(copy)
        # Read back by the inspector itself, and again after Python's tar
        # writer has packed the same members.
        repacked = os.path.join(work, "repacked.tar")
        with tarfile.open(archive) as tar, tarfile.open(repacked, "w", format=tarfile.USTAR_FORMAT) as out:
            for member in tar.getmembers():
                out.addfile(member, tar.extractfile(member) if member.isfile() else None)
        for name in (archive, repacked):
            report = json.loads(run(inspector, "--from-capture", name, "--json"))
            origin = report.pop("capture")
            if not origin["prediction_matches"]:
                problems.append("%s: the prediction is not the one recorded" % os.path.basename(name))
            if report != json.loads(before):
                problems.append("%s: --from-capture predicts otherwise than the live tree" % os.path.basename(name))
    return problems


def check_checksums(tree):
    """Every line of SHA256SUMS against hashlib, and every file listed."""
    problems = []
    listed = set()
    with open(os.path.join(tree, "CAPTURE")) as record:
        lines = record.read().splitlines()
    if lines[0] != "setupsync-inspect capture" or not lines[1].startswith("version "):
        problems.append("CAPTURE heading %s" % lines[:2])
    with open(os.path.join(tree, "SHA256SUMS")) as sums:
        for line in sums.read().splitlines():
            digest, name = line.split("  ", 1)
            with open(os.path.join(tree, name), "rb") as data:
                if hashlib.sha256(data.read()).hexdigest() != digest:
                    problems.append("SHA256SUMS line for %s does not match its file" % name)
            listed.add(name)
    for directory, _, files in os.walk(tree):
        for name in files:
            relative = os.path.relpath(os.path.join(directory, name), tree)
            if relative != "SHA256SUMS" and relative not in listed:
                problems.append("%s is not in SHA256SUMS" % relative)
    return problems


def read_functions(report_text):
    functions = set()
    report = json.loads(report_text)
    for read in report["pci_reads"] + [read for read in ()]:
        bus, rest = read["location"].split(":")
        device, function = rest.split(".")
        if read["present"]:
            functions.add((int(bus, 16), int(device, 16), int(function, 16)))
    return functions


def main():
    inspector = sys.argv[1]
    problems = []
    states = list(named_states()) + list(generated_states(150, 20261215))
    for name, store, signature, registers in states:
        problems += compare(name, inspector, store, signature, registers)
    refused = list(refused_states())
    for name, store, signature, registers, attributes in refused:
        problems += compare(name, inspector, store, signature, registers, attributes)
    states += refused
    for name, store, signature, registers in list(named_states())[:3]:
        problems += [
            "capture of %s: %s" % (name, problem) for problem in check_capture(inspector, store, signature, registers)
        ]
    for problem in problems:
        print(problem)
    print("%d machine states, %d disagreements" % (len(states), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
