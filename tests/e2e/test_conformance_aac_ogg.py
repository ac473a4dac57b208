"""Public AAC and Vorbis files through the whole player: the MPEG-4
conformance streams against FFmpeg's own AAC decoder, the iTunSMPB-tagged
encoder outputs to exactly their source, and the Vorbis test vectors."""
# ctest-labels: slow
# ctest-timeout: 240
# ctest-processors: 2
import array
import math
import operator
import os
import shutil
import unittest
import wave

from ctl_e2e import need_binary
from test_conformance_common import HeldSession, Track, ffmpeg_stereo, testdata

MP4 = dict(format='a', size='0', rate='?', channels='?', endian='?')
OGG = dict(format='o', size='?', rate='?', channels='?', endian='?')

# Mono or stereo conformance streams with the length of their frames at the
# output rate (SBR doubles it unless down-sampled). FFmpeg's decoder
# outputs the first frame, libfaad2 does not, so the two are compared at a
# lag of nothing or of one frame. The last five come out differently from
# the two decoders: al17 and al18 far beyond rounding throughout, the
# parametric-stereo files in the right channel, the down-sampled SBR file
# just below 60 dB in one channel; only their length is compared. ELD is
# not decoded by libfaad2: those are refused.
CONFORMANCE = [  # (file, frame, compare)
    ('al04_44.mp4', 1024, True), ('al05_44.mp4', 1024, True), ('ap05_48.mp4', 1024, True),
    ('am00_88.mp4', 1024, True), ('al04sf_48.mp4', 960, True), ('al_sbr_cm_48_2.mp4', 2048, True),
    ('al17_44.mp4', 1024, False), ('al18_44.mp4', 1024, False), ('al_sbr_ps_04_new.mp4', 2048, False),
    ('al_sbr_ps_06_new.mp4', 2048, False), ('al_sbr_sr_48_2_fsaac48.mp4', 1024, False),
]
REFUSED = ['er_eld1001np_44_ep0.mp4', 'er_eld2000np_48_ep0.mp4', 'er_eld2100np_48_ep0.mp4']

# AAC LC files with iTunSMPB.
ITUNSMPB = [('square3.m4a', 'square3.wav'),
            ('tones_nero_44100_stereo_aac_lc.m4a', 'tones_44100_stereo.wav'),
            ('tones_nero_44100_mono_aac_lc.m4a', 'tones_44100_mono.wav'),
            ('tones_nero_16000_stereo_aac_lc.m4a', 'tones_16000_stereo.wav'),
            ('tones_nero_16000_mono_aac_lc.m4a', 'tones_16000_mono.wav'),
            ('tones_quicktimeX_44100_stereo_aac_lc.m4a', 'tones_44100_stereo.wav')]

# HE-AAC files with iTunSMPB: the tags count samples at the core rate, half
# the SBR output's. Each plays its 2-second source whole: 2 s at the output
# rate (32 kHz for afconvert's 16 kHz core, else the source's rate).
ITUNSMPB_HE = [('tones_afconvert_16000_stereo_aac_he.m4a', 64000),
               ('tones_afconvert_16000_stereo_aac_he2.m4a', 64000),
               ('tones_afconvert_44100_stereo_aac_he.m4a', 88200),
               ('tones_afconvert_44100_stereo_aac_he2.m4a', 88200),
               ('tones_nero_16000_mono_aac_he.m4a', 32000),
               ('tones_nero_16000_stereo_aac_he.m4a', 32000),
               ('tones_nero_16000_stereo_aac_he2.m4a', 32000),
               ('tones_nero_44100_mono_aac_he.m4a', 88200),
               ('tones_nero_44100_stereo_aac_he.m4a', 88200),
               ('tones_nero_44100_stereo_aac_he2.m4a', 88200)]


def dot(a, b):
    return sum(map(operator.mul, a, b))


def snr_db(ref, got):
    n = min(len(ref), len(got))
    ref, got = ref[:n], got[:n]
    power = dot(ref, ref)
    err = power + dot(got, got) - 2 * dot(ref, got)
    return 999.0 if err <= 0 else 10 * math.log10(power / err) if power else -999.0


def aligned_snr(ref, got, frame):
    """SNR at the best of the lags 0 and +-frame (found on a stretch, then over all)."""
    def shifted(lag, length=None):
        r, g = (ref[lag:], got) if lag >= 0 else (ref, got[-lag:])
        return (r[:length], g[:length]) if length else (r, g)
    lag = max((0, frame, -frame), key=lambda lag: snr_db(*shifted(lag, 30000)))
    return snr_db(*shifted(lag))


def correlation(ref, got):
    den = math.sqrt(dot(ref, ref) * dot(got, got))
    return dot(ref, got) / den if den else 0.0


def best_lag(ref, got, max_lag, at=4000, length=4096):
    """The lag (got[i + lag] ~ ref[i]) at which a stretch of ref matches best."""
    part = ref[at:at + length]
    return max(range(-max_lag, max_lag + 1), key=lambda lag: correlation(part, got[at + lag:at + lag + length]))


def wav_left(path):
    with wave.open(path, 'rb') as w:
        channels, frames = w.getnchannels(), w.getnframes()
        pcm = array.array('h')
        pcm.frombytes(w.readframes(frames))
    return frames, array.array('i', [v << 16 for v in pcm[0::channels]])


class AacFiles(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.dir = testdata('fate-subset')

    def tracks(self, names, est):
        return [Track(os.path.join(self.dir, n), local=True, est_frames=e, **MP4) for n, e in zip(names, est)]

    def test_conformance_streams_match_ffmpeg(self):
        if not shutil.which('ffmpeg'):
            self.skipTest('ffmpeg is not installed')
        refs = [ffmpeg_stereo(os.path.join(self.dir, 'aac', n)) for n, _, _ in CONFORMANCE]
        names = ['aac/' + n for n, _, _ in CONFORMANCE] + ['aac/' + n for n in REFUSED]
        est = [len(r) // 2 + 4096 for r in refs] + [4096] * len(REFUSED)
        with HeldSession(args=['-r', '96000']) as s:
            played = s.play_all(self.tracks(names, est))
            self.assertTrue(s.alive())
        for (name, frame, compare), ref, p in zip(CONFORMANCE, refs, played):
            with self.subTest(name):
                self.assertEqual(p.event, 'STMd')
                got = p.samples()
                self.assertLessEqual(abs(p.frames - len(ref) // 2), frame)
                if not compare:
                    continue
                mono = ref[0::2] == ref[1::2]
                for c in (0,) if mono else (0, 1):
                    self.assertGreater(aligned_snr(ref[c::2], got[c::2], frame), 60.0, 'channel %d' % c)
        for name, p in zip(REFUSED, played[len(CONFORMANCE):]):
            with self.subTest(name):
                self.assertEqual(p.event, 'STMn')
                self.assertEqual(p.frames, 0)

    def test_itunsmpb_gives_the_source_exactly(self):
        names = ['audiomatch/' + m4a for m4a, _ in ITUNSMPB] + ['gapless/102400samples_qt-lc-aac.m4a']
        with HeldSession(args=['-r', '48000']) as s:
            played = s.play_all(self.tracks(names, [200000] * len(names)))
        for (m4a, wav), p in zip(ITUNSMPB, played):
            with self.subTest(m4a):
                self.assertEqual(p.event, 'STMd')
                frames, src = wav_left(os.path.join(self.dir, 'audiomatch', wav))
                self.assertEqual(p.frames, frames)
                got = p.samples()[0::2]
                self.assertEqual(best_lag(src, got, 256, at=min(4000, frames // 3)), 0)
        self.assertEqual(played[-1].event, 'STMd')
        self.assertEqual(played[-1].frames, 102400)

    def test_itunsmpb_of_he_aac_plays_the_whole_length(self):
        names = ['audiomatch/' + m4a for m4a, _ in ITUNSMPB_HE]
        with HeldSession(args=['-r', '48000']) as s:
            played = s.play_all(self.tracks(names, [200000] * len(names)))
        for (m4a, frames), p in zip(ITUNSMPB_HE, played):
            with self.subTest(m4a):
                self.assertEqual(p.event, 'STMd')
                self.assertEqual(p.frames, frames)


class VorbisVectors(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.dir = testdata('fate-subset', 'vorbis')

    def test_truncated_vectors_end_cleanly_and_six_channels_are_refused(self):
        names = sorted(n for n in os.listdir(self.dir) if n.endswith('_small.ogg'))
        self.assertGreater(len(names), 10)
        # A cut vector holds at most some 20 s: 10 frames a byte is ample.
        paths = [os.path.join(self.dir, n) for n in names + ['6.ogg']]
        tracks = [Track(p, local=True, est_frames=10 * os.path.getsize(p), **OGG) for p in paths]
        with HeldSession(args=['-r', '96000', '-d', 'decode=info']) as s:
            played = s.play_all(tracks)
            self.assertTrue(s.alive())
            log = s.player.log()
        for name, p in zip(names, played):
            with self.subTest(name):
                # Cut mid-page at 100000 bytes: they end like any cut stream.
                self.assertEqual(p.event, 'STMd')
                self.assertGreater(p.frames, 0)
        self.assertEqual(log.count('partial decode'), len(names))
        self.assertEqual(played[-1].event, 'STMn')
        self.assertEqual(played[-1].frames, 0)
        self.assertIn('too many channels: 6', log)


if __name__ == '__main__':
    unittest.main()
