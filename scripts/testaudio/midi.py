"""A small Standard MIDI File writer (format 0), enough for the test-audio generator.

Events are given in seconds. The file runs at a fixed tempo of 120 BPM with 960 ticks per
quarter note, so one tick is 1/1920 s; every time is rounded to a tick, and the labels
are computed from the rounded ticks (see `quantise`).
"""

import struct

TICKS_PER_QUARTER = 960
MICROSECONDS_PER_QUARTER = 500000
TICKS_PER_SECOND = TICKS_PER_QUARTER * 1000000 // MICROSECONDS_PER_QUARTER  # 1920


def to_ticks(seconds):
    return int(round(seconds * TICKS_PER_SECOND))


def quantise(seconds):
    """The time that a MIDI event given at `seconds` really has in the file."""
    return to_ticks(seconds) / TICKS_PER_SECOND


def _var_length(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    return bytes(reversed(out))


class Track:
    """Collects timed channel events and writes them as one SMF track."""

    def __init__(self):
        self._events = []  # (tick, order, bytes)
        self._order = 0

    def _add(self, seconds, data, priority=1):
        # priority 0 = set-up (controllers, programs) before notes at the same tick;
        # note-offs (priority 0) also go before note-ons at the same tick.
        self._order += 1
        self._events.append((to_ticks(seconds), priority, self._order, bytes(data)))

    def program(self, seconds, channel, program):
        self._add(seconds, [0xC0 | channel, program], 0)

    def control(self, seconds, channel, controller, value):
        self._add(seconds, [0xB0 | channel, controller, value], 0)

    def bend_range(self, seconds, channel, semitones):
        # RPN 0 (pitch-bend sensitivity), data entry, then RPN null.
        for cc, value in ((101, 0), (100, 0), (6, semitones), (38, 0), (101, 127), (100, 127)):
            self.control(seconds, channel, cc, value)

    def pitch_bend(self, seconds, channel, value14):
        self._add(seconds, [0xE0 | channel, value14 & 0x7F, (value14 >> 7) & 0x7F], 0)

    def note(self, on_s, off_s, channel, key, velocity):
        self._add(on_s, [0x90 | channel, key, velocity], 1)
        self._add(off_s, [0x80 | channel, key, 0], 0)

    def end_at(self, seconds):
        self._end = to_ticks(seconds)

    def to_bytes(self):
        body = bytearray()
        body += b"\x00\xff\x51\x03" + MICROSECONDS_PER_QUARTER.to_bytes(3, "big")
        last = 0
        for tick, _, _, data in sorted(self._events):
            body += _var_length(tick - last) + data
            last = tick
        end = max(last, getattr(self, "_end", last))
        body += _var_length(end - last) + b"\xff\x2f\x00"
        header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, TICKS_PER_QUARTER)
        return header + b"MTrk" + struct.pack(">I", len(body)) + bytes(body)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.to_bytes())
