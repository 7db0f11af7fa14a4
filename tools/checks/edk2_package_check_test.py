"""Shows that edk2_package_check.py can fail. Each case spoils one thing in
a copy of the package and the check must end in status 1 with a line that
names it: EDK2's build refuses a broken .dec, .dsc or .fdf; a volume that
does not hold the modules' files is reported from the package built once.
Bad inputs are refused with status 2 and one line.

    python3 -m tools.checks.edk2_package_check_test --basetools DIR --package PKGS_DIR NAME...
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.checks.edk2_package_check_test")

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from tools import cli
from tools.builders import edk2_ovmf
from tools.checks import edk2_package_check as check

PACKAGE = check.PACKAGE


def edit(name, old, new):
    def spoil(package):
        path = package / name
        text = path.read_text(encoding="utf-8")
        if old not in text:
            raise AssertionError("%r not in %s" % (old, path))
        path.write_text(text.replace(old, new, 1), encoding="utf-8")

    return spoil


def remove(name):
    return lambda package: (package / name).unlink()


def flip_last(name):
    def spoil(package):
        path = package / name
        data = path.read_bytes()
        path.write_bytes(data[:-1] + bytes([data[-1] ^ 0x01]))

    return spoil


# (title, spoil of the package copy, text the failure line holds)
BUILD_CASES = [
    ("a .dec GUID not in C form", edit(PACKAGE + ".dec", "{ 0xEC87D643,", "{ 0xEC87D643"), "Invalid GUID"),
    ("no .dec for the INFs' [Packages]", remove(PACKAGE + ".dec"), "not found"),
    ("a .dsc naming a module not there", edit(PACKAGE + ".dsc", "SetupSyncAltDxe.inf", "SetupSyncOther.inf"), "failed"),
    ("a .fdf without the binary rule", edit(PACKAGE + ".fdf", "DXE_DRIVER.BINARY]", "DXE_DRIVER]"), "failed"),
]


def copy_package(source, work, title):
    target = work / title.replace(" ", "-").replace(".", "") / PACKAGE
    shutil.copytree(source / PACKAGE, target)
    return target


def run_check(args, work, package, names=None):
    command = cli.module_command("tools.checks.edk2_package_check", "--basetools", args.basetools)
    command += ["--work", str(work / "check"), "--package", str(package)] + (names or args.names)
    # A guard against a build that hangs, not a measure of speed.
    return subprocess.run(command, capture_output=True, text=True, timeout=600, env=cli.module_environment())


def build_failures(args, work):
    failures = []
    done = run_check(args, work, args.package)
    if done.returncode != 0:
        return ["the untouched package fails: status %d, %s" % (done.returncode, done.stderr.strip())]
    print("untouched: %s" % done.stdout.strip())
    for title, spoil, message in BUILD_CASES:
        copy = copy_package(args.package, work, title)
        spoil(copy)
        done = run_check(args, work, copy.parent)
        if done.returncode != 1 or message not in done.stderr or "Traceback" in done.stderr:
            failures.append("%s: status %d, stderr %r" % (title, done.returncode, done.stderr))
        else:
            print("%s: %s" % (title, done.stderr.splitlines()[0]))
    return failures


def volume_failures(args, work, tree):
    """The volume of the untouched package against spoiled module files."""
    first, *rest = args.names
    workspace, _ = check.build_package(tree, work, args.package)
    volume = workspace / edk2_ovmf.build_directory(tree, "Build/" + PACKAGE) / "FV" / (check.FV_NAME + ".Fv")
    if check.volume_problems(volume, args.package, args.names):
        return ["the untouched volume: %s" % check.volume_problems(volume, args.package, args.names)]
    cases = [
        ("an image changed", flip_last("%s/%s.efi" % (first, first)), args.names, "PE32 is not"),
        ("an expression changed", flip_last("%s/%s.depex" % (first, first)), args.names, "DXE_DEPEX is not"),
        ("a module the volume lacks", None, args.names + ["SetupSyncOther"], "0 files named SetupSyncOther"),
        ("a file that is no module", None, rest, "none of the modules"),
    ]
    failures = []
    for title, spoil, names, message in cases:
        copy = copy_package(args.package, work, "volume " + title)
        if spoil:
            spoil(copy)
        problems = check.volume_problems(volume, copy.parent, names)
        if len(problems) != 1 or message not in problems[0]:
            failures.append("%s: expected one problem with %r, got %s" % (title, message, problems or "none"))
        else:
            print("%s: %s" % (title, problems[0]))
    return failures


def refusal_failures(args, work):
    empty = work / "empty"
    empty.mkdir()
    cases = [
        ("a name that is a path", args.package, ["../" + args.names[0]], "not a module name"),
        ("no package", empty, args.names, "is not a file"),
    ]
    failures = []
    for title, package, names, message in cases:
        done = run_check(args, work, package, names)
        lines = done.stderr.splitlines()
        if done.returncode != 2 or len(lines) != 1 or message not in done.stderr:
            failures.append("given %s: status %d, stderr %r" % (title, done.returncode, done.stderr))
        else:
            print("refuses %s: %s" % (title, lines[0]))
    return failures


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--basetools", type=Path, required=True)
    parser.add_argument("--package", type=Path, required=True)
    parser.add_argument("names", nargs="+", metavar="NAME")
    args = parser.parse_args(argv)
    try:
        tree = edk2_ovmf.basetools(args.basetools.resolve())
        with tempfile.TemporaryDirectory() as temporary:
            work = Path(temporary)
            failures = build_failures(args, work)
            failures += volume_failures(args, work, tree)
            failures += refusal_failures(args, work)
    except (check.BuildFailed, edk2_ovmf.StepError, OSError) as error:
        print("edk2_package_check_test: %s" % str(error).splitlines()[0], file=sys.stderr)
        return 2
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
