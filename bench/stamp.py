#!/usr/bin/env python3
"""Runs a program and writes each line of its standard output, as it comes, to STAMPS with the
monotonic time it arrived ("SECONDS<TAB>LINE"), passing the output on; exits with the program's
status. Used by scripts/bench.sh to time the installer's stages from its console.

Usage: stamp.py STAMPS PROGRAM [ARG...]
"""
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "w", encoding="utf-8") as stamps:
        child = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        for raw in child.stdout:
            now = time.monotonic()
            sys.stdout.buffer.write(raw)
            line = raw.decode("utf-8", "replace").rstrip("\n").split("\r")[-1]
            stamps.write(f"{now:.6f}\t{line}\n")
        sys.exit(child.wait())


if __name__ == "__main__":
    main()
