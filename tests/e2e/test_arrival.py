# Every codec gives the same frames whatever the arrival pattern of its
# stream: all at once, a slow start, a long stall in the middle, many small
# pieces. A library that took a momentarily empty buffer for the end of the
# stream would fail to open, cut the track short or lose frames at a stall.
# The player answers `strm t` all the while.
# ctest-labels: slow
# ctest-timeout: 400
# ctest-processors: 2
import concurrent.futures
import os
import shutil
import struct
import tempfile
import time
import unittest

from ctl_e2e import (DSD64, Session, aiff_bytes, assert_frames, encode_with, make_dsdiff, make_dsf, need_binary,
                     random_dsd, tone16, wav_bytes)

RATE = 44100
SECONDS = 3.0
SPEED = 40
# A comment this long puts the codec's headers across several reads.
BIG_TAG = 'X' * 6000


# -- arrival patterns: body length -> [(bytes, pause after them)] -----------

def all_at_once(n):
    return [(n, 0)]


def slow_start(n):
    return [(300, 1.5), (2048, 1.0), (max(0, n - 2348), 0)]


def stall_at_40(n):
    cut = n * 2 // 5
    return [(cut, 3.0), (n - cut, 0)]


def small_pieces(n):
    # A short pause after each piece so that each arrives on its own.
    return [(509, 0.002)] * (-(-n // 509))


PATTERNS = [('all at once', all_at_once), ('slow start', slow_start), ('stall at 40%', stall_at_40),
            ('509-byte pieces', small_pieces)]

# The waits of this test meet the threads: races and lock-order faults are
# looked for in the sanitizer builds (a thread leak at exit is another matter).
SANITIZER_MARKS = ('ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'runtime error:',
                   'WARNING: ThreadSanitizer: data race', 'WARNING: ThreadSanitizer: lock-order-inversion')
ANY = dict(size='?', rate='?', channels='?', endian='?')


@unittest.skipUnless(all(shutil.which(t) for t in ('ffmpeg', 'flac', 'lame', 'oggenc', 'opusenc')),
                     'an encoder is missing (ffmpeg, flac, lame, oggenc, opusenc)')
class ArrivalPatterns(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.tmp = tempfile.mkdtemp(prefix='quorvel-arrival-')

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def encode(self, name, cmd):
        return encode_with(cmd, os.path.join(self.tmp, 'src.wav'), os.path.join(self.tmp, name))

    def cases(self):
        """(name, stream, strm fields, player arguments)"""
        src = tone16(int(RATE * SECONDS), 2, 1)
        pcm = struct.pack('<%dh' % len(src), *src)
        wav = wav_bytes(pcm, riff_len=36 + len(pcm))
        with open(os.path.join(self.tmp, 'src.wav'), 'wb') as f:
            f.write(wav)
        ff = ['ffmpeg', '-v', 'error', '-y', '-i', '{in}']
        tag = ['-metadata', 'comment=' + BIG_TAG]
        dsd = [random_dsd(int(DSD64 / 8 * 0.3), seed) for seed in (1, 2)]
        return [
            ('wav', wav, dict(format='p', **ANY), ['-W']),
            ('aiff', aiff_bytes(struct.pack('>%dh' % len(src), *src), len(pcm)), dict(format='p', **ANY), ['-W']),
            ('flac', self.encode('a.flac', ['flac', '-s', '-T', 'COMMENT=' + BIG_TAG, '-o', '{out}', '{in}']),
             dict(format='f', **ANY), []),
            ('ogg flac', self.encode('a.oga', ['flac', '-s', '--ogg', '-T', 'COMMENT=' + BIG_TAG, '-o', '{out}',
                                               '{in}']),
             dict(format='f', size='o', rate='?', channels='?', endian='?'), []),
            ('mp3 mad', self.encode('a.mp3', ['lame', '--quiet', '--tc', BIG_TAG[:200], '{in}', '{out}']),
             dict(format='m', **ANY), []),
            ('mp3 mpg123', self.encode('b.mp3', ['lame', '--quiet', '{in}', '{out}']),
             dict(format='m', **ANY), ['-e', 'mad']),
            ('aac adts', self.encode('a.aac', ff + ['-c:a', 'aac', '-f', 'adts', '{out}']),
             dict(format='a', size='2', rate='?', channels='?', endian='?'), []),
            ('aac mp4', self.encode('a.m4a', ff + tag + ['-c:a', 'aac', '-movflags', '+faststart', '{out}']),
             dict(format='a', size='0', rate='?', channels='?', endian='?'), []),
            ('vorbis', self.encode('a.ogg', ['oggenc', '-Q', '-c', 'COMMENT=' + BIG_TAG, '-o', '{out}', '{in}']),
             dict(format='o', **ANY), []),
            ('opus', self.encode('a.opus', ['opusenc', '--quiet', '--comment', 'COMMENT=' + BIG_TAG, '{in}',
                                            '{out}']),
             dict(format='u', **ANY), []),
            ('alac', self.encode('a.m4a', ff + tag + ['-c:a', 'alac', '-movflags', '+faststart', '{out}']),
             dict(format='l', **ANY), []),
            ('wma', self.encode('a.wma', ff + tag + ['-c:a', 'wmav2', '-b:a', '128k', '{out}']),
             dict(format='w', size='0', rate='\x01', channels='?', endian='?'), []),
            ('dsf', make_dsf(dsd, DSD64), dict(format='d', **ANY), []),
            ('dsdiff', make_dsdiff(dsd), dict(format='d', **ANY), []),
        ]

    def play(self, data, fields, args, schedule):
        """The non-silent frames the player wrote, its log, and the `strm t` queries left unanswered."""
        files = {'/t': data}
        with Session(files, args=list(args) + ['-d', 'decode=info'], speed=SPEED,
                     http_knobs={'schedule': schedule}) as s:
            # Nothing plays before the track is decoded (or 5 s of it), so a
            # stall never runs the output dry.
            s.start_track('/t', threshold=1, output_threshold=50, **fields)
            unanswered = []
            stamp = 0x51000000
            deadline = time.monotonic() + 40
            while 'STMd' not in s.server.events() and time.monotonic() < deadline:
                stamp += 1
                s.server.send_strm('t', interval=struct.pack('>I', stamp))
                try:
                    s.server.wait_message(code='STAT', event='STMt', timeout=2,
                                          pred=lambda m, st=struct.pack('>I', stamp): m.fields.get('server_timestamp') == st)
                except TimeoutError:
                    unanswered.append(stamp)
                time.sleep(0.25)
            ended = 'STMd' in s.server.events()
            if ended:
                s.wait_event('STMu', 30)
                out = s.finish(extra_frames=4096)
            else:
                out = []
        # Read after the player has stopped: sanitizer reports come at the exit.
        log = s.player.log()
        return ended, [f for f in out if f != (0, 0)], log, unanswered

    def test_same_frames_for_every_arrival_pattern(self):
        runs = [(name, data, fields, args, pname, pattern)
                for name, data, fields, args in self.cases() for pname, pattern in PATTERNS]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda r: self.play(r[1], r[2], r[3], r[5]), runs))
        reference = {}
        for (name, _, _, _, pname, _), (ended, frames, log, unanswered) in zip(runs, results):
            with self.subTest(codec=name, pattern=pname):
                self.assertTrue(ended, 'no STMd; log:\n' + log[-3000:])
                self.assertEqual(unanswered, [], 'strm t unanswered')
                self.assertNotIn('open_callbacks error', log)
                for mark in SANITIZER_MARKS:
                    self.assertNotIn(mark, log)
                if name not in reference:
                    # The first pattern, all at once, is the reference.
                    self.assertGreater(len(frames), 0.25 * RATE * SECONDS, 'too little audio')
                    reference[name] = frames
                    continue
                assert_frames(self, frames, reference[name])


if __name__ == '__main__':
    unittest.main()
