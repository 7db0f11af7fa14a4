"""The test firmware images: a configuration's OVMF with the two driver
files and the board stand-in's added by the image builder."""

import subprocess
import sys

from tools import cli
from common.configurations import PLAIN, REPO

UEFI_BUILD = REPO / "build" / "uefi"
DRIVER_FILES = (UEFI_BUILD / "SetupSyncDxe.ffs", UEFI_BUILD / "SetupSyncAltDxe.ffs")
STANDIN_FILE = UEFI_BUILD / "e2e" / "SetupSyncE2eStandIn.ffs"
DEFAULT_FIRMWARE = PLAIN.test_image


def build_test_firmware(firmware, configuration=PLAIN):
    """The configuration's OVMF with the two driver files and the stand-in's,
    its Metronome driver waiting for the variable services; where the
    drivers were built in, the stand-in's only."""
    firmware.parent.mkdir(parents=True, exist_ok=True)
    command = cli.module_command(
        "tools.builders.build_firmware", "--base", str(configuration.code), "--out", str(firmware)
    )
    if not configuration.drivers_built_in:
        command += ["--metronome-waits-for-variables"] + [str(path) for path in DRIVER_FILES]
    command.append(str(STANDIN_FILE))
    completed = subprocess.run(
        command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=cli.module_environment()
    )
    if completed.returncode != 0:
        print(
            "firmware-e2e: building the test firmware image for %s failed:\n%s"
            % (configuration.name, completed.stdout),
            file=sys.stderr,
        )
        sys.exit(2)
