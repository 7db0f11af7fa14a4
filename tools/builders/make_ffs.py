"""Packages a DXE driver image as a firmware file for a board's firmware
volume: an FFS file of type DRIVER holding, in this order, a DXE_DEPEX
section, the PE32 section (the image as it is) and a USER_INTERFACE
section with the driver's name. Summed header and data, state of a
completely written file in a volume whose erased bytes are 0xFF.

    python3 -m tools.builders.make_ffs --guid GUID --name NAME --pe32 IMAGE.efi --before GUID
        --out FILE.ffs [--depex-out FILE.depex]

The dependency expression is BEFORE the given file: the DXE core runs the
driver's entry just before it dispatches that file. --depex-true instead
of --before gives an expression of TRUE. --depex-out also writes the
expression's bytes alone, the section's payload, as an EDK2 binary
module's .depex takes them. Outputs are written whole or not at all.

The image must be a regular file of at most 16 MiB that a DXE core can
load: PE/COFF headers, section table and section data inside the file,
SizeOfImage covering every section and at most 256 MiB, an EFI
boot-service or runtime driver for x86-64 with code in it. A symbolic
link is followed; what it leads to must be a regular file. On any fault
one line goes to stderr, the exit status is 1 and no file is left at
--out or --depex-out (an older one is removed); an output that is also
the input or the other output (through links too), or that is there and
not a regular file or link, is refused and left alone.
"""

if not __package__:
    raise SystemExit("run it from the source root as: python3 -m tools.builders.make_ffs")

import argparse
import sys

from tools import cli
from tools.formats import firmware_volume as fv
from tools.formats import pe_image as pe
from tools.regular_file import read_regular_file, refuse_outputs_among_inputs, remove_stale, write_atomically


# Drivers are tens of KiB; a firmware volume holds a few MiB in all.
MAX_IMAGE = 16 * 1024 * 1024


class PackageError(Exception):
    pass


def dependency_expression(before=None):
    """The expression's operations: BEFORE the given file, or TRUE for None."""
    depex = [(fv.DEPEX_TRUE, None)] if before is None else [(fv.DEPEX_BEFORE, before)]
    return depex + [(fv.DEPEX_END, None)]


def driver_sections(image, name, depex):
    return [
        fv.make_section(fv.SECTION_DXE_DEPEX, fv.encode_depex(depex)),
        fv.make_section(fv.SECTION_PE32, image),
        fv.make_section(fv.SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le")),
    ]


def package(guid, name, image, depex):
    """The file's bytes; PackageError when the image is not a driver image."""
    try:
        problem = pe.PeImage(image, name).loader_problem(pe.MACHINE_AMD64)
    except pe.FormatError as error:
        raise PackageError("not a PE32 image: %s" % error)
    if problem:
        raise PackageError("not a loadable driver image: %s" % problem)
    if not name or "\0" in name:
        raise PackageError("the driver's name must be a non-empty string")
    try:
        name.encode("utf-16-le")
    except UnicodeEncodeError:
        raise PackageError("the driver's name %s is not text that UTF-16 can hold" % name)
    problem = fv.depex_problem(depex)
    if problem:
        raise PackageError(problem)
    try:
        return fv.make_file(guid, fv.FILE_TYPE_DRIVER, fv.join_sections(driver_sections(image, name, depex)))
    except fv.FormatError as error:
        raise PackageError(str(error))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--guid", required=True, help="the file's name GUID")
    parser.add_argument("--name", required=True, help="the driver's name, for the USER_INTERFACE section")
    parser.add_argument("--pe32", required=True, help="the driver's PE32+ image")
    order = parser.add_mutually_exclusive_group(required=True)
    order.add_argument("--before", help="GUID of the file the driver must run before")
    order.add_argument("--depex-true", action="store_true", help="no dependency: an expression of TRUE")
    parser.add_argument("--out", required=True)
    parser.add_argument("--depex-out", help="also write the dependency expression's bytes here")
    args = parser.parse_args(argv)
    try:
        refuse_outputs_among_inputs([args.out, args.depex_out], [args.pe32])
        remove_stale(args.out)
        if args.depex_out is not None:
            remove_stale(args.depex_out)
        guid = fv.parse_guid(args.guid)
        depex = dependency_expression(None if args.before is None else fv.parse_guid(args.before))
        image = read_regular_file(args.pe32, MAX_IMAGE)
        try:
            data = package(guid, args.name, image, depex)
        except PackageError as error:
            raise PackageError("%s: %s" % (args.pe32, error))
        write_atomically(args.out, data)
        if args.depex_out is not None:
            write_atomically(args.depex_out, fv.encode_depex(depex))
    except (ValueError, OSError, PackageError) as error:
        cli.error_line("make_ffs: %s" % error)
        return 1
    except Exception as error:  # noqa: BLE001 - whatever the input provokes, one line
        cli.error_line("make_ffs: %s: unreadable (%s: %s)" % (args.pe32, type(error).__name__, error))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(cli.run("make_ffs", main, failure=1))
