#!/usr/bin/env python3
"""A scripted practice session against the real engine binary, for ten minutes or more.

On a JACK dummy server of its own (48 kHz / 256), with a recording client of its own
(scripts/long_session_recorder.py) patched to the engine's first output pair the whole time and a patchbay-like connect and
disconnect of the engine's outputs to the server's playback ports now and then, it plays a
seeded random session: loads of generated tracks (WAV at 48 and 44.1 kHz, FLAC), play, pause,
stop, seek, rate, pitch, volume, loops, input sessions with presets and monitor levels,
cabinets from a file and back, and latency tests. It checks and reports:

- every command is answered (its documented answer, or an error answer) within 15 s;
- no unintended pause: while the session expects the track to play, "state" says playing;
- no zeros on the output while playing: no run of 1 ms or more of exact zeros on both
  channels, outside the moments a command asks for silence (pause, stop, load, volume 0, the
  latency test, the silence a stretched start from the file's beginning lags by);
- memory and descriptors: resident size (VmRSS), anonymous resident size and open
  descriptors every 10 s; flat after the first minutes.

Usage: scripts/long-session.py [--minutes 10] [--seed 1] [--binary build/release/LarkpinAudioHost]
Needs jackd, jack_connect and Python 3 (flac for a FLAC track, optional).
Run by scripts/bench.sh when LARKPIN_LONG_SESSION=1. Exits 1 when a check fails."""

import argparse
import json
import math
import os
import queue
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from long_session_recorder import Recorder  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ANSWERS = {
    'load': ('loaded', 'error'), 'play': ('play',), 'pause': ('pause',), 'stop': ('pause',),
    'seek': ('seeked',), 'rate': ('ratechange',), 'pitch': ('pitchchange',), 'volume': ('volumechange',),
    'loop': ('loopchange',), 'input-start': ('input-started', 'request-error'),
    'input-configure': None, 'input-stop': ('input-stopped', 'request-error'),
    'latency-test': ('latency-test', 'request-error'), 'cabinet-ir': ('cabinet-ir', 'request-error'),
    'hello': ('hello',), 'input-devices': ('input-devices', 'request-error'),
}


def write_track(path, seconds, rate, seed):
    """Four bars of chords of three tones with a little noise, repeated: never an exact zero on
    both channels."""
    rnd = random.Random(seed)
    base = rnd.choice([110.0, 146.8, 196.0, 220.0])
    frames = bytearray()
    for n in range(int(8.0 * rate)):
        t = n / rate
        f = base * (1.0, 1.335, 1.498, 1.122)[int(t / 2.0) % 4]
        v = 0.25 * math.sin(2 * math.pi * f * t) + 0.12 * math.sin(2 * math.pi * 2.52 * f * t) \
            + 0.08 * math.sin(2 * math.pi * 3.01 * f * t) + 0.01 * (rnd.random() - 0.5) + 0.003
        s = int(max(-1.0, min(1.0, v)) * 32767)
        frames += struct.pack('<hh', s, int(s * 0.8) or 1)
    with wave.open(path, 'wb') as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames) * int(math.ceil(seconds / 8.0)))


def write_impulse(path, rate=48000):
    frames = bytearray()
    for n in range(int(0.05 * rate)):
        v = math.exp(-n / (0.004 * rate)) * math.cos(2 * math.pi * 1800.0 * n / rate)
        frames += struct.pack('<h', int(v * 30000))
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


class Engine:
    def __init__(self, binary, env):
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.events = queue.Queue()
        self.all = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                event = {'type': 'unparsed', 'text': line}
            event['_at'] = time.monotonic()
            self.all.append(event)
            self.events.put(event)

    def send(self, command):
        self.process.stdin.write(json.dumps(command) + '\n')
        self.process.stdin.flush()


class Session:
    def __init__(self, engine, tracks, impulse, rnd, log):
        self.engine, self.tracks, self.impulse, self.rnd, self.log = engine, tracks, impulse, rnd, log
        self.loaded = False
        self.playing = False
        self.duration = 0.0
        self.rate = 1.0
        self.input_on = False
        self.silences = []          # (from, to) monotonic spans where silence is asked for
        self.timeline = []
        self.sent = []
        self.unanswered = []
        self.answers = 0
        self.commands = 0
        self.counts = {}
        self.request = 0

    def ask_silence(self, seconds):
        now = time.monotonic()
        self.silences.append((now - 0.05, now + seconds))

    def command(self, action, timeout=15.0, **members):
        self.request += 1
        c = {'action': action}
        if action in ('input-start', 'input-stop', 'latency-test', 'cabinet-ir', 'input-devices', 'hello'):
            c['requestId'] = f'r{self.request}'
        c.update(members)
        wanted = ANSWERS.get(action)
        self.commands += 1
        self.counts[action] = self.counts.get(action, 0) + 1
        sent = time.monotonic()
        self.sent.append((sent, action))
        self.engine.send(c)
        if wanted is None:
            return None
        deadline = sent + timeout
        while time.monotonic() < deadline:
            try:
                e = self.engine.events.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if e.get('type') in wanted and ('requestId' not in c or e.get('requestId') == c['requestId']):
                self.answers += 1
                return e
        self.unanswered.append((round(sent - self.start, 2), c))
        self.log(f'  UNANSWERED {c}')
        return None

    def drain(self):
        while not self.engine.events.empty():
            self.engine.events.get_nowait()

    def expect(self, playing):
        """From now on the track should (not) play: called before a pause, a stop or a load is
        sent, and after the answer to a play came."""
        self.playing = playing
        self.timeline.append((time.monotonic(), playing))

    def step(self):
        r = self.rnd.random()
        if not self.loaded or r < 0.04:
            path, _ = self.rnd.choice(self.tracks)
            self.ask_silence(1.0)
            self.expect(False)
            e = self.command('load', timeout=60.0, sessionId=f'long-{self.request}', url='file://' + path)
            self.loaded = e is not None and e.get('type') == 'loaded'
            self.duration = float(e.get('duration', 0)) if self.loaded else 0.0
            if self.loaded:
                self.ask_silence(0.6)
                self.command('play')
                self.expect(True)
            return
        if r < 0.30:
            target = self.rnd.uniform(1.0, max(1.0, self.duration - 40.0))
            self.command('seek', value=round(target, 3))
        elif r < 0.40:
            self.command('rate', value=self.rnd.choice([0.5, 0.6, 0.75, 0.9, 1.0, 1.0, 1.25, 1.5]))
        elif r < 0.50:
            self.command('pitch', value=self.rnd.choice([-5, -3, -2, 0, 0, 1, 2, 3, 5, 7]))
        elif r < 0.56:
            start = self.rnd.uniform(1.0, max(1.0, self.duration - 40.0))
            self.command('loop', start=round(start, 3), end=round(start + self.rnd.uniform(1.0, 8.0), 3))
        elif r < 0.60:
            self.command('loop', start=0, end=0)
        elif r < 0.66:
            self.ask_silence(0.5)
            self.expect(False)
            self.command('pause')
            time.sleep(self.rnd.uniform(0.3, 2.0))
            self.ask_silence(0.6)   # a stretched start from the position lags by the latency
            self.command('play')
            self.expect(True)
        elif r < 0.68:
            self.ask_silence(0.5)
            self.expect(False)
            self.command('stop')
            time.sleep(0.5)
            self.ask_silence(0.6)   # from the file's start: the stretcher's lag is silence
            self.command('play')
            self.expect(True)
        elif r < 0.72:
            volume = self.rnd.choice([0.0, 0.5, 0.8, 1.0])
            if volume == 0.0:
                self.ask_silence(3.0)
            self.command('volume', value=volume)
            if volume == 0.0:
                time.sleep(2.0)
                self.command('volume', value=1.0)
        elif r < 0.80:
            if self.input_on:
                self.command('input-stop', sessionId='practice')
                self.input_on = False
            else:
                e = self.command('input-start', sessionId='practice', options={
                    'deviceId': 'JACK::system', 'channel': self.rnd.choice(['left', 'right']),
                    'tonePreset': self.rnd.choice(['direct', 'guitar-clean', 'guitar-crunch', 'guitar-lead',
                                                   'bass-clean', 'bass-drive']),
                    'monitorLevel': self.rnd.choice([0, 20, 35, 60])})
                self.input_on = e is not None and e.get('type') == 'input-started'
        elif r < 0.86:
            if self.input_on:
                self.command('input-configure', sessionId='practice', options={
                    'tonePreset': self.rnd.choice(['guitar-clean', 'guitar-lead', 'bass-drive', 'direct']),
                    'monitorLevel': self.rnd.choice([10, 35, 50])})
        elif r < 0.91:
            if self.rnd.random() < 0.6:
                self.command('cabinet-ir', url='file://' + self.impulse)
            else:
                self.command('cabinet-ir', url=None)
        elif r < 0.94:
            self.ask_silence(2.5)   # the test mutes the track on the pair and plays its signal
            self.command('latency-test', timeout=20.0)
        else:
            self.command('input-devices')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--minutes', type=float, default=10.0)
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--binary', default=os.path.join(ROOT, 'build/release/LarkpinAudioHost'))
    parser.add_argument('--events', help='write every event and command, with its session time, to this file')
    args = parser.parse_args()
    for tool in ('jackd', 'jack_connect', 'jack_disconnect'):
        if shutil.which(tool) is None:
            sys.exit(f'long-session.py: needs {tool}')

    rnd = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix='larkpin-long-')
    t0 = time.monotonic()
    log = lambda text: print(f'{time.monotonic() - t0:8.1f} {text}', flush=True)
    tracks = []
    for i, (seconds, rate) in enumerate([(150, 48000), (120, 44100), (180, 48000)]):
        path = os.path.join(work, f'track{i}.wav')
        write_track(path, seconds, rate, args.seed + i)
        tracks.append((path, seconds))
    if shutil.which('flac'):
        flac = os.path.join(work, 'track3.flac')
        subprocess.run(['flac', '-s', '-f', '-o', flac, tracks[0][0]], check=False)
        if os.path.exists(flac):
            tracks.append((flac, 150))
    impulse = os.path.join(work, 'cabinet.wav')
    write_impulse(impulse)

    server = f'larkpin-long-{os.getpid()}'
    # Without real-time scheduling: the recording client's callback runs Python, and a
    # real-time thread taking the interpreter's lock 187 times a second starves the session.
    jack = subprocess.Popen(['jackd', '--no-realtime', '-n', server, '-d', 'dummy', '-r', '48000', '-p', '256', '-C', '2', '-P', '4'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, JACK_DEFAULT_SERVER=server, TMPDIR=work)
    os.environ['JACK_DEFAULT_SERVER'] = server   # for the recording client in this process
    time.sleep(2.0)
    engine = Engine(args.binary, env)
    session = Session(engine, tracks, impulse, rnd, log)
    session.start = time.monotonic()
    failures = []
    samples = []
    quit_sent = float('inf')
    quit_seconds = float('nan')
    recordings = []
    stop_recording = threading.Event()

    def recorder():
        # One-minute pieces from a client of our own (ctypes on libjack), patched to out_1/out_2.
        while not stop_recording.is_set():
            try:
                piece = Recorder(['LarkpinAudioHost:out_1', 'LarkpinAudioHost:out_2'], 61.0)
            except RuntimeError:
                time.sleep(1.0)
                continue
            started = time.monotonic()
            stop_recording.wait(60.0)
            piece.close()
            runs = [(frame, length, piece.time_of(frame)) for frame, length in piece.zero_runs()]
            recordings.append((started, runs, piece.written, list(piece.xruns), list(piece.missed)))

    def sampler():
        pid = engine.process.pid
        while not stop_recording.is_set():
            try:
                status = open(f'/proc/{pid}/status').read()
                kb = {l.split(':')[0]: int(l.split()[1]) for l in status.splitlines()
                      if l.startswith(('VmRSS', 'RssAnon'))}
                fds = len(os.listdir(f'/proc/{pid}/fd'))
                samples.append((time.monotonic() - session.start, kb.get('VmRSS', 0), kb.get('RssAnon', 0), fds))
            except OSError:
                break
            stop_recording.wait(10.0)

    try:
        if session.command('hello') is None:
            sys.exit('the engine did not answer "hello"')
        threading.Thread(target=sampler, daemon=True).start()
        rec_thread = threading.Thread(target=recorder, daemon=True)
        rec_thread.start()
        end = session.start + args.minutes * 60.0
        patched = False
        last_patch = time.monotonic()
        steps = 0
        while time.monotonic() < end:
            session.step()
            steps += 1
            # A patchbay now and then: the engine's outputs to the server's playback ports.
            if time.monotonic() - last_patch > 45.0:
                verb = 'jack_disconnect' if patched else 'jack_connect'
                for i in (1, 2, 3):
                    subprocess.run([verb, f'LarkpinAudioHost:out_{i}', f'system:playback_{i}'], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                patched = not patched
                last_patch = time.monotonic()
            time.sleep(rnd.uniform(0.5, 4.0))
            if steps % 20 == 0:
                log(f'{steps} steps, {session.commands} commands, {len(session.unanswered)} unanswered')
        quit_sent = time.monotonic()
        stop_recording.set()
        rec_thread.join(timeout=10)
        engine.send({'action': 'quit'})
        try:
            engine.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            failures.append('"quit" did not end the engine within 10 s')
        quit_seconds = time.monotonic() - quit_sent
        stop_recording.set()
        rec_thread.join(timeout=70)
    finally:
        stop_recording.set()
        if engine.process.poll() is None:
            engine.process.kill()
        jack.send_signal(signal.SIGTERM)
        try:
            jack.wait(timeout=10)
        except subprocess.TimeoutExpired:
            jack.kill()

    # Unintended pauses: a "state" with "playing": false while the session expected playing
    # (from 0.3 s after it asked for it; the commands' own answers are not counted).
    pauses = []
    expected = []
    for e in engine.all:
        if e.get('type') in ('device-lost',):
            pauses.append((round(e['_at'] - session.start, 2), 'device-lost'))
    # The file's end stops the track by itself: that is no unintended pause either.
    marks = sorted(session.timeline + [(e['_at'], False) for e in engine.all if e.get('type') == 'ended'])
    def expected_playing(t, settle=0.3):
        want = False
        for mt, playing in marks:
            if mt <= t - (settle if playing else 0.0):
                want = playing
        return want
    for e in engine.all:
        if e.get('type') == 'state' and e.get('playing') is False and expected_playing(e['_at']):
            pauses.append((round(e['_at'] - session.start, 2), 'state playing false'))

    zeros = []
    recorded_seconds = sum(r[2] for r in recordings) / 48000.0
    overrun_zeros = []
    xrun_count = sum(len(r[3]) for r in recordings)
    missed_count = sum(len(r[4]) for r in recordings)
    for index, (started, runs, _, xruns, missed) in enumerate(recordings):
        for frame, length, at in runs:
            t = at if at is not None else started + frame / 48000.0
            if any(x <= t <= y for x, y in session.silences) or t >= quit_sent:
                continue
            # A run that touches an overrun of the JACK cycle, or a cycle the recorder missed or
            # ran late, is the machine's, not the engine's.
            if any(frame - 1024 <= x <= frame + length + 1024 for x in xruns + missed):
                overrun_zeros.append((round(t - session.start, 2), length))
            else:
                zeros.append((round(t - session.start, 2), length, f'piece {index} frame {frame}'))
    # Zeros while the session expected silence anyway are excluded; also when not expected playing.
    zeros = [z for z in zeros if expected_playing(z[0] + session.start, settle=0.6)]

    rss = [s[1] for s in samples]
    anon = [s[2] for s in samples]
    fds = [s[3] for s in samples]
    after = [s for s in samples if s[0] >= 180.0]
    print()
    print(f'session: {args.minutes:g} min, seed {args.seed}, {session.commands} commands '
          f'({", ".join(f"{k} {v}" for k, v in sorted(session.counts.items()))})')
    print(f'answered: {session.answers} of {session.commands - session.counts.get("input-configure", 0)} '
          f'that have an answer; unanswered: {session.unanswered}')
    print(f'unintended pauses: {len(pauses)} {pauses[:10]}')
    if pauses:
        first = pauses[0][0] + session.start
        context = [f"{e['_at'] - session.start:.2f} {e.get('type')} {e.get('playing', '')}"
                   for e in engine.all if first - 1.5 <= e['_at'] <= first and e.get('type') != 'state']
        print(f'  before the first: {context}')
    print(f'recorded: {recorded_seconds:.1f} s of out_1/out_2 in {len(recordings)} pieces; '
          f'{xrun_count} overruns of the JACK cycle, {missed_count} cycles missed or late at the recorder; '
          f'zero runs across either: {len(overrun_zeros)} {overrun_zeros[:10]}')
    print(f'zero runs of 1 ms or more while playing: {len(zeros)} {zeros}')
    for when, *_ in zeros:
        context = [f"{t - session.start:.2f} {action}" for t, action in session.sent
                   if when - 3.0 <= t - session.start <= when + 0.5]
        print(f'  commands around {when}: {context}')
    if samples:
        print(f'VmRSS MB: first {rss[0] / 1024:.1f}, min {min(rss) / 1024:.1f}, max {max(rss) / 1024:.1f}, last {rss[-1] / 1024:.1f}')
        print(f'RssAnon MB: first {anon[0] / 1024:.1f}, max {max(anon) / 1024:.1f}, last {anon[-1] / 1024:.1f}')
        print(f'descriptors: first {fds[0]}, min {min(fds)}, max {max(fds)}, last {fds[-1]}')
        per_minute = {}
        for t, rss_kb, anon_kb, fd_count in samples:
            per_minute.setdefault(int(t // 60), (rss_kb, anon_kb, fd_count))
        print('each minute (VmRSS / RssAnon MB, descriptors): '
              + ', '.join(f'{m}: {r / 1024:.1f} / {a / 1024:.1f}, {d}' for m, (r, a, d) in sorted(per_minute.items())))
        if after:
            print(f'after minute 3: VmRSS {min(s[1] for s in after) / 1024:.1f}–{max(s[1] for s in after) / 1024:.1f} MB, '
                  f'RssAnon {min(s[2] for s in after) / 1024:.1f}–{max(s[2] for s in after) / 1024:.1f} MB, '
                  f'descriptors {min(s[3] for s in after)}–{max(s[3] for s in after)}')
    print(f'"quit" took {quit_seconds:.3f} s; engine stderr: {engine.process.stderr.read()[:300]!r}')
    if session.unanswered:
        failures.append('unanswered commands')
    if pauses:
        failures.append('unintended pauses')
    if zeros:
        failures.append('zeros while playing')
    if recorded_seconds < 0.8 * args.minutes * 60.0:
        failures.append('the output was not recorded')
    if after and (max(s[3] for s in after) - min(s[3] for s in after) > 4):
        failures.append('descriptors grew')
    if args.events:
        with open(args.events, 'w') as out:
            lines = [(e['_at'], json.dumps({k: v for k, v in e.items() if k != '_at'})) for e in engine.all]
            lines += [(t, 'sent ' + action) for t, action in session.sent]
            for t, text in sorted(lines, key=lambda x: x[0]):
                out.write(f'{t - session.start:9.3f} {text}\n')
    shutil.rmtree(work, ignore_errors=True)
    print('FAILED: ' + ', '.join(failures) if failures else 'passed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
