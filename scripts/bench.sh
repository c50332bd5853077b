#!/usr/bin/env bash
# Builds every benchmark in Release (build/bench) and runs them all, printing their tables.
# Installs the build dependencies and the benchmark-only peers (Rubber Band, SoundTouch) first,
# which needs root. Then renders the drum pattern and the labelled backing tracks through the
# engine (smooth and crisp) and the peers and prints their attack quality side by side
# (scripts/stretch_quality.py). Figures are printed, never checked: compare ratios, the machine
# may be shared.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -eq 0 ]]; then
  bash scripts/install-deps.sh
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

ninja -C build/bench larkpin-stretch stretch-peer-render
# The engine binary itself, for what it costs while running (bench/engine_cost.py).
ninja -C build/bench LarkpinAudioHost

status=0
for target in $targets; do
  executable=$(find build/bench -type f -name "$target" -perm -u+x | head -n 1)
  [[ -n "$executable" ]] || continue
  echo
  echo "=== $target"
  "$executable" "$@" || status=1
done

echo
echo "=== attack quality: rise ms, pre-echo dB, share of doubled attacks (medians over onsets)"
data=$(sed -n 's/^LARKPIN_DATA_DIR:PATH=//p' build/bench/CMakeCache.txt)
render="build/bench/larkpin-stretch {IN} {OUT} --rate {RATE}"
peer="build/bench/stretch-peer-render {IN} {OUT} --rate {RATE} --peer"
/usr/bin/python3 scripts/stretch_quality.py --out build/bench/stretch-quality --data "$data" --rates 0.5,0.75 \
  --reference "build/bench/larkpin-stretch {IN} {OUT} --rate 1" \
  --renderer "smooth=$render --mode smooth" --renderer "crisp=$render --mode crisp" \
  --renderer "r3=$peer r3" --renderer "r2-crisp=$peer r2-crisp" --renderer "soundtouch=$peer soundtouch" || status=1
# CPU, resident size and threads of the running engine on a JACK dummy server: idle, playing,
# playing stretched with the monitor on.
if command -v jackd >/dev/null; then
  echo
  echo "=== engine_cost"
  python3 bench/engine_cost.py --binary build/bench/LarkpinAudioHost || status=1
  echo
  echo "=== preload_switch"
  python3 bench/preload_switch.py --binary build/bench/LarkpinAudioHost || status=1
fi
# The long practice session (at least 10 minutes), only when asked for.
if [[ "${LARKPIN_LONG_SESSION:-0}" == 1 ]] && command -v jackd >/dev/null; then
  echo
  echo "=== long session"
  python3 scripts/long-session.py --binary build/bench/LarkpinAudioHost --minutes "${LARKPIN_LONG_SESSION_MINUTES:-10}" || status=1
fi
exit $status
