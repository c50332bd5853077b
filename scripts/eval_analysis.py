#!/usr/bin/env python3
"""Scores track analyses against the rendered backing tracks' labels with mir_eval.

    eval_analysis.py --data test-audio/backing --result ours=ours.jsonl --result aubio=aubio.jsonl ...

Each result file holds one JSON object per line, {"file": ..., and any of "tempo", "beats",
"downbeats", "beatsPerBar", "key": {"tonic", "mode"}, "chords": [{"start", "end", "root", "quality"}]};
a system is scored only on what it reports. Prints one table per split (and both splits together)
with, per system: beat F-measure (+-70 ms, no leading beats trimmed), share of tracks with the
tempo within 4 %, downbeat F-measure, share with the right beats per bar (a 6/8 track counted in 2
or 6), MIREX weighted key score, and duration-weighted chord symbol recall (major/minor and
sevenths vocabularies) with over- and under-segmentation.
"""

import argparse
import json
import os
import sys

import numpy as np

try:
    import mir_eval
except ImportError:  # Debian's python3-mir-eval lives in the system interpreter
    sys.exit("eval_analysis.py: needs mir_eval (Debian python3-mir-eval; run with /usr/bin/python3)")


def load_results(path):
    results = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                r = json.loads(line)
                results[os.path.splitext(os.path.basename(r["file"]))[0]] = r
    return results


def chord_label(root, quality):
    return "N" if root == "N" else f"{root}:{quality}"


def tempo_ok(track, tempo):
    reference = track["tempo_bpm"]
    choices = [reference, 3 * reference] if track.get("meter") == "6/8" else [reference]
    return any(abs(tempo - c) <= 0.04 * c for c in choices)


def meter_ok(track, bpb):
    return bpb in ((2, 6) if track.get("meter") == "6/8" else (track["beats_per_bar"],))


def chord_scores(track, estimate):
    ref = track["chord_timeline"]
    ref_iv = np.array([[c["start"], c["end"]] for c in ref])
    ref_lab = [chord_label(c["root"], c["quality"]) for c in ref]
    est_iv = np.array([[c["start"], c["end"]] for c in estimate])
    est_lab = [chord_label(c["root"], c["quality"]) for c in estimate]
    est_iv, est_lab = mir_eval.util.adjust_intervals(est_iv, est_lab, ref_iv.min(), ref_iv.max(),
                                                     mir_eval.chord.NO_CHORD, mir_eval.chord.NO_CHORD)
    intervals, r, e = mir_eval.util.merge_labeled_intervals(ref_iv, ref_lab, est_iv, est_lab)
    durations = mir_eval.util.intervals_to_durations(intervals)
    out = {}
    for name, rule in (("majmin", mir_eval.chord.majmin), ("sevenths", mir_eval.chord.sevenths)):
        comparison = rule(r, e)
        valid = comparison >= 0
        out[name] = (float(np.sum(durations[valid] * comparison[valid])), float(np.sum(durations[valid])))
    out["overseg"] = mir_eval.chord.overseg(ref_iv, est_iv)
    out["underseg"] = mir_eval.chord.underseg(ref_iv, est_iv)
    return out


def score_track(track, result):
    s = {}
    if result.get("beats") is not None:
        s["beatF"] = mir_eval.beat.f_measure(np.array(track["beats"]), np.array(result["beats"]), 0.07)
    if result.get("tempo") is not None:
        s["tempo"] = 1.0 if tempo_ok(track, result["tempo"]) else 0.0
    if result.get("downbeats") is not None:
        s["downbeatF"] = mir_eval.beat.f_measure(np.array(track["downbeats"]), np.array(result["downbeats"]), 0.07)
    if result.get("beatsPerBar") is not None:
        s["meter"] = 1.0 if meter_ok(track, result["beatsPerBar"]) else 0.0
    if result.get("key") is not None:
        s["key"] = mir_eval.key.weighted_score(f"{track['key_tonic']} {track['key_mode']}",
                                               f"{result['key']['tonic']} {result['key']['mode']}")
    if result.get("chords"):
        s["chords"] = chord_scores(track, result["chords"])
    return s


COLUMNS = [("beatF", "beat F"), ("tempo", "tempo ±4 %"), ("downbeatF", "downbeat F"), ("meter", "beats/bar"),
           ("key", "key (MIREX)"), ("majmin", "chords majmin"), ("sevenths", "chords sevenths"),
           ("overseg", "over-seg"), ("underseg", "under-seg")]


def summarise(scores):
    row = {}
    for key in ("beatF", "tempo", "downbeatF", "meter", "key"):
        values = [s[key] for s in scores if key in s]
        row[key] = float(np.mean(values)) if values else None
    chords = [s["chords"] for s in scores if "chords" in s]
    for key in ("majmin", "sevenths"):
        total = sum(c[key][1] for c in chords)
        row[key] = sum(c[key][0] for c in chords) / total if total > 0 else None
    for key in ("overseg", "underseg"):
        row[key] = float(np.mean([c[key] for c in chords])) if chords else None
    return row


def table(title, systems, tracks, results):
    lines = [f"{title} ({len(tracks)} tracks)", "",
             "| analyser | tracks | " + " | ".join(c[1] for c in COLUMNS) + " |",
             "|---|---|" + "---|" * len(COLUMNS)]
    for name in systems:
        scores = [score_track(t, results[name][t["name"]]) for t in tracks if t["name"] in results[name]]
        row = summarise(scores)
        cells = ["–" if row[k] is None else f"{row[k]:.3f}" for k, _ in COLUMNS]
        lines.append(f"| {name} | {len(scores)} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", required=True, help="folder with the backing tracks' labels.json")
    parser.add_argument("--result", action="append", default=[], help="NAME=results.jsonl (repeatable)")
    parser.add_argument("--per-track", metavar="NAME", help="also list every track's scores for this system")
    args = parser.parse_args()

    labels = json.load(open(os.path.join(args.data, "labels.json")))
    tracks = [t for t in labels["tracks"] if "chord_timeline" in t and "beats" in t]
    results = {}
    for spec in args.result:
        name, path = spec.split("=", 1)
        results[name] = load_results(path)
    systems = list(results)

    for split in ("tuning", "held-out"):
        print(table(f"Split {split}", systems, [t for t in tracks if t.get("split") == split], results))
        print()
    print(table("Both splits", systems, tracks, results))

    if args.per_track:
        print()
        for t in tracks:
            r = results[args.per_track].get(t["name"])
            if r is None:
                continue
            s = score_track(t, r)
            c = s.get("chords", {})
            print(f"{t['name']:42s} {t.get('split', ''):8s} drums={int(t.get('drums', 0))} ref={t['tempo_bpm']}/{t['beats_per_bar']} "
                  f"est={r.get('tempo', 0):.1f}/{r.get('beatsPerBar')} beatF={s.get('beatF', 0):.2f} "
                  f"downF={s.get('downbeatF', 0):.2f} key={s.get('key', 0):.1f}({r.get('key', {}).get('tonic')} {r.get('key', {}).get('mode')}) "
                  f"mm={c.get('majmin', (0, 1))[0] / max(1e-9, c.get('majmin', (0, 1))[1]):.2f} "
                  f"7th={c.get('sevenths', (0, 1))[0] / max(1e-9, c.get('sevenths', (0, 1))[1]):.2f}")


if __name__ == "__main__":
    main()
