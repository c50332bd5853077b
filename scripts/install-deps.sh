#!/usr/bin/env bash
# Installs the Debian 12 packages the engine, its tests and its demo need (run as root).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache
  juce-modules-source
  libcurl4-openssl-dev libflac-dev libvorbis-dev libogg-dev libasound2-dev
  libjack-jackd2-dev jackd2
  libfftw3-dev libebur128-dev
  libqm-dsp-dev
  nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3 python3-jsonschema
  fluidsynth fluid-soundfont-gm sox libsox-fmt-base flac vorbis-tools
  # Benchmarks only: the time-stretch peers and the attack-quality analysis.
  librubberband-dev libsoundtouch-dev python3-numpy
  # Track analysis accuracy: mir_eval and the peers (aubio; Essentia's WebAssembly build runs on node).
  python3-mir-eval python3-scipy python3-aubio aubio-tools nodejs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # jackd2 asks about real-time priority at install time; answer for it.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The Node client (clients/node) needs Node.js 18 or later with npm; a Node.js installed
# otherwise (with its own npm) is kept, Debian's is taken when there is none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
