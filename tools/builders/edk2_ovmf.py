"""Builds OVMF from Debian's edk2 source with the drivers' EDK2 binary
modules in its DXE volume, the way a board's firmware takes them.

    python3 -m tools.builders.edk2_ovmf basetools --work DIR
    python3 -m tools.builders.edk2_ovmf ovmf --work DIR --package PKGS_DIR --out OUT.fd [--platform x64|ia32x64]

basetools: the edk2 source of the installed ovmf package's version,
fetched by apt-get source and unpacked by dpkg-source with Debian's
patches, and its BaseTools built; both stay in DIR, so a second run
neither fetches nor rebuilds them. ovmf also lists the modules of
PKGS_DIR/SetupSyncPkg in the platform's DSC and FDF (with the DXE_DRIVER
binary rule the FDF lacks), makes the Metronome driver wait for the
variable architectural protocols (as a board whose variable services come
late would do at the source), builds OVMF (4 MB flash, secure boot as
Debian's patches require) and writes its code image to OUT.fd. The
platform is OvmfPkgX64 (x64, the default) or OvmfPkgIa32X64 (ia32x64: PEI
in IA32, DXE in X64, the modules under [Components.X64]). The GCC tool
chain tag is the one the source's tools_def offers: GCC where it has it
(current EDK2), else GCC5 (2022.11).

Each step prints its time. On a failure one line names it and the end of
its log, and the exit status is 1.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.builders.edk2_ovmf")

import argparse
import os
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from tools import cli
from tools.formats import firmware_volume as fv
from tools.regular_file import write_atomically

DRIVERS = ("SetupSyncDxe", "SetupSyncAltDxe")
METRONOME_INF = "MdeModulePkg/Universal/Metronome/Metronome.inf"
METRONOME_DEPEX = "gEfiVariableArchProtocolGuid AND gEfiVariableWriteArchProtocolGuid"
TARGET = "RELEASE"
# Preferred first: EDK2 renamed GCC5 to GCC and then dropped GCC5.
TOOL_CHAIN_TAGS = ("GCC", "GCC5")
TOOLS_DEF = ("Conf/tools_def.txt", "BaseTools/Conf/tools_def.template")
OVMF_DEFINES = ("-D", "FD_SIZE_4MB", "-D", "SECURE_BOOT_ENABLE=TRUE")


@dataclass(frozen=True)
class Platform:
    name: str
    dsc: str
    fdf: str
    archs: tuple
    output: str  # the DSC's OUTPUT_DIRECTORY
    # Where the modules go: DXE runs in X64, and a binary module is built
    # for one architecture only.
    components: tuple


PLATFORMS = {
    "x64": Platform(
        "x64", "OvmfPkg/OvmfPkgX64.dsc", "OvmfPkg/OvmfPkgX64.fdf", ("X64",), "Build/OvmfX64", ("[Components]",)
    ),
    "ia32x64": Platform(
        "ia32x64",
        "OvmfPkg/OvmfPkgIa32X64.dsc",
        "OvmfPkg/OvmfPkgIa32X64.fdf",
        ("IA32", "X64"),
        "Build/Ovmf3264",
        ("[Components.X64]",),
    ),
}
X64 = PLATFORMS["x64"]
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


def tool_chain_tags(text):
    """The tool chain tags a tools_def text defines tools for, from its
    TARGET_TAG_ARCH_COMMAND_ATTRIBUTE lines."""
    tags = set()
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#") or line.split()[0] == "DEFINE" or "=" not in line:
            continue
        fields = line.split("=", 1)[0].strip().split("_")
        if len(fields) == 5 and fields[1] != "*":
            tags.add(fields[1])
    return tags


def choose_tool_chain(text, where):
    tags = tool_chain_tags(text)
    for tag in TOOL_CHAIN_TAGS:
        if tag in tags:
            return tag
    raise StepError("%s offers none of the tool chains %s" % (where, ", ".join(TOOL_CHAIN_TAGS)))


def tool_chain(tree):
    """The tag of the tools_def that build reads (edksetup.sh copies the
    template to Conf when Conf has none)."""
    for name in TOOLS_DEF:
        path = tree / name
        if path.is_file():
            return choose_tool_chain(path.read_text(encoding="utf-8", errors="replace"), path)
    raise StepError("%s: no %s" % (tree, " or ".join(TOOLS_DEF)))


def target_options(tree, archs=("X64",)):
    """Architectures, tool chain and target, for OVMF and any platform built here."""
    options = []
    for arch in archs:
        options += ["-a", arch]
    return tuple(options) + ("-t", tool_chain(tree), "-b", TARGET)


def build_directory(tree, output):
    """Where build puts a platform's output: OUTPUT_DIRECTORY/TARGET_TAG."""
    return "%s/%s_%s" % (output, TARGET, tool_chain(tree))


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
        in_edk2(tree, ["make", "-C", "BaseTools", "-j%d" % len(os.sched_getaffinity(0))]),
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


def section_of(lines, index):
    """The [section] header that the line at index lies under."""
    for line in reversed(lines[:index]):
        if line.strip().startswith("["):
            return line.split("#")[0].strip()
    return None


def components_after_metronome(lines, infs, platform):
    at = next((i for i, line in enumerate(lines) if line.strip().split() == [METRONOME_INF]), None)
    if at is not None and section_of(lines, at) not in platform.components:
        raise StepError(
            "%s: the Metronome driver is under %s, not %s"
            % (platform.dsc, section_of(lines, at), platform.components[0])
        )
    return after_line(lines, METRONOME_INF, ["  " + inf for inf in infs], platform.dsc)


def list_modules(tree, platform=X64):
    infs = ["SetupSyncPkg/%s/%s.inf" % (name, name) for name in DRIVERS]
    edit_text(tree / platform.dsc, lambda lines: components_after_metronome(lines, infs, platform))

    def fdf(lines):
        lines = after_line(
            lines, "INF " + METRONOME_INF, ["INF RuleOverride=BINARY " + inf for inf in infs], platform.fdf
        )
        if not any(line.strip() == DXE_DRIVER_BINARY_RULE[0] for line in lines):
            rule = next((i for i, line in enumerate(lines) if line.strip() == "[Rule.Common.DXE_DRIVER]"), None)
            if rule is None:
                raise StepError("%s: no [Rule.Common.DXE_DRIVER] to add the binary rule beside" % platform.fdf)
            lines = lines[:rule] + list(DXE_DRIVER_BINARY_RULE) + [""] + lines[rule:]
        return lines

    edit_text(tree / platform.fdf, fdf)

    def metronome(lines):
        start = next((i for i, line in enumerate(lines) if line.strip() == "[Depex]"), None)
        if start is None or lines[start + 1].strip() != "TRUE":
            raise StepError("%s: its [Depex] is not TRUE as expected" % METRONOME_INF)
        return lines[:start] + [MARK, "[Depex]", "  " + METRONOME_DEPEX] + lines[start + 2 :]

    edit_text(tree / METRONOME_INF, metronome)


def ovmf(work, packages, out, platform=X64):
    tree = basetools(work)
    for name in DRIVERS:
        inf = packages / "SetupSyncPkg" / name / (name + ".inf")
        if not inf.is_file():
            raise StepError("missing %s (run `make images`)" % inf)
    list_modules(tree, platform)
    started = time.monotonic()
    jobs = str(len(os.sched_getaffinity(0)))
    options = target_options(tree, platform.archs) + ("-p", platform.dsc) + OVMF_DEFINES
    run(
        in_edk2(tree, ["build", "-n", jobs] + list(options)),
        work / ("ovmf.log" if platform is X64 else "ovmf-%s.log" % platform.name),
        tree,
        edk2_env(tree, packages.resolve()),
    )
    print("edk2: OVMF (%s) built in %.0f s" % (platform.name, time.monotonic() - started), flush=True)
    code_image = build_directory(tree, platform.output) + "/FV/OVMF_CODE.fd"
    image = (tree / code_image).read_bytes()
    carried_as_given(image, packages, code_image)
    out.parent.mkdir(parents=True, exist_ok=True)
    write_atomically(str(out), image)
    print("edk2: %s, %d bytes" % (out, len(image)))


def carried_as_given(image, packages, code_image):
    """Each module's image and dependency expression in the built flash, so
    that a rebuild EDK2 took for up to date cannot pass for a new one."""
    try:
        files = {ffs.ui_name: ffs for ffs in fv.parse_flash_image(image)}
    except fv.FormatError as error:
        raise StepError("%s: %s" % (code_image, error))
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
            raise StepError("%s: %s is not there with the image and expression of %s" % (code_image, name, module))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("step", choices=("basetools", "ovmf"))
    parser.add_argument("--work", type=Path, required=True, help="where the source and its builds are kept")
    parser.add_argument("--package", type=Path, help="the directory that holds SetupSyncPkg")
    parser.add_argument("--out", type=Path, help="the OVMF code image to write")
    parser.add_argument("--platform", choices=sorted(PLATFORMS), default=X64.name, help="OVMF's DSC and FDF to build")
    args = parser.parse_args(argv)
    if args.step == "ovmf" and (args.package is None or args.out is None):
        parser.error("ovmf needs --package and --out")
    args.work.mkdir(parents=True, exist_ok=True)
    try:
        if args.step == "basetools":
            basetools(args.work.resolve())
        else:
            ovmf(args.work.resolve(), args.package, args.out, PLATFORMS[args.platform])
    except (StepError, OSError) as error:
        cli.error_line("edk2_ovmf: %s" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(cli.run("edk2_ovmf", main, failure=1))
