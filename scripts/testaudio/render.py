"""Turns instrument items and backing plans into audio files with fluidsynth, sox, flac and oggenc."""

import array
import math
import os
import subprocess

import backing
import instruments
import midi

SLOT_S = 5  # each instrument item gets its own 5 s of a batch render, long enough for the previous tail to die away
ONSET_WINDOW_S = 0.060


class Problem(Exception):
    pass


def fluidsynth(soundfont, mid_path, wav_path, sample_rate, chorus):
    """Renders a MIDI file to 32-bit float WAV (no dither, so silence stays digital silence)."""
    cmd = ["fluidsynth", "-ni", "-q", "-o", "synth.dynamic-sample-loading=1", "-C", "1" if chorus else "0",
           "-R", "1", "-r", str(sample_rate), "-O", "float", "-T", "wav", "-F", wav_path, soundfont, mid_path]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sox_slice_16bit(wav_path, start, count, channels, peak_dbfs, sample_rate):
    """Samples [start, start+count) of a render as 16-bit integers, mixed to `channels`, peak-normalised."""
    cmd = ["sox", "-D", "-V1", wav_path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", str(channels), "-",
           "trim", f"{start}s", f"{count}s", "norm", str(peak_dbfs)]
    raw = subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout
    samples = array.array("h")
    samples.frombytes(raw)
    short = count * channels - len(samples)
    if short > 0:
        samples.extend([0] * short)
    return samples


def encode_flac(samples, path, channels, sample_rate):
    cmd = ["flac", "-s", "-f", "-5", "--force-raw-format", "--endian=little", "--sign=signed", f"--channels={channels}",
           "--bps=16", f"--sample-rate={sample_rate}", "-o", path, "-"]
    subprocess.run(cmd, check=True, input=samples.tobytes())


def write_wav(samples, path, channels, sample_rate):
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(sample_rate)
        w.writeframes(samples.tobytes())


def _rms(samples):
    if not samples:
        return 0.0
    return math.sqrt(sum(x * x for x in samples) / len(samples)) / 32768.0


# --- instruments -------------------------------------------------------------------------------

def instrument_batch_midi(items):
    track = midi.Track()
    for slot, item in enumerate(items):
        t0 = slot * SLOT_S
        channels = {}
        for note in item["midi_notes"]:
            channels[note["s"]] = note["s"] if note["s"] < 9 else note["s"] + 1
        for s, ch in channels.items():
            track.program(t0, ch, item["program"])
            track.bend_range(t0, ch, instruments.BEND_RANGE)
            track.control(t0, ch, 7, 110)
            track.control(t0, ch, 10, 64)
            track.control(t0, ch, 91, item["reverb_cc91"])
            track.control(t0, ch, 93, 0)
        for note in item["midi_notes"]:
            ch = channels[note["s"]]
            track.pitch_bend(t0, ch, note.get("pitch_bend", 8192))
            track.note(t0 + note["onset_s"], t0 + note["release_s"], ch, note["midi"], note["velocity"])
        # Once the file's end has passed, silence the strings (some samples ring for many seconds)
        # and centre the bends, so nothing reaches the next slot but a dying reverb tail.
        for ch in channels.values():
            track.control(t0 + item["duration_s"] + 0.05, ch, 120, 0)
            track.pitch_bend(t0 + SLOT_S - 0.5, ch, 8192)
    track.end_at(len(items) * SLOT_S)
    return track


def render_instrument_batch(items, out_dir, work_dir, soundfont, tag):
    mid = os.path.join(work_dir, f"{tag}.mid")
    wav = os.path.join(work_dir, f"{tag}.wav")
    instrument_batch_midi(items).write(mid)
    fluidsynth(soundfont, mid, wav, instruments.SAMPLE_RATE, chorus=False)
    problems = []
    for slot, item in enumerate(items):
        sr = instruments.SAMPLE_RATE
        samples = sox_slice_16bit(wav, slot * SLOT_S * sr, item["num_samples"], 1, item["peak_dbfs_target"], sr)
        problems += measure_instrument(item, samples)
        encode_flac(samples, os.path.join(out_dir, item["file"]), 1, sr)
    os.remove(wav)
    return items, problems


def measure_instrument(item, samples):
    sr = instruments.SAMPLE_RATE
    onset = int(round(item["onset_s"] * sr))
    peak = max(max(samples), -min(samples))
    threshold = 0.05 * peak
    measured = next((i for i in range(onset, len(samples)) if abs(samples[i]) >= threshold), len(samples))
    first500 = samples[onset:onset + sr // 2]
    item["rms"] = round(_rms(samples), 4)
    item["peak"] = round(peak / 32768.0, 4)
    item["rms_first_500ms"] = round(_rms(first500), 4)
    item["measured_onset_s"] = round(measured / sr, 4)
    problems = []
    name = item["file"]
    if len(samples) != item["num_samples"]:
        problems.append(f"{name}: {len(samples)} samples, labelled {item['num_samples']}")
    if item["rms"] < 0.003:
        problems.append(f"{name}: rms {item['rms']}")
    if item["rms_first_500ms"] < 0.01:
        problems.append(f"{name}: rms of the first 500 ms {item['rms_first_500ms']}")
    if peak >= 32767:
        problems.append(f"{name}: clips")
    if any(samples[:onset]):
        problems.append(f"{name}: sound before the onset")
    if not 0 <= item["measured_onset_s"] - item["onset_s"] <= ONSET_WINDOW_S:
        problems.append(f"{name}: measured onset {item['measured_onset_s']} for a note-on at {item['onset_s']}")
    return problems


# --- backing tracks ----------------------------------------------------------------------------

def render_backing(plan, out_dir, work_dir, soundfont):
    track, labels = backing.compose(plan)
    name = plan["name"]
    mid = os.path.join(work_dir, f"{name}.mid")
    wav = os.path.join(work_dir, f"{name}.render.wav")
    track.write(mid)
    fluidsynth(soundfont, mid, wav, backing.SAMPLE_RATE, chorus=True)
    sr = backing.SAMPLE_RATE
    samples = sox_slice_16bit(wav, 0, plan["num_samples"], 2, plan["peak_dbfs"], sr)
    os.remove(wav)
    problems = []
    left = samples[0::2]
    peak = max(max(samples), -min(samples))
    labels["files"] = {}
    labels["rms"] = {}
    for fmt in plan["formats"]:
        path = os.path.join(out_dir, f"{name}.{fmt}")
        labels["files"][fmt] = f"{name}.{fmt}"
        if fmt == "flac":
            encode_flac(samples, path, 2, sr)
        elif fmt == "wav":
            write_wav(samples, path, 2, sr)
        elif fmt == "ogg":
            tmp = os.path.join(work_dir, f"{name}.tmp.wav")
            write_wav(samples, tmp, 2, sr)
            subprocess.run(["oggenc", "-Q", "-q", "5", "-s", str(plan["seed"]), "-o", path, tmp], check=True)
            os.remove(tmp)
    labels["rms"] = round(_rms(samples[::7]), 4)  # every 7th sample: plenty for a level figure
    labels["peak"] = round(peak / 32768.0, 4)
    if len(samples) != 2 * plan["num_samples"]:
        problems.append(f"{name}: {len(samples) // 2} frames, labelled {plan['num_samples']}")
    if labels["rms"] < 0.01:
        problems.append(f"{name}: rms {labels['rms']}")
    if peak >= 32767:
        problems.append(f"{name}: clips")
    lead = int(plan["lead_silence_s"] * sr)
    if lead and any(left[:lead - 64]):
        problems.append(f"{name}: sound in the lead-in silence")
    return labels, problems
