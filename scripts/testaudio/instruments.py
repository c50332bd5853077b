"""The instrument set: single notes, chords with their string positions, and near-misses.

Each item describes what is played (strings, frets, pitch bends, velocities, timing) and the
labels that follow from it. Nothing here touches audio; render.py turns items into files.
"""

import random

from midi import quantise
from theory import GM_PROGRAM_NAMES, STANDARD_OPEN_STRINGS, file_safe, freq_hz, note_name

SAMPLE_RATE = 48000
GUITAR_PROGRAMS = [24, 25, 27, 29, 30]
BASS_PROGRAMS = [33, 34, 35]
NOTE_HOLD_S = 1.2
CHORD_HOLD_S = 1.5
RING_AFTER_RELEASE_S = 0.35
BEND_RANGE = 2
REVERB_SENDS = [0, 20, 40]
STRUM_SPREADS_MS = [0, 8, 15, 22, 30]

# Open-position and barre shapes in standard tuning, frets from the lowest string (None = not played).
GUITAR_CHORDS = [
    ("E", [0, 2, 2, 1, 0, 0]), ("A", [None, 0, 2, 2, 2, 0]), ("D", [None, None, 0, 2, 3, 2]),
    ("G", [3, 2, 0, 0, 0, 3]), ("C", [None, 3, 2, 0, 1, 0]), ("Em", [0, 2, 2, 0, 0, 0]),
    ("Am", [None, 0, 2, 2, 1, 0]), ("Dm", [None, None, 0, 2, 3, 1]), ("E5", [0, 2, 2, None, None, None]),
    ("A5", [None, 0, 2, 2, None, None]), ("G5", [3, 5, 5, None, None, None]), ("C5", [None, 3, 5, 5, None, None]),
    ("F", [1, 3, 3, 2, 1, 1]), ("B7", [None, 2, 1, 2, 0, 2]),
]

# Chords in other set-ups: (name, program, tuning offsets, capo, frets counted from the capo).
TUNED_CHORDS = [
    ("D5 (drop D)", 30, [-2, 0, 0, 0, 0, 0], 0, [0, 0, 0, None, None, None]),
    ("D (drop D)", 24, [-2, 0, 0, 0, 0, 0], 0, [0, None, 0, 2, 3, 2]),
    ("G5 (drop D)", 29, [-2, 0, 0, 0, 0, 0], 0, [5, 5, 5, None, None, None]),
    ("A (G shape, capo 2)", 25, [0] * 6, 2, [3, 2, 0, 0, 0, 3]),
    ("Gm (Em shape, capo 3)", 24, [0] * 6, 3, [0, 2, 2, 0, 0, 0]),
    ("F (C shape, capo 5)", 27, [0] * 6, 5, [None, 3, 2, 0, 1, 0]),
    ("E (D shape, capo 2)", 24, [0] * 6, 2, [None, None, 0, 2, 3, 2]),
]

# Near-misses: (instrument, program, chord or bass shape (string, fret), string, semitones).
SEMITONE_OFF = [
    ("guitar", 30, "D", 3, 1), ("guitar", 25, "G", 5, 1), ("guitar", 30, "G5", 1, -1), ("guitar", 25, "B7", 3, 1),
    ("guitar", 27, "A5", 2, -1), ("guitar", 25, "E", 1, 1), ("bass", 34, (1, 2), 1, -1), ("bass", 34, (0, 9), 0, 1),
]
# (program, chord, the string left out)
STRING_MISSING = [(30, "B7", 4), (24, "Am", 3), (27, "D", 3), (30, "G5", 1), (24, "C5", 1), (24, "A", 2)]
# (instrument, program, MIDI note, cents), each at its lowest-fret position
DETUNED_NOTES = [
    ("guitar", 30, 42, 30.0), ("guitar", 27, 45, -30.0), ("guitar", 24, 62, 70.0), ("guitar", 25, 59, -70.0),
    ("guitar", 30, 52, 30.0), ("guitar", 29, 67, -70.0), ("guitar", 25, 53, 70.0), ("guitar", 24, 48, -30.0),
    ("bass", 34, 52, 30.0), ("bass", 33, 39, -70.0), ("bass", 34, 28, -30.0), ("bass", 35, 47, 70.0),
]
# (program, chord, string, cents) and (program, chord, cents) for the whole chord
DETUNED_STRINGS = [(24, "A", 2, 30.0), (25, "A", 3, -70.0), (29, "B7", 4, -30.0), (25, "Em", 5, 70.0)]
DETUNED_CHORDS = [(27, "A", -30.0), (29, "G", 70.0)]

# Two-string bass power shapes: root on string s at fret f, the fifth a string higher two frets up.
BASS_SHAPES = [(0, 1), (1, 5), (2, 2), (0, 7), (1, 1), (2, 5), (0, 3), (1, 9), (2, 3)]

# Guitar notes cover MIDI 40..88, bass 28..67, every second semitone; the parity alternates per program.
GUITAR_NOTE_PARITY = {24: 0, 25: 1, 27: 1, 29: 0, 30: 1}
BASS_NOTE_PARITY = {33: 0, 34: 1, 35: 0}


def _bend_for(cents):
    value = 8192 + int(round(cents / (100.0 * BEND_RANGE) * 8192))
    value = max(0, min(16383, value))
    return value, round((value - 8192) / 8192 * 100.0 * BEND_RANGE, 3)


class Builder:
    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)
        self.items = []
        self.counters = {"note": 0, "chord": 0, "near-miss": 0}

    # --- helpers -------------------------------------------------------------------------------
    def _context(self, instrument, tuning, capo):
        return {"instrument": instrument, "stringCount": len(STANDARD_OPEN_STRINGS[instrument]),
                "tuning": list(tuning), "capo": capo, "centOffset": 0}

    def _peak_target(self, velocity):
        base = -15.0 + (velocity - 40) / 87.0 * 13.5
        return round(max(-17.0, min(-1.5, base + self.rng.uniform(-2.0, 2.0))), 1)

    def _name(self, kind, instrument, program, tail):
        self.counters[kind] += 1
        prefix = {"note": "note", "chord": "chord", "near-miss": "nearmiss"}[kind]
        short = "gtr" if instrument == "guitar" else "bass"
        return f"{prefix}_{self.counters[kind]:03d}_{short}_p{program}_{tail}.flac"

    def _item(self, kind, detail, instrument, program, tail, notes, tuning, capo, hold, extra):
        # Every time is a whole MIDI tick, so the labels are the times the file really has.
        onset = quantise(self.rng.uniform(0.05, 0.30))
        spread = extra.pop("_strum", None)
        for n in notes:
            n["onset_s"] = round(quantise(onset + n.pop("_delay", 0.0)), 6)
            n["release_s"] = round(quantise(onset + hold), 6)
        velocity = max(n["velocity"] for n in notes)
        release = onset + hold
        label = {
            "file": self._name(kind, instrument, program, tail),
            "kind": kind,
            "detail": detail,
            "instrument": instrument,
            "string_count": len(STANDARD_OPEN_STRINGS[instrument]),
            "program": program,
            "program_name": GM_PROGRAM_NAMES[program],
            "tuning": list(tuning),
            "capo": capo,
            "pitch_context": self._context(instrument, tuning, capo),
        }
        label.update(extra)
        label["midi_notes"] = notes
        label["onset_s"] = min(n["onset_s"] for n in notes)
        label["release_s"] = round(quantise(release), 6)
        label["duration_s"] = round(release + RING_AFTER_RELEASE_S, 4)
        label["num_samples"] = int(round(label["duration_s"] * SAMPLE_RATE))
        if spread is not None:
            label["strum"] = spread
        label["peak_dbfs_target"] = self._peak_target(velocity)
        label["reverb_cc91"] = self.rng.choice(REVERB_SENDS)
        label["chorus_cc93"] = 0
        label["bend_range_semitones"] = BEND_RANGE
        self.items.append(label)
        return label

    def _note(self, instrument, tuning, capo, s, f, velocity, cents=0.0):
        midi = STANDARD_OPEN_STRINGS[instrument][s] + tuning[s] + capo + f
        note = {"midi": midi, "cents": 0.0, "note": note_name(midi), "freq_hz": 0.0, "s": s, "f": f,
                "velocity": velocity}
        if cents:
            bend, exact = _bend_for(cents)
            note["cents"] = exact
            note["pitch_bend"] = bend
        note["freq_hz"] = round(freq_hz(midi, note["cents"]), 4)
        return note

    def _strum(self, instrument, tuning, capo, frets, base_velocity, bends=None):
        bends = bends or {}
        strings = [s for s, f in enumerate(frets) if f is not None]
        direction = self.rng.choice(["down", "up"])
        spread_ms = self.rng.choice(STRUM_SPREADS_MS)
        order = strings if direction == "down" else list(reversed(strings))
        notes = []
        for i, s in enumerate(order):
            delay = spread_ms / 1000.0 * (i / max(1, len(order) - 1))
            velocity = max(1, min(127, base_velocity + self.rng.randint(-8, 8)))
            n = self._note(instrument, tuning, capo, s, frets[s], velocity, bends.get(s, 0.0))
            n["_delay"] = delay
            notes.append(n)
        notes.sort(key=lambda n: n["s"])
        return notes, {"direction": direction, "spread_ms": spread_ms}

    @staticmethod
    def _positions(frets):
        return [{"s": s, "f": f} for s, f in enumerate(frets) if f is not None]

    @staticmethod
    def _lowest_fret_position(instrument, midi):
        opens = STANDARD_OPEN_STRINGS[instrument]
        options = [(midi - o, s) for s, o in enumerate(opens) if 0 <= midi - o <= 24]
        f, s = min(options)
        return s, f

    # --- the set -------------------------------------------------------------------------------
    def single_notes(self):
        for instrument, programs, parity, low, high in (
                ("guitar", GUITAR_PROGRAMS, GUITAR_NOTE_PARITY, 40, 88),
                ("bass", BASS_PROGRAMS, BASS_NOTE_PARITY, 28, 67)):
            strings = len(STANDARD_OPEN_STRINGS[instrument])
            for program in programs:
                for midi in range(low + parity[program], high + 1, 2):
                    s, f = self._lowest_fret_position(instrument, midi)
                    velocity = self.rng.randint(40, 127)
                    note = self._note(instrument, [0] * strings, 0, s, f, velocity)
                    self._item("note", "single-note", instrument, program, file_safe(note["note"]), [note],
                               [0] * strings, 0, NOTE_HOLD_S, {"positions": [{"s": s, "f": f}]})

    def chords(self):
        for index, (name, frets) in enumerate(GUITAR_CHORDS):
            for k in range(3):
                program = GUITAR_PROGRAMS[(index + k) % len(GUITAR_PROGRAMS)]
                notes, strum = self._strum("guitar", [0] * 6, 0, frets, self.rng.randint(40, 120))
                self._item("chord", "guitar-chord", "guitar", program, file_safe(name), notes, [0] * 6, 0,
                           CHORD_HOLD_S, {"chord_name": name, "positions": self._positions(frets), "_strum": strum})
        for name, program, tuning, capo, frets in TUNED_CHORDS:
            notes, strum = self._strum("guitar", tuning, capo, frets, self.rng.randint(40, 120))
            self._item("chord", "tuned-chord", "guitar", program, file_safe(name), notes, tuning, capo,
                       CHORD_HOLD_S, {"chord_name": name, "positions": self._positions(frets), "_strum": strum})
        for index, (s, f) in enumerate(BASS_SHAPES):
            program = BASS_PROGRAMS[index % len(BASS_PROGRAMS)]
            frets = [None] * 4
            frets[s], frets[s + 1] = f, f + 2
            root = note_name(STANDARD_OPEN_STRINGS["bass"][s] + f)[:-1]
            name = f"{root}5 (s{s} f{f})"
            notes, strum = self._strum("bass", [0] * 4, 0, frets, self.rng.randint(50, 120))
            self._item("chord", "bass-shape", "bass", program, file_safe(name), notes, [0] * 4, 0,
                       CHORD_HOLD_S, {"chord_name": name, "positions": self._positions(frets), "_strum": strum})

    def _near_miss_chord(self, detail, instrument, program, name, frets, s, change):
        """A near-miss built from a correct shape: `change(frets)` gives (played frets, bends, miss, suffix)."""
        size = len(frets)
        played, bends, miss, suffix = change(list(frets))
        notes, strum = self._strum(instrument, [0] * size, 0, played, self.rng.randint(40, 120), bends)
        if "cents" in miss:
            miss["cents"] = next(n["cents"] for n in notes if n["s"] == miss.get("s", n["s"]))
        self._item("near-miss", detail, instrument, program, file_safe(name) + "_" + suffix, notes, [0] * size, 0,
                   CHORD_HOLD_S, {"chord_name": name, "positions": self._positions(played),
                                  "expected_positions": self._positions(frets), "miss": miss, "_strum": strum})

    def near_misses(self):
        """The near-misses: which chord, string and program each one uses is a fixed table (the same
        cases as the labelled set the scorer's accuracy floors were measured on); velocities,
        strums, onsets, levels and reverb come from the seed."""
        chords = dict(GUITAR_CHORDS)

        def bass_shape(s, f):
            frets = [None] * 4
            frets[s], frets[s + 1] = f, f + 2
            return f"{note_name(STANDARD_OPEN_STRINGS['bass'][s] + f)[:-1]}5 (s{s} f{f})", frets

        def shape(instrument, chord):
            return (chord, chords[chord]) if instrument == "guitar" else bass_shape(*chord)

        for instrument, program, chord, s, step in SEMITONE_OFF:
            name, frets = shape(instrument, chord)

            def change(frets, s=s, step=step):
                played = list(frets)
                played[s] = frets[s] + step
                miss = {"type": "semitone-off", "s": s, "expected_f": frets[s], "played_f": played[s], "semitones": step}
                return played, {}, miss, f"s{s}{'+' if step > 0 else '-'}1st"
            self._near_miss_chord("semitone-off", instrument, program, name, frets, s, change)

        for program, chord, s in STRING_MISSING:
            def change(frets, s=s):
                played = list(frets)
                played[s] = None
                return played, {}, {"type": "string-missing", "s": s, "expected_f": frets[s]}, f"no-s{s}"
            self._near_miss_chord("string-missing", "guitar", program, chord, chords[chord], s, change)

        for instrument, program, midi, cents in DETUNED_NOTES:
            strings = len(STANDARD_OPEN_STRINGS[instrument])
            s, f = self._lowest_fret_position(instrument, midi)
            note = self._note(instrument, [0] * strings, 0, s, f, self.rng.randint(50, 127), cents)
            sign = "+" if cents > 0 else "-"
            self._item("near-miss", "detuned-note", instrument, program,
                       f"{file_safe(note['note'])}_{sign}{abs(int(cents))}c", [note], [0] * strings, 0, NOTE_HOLD_S,
                       {"positions": [{"s": s, "f": f}], "expected_positions": [{"s": s, "f": f}],
                        "miss": {"type": "detuned-note", "cents": note["cents"]}})

        for program, chord, s, cents in DETUNED_STRINGS:
            def change(frets, s=s, cents=cents):
                suffix = f"s{s}{'+' if cents > 0 else '-'}{int(abs(cents))}c"
                return list(frets), {s: cents}, {"type": "detuned-string", "s": s, "cents": cents}, suffix
            self._near_miss_chord("detuned-string", "guitar", program, chord, chords[chord], s, change)

        for program, chord, cents in DETUNED_CHORDS:
            def change(frets, cents=cents):
                suffix = f"all{'+' if cents > 0 else '-'}{int(abs(cents))}c"
                return list(frets), {t: cents for t in range(len(frets))}, {"type": "detuned-all", "cents": cents}, suffix
            self._near_miss_chord("detuned-all", "guitar", program, chord, chords[chord], None, change)


def build(seed):
    """Every item of the instrument set, in file order, with its labels."""
    builder = Builder(seed)
    builder.single_notes()
    builder.chords()
    builder.near_misses()
    return builder.items
