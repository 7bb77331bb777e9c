#!/usr/bin/env python3
"""Runs a program and writes each line of its standard output, as it comes, to STAMPS with the
monotonic time it arrived ("SECONDS<TAB>LINE"), passing the output on; exits with the program's
status. Used by scripts/bench.sh to time the installer's stages from its console. With
STAMP_DISK set to a block device's name (loop3), each line also gets the sectors written to that
device so far, from /proc/diskstats ("SECONDS<TAB>LINE<TAB>SECTORS").

Usage: [STAMP_DISK=NAME] stamp.py STAMPS PROGRAM [ARG...]
"""
import os
import subprocess
import sys
import time


def sectors_written(disk):
    """The sectors written to `disk` since boot (field 10 of its /proc/diskstats line)."""
    with open("/proc/diskstats", encoding="ascii") as fh:
        for line in fh:
            f = line.split()
            if len(f) > 9 and f[2] == disk:
                return f[9]
    return "?"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    disk = os.environ.get("STAMP_DISK", "")
    with open(sys.argv[1], "w", encoding="utf-8") as stamps:
        child = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        for raw in child.stdout:
            now = time.monotonic()
            sys.stdout.buffer.write(raw)
            line = raw.decode("utf-8", "replace").rstrip("\n").split("\r")[-1]
            written = f"\t{sectors_written(disk)}" if disk else ""
            stamps.write(f"{now:.6f}\t{line}{written}\n")
        sys.exit(child.wait())


if __name__ == "__main__":
    main()
