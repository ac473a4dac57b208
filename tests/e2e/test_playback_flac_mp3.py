# FLAC and MP3 played over loopback HTTP through the whole player to
# standard output: FLAC bit for bit, MP3 by length and likeness, and both
# gapless across tracks; DoP in FLAC; MP3 radio from an Icecast server.
# ctest-labels: slow
# ctest-timeout: 400
import base64
import math
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from ctl_e2e import Session, left_justified, make_track, need_binary, pcm16
from test_conformance_common import HeldSession, Track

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


def signal(frames, channels, bits, seed):
    """Raw little-endian samples of a tone with noise, and the stereo samples
    the player must write for them (left-justified, mono on both sides)."""
    full = (1 << (bits - 1)) - 1
    nbytes = bits // 8
    raw, out = bytearray(), []
    x = seed * 2654435761 & 0xFFFFFFFF
    for i in range(frames):
        pair = []
        for c in range(channels):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            v = int(full * (0.6 * math.sin(2 * math.pi * (440 + 110 * c) * i / 44100 + seed)
                            + 0.3 * (x / 0x7FFFFFFF - 0.5)))
            raw += (v & ((1 << bits) - 1)).to_bytes(nbytes, 'little')
            pair.append(v << (32 - bits))
        out += pair if channels == 2 else pair * 2
    return bytes(raw), out


def mp3_frame_count(data):
    """MPEG-1 Layer III frames in a stream without tags."""
    rates = (44100, 48000, 32000)
    kbps = (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320)
    pos = count = 0
    while pos + 4 <= len(data) and data[pos] == 0xFF and data[pos + 1] & 0xFE == 0xFA:
        pos += 144000 * kbps[data[pos + 2] >> 4] // rates[(data[pos + 2] >> 2) & 3] + ((data[pos + 2] >> 1) & 1)
        count += 1
    return count if pos == len(data) else -1


class Icecast:
    """An Icecast server of the test's own on loopback, with one source mount."""

    SOURCE_PW = 'test-source'  # throwaway, made for this server only
    ADMIN_PW = 'test-admin'

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='quorvel-icecast-')
        # The server drops root for its own user, which must reach its logs.
        os.chmod(self.dir, 0o777)
        with socket.socket() as probe:
            probe.bind(('127.0.0.1', 0))
            self.port = probe.getsockname()[1]
        owner = '<changeowner><user>icecast2</user><group>icecast</group></changeowner>' if os.geteuid() == 0 else ''
        conf = os.path.join(self.dir, 'icecast.xml')
        with open(conf, 'w') as f:
            f.write('<icecast><limits><clients>8</clients><sources>2</sources><burst-size>0</burst-size></limits>'
                    '<authentication><source-password>%s</source-password><admin-user>admin</admin-user>'
                    '<admin-password>%s</admin-password></authentication><hostname>127.0.0.1</hostname>'
                    '<listen-socket><port>%d</port><bind-address>127.0.0.1</bind-address></listen-socket>'
                    '<paths><basedir>/usr/share/icecast2</basedir><logdir>%s</logdir>'
                    '<webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>'
                    '</paths><logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog>'
                    '<loglevel>2</loglevel></logging><security><chroot>0</chroot>%s</security></icecast>\n'
                    % (self.SOURCE_PW, self.ADMIN_PW, self.port, self.dir, owner))
        self.proc = subprocess.Popen(['icecast2', '-c', conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(100):  # up to 5 s for the port to answer
            try:
                socket.create_connection(('127.0.0.1', self.port), 0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        self.close()
        raise unittest.SkipTest('icecast2 did not start')

    def _auth(self, user, password):
        return base64.b64encode(('%s:%s' % (user, password)).encode()).decode()

    def mount(self, path):
        """A source connection on `path`, ready for audio."""
        sock = socket.create_connection(('127.0.0.1', self.port), 5)
        sock.settimeout(5)
        sock.sendall(('PUT %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\nContent-Type: audio/mpeg\r\n'
                      'Ice-Public: 0\r\n\r\n' % (path, self._auth('source', self.SOURCE_PW))).encode())
        reply = sock.recv(512)
        if b' 200 ' not in reply:
            sock.close()
            raise AssertionError('mount refused: %r' % reply)
        return sock

    def listeners(self):
        """The server's listener count ('' when it does not say)."""
        with socket.create_connection(('127.0.0.1', self.port), 5) as sock:
            sock.settimeout(5)
            sock.sendall(('GET /admin/stats HTTP/1.0\r\nAuthorization: Basic %s\r\n\r\n'
                          % self._auth('admin', self.ADMIN_PW)).encode())
            reply = b''
            while len(reply) < 65536:
                part = sock.recv(4096)
                if not part:
                    break
                reply += part
        text = reply.decode('latin-1')
        at = text.find('<listeners>')
        return text[at + 11:text.find('<', at + 11)] if at >= 0 else ''

    def set_title(self, mount, title):
        with socket.create_connection(('127.0.0.1', self.port), 5) as sock:
            sock.settimeout(5)
            sock.sendall(('GET /admin/metadata?mount=%s&mode=updinfo&song=%s HTTP/1.0\r\nAuthorization: Basic %s'
                          '\r\n\r\n' % (mount, title.replace(' ', '%20'), self._auth('admin', self.ADMIN_PW))).encode())
            return b' 200 ' in sock.recv(4096)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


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

    def test_mp3_lame_tracks_play_gaplessly_with_the_default_codec(self):
        # mad where it is built in, else mpg123 (the Windows build).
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

    def test_flac_widths_rates_and_block_sizes_bit_exact(self):
        cases = [  # bits, channels, rate, encoder options
            (16, 2, 44100, ()), (8, 1, 48000, ('--blocksize=1001', '--lax')), (24, 2, 96000, ('--blocksize=4607',)),
            (24, 1, 192000, ()), (16, 2, 192000, ('--ogg',)), (8, 2, 96000, ('--ogg', '--blocksize=333', '--lax')),
        ]
        files, tracks, want = {}, [], []
        for i, (bits, channels, rate, extra) in enumerate(cases):
            raw, expect = signal(30011 + 997 * i, channels, bits, seed=i + 1)
            rawpath, out = os.path.join(self.tmp, '%d.raw' % i), os.path.join(self.tmp, '%d.flac' % i)
            with open(rawpath, 'wb') as f:
                f.write(raw)
            subprocess.run(['flac', '-s', '-f', '--force-raw-format', '--endian=little', '--sign=signed',
                            '--bps=%d' % bits, '--channels=%d' % channels, '--sample-rate=%d' % rate, *extra,
                            '-o', out, rawpath], check=True, capture_output=True)
            with open(out, 'rb') as f:
                files['/%d' % i] = f.read()
            tracks.append(Track('/%d' % i, format='f', size='o' if '--ogg' in extra else '?', rate='?',
                                channels='?', endian='?'))
            want.append(expect)
        with HeldSession(files, args=['-r', '192000']) as s:
            played = s.play(tracks)
        for case, p, expect in zip(cases, played, want):
            with self.subTest(case):
                self.assertEqual(p.event, 'STMd')
                self.assertEqual(p.frames, len(expect) // 2)
                self.assertTrue(list(p.samples()) == expect, 'audio differs from the source')

    def dop_file(self, frames, break_at=None):
        """24-bit stereo FLAC at 176.4 kHz with DoP markers (0x05/0xFA alternating in the top byte)."""
        raw, payload = bytearray(), []
        x = 77
        for i in range(frames):
            marker = 0x12 if i == break_at else (0xFA if i % 2 else 0x05)
            for _ in range(2):
                x = (x * 1103515245 + 12345) & 0x7FFFFFFF
                raw += bytes((x & 0xFF, (x >> 8) & 0xFF, marker))
                payload.append((x & 0xFFFF, marker))
        rawpath, out = os.path.join(self.tmp, 'dop.raw'), os.path.join(self.tmp, 'dop.flac')
        with open(rawpath, 'wb') as f:
            f.write(raw)
        subprocess.run(['flac', '-s', '-f', '--force-raw-format', '--endian=little', '--sign=signed', '--bps=24',
                        '--channels=2', '--sample-rate=176400', '-o', out, rawpath], check=True, capture_output=True)
        with open(out, 'rb') as f:
            return f.read(), payload

    def play_resampled(self, data):
        """Plays one track with resampling on (44.1 kHz output) and half volume."""
        with Session({'/t.flac': data}, args=['-R', '-d', 'decode=info'], speed=2) as s:
            s.server.send_audg(0x8000, 0x8000, 1)
            s.start_track('/t.flac', format='f', size='?', rate='?', channels='?', endian='?')
            # STMs and STMd come in either order (a slow build may start
            # playing before the decoding ends); STMu comes after both.
            s.wait_event('STMu', 60)
            events = s.server.events()
            self.assertIn('STMs', events)
            self.assertIn('STMd', events)
            frames = s.finish(extra_frames=4096)
            log = s.player.log()
        start = next((i for i, f in enumerate(frames) if f != (0, 0)), len(frames))
        return frames[start:], log

    def test_flac_dop_stays_dop_with_resampling(self):
        data, payload = self.dop_file(40000)
        heard, log = self.play_resampled(data)
        self.assertIn('file contains DOP', log)
        # From the first frame on: the stream's own rate (no frame lost to the
        # resampler), the DSD bits untouched by the volume, markers alternating.
        self.assertGreaterEqual(len(heard), 40000)
        samples = [v for f in heard[:40000] for v in f]
        self.assertTrue([(v >> 8) & 0xFFFF for v in samples] == [p for p, _ in payload], 'DSD bits changed')
        self.assertTrue(all(v & 0xFF == 0 for v in samples))
        markers = [(v >> 24) & 0xFF for v in samples]
        self.assertEqual(set(markers), {0x05, 0xFA})
        self.assertTrue(all(markers[i] == markers[i + 1] != markers[i + 2] for i in range(0, len(markers) - 2, 2)))

        # The same stream without the markers is PCM: resampled to 44.1 kHz.
        plain, _ = self.dop_file(40000, break_at=20)
        heard, log = self.play_resampled(plain)
        self.assertNotIn('file contains DOP', log)
        audio = len(heard)
        while audio and heard[audio - 1] == (0, 0):
            audio -= 1
        self.assertLess(abs(audio - 10000), 500)

    def test_mp3_radio_from_icecast(self):
        if not shutil.which('icecast2'):
            self.skipTest('icecast2 is not installed')
        src = tone(44100 * 5, 44100, seed=7)
        mp3 = self.mp3('radio.mp3', src)
        frames = mp3_frame_count(mp3)
        self.assertGreater(frames, 100)
        titles = ['First Title', 'Second Title']
        with Icecast() as ice:
            source = ice.mount('/live.mp3')
            with HeldSession(args=['-d', 'decode=info']) as s:
                def feed():
                    # Once the player listens: about ten times real time, a new title at each third.
                    deadline = time.monotonic() + 15
                    while time.monotonic() < deadline and ice.listeners() != '1':
                        time.sleep(0.02)
                    step = 4096
                    for off in range(0, len(mp3), step):
                        for k, title in enumerate(titles):
                            if off == (k + 1) * len(mp3) // 3 // step * step:
                                ice.set_title('/live.mp3', title)
                        source.sendall(mp3[off:off + step])
                        time.sleep(0.02)
                    time.sleep(0.5)
                    source.close()
                feeder = threading.Thread(target=feed, daemon=True)
                feeder.start()
                request = 'GET /live.mp3 HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nIcy-MetaData: 1\r\n\r\n' % ice.port
                played = s.play([Track('/live.mp3', format='m', size='?', rate='?', channels='?', endian='?',
                                       autostart='3', server_port=ice.port, request=request.encode())])
                feeder.join(10)
                meta = b''.join(m.payload for m in s.server.messages if m.code == 'META').decode('latin-1')
                log = s.player.log()
        self.assertEqual(played[0].event, 'STMd')
        for title in titles:
            self.assertIn("StreamTitle='%s';" % title, meta)
        # No header check on radio: nothing is trimmed but the decoder's own
        # delay (the server may start a listener a frame or two in).
        self.assertNotIn('gapless: skip', log)
        self.assertEqual((played[0].frames + 529) % 1152, 0)
        self.assertLessEqual(played[0].frames, frames * 1152 - 529)
        self.assertGreaterEqual(played[0].frames, (frames - 3) * 1152 - 529)
        left = played[0].samples()[0::2]
        ref = [l << 16 for l, _ in src[8000:10048]]
        best = max(range(-3000, 3000), key=lambda lag: sum(a * b for a, b in zip(ref, left[8000 + lag:10048 + lag])))
        seg = left[8000 + best:10048 + best]
        corr = sum(a * b for a, b in zip(ref, seg)) / math.sqrt(sum(a * a for a in ref) * sum(b * b for b in seg))
        self.assertGreater(corr, 0.99)


if __name__ == '__main__':
    unittest.main()
