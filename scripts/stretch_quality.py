#!/usr/bin/python3
"""Attack quality of time-stretched audio: rise, pre-echo and doubled attacks, medians over onsets.

For every track (the labelled backing tracks and a synthetic drum pattern generated here) and
every rate, each stretcher renders the same 48 kHz input aligned so that output sample j is
input time j * rate; the figures are taken in the attack band (above 5 kHz) around each onset:
  rise      10 % to 90 % of the 2 ms RMS envelope, from its floor (minimum over the 30 ms before
            the peak) to its peak (within -5 .. +30 ms of the onset), in ms;
  pre-echo  attack-band energy in the 20 ms before the onset against the 20 ms after, in dB;
  doubled   share of onsets with a second envelope peak of at least half the first, 15 to 60 ms
            after it (a local maximum over +-1 ms that rises at least 6 dB above the dip before it).
The row "faithful" at a rate is the input measured with the windows around each onset scaled by
the rate (t ms of output after an onset hold t * rate ms of input): what a stretch that only
slows the input down would score, since those windows are fixed in output time.
Onsets: the eighth-note grid of a track's labels, each moved to the steepest rise of the
input's attack envelope within +-10 ms and kept only where that envelope rises at least 6 dB;
for the drum pattern the times it was generated with.

usage: stretch_quality.py --out DIR --reference COMMAND --renderer NAME=COMMAND ... [--rates 0.5,0.75] [--data DIR]
Each COMMAND has {IN}, {OUT} and {RATE} filled in, e.g.
  --renderer "crisp=build/release/larkpin-stretch {IN} {OUT} --rate {RATE} --mode crisp";
the reference renders a labelled track at rate 1 to 48 kHz (the input every stretcher gets).
"""
import argparse
import json
import os
import shlex
import struct
import subprocess
import sys

import numpy as np

SR = 48000


def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(path + ": not a WAV file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            tag, channels, rate = struct.unpack("<HHI", body[:8])
            bits = struct.unpack("<H", body[14:16])[0]
            if tag == 0xFFFE:
                tag = struct.unpack("<H", body[24:26])[0]
            fmt = (tag, channels, rate, bits)
        elif cid == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    tag, channels, rate, bits = fmt
    if tag == 3 and bits == 32:
        x = np.frombuffer(samples, dtype="<f4").astype(np.float64)
    elif tag == 1 and bits == 16:
        x = np.frombuffer(samples, dtype="<i2") / 32768.0
    elif tag == 1 and bits == 24:
        b = np.frombuffer(samples, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        x = np.where(v >= 1 << 23, v - (1 << 24), v) / float(1 << 23)
    elif tag == 1 and bits == 32:
        x = np.frombuffer(samples, dtype="<i4") / 2147483648.0
    else:
        raise ValueError(path + ": unsupported WAV format")
    return rate, x.reshape(-1, channels)


def write_wav(path, x, rate=SR):
    x = np.asarray(x, dtype="<f4")
    channels = x.shape[1]
    payload = x.tobytes()
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(payload), b"WAVE", b"fmt ", 16, 3, channels,
                         rate, rate * 4 * channels, 4 * channels, 32, b"data", len(payload))
    with open(path, "wb") as f:
        f.write(header + payload)


def attack_band(x, rate):
    mono = x.mean(axis=1)
    spectrum = np.fft.rfft(mono)
    spectrum[np.fft.rfftfreq(len(mono), 1.0 / rate) < 5000.0] = 0.0
    return np.fft.irfft(spectrum, len(mono))


def envelope(band, rate):
    w = int(round(0.002 * rate))
    return np.sqrt(np.maximum(np.convolve(band * band, np.ones(w) / w, mode="same"), 0.0))


def ms(t, rate):
    return int(round(t * rate / 1000.0))


def onset_figures(band, env, rate, onset, scale=1.0):
    """rise (ms), pre-echo (dB), doubled (bool) around one onset sample index; `scale` shortens
    the windows after and before the onset (the input measured as a faithful stretch by that rate)."""
    i = int(round(onset))
    lo, hi = i - ms(5 * scale, rate), i + ms(30 * scale, rate)
    if lo - ms(60, rate) < 0 or hi + ms(70, rate) >= len(env):
        return None
    peak = lo + int(np.argmax(env[lo:hi]))
    floor = env[peak - ms(30, rate):peak + 1].min()
    top = env[peak]
    delta = top - floor
    if delta <= 0:
        return None
    j = peak
    while j > 0 and env[j] >= floor + 0.1 * delta:
        j -= 1
    k = j
    while env[k] < floor + 0.9 * delta:
        k += 1
    rise = (k - j) * 1000.0 / rate
    before = np.sum(band[i - ms(20 * scale, rate):i] ** 2)
    after = np.sum(band[i:i + ms(20 * scale, rate)] ** 2) + 1e-30
    pre = 10.0 * np.log10(before / after + 1e-30)
    doubled = False
    half = ms(1, rate)
    for m in range(peak + ms(15 * scale, rate), peak + ms(60 * scale, rate) + 1):
        v = env[m]
        if v >= 0.5 * top and v == env[m - half:m + half + 1].max() and env[peak:m].min() <= 0.5 * v:
            doubled = True
            break
    return rise, pre, doubled


def figures(path, onsets_s, rate, scale=1.0):
    sr, x = read_wav(path)
    band = attack_band(x, sr)
    env = envelope(band, sr)
    rows = [onset_figures(band, env, sr, t / rate * sr, scale) for t in onsets_s]
    rows = [r for r in rows if r is not None]
    if not rows:
        return None
    return (float(np.median([r[0] for r in rows])), float(np.median([r[1] for r in rows])),
            float(np.mean([r[2] for r in rows])), len(rows))


def drum_pattern(path):
    """16 s at 100 bpm: kick on 1 and 3, snare on 2 and 4, hi-hat on every eighth, over a held
    three-note chord. Returns the onset times (every eighth)."""
    rng = np.random.default_rng(7)
    n = 16 * SR
    x = np.zeros(n)
    t = np.arange(n) / SR
    for f in (196.0, 246.94, 293.66):
        x += 0.03 * np.sin(2 * np.pi * f * t) + 0.01 * np.sin(2 * np.pi * 2 * f * t)
    eighth = 60.0 / 100.0 / 2
    onsets = []
    k = 0
    start = 0.5
    while start + k * eighth < 15.0:
        t0 = start + k * eighth
        i = int(round(t0 * SR))
        onsets.append(i / SR)
        def add(sig):
            m = min(len(sig), n - i)
            x[i:i + m] += sig[:m]
        d = np.arange(int(0.3 * SR)) / SR
        attack = np.minimum(1.0, d / 0.0005)
        hat = np.diff(rng.standard_normal(len(d) + 1)) * np.exp(-d / 0.02) * attack
        add(0.15 * hat)
        if k % 4 == 2:
            snare = (rng.standard_normal(len(d)) * np.exp(-d / 0.05) + np.sin(2 * np.pi * 180 * d) * np.exp(-d / 0.08))
            add(0.35 * snare * attack)
        if k % 4 == 0:
            phase = 2 * np.pi * np.cumsum(50 + 70 * np.exp(-d / 0.03)) / SR
            add(0.6 * np.sin(phase) * np.exp(-d / 0.15) * attack)
        k += 1
    write_wav(path, np.stack([x, x * 0.9], axis=1))
    return onsets


def grid_onsets(track, reference):
    sr, x = read_wav(reference)
    band = attack_band(x, sr)
    env = envelope(band, sr)
    slope = np.diff(env, prepend=env[0])
    step = 60.0 / track["tempo_bpm"] / 2
    onsets = []
    t = track["first_downbeat_s"]
    while t < track["duration_s"] - 0.2:
        i = int(round(t * sr))
        lo, hi = max(0, i - ms(10, sr)), i + ms(10, sr)
        if lo > ms(40, sr) and hi < len(env):
            j = lo + int(np.argmax(slope[lo:hi]))
            floor = env[j - ms(30, sr):j + 1].min()
            if env[j:j + ms(30, sr)].max() >= 2.0 * floor:
                onsets.append(j / sr)
        t += step
    return onsets


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--data", default=None, help="directory with backing/labels.json")
    parser.add_argument("--rates", default="0.5,0.75")
    parser.add_argument("--reference", required=True, help="COMMAND rendering IN at rate 1 to OUT (48 kHz)")
    parser.add_argument("--renderer", action="append", default=[], help="NAME=COMMAND")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rates = [float(r) for r in args.rates.split(",")]

    def run(command, inp, out, rate):
        cmd = command.replace("{IN}", shlex.quote(inp)).replace("{OUT}", shlex.quote(out)).replace("{RATE}", repr(rate))
        subprocess.run(cmd, shell=True, check=True)

    tracks = []
    drums = os.path.join(args.out, "drum_pattern.wav")
    tracks.append(("drum pattern", drums, drum_pattern(drums)))
    if args.data and os.path.exists(os.path.join(args.data, "backing", "labels.json")):
        labels = json.load(open(os.path.join(args.data, "backing", "labels.json")))
        # The two tracks written out as WAV; the others (FLAC only) are the analysis set.
        for track in labels["tracks"]:
            if "wav" not in track["files"]:
                continue
            source = os.path.join(args.data, "backing", track["files"]["wav"])
            reference = os.path.join(args.out, track["name"] + "_48k.wav")
            run(args.reference, source, reference, 1.0)
            tracks.append((track["name"], reference, grid_onsets(track, reference)))

    renderers = [r.split("=", 1) for r in args.renderer]
    print("%-26s %-6s %-22s %9s %9s %8s %5s" % ("track", "rate", "stretcher", "rise ms", "pre dB", "doubled", "n"))
    for name, path, onsets in tracks:
        r = figures(path, onsets, 1.0)
        print("%-26s %-6s %-22s %9.1f %9.1f %8.2f %5d" % (name, "1", "input", r[0], r[1], r[2], r[3]))
        for rate in rates:
            r = figures(path, onsets, 1.0, rate)
            print("%-26s %-6g %-22s %9.1f %9.1f %8.2f %5d" % (name, rate, "faithful", r[0], r[1], r[2], r[3]))
            for rname, command in renderers:
                out = os.path.join(args.out, "%s_%s_%g.wav" % (os.path.basename(path)[:-4], rname, rate))
                run(command, path, out, rate)
                r = figures(out, onsets, rate)
                print("%-26s %-6g %-22s %9.1f %9.1f %8.2f %5d" % (name, rate, rname, r[0], r[1], r[2], r[3]), flush=True)


if __name__ == "__main__":
    sys.exit(main())
