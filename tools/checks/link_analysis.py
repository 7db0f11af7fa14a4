"""What the linker knows about an image and the image checks need: the
link map, the native objects that went in (after link-time optimisation)
and the disassembly of the code.

The image is linked a second time from its own build directory with the
very command the build used, writing the map and the optimised object on
the side; the relink must give the same bytes, so everything read here
describes the image that was built.
"""
import os
import re
import shlex
import shutil
import subprocess

from tools.builders import compact_pe
from tools.formats import pe_image
from tools.regular_file import read_regular_file, write_atomically


class LinkError(Exception):
    pass


def link_command(build_dir, target):
    """The build's own link command of target, as an argument list."""
    try:
        commands = subprocess.run(
            ["ninja", "-C", build_dir, "-t", "commands", target], check=True, capture_output=True, text=True
        ).stdout
    except subprocess.CalledProcessError as error:
        raise LinkError("no build command for %s in %s: %s" % (target, build_dir, error.stderr.strip()))
    line = commands.strip().splitlines()[-1]
    for part in line.split("&&"):
        words = shlex.split(part)
        if words and os.path.basename(words[0]) == "lld-link":
            return words
    raise LinkError("the last command for %s is not an lld-link call" % target)


def relink(image_path, work_dir):
    """Links image_path again into work_dir with a map and the optimised
    object kept. Returns (relinked image path, map path, native objects)."""
    build_dir = os.path.dirname(os.path.abspath(image_path))
    target = os.path.basename(image_path)
    words = link_command(build_dir, target)
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    out = os.path.join(os.path.abspath(work_dir), target)
    map_path = out + ".map"
    command = [word for word in words if not word.lower().startswith("/out:")]
    command += ["/out:" + out, "/lldmap:" + map_path, "/lldsavetemps"]
    result = subprocess.run(command, cwd=build_dir, capture_output=True, text=True)
    if result.returncode != 0:
        raise LinkError("relink failed: %s" % (result.stderr.strip() or result.stdout.strip()))
    # The build compacts every image's headers after the link; so must a relink.
    write_atomically(out, compact_pe.compact(read_regular_file(out, pe_image.MAX_FILE), out))
    objects = []
    for word in words[1:]:
        if word.startswith("/") or not word.endswith((".obj", ".o", ".lib", ".a")):
            continue
        path = os.path.join(build_dir, word)
        with open(path, "rb") as handle:
            head = handle.read(4)
        if not pe_image.is_llvm_bitcode(head) and word.endswith((".obj", ".o")):
            objects.append(path)
    if os.path.exists(out + ".lto.obj"):
        objects.append(out + ".lto.obj")
    return out, map_path, objects


class MapEntry:
    def __init__(self, address, size, output, input_name, symbols):
        self.address = address
        self.size = size
        self.output = output
        self.input = input_name
        self.symbols = symbols

    @property
    def section_name(self):
        match = re.search(r":\(([^)]*)\)$", self.input)
        return match.group(1) if match else self.input

    @property
    def label(self):
        return self.symbols[0] if self.symbols else "%s at 0x%X" % (self.input, self.address)


MAP_LINE = re.compile(r"^([0-9a-fA-F]{8,16}) ([0-9a-fA-F]{8,16}) +(\d+) (.*)$")


def read_map(path):
    """Input sections of an lld link map, each with its output section and
    the symbols defined in it."""
    entries = []
    output = None
    with open(path) as handle:
        for line in handle.read().splitlines()[1:]:
            match = MAP_LINE.match(line)
            if not match:
                continue
            address, size, rest = int(match.group(1), 16), int(match.group(2), 16), match.group(4)
            indent = len(rest) - len(rest.lstrip(" "))
            name = rest.strip()
            if indent == 0:
                output = name
            elif indent <= 8:
                entries.append(MapEntry(address, size, output, name, []))
            elif entries:
                entries[-1].symbols.append(name)
    return entries


# AT&T syntax puts the destination last; these name it without writing it.
NON_WRITING = ("cmp", "test", "bt", "push", "ucomis", "comis", "call", "jmp", "prefetch")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*?)\s*(?:#\s*0x([0-9a-f]+).*)?$")


def split_operands(text):
    operands, depth, current = [], 0, ""
    for char in text:
        if char == "(":
            depth += 1
        elif char == ")":
            depth -= 1
        if char == "," and depth == 0:
            operands.append(current.strip())
            current = ""
        else:
            current += char
    if current.strip():
        operands.append(current.strip())
    return operands


def memory_references(image_path):
    """(address, kind) of every RIP-relative operand in the image's code:
    kind is 'write', 'read' or 'address' (address taken)."""
    listing = subprocess.run(
        ["llvm-objdump", "-d", "--no-show-raw-insn", image_path], check=True, capture_output=True, text=True
    ).stdout
    references = []
    for line in listing.splitlines():
        match = INSTRUCTION.match(line)
        if not match or match.group(4) is None or "(%rip)" not in match.group(3):
            continue
        mnemonic, operands = match.group(2), split_operands(match.group(3))
        target = int(match.group(4), 16)
        if mnemonic.startswith("lea"):
            kind = "address"
        elif "(%rip)" in operands[-1] and not mnemonic.startswith(NON_WRITING):
            kind = "write"
        else:
            kind = "read"
        references.append((target, kind))
    return references


def function_extents(entries):
    """(start, end, name) of the code in the image, from the map."""
    return [
        (entry.address, entry.address + entry.size, entry.label)
        for entry in entries
        if entry.section_name.startswith(".text") and entry.size
    ]
