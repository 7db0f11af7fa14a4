#!/usr/bin/env python3
"""setupsync-inspect's command line as the parser takes it, its usage text
and its manual page name the same options, with a value or without, and
the same exit statuses under the same titles; --version prints VERSION,
and so does every version that README.md, docs/*.md or the manual page
shows the tool printing.

    inspect_cli_docs_test.py INSPECTOR

The options come from the parser's own table in inspect/main.cpp (the
getopt_long option array, the short-option string and the one word it
takes), each one run through INSPECTOR, which must not call it unknown;
the exit statuses from the enumeration in inspect/tree.h."""

import re
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
MAIN = REPO / "inspect" / "main.cpp"
STATUSES = REPO / "inspect" / "tree.h"
MANUAL = REPO / "packaging" / "setupsync-inspect.8"
VERSION = (REPO / "VERSION").read_text(encoding="utf-8").strip()
DOCUMENTS = [REPO / "README.md"] + sorted((REPO / "docs").glob("*.md")) + [MANUAL]

# How the documents show the tool printing its version: --version, the JSON,
# a capture's CAPTURE file, the build-info metric, and the package names.
VERSION_QUOTES = [
    re.compile(r"setupsync-inspect (\d+(?:\.\d+)+[\w~+-]*)"),
    re.compile(r'"version": "([^"]*)"'),
    re.compile(r"^version (\S+)$", re.MULTILINE),
    re.compile(r'version="(\d[^"]*)"'),
    re.compile(r"setupsync-(?:inspect|monitoring)_(\d[^_]*)_"),
]
UNKNOWN = "unknown argument"


def roff_text(text):
    """Manual page source as plain words: escapes resolved, fonts dropped."""
    text = text.replace("\\-", "-").replace("\\(rs", "\\").replace("\\&", "")
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace('"', "")


def manual_sections(text):
    sections, name = {}, None
    for line in text.splitlines():
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            sections[name] = []
        elif name is not None:
            sections[name].append(line)
    return sections


def paragraphs_by_tag(lines):
    """(tag line, body lines) for each .TP entry."""
    entries = []
    for index, line in enumerate(lines):
        if line == ".TP" and index + 1 < len(lines):
            body = []
            for following in lines[index + 2 :]:
                if following in (".TP", ".PP") or following.startswith(".SH"):
                    break
                body.append(following)
            entries.append((lines[index + 1], body))
    return entries


def strip_macro(line):
    return re.sub(r"^\.(B|I|BI|BR|RB|IR|RI)\s+", "", line)


def option_words(text):
    """{option: value word or None} from a tag or a usage line."""
    found = {}
    words = text.replace(",", " ").split()
    for index, word in enumerate(words):
        if re.fullmatch(r"--[a-z][a-z-]*|-[a-zA-Z]|capture", word):
            after = words[index + 1] if index + 1 < len(words) else ""
            found[word] = after if re.fullmatch(r"[A-Z]+", after) else None
    return found


def parser_options():
    """{option: takes a value} from the parser's tables in inspect/main.cpp."""
    source = MAIN.read_text(encoding="utf-8")
    table = re.search(r"const option LONG_OPTIONS\[\] = \{(.*?)\n\};", source, re.DOTALL).group(1)
    options = {
        "--" + name: kind == "required_argument"
        for name, kind in re.findall(r'\{"([a-z-]+)", (no_argument|required_argument|optional_argument),', table)
    }
    short = re.search(r'getopt_long\([^;]*?"([^"]*)"', source).group(1)
    letters = re.findall(r"([a-zA-Z])(:?)", short)
    options.update({"-" + letter: colon == ":" for letter, colon in letters})
    options.update({word: True for word in re.findall(r'Word != "([a-z-]+)"', source)})
    return options


def usage_text(inspector):
    done = subprocess.run([inspector, "--help"], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit("%s --help: exit %d, %s" % (inspector, done.returncode, done.stderr.strip()))
    return done.stdout


def usage_options(usage):
    options = {}
    for line in usage.splitlines():
        if re.match(r"  (-[a-zA-Z], )?(--[a-z-]+|capture)\b", line):
            options.update(option_words(re.split(r"\s{2,}", line.strip())[0]))
    return {option: value is not None for option, value in options.items()}


def manual_options(sections):
    options = {}
    for tag, _ in paragraphs_by_tag(sections["OPTIONS"]):
        options.update(option_words(roff_text(strip_macro(tag))))
    return {option: value is not None for option, value in options.items()}


def title(text):
    """An exit status's title: its meaning up to the first colon, comma, stop or parenthesis."""
    return re.split(r"[:,.(]", " ".join(text.split()), maxsplit=1)[0].strip().lower()


def source_statuses():
    text = STATUSES.read_text(encoding="utf-8")
    return {int(value) for value in re.findall(r"^\s*EXIT_[A-Z_]+ = (\d+),", text, re.MULTILINE)}


def usage_statuses(usage):
    listed = usage.split("\nExit status", 1)[-1]
    return {int(number): title(meaning) for number, meaning in re.findall(r"^  (\d+)  (.*)$", listed, re.MULTILINE)}


def manual_statuses(sections):
    statuses = {}
    for tag, body in paragraphs_by_tag(sections["EXIT STATUS"]):
        number = strip_macro(tag).strip()
        if number.isdigit():
            statuses[int(number)] = title(roff_text(" ".join(strip_macro(line) for line in body)))
    return statuses


def compare_sets(what, named):
    """One problem per name that some source lacks: named is {source: set}."""
    problems = []
    everything = set().union(*named.values())
    for item in sorted(everything, key=str):
        lacking = [source for source, items in named.items() if item not in items]
        if lacking:
            problems.append("%s %s is missing from %s" % (what, item, ", ".join(lacking)))
    return problems


def check_options(context):
    named = {
        "the parser": context["parser"],
        "the usage text": context["usage options"],
        "the manual page": context["manual options"],
    }
    problems = compare_sets("option", {source: set(options) for source, options in named.items()})
    for option, value in sorted(context["parser"].items()):
        for source in ("the usage text", "the manual page"):
            shown = named[source].get(option)
            if shown is not None and shown != value:
                problems.append(
                    "%s %s a value for %s; the parser %s"
                    % (source, "shows" if shown else "shows no", option, "needs one" if value else "takes none")
                )
    return problems


def check_accepted(context):
    """Every option the parser lists is taken by the binary; an unknown one is not."""
    problems = []
    with tempfile.TemporaryDirectory() as work:
        trials = [(option, [work + "/value"] if value else []) for option, value in sorted(context["parser"].items())]
        for option, values in trials + [("--no-such-option", []), ("-Q", [])]:
            arguments = [context["inspector"], "--root", work + "/tree", option] + values
            done = subprocess.run(arguments, capture_output=True, text=True, stdin=subprocess.DEVNULL)
            refused = UNKNOWN in done.stderr
            if refused != (option not in context["parser"]):
                problems.append(
                    "%s: exit %d, %s"
                    % (" ".join(arguments[1:]), done.returncode, (done.stderr.strip() or "no message").splitlines()[0])
                )
    return problems


def check_statuses(context):
    named = {
        "inspect/tree.h": context["statuses"],
        "the usage text": set(context["usage statuses"]),
        "the manual page": set(context["manual statuses"]),
    }
    problems = compare_sets("exit status", named)
    for number, usage_title in sorted(context["usage statuses"].items()):
        manual_title = context["manual statuses"].get(number)
        if manual_title is not None and usage_title != manual_title:
            problems.append(
                "exit status %d is %r in the usage text, %r in the manual page" % (number, usage_title, manual_title)
            )
    return problems


def check_versions(context):
    problems = []
    done = subprocess.run([context["inspector"], "--version"], capture_output=True, text=True)
    if done.stdout != "setupsync-inspect %s\n" % VERSION:
        problems.append("--version prints %r, VERSION holds %s" % (done.stdout, VERSION))
    for document in DOCUMENTS:
        text = document.read_text(encoding="utf-8")
        for pattern in VERSION_QUOTES:
            for match in pattern.finditer(text):
                if match.group(1) != VERSION:
                    line = text.count("\n", 0, match.start()) + 1
                    problems.append(
                        "%s:%d quotes version %s, VERSION holds %s"
                        % (document.relative_to(REPO), line, match.group(1), VERSION)
                    )
    return problems


CHECKS = [
    ("options named alike by the parser, the usage text and the manual page", check_options),
    ("each option of the parser taken by the binary, an unknown one refused", check_accepted),
    ("exit statuses and their titles alike in the source, the usage text and the manual page", check_statuses),
    ("every quoted version is VERSION", check_versions),
]


def main(argv):
    inspector = argv[1]
    usage = usage_text(inspector)
    sections = manual_sections(MANUAL.read_text(encoding="utf-8"))
    context = {
        "inspector": inspector,
        "parser": parser_options(),
        "usage options": usage_options(usage),
        "manual options": manual_options(sections),
        "statuses": source_statuses(),
        "usage statuses": usage_statuses(usage),
        "manual statuses": manual_statuses(sections),
    }
    failed = 0
    for name, check in CHECKS:
        problems = check(context)
        print("%s: %s" % ("FAILED" if problems else "ok", name))
        for problem in problems:
            print("  " + problem)
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
