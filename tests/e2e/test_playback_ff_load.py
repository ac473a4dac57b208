# A player whose FFmpeg cannot be loaded (a stand-in libavformat is found
# first through LD_LIBRARY_PATH) ends a WMA stream as failed, says why in
# one line, keeps running and plays the next PCM stream.
import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from ctl_e2e import Session, left_justified, make_track, need_binary, pcm16

# name: (C source of the stand-in, what the error line must say)
STAND_INS = {
    'older major version': ('unsigned avformat_version(void) { return (%(old)du << 16) | (1u << 8) | 100u; }\n',
                            'version %(old)d.1.100, built for major version %(major)d'),
    'functions missing': ('unsigned avformat_version(void) { return %(major)du << 16; }\n',
                          'undefined symbol: av_find_input_format'),
}


def avformat_major():
    try:
        out = subprocess.run(['pkg-config', '--modversion', 'libavformat'], capture_output=True, text=True,
                             timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return int(out.stdout.split('.')[0]) if out.returncode == 0 else None


def strip_leading_silence(frames):
    i = 0
    while i < len(frames) and frames[i] == (0, 0):
        i += 1
    return frames[i:]


@unittest.skipUnless(shutil.which('ffmpeg') and shutil.which('cc'), 'ffmpeg or cc missing')
class FfLoadFailure(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.major = avformat_major()
        if self.major is None:
            self.skipTest('pkg-config does not know libavformat')
        self.tmp = tempfile.mkdtemp(prefix='quorvel-ffload-')
        wma = os.path.join(self.tmp, 't.wma')
        subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=f=440:d=1',
                        '-ac', '2', '-c:a', 'wmav2', '-b:a', '128k', wma], check=True, timeout=60)
        with open(wma, 'rb') as f:
            self.wma = f.read()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def stand_in(self, name, source):
        d = os.path.join(self.tmp, name.replace(' ', '-'))
        os.makedirs(d)
        src = os.path.join(d, 'stand_in.c')
        with open(src, 'w') as f:
            f.write(source)
        lib = os.path.join(d, 'libavformat.so.%d' % self.major)
        subprocess.run(['cc', '-shared', '-fPIC', '-o', lib, src], check=True, timeout=60)
        return d

    def test_wma_fails_with_one_error_line_and_pcm_plays_next(self):
        track = make_track(15000, seed=11)
        files = {'/t.wma': self.wma, '/p.pcm': pcm16(track)}
        values = {'major': self.major, 'old': self.major - 1}
        for name, (source, why) in STAND_INS.items():
            with self.subTest(name):
                libdir = self.stand_in(name, source % values)
                with mock.patch.dict(os.environ, {'LD_LIBRARY_PATH': libdir}):
                    s = Session(files, speed=20)
                with s:
                    s.start_track('/t.wma', format='w', size='0', rate='\x01', channels='?')
                    s.wait_event('STMn', 20)
                    self.assertNotIn('STMd', s.server.events())
                    s.start_track('/p.pcm', output_threshold=50)
                    s.wait_event('STMd', 20)
                    s.wait_event('STMu', 30)
                    heard = strip_leading_silence(s.finish(extra_frames=4096))
                    self.assertIsNone(s.player.proc.poll(), 'the player has stopped')
                    log = s.player.log()
                want = left_justified(track)
                self.assertTrue(heard[:len(want)] == want, 'the PCM stream after the failure differs')
                lines = [l for l in log.splitlines() if "can't load ffmpeg library" in l]
                self.assertEqual(len(lines), 1, log)
                self.assertIn("can't load ffmpeg library libavformat.so.%d: " % self.major, lines[0])
                self.assertIn(why % values, lines[0])


if __name__ == '__main__':
    unittest.main()
