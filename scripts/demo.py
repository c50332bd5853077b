#!/usr/bin/env python3
"""A short scripted session with the engine on a real audio device.

Starts a JACK dummy server when the machine has no sound card, then drives the engine
through its standard input: lists devices, loads a backing track by file URL, plays it at
rate 0.8 while recording the engine's outputs to a WAV file, starts an input session with
a monitor tone, feeds a rendered guitar chord into the engine's input and prints what the
engine hears; then switches to the high-gain lead tone with the noise gate on, plays a phrase
with pauses over hiss, and measures the round trip with the engine's output looped back into
its input. Then it practises: loops two bars of the backing track (bars 3 and 4, from the
track's labels) at rate 0.75, transposed up 2 semitones, and records that too. Events are
printed in readable form."""

import json
import os
import pathlib
import queue
import signal
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("LARKPIN_BUILD_DIR", ROOT / "build" / "release"))
HOST = BUILD / "LarkpinAudioHost"
PLAYER = BUILD / "tools" / "larkpin_jack_player"
DATA = pathlib.Path(os.environ.get("LARKPIN_DATA_DIR", ROOT / "test-audio"))
OUT = ROOT / "out"


def has_sound_card():
    cards = pathlib.Path("/proc/asound/cards")
    return cards.exists() and "no soundcards" not in cards.read_text()


def start_jack(name):
    server = subprocess.Popen(["jackd", "-n", name, "-d", "dummy", "-r", "48000", "-p", "256", "-C", "2", "-P", "2"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, JACK_DEFAULT_SERVER=name)
    for _ in range(100):
        if subprocess.run(["jack_lsp"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return server
        time.sleep(0.1)
    server.kill()
    sys.exit("the JACK dummy server did not start")


def wait_for_port(env, port):
    for _ in range(100):
        listed = subprocess.run(["jack_lsp"], env=env, capture_output=True, text=True).stdout.split()
        if port in listed:
            return
        time.sleep(0.1)
    sys.exit(f"the port {port} did not appear")


def describe(event):
    kind = event.get("type")
    if kind in ("state", "play", "pause", "seeked", "ratechange", "volumechange", "ended"):
        return (f"{kind:<13} t={event['currentTime']:6.2f}s of {event['duration']:.2f}s  "
                f"playing={event['playing']}  rate={event['rate']}  volume={event['volume']:.2f}  "
                f"stretch latency={event['stretchLatency'] * 1000:.1f} ms")
    if kind == "pitchchange":
        return (f"pitchchange   {event['pitch']:+.2f} semitones at rate {event['rate']}  "
                f"stretch latency={event['stretchLatency'] * 1000:.1f} ms")
    if kind == "loopchange":
        if not event["looping"]:
            return "loopchange    loop off"
        return f"loopchange    looping {event['loopStart']:.2f} s to {event['loopEnd']:.2f} s"
    if kind == "loaded":
        return f"loaded        duration {event['duration']:.2f} s, output latency {event['latency'] * 1000:.1f} ms"
    if kind == "input-devices":
        names = ", ".join(f"{d['id']}{' (default)' if d['isDefault'] else ''}" for d in event["devices"])
        return f"input devices {names or 'none'}"
    if kind == "output-device-selected":
        return f"output        {event['deviceId']} channels {event['outputChannels']}"
    if kind == "input-started":
        return (f"input started {event['deviceId']} at {event['sampleRate']:.0f} Hz, "
                f"{event['bufferSize']} samples, inputs {event['inputChannels']}")
    if kind == "input-analysis":
        pitch = event["pitch"]
        heard = f"{pitch['note']:<4} {pitch['freq']:7.2f} Hz (confidence {pitch['confidence']:.2f})" \
            if "note" in pitch else "no pitch"
        chords = "  ".join(f"{c['key']}: {c['hitStrings']}/{c['totalStrings']} strings"
                           f"{' HIT' if c['isHit'] else ''}" for c in event["chords"])
        return f"analysis #{event['id']:<4} {heard}  {chords}"
    if kind == "analyzeprogress":
        return f"analyzing     {event['fraction'] * 100:.0f} %"
    if kind == "trackanalysis":
        key = event["key"]
        loudness = event["loudness"]
        return (f"analysis      {event['tempo']:.1f} BPM, {event['beatsPerBar']} beats a bar, key {key['tonic']} {key['mode']}, "
                f"{len(event['beats'])} beats, {len(event['chords'])} chord spans, {loudness['integratedLufs']:.1f} LUFS, "
                f"true peak {loudness['truePeakDbtp']:.1f} dBTP")
    if kind == "normalizechange":
        return f"normalize     target {event['targetLufs']} LUFS, gain {event['gainDb']:+.2f} dB"
    if kind == "latency-test":
        return (f"latency test  round trip {event['roundTripMs']:.2f} ms measured, {event['reportedMs']:.2f} ms "
                f"reported by the device, confidence {event['confidence']:.2f}")
    return json.dumps(event)


class Engine:
    def __init__(self, env):
        self.proc = subprocess.Popen([str(HOST)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.events = queue.Queue()
        self.state_count = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            self.events.put(event)
            if event.get("type") == "state":
                self.state_count += 1
                if self.state_count % 20:  # one "state" line a second is enough to read
                    continue
            if event.get("type") == "input-analysis" and event["id"] % 4:
                continue
            print("  <- " + describe(event), flush=True)

    def send(self, command):
        print("-> " + json.dumps(command), flush=True)
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def close(self):
        self.send({"action": "quit"})
        self.proc.wait(timeout=20)
        error = self.proc.stderr.read()
        if error:
            print("stderr: " + error)
        return self.proc.returncode


def main():
    OUT.mkdir(exist_ok=True)
    env = dict(os.environ)
    server = None
    if not has_sound_card():
        name = f"larkpin-demo-{os.getpid()}"
        print(f"No sound card: starting the JACK dummy server '{name}' (48000 Hz, 256 samples)")
        server = start_jack(name)
        env["JACK_DEFAULT_SERVER"] = name
    try:
        engine = Engine(env)
        engine.send({"action": "input-devices", "requestId": "devices"})
        engine.send({"action": "output-device", "requestId": "output", "options": {}})
        time.sleep(0.5)

        track = DATA / "backing" / "backing_rock_E_100bpm.flac"
        engine.send({"action": "load", "sessionId": "demo-track", "url": track.as_uri()})
        engine.send({"action": "rate", "value": 0.8})
        engine.send({"action": "volume", "value": 0.8})
        recording = OUT / "demo-output.wav"
        rec = subprocess.Popen(["jack_rec", "-f", str(recording), "-d", "6", "-b", "16",
                                "LarkpinAudioHost:out_1", "LarkpinAudioHost:out_2"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        engine.send({"action": "play"})
        started = time.time()

        # The engine analyses the track beside playback: tempo, key and the chords of its first bars.
        engine.send({"action": "analyze", "requestId": "analysis"})
        analysis = None
        deadline = time.time() + 60
        while analysis is None and time.time() < deadline:
            try:
                event = engine.events.get(timeout=0.5)
            except queue.Empty:
                continue
            if event.get("requestId") == "analysis" and event.get("type") in ("trackanalysis", "request-error"):
                analysis = event
        if analysis is not None and analysis["type"] == "trackanalysis":
            key = analysis["key"]
            print(f"(the track: {analysis['tempo']:.1f} BPM, {analysis['beatsPerBar']} beats a bar, "
                  f"key {key['tonic']} {key['mode']} (confidence {key['confidence']:.2f}))")
            downbeats = analysis["downbeats"]
            for bar in range(min(4, len(downbeats))):
                begin = downbeats[bar]
                finish = downbeats[bar + 1] if bar + 1 < len(downbeats) else analysis["duration"]
                chords = [c for c in analysis["chords"] if c["end"] > begin and c["start"] < finish]
                names = " ".join(c["root"] + {"maj": "", "min": "m", "": ""}.get(c["quality"], c["quality"])
                                 for c in chords)
                print(f"(bar {bar + 1} at {begin:6.2f} s: {names})")
        time.sleep(max(0.0, 4.0 - (time.time() - started)))

        engine.send({"action": "input-start", "requestId": "input", "sessionId": "demo-input",
                     "options": {"tonePreset": "guitar-clean", "monitorLevel": 40, "channel": "left"}})
        engine.send({"action": "input-configure", "sessionId": "demo-input",
                     "options": {"chordJobs": [
                         {"key": "E", "notes": [{"s": 0, "f": 0}, {"s": 1, "f": 2}, {"s": 2, "f": 2},
                                                {"s": 3, "f": 1}, {"s": 4, "f": 0}, {"s": 5, "f": 0}]},
                         {"key": "Am", "notes": [{"s": 1, "f": 0}, {"s": 2, "f": 2}, {"s": 3, "f": 2},
                                                 {"s": 4, "f": 1}, {"s": 5, "f": 0}]}]}})
        time.sleep(0.3)
        phrase = DATA / "instruments" / "chord_001_gtr_p24_E.flac"
        if not phrase.exists():
            phrase = sorted((DATA / "instruments").glob("chord_*_E.flac"))[0]
        print(f"(playing {phrase.name} into the engine's input)")
        subprocess.run([str(PLAYER), str(phrase), "LarkpinAudioHost:in_1"], env=env, check=False)
        time.sleep(0.2)

        # The lead tone lifts the guitar's hiss between phrases; the gate keeps those pauses silent.
        engine.send({"action": "input-configure", "sessionId": "demo-input",
                     "options": {"tonePreset": "guitar-lead", "gateThresholdDb": -50}})
        note = DATA / "instruments" / "note_052_gtr_p27_A2.flac"
        print(f"(playing {note.name} into the engine's input, gate at -50 dBFS)")
        subprocess.run([str(PLAYER), str(note), "LarkpinAudioHost:in_1"], env=env, check=False)
        time.sleep(0.3)

        # Round trip: the engine's output wired straight back into its input, monitor off so it
        # cannot feed back once the test is over.
        engine.send({"action": "input-configure", "sessionId": "demo-input", "options": {"tonePreset": "off"}})
        engine.send({"action": "pause"})
        loop = ["LarkpinAudioHost:out_1", "LarkpinAudioHost:in_1"]
        subprocess.run(["jack_connect", *loop], env=env, check=False)
        engine.send({"action": "latency-test", "requestId": "latency"})
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                event = engine.events.get(timeout=0.5)
            except queue.Empty:
                continue
            if event.get("requestId") == "latency":
                break
        subprocess.run(["jack_disconnect", *loop], env=env, check=False)
        engine.send({"action": "input-stop", "requestId": "stop", "sessionId": "demo-input"})
        engine.send({"action": "pause"})
        rec.wait(timeout=20)

        # Practice: two bars again and again, slower and a whole step up.
        labels = json.loads((DATA / "backing" / "labels.json").read_text())
        info = next(t for t in labels["tracks"] if t["name"] == "backing_rock_E_100bpm")
        bar = info["beats_per_bar"] * 60.0 / info["tempo_bpm"]
        start = info["first_downbeat_s"] + 2 * bar
        end = start + 2 * bar
        print(f"(practising bars 3 and 4: {start:.2f} s to {end:.2f} s, {bar:.2f} s per bar)")
        engine.send({"action": "loop", "start": start, "end": end})
        engine.send({"action": "rate", "value": 0.75})
        engine.send({"action": "pitch", "value": 2})
        engine.send({"action": "seek", "value": start})
        practice = OUT / "demo-practice.wav"
        wait_for_port(env, "LarkpinAudioHost:out_1")  # the device reopens after input-stop
        seconds = int(1.5 * (end - start) / 0.75) + 1
        rec = subprocess.Popen(["jack_rec", "-f", str(practice), "-d", str(seconds), "-b", "16",
                                "LarkpinAudioHost:out_1", "LarkpinAudioHost:out_2"],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        engine.send({"action": "play"})
        rec.wait(timeout=seconds + 20)
        engine.send({"action": "pause"})
        status = engine.close()
        print(f"engine exit status {status}; output recorded to {recording} and {practice}")
    finally:
        if server is not None:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=10)


if __name__ == "__main__":
    main()
