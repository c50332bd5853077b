#!/usr/bin/python3
"""Draws docs/images/gate-noise-floor.png from the output of bench_GateNoiseFloorData.

Usage:
    /usr/bin/python3 scripts/plot_gate.py --tool build/release/bench/bench_GateNoiseFloorData
    /usr/bin/python3 scripts/plot_gate.py --data gate.csv [--out docs/images/gate-noise-floor.png]
"""

import collections

import matplotlib
from plot_data import data_lines

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SERIES = {
    "input": ("input: two notes over -60 dBFS hiss", "0.55", 1.0),
    "ungated": ('"guitar-lead", no gate (-96 dBFS)', "tab:red", 1.4),
    "gated": ('"guitar-lead", gate at -50 dBFS', "tab:blue", 1.4),
}
FLOOR = -200.0
SHOWN_FLOOR = -140.0


def read_rows(lines):
    levels = collections.defaultdict(list)
    spectra = collections.defaultdict(list)
    for line in lines:
        kind, name, x, y = line.strip().split(",")
        (levels if kind == "level" else spectra)[name].append((float(x), float(y)))
    return levels, spectra


def plot(levels, spectra, out):
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(11, 9), gridspec_kw={"hspace": 0.35})

    for name, (label, colour, width) in SERIES.items():
        rows = levels[name]
        top.plot([r[0] for r in rows], [max(r[1], SHOWN_FLOOR) for r in rows], color=colour, linewidth=width, label=label)
    top.axhline(-50, color="tab:blue", linestyle=":", linewidth=1.0, label="gate threshold")
    top.set_ylim(SHOWN_FLOOR, 0)
    top.set_xlim(0, 2.56)
    top.set_xlabel("time (s)")
    top.set_ylabel("RMS level over 10 ms (dBFS)")
    top.set_title("Level: between the notes the gate closes (50 ms hold, 80 ms fade); at the bottom edge: below -140 dBFS")
    top.grid(True, alpha=0.35)
    top.legend(loc="lower right", fontsize=9)
    top.axvspan(1.1, 1.5, color="0.9", zorder=0)

    for name, (label, colour, width) in SERIES.items():
        rows = spectra[name]
        bottom.plot([r[0] for r in rows], [max(r[1], SHOWN_FLOOR) for r in rows], color=colour, linewidth=width, label=label)
    bottom.set_xscale("log")
    bottom.set_xlim(40, 24000)
    ticks = [50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]
    bottom.set_xticks(ticks)
    bottom.set_xticklabels([f"{t // 1000}k" if t >= 1000 else str(t) for t in ticks])
    bottom.set_ylim(SHOWN_FLOOR, 0)
    bottom.set_xlabel("frequency (Hz)")
    bottom.set_ylabel("dB re a full-scale sine (per 11.7 Hz bin)")
    bottom.set_title("Noise floor between the notes (shaded above, 1.1-1.5 s): the gated output is silent")
    bottom.grid(True, which="major", alpha=0.35)
    bottom.legend(loc="upper right", fontsize=9)

    fig.suptitle("Noise gate on \"guitar-lead\" at monitor level 100", fontsize=13)
    fig.savefig(out, dpi=90, bbox_inches="tight")


def main():
    lines, out = data_lines(__doc__, "bench_GateNoiseFloorData", "docs/images/gate-noise-floor.png")
    levels, spectra = read_rows(lines)
    plot(levels, spectra, out)


if __name__ == "__main__":
    main()
