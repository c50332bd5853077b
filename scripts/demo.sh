#!/usr/bin/env bash
# Installs what is needed, builds the engine and runs a short scripted session on a real
# audio device (a JACK dummy server when the machine has no sound card).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/render-test-audio.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release LarkpinAudioHost larkpin_jack_player
python3 scripts/demo.py
