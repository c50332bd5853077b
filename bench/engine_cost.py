#!/usr/bin/env python3
"""What the running engine costs: the real binary on a JACK dummy server, measured from
/proc/<pid>/stat and /proc/<pid>/status while it idles (started, answered "hello", nothing
loaded, no input session), plays a track at rate 1, and plays it at rate 0.5 with an input
session and its monitor tone on. Prints CPU time as a percentage of one core, the resident
size (VmRSS, and its peak VmHWM) and the thread count for each phase.

Usage: bench/engine_cost.py [--binary PATH] [--seconds N]
Needs jackd (Debian's jackd2). Figures are printed, never checked."""

import argparse
import json
import math
import os
import queue
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write_tone(path, seconds=120, rate=48000):
    frames = bytearray()
    for n in range(int(seconds * rate)):
        v = int(12000 * math.sin(2 * math.pi * 220.0 * n / rate) + 4000 * math.sin(2 * math.pi * 331.0 * n / rate))
        frames += struct.pack('<hh', v, v)
    with wave.open(path, 'wb') as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def start_dummy_server(prefix):
    """A JACK dummy server of its own (48 kHz / 256, 2 in, 2 out): its name and process."""
    server = f'{prefix}-{os.getpid()}'
    jack = subprocess.Popen(['jackd', '-n', server, '-d', 'dummy', '-r', '48000', '-p', '256', '-C', '2', '-P', '2'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return server, jack


def proc_figures(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)
    status = {}
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            key, _, value = line.partition(':')
            status[key] = value.strip()
    kb = lambda k: int(status.get(k, '0 kB').split()[0])
    return ticks, kb('VmRSS'), kb('VmHWM'), int(status.get('Threads', '0'))


class Engine:
    def __init__(self, binary, env):
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass

    def send(self, command):
        self.process.stdin.write(json.dumps(command) + '\n')
        self.process.stdin.flush()

    def wait_for(self, event_type, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                event = self.events.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if event.get('type') == event_type:
                return event
            if event.get('type') in ('error', 'request-error'):
                raise RuntimeError(json.dumps(event))
        raise RuntimeError(f'no "{event_type}" within {timeout} s')

    def drain(self):
        while not self.events.empty():
            self.events.get_nowait()


def measure(pid, seconds, engine):
    clock = os.sysconf('SC_CLK_TCK')
    ticks0, _, _, _ = proc_figures(pid)
    start = time.monotonic()
    time.sleep(seconds)
    ticks1, rss, hwm, threads = proc_figures(pid)
    wall = time.monotonic() - start
    engine.drain()
    return {'cpu': 100.0 * (ticks1 - ticks0) / clock / wall, 'rss': rss / 1024.0, 'hwm': hwm / 1024.0, 'threads': threads}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--binary', default=None)
    parser.add_argument('--seconds', type=float, default=10.0)
    args = parser.parse_args()
    binary = args.binary
    if binary is None:
        for candidate in ('build/bench/LarkpinAudioHost', 'build/release/LarkpinAudioHost'):
            if os.access(os.path.join(ROOT, candidate), os.X_OK):
                binary = os.path.join(ROOT, candidate)
                break
    if binary is None or shutil.which('jackd') is None:
        print('engine_cost.py: needs the engine binary and jackd', file=sys.stderr)
        return 1

    work = tempfile.mkdtemp(prefix='larkpin-cost-')
    server, jack = start_dummy_server('larkpin-cost')
    engine = None
    try:
        time.sleep(1.5)
        track = os.path.join(work, 'tone.wav')
        write_tone(track)
        env = dict(os.environ, JACK_DEFAULT_SERVER=server, TMPDIR=work)

        # The floor on this machine: a JACK client that only copies its inputs to its outputs.
        reference = None
        if shutil.which('jack_thru') is not None:
            thru = subprocess.Popen(['jack_thru'], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=env)
            time.sleep(2.0)
            class Quiet:
                def drain(self):
                    pass
            reference = measure(thru.pid, args.seconds, Quiet())
            thru.terminate()
            thru.wait(timeout=10)
        engine = Engine(binary, env)
        pid = engine.process.pid
        engine.send({'action': 'hello', 'requestId': 'hello'})
        engine.wait_for('hello')
        time.sleep(3.0)
        rows = [('idle (started, "hello" answered)', measure(pid, args.seconds, engine))]

        engine.send({'action': 'load', 'sessionId': 'cost', 'url': 'file://' + track})
        engine.wait_for('loaded')
        engine.send({'action': 'play'})
        engine.wait_for('play')
        time.sleep(2.0)
        rows.append(('playing at rate 1', measure(pid, args.seconds, engine)))

        engine.send({'action': 'rate', 'value': 0.5})
        engine.wait_for('ratechange')
        engine.send({'action': 'input-start', 'requestId': 'in', 'sessionId': 'cost',
                     'options': {'deviceId': 'JACK::system', 'channel': 'left', 'tonePreset': 'guitar-clean',
                                 'monitorLevel': 35}})
        engine.wait_for('input-started')
        time.sleep(2.0)
        rows.append(('playing at rate 0.5, input session with monitor', measure(pid, args.seconds, engine)))

        print(f'{os.path.relpath(binary, ROOT)}, {args.seconds:g} s per phase, JACK dummy 48 kHz / 256')
        print('| phase | CPU (% of a core) | resident (MB) | peak resident (MB) | threads |')
        print('|---|---|---|---|---|')
        if reference is not None:
            rows.append(('for comparison: jack_thru, a client that only copies', reference))
        for name, r in rows:
            print(f"| {name} | {r['cpu']:.2f} | {r['rss']:.1f} | {r['hwm']:.1f} | {r['threads']} |")
        engine.send({'action': 'quit'})
        engine.process.wait(timeout=10)
        return 0
    finally:
        if engine is not None and engine.process.poll() is None:
            engine.process.kill()
        jack.send_signal(signal.SIGTERM)
        try:
            jack.wait(timeout=10)
        except subprocess.TimeoutExpired:
            jack.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
