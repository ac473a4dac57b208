# Standard output with readers of every pace: the README's recording recipe
# through sox, a reader that never blocks, a reader that goes away, and very
# short tracks joined at real time.
# ctest-labels: slow
# ctest-timeout: 240
# ctest-processors: 2
import math
import os
import re
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

from ctl_e2e import FRAME, RATE, Session, left_justified, make_track, need_binary, pcm16, s32_frames
from plexo_server import HttpServer, Player, PlexoServer

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'README.md')
PASS = 2048  # frames of one silence chunk


def tone(frames, seed):
    """16-bit stereo tone, never zero at the first frame (sox starts the file at the first sound)."""
    out = []
    for i in range(frames):
        t = i / RATE
        l = int(11000 * math.sin(2 * math.pi * (330 + 40 * seed) * t + 0.5)) | 1
        r = int(8000 * math.sin(2 * math.pi * (520 + 30 * seed) * t + 1.0)) | 1
        out.append((l, r))
    return out


def recording_recipe():
    """The README's pipe into sox, as two argument lists: player and sox."""
    with open(README) as f:
        text = f.read()
    m = re.search(r'^ +(quorvel -s 127\.0\.0\.1 [^|\n]*\| *\\\n +sox .*)$', text, re.M)
    if not m:
        raise AssertionError('no recording recipe in the README')
    player, sox = m.group(1).replace('\\\n', ' ').split('|')
    return shlex.split(player), shlex.split(sox)


def stamp_ms(line):
    h, m, s = re.match(r'\[(\d+):(\d+):([\d.]+)\]', line).groups()
    return (int(h) * 3600 + int(m) * 60 + float(s)) * 1000


def s16_frames(data):
    import array
    a = array.array('h')
    a.frombytes(data[:len(data) // 4 * 4])
    return list(zip(a[0::2], a[1::2]))


def wait_event(server, event, timeout):
    return server.wait_message(code='STAT', event=event, timeout=timeout)


class StdoutPacing(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.tmp = tempfile.mkdtemp(prefix='quorvel-pace-')
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def encode(self, name, frames, command):
        raw = os.path.join(self.tmp, name + '.raw')
        out = os.path.join(self.tmp, name)
        with open(raw, 'wb') as f:
            f.write(pcm16(frames))
        subprocess.run(command(raw, out), check=True, capture_output=True)
        with open(out, 'rb') as f:
            return f.read()

    def flac(self, name, frames):
        return self.encode(name, frames, lambda raw, out: [
            'flac', '-s', '-f', '--force-raw-format', '--endian=little', '--sign=signed', '--bps=16',
            '--channels=2', '--sample-rate=44100', '-o', out, raw])

    def test_recording_recipe_keeps_the_audio_and_the_pause(self):
        for tool in ('sox', 'flac', 'lame', 'ffmpeg'):
            if not shutil.which(tool):
                self.skipTest(tool + ' is not installed')
        player_args, sox_args = recording_recipe()
        self.assertEqual(player_args[:3], ['quorvel', '-s', '127.0.0.1'])
        out_wav = os.path.join(self.tmp, 'out.wav')
        sox_args = [out_wav if a == 'out.wav' else a for a in sox_args]
        keep = float(sox_args[sox_args.index('trim') + 2])

        first = tone(RATE * 10, 1)
        mp3_src = tone(RATE * 9, 2)
        files = {'/1.flac': self.flac('1.flac', first),
                 '/2.mp3': self.encode('2.mp3', mp3_src, lambda raw, out: [
                     'lame', '--quiet', '-r', '--bitwidth', '16', '--signed', '--little-endian', '-s', '44.1',
                     '-m', 'j', '-b', '192', raw, out])}
        mp3_path = os.path.join(self.tmp, '2.mp3')
        ref = s16_frames(subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-i', mp3_path, '-f', 's16le', '-'],
                                        check=True, capture_output=True).stdout)
        self.assertGreater(len(ref), RATE * 8)

        with PlexoServer() as server:
            http = HttpServer(files)
            self.addCleanup(http.close)
            player = Player(server.port, args=player_args[3:] + ['-d', 'output=debug'], stdout_path='pipe')
            sox = subprocess.Popen(sox_args, stdin=player.proc.stdout, stderr=subprocess.PIPE)
            player.proc.stdout.close()  # sox is the only reader
            try:
                self.assertTrue(server.accept(10), player.log())
                server.wait_helo(10)
                server.send_audg(0x10000, 0x10000, 1)
                flac = dict(format='f', size='?', rate='?', channels='?', endian='?')
                server.send_strm('s', server_port=http.port, server_ip='127.0.0.1',
                                 request=http.request('/1.flac'), **flac)
                wait_event(server, 'STMu', 30)
                time.sleep(1.0)  # the pause between the tracks
                server.send_strm('s', server_port=http.port, server_ip='127.0.0.1', request=http.request('/2.mp3'),
                                 format='m', size='?', rate='?', channels='?', endian='?')
                wait_event(server, 'STMu', 30)
                # sox ends by itself once it has its seconds; the player then follows.
                self.assertEqual(sox.wait(keep + 20), 0, sox.stderr.read())
                code = player.proc.wait(5)
            finally:
                if sox.poll() is None:
                    sox.kill()
                    sox.wait()
                player.stop()
            log = player.log()
        self.assertEqual(code, 1, log[-2000:])
        self.assertEqual(log.count('standard output was closed by its reader'), 1, log[-2000:])

        with wave.open(out_wav, 'rb') as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (2, 2, RATE))
            got = s16_frames(w.readframes(w.getnframes()))
        self.assertEqual(len(got), int(keep * RATE))
        self.assertTrue(got[:len(first)] == first, 'track 1 is not bit-exact')

        # The pause: silence from the moment the output last ran dry (the end of track 1; a fast
        # reader may run it dry for a moment before, with no silence due) to track 2's start.
        lines = log.splitlines()
        starts = [i for i, l in enumerate(lines) if 'track start sample rate' in l]
        self.assertEqual(len(starts), 2, log[-3000:])
        dry = [i for i, l in enumerate(lines[:starts[1]]) if 'ran dry' in l and i > starts[0]]
        self.assertTrue(dry, 'no dry output logged between the tracks')
        spoken = (stamp_ms(lines[starts[1]]) - stamp_ms(lines[dry[-1]])) * RATE / 1000
        self.assertGreater(spoken, RATE)  # at least the server's second
        at = len(first)
        pause = 0
        while at + pause < len(got) and got[at + pause] == (0, 0):
            pause += 1
        sys.stderr.write('\npause: %d silent frames for %.0f frames of wall time\n' % (pause, spoken))
        # Within one chunk, plus the log stamps' millisecond resolution and the
        # scheduling between a stamp and its write on a loaded machine.
        self.assertLessEqual(abs(pause - spoken), PASS + RATE // 100,
                             'pause of %d frames for %.0f frames of wall time' % (pause, spoken))

        second = got[at + pause:at + pause + len(ref)]
        self.assertEqual(len(second), len(ref))
        err = sum((a - b) ** 2 for fa, fb in zip(second, ref) for a, b in zip(fa, fb))
        psnr = 200.0 if err == 0 else 10 * math.log10(32767.0 ** 2 / (err / (2 * len(ref))))
        sys.stderr.write('track 2 against ffmpeg: %d frames, PSNR %.1f dB\n' % (len(second), psnr))
        self.assertGreater(psnr, 80, 'track 2 is not the reference decoder\'s output')
        rest = got[at + pause + len(ref):]
        self.assertTrue(all(f == (0, 0) for f in rest), 'something after track 2')

    def test_reader_that_never_blocks_gets_real_time_silence(self):
        with PlexoServer() as server:
            player = Player(server.port, args=['-o', '-', '-a', '16'], stdout_path='pipe')
            try:
                self.assertTrue(server.accept(10), player.log())
                server.wait_helo(10)
                fd = player.proc.stdout.fileno()
                got = 0
                began = time.monotonic()
                while time.monotonic() - began < 5.0:
                    ready, _, _ = select.select([fd], [], [], 0.05)
                    if ready:
                        part = os.read(fd, 1 << 20)
                        self.assertEqual(part.count(0), len(part), 'idle output is not silence')
                        got += len(part)
                spent = time.monotonic() - began
            finally:
                player.stop()
        sys.stderr.write('\nidle: %d bytes in %.3f s (%.0f a second)\n' % (got, spent, got / spent))
        # 176 400 bytes a second, give or take the chunk in flight at either end.
        self.assertLess(abs(got - spent * RATE * 4), 3 * PASS * 4, (got, spent))

    def test_reader_that_goes_away_ends_the_player(self):
        track = make_track(RATE * 20, seed=41)
        for playing in (True, False):
            with self.subTest(playing=playing), Session({'/t.pcm': pcm16(track)}, start_reader=False) as s:
                fd = s.player.proc.stdout.fileno()
                if playing:
                    s.start_track('/t.pcm')
                    # Read until the track is heard, then stop in the middle of it.
                    deadline = time.monotonic() + 10
                    heard = False
                    while not heard and time.monotonic() < deadline:
                        ready, _, _ = select.select([fd], [], [], 0.1)
                        if ready:
                            heard = any(os.read(fd, 65536))
                    self.assertTrue(heard, s.player.log()[-2000:])
                else:
                    self.assertTrue(select.select([fd], [], [], 5)[0])
                    os.read(fd, 65536)
                s.player.proc.stdout.close()
                closed = time.monotonic()
                try:
                    code = s.player.proc.wait(5)
                except subprocess.TimeoutExpired:
                    code = None
                spent = time.monotonic() - closed
                log = s.player.log()
                self.assertEqual(code, 1, log[-2000:])
                sys.stderr.write('\nreader gone (%s): exit %s after %.3f s\n' % ('playing' if playing else 'idle', code, spent))
                self.assertLess(spent, 1.0)
                self.assertEqual(log.count('standard output was closed by its reader'), 1, log[-2000:])

    def test_very_short_tracks_join_at_real_time(self):
        if not shutil.which('flac'):
            self.skipTest('flac is not installed')
        lengths = [2000, 20, 45, 100, 20, 45, 100, 2000]  # ms
        tracks = [make_track(RATE * ms // 1000, seed=50 + i) for i, ms in enumerate(lengths)]
        files, kinds = {}, []
        for i, t in enumerate(tracks):
            if i % 2:
                files['/%d' % i] = self.flac('%d.flac' % i, t)
                kinds.append(dict(format='f', size='?', rate='?', channels='?', endian='?'))
            else:
                files['/%d' % i] = pcm16(t)
                kinds.append({})
        with Session(files, speed=1) as s:
            for i, kind in enumerate(kinds):
                s.start_track('/%d' % i, **kind)
                s.server.wait_message(code='STAT', timeout=20, pred=lambda m: m.event in ('STMd', 'STMn'))
            s.wait_event('STMu', 30)
            frames = s.finish(extra_frames=4096)
        lead = next(i for i, f in enumerate(frames) if f != (0, 0))
        want = left_justified([f for t in tracks for f in t])
        got = frames[lead:lead + len(want)]
        self.assertEqual(len(got), len(want))
        bad = [i for i, (g, w) in enumerate(zip(got, want)) if g != w]
        self.assertTrue(not bad, 'first difference at frame %d of %d (%d zero frames among the tracks)'
                         % (bad[0] if bad else 0, len(want), sum(1 for f in got if f == (0, 0))))


if __name__ == '__main__':
    unittest.main()
