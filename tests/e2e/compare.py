#!/usr/bin/python3
"""Compares the installer's console output with an expected text.

Usage: compare.py EXPECTED ACTUAL

EXPECTED is a template: ${NAME} is replaced by the environment variable NAME (a missing one is an
error), and the lines between a line "{{unordered}}" and a line "{{end}}" may appear in any order
(the deployment script's standard output and standard error reach the console in arrival order).
ACTUAL is read as a terminal shows it: "\\r\\n" ends a line (the output of a pseudo-terminal), and
of a line rewritten with carriage returns (progress lines) only the text after the last "\\r"
remains. Prints a unified diff and exits 1 on a difference."""

import difflib
import os
import string
import sys


def expected_lines(path):
    with open(path, encoding="utf-8") as f:
        text = string.Template(f.read()).substitute(os.environ)
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    blocks = []  # (ordered, [lines])
    current = None
    for line in lines:
        if line == "{{unordered}}":
            current = []
        elif line == "{{end}}" and current is not None:
            blocks.append((False, current))
            current = None
        elif current is not None:
            current.append(line)
        else:
            blocks.append((True, [line]))
    if current is not None:
        sys.exit("%s: {{unordered}} without {{end}}" % path)
    return blocks


def actual_lines(path):
    with open(path, encoding="utf-8", errors="backslashreplace") as f:
        text = f.read().replace("\r\n", "\n")
    lines = [line.rsplit("\r", 1)[-1] for line in text.split("\n")]
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    blocks = expected_lines(sys.argv[1])
    actual = actual_lines(sys.argv[2])
    # Where an unordered block matches as a multiset, show it in the expected order.
    want, got, i = [], [], 0
    for ordered, lines in blocks:
        want.extend(lines)
        part = actual[i:i + len(lines)]
        if not ordered and sorted(part) == sorted(lines):
            part = lines
        got.extend(part)
        i += len(part)
    got.extend(actual[i:])
    if want == got:
        return 0
    sys.stdout.writelines(
        line + "\n" for line in difflib.unified_diff(want, got, "expected", "actual", lineterm=""))
    return 1


if __name__ == "__main__":
    sys.exit(main())
