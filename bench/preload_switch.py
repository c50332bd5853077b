#!/usr/bin/env python3
"""How long a "load" of a preloaded track takes while another track plays: the real binary on
a JACK dummy server (48 kHz, 256-sample blocks), files given as file:// URLs. For each round it
loads and plays one track, preloads the next, waits for "preloaded", then times from writing
the "load" (no "url") to reading its "loaded". Prints each time and their median against the
device block (5.33 ms).

Usage: bench/preload_switch.py [--binary PATH] [--rounds N]
Needs jackd (Debian's jackd2). Figures are printed, never checked."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_cost import ROOT, Engine, start_dummy_server, write_tone  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--binary', default=os.path.join(ROOT, 'build/release/LarkpinAudioHost'))
    parser.add_argument('--rounds', type=int, default=10)
    args = parser.parse_args()
    if not os.path.exists(args.binary) or shutil.which('jackd') is None:
        print('preload_switch.py: needs the engine binary and jackd', file=sys.stderr)
        return 0

    work = tempfile.mkdtemp(prefix='larkpin-preload-')
    server, jack = start_dummy_server('larkpin-preload')
    try:
        time.sleep(1.0)
        tracks = []
        for name in ('a.wav', 'b.wav'):
            path = os.path.join(work, name)
            write_tone(path, seconds=20)
            tracks.append('file://' + path)
        engine = Engine(args.binary, dict(os.environ, JACK_DEFAULT_SERVER=server, TMPDIR=work))
        engine.send({'action': 'hello', 'requestId': 'h', 'protocol': 6})
        engine.wait_for('hello')
        times = []
        for round_ in range(args.rounds):
            playing, following = tracks[round_ % 2], tracks[(round_ + 1) % 2]
            engine.send({'action': 'load', 'requestId': f'l{round_}', 'sessionId': f'now{round_}', 'url': playing})
            engine.wait_for('loaded')
            engine.send({'action': 'play', 'requestId': f'p{round_}'})
            engine.wait_for('play')
            engine.send({'action': 'preload', 'requestId': f'n{round_}', 'sessionId': f'next{round_}', 'url': following})
            engine.wait_for('preloaded')
            time.sleep(0.5)
            engine.drain()
            asked = time.monotonic()
            engine.send({'action': 'load', 'requestId': f's{round_}', 'sessionId': f'next{round_}'})
            engine.wait_for('loaded')
            times.append((time.monotonic() - asked) * 1000.0)
        engine.send({'action': 'quit'})
        engine.process.wait(timeout=10)
        print('preload then load while playing, ms from the command to "loaded": '
              + ', '.join(f'{t:.1f}' for t in times))
        print(f'median {statistics.median(times):.1f} ms, largest {max(times):.1f} ms; one device block is 5.33 ms')
    finally:
        jack.terminate()
        jack.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
