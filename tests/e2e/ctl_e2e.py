"""Helpers for the end-to-end tests of the server commands and reports.

A Session runs the player with standard output on a pipe, a scripted control
server and a loopback HTTP server, and reads the raw 32-bit output at a set
pace (the player's writer runs only as fast as the pipe is read).
"""

import array
import errno
import fcntl
import math
import os
import random
import socket
import struct
import subprocess
import termios
import threading
import time
import unittest

from plexo_server import HttpServer, PlexoServer, Player

RATE = 44100
FRAME = 8  # bytes of one 32-bit stereo frame on stdout
CATCH_UP = 0.05  # seconds a paced reader that fell behind may read ahead to catch up


def closed_port():
    """(socket, port): a loopback port bound but not listening, so connects are refused. Close the
    socket only once no player aims at the port: a port merely freed may be taken by another test's
    listener, and a player still trying it would connect there."""
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    return s, s.getsockname()[1]


def need_binary(case):
    if not os.environ.get('QUORVEL_BIN'):
        raise unittest.SkipTest('QUORVEL_BIN is not set')


def make_track(frames, seed=1):
    """16-bit stereo frames, no sample zero, so silence is never mistaken for audio."""
    out = []
    x = seed * 2654435761 & 0xFFFFFFFF
    for _ in range(frames):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        left = (x >> 8) % 20000 + 1000
        right = -((x >> 4) % 20000 + 1000)
        out.append((left, right))
    return out


def make_steady(frames, level):
    """Constant left +level, right -level: the gain envelope is the sample itself."""
    return [(level, -level)] * frames


def pcm16(frames, big_endian=False):
    fmt = '>hh' if big_endian else '<hh'
    return b''.join(struct.pack(fmt, l, r) for l, r in frames)


def left_justified(frames):
    return [(l << 16, r << 16) for l, r in frames]


def gain_mul(gain, sample):
    p = gain * sample
    lim = 0x7FFFFFFFFFFF
    p = max(-lim, min(lim, p))
    return p >> 16


def s32_frames(data):
    a = array.array('i')
    a.frombytes(data[:len(data) // FRAME * FRAME])
    if a.itemsize != 4:
        raise RuntimeError('array item size')
    return list(zip(a[0::2], a[1::2]))


def runs(frames):
    """[(is_audio, start, end)] runs of silent (0, 0) and non-silent frames."""
    out = []
    start = 0
    for i in range(1, len(frames) + 1):
        if i == len(frames) or (frames[i] == (0, 0)) != (frames[start] == (0, 0)):
            out.append((frames[start] != (0, 0), start, i))
            start = i
    return out


def audio_runs(frames):
    return [(s, e) for audio, s, e in runs(frames) if audio]


def assert_frames(case, got, want):
    """Frame lists equal; reports the first difference instead of a full diff."""
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            case.fail('frame %d of %d: %r != %r' % (i, len(want), g, w))
    case.assertEqual(len(got), len(want))


# -- test media, made at test time -------------------------------------------

DSD64 = 2822400


def tone(frames, rate, channels):
    out = []
    for i in range(frames):
        t = i / rate
        for c in range(channels):
            out.append(int(11000 * math.sin(2 * math.pi * (330 + 110 * c + 150 * t) * t)))
    return out


def write_wav(path, samples, channels, rate):
    """A 16-bit WAV file of interleaved samples, its lengths filled in, as encoders want it."""
    data = struct.pack('<%dh' % len(samples), *samples)
    with open(path, 'wb') as f:
        f.write(wav_bytes(data, channels, rate, riff_len=36 + len(data)))


def tone16(frames, channels, seed):
    out = []
    for i in range(frames):
        for c in range(channels):
            v = 0.6 * math.sin(2 * math.pi * (330 + 170 * c + 40 * seed) * i / 44100)
            out.append(int(v * 32767) | 1)
    return out


def encode_with(cmd, src, out):
    """Runs an encoder command whose {in} and {out} stand for the paths; returns the file's bytes."""
    subprocess.run([a.replace('{in}', src).replace('{out}', out) for a in cmd], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out, 'rb') as f:
        return f.read()


def wav_bytes(data, channels=2, rate=44100, bits=16, data_len=None, riff_len=0xFFFFFFFF):
    """WAV of PCM bytes; the data chunk may claim another length (data_len); the RIFF length is
    unknown unless given."""
    fmt = struct.pack('<HHIIHH', 1, channels, rate, rate * channels * bits // 8, channels * bits // 8, bits)
    return (b'RIFF' + struct.pack('<I', riff_len) + b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt
            + b'data' + struct.pack('<I', len(data) if data_len is None else data_len) + data)


def aiff_bytes(data, ssnd_audio_len, channels=2, bits=16, rate80=b'\x40\x0e\xac\x44' + bytes(6)):
    comm = struct.pack('>hIh', channels, len(data) // (channels * bits // 8), bits) + rate80
    ssnd = struct.pack('>II', 0, 0) + data
    return (b'FORM' + struct.pack('>I', 4 + 8 + len(comm) + 8 + len(ssnd)) + b'AIFF' + b'COMM'
            + struct.pack('>I', len(comm)) + comm + b'SSND' + struct.pack('>I', ssnd_audio_len + 8) + ssnd)


def make_dsf(channels, bit_rate, block=4096):
    n = len(channels[0])
    blocks = -(-n // block)
    data = bytearray()
    for k in range(blocks):
        for ch in channels:
            part = ch[k * block:(k + 1) * block]
            data += part + bytes(block - len(part))
    fmt = struct.pack('<4sQIIIIIIQII', b'fmt ', 52, 1, 0, 2 if len(channels) == 2 else 1, len(channels),
                      bit_rate, 8, n * 8, block, 0)
    head = struct.pack('<4sQQQ', b'DSD ', 28, 28 + 52 + 12 + len(data), 0)
    return head + fmt + struct.pack('<4sQ', b'data', 12 + len(data)) + bytes(data)


def random_dsd(n, seed):
    rng = random.Random(seed)
    b = bytearray(rng.getrandbits(8) for _ in range(n))
    b[0] = 0x12  # never DSD silence at the start: the track is found by it
    return bytes(b)


def make_dsdiff(channels):
    def chunk(kind, payload):
        return kind + struct.pack('>Q', len(payload)) + payload
    ch = len(channels)
    prop = (b'SND ' + chunk(b'FS  ', struct.pack('>I', DSD64))
            + chunk(b'CHNL', struct.pack('>H', ch) + b'SLFTSRGT'[:4 * ch])
            + chunk(b'CMPR', b'DSD ' + bytes([14]) + b'not compressed' + b'\0'))
    data = bytes(b for group in zip(*channels) for b in group)
    body = b'DSD ' + chunk(b'FVER', struct.pack('>I', 0x01050000)) + chunk(b'PROP', prop) + chunk(b'DSD ', data)
    return chunk(b'FRM8', body)


class PacedReader(threading.Thread):
    """Reads the player's stdout at `speed` times real time (44.1 kHz, 32-bit stereo)."""

    def __init__(self, pipe, speed=1.0, max_seconds=120):
        super().__init__(daemon=True)
        self.fd = pipe.fileno()
        self.speed = speed
        self.deadline = time.monotonic() + max_seconds
        self.lock = threading.Lock()
        self.data = bytearray()
        self.stopped = False
        self.discard = False  # keep the pipe flowing but store nothing more
        self.read_total = 0
        self.marks = []  # (monotonic time, read_total) after each stored read
        self.first_audio_time = None  # monotonic time the first non-zero byte was read

    def run(self):
        start = time.monotonic()
        chunk = 4096
        while not self.stopped and time.monotonic() < self.deadline:
            due = start + self.read_total / (RATE * FRAME * self.speed)
            delay = due - time.monotonic()
            if delay < -CATCH_UP:
                # Behind because nothing came (silence comes at real time): a clocked
                # reader does not make the time up afterwards in a burst.
                start -= delay + CATCH_UP
                delay = -CATCH_UP
            if delay > 0:
                time.sleep(min(delay, 0.05))
                continue
            try:
                part = os.read(self.fd, chunk)
            except OSError:
                break
            if not part:
                break
            with self.lock:
                self.read_total += len(part)
                if self.discard:
                    continue
                if self.first_audio_time is None and any(part):
                    self.first_audio_time = time.monotonic()
                self.data += part
                self.marks.append((time.monotonic(), self.read_total))

    def shrink_pipe(self, size=4096, timeout=2.0):
        """Makes the pipe hold only `size` bytes, so what the player wrote is nearly what was read.
        Possible only while the pipe holds no more than that; False when that never happened."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.fcntl(self.fd, getattr(fcntl, 'F_SETPIPE_SZ', 1031), size)
                return True
            except OSError as e:
                if e.errno != errno.EBUSY or time.monotonic() > deadline:
                    return False
            time.sleep(0.001)

    def position(self):
        """Bytes the player has written so far: read plus still waiting in the pipe."""
        with self.lock:
            n = self.read_total
            waiting = array.array('i', [0])
            try:
                fcntl.ioctl(self.fd, termios.FIONREAD, waiting, True)
            except OSError:
                waiting[0] = 0
            return n + waiting[0]

    def read_bytes(self):
        with self.lock:
            return self.read_total

    def wait_bytes(self, n, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.read_bytes() < n and self.is_alive():
            time.sleep(0.02)
        return self.read_bytes() >= n

    def frames(self):
        with self.lock:
            return s32_frames(bytes(self.data))

    def time_of_byte(self, offset):
        """When the byte at `offset` had been read (None if not yet)."""
        with self.lock:
            for t, total in self.marks:
                if total > offset:
                    return t
        return None

    def stop(self):
        """Stop storing; the pipe keeps being drained so the player can exit."""
        with self.lock:
            self.discard = True


class Session:
    """Player on a stdout pipe, control server and HTTP server, all on loopback."""

    def __init__(self, files=None, args=(), speed=1.0, http_knobs=None, start_reader=True, habits=()):
        self.server = PlexoServer(habits=habits)
        self.http = HttpServer(files or {}, **(http_knobs or {}))
        self.player = Player(self.server.port, args=['-o', '-'] + list(args), stdout_path='pipe')
        self.reader = PacedReader(self.player.proc.stdout, speed=speed)
        if start_reader:
            self.reader.start()
        if not self.server.accept(10):
            self.close()
            raise AssertionError('player did not connect; log:\n' + self.player.log())
        self.helo = self.server.wait_helo(10)
        # A server sets the volume on connecting; the output starts at gain 0.
        self.server.send_audg(0x10000, 0x10000, 1)

    def start_track(self, path, **kw):
        args = dict(format='p', size='1', rate='3', channels='2', endian='1', server_port=self.http.port,
                    server_ip='127.0.0.1', request=self.http.request(path))
        args.update(kw)
        self.server.send_strm('s', **args)

    def wait_event(self, event, timeout=10):
        return self.server.wait_message(code='STAT', event=event, timeout=timeout)

    def finish(self, extra_frames=RATE // 2, timeout=20):
        """After the end of playback: read a little more, stop reading, return the frames."""
        self.reader.wait_bytes(self.reader.position() + extra_frames * FRAME, timeout)
        self.reader.stop()
        return self.reader.frames()

    def close(self):
        code = self.player.end()
        self.reader.stopped = True
        if self.reader.is_alive():
            self.reader.join(5)
        self.player.stop()  # closes the pipe, now that the reader has left it
        self.http.close()
        self.server.close()
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
