#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the Release build, the same tests
# under AddressSanitizer + UndefinedBehaviorSanitizer, and a bounded fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
bash scripts/render-test-audio.sh

jobs=$(nproc)

echo "== Release build and tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release -j"$jobs"
(cd build/release && ctest --output-on-failure -j2 --timeout 900)

echo "== Node client (clients/node) against the Release engine on a JACK dummy server"
(cd clients/node && npm ci --no-audit --no-fund </dev/null && \
   LARKPIN_HOST_BINARY="$root/build/release/LarkpinAudioHost" npm test </dev/null)

echo "== Sanitizer build and tests (ASan + UBSan)"
# Line tables are all a sanitizer report needs; full debug info would double the compile time.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKPIN_SANITIZE=ON -DLARKPIN_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
ninja -C build/asan -j"$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j2 --timeout 1800)

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzzing the command line handling"
  bash scripts/fuzz.sh
fi

echo "All tests passed."
