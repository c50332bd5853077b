// Essentia's rhythm, key and chord extractors (its WebAssembly build from npm) on one track:
//   node essentia_runner.js TRACK_NAME RAW_FILE
// RAW_FILE holds the track as 32-bit float mono samples at 44.1 kHz. Prints one JSON line in the
// format scripts/eval_analysis.py reads.
const fs = require('fs');
const { Essentia, EssentiaWASM } = require('essentia.js');

const [name, rawPath] = process.argv.slice(2);
const bytes = fs.readFileSync(rawPath);
const samples = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
const rate = 44100;
const essentia = new Essentia(EssentiaWASM);
const signal = essentia.arrayToVector(samples);

const rhythm = essentia.RhythmExtractor2013(signal, 208, 'degara', 40);
const beats = Array.from(essentia.vectorToArray(rhythm.ticks));

const key = essentia.KeyExtractor(signal, true, 4096, 4096, 12, 3500, 60, 25, 0.2, 'bgate', rate, 0.0001, 440, 'cosine', 'hann');

// Chords: HPCP of every frame, then the library's chord detection over those frames.
const frameSize = 8192, hop = 4096;
const frames = essentia.FrameGenerator(samples, frameSize, hop);
const hpcps = new EssentiaWASM.VectorVectorFloat();
for (let i = 0; i < frames.size(); ++i) {
  const windowed = essentia.Windowing(frames.get(i), true, frameSize, 'blackmanharris62').frame;
  const spectrum = essentia.Spectrum(windowed, frameSize).spectrum;
  const peaks = essentia.SpectralPeaks(spectrum, 0, 3500, 100, 60, 'magnitude', rate);
  const hpcp = essentia.HPCP(peaks.frequencies, peaks.magnitudes, true, 500, 0, 3500, false, 60, false, 'unitMax', 440, rate, 12, 'squaredCosine', 1).hpcp;
  hpcps.push_back(hpcp);
}
const detected = essentia.ChordsDetection(hpcps, hop, rate, 2.0);
const symbols = [];
for (let i = 0; i < detected.chords.size(); ++i) symbols.push(detected.chords.get(i));

const duration = samples.length / rate;
const chords = [];
symbols.forEach((symbol, i) => {
  const start = i === 0 ? 0 : i * hop / rate;
  const minor = symbol.endsWith('m');
  const root = minor ? symbol.slice(0, -1) : symbol;
  const flats = { Db: 'C#', Eb: 'D#', Gb: 'F#', Ab: 'G#', Bb: 'A#' };
  const label = { root: flats[root] || root, quality: minor ? 'min' : 'maj' };
  const last = chords[chords.length - 1];
  if (last && last.root === label.root && last.quality === label.quality) return;
  if (last) last.end = start;
  chords.push({ start, end: duration, ...label });
});

const tonic = { Db: 'C#', Eb: 'D#', Gb: 'F#', Ab: 'G#', Bb: 'A#' }[key.key] || key.key;
console.log(JSON.stringify({ file: name, tempo: rhythm.bpm, beats, key: { tonic, mode: key.scale }, chords }));
