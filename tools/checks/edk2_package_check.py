"""The package on its own: EDK2's `build -p SetupSyncPkg/SetupSyncPkg.dsc`,
as a platform's engineer would run it with the package on PACKAGES_PATH,
and the volume it writes read back.

    python3 -m tools.checks.edk2_package_check --basetools DIR --work DIR --package PKGS_DIR NAME...

--basetools is edk2_ovmf.py's directory: Debian's edk2 source and its
BaseTools, fetched and built there if they are not yet. The package is
built in a new workspace under --work (its own Conf, the edk2 tree not
written to), removed afterwards unless something failed. PKGS_DIR holds
SetupSyncPkg and goes on PACKAGES_PATH where it lies. The build reads the
.dsc, the .fdf and, through each INF's [Packages], the .dec.

The volume the .fdf names must hold exactly one driver file per NAME,
with the PE32 and DXE_DEPEX of PKGS_DIR/SetupSyncPkg/NAME, and nothing
else. Exit status: 0 passed; 1 EDK2's build failed or the volume is not
as it must be, one line each; 2 an input or BaseTools missing.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.checks.edk2_package_check")

import argparse
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path

from tools import cli
from tools.builders import edk2_ovmf
from tools.formats import firmware_volume as fv
from tools.builders.make_edk2_module import FV_NAME, NAME_PATTERN
from tools.builders.make_ffs import MAX_IMAGE
from tools.regular_file import InputError, read_regular_file

PACKAGE = "SetupSyncPkg"
# The two images, their expressions and names: a few MiB at most.
MAX_VOLUME = 4 * MAX_IMAGE


class BuildFailed(Exception):
    pass


def build_package(tree, work, packages):
    """(workspace, seconds) of EDK2's build of the package's DSC."""
    workspace = Path(tempfile.mkdtemp(prefix="package-", dir=work)).resolve()
    (workspace / "Conf").mkdir()
    env = edk2_ovmf.edk2_env(tree, packages.resolve())
    env.update(WORKSPACE=str(workspace), CONF_PATH=str(workspace / "Conf"))
    options = edk2_ovmf.target_options(tree) + ("-p", "%s/%s.dsc" % (PACKAGE, PACKAGE))
    log = workspace / "build.log"
    started = time.monotonic()
    status = edk2_ovmf.logged(edk2_ovmf.in_edk2(tree, ["build"] + list(options)), log, tree, env)
    if status != 0:
        text = log.read_bytes()[-200000:].decode("utf-8", "replace")
        errors = [line.strip() for line in text.splitlines() if re.search(r"\berror\b", line, re.IGNORECASE)]
        raise BuildFailed(
            "EDK2's build of %s.dsc failed (exit %d)%s; log: %s"
            % (PACKAGE, status, ": " + errors[0] if errors else "", log)
        )
    return workspace, time.monotonic() - started


def volume_problems(volume, packages, names):
    """What the built volume says against the modules' files."""
    try:
        files = fv.parse_flash_image(read_regular_file(str(volume), MAX_VOLUME))
    except (fv.FormatError, InputError) as error:
        return ["%s: %s" % (volume, error)]
    problems = []
    by_name = {}
    for ffs in files:
        if ffs.kind == fv.FILE_TYPE_PAD:
            continue
        by_name.setdefault(ffs.ui_name, []).append(ffs)
    for extra in sorted(set(by_name) - set(names), key=str):
        problems.append("the volume holds a file %r that is none of the modules" % extra)
    for name in names:
        found = by_name.get(name, [])
        module = packages / PACKAGE / name / name
        if len(found) != 1:
            problems.append("the volume holds %d files named %s, not one" % (len(found), name))
            continue
        ffs = found[0]
        depex = ffs.first(fv.SECTION_DXE_DEPEX)
        if ffs.kind != fv.FILE_TYPE_DRIVER:
            problems.append("%s is a file of type 0x%02X, not a DXE driver" % (name, ffs.kind))
        if ffs.image != read_regular_file(str(module.with_suffix(".efi")), MAX_IMAGE):
            problems.append("%s's PE32 is not %s" % (name, module.with_suffix(".efi")))
        if depex is None or depex.payload != read_regular_file(str(module.with_suffix(".depex")), MAX_IMAGE):
            problems.append("%s's DXE_DEPEX is not %s" % (name, module.with_suffix(".depex")))
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--basetools", type=Path, required=True, help="edk2_ovmf.py's --work: source and BaseTools")
    parser.add_argument("--work", type=Path, required=True, help="where the package's workspace is made")
    parser.add_argument("--package", type=Path, required=True, help="the directory that holds SetupSyncPkg")
    parser.add_argument("names", nargs="+", metavar="NAME")
    args = parser.parse_args(argv)
    try:
        for name in args.names:
            if not NAME_PATTERN.fullmatch(name):
                raise InputError("%r is not a module name" % name)
        dsc = args.package / PACKAGE / (PACKAGE + ".dsc")
        if not dsc.is_file():
            raise InputError("%s is not a file (run `make images`)" % dsc)
        args.work.mkdir(parents=True, exist_ok=True)
        tree = edk2_ovmf.basetools(args.basetools.resolve())
    except (InputError, OSError, edk2_ovmf.StepError) as error:
        cli.error_line("edk2_package_check: %s" % str(error).splitlines()[0])
        return 2
    try:
        workspace, seconds = build_package(tree, args.work, args.package)
    except BuildFailed as error:
        cli.error_line("edk2_package_check: %s" % error)
        return 1
    volume = workspace / edk2_ovmf.build_directory(tree, "Build/" + PACKAGE) / "FV" / (FV_NAME + ".Fv")
    problems = volume_problems(volume, args.package, args.names)
    for problem in problems:
        cli.error_line("edk2_package_check: %s" % problem)
    if problems:
        cli.error_line("edk2_package_check: the package's workspace is kept: %s" % workspace)
        return 1
    shutil.rmtree(workspace)
    print(
        "EDK2 built %s.dsc on its own in %.1f s: %s.Fv holds %s with the modules' images and expressions"
        % (PACKAGE, seconds, FV_NAME, ", ".join(args.names))
    )
    return 0


if __name__ == "__main__":
    sys.exit(cli.run("edk2_package_check", main, failure=2))
