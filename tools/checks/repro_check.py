"""Builds the firmware images and their firmware files twice more, from
scratch, in two other build directories, a few seconds and a different
SOURCE_DATE_EPOCH apart, and requires every copy of each image (TARGET.efi)
and file (TARGET.ffs and TARGET.depex, from target TARGETFfs) and of each
EDK2 binary module (TARGET/TARGET.inf, .efi and .depex in the build's
SETUPSYNC_EDK2_PACKAGE_DIR, from target TARGETEdk2) to be bit-identical
to the others.

    python3 -m tools.checks.repro_check IMAGE_DIR TARGET...

IMAGE_DIR's CMakeCache.txt is read before anything is built; it and every
output compared must be a regular file (a link is followed, a FIFO or
device at its end refused), of at most 1 MiB and 64 MiB. Exit status 1
names each output that differs or cannot be read; 2, with one line, when
IMAGE_DIR's cache cannot be read.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.checks.repro_check")

import os
import shutil
import subprocess
import sys
import time

from tools import cli
from tools.regular_file import InputError, read_regular_file, read_text

REPO = cli.SOURCE_ROOT
TOOLCHAIN = os.path.join(REPO, "cmake", "uefi-toolchain.cmake")
# Images, driver files and modules are KiB.
MAX_OUTPUT = 64 * 1024 * 1024


def build(build_dir, targets, epoch):
    shutil.rmtree(build_dir, ignore_errors=True)
    environment = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    subprocess.run(
        ["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja", "--toolchain", TOOLCHAIN, "-DCMAKE_BUILD_TYPE=Release"],
        check=True,
        env=environment,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        ["cmake", "--build", build_dir, "-j2", "--target"] + targets,
        check=True,
        env=environment,
        stdout=subprocess.DEVNULL,
    )


def package_dir(build_dir):
    """The build's EDK2 package directory, as its cache records it."""
    for line in read_text(os.path.join(build_dir, "CMakeCache.txt")).splitlines():
        if line.startswith("SETUPSYNC_EDK2_PACKAGE_DIR:"):
            return line.split("=", 1)[1]
    raise SystemExit("repro_check: %s has no SETUPSYNC_EDK2_PACKAGE_DIR" % build_dir)


def outputs(build_dir, targets):
    """(name shown, path) of every output compared."""
    found = [
        (name, os.path.join(build_dir, name))
        for name in [target + suffix for target in targets for suffix in (".efi", ".ffs", ".depex")]
    ]
    package = package_dir(build_dir)
    for target in targets:
        for suffix in (".inf", ".efi", ".depex"):
            name = os.path.join(target, target + suffix)
            found.append((name, os.path.join(package, name)))
    return found


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    reference, targets = argv[0], argv[1:]
    try:
        per_copy = [outputs(reference, targets)]
    except InputError as error:
        cli.error_line("repro_check: %s" % error)
        return 2
    copies = [reference]
    for index, epoch in ((1, 1000000000), (2, 2000000000)):
        # A later wall clock for the second build: a header that took the
        # time of the build would change by at least a second.
        time.sleep(2)
        build_dir = os.path.join(REPO, "build", "repro-%d" % index)
        build(build_dir, targets + [target + suffix for target in targets for suffix in ("Ffs", "Edk2")], epoch)
        copies.append(build_dir)
    failures = []
    per_copy += [outputs(copy, targets) for copy in copies[1:]]
    for index, (name, _) in enumerate(per_copy[0]):
        try:
            contents = [read_regular_file(paths[index][1], MAX_OUTPUT) for paths in per_copy]
        except InputError as error:
            failures.append("not compared: %s" % error)
            continue
        differing = [other for other, data in zip(copies[1:], contents[1:]) if data != contents[0]]
        for other in differing:
            failures.append("not reproducible: %s differs between %s and %s" % (name, copies[0], other))
        if not differing:
            roots = [os.path.relpath(paths[index][1], REPO)[: -len(name)].rstrip("/") for paths in per_copy]
            print("reproducible: %s identical from %s" % (name, ", ".join(roots)))
    for line in failures:
        cli.error_line(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(cli.run("repro_check", main, failure=2))
