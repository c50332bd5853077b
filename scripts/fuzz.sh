#!/usr/bin/env bash
# Builds the command-line fuzzer with clang (in its own build directory) and runs it for a
# bounded time. Fails on a crash, a sanitizer report, malformed event text or a hang.
#   LARKPIN_FUZZ_SECONDS   run time (default 60)
#   LARKPIN_FUZZ_BUILD_DIR build directory (default build/fuzz)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LARKPIN_FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${LARKPIN_FUZZ_SECONDS:-60}"

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLARKPIN_BUILD_FUZZ=ON -DLARKPIN_BUILD_TESTS=ON -DLARKPIN_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j2 fuzz_command_line

# The fuzzer grows its corpus as it goes: work on a copy, keep the seeds as committed.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/fuzz-artifacts"
cp "$root"/tests/fuzz/corpus/* "$work/corpus/"

echo "fuzzing command lines for ${seconds} s"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/tests/fuzz/ubsan.supp"
if ! "$build/tests/fuzz/fuzz_command_line" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -dict="$root/tests/fuzz/command.dict" \
    -artifact_prefix="$build/fuzz-artifacts/" -print_final_stats=1 \
    "$work/corpus" 2> "$work/fuzz.log"; then
  tail -n 60 "$work/fuzz.log" >&2
  echo "fuzz: FAILED (crash, sanitizer report or hang); reproducer in $build/fuzz-artifacts/" >&2
  exit 1
fi
grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/fuzz.log" || true
echo "fuzz: passed"
