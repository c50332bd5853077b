#!/usr/bin/env python3
"""Renders the project's labelled test audio into one folder.

    python3 scripts/testaudio/make_test_audio.py --out test-audio [--seed 1] [--jobs 2]

Writes instruments/ (48 kHz mono FLAC + labels.json) and backing/ (44.1 kHz stereo tracks +
labels.json). Everything follows from the seed; the labels come from the same plans as the MIDI.
Exits with status 1 after printing PROBLEM lines if a rendered file fails its checks.
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import backing  # noqa: E402
import instruments  # noqa: E402
import render  # noqa: E402
from theory import STANDARD_OPEN_STRINGS  # noqa: E402

DEFAULT_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
INSTRUMENT_BATCHES = 8


def tool_versions():
    def first_line(cmd):
        try:
            out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
            return next((l.strip() for l in out.splitlines() if l.strip()), "")
        except OSError:
            return "missing"

    def package(name):
        try:
            return subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True).stdout.strip() or "unknown"
        except OSError:
            return "unknown"

    return {
        "fluidsynth": first_line(["fluidsynth", "--version"]),
        "sox": first_line(["sox", "--version"]),
        "flac": first_line(["flac", "--version"]),
        "oggenc": first_line(["oggenc", "--version"]),
        "fluid-soundfont-gm": package("fluid-soundfont-gm"),
    }


def _instrument_job(batch, out_dir, work_dir, soundfont, tag):
    return render.render_instrument_batch(batch, out_dir, work_dir, soundfont, tag)


def _backing_job(plan, out_dir, work_dir, soundfont):
    return render.render_backing(plan, out_dir, work_dir, soundfont)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--soundfont", default=DEFAULT_SOUNDFONT)
    parser.add_argument("--only", choices=["instruments", "backing"], help="render one set (for development)")
    args = parser.parse_args()

    started = time.monotonic()
    versions = tool_versions()
    out = os.path.abspath(args.out)
    inst_dir = os.path.join(out, "instruments")
    back_dir = os.path.join(out, "backing")
    for d in (inst_dir, back_dir):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)

    items = instruments.build(args.seed)
    plans = backing.named_tracks() + backing.analysis_tracks(args.seed) + backing.hard_tracks(args.seed)
    problems = []
    with tempfile.TemporaryDirectory(prefix="larkpin-testaudio-") as work, \
            concurrent.futures.ProcessPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = []
        # Longest first: backing tracks, then the instrument batches fill the gaps.
        if args.only == "instruments":
            plans = []
        if args.only == "backing":
            items = []
        for plan in sorted(plans, key=lambda p: -p["num_samples"]):
            futures.append(("backing", pool.submit(_backing_job, plan, back_dir, work, args.soundfont)))
        size = (len(items) + INSTRUMENT_BATCHES - 1) // INSTRUMENT_BATCHES
        for b in range(INSTRUMENT_BATCHES if items else 0):
            batch = items[b * size:(b + 1) * size]
            futures.append(("instruments", pool.submit(_instrument_job, batch, inst_dir, work, args.soundfont, f"batch{b}")))
        rendered_items = {}
        track_labels = {}
        for kind, future in futures:
            result, found = future.result()
            problems += found
            if kind == "instruments":
                for item in result:
                    rendered_items[item["file"]] = item
            else:
                track_labels[result["name"]] = result

    counts = {}
    for item in items:
        counts[item["kind"]] = counts.get(item["kind"], 0) + 1
    common = {"seed": args.seed, "generator": "scripts/testaudio/make_test_audio.py",
              "soundfont": f"{os.path.basename(args.soundfont)} (Debian package fluid-soundfont-gm)",
              "tool_versions": versions}
    inst_labels = {"set": "development", **common, "sample_rate": instruments.SAMPLE_RATE, "channels": 1,
                   "bits_per_sample": 16, "standard_open_strings": STANDARD_OPEN_STRINGS, "counts": counts,
                   "files": [rendered_items[i["file"]] for i in items]}
    tracks = [track_labels[p["name"]] for p in plans]
    back_labels = {**common, "beat_note": "beats are the counted beats: quarter notes in 4/4 and 3/4, dotted "
                   "quarters in 6/8 (two per bar); times in seconds from the start of the file",
                   "tracks": tracks}
    with open(os.path.join(inst_dir, "labels.json"), "w") as f:
        json.dump(inst_labels, f, indent=1)
    with open(os.path.join(back_dir, "labels.json"), "w") as f:
        json.dump(back_labels, f, indent=1)

    for p in problems:
        print("PROBLEM", p)
    seconds = sum(i["num_samples"] for i in items) / instruments.SAMPLE_RATE
    track_seconds = sum(t["num_samples"] for t in tracks) / backing.SAMPLE_RATE
    print(f"rendered {len(items)} instrument files ({seconds:.0f} s) and {len(tracks)} backing tracks "
          f"({track_seconds:.0f} s) in {time.monotonic() - started:.1f} s")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
