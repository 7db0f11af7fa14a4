"""Files named on a command line, read as untrusted (regular files only,
at most so many bytes, and an open that never waits), and the outputs
written beside them atomically."""
import contextlib
import os
import signal
import stat
import tempfile

from tools.cli import FATAL_SIGNALS, Failure


# Version files, INFs and build caches are a few KiB.
MAX_TEXT_FILE = 1024 * 1024


class InputError(Failure, ValueError):
    """A file named on the command line that cannot be taken: the tool's
    one line, under tools.cli."""


def read_regular_file(path, limit):
    """A regular file's bytes, at most limit of them. Opened without
    blocking (a FIFO's open would wait for a writer) and judged by fstat
    before anything is read, so that a link to a device or a FIFO is
    refused too: links are followed, what they lead to is checked."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as error:
        raise InputError("%s: %s" % (path, error.strerror or error))
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise InputError("%s: not a regular file" % path)
        chunks = []
        left = limit + 1
        while left > 0:
            chunk = os.read(descriptor, min(left, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
    except OSError as error:
        raise InputError("%s: %s" % (path, error.strerror or error))
    finally:
        os.close(descriptor)
    data = b"".join(chunks)
    if len(data) > limit:
        raise InputError("%s: over %d bytes" % (path, limit))
    return data


def read_text(path, limit=MAX_TEXT_FILE):
    """A regular file's UTF-8 text, at most limit bytes of it."""
    try:
        return read_regular_file(path, limit).decode("utf-8")
    except UnicodeDecodeError as error:
        raise InputError("%s: not UTF-8 text (%s at %d)" % (path, error.reason, error.start))


def same_file(first, second):
    """Whether two paths name one file: the same resolved path, or the
    same inode (a hard link)."""
    if os.path.realpath(first) == os.path.realpath(second):
        return True
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def remove_stale(path):
    """A refused run leaves nothing at path that would pass for its result.
    Only a regular file or a link is removed: a device, FIFO or directory
    there is no older output, and is refused and left alone."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    if not (stat.S_ISREG(mode) or stat.S_ISLNK(mode)):
        raise InputError("%s: the output exists and is not a regular file" % path)
    os.unlink(path)


def refuse_outputs_among_inputs(outputs, inputs):
    """No output may name an input, through a link or a hard link, nor
    another output: writing it would destroy what is being read."""
    outputs = [path for path in outputs if path is not None]
    for index, output in enumerate(outputs):
        for path in inputs:
            if same_file(output, path):
                raise InputError("the output %s is one of the inputs (%s)" % (output, path))
        for path in outputs[:index]:
            if same_file(output, path):
                raise InputError("the outputs %s and %s are one file" % (path, output))


def write_atomically(path, data):
    """data at path, whole or not at all: a temporary file beside it, then a
    rename; a failure or a fatal signal (under tools.cli) removes it."""
    directory = os.path.dirname(os.path.abspath(path))
    # A fatal signal is held until the temporary has a name to remove.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, FATAL_SIGNALS)
    try:
        # A short fixed prefix: the output's own name may take all 255 bytes.
        handle, temporary = tempfile.mkstemp(prefix=".partial-", dir=directory)
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        raise
    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        with os.fdopen(handle, "wb") as out:
            out.write(data)
            # On disk before it takes the name: a power cut leaves the old
            # file or the new one.
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        # Gone already when a signal came just after the rename.
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
