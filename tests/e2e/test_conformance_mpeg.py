"""The public MPEG audio compliance streams and gapless MP3 files through the
whole player with mad: each stream rounded to 16 bits against its reference,
the damaged and non-standard ones to a clean end, and LAME-tagged encoder
outputs to exactly their source's length."""
# ctest-labels: slow
# ctest-timeout: 240
import array
import math
import os
import shutil
import unittest
import wave

from ctl_e2e import need_binary
from test_conformance_common import HeldSession, Track, ffmpeg_stereo, read_tsv, testdata

MP3 = dict(format='m', size='?', rate='?', channels='?', endian='?')
DECODER_DELAY = 529  # mad's own delay, dropped by the player; the references keep it

# libmad itself decodes these differently from the references (ffmpeg
# matches them): intensity stereo in l3-he_mode, l3-test45 and l3-test46,
# frames 4 to 7 of l3-si_huff. They are held to length and a clean end only.
LIBMAD_DEVIATES = {'l3-he_mode.bit', 'l3-si_huff.bit', 'l3-test45.bit', 'l3-test46.bit'}


def is_compliance_stream(name):
    if 'nonstandard' in name:
        return False
    return name.startswith(('l1-', 'l2-fl', 'l2-test', 'l3-', 'M2L3'))


def round16(samples):
    return [min(32767, (v + 0x8000) >> 16) for v in samples]


def psnr(ref, got):
    err = sum((a - b) * (a - b) for a, b in zip(ref, got))
    n = min(len(ref), len(got))
    return 200.0 if err == 0 else 10 * math.log10(32767.0 * 32767.0 / (err / n))


class MpegVectors(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.dir = testdata('minimp3-vectors')
        self.rows = read_tsv(os.path.join(self.dir, 'VECTORS.tsv'))

    def track(self, name, est_frames):
        return Track(os.path.join(self.dir, 'vectors', name), local=True, est_frames=est_frames, **MP3)

    def test_compliance_streams_match_their_references(self):
        rows = [r for r in self.rows if is_compliance_stream(r['file'])]
        tracks = [self.track(r['file'], int(r['ref_pcm_bytes']) // 2 + 2304) for r in rows]
        with HeldSession(args=['-r', '48000']) as s:
            played = s.play_all(tracks)
        checked = 0
        for row, p in zip(rows, played):
            name = row['file']
            channels = 1 if row['mode'] == 'mono' else 2
            with self.subTest(name):
                self.assertEqual(p.event, 'STMd')
                with open(os.path.join(self.dir, 'vectors', name[:-4] + '.pcm'), 'rb') as f:
                    ref = array.array('h')
                    ref.frombytes(f.read())
                ref_frames = len(ref) // channels
                out = p.samples()
                out_frames = len(out) // 2 + DECODER_DELAY
                # The Layer I and II references run on past their streams (to
                # 2^n bytes): there only the overlap can be compared.
                if name.startswith(('l3-', 'M2L3')) and name != 'l3-he_mode.bit':
                    self.assertGreaterEqual(out_frames, ref_frames)
                self.assertLessEqual(out_frames, ref_frames + 2304)
                if name in LIBMAD_DEVIATES:
                    continue
                if channels == 1:
                    self.assertTrue(out[0::2] == out[1::2], 'mono must play alike on both sides')
                got = round16(out if channels == 2 else out[0::2])
                ref = ref[DECODER_DELAY * channels:]
                self.assertGreater(min(len(ref), len(got)), 0)
                self.assertGreaterEqual(psnr(ref, got), 96.0)
                checked += 1
        self.assertEqual(checked, 30)

    def test_damaged_and_nonstandard_streams_end_cleanly(self):
        names = [r['file'] for r in self.rows if not is_compliance_stream(r['file'])]
        tracks = [self.track(n, 16 * os.path.getsize(os.path.join(self.dir, 'vectors', n)) + 4608) for n in names]
        cut = os.path.join(self.dir, 'fuzz', 'l3-compl-cut.mp3')
        if os.path.exists(cut):
            names.append('fuzz/l3-compl-cut.mp3')
            tracks.append(Track(cut, local=True, est_frames=16 * os.path.getsize(cut), **MP3))
        self.assertGreaterEqual(len(tracks), 40)
        with HeldSession(args=['-r', '48000']) as s:
            played = s.play_all(tracks)
            self.assertTrue(s.alive())
        for name, p in zip(names, played):
            with self.subTest(name):
                self.assertEqual(p.event, 'STMd')


class GaplessMp3(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        if not shutil.which('ffmpeg'):
            self.skipTest('ffmpeg is not installed')
        self.dir = testdata('fate-subset')

    def test_lame_tagged_files_give_their_source_length(self):
        cases = [('gapless/gapless.mp3', None), ('audiomatch/square3.mp3', 'audiomatch/square3.wav')]
        tracks = [Track(os.path.join(self.dir, mp3), local=True, est_frames=2000000, **MP3) for mp3, _ in cases]
        with HeldSession(args=['-r', '48000', '-d', 'decode=info']) as s:
            played = s.play(tracks)
            log = s.player.log()
        self.assertEqual(log.count('gapless: skip: '), len(cases))
        for (mp3, wav), p in zip(cases, played):
            with self.subTest(mp3):
                self.assertEqual(p.event, 'STMd')
                ref = ffmpeg_stereo(os.path.join(self.dir, mp3), bits=16)
                got = round16(p.samples())
                self.assertEqual(len(got), len(ref))
                # Lined up with the independent decode from the first sample.
                self.assertGreater(psnr(ref, got), 60.0)
                if wav:
                    with wave.open(os.path.join(self.dir, wav), 'rb') as w:
                        self.assertEqual(p.frames, w.getnframes())


if __name__ == '__main__':
    unittest.main()
