"""A JACK recording client through ctypes on libjack (no Python binding needed): two input
ports, connected to the given ports, whose process callback copies each cycle's samples into
a preallocated buffer, and the recorded frame at each overrun the server reports (a cycle some
client missed: what it recorded then may hold zeros no engine behaviour put there)."""

import bisect
import ctypes
import ctypes.util
import time

_jack = ctypes.CDLL(ctypes.util.find_library('jack') or 'libjack.so.0')
_jack.jack_client_open.restype = ctypes.c_void_p
_jack.jack_client_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
_jack.jack_port_register.restype = ctypes.c_void_p
_jack.jack_port_register.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_ulong]
_jack.jack_port_get_buffer.restype = ctypes.c_void_p
_jack.jack_port_get_buffer.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
_jack.jack_port_name.restype = ctypes.c_char_p
_jack.jack_port_name.argtypes = [ctypes.c_void_p]
_jack.jack_connect.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
_jack.jack_activate.argtypes = [ctypes.c_void_p]
_jack.jack_deactivate.argtypes = [ctypes.c_void_p]
_jack.jack_client_close.argtypes = [ctypes.c_void_p]
_PROCESS = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_uint32, ctypes.c_void_p)
_jack.jack_set_process_callback.argtypes = [ctypes.c_void_p, _PROCESS, ctypes.c_void_p]
_XRUN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
_jack.jack_set_xrun_callback.argtypes = [ctypes.c_void_p, _XRUN, ctypes.c_void_p]
_jack.jack_last_frame_time.restype = ctypes.c_uint32
_jack.jack_last_frame_time.argtypes = [ctypes.c_void_p]
JackPortIsInput = 0x1


class Recorder:
    """Records `seconds` of two ports at most; frames() gives (left, right) float lists."""

    def __init__(self, sources, seconds, rate=48000, name=b'long-session-recorder'):
        status = ctypes.c_int(0)
        self.client = _jack.jack_client_open(name, 0x01, ctypes.byref(status))  # JackNoStartServer
        if not self.client:
            raise RuntimeError('no JACK client')
        self.ports = [_jack.jack_port_register(self.client, f'in_{i + 1}'.encode(), b'32 bit float mono audio',
                                               JackPortIsInput, 0) for i in range(2)]
        self.capacity = int(seconds * rate)
        self.buffers = [(ctypes.c_float * self.capacity)() for _ in range(2)]
        self.written = 0
        self.cycles = []   # (first frame, frames) per cycle recorded
        self.stamps = []   # (first frame, monotonic time) of each cycle: frames to session time
        self.xruns = []    # recorded frame at each overrun the server reported
        # Recorded frame at each cycle that did not follow the last one: the server skipped
        # cycles (its frame time jumped), or this client ran more than three periods late.
        # What the engine wrote for the cycles in between never reached this client.
        self.missed = []
        self._last_frame_time = None
        self._last_wall = None
        # Cycles are recorded only once the ports are connected: a cycle between activation and
        # the connections reads unconnected ports, which hold zeros no engine wrote. The cycle
        # running while the last connection is made is skipped too.
        self._connected = False
        self._skip = 1
        self._callback = _PROCESS(self._process)
        _jack.jack_set_process_callback(self.client, self._callback, None)
        self._xrun = _XRUN(self._on_xrun)
        _jack.jack_set_xrun_callback(self.client, self._xrun, None)
        _jack.jack_activate(self.client)
        for port, source in zip(self.ports, sources):
            _jack.jack_connect(self.client, source.encode(), _jack.jack_port_name(port))
        self._connected = True

    def _process(self, frames, _arg):
        if not self._connected:
            return 0
        if self._skip > 0:
            self._skip -= 1
            return 0
        frame_time, wall = _jack.jack_last_frame_time(self.client), time.monotonic()
        if self._last_frame_time is not None and (
                frame_time != (self._last_frame_time + frames) & 0xffffffff
                or wall - self._last_wall > 3.0 * frames / 48000.0):
            self.missed.append(self.written)
        self._last_frame_time, self._last_wall = frame_time, wall
        n = min(frames, self.capacity - self.written)
        if n > 0:
            self.stamps.append((self.written, time.monotonic()))
            for port, buffer in zip(self.ports, self.buffers):
                data = _jack.jack_port_get_buffer(port, frames)
                ctypes.memmove(ctypes.addressof(buffer) + 4 * self.written, data, 4 * n)
            self.written += n
        return 0

    def _on_xrun(self, _arg):
        self.xruns.append(self.written)
        return 0

    def time_of(self, frame, rate=48000):
        """When the cycle that recorded `frame` ran: a server that fell behind the clock (missed
        cycles on a busy machine) does not shift what comes after."""
        i = bisect.bisect_right(self.stamps, (frame, float('inf'))) - 1
        if i < 0:
            return None
        first, at = self.stamps[i]
        return at + (frame - first) / rate

    def close(self):
        _jack.jack_deactivate(self.client)
        _jack.jack_client_close(self.client)

    def zero_runs(self, minimum=48):
        """(start frame, length) of runs of exact zeros on both channels."""
        left, right = self.buffers
        raw_l = bytes(memoryview(left).cast('B')[:4 * self.written])
        raw_r = bytes(memoryview(right).cast('B')[:4 * self.written])
        needle = b'\x00' * (4 * minimum)
        runs = []
        at = raw_l.find(needle)
        while at >= 0:
            end = at + len(needle)
            while end < len(raw_l) and raw_l[end] == 0:
                end += 1
            first, last = at // 4 + (1 if at % 4 else 0), end // 4
            # Both channels zero over the same frames.
            segment = raw_r[4 * first:4 * last]
            if segment and segment.count(0) == len(segment) and last - first >= minimum:
                runs.append((first, last - first))
            at = raw_l.find(needle, end)
        return runs
