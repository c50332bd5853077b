#!/usr/bin/env python3
"""aubio's tempo and beat tracker (Debian python3-aubio) on each file: one JSON line per file."""

import json
import sys

import aubio
import numpy as np


def track(path):
    hop = 512
    source = aubio.source(path, 0, hop)
    tempo = aubio.tempo("default", 2 * hop, hop, source.samplerate)
    beats = []
    while True:
        samples, read = source()
        if tempo(samples):
            beats.append(float(tempo.get_last_s()))
        if read < hop:
            break
    bpm = 60.0 / float(np.median(np.diff(beats))) if len(beats) > 1 else 0.0
    return {"file": path, "tempo": bpm, "beats": beats}


for path in sys.argv[1:]:
    print(json.dumps(track(path)), flush=True)
