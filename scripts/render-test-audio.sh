#!/usr/bin/env bash
# Renders the labelled test audio into test-audio/ when it is missing or out of date.
# The set is cached: a digest of the generator's files, the seed and the versions of the
# sound font and tools is kept in test-audio/digest; a matching digest means nothing to do.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out="$root/test-audio"
seed=1
soundfont=/usr/share/sounds/sf2/FluidR3_GM.sf2

for tool in fluidsynth sox flac oggenc python3; do
  command -v "$tool" >/dev/null || { echo "render-test-audio: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done
[ -f "$soundfont" ] || { echo "render-test-audio: $soundfont is missing (fluid-soundfont-gm)" >&2; exit 1; }

digest=$( {
  echo "seed $seed"
  for f in scripts/testaudio/*.py scripts/render-test-audio.sh; do sha256sum "$f"; done
  dpkg-query -W -f='${Package} ${Version}\n' fluid-soundfont-gm fluidsynth sox flac vorbis-tools 2>/dev/null || true
  fluidsynth --version 2>&1 | head -1
  sox --version 2>&1 | head -1
} | sha256sum | cut -d' ' -f1)

if [ -f "$out/digest" ] && [ "$(cat "$out/digest")" = "$digest" ] \
   && [ -f "$out/instruments/labels.json" ] && [ -f "$out/backing/labels.json" ]; then
  echo "Test audio is up to date ($out)."
  exit 0
fi

echo "Rendering the test audio into $out ..."
rm -rf "$out.new"
mkdir -p "$out.new"
python3 scripts/testaudio/make_test_audio.py --out "$out.new" --seed "$seed" --jobs "$(nproc)"
echo "$digest" > "$out.new/digest"
rm -rf "$out"
mv "$out.new" "$out"
