#!/usr/bin/env bash
# Scores the track analysis and its peers on the rendered backing tracks (both splits) with mir_eval:
#   scripts/eval-analysis.sh [DATA_DIR] [ours|all]
# DATA_DIR defaults to test-audio/backing (scripts/render-test-audio.sh renders it). "ours" skips the
# peers (aubio, Essentia's WebAssembly build, the template baseline), which take a few minutes.
# Results land in build/analysis-eval/; the tables are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
data=${1:-test-audio/backing}
which=${2:-all}
out=build/analysis-eval
mkdir -p "$out"
python=/usr/bin/python3   # Debian's interpreter, which has mir_eval and aubio

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release larkpin-analyze >/dev/null

mapfile -t files < <($python - "$data" <<'PY'
import json, os, sys
labels = json.load(open(os.path.join(sys.argv[1], "labels.json")))
for t in labels["tracks"]:
    if "chord_timeline" not in t:
        continue
    for ext in ("flac", "wav", "ogg"):
        path = os.path.join(sys.argv[1], f"{t['name']}.{ext}")
        if os.path.exists(path):
            print(path)
            break
PY
)
echo "eval-analysis: ${#files[@]} tracks in $data" >&2

build/release/tools/larkpin-analyze "${files[@]}" > "$out/ours.jsonl"
results=(--result "ours=$out/ours.jsonl")

if [[ $which == all ]]; then
  $python scripts/analysis-peers/aubio_runner.py "${files[@]}" > "$out/aubio.jsonl"
  $python scripts/analysis-peers/baseline.py "${files[@]}" > "$out/baseline.jsonl"
  (cd scripts/analysis-peers && npm install --no-audit --no-fund --silent >/dev/null)
  # One output file per track, so lines of parallel runs cannot interleave.
  mkdir -p "$out/essentia"
  printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} sh -c 'scripts/analysis-peers/essentia_track.sh "$1" > "$2/$(basename "$1").json"' _ {} "$out/essentia"
  cat "$out"/essentia/*.json > "$out/essentia.jsonl"
  results+=(--result "aubio=$out/aubio.jsonl" --result "essentia.js=$out/essentia.jsonl" --result "baseline=$out/baseline.jsonl")
fi

$python scripts/eval_analysis.py --data "$data" "${results[@]}" --per-track ours
