"""Debian's kernel for the Linux boots under QEMU, and the modules an
initramfs of our own must load for it."""

import gzip
import lzma
from pathlib import Path


def debian_kernel():
    """(image, release) of the newest kernel in /boot whose modules are
    installed; None when there is none."""
    for image in sorted(Path("/boot").glob("vmlinuz-*"), reverse=True):
        release = image.name[len("vmlinuz-") :]
        if Path("/lib/modules", release, "modules.dep").exists():
            return image, release
    return None


def module_stem(path):
    return Path(path).name.split(".ko")[0].replace("-", "_")


def module_files(release, names):
    """(file name, bytes) of the modules to insmod, each after what it
    needs, uncompressed for busybox's insmod; nothing for what the kernel
    has built in."""
    base = Path("/lib/modules", release)
    builtin = {module_stem(line) for line in (base / "modules.builtin").read_text().split()}
    dependencies = {}
    for line in (base / "modules.dep").read_text().splitlines():
        path, _, needs = line.partition(":")
        dependencies[module_stem(path)] = (path, needs.split())
    order = []

    def visit(name):
        if name in builtin:
            return
        if name not in dependencies:
            raise SystemExit("no module %s for kernel %s" % (name, release))
        path, needs = dependencies[name]
        for need in needs:
            visit(module_stem(need))
        if path not in order:
            order.append(path)

    for name in names:
        visit(name.replace("-", "_"))
    files = []
    for path in order:
        data = (base / path).read_bytes()
        if path.endswith(".xz"):
            data = lzma.decompress(data)
        elif path.endswith(".gz"):
            data = gzip.decompress(data)
        elif not path.endswith(".ko"):
            raise SystemExit("%s: only plain, xz and gzip modules are read" % path)
        files.append((module_stem(path) + ".ko", data))
    return files
