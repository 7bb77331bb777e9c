#!/usr/bin/env python3
"""Writes the benchmark report (Markdown, on standard output) from a scripts/bench.sh run.

Usage: report.py WORK_DIR   (reads WORK_DIR/meta, commands.tsv, times.tsv, stages.tsv,
                             timeline.tsv, hot_paths.txt)
"""

import os
import statistics
import sys

MIB = 1 << 20

# label: what is measured, and which byte count a throughput is given for
LABELS = {
    "base.noop": ("harness overhead: `true` (chroot, GNU time, sh -c)", None),
    "dl.fetch_verify": ("downloadFile + verifySHA256 (bench/fetch_verify)", "archive"),
    "dl.curl_sha256sum": ("peer: curl -o FILE && sha256sum FILE", "archive"),
    "dl.curl_null": ("limit: bare fetch, curl -o /dev/null", "archive"),
    "cap.fetch_verify": ("capped mirror: downloadFile + verifySHA256", "archive"),
    "cap.curl_sha256sum": ("capped mirror, peer: curl -o FILE && sha256sum FILE", "archive"),
    "cap.aria2c": ("capped mirror, peer: aria2c -x4 -s4 --checksum=sha-256", "archive"),
    "x.extractTarGz": ("extractTarGz (bench/extract_only)", "unpacked"),
    "x.tar": ("peer: GNU tar -xzf", "unpacked"),
    "x.gzip_null": ("limit: bare inflate, gzip -dc > /dev/null", "unpacked"),
    "x.igzip_null": ("limit: bare inflate, ISA-L igzip -dc > /dev/null", "unpacked"),
    "run.installer": ("whole installer run on the device", None),
    "run.peer": ("peer: bench/peer-install.sh (curl, sha256sum, tar)", None),
    "up.installer": ("upgrade: the installer over an installed tree, archives in the cache", None),
}
# With --baseline: the same measurements of the baseline's build, and what they compare with.
BASELINE = {
    "dl.fetch_verify@base": "dl.fetch_verify",
    "x.extractTarGz@base": "x.extractTarGz",
    "run.installer@base": "run.installer",
    "up.installer@base": "up.installer",
}
for _label, _of in BASELINE.items():
    LABELS[_label] = ("baseline: " + LABELS[_of][0], LABELS[_of][1])
# (what, numerator, denominator, limit)
TARGETS = [
    ("download+verify vs curl+sha256sum", "dl.fetch_verify", "dl.curl_sha256sum", 0.5),
    ("download+verify vs bare fetch", "dl.fetch_verify", "dl.curl_null", 1.25),
    ("capped mirror: download+verify vs aria2c -x4", "cap.fetch_verify", "cap.aria2c", 1.0),
    ("capped mirror: download+verify vs curl+sha256sum", "cap.fetch_verify",
     "cap.curl_sha256sum", 0.3),
    ("extraction vs GNU tar", "x.extractTarGz", "x.tar", 0.35),
    ("whole run vs shell peer", "run.installer", "run.peer", 0.25),
]
RSS_LIMIT_KIB = 16 * 1024
RSS_CHECKED = ["run.installer", "dl.fetch_verify", "cap.fetch_verify", "x.extractTarGz"]


def read_tsv(path):
    with open(path, encoding="utf-8") as fh:
        return [line.rstrip("\n").split("\t") for line in fh if line.strip()]


def main():
    work = sys.argv[1]
    meta = {}
    with open(os.path.join(work, "meta"), encoding="utf-8") as fh:
        for line in fh:
            k, _, v = line.rstrip("\n").partition("=")
            meta[k] = v
    commands = dict(read_tsv(os.path.join(work, "commands.tsv")))
    times, rss = {}, {}
    for label, rnd, micros, kib in read_tsv(os.path.join(work, "times.tsv")):
        if int(rnd) == 0:
            continue  # warm-up
        times.setdefault(label, []).append(int(micros) / 1e6)
        rss.setdefault(label, []).append(int(kib))
    engine_name, engine_bytes, entries, files, unpacked = meta["engine"].split()
    tools_name, tools_bytes = meta["tools"].split()
    size_of = {"archive": int(engine_bytes), "unpacked": int(unpacked)}
    med = {k: statistics.median(v) for k, v in times.items()}

    out = []
    w = out.append
    w("# Benchmark results")
    w("")
    w(f"Written by `bash scripts/bench.sh{' --quick' if meta['quick'] == 'yes' else ''}` on "
      f"{meta['date']}, commit {meta['commit']}. Medians of {meta['runs']} run(s) per "
      "measurement, after one warm-up run (none with --quick); within each group the commands "
      "take turns, in an order rotated from run to run. Times are wall-clock, peak RSS is GNU "
      "time's `%M` (the largest process of the command).")
    w("")
    w("## Machine")
    w("")
    w(f"- CPU: {meta['cpu']}, {meta['cores']} cores; kernel {meta['kernel']}")
    w(f"- Load average (1, 5, 15 min) before: {meta['load_before']}; after: {meta['load_after']}")
    load = max(float(x) for x in (meta["load_before"] + " " + meta["load_after"]).split())
    if load > 0.5 * int(meta["cores"]):
        w(f"- **The machine was busy with other work while this ran** (load up to {load:.1f} on "
          f"{meta['cores']} cores): the times are longer and noisier than on an idle machine, "
          "and the ratios less certain.")
    w("")
    w("## Release")
    w("")
    w(f"Made by `tools/make-release.sh` from `bench/make-payload.py` (ELF files of this machine's "
      f"/usr, generated text, incompressible data, symbolic links), version {meta['version']}:")
    w("")
    w(f"- engine archive `{engine_name}`: {int(engine_bytes) / MIB:.1f} MiB compressed, "
      f"{entries} entries of which {files} files, {int(unpacked) / MIB:.1f} MiB unpacked")
    w(f"- tools archive `{tools_name}`: {int(tools_bytes) / MIB:.1f} MiB compressed")
    w("")
    data_local = meta.get("data_local", "tmpfs")
    w("Served by nginx over TLS (certificates of a CA made for the run) on 127.0.0.2 and 127.0.0.3 inside the "
      "sandbox's network namespace; downloads go to an ext4 disk image, extraction to the "
      f"device's /data/local ({data_local}). The capped mirror is the same nginx with `limit_rate` "
      f"{int(engine_bytes) // 10 / MIB:.1f} MiB/s per connection (one connection takes 10 s "
      "for the engine archive).")
    w("")
    w("## Medians")
    w("")
    w("| measurement | median s | min s | max s | MiB/s | peak RSS MiB |")
    w("|---|---:|---:|---:|---:|---:|")
    for label, (what, basis) in LABELS.items():
        if label not in times:
            continue
        t = times[label]
        rate = f"{size_of[basis] / MIB / med[label]:.0f}" if basis else ""
        w(f"| {what} | {med[label]:.3f} | {min(t):.3f} | {max(t):.3f} | {rate} | "
          f"{max(rss[label]) / 1024:.1f} |")
    w("")
    w("MiB/s counts the compressed archive for downloads and the unpacked bytes for extraction.")
    w("")
    if meta.get("baseline"):
        w(f"## Against the baseline (commit {meta['baseline']})")
        w("")
        w("Both builds in the same rounds, taking turns; a ratio above 1 means this tree is slower.")
        w("")
        w("| measurement | this tree s | baseline s | ratio |")
        w("|---|---:|---:|---:|")
        for base, this in BASELINE.items():
            if base in med and this in med:
                w(f"| {LABELS[this][0]} | {med[this]:.3f} | {med[base]:.3f} | "
                  f"{med[this] / med[base]:.2f}x |")
        w("")
    stages_path = os.path.join(work, "stages.tsv")
    if os.path.exists(stages_path):
        stages = {}
        for row in read_tsv(stages_path):
            label, rnd, unpack, down = row[:4]
            if int(rnd) == 0:
                continue
            st = stages.setdefault(label, {"unpack": [], "down": [], "after": [], "written": []})
            st["unpack"].append(int(unpack) / 1e6)
            st["down"].append(int(down) / 1e6)
            if len(row) >= 6:
                st["after"].append(int(row[4]) / 1e6)
                if int(row[5]) >= 0:
                    st["written"].append(int(row[5]))
        w("## Upgrades: [4/5] and the engine's downtime")
        w("")
        w("From the console of the upgrade runs, each line stamped as it arrives "
          "(`bench/stamp.py`): [4/5] from its header to [5/5]'s; the downtime from [3.5/5]'s "
          "header (the old services stop there) to the deployment script's first line, and after "
          "the stop, from [4/5]'s header (the end of [3.5/5]) to that line; with /data/local on "
          "a disk image, the bytes written to it after the stop (`/proc/diskstats`), which a "
          "phone's flash takes at 50-100 MB/s. The benchmark release ships no supervisor, so "
          "[3.5/5] has none of its pauses here (2 s and 1 s on a device whose supervisor runs).")
        w("")
        w("| build | [4/5] median s | downtime median s | after the stop median s | "
          "written after the stop MiB |")
        w("|---|---:|---:|---:|---:|")
        for label in ("up.installer", "up.installer@base"):
            if label in stages:
                st = stages[label]
                after = f"{statistics.median(st['after']):.3f}" if st["after"] else ""
                written = (f"{statistics.median(st['written']) / MIB:.1f}" if st["written"] else "")
                w(f"| {'this tree' if label == 'up.installer' else 'baseline'} | "
                  f"{statistics.median(st['unpack']):.3f} | {statistics.median(st['down']):.3f} | "
                  f"{after} | {written} |")
        if "up.installer" in stages and "x.tar" in med and stages["up.installer"]["after"]:
            r = statistics.median(stages["up.installer"]["after"]) / med["x.tar"]
            w("")
            w(f"Downtime after the stop against GNU tar unpacking the engine archive: {r:.2f}x "
              f"(limit 0.1x: {'met' if r <= 0.1 else 'not met'}).")
        w("")
    timeline_path = os.path.join(work, "timeline.tsv")
    if os.path.exists(timeline_path):
        # Each console line's median time from the run's first line, in the order this tree
        # prints them; the baseline's beside it where it prints the same line.
        times, order = {}, []
        for label, _rnd, secs, line in read_tsv(timeline_path):
            if not line.strip() or line.startswith("━"):
                continue
            if label == "this" and line not in order:
                order.append(line)
            times.setdefault((label, line), []).append(float(secs))
        w("## A whole run, line by line")
        w("")
        w("Untimed whole runs after the rounds (one per round and build), each console line "
          "stamped as it arrives (`bench/stamp.py`): the median seconds from the run's first line.")
        w("")
        w("| line | this tree s | baseline s |")
        w("|---|---:|---:|")
        for line in order:
            this = statistics.median(times[("this", line)])
            base = times.get(("base", line))
            base_s = f"{statistics.median(base):.3f}" if base else ""
            w(f"| {line.strip().replace('|', '/')} | {this:.3f} | {base_s} |")
        w("")
    w("## Against the targets")
    w("")
    w("| target | ratio | limit | met |")
    w("|---|---:|---:|---|")
    for what, num, den, limit in TARGETS:
        if num in med and den in med:
            r = med[num] / med[den]
            w(f"| {what} | {r:.2f}x | ≤ {limit}x | {'yes' if r <= limit else 'no'} |")
    if "run.installer" in med and "dl.fetch_verify" in med and "x.extractTarGz" in med:
        # The engine archive's download+verify and its unpacking, each alone: a run that overlaps
        # them comes close to the longer one (the tools archive beside them adds its share).
        longer = max(med["dl.fetch_verify"], med["x.extractTarGz"])
        r = med["run.installer"] / longer
        w(f"| whole run vs the longer of download+verify and extraction alone | {r:.2f}x | "
          f"≤ 1.1x | {'yes' if r <= 1.1 else 'no'} |")
    for label in RSS_CHECKED:
        if label in rss:
            peak = max(rss[label])
            w(f"| peak RSS, {LABELS[label][0]} | {peak / 1024:.1f} MiB | ≤ 16 MiB | "
              f"{'yes' if peak <= RSS_LIMIT_KIB else 'no'} |")
    w("")
    w("## Commands")
    w("")
    w("Run in the device root (`chroot`) as `/usr/bin/time -f %M sh -c COMMAND`:")
    w("")
    for label in LABELS:
        if label in commands:
            w(f"- {label}: `{commands[label]}`")
    w("")
    w("## In-process hot paths (bench/hot_paths_bench)")
    w("")
    w("On the host's loopback, one Google Benchmark run; a warning that the library was built as "
      "DEBUG is about Debian's build of Google Benchmark, not about the code measured.")
    w("")
    hot_paths = os.path.join(work, "hot_paths.txt")
    if os.path.exists(hot_paths):
        w("```")
        with open(hot_paths, encoding="utf-8") as fh:
            w(fh.read().rstrip("\n"))
        w("```")
    else:
        w("Not run (--only).")
    print("\n".join(out))


if __name__ == "__main__":
    main()
