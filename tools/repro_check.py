#!/usr/bin/env python3
"""Builds the firmware images and their firmware files twice more, from
scratch, in two other build directories, a few seconds and a different
SOURCE_DATE_EPOCH apart, and requires every copy of each image (TARGET.efi)
and file (TARGET.ffs, from target TARGETFfs) to be bit-identical to the
others.

    repro_check.py IMAGE_DIR TARGET...
"""
import filecmp
import os
import shutil
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLCHAIN = os.path.join(REPO, "cmake", "uefi-toolchain.cmake")


def build(build_dir, targets, epoch):
    shutil.rmtree(build_dir, ignore_errors=True)
    environment = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja", "--toolchain", TOOLCHAIN,
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, env=environment, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target"] + targets, check=True,
                   env=environment, stdout=subprocess.DEVNULL)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    reference, targets = argv[0], argv[1:]
    copies = [reference]
    for index, epoch in ((1, 1000000000), (2, 2000000000)):
        # A later wall clock for the second build: a header that took the
        # time of the build would change by at least a second.
        time.sleep(2)
        build_dir = os.path.join(REPO, "build", "repro-%d" % index)
        build(build_dir, targets + [target + "Ffs" for target in targets], epoch)
        copies.append(build_dir)
    failures = []
    for name in [target + suffix for target in targets for suffix in (".efi", ".ffs")]:
        first = os.path.join(copies[0], name)
        differing = [other for other in copies[1:]
                     if not filecmp.cmp(first, os.path.join(other, name), shallow=False)]
        for other in differing:
            failures.append("not reproducible: %s differs between %s and %s" % (name, copies[0], other))
        if not differing:
            print("reproducible: %s identical from %s" % (name, ", ".join(os.path.relpath(c, REPO) for c in copies)))
    for line in failures:
        print(line, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
