"""Resampling through the real binary: -R with raw 32-bit output on stdout."""
# ctest-timeout: 180

import math
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import wave
from array import array

from plexo_server import HttpServer, Player, PlexoServer, PCM_RATE_CODES, LOOPBACK

FULL = 2147483648.0
DEFAULT_SCALE = 10 ** (-1 / 20)


def pcm16(frames, rate, left, right=None):
    """Interleaved 16-bit stereo from per-frame functions of time (-1..1)."""
    right = right or left
    out = array('h')
    for i in range(frames):
        t = i / rate
        out.append(int(round(left(t) * 32767)))
        out.append(int(round(right(t) * 32767)))
    return out


def cosine(freq, amp=0.5):
    return lambda t: amp * math.cos(2 * math.pi * freq * t)


def fit(samples, rate, freq):
    """Least-squares amplitude of a tone (full scale 1) and the RMS of the
    rest relative to it."""
    n = len(samples)
    w = 2 * math.pi * freq / rate
    a = sum(x * math.sin(w * i) for i, x in enumerate(samples)) * 2 / n
    b = sum(x * math.cos(w * i) for i, x in enumerate(samples)) * 2 / n
    amp = math.hypot(a, b)
    err = sum((x - a * math.sin(w * i) - b * math.cos(w * i)) ** 2 for i, x in enumerate(samples)) / n
    return amp / FULL, math.sqrt(err) / amp if amp else float('inf')


class StdoutReader(threading.Thread):
    """Reads the player's endless stdout. Keeps the audio from the first
    non-zero byte on, with each run of silence cut to a few KB (whole frames),
    within a byte budget."""

    SILENCE_KEPT = 8192

    def __init__(self, pipe, budget=64 << 20, max_seconds=180):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.budget = budget
        self.deadline = time.monotonic() + max_seconds
        self.kept = bytearray()
        self.started_audio = False
        self.silence_run = 0

    def run(self):
        fd = self.pipe.fileno()
        # Until end of file: the player's exit ends the loop.
        while time.monotonic() < self.deadline:
            try:
                chunk = os.read(fd, 1 << 16)
            except OSError:
                break
            if not chunk:
                break
            silent = chunk.count(0) == len(chunk)
            if not self.started_audio:
                if silent:
                    continue
                self.started_audio = True
            if silent:
                room = max(0, self.SILENCE_KEPT - self.silence_run)
                drop = (len(chunk) - min(room, len(chunk))) // 8 * 8
                chunk = chunk[:len(chunk) - drop]
                self.silence_run += len(chunk)
            else:
                self.silence_run = 0
            if len(self.kept) + len(chunk) <= self.budget:
                self.kept += chunk

    def frames(self):
        """The kept audio as a list of (left, right) int pairs."""
        data = bytes(self.kept[:len(self.kept) // 8 * 8])
        values = array('i')
        values.frombytes(data)
        return values


def segments(values, min_gap=256):
    """Splits interleaved samples into runs separated by at least `min_gap`
    all-zero frames; returns (start_frame, end_frame) pairs, end exclusive."""
    frames = len(values) // 2
    out = []
    start = None
    last_nonzero = None
    zeros = 0
    for f in range(frames):
        if values[2 * f] or values[2 * f + 1]:
            if start is None:
                start = f
            elif zeros >= min_gap:
                out.append((start, last_nonzero + 1))
                start = f
            last_nonzero = f
            zeros = 0
        else:
            zeros += 1
    if start is not None:
        out.append((start, last_nonzero + 1))
    return out


class ResampleRun:
    """A player on stdout with its own loopback servers."""

    def __init__(self, test, args, files):
        self.server = PlexoServer()
        self.http = HttpServer(files)
        self.player = Player(self.server.port, ['-o', '-', '-d', 'decode=debug'] + list(args), stdout_path='pipe')
        self.reader = StdoutReader(self.player.proc.stdout)
        self.reader.start()
        test.addCleanup(self.close)
        if not self.server.accept(10):
            test.fail('player did not connect:\n' + self.player.log())
        self.server.wait_helo(10)
        self.server.send_audg(0x10000, 0x10000, 1)  # unity volume: samples pass unchanged

    def start(self, path, rate, autostart='1'):
        self.server.send_strm('s', autostart=autostart, format='p', size='1', rate=PCM_RATE_CODES[rate],
                              channels='2', endian='1', server_port=self.http.port, server_ip=LOOPBACK,
                              request=self.http.request(path))

    def play(self, path, rate, timeout=30):
        """Plays one track to its end (STMu: the output ran dry). The output
        starts only once the whole track is decoded, so that a reader faster
        than the decoder cannot make it run dry in the middle."""
        self.start(path, rate, autostart='0')
        self.server.wait_message(event='STMd', timeout=timeout)
        self.server.send_strm('u')
        self.server.wait_message(event='STMu', timeout=timeout)

    def close(self):
        # The player gone, its end of the pipe is closed: the reader takes what is left and stops
        # at end of file. Only then is the pipe closed (never under the reader).
        self.player.end()
        self.reader.join(5)
        self.player.stop()
        self.http.close()
        self.server.close()


def wait_count(player, text, count, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if player.log().count(text) >= count:
            return True
        time.sleep(0.05)
    return False


def have_sox():
    return shutil.which('sox') is not None


def sox_convert(test, samples16, in_rate, out_rate):
    """sox's own conversion of the same 16-bit stereo frames, as 32-bit."""
    tmp = tempfile.mkdtemp(prefix='quorvel-resample-')
    test.addCleanup(shutil.rmtree, tmp, True)
    src = os.path.join(tmp, 'in.wav')
    dst = os.path.join(tmp, 'out.raw')
    with wave.open(src, 'wb') as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(in_rate)
        w.writeframes(samples16.tobytes())
    subprocess.run(['sox', '-D', src, '-r', str(out_rate), '-b', '32', '-e', 'signed-integer', '-t', 'raw', dst],
                   check=True, timeout=60)
    values = array('i')
    with open(dst, 'rb') as f:
        values.frombytes(f.read())
    return values


def correlation(a, b):
    n = min(len(a), len(b))
    ma = sum(a[:n]) / n
    mb = sum(b[:n]) / n
    num = sum((a[i] - ma) * (b[i] - mb) for i in range(n))
    da = math.sqrt(sum((a[i] - ma) ** 2 for i in range(n)))
    db = math.sqrt(sum((b[i] - mb) ** 2 for i in range(n)))
    return num / (da * db)


def left16(samples16):
    """16-bit samples as the player writes them in 32 bits."""
    return array('i', (s << 16 for s in samples16))


class ResampleEndToEnd(unittest.TestCase):

    def setUp(self):
        if not os.environ.get('QUORVEL_BIN'):
            self.skipTest('QUORVEL_BIN is not set')

    def play_tracks(self, args, tracks):
        """Plays (samples16, rate) tracks one after the other, each to its
        end; returns the log, the output samples and its segments."""
        files = {'/%d.pcm' % i: t[0].tobytes() for i, t in enumerate(tracks)}
        run = ResampleRun(self, args, files)
        for i, (_, rate) in enumerate(tracks):
            if i:
                # Standard output writes silence only as time passes, a chunk at
                # a time: a pause of several chunks keeps the tracks apart.
                time.sleep(0.3)
            run.play('/%d.pcm' % i, rate)
        run.close()
        values = run.reader.frames()
        segs = segments(values)
        log = run.player.log()
        self.assertEqual(len(segs), len(tracks), 'segments %r\n%s' % (segs, log[-3000:]))
        return log, values, segs

    def check_converted(self, values, seg, in_frames, in_rate, out_rate, freq, scale=DEFAULT_SCALE):
        start, end = seg
        expect = in_frames * out_rate / in_rate
        self.assertLessEqual(abs((end - start) - expect), 4, 'length %d, expected %.1f' % (end - start, expect))
        left = values[2 * start:2 * end:2]
        right = values[2 * start + 1:2 * end:2]
        edge = out_rate // 50
        amp, rest = fit(left[edge:-edge], out_rate, freq)
        self.assertAlmostEqual(amp, 0.5 * scale, delta=0.005 * scale)
        self.assertLess(rest, 1e-3, 'the tone is not clean at %d Hz' % out_rate)
        amp_r, _ = fit(right[edge:-edge], out_rate, freq)
        self.assertAlmostEqual(amp_r, amp, delta=0.001)
        return left

    def test_44k1_to_48k_output_and_native_track_bit_exact(self):
        a = pcm16(44100, 44100, cosine(1000))
        # A 48 kHz track of distinct values with no all-zero frame.
        b = array('h')
        for i in range(24000):
            b.append(((i * 7919) % 60000) - 30000 or 1)
            b.append(((i * 104729) % 50000) - 25000 or 1)
        log, values, segs = self.play_tracks(['-r', '48000-48000', '-R'], [(a, 44100), (b, 48000)])

        self.assertIn('resampling from 44100 -> 48000', log)
        self.assertIn('processing: active', log)
        self.assertIn('processing: inactive', log)
        self.assertIn('disable resampling - rates match', log)
        self.assertIn('processing track complete - frames in: 44100 out: 48000', log)
        left = self.check_converted(values, segs[0], 44100, 44100, 48000, 1000)

        if have_sox():
            ref = sox_convert(self, a, 44100, 48000)
            ref_left = ref[0::2]
            self.assertGreater(correlation(left, ref_left), 0.9999)
            # Same shape, ours 1 dB lower.
            n = min(len(left), len(ref_left))
            diff = math.sqrt(sum((left[i] - DEFAULT_SCALE * ref_left[i]) ** 2 for i in range(n)) / n)
            self.assertLess(diff / (0.5 * DEFAULT_SCALE * FULL), 1e-2)

        start, end = segs[1]
        self.assertEqual(values[2 * start:2 * end], left16(b))

    def test_stop_discards_state_and_next_track_starts_clean(self):
        long = pcm16(44100 * 25, 44100, cosine(400, 0.9))
        c = pcm16(22050, 44100, cosine(3000))
        run = ResampleRun(self, ['-r', '48000-48000', '-R'], {'/long.pcm': long.tobytes(), '/c.pcm': c.tobytes()})
        run.play('/c.pcm', 44100)
        # Without autostart the long track fills outputbuf and stops there,
        # in its middle, with the resampler holding state.
        run.start('/long.pcm', 44100, autostart='0')
        self.assertTrue(wait_count(run.player, 'processing: active', 2, 10), run.player.log()[-2000:])
        time.sleep(0.5)
        self.assertEqual([m.event for m in run.server.messages].count('STMd'), 1)  # the first track's
        run.server.send_strm('q')
        self.assertTrue(run.player.wait_log('process flush', 10), run.player.log()[-2000:])
        run.play('/c.pcm', 44100)
        run.close()
        log = run.player.log()
        # The stopped track was not drained.
        self.assertEqual(log.count('processing track complete'), 2, log[-3000:])
        self.assertEqual(log.count('processing track complete - frames in: 22050 out: 24000'), 2, log[-3000:])
        values = run.reader.frames()
        segs = segments(values)
        self.assertGreaterEqual(len(segs), 2, segs)
        self.check_converted(values, segs[-1], 22050, 44100, 48000, 3000)
        # The track after the stop comes out exactly as the same track did
        # from a fresh resampler.
        (s1, e1), (s2, e2) = segs[0], segs[-1]
        self.assertEqual(values[2 * s2:2 * e2], values[2 * s1:2 * e1])

    def test_exception_mode_converts_only_unsupported_rates(self):
        a = pcm16(22050, 44100, cosine(1000))
        low = pcm16(11025, 22050, cosine(1000))
        log, values, segs = self.play_tracks(['-r', '48000,44100', '-R', 'E'], [(a, 44100), (low, 22050)])
        start, end = segs[0]
        self.assertEqual(values[2 * start:2 * end], left16(a))
        self.assertIn('resampling from 22050 -> 44100', log)
        self.check_converted(values, segs[1], 11025, 22050, 44100, 1000)

    def test_async_mode_goes_to_the_highest_rate(self):
        a = pcm16(22050, 44100, cosine(1000))
        b = pcm16(24000, 48000, cosine(1000))
        log, values, segs = self.play_tracks(['-r', '96000', '-R', 'X'], [(a, 44100), (b, 48000)])
        self.assertIn('resampling async', log)
        self.assertIn('resampling from 44100 -> 96000', log)
        self.assertIn('resampling from 48000 -> 96000', log)
        left = self.check_converted(values, segs[0], 22050, 44100, 96000, 1000)
        self.check_converted(values, segs[1], 24000, 48000, 96000, 1000)
        if have_sox():
            ref_left = sox_convert(self, a, 44100, 96000)[0::2]
            self.assertGreater(correlation(left, ref_left), 0.9999)


if __name__ == '__main__':
    unittest.main()
