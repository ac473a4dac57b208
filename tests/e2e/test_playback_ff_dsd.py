# ALAC, WMA and DSD files played over loopback HTTP through the whole player
# to standard output: ALAC bit for bit, WMA by likeness (plain and in the
# server's chunked form), DSD as PCM, as DoP and in every native layout.
# ctest-labels: slow
# ctest-timeout: 400
import math
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from ctl_e2e import DSD64, Session, make_dsf, need_binary, random_dsd, s32_frames, tone16

SPEED = 40


def dsd_sine(bit_rate, nbytes, freq, amp):
    """Second-order sigma-delta modulation, most significant bit first."""
    out = bytearray(nbytes)
    i1 = i2 = 0.0
    y = 0.0
    w = 2 * math.pi * freq / bit_rate
    sin = math.sin
    for n in range(nbytes):
        v = 0
        t = 8 * n
        for b in range(8):
            i1 += amp * sin(w * (t + b)) - y
            i2 += i1 - y
            y = 1.0 if i2 >= 0 else -1.0
            v = (v << 1) | (y > 0)
        out[n] = v
    return bytes(out)


def encode_pcm(tmp, name, samples, channels, fmt, args):
    """Encodes 16-bit ('s16le') or 24-bit ('s24le') samples at 44.1 kHz with ffmpeg into tmp/name;
    returns the file's bytes."""
    raw = os.path.join(tmp, name + '.raw')
    with open(raw, 'wb') as f:
        if fmt == 's16le':
            f.write(struct.pack('<%dh' % len(samples), *samples))
        else:
            f.write(b''.join(struct.pack('<i', v)[:3] for v in samples))
    out = os.path.join(tmp, name)
    subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', fmt, '-ar', '44100', '-ac', str(channels), '-i', raw]
                   + args + [out], check=True)
    with open(out, 'rb') as f:
        return f.read()


def strip_leading_silence(frames):
    i = 0
    while i < len(frames) and frames[i] == (0, 0):
        i += 1
    return frames[i:]


def level_at(xs, rate, freq):
    re_ = im = 0.0
    for n, v in enumerate(xs):
        a = 2 * math.pi * freq * n / rate
        re_ += v * math.cos(a)
        im += v * math.sin(a)
    return 2 * math.hypot(re_, im) / len(xs)


def halves32(data):
    """(left, right) unsigned 32-bit halves of 8-byte frames."""
    n = len(data) // 8
    vals = struct.unpack('<%dI' % (2 * n), data[:8 * n])
    return list(zip(vals[0::2], vals[1::2]))


class Base(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.tmp = tempfile.mkdtemp(prefix='quorvel-ffdsd-')

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def play(self, files, tracks, args=(), raw=False, extra_frames=8192, speed=SPEED):
        """Plays (path, strm keywords) in a row; returns the output (bytes or frames) and the log.
        Gapless runs need a pace slow enough for each next track to arrive in time."""
        with Session(files, args=args, speed=speed) as s:
            for path, kw in tracks:
                # The output starts once the first track is decoded (or 5 s of
                # it): a fast reader must not run it dry on a loaded machine.
                s.start_track(path, **dict({'output_threshold': 50}, **kw))
                s.wait_event('STMd', 30)
            s.wait_event('STMu', 60)
            s.reader.wait_bytes(s.reader.position() + extra_frames * 8, 20)
            s.reader.stop()
            with s.reader.lock:
                data = bytes(s.reader.data)
            log = s.player.log()
        return (data if raw else s32_frames(data)), log


@unittest.skipUnless(shutil.which('ffmpeg'), 'ffmpeg missing')
class FfPlayback(Base):
    def encode(self, name, samples, channels, fmt, args):
        return encode_pcm(self.tmp, name, samples, channels, fmt, args)

    def test_alac_bit_exact_16_and_24_bit_and_mono(self):
        s16 = tone16(30000, 2, 1)
        s24 = [v * 256 + (i % 251) for i, v in enumerate(tone16(25000, 2, 2))]
        mono = tone16(20000, 1, 3)
        alac = ['-c:a', 'alac', '-movflags', '+faststart']
        files = {'/a.m4a': self.encode('a.m4a', s16, 2, 's16le', alac),
                 '/b.m4a': self.encode('b.m4a', s24, 2, 's24le', alac),
                 '/c.m4a': self.encode('c.m4a', mono, 1, 's16le', alac)}
        frames, log = self.play(files, [(p, {'format': 'l'}) for p in ('/a.m4a', '/b.m4a', '/c.m4a')],
                                speed=3)
        heard = strip_leading_silence(frames)
        want = ([(l << 16, r << 16) for l, r in zip(s16[0::2], s16[1::2])]
                + [(l << 8, r << 8) for l, r in zip(s24[0::2], s24[1::2])]
                + [(v << 16, v << 16) for v in mono])
        self.assertGreaterEqual(len(heard), len(want), 'tracks cut short')
        self.assertTrue(heard[:len(want)] == want, 'ALAC output differs from the source')
        self.assertTrue(all(f == (0, 0) for f in heard[len(want):]), 'something after the tracks')

    def test_wma_plain_and_chunked(self):
        src = tone16(44100, 2, 4)
        wma = self.encode('t.wma', src, 2, 's16le', ['-c:a', 'wmav2', '-b:a', '192k'])
        files = {'/t.wma': wma, '/c.wma': chunked(wma)}
        plain, _ = self.play(files, [('/t.wma', {'format': 'w', 'size': '0', 'rate': '\x01', 'channels': '?'})])
        wrapped, log = self.play(files, [('/c.wma', {'format': 'w', 'size': '1', 'rate': '\x01', 'channels': '?'})],
                                 args=['-d', 'decode=info'])
        self.assertIn('open wma chunking: 1 playstream: 0 metadatastream: 0', log)
        self.assertRegex(log, r'asf packet len: \d+')
        plain, wrapped = strip_leading_silence(plain), strip_leading_silence(wrapped)
        while plain and plain[-1] == (0, 0):
            plain.pop()
        self.assertGreater(len(plain), 40000)
        self.assertTrue(wrapped[:len(plain)] == plain, 'chunked form plays differently')
        # Against the source, at the best lag (the codec has a delay).
        left = [l << 16 for l in src[0::2]]
        heard = [l for l, _ in plain]
        best = 0.0
        for lag in range(-4096, 4097, 8):
            num = da = db = 0.0
            for i in range(5000, 30000, 3):
                j = i + lag
                if 0 <= j < len(heard):
                    num += left[i] * heard[j]
                    da += left[i] * left[i]
                    db += heard[j] * heard[j]
            if da and db:
                best = max(best, num / math.sqrt(da * db))
        self.assertGreater(best, 0.95)


def chunked(f):
    """The server's chunked form: headers in "$H", each packet in "$D" without its zero tail."""
    props = bytes.fromhex('a1dcab8c47a9cf118ee400c00c205365')
    header_size = struct.unpack_from('<I', f, 16)[0]
    p, packet_len = 30, 0
    while p + 24 < header_size:
        size = struct.unpack_from('<I', f, p + 16)[0]
        if f[p:p + 16] == props:
            packet_len = struct.unpack_from('<I', f, p + 92)[0]
        if size == 0:
            break
        p += size
    assert packet_len
    data_size = struct.unpack_from('<I', f, header_size + 16)[0]
    start = header_size + 50

    def chunk(kind, payload):
        return kind + struct.pack('<H', len(payload) + 8) + bytes(8) + payload

    out = chunk(b'$H', f[:start])
    for k in range((data_size - 50) // packet_len):
        pkt = f[start + k * packet_len:start + (k + 1) * packet_len]
        out += chunk(b'$D', pkt.rstrip(b'\0') or pkt[:1])
    return out


class DsdPlayback(Base):
    def test_pcm_without_native_output(self):
        nbytes = DSD64 // 8 // 5
        left, right = dsd_sine(DSD64, nbytes, 1000, 0.5), dsd_sine(DSD64, nbytes, 3000, 0.25)
        frames, log = self.play({'/s.dsf': make_dsf([left, right], DSD64)}, [('/s.dsf', {'format': 'd'})],
                                args=['-d', 'output=info'])
        self.assertIn('track start sample rate: 352800', log)
        heard = strip_leading_silence(frames)[2000:nbytes]
        self.assertGreater(len(heard), 50000)
        rate = DSD64 / 8
        self.assertAlmostEqual(level_at([l / 2 ** 31 for l, _ in heard], rate, 1000), 0.5, delta=0.03)
        self.assertAlmostEqual(level_at([r / 2 ** 31 for _, r in heard], rate, 3000), 0.25, delta=0.03)
        self.assertLess(level_at([l / 2 ** 31 for l, _ in heard], rate, 3000), 0.01)

    def dop_frames(self, data):
        """(marker, earlier byte, later byte) of both halves of 24-bit frames, from the first DoP frame on."""
        out = []
        for k in range(0, len(data) - 5, 6):
            l, r = data[k:k + 3], data[k + 3:k + 6]
            out.append(((l[2], l[1], l[0]), (r[2], r[1], r[0])))
        i = 0
        while i < len(out) and out[i][0][0] not in (0x05, 0xFA):
            i += 1
        return out[i:]

    def check_dop(self, frames, left, right, inverted):
        # The track begins at its first non-silent DSD pair.
        i = 0
        while i < len(frames) and frames[i][0][1:] == (0x69, 0x69):
            i += 1
        track = frames[i:i + len(left) // 2]
        inv = (lambda b: b ^ 0xFF) if inverted else (lambda b: b)
        got_l = bytes(inv(b) for f in track for b in f[0][1:])
        got_r = bytes(inv(b) for f in track for b in f[1][1:])
        self.assertEqual(got_l, left)
        self.assertEqual(got_r, right)
        markers = [f[0][0] for f in frames]
        self.assertTrue(all(f[0][0] == f[1][0] for f in frames), 'left and right markers differ')
        self.assertTrue(all(a ^ b == 0xFF for a, b in zip(markers, markers[1:])), 'markers do not alternate')
        after = frames[i + len(left) // 2:]
        self.assertGreater(len(after), 100)
        self.assertTrue(all(f[0][1:] == (0x69, 0x69) and f[1][1:] == (0x69, 0x69) for f in after),
                        'silence after the track is not DSD silence')

    def test_dop_on_stdout_and_inversion_and_fallback(self):
        left, right = random_dsd(30000, 1), random_dsd(30000, 2)
        files = {'/d.dsf': make_dsf([left, right], DSD64)}
        for inverted in (False, True):
            data, log = self.play(files, [('/d.dsf', {'format': 'd', 'flags': 3 if inverted else 0})],
                                  args=['-D', '-a', '24', '-r', '176400', '-d', 'output=info'], raw=True,
                                  extra_frames=4096)
            self.assertIn('track start sample rate: 176400', log)
            self.check_dop(self.dop_frames(data), left, right, inverted)
        frames, log = self.play(files, [('/d.dsf', {'format': 'd'})],
                                args=['-D', '-r', '96000', '-d', 'decode=info', '-d', 'output=info'])
        self.assertIn('DSD sample rate too high for device - converting to PCM', log)
        self.assertIn('track start sample rate: 352800', log)
        tops = [l >> 24 for l, _ in strip_leading_silence(frames)]
        marked = sum(1 for a, b in zip(tops, tops[1:]) if (a, b) in ((0x05, 0xFA), (0xFA, 0x05)))
        self.assertLess(marked, len(tops) // 10, 'PCM expected, not DoP')

    def test_native_layouts(self):
        left, right = random_dsd(20000, 3), random_dsd(20000, 4)
        files = {'/d.dsf': make_dsf([left, right], DSD64)}
        cases = [('u8', 1, 352800), ('u16le', 2, 176400), ('u32le', 4, 88200), ('u16be', 2, 176400),
                 ('u32be', 4, 88200), ('dop24', 2, 176400), ('dop24_3', 2, 176400)]
        for name, b, rate in cases:
            with self.subTest(format=name):
                data, log = self.play(files, [('/d.dsf', {'format': 'd'})],
                                      args=['-D', ':' + name, '-r', '768000', '-d', 'output=info'], raw=True)
                self.assertIn('track start sample rate: %d' % rate, log)
                halves = halves32(data)
                i = 0
                while i < len(halves) and halves[i] in ((0, 0), (0x69696969, 0x69696969)):
                    i += 1
                track = halves[i:i + len(left) // b]

                def unpack(v):
                    if name.startswith('dop'):
                        self.assertEqual(v & 0xFF0000FF, 0)
                        return bytes([(v >> 16) & 0xFF, (v >> 8) & 0xFF])
                    full = v.to_bytes(4, 'big')
                    self.assertEqual(full[b:], bytes(4 - b))
                    return full[:b]

                self.assertEqual(b''.join(unpack(l) for l, _ in track), left)
                self.assertEqual(b''.join(unpack(r) for _, r in track), right)

    def test_switch_delay_between_pcm_and_dop(self):
        pcm = struct.pack('<%dh' % 88200, *([9000, -9000] * 44100))
        left = random_dsd(20000, 5)
        files = {'/p.pcm': pcm, '/d.dsf': make_dsf([left, left], DSD64)}
        gaps = {}
        for delay in ('0', '500'):
            data, _ = self.play(files, [('/p.pcm', {'format': 'p', 'size': '1', 'rate': '3', 'channels': '2'}),
                                        ('/d.dsf', {'format': 'd'})],
                                args=['-D', delay, '-r', '176400'], raw=True, speed=2)
            halves = halves32(data)
            last_pcm = max(k for k, h in enumerate(halves) if h == (9000 << 16, (-9000 << 16) & 0xFFFFFFFF))
            first_dop = next(k for k, (l, _) in enumerate(halves)
                             if k > last_pcm and (l >> 24) in (0x05, 0xFA) and (l >> 8) & 0xFFFF != 0x6969)
            gaps[delay] = first_dop - last_pcm
        self.assertLess(gaps['0'], 2048, gaps)
        # Half the delay at each rate: at least 250 ms at 44.1 kHz on its own.
        self.assertGreater(gaps['500'], gaps['0'] + 11025, gaps)


if __name__ == '__main__':
    unittest.main()
