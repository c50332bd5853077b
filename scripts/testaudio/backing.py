"""Backing tracks: bass, one or two chord instruments and (mostly) drums, at a constant tempo.

A track is a plan (tempo, meter, key, progression, style, instruments, lead-in) from which
both the MIDI and the labels are derived, so beat, downbeat and chord times are exact by
construction: every event sits on a MIDI tick and the labels use the same ticks.
"""

import random

import midi
from theory import GM_PROGRAM_NAMES, PITCH_CLASSES, QUALITIES, chord_symbol

SAMPLE_RATE = 44100
DRUM_CHANNEL = 9
KICK, RIM, SNARE, CLOSED_HAT, OPEN_HAT, CRASH, RIDE, TOM_LOW, TOM_MID, TOM_HIGH = 36, 37, 38, 42, 46, 49, 51, 45, 47, 50

# Progressions as bars of (semitones above the tonic, quality); a bar with two chords splits evenly.
MAJOR_PROGRESSIONS = {
    "pop": [[(0, "maj")], [(7, "maj")], [(9, "min")], [(5, "maj")]],
    "dominant": [[(0, "maj")], [(5, "maj")], [(7, "7")], [(0, "maj")]],
    "sevenths": [[(0, "maj7")], [(9, "min7")], [(2, "min7")], [(7, "7")]],
    "suspended": [[(0, "maj")], [(0, "sus4")], [(0, "maj")], [(0, "sus2")],
                  [(5, "maj")], [(5, "sus2")], [(7, "sus4")], [(7, "maj")]],
    "power": [[(0, "5")], [(10, "5")], [(5, "5")], [(0, "5")]],
    "punk": [[(0, "5")], [(5, "5")], [(7, "5")], [(5, "5")]],
    "cliche": [[(0, "maj")], [(0, "aug")], [(5, "maj")], [(7, "7")]],
    "circle": [[(0, "maj")], [(5, "maj")], [(11, "dim")], [(4, "min")],
               [(9, "min")], [(2, "min")], [(7, "7")], [(0, "maj")]],
    "changes": [[(0, "maj"), (9, "min")], [(2, "min7"), (7, "7")], [(0, "maj7"), (4, "min")], [(5, "maj"), (7, "sus4")]],
}
MINOR_PROGRESSIONS = {
    "epic": [[(0, "min")], [(8, "maj")], [(3, "maj")], [(10, "maj")]],
    "cadence": [[(0, "min")], [(5, "min")], [(7, "7")], [(0, "min")]],
    "sevenths": [[(0, "min7")], [(5, "min7")], [(10, "7")], [(3, "maj7")]],
    "descent": [[(0, "min")], [(10, "maj")], [(8, "maj")], [(7, "7")]],
    "power": [[(0, "5")], [(8, "5")], [(10, "5")], [(0, "5")]],
    "diminished": [[(0, "min")], [(2, "dim")], [(7, "7")], [(0, "min")]],
    "suspended": [[(0, "min")], [(0, "sus4")], [(0, "min")], [(0, "sus2")],
                  [(8, "maj7")], [(10, "sus4")], [(10, "maj")], [(7, "7")]],
    "augmented": [[(0, "min")], [(5, "min")], [(8, "maj")], [(7, "aug")]],
    "changes": [[(0, "min"), (10, "maj")], [(8, "maj"), (7, "7")], [(0, "min7"), (3, "maj")], [(5, "min7"), (7, "sus4")]],
}

METER_BEATS = {"4/4": 4, "3/4": 3, "6/8": 2}
# Subdivisions of the counted beat: eighths in 4/4 and 3/4, the three eighths of a dotted quarter in 6/8.
METER_SUBDIVISION = {"4/4": 2, "3/4": 2, "6/8": 3}


def _chord_notes(root, quality, low):
    """A close voicing with its root at or above `low`; triads get the root an octave up on top."""
    base = low + (root - low) % 12
    notes = [base + i for i in QUALITIES[quality]]
    if len(notes) == 3 or quality == "5":
        notes.append(base + 12)
    return notes


def _bass_root(root):
    return 28 + (root - 4) % 12  # E1 .. D#2


class Score:
    """Collects the MIDI of one track on a grid of counted beats."""

    def __init__(self, plan, rng):
        self.plan = plan
        self.rng = rng
        self.track = midi.Track()
        self.beat_s = 60.0 / plan["tempo_bpm"]
        self.beats_per_bar = METER_BEATS[plan["meter"]]
        self.sub = METER_SUBDIVISION[plan["meter"]]
        self.bar_s = self.beat_s * self.beats_per_bar
        self.first_downbeat = plan["lead_silence_s"] + plan["pickup_beats"] * self.beat_s

    def at(self, bar, beat=0.0):
        """Seconds of a position: bar 0 is the first full bar, `beat` counts counted beats (fractions allowed)."""
        return midi.quantise(self.first_downbeat + bar * self.bar_s + beat * self.beat_s)

    def hit(self, bar, beat, channel, key, velocity, length_beats):
        start = self.at(bar, beat)
        end = self.at(bar, beat + length_beats)
        velocity = max(1, min(127, velocity + self.rng.randint(-4, 4)))
        self.track.note(start, max(end, start + 1.0 / midi.TICKS_PER_SECOND), channel, key, velocity)

    def strum(self, bar, beat, channel, notes, velocity, length_beats, spread_s=0.012, up=False):
        order = list(reversed(notes)) if up else notes
        start = self.at(bar, beat)
        end = self.at(bar, beat + length_beats)
        for i, key in enumerate(order):
            on = midi.quantise(start + i * spread_s)
            v = max(1, min(127, velocity - (4 if up else 0) + self.rng.randint(-5, 5)))
            self.track.note(on, max(end, on + 0.02), channel, key, v)


# --- parts -------------------------------------------------------------------------------------

def _bass_part(score, bar, chord, beat0, beats, style):
    root, quality = chord
    low = _bass_root(root)
    fifth = low + (7 if quality not in ("dim",) else 6)
    if quality == "aug":
        fifth = low + 8
    ch, v = 1, 96
    accent = 12 if beat0 == 0 else 4
    sub = score.sub
    if style in ("punk", "rock"):
        for k in range(int(beats * 2) if sub == 2 else int(beats * sub)):
            step = 0.5 if sub == 2 else 1.0 / sub
            score.hit(bar, beat0 + k * step, ch, low, v + (accent if k == 0 else -6), step * 0.9)
    elif style in ("pad", "ballad", "arpeggio"):
        score.hit(bar, beat0, ch, low, v + accent, beats * 0.95)
    elif style == "waltz":
        score.hit(bar, beat0, ch, low, v + accent, 0.95)
    elif style == "sixeight":
        for k in range(int(beats)):
            score.hit(bar, beat0 + k, ch, low if k % 2 == 0 else fifth, v + (accent if k == 0 else 0), 0.9)
    else:  # pop, strum
        for k in range(int(beats)):
            key = low if k % 2 == 0 else (fifth if k % 4 == 1 else low + 12)
            score.hit(bar, beat0 + k, ch, key, v + (accent if k == 0 else -4), 0.85)


def _chord_part(score, bar, chord, beat0, beats, pattern, channel, low, velocity):
    notes = _chord_notes(chord[0], chord[1], low)
    accent = 14 if beat0 == 0 else 6
    sub = score.sub
    if pattern == "block":  # one attack per counted beat
        for k in range(int(beats)):
            score.strum(score_bar := bar, beat0 + k, channel, notes, velocity + (accent if k == 0 else 0), 0.9, 0.004)
    elif pattern == "eighths":
        steps = int(round(beats * sub))
        for k in range(steps):
            score.strum(bar, beat0 + k / sub, channel, notes, velocity + (accent if k == 0 else (-2 if k % sub else 2)),
                        0.9 / sub, 0.008, up=(k % 2 == 1))
    elif pattern == "strum":  # acoustic down-up strumming on quarters and offbeats
        for k in range(int(beats)):
            score.strum(bar, beat0 + k, channel, notes, velocity + (accent if k == 0 else 0), 0.95, 0.018)
            if k % 2 == 1 and sub == 2:
                score.strum(bar, beat0 + k + 0.5, channel, notes, velocity - 12, 0.45, 0.012, up=True)
    elif pattern == "arpeggio":
        steps = int(round(beats * sub))
        order = notes + notes[1:-1][::-1]
        for k in range(steps):
            key = order[k % len(order)]
            score.hit(bar, beat0 + k / sub, channel, key, velocity + (accent if k == 0 else -6), 1.5 / sub)
    elif pattern == "hold":
        score.strum(bar, beat0, channel, notes, velocity + accent, beats * 0.98, 0.0)
    elif pattern == "offbeat":  # waltz "pah-pah" on the beats after the first
        for k in range(1, int(beats)):
            score.strum(bar, beat0 + k, channel, notes, velocity - 6, 0.6, 0.003)
        if int(beats) == 1:
            score.strum(bar, beat0, channel, notes, velocity, 0.6, 0.003)
    elif pattern == "power":
        steps = int(round(beats * sub))
        power = _chord_notes(chord[0], "5", 40)[:3] if chord[1] in ("maj", "min", "5") else notes
        for k in range(steps):
            score.strum(bar, beat0 + k / sub, channel, power, velocity + (accent if k == 0 else -4), 0.85 / sub, 0.006)


def _drum_bar(score, bar, style, phrase_start, velocity):
    d = DRUM_CHANNEL
    b = score.beats_per_bar
    if phrase_start:
        score.hit(bar, 0, d, CRASH, velocity + 8, 1.0)
    if style == "punk":
        for k in range(b):
            score.hit(bar, k, d, KICK if k % 2 == 0 else SNARE, velocity + (10 if k == 0 else 0), 0.25)
            score.hit(bar, k + 0.5, d, KICK, velocity - 20, 0.25)
            if not (phrase_start and k == 0):
                score.hit(bar, k, d, CLOSED_HAT if k % 2 else OPEN_HAT, velocity - 15, 0.25)
    elif style in ("rock", "pop", "strum"):
        for k in range(b):
            if k % 2 == 0:
                score.hit(bar, k, d, KICK, velocity + (10 if k == 0 else 0), 0.25)
            else:
                score.hit(bar, k, d, SNARE, velocity, 0.25)
            for half in (0.0, 0.5):
                if not (phrase_start and k == 0 and half == 0.0):
                    score.hit(bar, k + half, d, CLOSED_HAT, velocity - (12 if half else 4), 0.25)
        if style == "rock":
            score.hit(bar, 2.5, d, KICK, velocity - 12, 0.25)
        if style == "pop":
            score.hit(bar, 1.5, d, KICK, velocity - 16, 0.25)
    elif style in ("ballad", "arpeggio"):
        score.hit(bar, 0, d, KICK, velocity + 8, 0.5)
        score.hit(bar, 2, d, KICK, velocity - 6, 0.5)
        score.hit(bar, 1, d, RIM, velocity - 6, 0.5)
        score.hit(bar, 3, d, RIM, velocity - 6, 0.5)
        for k in range(b * 2):
            if not (phrase_start and k == 0):
                score.hit(bar, k * 0.5, d, CLOSED_HAT, velocity - (22 if k % 2 else 14), 0.25)
    elif style == "waltz":
        score.hit(bar, 0, d, KICK, velocity + 8, 0.5)
        for k in range(1, b):
            score.hit(bar, k, d, SNARE if style == "waltz" and k == 1 else CLOSED_HAT, velocity - 14, 0.5)
            score.hit(bar, k, d, CLOSED_HAT, velocity - 16, 0.5)
        if not phrase_start:
            score.hit(bar, 0, d, RIDE, velocity - 10, 0.5)
    elif style == "sixeight":
        score.hit(bar, 0, d, KICK, velocity + 8, 0.5)
        score.hit(bar, 1, d, SNARE, velocity - 2, 0.5)
        for k in range(6):
            if not (phrase_start and k == 0):
                score.hit(bar, k / 3.0, d, CLOSED_HAT, velocity - (10 if k % 3 == 0 else 22), 0.2)
        score.hit(bar, 5 / 3.0, d, KICK, velocity - 18, 0.2)
    else:  # pad: brushes on the beats
        for k in range(b):
            score.hit(bar, k, d, RIDE, velocity - (0 if k == 0 else 14), 0.5)


def _pickup(score, style):
    """The lead-in before the first downbeat: a snare fill, or a bass run up to the first root."""
    n = score.plan["pickup_beats"]
    if n == 0:
        return
    root = score.plan["bars"][0][0][0]
    if score.plan["drums"]:
        steps = n * score.sub
        for k in range(steps):
            key = [TOM_HIGH, TOM_MID, SNARE, TOM_LOW][k % 4] if k >= steps - 2 else SNARE
            score.hit(-1, score.beats_per_bar - n + k / score.sub, DRUM_CHANNEL, key, 70 + 4 * k, 0.2)
    else:
        low = _bass_root(root)
        for k in range(n):
            score.hit(-1, score.beats_per_bar - n + k, 1, low - 2 * (n - k) + (1 if k == n - 1 else 0), 84, 0.9)


def _setup(score, plan):
    t = score.track
    instruments = [(1, plan["bass_program"], 100, 64, 25)]
    for i, part in enumerate(plan["parts"]):
        instruments.append((2 + i, part["program"], part.get("volume", 92), part.get("pan", 64), part.get("reverb", 45)))
    for ch, program, volume, pan, reverb in instruments:
        t.program(0, ch, program)
        t.control(0, ch, 7, volume)
        t.control(0, ch, 10, pan)
        t.control(0, ch, 91, reverb)
        t.control(0, ch, 93, 0)
    if plan["drums"]:
        t.program(0, DRUM_CHANNEL, plan["drum_kit"])
        t.control(0, DRUM_CHANNEL, 7, 100)
        t.control(0, DRUM_CHANNEL, 91, 30)


def compose(plan):
    """The MIDI track and the exact labels of one plan."""
    rng = random.Random(plan["seed"])
    score = Score(plan, rng)
    _setup(score, plan)
    _pickup(score, plan["style"])

    chords = []  # (start_s, end_s, root, quality, bar)
    bars = plan["bars"]
    for bar, bar_chords in enumerate(bars):
        share = score.beats_per_bar / len(bar_chords)
        for i, chord in enumerate(bar_chords):
            beat0 = i * share
            chords.append((score.at(bar, beat0), score.at(bar, beat0 + share), chord[0], chord[1], bar + 1))
            _bass_part(score, bar, chord, beat0, share, plan["style"])
            for k, part in enumerate(plan["parts"]):
                _chord_part(score, bar, chord, beat0, share, part["pattern"], 2 + k, part["low"], part["velocity"])
        if plan["drums"]:
            _drum_bar(score, bar, plan["style"], bar % 4 == 0, plan["drum_velocity"])

    # The end: one more downbeat with the first chord, held, and a crash; the file rings out after it.
    end_bar = len(bars)
    final = bars[0][0]
    final_s = score.at(end_bar)
    duration_s = plan["num_samples"] / SAMPLE_RATE
    hold = (duration_s - final_s - 0.3) / score.beat_s
    score.hit(end_bar, 0, 1, _bass_root(final[0]), 104, hold)
    for k, part in enumerate(plan["parts"]):
        score.strum(end_bar, 0, 2 + k, _chord_notes(final[0], final[1], part["low"]), part["velocity"] + 10, hold, 0.01)
    if plan["drums"]:
        score.hit(end_bar, 0, DRUM_CHANNEL, CRASH, plan["drum_velocity"] + 12, hold)
        score.hit(end_bar, 0, DRUM_CHANNEL, KICK, plan["drum_velocity"] + 10, 0.5)
    chords.append((final_s, duration_s, final[0], final[1], end_bar + 1))
    score.track.end_at(duration_s)

    first_beat = plan["lead_silence_s"]
    beats = []
    k = -plan["pickup_beats"]
    while True:
        t = score.at(0, k)
        if t > final_s + 1e-9:
            break
        beats.append(round(t, 6))
        k += 1
    downbeats = [round(score.at(b), 6) for b in range(end_bar + 1)]

    timeline = []
    if chords[0][0] > 0:
        timeline.append({"start": 0.0, "end": round(chords[0][0], 6), "root": "N", "quality": ""})
    for start, end, root, quality, _ in chords:
        if timeline and timeline[-1]["root"] == PITCH_CLASSES[root] and timeline[-1]["quality"] == quality:
            timeline[-1]["end"] = round(end, 6)
        else:
            timeline.append({"start": round(start, 6), "end": round(end, 6), "root": PITCH_CLASSES[root], "quality": quality})
    timeline[-1]["end"] = round(duration_s, 6)

    labels = {
        "name": plan["name"],
        "tempo_bpm": plan["tempo_bpm"],
        "beats_per_bar": score.beats_per_bar,
        "meter": plan["meter"],
        "beat_unit": "dotted quarter" if plan["meter"] == "6/8" else "quarter",
        "bars": len(bars),
        "pickup_beats": plan["pickup_beats"],
        "lead_silence_s": plan["lead_silence_s"],
        "first_downbeat_s": round(score.first_downbeat, 6),
        "first_beat_s": round(midi.quantise(first_beat), 6),
        "duration_s": round(duration_s, 6),
        "num_samples": plan["num_samples"],
        "peak_dbfs_target": plan["peak_dbfs"],
        "sample_rate": SAMPLE_RATE,
        "channels": 2,
        "bits_per_sample": 16,
        "key": f"{PITCH_CLASSES[plan['tonic']]} {plan['mode']}",
        "key_tonic": PITCH_CLASSES[plan["tonic"]],
        "key_mode": plan["mode"],
        "chords": [{"bar": bar, "start_s": round(start, 4), "chord": chord_symbol(root, quality)}
                   for start, _, root, quality, bar in chords[:-1]],
        "chord_timeline": timeline,
        "beats": beats,
        "downbeats": downbeats,
        "drums": plan["drums"],
        "style": plan["style"],
        "progression": plan["progression"],
        "instruments": _instrument_names(plan),
        "ends_with": "final chord (and crash) on the downbeat after the last bar, ringing out",
        "split": plan["split"],
    }
    return score.track, labels


def _instrument_names(plan):
    names = {"bass": GM_PROGRAM_NAMES[plan["bass_program"]]}
    for i, part in enumerate(plan["parts"]):
        names["chords" if i == 0 else "chords_2"] = f"{GM_PROGRAM_NAMES[part['program']]} ({part['pattern']})"
    if plan["drums"]:
        names["drums"] = f"GM drum kit {plan['drum_kit']} (channel 10)"
    return names


# --- the set -----------------------------------------------------------------------------------

def _progression_bars(plan_rng, mode, name, tonic, target_s, bar_s, double):
    template = (MAJOR_PROGRESSIONS if mode == "major" else MINOR_PROGRESSIONS)[name]
    bars = []
    while not bars or len(bars) * bar_s < target_s:
        for bar in template:
            chords = [((tonic + offset) % 12, quality) for offset, quality in bar]
            bars.extend([chords] * (2 if double else 1))
    while len(bars) * bar_s > target_s + bar_s and len(bars) > 4:
        bars.pop()
    return bars


def named_tracks():
    """The two tracks that playback tests and the demo use by name."""
    def plan(name, tempo, tonic, mode, symbols, bass, parts, samples, progression):
        return {"name": name, "tempo_bpm": tempo, "meter": "4/4", "tonic": tonic, "mode": mode,
                "bars": [[c] for c in symbols], "progression": progression, "style": progression,
                "drums": True, "drum_kit": 0, "drum_velocity": 96, "bass_program": bass, "parts": parts,
                "lead_silence_s": 0.0, "pickup_beats": 0, "num_samples": samples, "peak_dbfs": -3.0,
                "seed": 1000 + tempo, "split": "tuning", "formats": ["wav", "flac", "ogg"]}

    E, A, B, Cs, F, C, G = 4, 9, 11, 1, 5, 0, 7
    rock = plan("backing_rock_E_100bpm", 100, E, "major",
                [(E, "maj"), (E, "maj"), (A, "maj"), (B, "maj"), (E, "maj"), (Cs, "min"), (A, "maj"), (B, "maj"),
                 (E, "maj"), (E, "maj")], 34,
                [{"program": 0, "pattern": "block", "low": 52, "velocity": 84, "pan": 44},
                 {"program": 29, "pattern": "power", "low": 40, "velocity": 90, "pan": 84, "volume": 80}],
                25 * SAMPLE_RATE, "rock")
    ballad = plan("backing_ballad_Am_84bpm", 84, A, "minor",
                  [(A, "min"), (F, "maj"), (C, "maj"), (G, "maj")] * 2, 33,
                  [{"program": 0, "pattern": "hold", "low": 55, "velocity": 70, "pan": 44, "volume": 80},
                   {"program": 25, "pattern": "arpeggio", "low": 52, "velocity": 88, "pan": 84}],
                  1069866, "ballad")
    return [rock, ballad]


CHORD_PROGRAMS = {
    "eighths": [29, 30, 27, 18, 4],
    "power": [29, 30],
    "block": [0, 1, 4, 5, 2, 16, 21],
    "strum": [25, 24, 26, 27],
    "arpeggio": [0, 24, 25, 46, 11, 4, 27],
    "hold": [48, 49, 88, 89, 19, 52, 16],
    "offbeat": [0, 21, 4, 26, 1],
}
BASS_PROGRAMS = [32, 33, 34, 35, 36, 38]
DRUM_KITS = [0, 8, 16, 32, 40]


def _style_for(meter, tempo, drums, rng):
    if meter == "6/8":
        return "sixeight", rng.choice(["arpeggio", "arpeggio", "block", "hold"])
    if meter == "3/4":
        return "waltz", rng.choice(["offbeat", "arpeggio", "offbeat"])
    if tempo >= 160:
        return "punk", rng.choice(["power", "eighths"])
    if not drums and tempo < 90:
        return "pad", rng.choice(["hold", "arpeggio"])
    if tempo < 90:
        return "ballad", rng.choice(["arpeggio", "hold", "block"])
    return rng.choice(["rock", "pop", "strum"]), rng.choice(["eighths", "block", "strum"])


def analysis_tracks(seed, count=42):
    """The development set for track analysis, spread over meters, tempi, keys, drums and lead-ins."""
    rng = random.Random(seed * 7919 + 19)
    meters = ["4/4"] * (count * 4 // 7) + ["3/4"] * (count * 3 // 14) + ["6/8"] * count
    meters = meters[:count]
    tempo_ranges = {"4/4": (65, 180), "3/4": (72, 176), "6/8": (65, 112)}
    keys = [(t, m) for m in ("major", "minor") for t in range(12)]
    rng.shuffle(keys)
    plans = []
    by_meter = {}
    for i, meter in enumerate(meters):
        by_meter.setdefault(meter, []).append(i)
    tempi = {}
    for meter, indices in by_meter.items():
        lo, hi = tempo_ranges[meter]
        n = len(indices)
        spread = [round(lo + (hi - lo) * k / max(1, n - 1)) for k in range(n)]
        rng.shuffle(spread)
        for i, t in zip(indices, spread):
            tempi[i] = t
    for i, meter in enumerate(meters):
        tempo = tempi[i]
        tonic, mode = keys[i % len(keys)]
        # Slow tracks are drumless more often: they are the hard cases for beat tracking.
        drums = rng.random() < (0.35 if tempo < 85 else 0.75)
        if meter == "4/4" and tempo >= 160:
            drums = True  # punk
        style, pattern = _style_for(meter, tempo, drums, rng)
        if style == "pad":
            drums = False
        names = list((MAJOR_PROGRESSIONS if mode == "major" else MINOR_PROGRESSIONS).keys())
        if style == "punk":
            progression = "punk" if mode == "major" else "power"
        else:
            progression = rng.choice([n for n in names if n not in ("punk",)])
        if meter != "4/4" and progression == "changes":
            progression = "pop" if mode == "major" else "epic"
        beats_per_bar = METER_BEATS[meter]
        bar_s = 60.0 / tempo * beats_per_bar
        double = bar_s < 1.6 and progression not in ("suspended", "circle")
        target = rng.uniform(20.0, 31.0)
        bars = _progression_bars(rng, mode, progression, tonic, target, bar_s, double)
        lead = 0.0
        pickup = 0
        r = rng.random()
        if r < 0.2:
            lead = round(rng.uniform(0.5, 2.5), 2)
        elif r < 0.4:
            pickup = rng.randint(1, max(1, beats_per_bar - 1)) if meter != "6/8" else 1
        part_low = rng.choice([48, 50, 52, 55])
        parts = [{"program": rng.choice(CHORD_PROGRAMS[pattern]), "pattern": pattern, "low": part_low,
                  "velocity": rng.randint(72, 96), "pan": rng.choice([40, 52, 64, 76, 88]), "reverb": rng.choice([20, 40, 60])}]
        if rng.random() < 0.3 and pattern != "hold":
            parts.append({"program": rng.choice(CHORD_PROGRAMS["hold"]), "pattern": "hold", "low": 55,
                          "velocity": 60, "pan": 128 - parts[0]["pan"], "volume": 70})
        beat_s = 60.0 / tempo
        final = lead + pickup * beat_s + len(bars) * bar_s
        ring = rng.uniform(1.2, 2.5)
        num_samples = int(round((final + ring) * SAMPLE_RATE))
        key_name = PITCH_CLASSES[tonic].replace("#", "s") + ("" if mode == "major" else "m")
        plans.append({
            "name": f"track_{i + 1:02d}_{meter.replace('/', '-')}_{tempo}bpm_{key_name}_{style}",
            "tempo_bpm": tempo, "meter": meter, "tonic": tonic, "mode": mode, "bars": bars,
            "progression": progression, "style": style, "drums": drums, "drum_kit": rng.choice(DRUM_KITS),
            "drum_velocity": rng.randint(80, 104), "bass_program": rng.choice(BASS_PROGRAMS), "parts": parts,
            "lead_silence_s": lead, "pickup_beats": pickup, "num_samples": num_samples,
            "peak_dbfs": round(rng.uniform(-9.0, -1.0), 1), "seed": seed * 1000 + i, "formats": ["flac"],
        })
    _assign_splits(plans)
    return plans


def _assign_splits(plans):
    """About a third held out, every third track of each meter and drums group in tempo order."""
    groups = {}
    for p in plans:
        groups.setdefault((p["meter"], p["drums"]), []).append(p)
    offset = 0
    for key in sorted(groups, key=str):
        members = sorted(groups[key], key=lambda p: p["tempo_bpm"])
        for k, p in enumerate(members):
            p["split"] = "held-out" if (k + offset) % 3 == 1 else "tuning"
        offset += len(members)


# --- the harder kinds, tuning only ---------------------------------------------------------------

# Power-chord progressions beyond the sets above. A power chord has no third, so in these the mode
# comes only from the scale the roots fill and from the progression itself.
POWER_PROGRESSIONS = {
    ("minor", "power"): MINOR_PROGRESSIONS["power"],                     # i-bVI-bVII-i
    ("minor", "riff"): [[(0, "5")], [(10, "5")], [(8, "5")], [(10, "5")]],  # i-bVII-bVI-bVII
    ("minor", "natural"): [[(0, "5")], [(5, "5")], [(7, "5")], [(0, "5")]],  # i-iv-v-i
    ("minor", "gallop"): [[(0, "5"), (8, "5")], [(10, "5"), (0, "5")]],      # i-bVI, bVII-i
    ("major", "power"): MAJOR_PROGRESSIONS["power"],                     # I-bVII-IV-I
    ("major", "punk"): MAJOR_PROGRESSIONS["punk"],                       # I-IV-V-IV
}

# (meter, tempo, mode, progression, style, chord pattern, drums). Minor keys on distorted power
# chords in every common shape, the same progressions in major so that a power chord's missing
# third is not simply read as minor, drumless slow tracks, 6/8 with and without drums, fast punk.
HARD_KINDS = [
    ("4/4", 172, "minor", "power", "punk", "power", True),
    ("4/4", 124, "minor", "power", "rock", "power", True),
    ("4/4", 96, "minor", "power", "rock", "eighths", True),
    ("4/4", 138, "minor", "riff", "rock", "power", True),
    ("4/4", 166, "minor", "riff", "punk", "eighths", True),
    ("4/4", 108, "minor", "natural", "rock", "power", True),
    ("4/4", 178, "minor", "natural", "punk", "power", True),
    ("4/4", 150, "minor", "gallop", "rock", "eighths", True),
    ("3/4", 132, "minor", "power", "waltz", "power", True),
    ("6/8", 92, "minor", "riff", "sixeight", "power", True),
    ("4/4", 118, "major", "power", "rock", "power", True),
    ("4/4", 170, "major", "punk", "punk", "power", True),
    ("4/4", 84, "major", "power", "rock", "eighths", True),
    ("4/4", 68, "minor", None, "pad", "hold", False),
    ("4/4", 76, "minor", None, "pad", "arpeggio", False),
    ("4/4", 82, "major", None, "pad", "hold", False),
    ("3/4", 74, "minor", None, "waltz", "arpeggio", False),
    ("6/8", 70, "minor", None, "sixeight", "arpeggio", False),
    ("6/8", 104, "minor", None, "sixeight", "block", False),
    ("6/8", 80, "major", None, "sixeight", "hold", True),
]


def hard_tracks(seed, first_number=43):
    """More tracks of the hard kinds, all in the tuning split, numbered after the first set.

    They draw from their own random stream, so the first set's plans (and audio) stay as they were.
    """
    rng = random.Random(seed * 104729 + 43)
    tonics = list(range(12))
    rng.shuffle(tonics)
    plans = []
    for k, (meter, tempo, mode, power, style, pattern, drums) in enumerate(HARD_KINDS):
        tonic = (tonics[k % 12] + 5 * (k // 12)) % 12
        if power is not None:
            template = POWER_PROGRESSIONS[(mode, power)]
            progression = power
        else:
            names = [n for n in (MAJOR_PROGRESSIONS if mode == "major" else MINOR_PROGRESSIONS)
                     if n not in ("punk", "power", "changes")]
            progression = rng.choice(names)
            template = (MAJOR_PROGRESSIONS if mode == "major" else MINOR_PROGRESSIONS)[progression]
        beats_per_bar = METER_BEATS[meter]
        bar_s = 60.0 / tempo * beats_per_bar
        double = bar_s < 1.6 and len(template) < 8
        target = rng.uniform(14.0, 20.0)
        bars = []
        while not bars or len(bars) * bar_s < target:
            for bar in template:
                bars.extend([[((tonic + offset) % 12, quality) for offset, quality in bar]] * (2 if double else 1))
        while len(bars) * bar_s > target + bar_s and len(bars) > 4:
            bars.pop()
        lead, pickup = 0.0, 0
        r = rng.random()
        if r < 0.2:
            lead = round(rng.uniform(0.5, 2.5), 2)
        elif r < 0.4:
            pickup = rng.randint(1, max(1, beats_per_bar - 1)) if meter != "6/8" else 1
        programs = CHORD_PROGRAMS["power"] if pattern in ("power", "eighths") and power else CHORD_PROGRAMS[pattern]
        parts = [{"program": rng.choice(programs), "pattern": pattern, "low": rng.choice([40, 45]) if power else rng.choice([48, 50, 52, 55]),
                  "velocity": rng.randint(76, 96), "pan": rng.choice([40, 52, 64, 76, 88]), "reverb": rng.choice([20, 40, 60])}]
        if power and rng.random() < 0.5:  # a second distorted guitar, the riff doubled
            parts.append({"program": rng.choice(CHORD_PROGRAMS["power"]), "pattern": "power", "low": 40,
                          "velocity": rng.randint(70, 84), "pan": 128 - parts[0]["pan"], "volume": 76, "reverb": 30})
        beat_s = 60.0 / tempo
        final = lead + pickup * beat_s + len(bars) * bar_s
        num_samples = int(round((final + rng.uniform(1.2, 2.5)) * SAMPLE_RATE))
        key_name = PITCH_CLASSES[tonic].replace("#", "s") + ("" if mode == "major" else "m")
        number = first_number + k
        plans.append({
            "name": f"track_{number:02d}_{meter.replace('/', '-')}_{tempo}bpm_{key_name}_{style}",
            "tempo_bpm": tempo, "meter": meter, "tonic": tonic, "mode": mode, "bars": bars,
            "progression": progression, "style": style, "drums": drums, "drum_kit": rng.choice(DRUM_KITS),
            "drum_velocity": rng.randint(80, 104), "bass_program": rng.choice(BASS_PROGRAMS), "parts": parts,
            "lead_silence_s": lead, "pickup_beats": pickup, "num_samples": num_samples,
            "peak_dbfs": round(rng.uniform(-9.0, -1.0), 1), "seed": seed * 1000 + 500 + k, "formats": ["flac"],
            "split": "tuning",
        })
    return plans
