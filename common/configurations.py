"""The firmware configurations the drivers are tried on: Debian's OVMF base
image, its variable store template, the QEMU machine options it needs, the
driver that provides the variable services in it, and what "SecureBoot"
reads at ReadyToBoot.

    python3 -m common.configurations NAME FIELD    prints one field (for the Makefile)
"""
if not __package__:
    raise SystemExit("run it from the source root as: python3 -m common.configurations")

import sys
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
OVMF = Path("/usr/share/OVMF")
# Built with the drivers inside (tools/builders/edk2_ovmf.py): base and reference at once.
EDK2_OVMF = REPO / "build" / "firmware" / "SetupSync_OVMF_edk2.fd"
EDK2_IA32X64_OVMF = REPO / "build" / "firmware" / "SetupSync_OVMF_edk2_ia32x64.fd"


@dataclass(frozen=True)
class Configuration:
    name: str
    story: str
    code: Path  # the base image the drivers are added to, or built into
    vars_template: Path  # copied for every machine that has never started
    machine: tuple  # QEMU options
    variable_driver: str  # the image that installs the variable architectural protocols
    # The value of "SecureBoot" at ReadyToBoot where the image can do secure
    # boot: 1 when the store template enrolls the keys, else 0.
    secure_boot: int
    reference: Path  # `make firmware`'s image on this base
    test_image: Path  # the test image: drivers and the board stand-in
    # A store template under which the image starts its built-in shell: with
    # secure boot on, the shell is refused as unsigned.
    shell_vars_template: Path
    # The drivers came in with the base's own build: only the stand-in is
    # added, and the Metronome driver already waits for the variables.
    drivers_built_in: bool = False


CONFIGURATIONS = (
    Configuration(
        "plain",
        "OVMF, variable store in DXE, secure boot off",
        OVMF / "OVMF_CODE_4M.fd",
        OVMF / "OVMF_VARS_4M.fd",
        ("-machine", "q35"),
        "VariableRuntimeDxe",
        0,
        REPO / "build" / "firmware" / "SetupSync_OVMF_CODE.fd",
        REPO / "build" / "e2e-firmware" / "SetupSync_OVMF_CODE_e2e.fd",
        OVMF / "OVMF_VARS_4M.fd",
    ),
    # As on real boards: the variable store behind SMM, keys enrolled.
    Configuration(
        "secboot",
        "OVMF's SMM build, variable store in SMM, secure boot on",
        OVMF / "OVMF_CODE_4M.secboot.fd",
        OVMF / "OVMF_VARS_4M.ms.fd",
        ("-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"),
        "VariableSmmRuntimeDxe",
        1,
        REPO / "build" / "firmware" / "SetupSync_OVMF_CODE_4M.secboot.fd",
        REPO / "build" / "e2e-firmware" / "SetupSync_OVMF_CODE_4M.secboot_e2e.fd",
        OVMF / "OVMF_VARS_4M.fd",
    ),
    # As a board's firmware takes the drivers: OVMF built from Debian's edk2
    # source with the binary modules in its DSC and FDF.
    Configuration(
        "edk2",
        "OVMF built from Debian's edk2 source with the drivers' EDK2 modules, secure boot off",
        EDK2_OVMF,
        OVMF / "OVMF_VARS_4M.fd",
        ("-machine", "q35"),
        "VariableRuntimeDxe",
        0,
        EDK2_OVMF,
        REPO / "build" / "e2e-firmware" / "SetupSync_OVMF_edk2_e2e.fd",
        OVMF / "OVMF_VARS_4M.fd",
        drivers_built_in=True,
    ),
)

# Booted by the boot check only: the scenario suite on it would cost as
# much again as on the X64 build.
BOOT_CHECK_ONLY = (
    # PEI in IA32, DXE (and the drivers) in X64, built from the same source.
    Configuration(
        "edk2-ia32x64",
        "OVMF (IA32 PEI, X64 DXE) built from Debian's edk2 source with the drivers' EDK2 modules, secure boot off",
        EDK2_IA32X64_OVMF,
        OVMF / "OVMF_VARS_4M.fd",
        ("-machine", "q35"),
        "VariableRuntimeDxe",
        0,
        EDK2_IA32X64_OVMF,
        REPO / "build" / "e2e-firmware" / "SetupSync_OVMF_edk2_ia32x64_e2e.fd",
        OVMF / "OVMF_VARS_4M.fd",
        drivers_built_in=True,
    ),
)

PLAIN = CONFIGURATIONS[0]


def configuration(name):
    for entry in CONFIGURATIONS + BOOT_CHECK_ONLY:
        if entry.name == name:
            return entry
    raise KeyError(name)


def main(argv):
    names = [entry.name for entry in CONFIGURATIONS + BOOT_CHECK_ONLY]
    fields = ("code", "vars_template", "variable_driver", "reference", "test_image")
    if len(argv) != 2 or argv[0] not in names or argv[1] not in fields:
        print("usage: configurations.py {%s} {%s}" % ("|".join(names), "|".join(fields)), file=sys.stderr)
        return 2
    value = getattr(configuration(argv[0]), argv[1])
    print(value.relative_to(REPO) if isinstance(value, Path) and value.is_relative_to(REPO) else value)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
