#!/usr/bin/env python3
"""The plain baseline: chroma from a short-time Fourier transform, each frame labelled with the best
of 24 major/minor triad templates (no smoothing, no beats), the key from Krumhansl-Kessler profiles
against the whole track's chroma. One JSON line per file."""

import json
import sys

import aubio
import numpy as np

NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
KK_MAJOR = [6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88]
KK_MINOR = [6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17]


def analyse(path, rate=11025, size=4096, hop=2048):
    source = aubio.source(path, rate, hop)
    audio = read_all(source, hop)
    freqs = np.fft.rfftfreq(size, 1.0 / rate)
    band = (freqs > 55) & (freqs < 2000)
    pitch_class = np.round(12 * np.log2(freqs[band] / 440.0) + 69).astype(int) % 12
    frames = [audio[i:i + size] * np.hanning(size) for i in range(0, max(1, len(audio) - size), hop)]
    spectra = np.abs(np.fft.rfft(frames, axis=1))[:, band]
    chroma = np.stack([spectra[:, pitch_class == c].sum(axis=1) for c in range(12)], axis=1)
    templates = [(r, q, np.roll(np.array([1, 0, 0, 1 if q == "min" else 0, 1 if q == "maj" else 0, 0, 0, 1, 0, 0, 0, 0]), r))
                 for q in ("maj", "min") for r in range(12)]
    chords, duration = [], len(audio) / rate
    for i, frame in enumerate(chroma):
        r, q, _ = max(templates, key=lambda t: np.dot(t[2], frame / (np.linalg.norm(frame) + 1e-12)))
        label = ("N", "") if frame.sum() < 1e-3 else (NAMES[r], q)
        start = 0.0 if i == 0 else (i * hop + size / 2) / rate
        if chords and (chords[-1]["root"], chords[-1]["quality"]) == label:
            continue
        if chords:
            chords[-1]["end"] = start
        chords.append({"start": start, "end": duration, "root": label[0], "quality": label[1]})
    total = chroma.sum(axis=0)
    keys = [(np.corrcoef(np.roll(profile, t), total)[0, 1], NAMES[t], mode)
            for t in range(12) for profile, mode in ((KK_MAJOR, "major"), (KK_MINOR, "minor"))]
    _, tonic, mode = max(keys)
    return {"file": path, "key": {"tonic": tonic, "mode": mode}, "chords": chords}


def read_all(source, hop):
    blocks = []
    while True:
        samples, read = source()
        blocks.append(samples[:read].copy())
        if read < hop:
            return np.concatenate(blocks)


for path in sys.argv[1:]:
    print(json.dumps(analyse(path)), flush=True)
