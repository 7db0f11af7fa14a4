"""Worst-case stack depth of a function along its call graph, two ways.

- From compiler output: frame sizes of clang's -fstack-usage (.su files)
  and calls from the relocations of the same objects' disassembly
  (llvm-objdump -dr). The objects come from a build without link-time
  optimisation, so frames and calls are those of separately compiled files.
- From the release image: frame sizes read off each function's prologue
  (pushes and the stack adjustment) and direct calls from its disassembly,
  functions delimited by the link map. This is the code that ships.

Either way a call costs the caller's frame plus an 8-byte return address;
indirect calls go to firmware services, whose own stack use is not ours.
"""
import glob
import os
import re
import subprocess

CALL = re.compile(r"^\s*[0-9a-f]+:\s+(call|jmp)\w*\s")
RELOCATION = re.compile(r"^\s*[0-9a-f]+:\s+IMAGE_REL_AMD64_\w+\s+(\S+)")
LABEL = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def read_stack_usage(directory):
    frames = {}
    for path in glob.glob(os.path.join(directory, "**", "*.su"), recursive=True):
        with open(path) as handle:
            for line in handle:
                fields = line.rstrip("\n").split("\t")
                if len(fields) >= 2:
                    name = fields[0].rsplit(":", 1)[-1]
                    frames[name] = max(frames.get(name, 0), int(fields[1]))
    return frames


def object_calls(objects):
    """Callee names of every function, from call and jmp relocations."""
    calls = {}
    for path in objects:
        listing = subprocess.run(
            ["llvm-objdump", "-dr", "--no-show-raw-insn", path], check=True, capture_output=True, text=True
        ).stdout
        current, pending = None, False
        for line in listing.splitlines():
            label = LABEL.match(line)
            if label:
                current = label.group(1)
                calls.setdefault(current, set())
                continue
            if CALL.match(line):
                pending = True
                continue
            relocation = RELOCATION.match(line)
            if relocation and pending and current:
                calls[current].add(relocation.group(1))
            pending = False
    return calls


def deepest(name, frames, calls, seen=()):
    """(bytes, path) of the deepest chain from name."""
    if name in seen:
        raise ValueError("recursion through %s: no bound" % name)
    best, path = 0, []
    for callee in sorted(calls.get(name, ())):
        if callee in frames:
            depth, below = deepest(callee, frames, calls, seen + (name,))
            if depth > best:
                best, path = depth, below
    return frames.get(name, 0) + 8 + best, [name] + path


def compiler_depths(build_dir, objects_glob, roots):
    frames = read_stack_usage(build_dir)
    calls = object_calls(glob.glob(os.path.join(build_dir, objects_glob), recursive=True))
    found = {}
    for label, pattern in roots:
        names = [n for n in frames if re.search(pattern, n)]
        found[label] = deepest(names[0], frames, calls) if names else None
    return found


INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*?)\s*(?:#.*)?$")


def image_depths(image_path, functions, roots):
    """functions: (start, end, name) from the link map."""
    listing = subprocess.run(
        ["llvm-objdump", "-d", "--no-show-raw-insn", image_path], check=True, capture_output=True, text=True
    ).stdout
    code = []
    for line in listing.splitlines():
        match = INSTRUCTION.match(line)
        if match:
            code.append((int(match.group(1), 16), match.group(2), match.group(3)))

    def owner(address):
        for start, end, name in functions:
            if start <= address < end:
                return name
        return None

    starts = {start: name for start, _, name in functions}
    frames, calls = {}, {}
    for start, end, name in functions:
        body = [entry for entry in code if start <= entry[0] < end]
        frame, in_prologue = 0, True
        calls[name] = set()
        for address, mnemonic, operands in body:
            if in_prologue and mnemonic.startswith("push"):
                frame += 8
                continue
            stack_adjust = re.match(r"\$(\d+), %rsp$", operands)
            if in_prologue and mnemonic == "subq" and stack_adjust:
                frame += int(stack_adjust.group(1))
                continue
            in_prologue = False
            target = re.match(r"0x([0-9a-f]+)", operands)
            if mnemonic.startswith(("call", "jmp")) and target:
                destination = int(target.group(1), 16)
                callee = owner(destination)
                if callee and callee != name and (mnemonic.startswith("call") or destination in starts):
                    calls[name].add(callee)
        frames[name] = frame
    found = {}
    for label, pattern in roots:
        names = [n for n in frames if re.search(pattern, n)]
        found[label] = deepest(names[0], frames, calls) if names else None
    return found
