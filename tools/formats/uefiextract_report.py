"""UEFIExtract (Debian's uefitool-cli), a reader of firmware images that
shares no code with this project's: its report as rows of the image's
tree, and what it tells of single files or their sections."""
import os
import shutil
import subprocess
import tempfile

UEFIEXTRACT = "UEFIExtract"
IMAGE_NAME = "image.fd"


class Row:
    """One line of a UEFIExtract report: an element of the image's tree."""

    def __init__(self, line):
        parts = [part.strip() for part in line.split("|")]
        self.kind, self.subtype, self.base, self.size, self.crc = parts[:5]
        label = "|".join(line.split("|")[5:]).strip()
        self.depth = len(label) - len(label.lstrip("-"))
        self.name = label.lstrip("-").strip()
        self.line = line.rstrip()

    @property
    def key(self):
        return (self.kind, self.subtype, self.depth, self.name)

    @property
    def values(self):
        return (self.base, self.size, self.crc)


def subtree(rows, index):
    """Indices of the rows under rows[index]."""
    end = index + 1
    while end < len(rows) and rows[end].depth > rows[index].depth:
        end += 1
    return range(index + 1, end)


def run(arguments, directory):
    done = subprocess.run([UEFIEXTRACT] + arguments, cwd=directory, capture_output=True, text=True)
    return done.returncode, [line for line in (done.stdout + done.stderr).splitlines() if line.strip()]


def in_copy(data, work, call):
    """call(directory) with the image's bytes as IMAGE_NAME there; the
    directory goes when it returns."""
    directory = tempfile.mkdtemp(dir=work)
    try:
        with open(os.path.join(directory, IMAGE_NAME), "wb") as handle:
            handle.write(data)
        return call(directory)
    finally:
        shutil.rmtree(directory)


def report(data, work):
    """(messages, rows) of UEFIExtract's report on the image's bytes."""

    def read(directory):
        status, messages = run([IMAGE_NAME, "report"], directory)
        if status:
            messages.append("UEFIExtract exit status %d" % status)
        with open(os.path.join(directory, IMAGE_NAME + ".report.txt")) as handle:
            lines = handle.read().splitlines()
        return messages, [Row(line) for line in lines[1:] if line.strip()]

    return in_copy(data, work, read)


def info_fields(text):
    """An info.txt as {field: value}; a field given on the lines under it
    (a parsed dependency expression) has them as its value, one a line."""
    fields = {}
    field = None
    for line in text.splitlines():
        if ": " in line or line.endswith(":"):
            field, _, value = line.partition(":")
            fields[field] = value.strip()
        elif field is not None and line.strip():
            fields[field] = (fields[field] + "\n" + line.strip()).lstrip("\n")
    return fields


def file_info(data, guids, work, section=None):
    """UEFIExtract's information on each file GUID found in the image, or
    with section (a section type) on its first section of that type:
    {guid: {field: value}}."""

    def read(directory):
        arguments = [IMAGE_NAME] + [str(guid).upper() for guid in guids]
        arguments += ["-o"] + ["file%d" % index for index in range(len(guids))]
        arguments += ["-m"] + ["info"] * len(guids)
        if section is not None:
            arguments += ["-t"] + ["%02X" % section] * len(guids)
        run(arguments, directory)
        found = {}
        for index, guid in enumerate(guids):
            path = os.path.join(directory, "file%d" % index, "info.txt")
            if os.path.exists(path):
                with open(path) as handle:
                    found[guid] = info_fields(handle.read())
        return found

    return in_copy(data, work, read)
