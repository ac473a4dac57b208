"""MP4 files whose index (moov) follows the audio (mdat), as ffmpeg writes them without
faststart: the player fetches the index with a range request (or reads the local file there)
and plays them exactly as the same audio with the index first. The servers that do not play
along are in test_faults_mp4_index.py."""
# ctest-labels: slow
# ctest-timeout: 300
import math
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from ctl_e2e import Session, need_binary, tone, tone16, write_wav
from test_conformance_common import testdata
from test_playback_aac_ogg import (RATE, best_lag, box, boxes, correlation, find_boxes, itunsmpb_box,
                                   moov_first, stts_total)
from test_playback_ff_dsd import encode_pcm, strip_leading_silence

SPEED = 3
AAC = dict(format='a', size='0', rate='?', channels='?', endian='?')
ALAC = dict(format='l', size='?', rate='?', channels='?', endian='?')
LOCAL_PORT = 3483  # with 127.0.0.1 the request is a local path


def top(data):
    return [(t, at, size) for t, at, size in boxes(data, 0, len(data))]


def moov_last(data, extra=b''):
    """The file with `extra` added to its moov, moved behind everything else (chunk offsets fixed)."""
    kinds = top(data)
    at, size = next((a, n) for t, a, n in kinds if t == 'moov')
    moov = bytearray(data[at:at + size] + extra)
    moov[0:4] = struct.pack('>I', len(moov))
    rest = b''.join(data[a:a + n] for t, a, n in kinds if t != 'moov')
    old_mdat = next(a for t, a, n in kinds if t == 'mdat')
    new_mdat = next(a for t, a, n in top(rest) if t == 'mdat')
    for p, _ in find_boxes(bytes(moov), 'stco'):
        for i in range(struct.unpack('>I', moov[p + 12:p + 16])[0]):
            q = p + 16 + 4 * i
            moov[q:q + 4] = struct.pack('>I', struct.unpack('>I', moov[q:q + 4])[0] + new_mdat - old_mdat)
    return rest + bytes(moov)


def order(data):
    return [t for t, _, _ in top(data) if t in ('moov', 'mdat')]


def s16_to_frames(raw):
    pcm = struct.unpack('<%dh' % (len(raw) // 2), raw)
    return [(pcm[i] << 16, pcm[i + 1] << 16) for i in range(0, len(pcm) - 1, 2)]


class Mp4Case(unittest.TestCase):
    """Helpers of the index-last tests (no tests of its own)."""

    def setUp(self):
        need_binary(self)
        if not shutil.which('ffmpeg'):
            self.skipTest('ffmpeg is not installed')
        self.tmp = tempfile.mkdtemp(prefix='quorvel-mp4last-')

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def ffmpeg(self, *args):
        subprocess.run(['ffmpeg', '-v', 'error', '-y'] + list(args), check=True, stdout=subprocess.DEVNULL)

    def encode(self, name, wav, codec, faststart):
        out = os.path.join(self.tmp, name)
        self.ffmpeg('-i', wav, '-c:a', codec, *(['-movflags', '+faststart'] if faststart else []), out)
        with open(out, 'rb') as f:
            return f.read()

    def wav(self, name, samples, channels=2, rate=RATE):
        path = os.path.join(self.tmp, name)
        write_wav(path, samples, channels, rate)
        return path

    def play(self, data, kw, knobs=None, expect='STMu', local=False, args=(), session=None, start=None):
        """Plays one track; returns the frames from the first sound on, the log and the server."""
        path = '/t.m4a'
        if local:
            path = os.path.join(self.tmp, 'local.m4a')
            with open(path, 'wb') as f:
                f.write(data)
        s = session or Session({} if local else {path: data}, args=args, speed=SPEED, http_knobs=knobs)
        with s:
            strm = dict(kw, output_threshold=50)
            if local:
                strm.update(server_ip='127.0.0.1', server_port=LOCAL_PORT, request=path)
            if start:
                start(s, strm)
            else:
                s.start_track(path, **strm)
            started = time.monotonic()
            try:
                s.wait_event(expect, 40)
            except TimeoutError as e:
                raise AssertionError('%s\nlog:\n%s' % (e, s.player.log())) from None
            self.elapsed = time.monotonic() - started
            frames = strip_leading_silence(s.finish(extra_frames=8192)) if expect == 'STMu' else []
            log = s.player.log()
        while frames and frames[-1] == (0, 0):
            frames.pop()
        return frames, log, s

    def assert_one_stream(self, server):
        """The index fetch is no stream of its own: one "STMc" and one "RESP" for the track."""
        self.assertEqual(server.events().count('STMc'), 1)
        self.assertLessEqual(sum(1 for m in server.messages if m.code == 'RESP'), 1)


class IndexLast(Mp4Case):
    def check_from_ffmpeg(self, codec, kw):
        """ffmpeg's file without faststart plays as the one with it, and as ffmpeg decodes it."""
        wav = self.wav('t.wav', tone(RATE * 2, RATE, 2))
        last = self.encode('last.m4a', wav, codec, False)
        first = self.encode('first.m4a', wav, codec, True)
        self.assertEqual(order(last), ['mdat', 'moov'])
        self.assertEqual(order(first), ['moov', 'mdat'])
        want, _, _ = self.play(first, kw)
        got, log, s = self.play(last, kw, args=('-d', 'stream=info'))
        self.assertGreater(len(want), RATE)
        self.assertTrue(got == want, '%d frames with the index last, %d with it first' % (len(got), len(want)))
        ranges = s.http.range_requests()
        self.assertEqual(len(ranges), 1)
        mdat_end = next(a + n for t, a, n in top(last) if t == 'mdat')
        self.assertIn(b'\r\nRange: bytes=%d-%d\r\n' % (mdat_end, len(last) - 1), ranges[0])
        self.assertIn(b'GET /t.m4a HTTP/1.0\r\n', ranges[0])
        self.assert_one_stream(s.server)
        # Against the reference decoder.
        ref_raw = os.path.join(self.tmp, 'ref.raw')
        self.ffmpeg('-i', os.path.join(self.tmp, 'first.m4a'), '-f', 's16le', '-ac', '2', ref_raw)
        with open(ref_raw, 'rb') as f:
            ref_frames = strip_leading_silence(s16_to_frames(f.read()))
        while ref_frames and ref_frames[-1] == (0, 0):
            ref_frames.pop()
        if codec == 'alac':
            self.assertEqual(len(got), len(ref_frames))
            self.assertTrue(got == ref_frames, 'ALAC differs from ffmpeg')
        else:
            ref = [l / 2147483648.0 for l, _ in ref_frames]
            left = [l / 2147483648.0 for l, _ in got]
            lag = best_lag(ref, left, 2048)
            self.assertGreater(correlation(ref, left, lag), 0.999)

    def test_aac_lc_from_ffmpeg_plays_as_with_the_index_first(self):
        self.check_from_ffmpeg('aac', AAC)

    def test_alac_from_ffmpeg_plays_as_with_the_index_first(self):
        self.check_from_ffmpeg('alac', ALAC)

    def test_alac_bit_exact_16_and_24_bit(self):
        s16 = tone16(30000, 2, 1)
        s24 = [v * 256 + (i % 251) for i, v in enumerate(tone16(25000, 2, 2))]
        for name, samples, fmt, shift in (('a16', s16, 's16le', 16), ('a24', s24, 's24le', 8)):
            with self.subTest(name):
                data = encode_pcm(self.tmp, name + '.m4a', samples, 2, fmt, ['-c:a', 'alac'])
                self.assertEqual(order(data), ['mdat', 'moov'])
                got, _, _ = self.play(data, ALAC)
                want = [(l << shift, r << shift) for l, r in zip(samples[0::2], samples[1::2])]
                self.assertTrue(got == want, '%d frames, %d wanted' % (len(got), len(want)))

    def test_gapless_trims_from_itunsmpb_with_the_index_last(self):
        # AAC-LC from ffmpeg with an iTunSMPB tag added to its (last) index, and a public HE-AAC
        # file whose tag counts core-rate samples, moved behind its audio.
        frames = RATE * 2 + 333
        src = [int(11000 * math.sin(2 * math.pi * 300 * n / RATE + 0.7 + c))
               for n in range(frames) for c in (0, 1)]
        plain = self.encode('lc.m4a', self.wav('lc.wav', src), 'aac', False)
        tag = itunsmpb_box(1024, stts_total(plain) - 1024 - frames, frames)
        moov = next((a, n) for t, a, n in top(plain) if t == 'moov')
        self.assertEqual(moov[0] + moov[1], len(plain))
        lc_last = plain[:moov[0]] + struct.pack('>I', moov[1] + len(tag)) + plain[moov[0] + 4:] + tag
        rows = [('lc', lc_last, moov_first(plain, tag), frames)]
        try:
            with open(testdata('fate-subset', 'audiomatch', 'tones_nero_44100_stereo_aac_he.m4a'), 'rb') as f:
                he = f.read()
            rows.append(('he', moov_last(he), he, 88200))
        except unittest.SkipTest:
            pass
        for name, last, first, length in rows:
            with self.subTest(name):
                self.assertEqual(order(last), ['mdat', 'moov'])
                self.assertEqual(order(first), ['moov', 'mdat'])
                got, _, _ = self.play(last, AAC)
                want, _, _ = self.play(first, AAC)
                # Trailing zeros are cut with the silence: the length is at most the tag's.
                self.assertTrue(got == want)
                self.assertLessEqual(len(got), length)
                self.assertGreater(len(got), length - 16)
        # The length is the tag's, not the encoder's whole frames.
        left = [l / 2147483648.0 for l, _ in self.play(lc_last, AAC)[0]]
        ref = [x / 32768.0 for x in src[0::2]]
        self.assertEqual(best_lag(ref, left, 64), 0)
        self.assertGreater(correlation(ref, left, 0), 0.98)

    def test_he_aac_remuxed_by_ffmpeg(self):
        path = testdata('fate-subset', 'audiomatch', 'tones_nero_44100_stereo_aac_he.m4a')
        outs = []
        for name, flags in (('last.m4a', []), ('first.m4a', ['-movflags', '+faststart'])):
            out = os.path.join(self.tmp, name)
            self.ffmpeg('-i', path, '-c', 'copy', *flags, out)
            with open(out, 'rb') as f:
                outs.append(f.read())
        self.assertEqual(order(outs[0]), ['mdat', 'moov'])
        got, _, _ = self.play(outs[0], AAC)
        want, _, _ = self.play(outs[1], AAC)
        self.assertGreater(len(want), 80000)  # SBR output at 44.1 kHz
        self.assertTrue(got == want)

    def test_without_length_the_tail_is_found_by_suffix_requests(self):
        wav = self.wav('t.wav', tone(RATE * 2, RATE, 2))
        first = self.encode('first.m4a', wav, 'aac', True)
        want, _, _ = self.play(first, AAC)
        plain = self.encode('last.m4a', wav, 'aac', False)
        moov_at = next(a for t, a, n in top(plain) if t == 'moov')
        # A small index is inside the first suffix; one padded past it needs a second, longer one.
        pad = box('free', bytes(100000))
        big = plain[:moov_at] + struct.pack('>I', len(plain) - moov_at + len(pad)) + plain[moov_at + 4:] + pad
        for name, data, suffixes in (('small', plain, [65536]), ('padded', big, [65536, len(big) - moov_at])):
            with self.subTest(name):
                got, _, s = self.play(data, AAC, knobs={'send_length': False})
                self.assertTrue(got == want)
                asked = [r.split(b'Range: bytes=-')[1].split(b'\r\n')[0] for r in s.http.range_requests()]
                self.assertEqual(asked, [str(n).encode() for n in suffixes])

    def check_local_file(self, codec, kw):
        wav = self.wav('t.wav', tone(RATE * 2, RATE, 2))
        want, _, _ = self.play(self.encode('first.m4a', wav, codec, True), kw, local=True)
        got, log, _ = self.play(self.encode('last.m4a', wav, codec, False), kw, local=True,
                                args=('-d', 'stream=info'))
        self.assertGreater(len(want), RATE)
        self.assertTrue(got == want)
        self.assertRegex(log, r'index: \d+ bytes from \d+')

    def test_aac_local_file_reads_the_index_at_its_offset(self):
        self.check_local_file('aac', AAC)

    def test_alac_local_file_reads_the_index_at_its_offset(self):
        self.check_local_file('alac', ALAC)


if __name__ == '__main__':
    unittest.main()
