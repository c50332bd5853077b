"""Pitch names, chord qualities and the string model shared by the instrument and backing sets."""

PITCH_CLASSES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]

STANDARD_OPEN_STRINGS = {"guitar": [40, 45, 50, 55, 59, 64], "bass": [28, 33, 38, 43]}

# Intervals above the root, in semitones, for the chord vocabulary of the labels.
QUALITIES = {
    "maj": [0, 4, 7],
    "min": [0, 3, 7],
    "7": [0, 4, 7, 10],
    "maj7": [0, 4, 7, 11],
    "min7": [0, 3, 7, 10],
    "5": [0, 7],
    "sus2": [0, 2, 7],
    "sus4": [0, 5, 7],
    "dim": [0, 3, 6],
    "aug": [0, 4, 8],
}

# How a chord of each quality is written after its root ("C#m7", "Asus4", "E5").
SYMBOL_SUFFIX = {"maj": "", "min": "m", "7": "7", "maj7": "maj7", "min7": "m7", "5": "5",
                 "sus2": "sus2", "sus4": "sus4", "dim": "dim", "aug": "aug"}

GM_PROGRAM_NAMES = {
    0: "Acoustic Grand Piano", 1: "Bright Acoustic Piano", 2: "Electric Grand Piano", 4: "Electric Piano 1",
    5: "Electric Piano 2", 11: "Vibraphone", 16: "Drawbar Organ", 18: "Rock Organ", 19: "Church Organ",
    21: "Accordion", 24: "Acoustic Guitar (nylon)", 25: "Acoustic Guitar (steel)", 26: "Electric Guitar (jazz)",
    27: "Electric Guitar (clean)", 28: "Electric Guitar (muted)", 29: "Overdriven Guitar", 30: "Distortion Guitar",
    32: "Acoustic Bass", 33: "Electric Bass (finger)", 34: "Electric Bass (pick)", 35: "Fretless Bass",
    36: "Slap Bass 1", 38: "Synth Bass 1", 46: "Orchestral Harp", 48: "String Ensemble 1", 49: "String Ensemble 2",
    52: "Choir Aahs", 61: "Brass Section", 88: "Pad 1 (new age)", 89: "Pad 2 (warm)",
}


def note_name(midi):
    return f"{PITCH_CLASSES[midi % 12]}{midi // 12 - 1}"


def file_safe(text):
    """Turns a label into a file-name part: '#' becomes 's', brackets and commas go, spaces become '_'."""
    out = text.replace("#", "s").replace("(", "").replace(")", "").replace(",", "")
    return "_".join(out.split())


def chord_symbol(root, quality):
    return PITCH_CLASSES[root] + SYMBOL_SUFFIX[quality]


def freq_hz(midi, cents=0.0):
    return 440.0 * 2.0 ** ((midi + cents / 100.0 - 69) / 12.0)
