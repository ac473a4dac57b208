# AAC (ADTS and MP4), Ogg Vorbis and Ogg Opus played through the real player
# from a loopback HTTP server, the audio taken from standard output.
# ctest-labels: slow
# ctest-timeout: 300
import math
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from ctl_e2e import Session, audio_runs, encode_with, need_binary, tone, write_wav

SECONDS = 2
RATE = 44100
# The reader keeps up with real time three times over: the next track is
# fetched after "STMd" while the output still plays, so a faster reader would
# run the output dry between tracks and the silence would hide a gap.
SPEED = 3


def read_wav16(path):
    with open(path, 'rb') as f:
        b = f.read()
    pos, channels = 12, 0
    while pos + 8 <= len(b):
        kind, size = struct.unpack('<4sI', b[pos:pos + 8])
        if kind == b'fmt ':
            channels = struct.unpack('<H', b[pos + 10:pos + 12])[0]
        elif kind == b'data':
            body = b[pos + 8:pos + 8 + size]
            return channels, list(struct.unpack('<%dh' % (len(body) // 2), body))
        pos += 8 + size + (size & 1)
    return channels, []


def correlation(ref, got, lag):
    xy = xx = yy = 0.0
    for i, r in enumerate(ref):
        j = i + lag
        if 0 <= j < len(got):
            xy += r * got[j]
            xx += r * r
            yy += got[j] * got[j]
    return xy / math.sqrt(xx * yy) if xx and yy else 0.0


def best_lag(ref, got, max_lag):
    head = ref[2000:3000]
    return max(range(-max_lag, max_lag + 1), key=lambda lag: correlation(head, got, lag + 2000))


def boxes(data, start, end):
    """(type, offset, size) of the MP4 boxes between start and end."""
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        if size < 8 or pos + size > end:
            raise ValueError('bad box at %d' % pos)
        yield kind.decode('latin-1'), pos, size
        pos += size


def find_boxes(data, kind, start=0, end=None, inside=('moov', 'trak', 'mdia', 'minf', 'stbl')):
    for t, at, size in boxes(data, start, len(data) if end is None else end):
        if t == kind:
            yield at, size
        elif t in inside:
            yield from find_boxes(data, kind, at + 8, at + size, inside)


def box(kind, body):
    return struct.pack('>I4s', 8 + len(body), kind.encode()) + body


def itunsmpb_box(start, end, samples):
    text = ' 00000000 %08X %08X %016X' % (start, end, samples) + ' 00000000' * 8
    return box('----', box('mean', bytes(4) + b'com.apple.iTunes') + box('name', bytes(4) + b'iTunSMPB')
               + box('data', b'\0\0\0\x01' + bytes(4) + text.encode()))


def moov_first(data, extra=b''):
    """The file with `extra` added to its moov, moved in front of mdat (chunk offsets fixed)."""
    top = {t: (at, size) for t, at, size in boxes(data, 0, len(data))}
    at, size = top['moov']
    moov = bytearray(data[at:at + size] + extra)
    moov[0:4] = struct.pack('>I', len(moov))
    head = data[top['ftyp'][0]:top['ftyp'][0] + top['ftyp'][1]]
    rest = b''.join(data[a:a + n] for t, a, n in boxes(data, 0, len(data)) if t not in ('ftyp', 'moov'))
    shift = len(head) + len(moov) + rest.find(b'mdat') - 4 - top['mdat'][0]
    for at, _ in find_boxes(moov, 'stco'):
        count = struct.unpack('>I', moov[at + 12:at + 16])[0]
        for i in range(count):
            p = at + 16 + 4 * i
            moov[p:p + 4] = struct.pack('>I', struct.unpack('>I', moov[p:p + 4])[0] + shift)
    return head + bytes(moov) + rest


def stts_total(data):
    for at, _ in find_boxes(data, 'stts'):
        count = struct.unpack('>I', data[at + 12:at + 16])[0]
        return sum(n * d for n, d in struct.iter_unpack('>II', data[at + 16:at + 16 + 8 * count]))
    return 0


class Playback(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.tmp = tempfile.mkdtemp(prefix='quorvel-aacogg-')

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def make(self, name, cmd_tail, channels=2, rate=RATE):
        tool = cmd_tail[0]
        if not shutil.which(tool):
            self.skipTest(tool + ' is not installed')
        wav = os.path.join(self.tmp, name + '.wav')
        out = os.path.join(self.tmp, name)
        src = tone(rate * SECONDS, rate, channels)
        write_wav(wav, src, channels, rate)
        return src[0::channels], encode_with(cmd_tail, wav, out), out

    def play(self, files, fmt, size='1', args=(), expect_end='STMu'):
        """Plays the files back to back; returns the frames of the played audio and the session log."""
        served = {'/%d' % i: data for i, data in enumerate(files)}
        with Session(served, args=args, speed=SPEED) as s:
            for i in range(len(files)):
                s.start_track('/%d' % i, format=fmt, size=size)
                if i + 1 < len(files):
                    s.wait_event('STMd', 20)
            s.wait_event(expect_end, 30)
            out = s.finish() if expect_end == 'STMu' else []
            log = s.player.log()
        got = audio_runs(out)
        if not got:
            return [], log
        return out[got[0][0]:got[-1][1]], log

    def check_like(self, src_left, frames, rate_ratio=1.0, min_corr=0.98, max_len_diff=1024):
        left = [l / 2147483648.0 for l, _ in frames]
        ref = [x / 32768.0 for x in src_left]
        if rate_ratio == 1.0:
            lag = best_lag(ref, left, 1500)
            self.assertGreater(correlation(ref, left, lag), min_corr)
        self.assertLessEqual(abs(len(left) - len(ref) * rate_ratio), max_len_diff)

    def test_aac_adts(self):
        src, data, _ = self.make('a.aac', ['ffmpeg', '-v', 'error', '-y', '-i', '{in}', '-c:a', 'aac', '-f', 'adts',
                                           '{out}'])
        frames, _ = self.play([data], 'a', size='2')
        self.check_like(src, frames)

    def test_aac_mp4_moov_first_and_moov_last_play_alike(self):
        src, data, _ = self.make('a.m4a', ['ffmpeg', '-v', 'error', '-y', '-i', '{in}', '-c:a', 'aac', '-movflags',
                                           '+faststart', '{out}'])
        frames, _ = self.play([data], 'a', size='0')
        self.check_like(src, frames)

        # The index after the audio is fetched with a range request.
        _, slow, _ = self.make('b.m4a', ['ffmpeg', '-v', 'error', '-y', '-i', '{in}', '-c:a', 'aac', '{out}'])
        later, log = self.play([slow], 'a', size='0', args=('-d', 'decode=info'))
        self.assertIn('mdat before moov: fetching the index at', log)
        self.assertTrue(later == frames)

    def test_vorbis_gapless_pair_matches_oggdec(self):
        if not shutil.which('oggdec'):
            self.skipTest('oggdec is not installed')
        files, want = [], []
        for name in ('a.ogg', 'b.ogg'):
            _, data, path = self.make(name, ['oggenc', '-Q', '-o', '{out}', '{in}'])
            files.append(data)
            subprocess.run(['oggdec', '-Q', '-b', '16', '-o', path + '.wav', path], check=True)
            channels, pcm = read_wav16(path + '.wav')
            want += [(pcm[i] << 16, pcm[i + 1] << 16) for i in range(0, len(pcm), channels)]
        frames, _ = self.play(files, 'o')
        # Trailing zero frames of the second track are cut off with the silence.
        if os.environ.get('QUORVEL_WINDOWS'):
            # The same libvorbis built for Windows: its C runtime's floating
            # point rounds a few samples to the neighbouring 16-bit value.
            self.assertEqual(len(frames), len(want[:len(frames)]))
            lsb = 1 << 16
            off = [(i, g, w) for i, (g, w) in enumerate(zip(frames, want))
                   if abs(g[0] - w[0]) > lsb or abs(g[1] - w[1]) > lsb]
            self.assertEqual(off, [], 'more than 1 LSB apart: %d frames' % len(off))
            differing = sum(g != w for g, w in zip(frames, want))
            self.assertLess(differing, len(frames) // 1000, 'too many 1-LSB differences')
        else:
            self.assertEqual(frames, want[:len(frames)])
        self.assertLessEqual(len(want) - len(frames), 64)

    def test_opus_gapless_pair_at_48k(self):
        files, srcs = [], []
        for name in ('a.opus', 'b.opus'):
            src, data, _ = self.make(name, ['opusenc', '--quiet', '{in}', '{out}'])
            files.append(data)
            srcs.append(src)
        frames, _ = self.play(files, 'u')
        # Both tracks at 48 kHz, end to end without a gap: within 20 ms each.
        self.check_like(srcs[0] + srcs[1], frames, rate_ratio=48000 / RATE, max_len_diff=2 * 960)
        longest = run = 0
        for f in frames:
            run = run + 1 if f == (0, 0) else 0
            longest = max(longest, run)
        self.assertLess(longest, 8)

    def test_aac_m4a_gapless_pair_with_itunsmpb(self):
        if not shutil.which('ffmpeg'):
            self.skipTest('ffmpeg is not installed')
        files, srcs = [], []
        for i, frames in enumerate((RATE * 2 + 333, RATE + 4000)):
            # Edges away from zero, so that the audio's ends are found exactly.
            src = [int(11000 * math.sin(2 * math.pi * (300 + 200 * i) * n / RATE + 0.7 + c)) for n in range(frames)
                   for c in (0, 1)]
            wav, out = os.path.join(self.tmp, '%d.wav' % i), os.path.join(self.tmp, '%d.m4a' % i)
            write_wav(wav, src, 2, RATE)
            subprocess.run(['ffmpeg', '-v', 'error', '-y', '-i', wav, '-c:a', 'aac', out], check=True)
            with open(out, 'rb') as f:
                plain = f.read()
            # The encoder primes one frame; the rest of the last frame is padding.
            files.append(moov_first(plain, itunsmpb_box(1024, stts_total(plain) - 1024 - frames, frames)))
            srcs.append(src[0::2])
        frames, _ = self.play(files, 'a', size='0')
        self.assertEqual(len(frames), len(srcs[0]) + len(srcs[1]))
        left = [l / 2147483648.0 for l, _ in frames]
        for src, start in ((srcs[0], 0), (srcs[1], len(srcs[0]))):
            ref = [x / 32768.0 for x in src]
            got = left[start:start + len(src)]
            self.assertEqual(best_lag(ref, got, 64), 0)
            self.assertGreater(correlation(ref, got, 0), 0.98)


if __name__ == '__main__':
    unittest.main()
