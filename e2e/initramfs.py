"""The one writer of the initramfs archives the Linux boots start from:
busybox, an init script, the kernel modules it loads (listed in /modules,
in load order, under /lib/modules), programs with every library the
dynamic linker gives them, and any other files."""

import io
import stat
import subprocess
from pathlib import Path

from e2e.kernel import module_files

BUSYBOX = Path("/bin/busybox")
DIRECTORY = stat.S_IFDIR | 0o755
REGULAR = stat.S_IFREG | 0o644
EXECUTABLE = stat.S_IFREG | 0o755
# The init script loads the modules before anything else.
LOAD_MODULES = 'for module in $(cat /modules); do insmod "/lib/modules/$module" || exit 1; done'


def initramfs(init, release, modules=(), programs=(), files=(), directories=()):
    """The archive: /init (the script), /bin/busybox, the kernel modules of
    release, programs (path on this machine, name in the archive) with
    their libraries, files as (name, mode, data) and directories."""
    entries = [(name, DIRECTORY, b"") for name in ("bin", "dev", "proc", "sys", "tmp", "lib", "lib/modules")]
    entries.append(("dev/console", stat.S_IFCHR | 0o600, (5, 1)))
    entries.append(("init", EXECUTABLE, init.encode()))
    entries.append(("bin/busybox", EXECUTABLE, BUSYBOX.read_bytes()))
    loaded = module_files(release, modules)
    entries += [("lib/modules/" + name, REGULAR, data) for name, data in loaded]
    entries.append(("modules", REGULAR, "".join(name + "\n" for name, _ in loaded).encode()))
    for path, name in programs:
        entries += [
            entry
            for entry in library_entries(shared_libraries(path))
            if entry[0] not in {existing[0] for existing in entries}
        ]
        entries.append((name, EXECUTABLE, Path(path).read_bytes()))
    entries += [(name, DIRECTORY, b"") for name in directories]
    entries += list(files)
    return newc(entries)


def newc(entries):
    """A newc cpio archive of (name, mode, data or rdev) entries."""
    out = io.BytesIO()
    for inode, (name, mode, payload) in enumerate(list(entries) + [("TRAILER!!!", 0, b"")], start=1):
        rdev = payload if isinstance(payload, tuple) else (0, 0)
        data = b"" if isinstance(payload, tuple) else payload
        encoded = name.encode() + b"\0"
        fields = [inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(encoded), 0]
        out.write(b"070701" + b"".join(b"%08X" % field for field in fields))
        out.write(encoded + b"\0" * ((-(110 + len(encoded))) % 4))
        out.write(data + b"\0" * ((-len(data)) % 4))
    return out.getvalue()


def shared_libraries(program):
    """The loader and every library the dynamic linker resolves for program,
    as absolute paths on this machine."""
    listing = subprocess.run(["ldd", program], capture_output=True, text=True)
    if listing.returncode != 0:
        raise SystemExit("ldd %s: %s" % (program, listing.stderr.strip() or listing.stdout.strip()))
    paths = []
    for line in listing.stdout.splitlines():
        words = line.split()
        if "=>" in words:
            words = words[words.index("=>") + 1 :]
        if words and words[0].startswith("/"):
            paths.append(words[0])
    return paths


def library_entries(paths):
    """The libraries at their own paths, with the directories above them;
    links are followed, so each lands as a regular file."""
    directories = set()
    entries = []
    for path in paths:
        parts = Path(path).parts[1:]
        for depth in range(1, len(parts)):
            directories.add("/".join(parts[:depth]))
        entries.append(("/".join(parts), stat.S_IFREG | 0o755, Path(path).read_bytes()))
    return [(directory, stat.S_IFDIR | 0o755, b"") for directory in sorted(directories)] + entries
