#!/usr/bin/python3
"""Draws docs/images/tone-responses.png from the output of bench_ToneResponseData.

Usage:
    /usr/bin/python3 scripts/plot_tone.py --tool build/tone/bench/bench_ToneResponseData
    /usr/bin/python3 scripts/plot_tone.py --data tone.csv [--out docs/images/tone-responses.png]
"""

import collections

import matplotlib
from plot_data import data_lines

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.gridspec import GridSpec  # noqa: E402

CABINETS = ["guitar-open", "guitar-closed", "guitar-lead", "bass-modern", "bass-vintage"]
PRESETS = ["direct", "guitar-clean", "guitar-crunch", "guitar-lead", "bass-clean", "bass-drive"]
LEVELS = {"clean": "quiet input", "driven": "loud input"}


def read_rows(lines):
    cabinets = collections.defaultdict(list)
    sweeps = collections.defaultdict(list)
    for line in lines:
        fields = line.strip().split(",")
        if fields[0] == "cabinet":
            cabinets[fields[1]].append(tuple(float(v) for v in fields[2:5]))
        elif fields[0] == "sweep":
            sweeps[(fields[1], fields[2])].append((float(fields[3]), float(fields[4]), float(fields[5])))
    return cabinets, sweeps


def frequency_axis(ax, low, high):
    ax.set_xscale("log")
    ax.set_xlim(low, high)
    ticks = [50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]
    ticks = [t for t in ticks if low <= t <= high]
    ax.set_xticks(ticks)
    ax.set_xticklabels([f"{t // 1000}k" if t >= 1000 else str(t) for t in ticks])
    ax.grid(True, which="major", alpha=0.35)
    ax.set_xlabel("frequency (Hz)")


def plot(cabinets, sweeps, out):
    fig = plt.figure(figsize=(12, 15))
    grid = GridSpec(4, 2, figure=fig, hspace=0.45, wspace=0.2, top=0.95)
    colours = plt.get_cmap("tab10").colors

    ax = fig.add_subplot(grid[0, :])
    for i, name in enumerate(CABINETS):
        rows = cabinets[name]
        f = [r[0] for r in rows]
        ax.plot(f, [r[2] for r in rows], color=colours[i], linewidth=1.8, label=f"{name}")
        ax.plot(f, [r[1] for r in rows], color=colours[i], linewidth=0.9, linestyle="--")
    frequency_axis(ax, 20, 20000)
    ax.set_ylim(-40, 20)
    ax.set_ylabel("dB re 1 kHz")
    ax.set_title("Cabinet models: synthesised 2048-sample response at 48 kHz (solid), model curve (dashed)")
    ax.legend(loc="lower center", ncol=5, fontsize=9)

    for p, preset in enumerate(PRESETS):
        ax = fig.add_subplot(grid[1 + p // 2, p % 2])
        for j, (level, label) in enumerate(LEVELS.items()):
            rows = sweeps[(preset, level)]
            input_db = rows[0][0]
            ax.plot([r[1] for r in rows], [r[2] for r in rows], color=colours[j], linewidth=1.6,
                    label=f"output, {label}")
            ax.axhline(input_db, color=colours[j], linewidth=1.0, linestyle=":",
                       label=f"{label}: sine at {input_db:.0f} dB")
        frequency_axis(ax, 40, 16000)
        ax.set_ylim(-60, 0)
        ax.set_ylabel("RMS level (dB re full-scale sine)")
        ax.set_title(f'"{preset}"')
        ax.legend(loc="lower left", fontsize=7.5, ncol=2)

    fig.suptitle("Monitor tone at monitor level 100: sine-sweep responses per preset", fontsize=13, y=0.985)
    fig.savefig(out, dpi=90, bbox_inches="tight")


def main():
    lines, out = data_lines(__doc__, "bench_ToneResponseData", "docs/images/tone-responses.png")
    cabinets, sweeps = read_rows(lines)
    plot(cabinets, sweeps, out)


if __name__ == "__main__":
    main()
