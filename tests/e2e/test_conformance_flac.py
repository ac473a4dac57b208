"""The public FLAC decoder test set through the whole player: every mono or
stereo file of the bit-exact subset to its STREAMINFO MD5, the first two
channels of the multichannel files as the reference decoder gives them, and
the changing and faulty files to a clean end."""
# ctest-labels: slow
# ctest-timeout: 240
import hashlib
import os
import shutil
import subprocess
import unittest

from ctl_e2e import need_binary
from test_conformance_common import HeldSession, Track, pcm_at_depth, read_tsv, testdata

FLAC = dict(format='f', size='?', rate='?', channels='?', endian='?')
ZERO_MD5 = '0' * 32


def first_two_channels(path, channels, bits):
    """`flac -d` of the file, reduced to its first two channels."""
    raw = subprocess.run(['flac', '-s', '-d', '-c', '--force-raw-format', '--endian=little', '--sign=signed', path],
                         check=True, capture_output=True).stdout
    nbytes = (bits + 7) // 8
    stride = channels * nbytes
    frames = len(raw) // stride
    out = bytearray(frames * 2 * nbytes)
    for k in range(2 * nbytes):
        out[k::2 * nbytes] = raw[k::stride][:frames]
    return bytes(out)


class FlacTestSet(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.dir = testdata('flac-test-files')
        self.rows = read_tsv(os.path.join(self.dir, 'STREAMINFO.tsv'))

    def track(self, row):
        total = int(row.get('total_samples') or 0)
        est = total or 2 * os.path.getsize(os.path.join(self.dir, row['file']))
        return Track(os.path.join(self.dir, row['file']), local=True, est_frames=est, **FLAC)

    def test_bit_exact_subset(self):
        if not shutil.which('flac'):
            self.skipTest('flac is not installed')
        rows = [r for r in self.rows
                if not r['file'].startswith('faulty/') and r.get('streaminfo_md5') not in (None, '', ZERO_MD5)]
        with HeldSession(args=['-r', '192000']) as s:
            played = s.play_all([self.track(r) for r in rows])
        stereo = multi = 0
        for row, p in zip(rows, played):
            channels, bits = int(row['channels']), int(row['bits'])
            with self.subTest(row['file']):
                self.assertEqual(p.event, 'STMd')
                samples = p.samples()
                if channels <= 2:
                    if channels == 1:
                        self.assertTrue(samples[0::2] == samples[1::2], 'mono must play alike on both sides')
                    pcm = pcm_at_depth(samples, channels, bits)
                    self.assertIsNotNone(pcm, 'bits below the stream width are set')
                    self.assertEqual(hashlib.md5(pcm).hexdigest(), row['streaminfo_md5'])
                    stereo += 1
                else:
                    ref = first_two_channels(os.path.join(self.dir, row['file']), channels, bits)
                    self.assertTrue(pcm_at_depth(samples, 2, bits) == ref, 'first two channels differ from flac -d')
                    multi += 1
        self.assertEqual((stereo, multi), (50, 6))

    def test_changing_and_faulty_files_end_cleanly(self):
        rows = [r for r in self.rows
                if r['file'].startswith('faulty/') or r.get('streaminfo_md5') in (None, '', ZERO_MD5)]
        self.assertGreaterEqual(len(rows), 17)
        with HeldSession(args=['-r', '192000']) as s:
            played = s.play_all([self.track(r) for r in rows])
            # The player goes on: every file's marker after it came out, and it still runs.
            self.assertTrue(s.alive())
            log = s.player.log()
        self.assertNotIn('AddressSanitizer', log)
        for row, p in zip(rows, played):
            with self.subTest(row['file']):
                self.assertIn(p.event, ('STMd', 'STMn'))


if __name__ == '__main__':
    unittest.main()
