#!/usr/bin/env python3
"""Builds the payload directory of the benchmark release (for tools/make-release.sh).

The engine tree is made like a real one: ELF programs and libraries copied from this machine's
/usr (taken in sorted path order up to a byte budget), generated text (configuration, scripts,
logs), incompressible data and a few symbolic links. The tools tree holds large programs made of
concatenated ELF files and some incompressible data. Everything but the set of ELF files on this
machine is generated from fixed seeds, so two runs on one machine give identical payloads.

Usage: make-payload.py [--quick] OUT_DIR
"""

import argparse
import os
import random
import shutil
import sys

MIB = 1 << 20

SIZES = {
    # engine: ELF copies, text, random; tools: ELF, random (bytes per program)
    "full": dict(elf=150 * MIB, text=30 * MIB, text_files=700, rand=24 * MIB, rand_files=24,
                 tool_elf=6 * MIB, tool_rand=3 * MIB // 2),
    "quick": dict(elf=12 * MIB, text=3 * MIB, text_files=60, rand=3 * MIB, rand_files=6,
                  tool_elf=1 * MIB, tool_rand=MIB // 2),
}
ELF_DIRS = ["/usr/bin", "/usr/sbin", "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu",
            "/usr/libexec", "/usr/lib/gcc"]
TOOLS = ["containerd", "containerd-shim-runc-v2", "ctr", "docker", "docker-init", "docker-proxy",
         "dockerd", "runc"]
WORDS = ("container image layer overlay mount network bridge volume cgroup runtime daemon socket "
         "storage config driver registry manifest digest snapshot namespace level info warn error "
         "debug started stopped pulling extracting 0 1 2 3 4 5 6 7 8 9 true false = : /var/lib "
         "/data/local docker --log-level --data-root").split()

DEPLOY_SCRIPT = """#!/bin/sh
# Benchmark release: records where it was deployed, as a real deployment script would set up.
set -e
root="$1"
echo "deploy: storage root $root"
mkdir -p "$root/docker-data"
ls /data/local/docker/bin >"$root/docker-data/deployed"
echo "deploy: done"
"""


def elf_files(budget, max_size=8 * MIB):
    """Regular ELF files under ELF_DIRS, sorted by path, until their sizes reach `budget`."""
    paths = []
    for top in ELF_DIRS:
        for d, subdirs, files in os.walk(top):
            subdirs.sort()
            for f in files:
                paths.append(os.path.join(d, f))
    paths.sort()
    out, total, seen = [], 0, set()
    for p in paths:
        try:
            st = os.lstat(p)
        except OSError:
            continue
        if not os.path.isfile(p) or os.path.islink(p) or st.st_size < 512 or st.st_size > max_size:
            continue
        if (st.st_dev, st.st_ino) in seen:
            continue
        try:
            with open(p, "rb") as fh:
                if fh.read(4) != b"\x7fELF":
                    continue
        except OSError:
            continue
        seen.add((st.st_dev, st.st_ino))
        out.append((p, st.st_size))
        total += st.st_size
        if total >= budget:
            return out
    sys.exit(f"make-payload: only {total // MIB} MiB of ELF files under {ELF_DIRS}, "
             f"{budget // MIB} MiB needed")


def text(rng, n):
    lines, size = [], 0
    while size < n:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 14)))
        if rng.random() < 0.3:
            line = f"2026-01-{rng.randint(1, 28):02d}T{rng.randint(0, 23):02d}:" \
                   f"{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d}Z {line}"
        lines.append(line)
        size += len(line) + 1
    return ("\n".join(lines) + "\n").encode()[:n]


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)
    os.chmod(path, mode)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, for trying the harness")
    ap.add_argument("out")
    args = ap.parse_args()
    size = SIZES["quick" if args.quick else "full"]

    if os.path.exists(args.out):
        shutil.rmtree(args.out)
    engine = os.path.join(args.out, "docker")
    tools = os.path.join(args.out, "arm64_bin")
    write(os.path.join(engine, "deploy-in-android.sh"), DEPLOY_SCRIPT.encode(), 0o755)

    # ELF files keep their relative paths (lib/x86_64-linux-gnu/libfoo.so.1) under docker/usr.
    elves = elf_files(size["elf"] + size["tool_elf"] * len(TOOLS))
    engine_elves, tool_elves, total = [], [], 0
    for p, n in elves:
        (engine_elves if total < size["elf"] else tool_elves).append(p)
        total += n
    for p in engine_elves:
        dst = os.path.join(engine, "usr", os.path.relpath(p, "/usr"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(p, dst)
        os.chmod(dst, 0o755)

    rng = random.Random(8)
    per_text = size["text"] // size["text_files"]
    for i in range(size["text_files"]):
        kind = ("etc", "conf")[i % 2] if i % 5 else ("log", "log")
        n = max(256, int(per_text * rng.uniform(0.2, 1.8)))
        write(os.path.join(engine, kind[0], f"part{i // 50:02d}", f"file{i:04d}.{kind[1]}"),
              text(rng, n))
    per_rand = size["rand"] // size["rand_files"]
    for i in range(size["rand_files"]):
        write(os.path.join(engine, "images", f"blob{i:03d}.bin"), rng.randbytes(per_rand))

    # A few links, as release trees have them (relative and absolute).
    links = os.path.join(engine, "links")
    os.makedirs(links)
    for i, p in enumerate(engine_elves[:20]):
        target = os.path.join("..", "usr", os.path.relpath(p, "/usr"))
        os.symlink(target, os.path.join(links, f"link{i:02d}"))
    os.symlink("/data/local/docker/bin", os.path.join(links, "bin"))

    # Tools: each program is ELF files end to end, then incompressible data.
    os.makedirs(tools)
    src = iter(tool_elves)
    for name in TOOLS:
        with open(os.path.join(tools, name), "wb") as out:
            written = 0
            for p in src:
                with open(p, "rb") as fh:
                    written += out.write(fh.read())
                if written >= size["tool_elf"]:
                    break
            out.write(rng.randbytes(size["tool_rand"]))
        os.chmod(os.path.join(tools, name), 0o755)

    count = sum(len(f) + len(d) for _, d, f in os.walk(engine))
    unpacked = sum(os.lstat(os.path.join(d, f)).st_size for d, _, fs in os.walk(engine)
                   for f in fs)
    print(f"payload in {args.out}: docker/ {count} entries, {unpacked / MIB:.0f} MiB; "
          f"arm64_bin/ {len(TOOLS)} programs")


if __name__ == "__main__":
    main()
