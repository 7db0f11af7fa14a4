#!/usr/bin/env python3
"""Packages a DXE driver image as a firmware file for a board's firmware
volume: an FFS file of type DRIVER holding, in this order, a DXE_DEPEX
section, the PE32 section (the image as it is) and a USER_INTERFACE
section with the driver's name. Summed header and data, state of a
completely written file in a volume whose erased bytes are 0xFF.

    make_ffs.py --guid GUID --name NAME --pe32 IMAGE.efi --before GUID --out FILE.ffs [--depex-out FILE.depex]

The dependency expression is BEFORE the given file: the DXE core runs the
driver's entry just before it dispatches that file. --depex-true instead
of --before gives an expression of TRUE. --depex-out also writes the
expression's bytes alone, the section's payload, as an EDK2 binary
module's .depex takes them. Outputs are written whole or not at all.
"""
import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import firmware_volume as fv  # noqa: E402
import pe_image as pe  # noqa: E402


class PackageError(Exception):
    pass


def dependency_expression(before=None):
    """The expression's bytes: BEFORE the given file, or TRUE for None."""
    depex = [(fv.DEPEX_TRUE, None)] if before is None else [(fv.DEPEX_BEFORE, before)]
    return fv.encode_depex(depex + [(fv.DEPEX_END, None)])


def driver_sections(image, name, depex):
    return [fv.make_section(fv.SECTION_DXE_DEPEX, depex),
            fv.make_section(fv.SECTION_PE32, image),
            fv.make_section(fv.SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le"))]


def package(guid, name, image, depex):
    """The file's bytes; PackageError when the image is not a driver image."""
    try:
        pe.PeImage(image, name)
    except (pe.FormatError, IndexError, ValueError) as error:  # struct errors are ValueErrors
        raise PackageError("not a PE32 image: %s" % error)
    if not name or "\0" in name:
        raise PackageError("the driver's name must be a non-empty string")
    try:
        return fv.make_file(guid, fv.FILE_TYPE_DRIVER, fv.join_sections(driver_sections(image, name, depex)))
    except fv.FormatError as error:
        raise PackageError(str(error))


def write_atomically(path, data):
    directory = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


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
        guid = fv.parse_guid(args.guid)
        depex = dependency_expression(None if args.before is None else fv.parse_guid(args.before))
        with open(args.pe32, "rb") as handle:
            image = handle.read()
        try:
            data = package(guid, args.name, image, depex)
        except PackageError as error:
            raise PackageError("%s: %s" % (args.pe32, error))
        write_atomically(args.out, data)
        if args.depex_out is not None:
            write_atomically(args.depex_out, depex)
    except (ValueError, OSError, PackageError) as error:
        print("make_ffs: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
