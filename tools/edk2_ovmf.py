#!/usr/bin/env python3
"""Builds OVMF from Debian's edk2 source with the drivers' EDK2 binary
modules in its DXE volume, the way a board's firmware takes them.

    edk2_ovmf.py basetools --work DIR
    edk2_ovmf.py ovmf --work DIR --package PKGS_DIR --out OUT.fd

basetools: the edk2 source of the installed ovmf package's version,
fetched by apt-get source and unpacked by dpkg-source with Debian's
patches, and its BaseTools built; both stay in DIR, so a second run
neither fetches nor rebuilds them. ovmf also lists the modules of
PKGS_DIR/SetupSyncPkg in OvmfPkgX64's DSC and FDF (with the DXE_DRIVER
binary rule the FDF lacks), makes the Metronome driver wait for the
variable architectural protocols (as a board whose variable services come
late would do at the source), builds OVMF (X64, 4 MB flash, secure boot
as Debian's patches require) and writes its code image to OUT.fd.

Each step prints its time. On a failure one line names it and the end of
its log, and the exit status is 1.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

from tools import cli
from tools import firmware_volume as fv
from tools.regular_file import write_atomically

DRIVERS = ("SetupSyncDxe", "SetupSyncAltDxe")
DSC = "OvmfPkg/OvmfPkgX64.dsc"
FDF = "OvmfPkg/OvmfPkgX64.fdf"
METRONOME_INF = "MdeModulePkg/Universal/Metronome/Metronome.inf"
METRONOME_DEPEX = "gEfiVariableArchProtocolGuid AND gEfiVariableWriteArchProtocolGuid"
# Architecture, tool chain and target, for OVMF and any platform built here.
TARGET_OPTIONS = ("-a", "X64", "-t", "GCC5", "-b", "RELEASE")
BUILD_OPTIONS = TARGET_OPTIONS + ("-p", DSC, "-D", "FD_SIZE_4MB", "-D", "SECURE_BOOT_ENABLE=TRUE")
CODE_IMAGE = "Build/OvmfX64/RELEASE_GCC5/FV/OVMF_CODE.fd"
DXE_DRIVER_BINARY_RULE = (
    "[Rule.Common.DXE_DRIVER.BINARY]",
    "  FILE DRIVER = $(NAMED_GUID) {",
    "    DXE_DEPEX DXE_DEPEX Optional |.depex",
    "    PE32      PE32                |.efi",
    '    UI        STRING="$(MODULE_NAME)" Optional',
    "  }",
)
# Marks the lines added, so a tree already changed is left as it is.
MARK = "# SetupSync"


class StepError(Exception):
    pass


def logged(command, log, cwd, env=None):
    """command's exit status, its output in log."""
    with open(log, "wb") as out:
        return subprocess.run(
            command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT
        ).returncode


def run(command, log, cwd, env=None):
    status = logged(command, log, cwd, env)
    if status != 0:
        with open(log, "rb") as handle:
            tail = handle.read()[-3000:].decode("utf-8", "replace")
        raise StepError("%s failed (exit %d), see %s; its end:\n%s" % (" ".join(command[:3]), status, log, tail))


def ovmf_version():
    completed = subprocess.run(
        ["dpkg-query", "-W", "-f=${Version}", "ovmf"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True
    )
    if completed.returncode != 0 or not completed.stdout:
        raise StepError("the ovmf package is not installed (tools/install-deps.sh installs it)")
    return completed.stdout


def source_tree(work):
    """Debian's edk2 source of the installed ovmf, unpacked once."""
    version = ovmf_version()
    tree = work / ("edk2-" + version)
    if (tree / "edksetup.sh").is_file():
        return tree
    download = work / "download"
    shutil.rmtree(download, ignore_errors=True)
    download.mkdir(parents=True)
    started = time.monotonic()
    run(["apt-get", "source", "-q", "--download-only", "edk2=" + version], work / "fetch.log", download)
    dsc = next(download.glob("edk2_*.dsc"), None)
    if dsc is None:
        raise StepError("apt-get source edk2=%s gave no .dsc" % version)
    partial = work / ("edk2-" + version + ".partial")
    shutil.rmtree(partial, ignore_errors=True)
    run(["dpkg-source", "-x", dsc.name, str(partial)], work / "unpack.log", download)
    partial.rename(tree)
    shutil.rmtree(download)
    # dpkg-source links the tarballs beside the tree it unpacks.
    for tarball in work.glob("edk2_*.tar.*"):
        tarball.unlink()
    print("edk2: source %s fetched and unpacked in %.0f s" % (version, time.monotonic() - started), flush=True)
    return tree


def edk2_env(tree, packages_path=None):
    env = dict(os.environ, WORKSPACE=str(tree), EDK_TOOLS_PATH=str(tree / "BaseTools"), PYTHON_COMMAND="python3")
    env["PACKAGES_PATH"] = os.pathsep.join([str(tree)] + ([str(packages_path)] if packages_path else []))
    return env


def in_edk2(tree, command):
    """command in a shell that edksetup.sh has set up."""
    # edksetup.sh reads the positional parameters as its own options.
    script = 'command=("$@"); set --; . ./edksetup.sh >/dev/null && exec "${command[@]}"'
    return ["bash", "-c", script, "edk2"] + list(command)


def basetools(work):
    tree = source_tree(work)
    if (tree / "BaseTools" / "Source" / "C" / "bin" / "GenFfs").is_file():
        return tree
    started = time.monotonic()
    run(
        in_edk2(tree, ["make", "-C", "BaseTools", "-j%d" % (os.cpu_count() or 1)]),
        work / "basetools.log",
        tree,
        edk2_env(tree),
    )
    print("edk2: BaseTools built in %.0f s" % (time.monotonic() - started), flush=True)
    return tree


def edit_text(path, edit):
    """Applies edit to a CRLF or LF text file's lines, once."""
    data = path.read_bytes().decode("utf-8")
    newline = "\r\n" if "\r\n" in data else "\n"
    lines = data.split(newline)
    if any(line.strip() == MARK for line in lines):
        return
    changed = edit(lines)
    path.write_bytes(newline.join(changed).encode("utf-8"))


def after_line(lines, wanted, added, where):
    for index, line in enumerate(lines):
        if line.strip().split() == wanted.split():
            return lines[: index + 1] + [MARK] + list(added) + lines[index + 1 :]
    raise StepError("%s: no line %r to add the drivers after" % (where, wanted))


def list_modules(tree):
    infs = ["SetupSyncPkg/%s/%s.inf" % (name, name) for name in DRIVERS]
    edit_text(tree / DSC, lambda lines: after_line(lines, METRONOME_INF, ["  " + inf for inf in infs], DSC))

    def fdf(lines):
        lines = after_line(lines, "INF " + METRONOME_INF, ["INF RuleOverride=BINARY " + inf for inf in infs], FDF)
        if not any(line.strip() == DXE_DRIVER_BINARY_RULE[0] for line in lines):
            rule = next((i for i, line in enumerate(lines) if line.strip() == "[Rule.Common.DXE_DRIVER]"), None)
            if rule is None:
                raise StepError("%s: no [Rule.Common.DXE_DRIVER] to add the binary rule beside" % FDF)
            lines = lines[:rule] + list(DXE_DRIVER_BINARY_RULE) + [""] + lines[rule:]
        return lines

    edit_text(tree / FDF, fdf)

    def metronome(lines):
        start = next((i for i, line in enumerate(lines) if line.strip() == "[Depex]"), None)
        if start is None or lines[start + 1].strip() != "TRUE":
            raise StepError("%s: its [Depex] is not TRUE as expected" % METRONOME_INF)
        return lines[:start] + [MARK, "[Depex]", "  " + METRONOME_DEPEX] + lines[start + 2 :]

    edit_text(tree / METRONOME_INF, metronome)


def ovmf(work, packages, out):
    tree = basetools(work)
    for name in DRIVERS:
        inf = packages / "SetupSyncPkg" / name / (name + ".inf")
        if not inf.is_file():
            raise StepError("missing %s (run `make images`)" % inf)
    list_modules(tree)
    started = time.monotonic()
    jobs = str(os.cpu_count() or 1)
    run(
        in_edk2(tree, ["build", "-n", jobs] + list(BUILD_OPTIONS)),
        work / "ovmf.log",
        tree,
        edk2_env(tree, packages.resolve()),
    )
    print("edk2: OVMF built in %.0f s" % (time.monotonic() - started), flush=True)
    image = (tree / CODE_IMAGE).read_bytes()
    carried_as_given(image, packages)
    out.parent.mkdir(parents=True, exist_ok=True)
    write_atomically(str(out), image)
    print("edk2: %s, %d bytes" % (out, len(image)))


def carried_as_given(image, packages):
    """Each module's image and dependency expression in the built flash, so
    that a rebuild EDK2 took for up to date cannot pass for a new one."""
    try:
        files = {ffs.ui_name: ffs for ffs in fv.parse_flash_image(image)}
    except fv.FormatError as error:
        raise StepError("%s: %s" % (CODE_IMAGE, error))
    for name in DRIVERS:
        ffs = files.get(name)
        depex = ffs.first(fv.SECTION_DXE_DEPEX) if ffs else None
        module = packages / "SetupSyncPkg" / name / name
        if (
            ffs is None
            or depex is None
            or ffs.image != module.with_suffix(".efi").read_bytes()
            or depex.payload != module.with_suffix(".depex").read_bytes()
        ):
            raise StepError("%s: %s is not there with the image and expression of %s" % (CODE_IMAGE, name, module))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("step", choices=("basetools", "ovmf"))
    parser.add_argument("--work", type=Path, required=True, help="where the source and its builds are kept")
    parser.add_argument("--package", type=Path, help="the directory that holds SetupSyncPkg")
    parser.add_argument("--out", type=Path, help="the OVMF code image to write")
    args = parser.parse_args(argv)
    if args.step == "ovmf" and (args.package is None or args.out is None):
        parser.error("ovmf needs --package and --out")
    args.work.mkdir(parents=True, exist_ok=True)
    try:
        if args.step == "basetools":
            basetools(args.work.resolve())
        else:
            ovmf(args.work.resolve(), args.package, args.out)
    except (StepError, OSError) as error:
        cli.error_line("edk2_ovmf: %s" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(cli.run("edk2_ovmf", main, failure=1))
