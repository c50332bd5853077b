#!/usr/bin/env bash
# Builds every benchmark in Release (build/bench) and runs them all, printing their tables.
# Installs the build dependencies and the benchmark-only peers (Rubber Band, SoundTouch) first,
# which needs root. Figures are printed, never checked: compare ratios, the machine may be shared.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -eq 0 ]]; then
  bash scripts/install-deps.sh
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends librubberband-dev libsoundtouch-dev >/dev/null
else
  echo "bench.sh: not root, skipping package installation" >&2
fi

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=$(ninja -C build/bench -t targets all | sed -n 's/^\(bench_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [[ -z "$targets" ]]; then
  echo "bench.sh: no bench_* targets" >&2
  exit 1
fi
# shellcheck disable=SC2086
ninja -C build/bench -j"$(nproc)" $targets

status=0
for target in $targets; do
  executable=$(find build/bench -type f -name "$target" -perm -u+x | head -n 1)
  [[ -n "$executable" ]] || continue
  echo
  echo "=== $target"
  "$executable" "$@" || status=1
done
exit $status
