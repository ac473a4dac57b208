# Raw PCM, WAV and AIFF played through the whole player to standard output,
# compared frame by frame with the source.
# ctest-labels: slow
# ctest-timeout: 400
# ctest-cost: 45
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from ctl_e2e import FRAME, Session, aiff_bytes, left_justified, make_track, need_binary, pcm16, s32_frames, wav_bytes

LOCAL_PORT = 3483  # with 127.0.0.1 the request is a local path
SPEED = 20  # the reader runs this many times faster than real time
# Output start threshold (tenths of a second): the output waits until the
# track is decoded (or 5 s of it are), so that a reader this fast never runs
# it dry on a loaded machine; the silence would land in the compared audio.
HOLD = 50
TESTDATA = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'shared',
                                         'testdata'))


def pcm24(frames, big_endian=False, mono=False):
    out = bytearray()
    for l, r in frames:
        for v in ((l,) if mono else (l, r)):
            b = (v & 0xFFFFFF).to_bytes(3, 'little')
            out += b[::-1] if big_endian else b
    return bytes(out)


def strip_leading_silence(frames):
    i = 0
    while i < len(frames) and frames[i] == (0, 0):
        i += 1
    return frames[i:]


def reference_frames(path):
    """ffmpeg's decode of a stereo file as left-justified 32-bit frames."""
    raw = subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-i', path, '-f', 's32le', '-c:a', 'pcm_s32le', '-'],
                         check=True, capture_output=True).stdout
    return s32_frames(raw)


class PcmPlayback(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.tmp = tempfile.mkdtemp(prefix='quorvel-pcm-')

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def start(self, s, path, local=False, **fmt):
        if local:
            s.start_track(path, server_ip='127.0.0.1', server_port=LOCAL_PORT, request=path.encode(), **fmt)
        else:
            s.start_track(path, **fmt)

    def play_one(self, files, path, args=(), local=False, **fmt):
        """Plays one track to its end and returns (frames heard, session events, STMd message)."""
        with Session(files, args=args, speed=SPEED) as s:
            self.start(s, path, local, output_threshold=HOLD, **fmt)
            done = s.wait_event('STMd', 20)
            s.wait_event('STMu', 30)
            out = s.finish(extra_frames=4096)
            return strip_leading_silence(out), s.server.events(), done, list(s.server.messages)

    def assertPlayed(self, heard, expected):
        self.assertGreater(len(expected), 0)
        self.assertGreaterEqual(len(heard), len(expected), 'track cut short')
        self.assertTrue(heard[:len(expected)] == expected, 'audio differs from the source')
        self.assertTrue(all(f == (0, 0) for f in heard[len(expected):]), 'something after the track')

    def test_raw_pcm_formats_over_http(self):
        track = make_track(20000, seed=3)
        mono = [(l, l) for l, _ in track]
        cases = [
            ('16-bit LE stereo', pcm16(track), dict(size='1', endian='1', channels='2'), left_justified(track)),
            ('16-bit BE stereo', pcm16(track, True), dict(size='1', endian='0', channels='2'), left_justified(track)),
            ('16-bit LE mono', struct.pack('<%dh' % len(track), *[l for l, _ in track]),
             dict(size='1', endian='1', channels='1'), left_justified(mono)),
            ('24-bit LE stereo', pcm24(track), dict(size='2', endian='1', channels='2'),
             [(l << 8, r << 8) for l, r in track]),
            ('24-bit BE mono', pcm24(track, True, mono=True), dict(size='2', endian='0', channels='1'),
             [(l << 8, l << 8) for l, _ in track]),
        ]
        for name, body, fmt, expected in cases:
            with self.subTest(name):
                heard, events, done, messages = self.play_one({'/t.pcm': body}, '/t.pcm', **fmt)
                self.assertPlayed(heard, expected)
                self.assertEqual(done.fields['bytes_received'], len(body))
                for e in ('STMf', 'STMc', 'STMs', 'STMd', 'STMu'):
                    self.assertIn(e, events)
                # STMd may come before STMs: decoding can finish before playback begins.
                at = {e: events.index(e) for e in ('STMf', 'STMc', 'STMs', 'STMd', 'STMu')}
                self.assertLess(at['STMf'], at['STMc'])
                self.assertLess(at['STMc'], min(at['STMs'], at['STMd']))
                self.assertLess(max(at['STMs'], at['STMd']), at['STMu'])
                self.assertTrue(any(m.code == 'RESP' and m.payload.startswith(b'HTTP/1.0 200') for m in messages))

    def test_encoded_wav_and_aiff_local_and_over_http(self):
        if not shutil.which('sox') or not shutil.which('ffmpeg'):
            self.skipTest('sox or ffmpeg missing')
        for name, bits in (('a.wav', 16), ('b.wav', 24), ('c.aiff', 16), ('d.aiff', 24)):
            path = os.path.join(self.tmp, name)
            subprocess.run(['sox', '-n', '-r', '44100', '-b', str(bits), '-c', '2', path, 'synth', '0.6',
                            'sine', '200-2000', 'sine', '550', 'vol', '0.8'], check=True)
            expected = strip_leading_silence(reference_frames(path))
            with open(path, 'rb') as f:
                data = f.read()
            with self.subTest(name, way='local'):
                heard, _, _, _ = self.play_one({}, path, local=True)
                self.assertPlayed(heard, expected)
            with self.subTest(name, way='http -W'):
                heard, _, _, _ = self.play_one({'/f': data}, '/f', args=['-W'])
                # Over HTTP an AIFF has no length limit: anything after SSND would play too.
                self.assertPlayed(heard, expected)

    def test_http_wav_and_aiff_without_W_skip_the_header(self):
        # A file sent as raw PCM: its header is not played as a click, and
        # the server's format stands even where the header says otherwise.
        track = make_track(3000, seed=5)
        cases = [
            ('wav', wav_bytes(pcm16(track), channels=1, rate=22050, bits=8), dict(endian='1')),
            ('aiff', aiff_bytes(pcm16(track, big_endian=True), 4 * len(track)), dict(endian='0')),
        ]
        for name, data, fmt in cases:
            with self.subTest(name):
                heard, _, _, _ = self.play_one({'/w': data}, '/w', **fmt)
                self.assertPlayed(heard, left_justified(track))

    def test_wav_data_chunk_limits(self):
        track = make_track(2000, seed=7)
        body = pcm16(track)
        cases = [
            ('1000-byte chunk, local', wav_bytes(body, data_len=1000), True, [], 250),
            ('1000-byte chunk, http -W', wav_bytes(body, data_len=1000), False, ['-W'], 250),
            ('unknown size', wav_bytes(body, data_len=0xFFFFFFFF), True, [], 2000),
            ('unknown size, http -W', wav_bytes(body, data_len=0x7FFFEFFC), False, ['-W'], 2000),
        ]
        for name, data, local, args, frames in cases:
            with self.subTest(name):
                path = self.write('limit.wav', data) if local else '/l.wav'
                heard, _, _, _ = self.play_one({'/l.wav': data}, path, args=args, local=local)
                self.assertPlayed(heard, left_justified(track[:frames]))

    def test_aiff_limit_only_for_local_files(self):
        track = make_track(1500, seed=8)
        data = aiff_bytes(pcm16(track, True), ssnd_audio_len=1000 * 4)
        path = self.write('x.aif', data)
        heard, _, _, _ = self.play_one({}, path, local=True)
        self.assertPlayed(heard, left_justified(track[:1000]))
        heard, _, _, _ = self.play_one({'/x.aif': data}, '/x.aif', args=['-W'])
        self.assertPlayed(heard, left_justified(track))

    def test_gapless_two_and_three_tracks(self):
        # Read near real time with tracks long enough that the next stream
        # arrives before the output runs dry (a dry output plays silence).
        tracks = [make_track(2 * 44100 + 1111 * i, seed=20 + i) for i in range(3)]
        files = {'/%d.pcm' % i: pcm16(t) for i, t in enumerate(tracks)}
        for count in (2, 3):
            with self.subTest(tracks=count), Session(files, speed=2) as s:
                for i in range(count):
                    s.start_track('/%d.pcm' % i)
                    s.wait_event('STMd', 20)
                s.wait_event('STMu', 30)
                heard = strip_leading_silence(s.finish(extra_frames=4096))
                self.assertPlayed(heard, left_justified([f for t in tracks[:count] for f in t]))


# Hound's tiny WAVs: file -> (bits, channels, values). 8-bit data is taken as
# signed bytes whatever the container says, so the stored byte is what plays.
HOUND = {
    'pcmwaveformat-16bit-44100Hz-mono.wav': (16, 1, [2, -3, 5, -7]),
    'waveformatex-16bit-44100Hz-mono.wav': (16, 1, [2, -3, 5, -7]),
    'waveformatex-16bit-44100Hz-stereo.wav': (16, 2, [2, -3, 5, -7, 11, -13, 17, -19]),
    'waveformatextensible-24bit-192kHz-mono.wav': (24, 1, [-17, 4194319, -6291437, 8355817]),
    'waveformatextensible-32bit-48kHz-stereo.wav': (32, 2, [19, -229373, 33587161, -2147483497]),
    'nonstandard-02.wav': (32, 2, [19, -229373, 33587161, -2147483497]),
    'pcmwaveformat-8bit-44100Hz-mono.wav': (8, 1, [19, -53, 89, -127]),
    'waveformatex-8bit-11025Hz-mono.wav': (8, 1, [-128, -128, -128, -128]),
    'pcmwaveformat-24bit-4byte-48kHz-stereo.wav': (24, 2, [-96, 23052, 8388607, -8360672]),
    'waveformatextensible-24bit-4byte-48kHz-stereo.wav': (24, 2, [-96, 23052, 8388607, -8360672]),
}
# Files outside what the decoder converts (float is refused, no usable
# header) and files whose samples are not all listed: they must just end.
HOUND_OTHER = ['pcmwaveformat-16bit-44100Hz-mono-extra.wav', 'waveformatex-16bit-44100Hz-mono-extra.wav',
               'nonstandard-01.wav',
               'waveformatex-ieeefloat-44100Hz-mono.wav', 'waveformatextensible-ieeefloat-44100Hz-mono.wav',
               'pop.wav']


def testdata(*parts):
    path = os.path.join(TESTDATA, *parts)
    if not os.path.exists(path):
        raise unittest.SkipTest('public test data not found at %s' % path)
    return path


class PublicFiles(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def test_hound_exact_values(self):
        root = testdata('hound-testsamples', 'testsamples')
        for name, (bits, channels, values) in HOUND.items():
            with self.subTest(name), Session({}, speed=SPEED) as s:
                path = os.path.join(root, name)
                s.start_track(path, server_ip='127.0.0.1', server_port=LOCAL_PORT, request=path.encode())
                s.wait_event('STMd', 20)
                s.wait_event('STMu', 30)
                heard = strip_leading_silence(s.finish(extra_frames=4096))
                shifted = [v << (32 - bits) for v in values]
                if channels == 1:
                    expected = [(v, v) for v in shifted]
                else:
                    expected = list(zip(shifted[0::2], shifted[1::2]))
                self.assertEqual(heard[:len(expected)], expected)
                self.assertTrue(all(f == (0, 0) for f in heard[len(expected):]))

    def end_cleanly(self, paths, args=()):
        """Plays each file in one session; each must end with STMd or STMn and the player live on."""
        s = Session({}, args=args, speed=SPEED)
        try:
            for path in paths:
                with self.subTest(os.path.basename(path)):
                    seen = len(s.server.events())
                    s.start_track(path, server_ip='127.0.0.1', server_port=LOCAL_PORT, request=path.encode())
                    m = s.server.wait_message(code='STAT', timeout=20,
                                              pred=lambda m: m.event in ('STMd', 'STMn'))
                    self.assertIn(m.event, ('STMd', 'STMn'))
                    self.assertGreater(len(s.server.events()), seen)
                    self.assertIsNone(s.player.proc.poll(), 'player died on ' + path)
        finally:
            code = s.close()
        self.assertEqual(code, 0)

    def test_hound_other_and_fuzz_files_end_cleanly(self):
        root = testdata('hound-testsamples', 'testsamples')
        fuzz = sorted(os.path.join(root, 'fuzz', n) for n in os.listdir(os.path.join(root, 'fuzz')))
        self.end_cleanly([os.path.join(root, n) for n in HOUND_OTHER] + fuzz)

    def test_malformed_aiff_and_wav_end_cleanly(self):
        root = testdata('music-metadata-samples', 'test', 'samples')
        paths = [os.path.join(root, d, n) for d in ('aiff', 'wav') for n in sorted(os.listdir(os.path.join(root, d)))]
        self.end_cleanly(paths)


if __name__ == '__main__':
    unittest.main()
