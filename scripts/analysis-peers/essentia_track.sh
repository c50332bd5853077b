#!/usr/bin/env bash
# Essentia (WebAssembly build) on one file: decodes it to raw float mono 44.1 kHz with sox, then
# runs essentia_runner.js. One JSON line on stdout.
set -euo pipefail
raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
sox "$1" -t f32 -c 1 -r 44100 "$raw"
node "$(dirname "$0")/essentia_runner.js" "$1" "$raw"
