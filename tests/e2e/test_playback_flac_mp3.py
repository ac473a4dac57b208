# FLAC and MP3 played over loopback HTTP through the whole player to
# standard output: FLAC bit for bit, MP3 by length and likeness, and both
# gapless across tracks.
# ctest-labels: slow
# ctest-timeout: 400
import math
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from ctl_e2e import Session, left_justified, make_track, need_binary, pcm16

# Real time: faster reading runs the output dry between tracks, and the
# silence it then plays would hide a gap.
SPEED = 1


def strip_leading_silence(frames):
    i = 0
    while i < len(frames) and frames[i] == (0, 0):
        i += 1
    return frames[i:]


def tone(frames, rate, channels=2, seed=0):
    """16-bit tone pairs that never both sit at zero (silence marks the edges)."""
    out = []
    for i in range(frames):
        t = i / rate
        l = int(12000 * math.sin(2 * math.pi * (300 + 150 * seed + 90 * t) * t)) | 1
        r = l if channels == 1 else int(9000 * math.sin(2 * math.pi * 510 * t + seed)) | 1
        out.append((l, r))
    return out


class FlacMp3Playback(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        for tool in ('flac', 'lame'):
            if not shutil.which(tool):
                self.skipTest(tool + ' missing')
        self.tmp = tempfile.mkdtemp(prefix='quorvel-flacmp3-')

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def encode(self, name, frames, channels, rate, tool_args):
        raw = os.path.join(self.tmp, name + '.raw')
        with open(raw, 'wb') as f:
            f.write(pcm16(frames) if channels == 2 else struct.pack('<%dh' % len(frames), *[l for l, _ in frames]))
        out = os.path.join(self.tmp, name)
        subprocess.run(tool_args(raw, out), check=True, capture_output=True)
        with open(out, 'rb') as f:
            return f.read()

    def flac(self, name, frames, channels=2, rate=44100, extra=()):
        return self.encode(name, frames, channels, rate, lambda raw, out: [
            'flac', '-s', '-f', '--force-raw-format', '--endian=little', '--sign=signed', '--bps=16',
            '--channels=%d' % channels, '--sample-rate=%d' % rate, *extra, '-o', out, raw])

    def mp3(self, name, frames, channels=2, rate=44100):
        return self.encode(name, frames, channels, rate, lambda raw, out: [
            'lame', '--quiet', '-r', '--bitwidth', '16', '--signed', '--little-endian', '-s', '%g' % (rate / 1000),
            '-m', 'm' if channels == 1 else 'j', '-b', '192', raw, out])

    def play(self, files, tracks, args=()):
        """Plays (path, format letter, size byte) in a row; returns the frames heard and the events."""
        with Session(files, args=args, speed=SPEED) as s:
            for path, fmt, size in tracks:
                s.start_track(path, format=fmt, size=size)
                s.wait_event('STMd', 30)
            s.wait_event('STMu', 60)
            heard = strip_leading_silence(s.finish(extra_frames=4096))
            return heard, s.server.events(), s.player.log()

    def assertExact(self, heard, expected):
        self.assertGreaterEqual(len(heard), len(expected), 'track cut short')
        self.assertTrue(heard[:len(expected)] == expected, 'audio differs from the source')
        self.assertTrue(all(f == (0, 0) for f in heard[len(expected):]), 'something after the track')

    def test_flac_native_and_ogg_bit_exact_and_gapless(self):
        a = tone(30011, 44100, seed=1)
        b = [(l, l) for l, _ in tone(20011, 44100, channels=1, seed=2)]
        c = make_track(15000, seed=3)
        files = {'/a.flac': self.flac('a.flac', a, extra=['--blocksize=1001', '--lax']),
                 '/b.flac': self.flac('b.flac', b, channels=1),
                 '/c.oga': self.flac('c.oga', c, extra=['--ogg']),
                 '/d.flac': self.flac('d.flac', a)}
        # Native, native (reset), Ogg (new decoder), native again (new decoder).
        heard, events, log = self.play(files, [('/a.flac', 'f', '?'), ('/b.flac', 'f', '?'), ('/c.oga', 'f', 'o'),
                                               ('/d.flac', 'f', '?')])
        self.assertExact(heard, left_justified(a + b + c + a))
        self.assertEqual(events.count('STMd'), 4)
        self.assertNotIn('STMn', events)

    def test_mp3_lame_tracks_play_gaplessly_with_mad(self):
        a, b = tone(44100 + 777, 44100, seed=4), tone(30000, 44100, seed=5)
        files = {'/a.mp3': self.mp3('a.mp3', a), '/b.mp3': self.mp3('b.mp3', b)}
        heard, events, _ = self.play(files, [('/a.mp3', 'm', '?'), ('/b.mp3', 'm', '?')])
        end = len(heard)
        while end and heard[end - 1] == (0, 0):
            end -= 1
        audio = heard[:end]
        # Trimmed to the sources: the two tracks together, no more, no less
        # (allowing for decoded samples that round to exact zero at the end).
        self.assertLessEqual(len(audio), len(a) + len(b))
        self.assertGreater(len(audio), len(a) + len(b) - 50)
        for src, start in ((a, 0), (b, len(a))):
            seg = audio[start:start + len(src)]
            num = sum(x[0] * (y[0] << 16) for x, y in zip(seg, src))
            den = math.sqrt(sum(x[0] * x[0] for x in seg) * sum((y[0] << 16) ** 2 for y in src))
            self.assertGreater(num / den, 0.99)
        self.assertNotIn('STMn', events)

    def test_mp3_with_mpg123_codec(self):
        a = [(l, l) for l, _ in tone(40000, 44100, channels=1, seed=6)]
        files = {'/m.mp3': self.mp3('m.mp3', a, channels=1) + bytes(range(256)) * 4}
        heard, events, log = self.play(files, [('/m.mp3', 'm', '?')], args=['-e', 'mad', '-d', 'decode=info'])
        self.assertIn('using mpg to decode mp3', log)
        self.assertIn('stream complete', log)
        self.assertGreater(len(heard), 39000)
        self.assertTrue(all(l == r for l, r in heard), 'mono must play on both channels alike')
        self.assertIn('STMd', events)


if __name__ == '__main__':
    unittest.main()
