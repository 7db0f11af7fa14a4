"""The frame every tool's main runs in, as coreutils' programs have theirs:
each expected failure is one bounded line on standard error and the tool's
documented status, never a traceback; text from files and arguments is
shown with its control bytes escaped; a fatal signal unwinds the program
so that partial outputs are removed on the way out."""

import errno
import os
import signal
import sys

# Where the packages are: python3 -m PACKAGE.NAME finds them from here.
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# An error line is at most this long; a longer one is cut in the middle.
LINE_LIMIT = 2048
FATAL_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def module_command(module, *arguments):
    """The command that runs one of the project's modules the one way they
    run, python3 -m; start it with module_environment()."""
    return [sys.executable, "-m", module] + [str(argument) for argument in arguments]


def module_environment(environment=None, root=SOURCE_ROOT):
    """The environment a module_command needs from any directory: the
    source root (or a copy of it) on the module path, and nothing else."""
    return dict(os.environ if environment is None else environment, PYTHONPATH=root)


class Interrupted(BaseException):
    """A fatal signal, raised where the program was, so that every cleanup
    on the way out runs (Python's own SIGTERM ends it without any)."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


class Failure(Exception):
    """An expected failure: its message is the tool's one line."""


class OutputFailed(Exception):
    """Standard output could not take what was written: closed or full."""


class _Closed:
    """What a program started with descriptor 1 closed writes to: Python
    gives it no sys.stdout at all."""

    def write(self, text):
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))

    def flush(self):
        pass

    def fileno(self):
        return 1


class _Output:
    """Standard output whose failures are told apart from the tool's own."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        try:
            return self._stream.write(text)
        except OSError as error:
            raise OutputFailed(error) from None

    def flush(self):
        try:
            self._stream.flush()
        except OSError as error:
            raise OutputFailed(error) from None

    def __getattr__(self, name):
        return getattr(self._stream, name)


def shown(text):
    """Text from a file or an argument as it may reach a terminal: C0, DEL
    and C1 control characters, bytes that are not UTF-8 (from bytes, or
    from names read with surrogateescape) and lone surrogates written as
    escapes, a backslash doubled."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", errors="surrogateescape")
    out = []
    for character in str(text):
        code = ord(character)
        if character == "\\":
            out.append("\\\\")
        elif code < 0x20 or code == 0x7F or 0x80 <= code < 0xA0:
            out.append("\\x%02X" % code)
        elif 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02X" % (code - 0xDC00))
        elif 0xD800 <= code <= 0xDFFF:
            out.append("\\u%04X" % code)
        else:
            out.append(character)
    return "".join(out)


def bounded(line):
    if len(line) <= LINE_LIMIT:
        return line
    keep = (LINE_LIMIT - 40) // 2
    return "%s...(%d characters cut)...%s" % (line[:keep], len(line) - 2 * keep, line[-keep:])


def error_line(text):
    """One line on standard error, escaped and bounded, whatever it holds."""
    if sys.stderr is None:
        return
    try:
        sys.stderr.write(bounded(shown(str(text).replace("\r\n", "\n").replace("\n", " / "))) + "\n")
        sys.stderr.flush()
    except OSError:
        pass


def complain(name, message):
    error_line("%s: %s" % (name, message))


def _raise_interrupted(number, frame):
    raise Interrupted(number)


def _silence_stdout():
    """After standard output failed, Python's exit must not try it again
    (that prints "Exception ignored")."""
    try:
        descriptor = os.open(os.devnull, os.O_WRONLY)
        os.dup2(descriptor, sys.stdout.fileno())
        os.close(descriptor)
    except (OSError, ValueError):
        pass


def run(name, main, failure=1, argv=None):
    """main(argv)'s exit status. failure is the tool's documented status for
    bad input (a Failure, such as regular_file's InputError, escaping main;
    an input too large or too deep to handle) and for a standard output
    that is closed or full; a fatal signal gives 128 + its number. Anything
    else, a ValueError or IndexError included, is a fault of the tool's and
    keeps its traceback."""
    for stream in (sys.stdout, sys.stderr):
        # A name the output's encoding cannot show is escaped, not fatal.
        if stream is not None:
            stream.reconfigure(errors="backslashreplace")
    sys.stdout = _Output(sys.stdout if sys.stdout is not None else _Closed())
    # Usage lines name the tool as it is started.
    spec = getattr(sys.modules.get("__main__"), "__spec__", None)
    if argv is None and spec is not None and sys.argv:
        sys.argv[0] = "python3 -m " + spec.name
    for number in FATAL_SIGNALS:
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, _raise_interrupted)
    try:
        status = main(sys.argv[1:] if argv is None else argv)
        sys.stdout.flush()
        return status
    except Interrupted as stop:
        complain(name, "stopped by %s" % signal.Signals(stop.number).name)
        return 128 + stop.number
    except OutputFailed as error:
        _silence_stdout()
        cause = error.args[0]
        complain(name, "cannot write to standard output: %s" % (cause.strerror or cause))
        return failure
    except Failure as error:
        complain(name, error)
        return failure
    except (MemoryError, RecursionError) as error:
        complain(name, "an input too large or too deep to handle (%s)" % type(error).__name__)
        return failure
