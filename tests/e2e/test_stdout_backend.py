# ctest-timeout: 90
"""The standard-output backend of the real binary: silence in the -a format
while idle, and a prompt exit on SIGTERM even when nobody reads the pipe."""
import os
import re
import select
import time
import unittest

from plexo_server import Player, PlexoServer, stop_signal

FRAMES_PER_PASS = 2048


def read_for(stream, seconds, limit):
    """Reads what the player writes for `seconds` or until `limit` bytes."""
    data = bytearray()
    fd = stream.fileno()
    deadline = time.monotonic() + seconds
    while len(data) < limit and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
    return bytes(data)


class StdoutBackend(unittest.TestCase):
    def setUp(self):
        self.server = PlexoServer()
        # A cleanup, not tearDown: that would close the port before the players' cleanups stop them.
        self.addCleanup(self.server.close)

    def start(self, extra):
        player = Player(self.server.port, ['-o', '-', '-d', 'output=sdebug'] + extra, stdout_path='pipe')
        self.addCleanup(player.stop)
        self.assertTrue(self.server.accept(timeout=10), player.log())
        helo = self.server.wait_helo(timeout=10)
        return player, helo

    def test_idle_silence_in_each_format(self):
        # Every idle pass writes one silence chunk of 2048 frames, so the bytes
        # read against the passes logged tell the frame size.
        cases = [([], 8), (['-a', '32'], 8), (['-a', '20'], 8), (['-a', '24'], 6), (['-a', '16'], 4)]
        for extra, frame_bytes in cases:
            with self.subTest(args=extra):
                player, _ = self.start(extra)
                data = read_for(player.proc.stdout, 3, 40 * FRAMES_PER_PASS * 8)
                player.proc.send_signal(stop_signal())
                data += read_for(player.proc.stdout, 10, 1 << 30)  # the rest, up to the end of the pipe
                self.assertEqual(player.stop(), 0)
                self.assertGreater(len(data), 8 * FRAMES_PER_PASS * 8, 'too little output')
                self.assertEqual(data.count(0), len(data), 'idle output is not silence')
                passes = len(re.findall(r'wrote 2048 frames', player.log()))
                # The bytes read come from the passes before the last one, and at most all of it.
                fits = [n for n in (4, 6, 8)
                        if (passes - 1) * FRAMES_PER_PASS * n <= len(data) <= passes * FRAMES_PER_PASS * n]
                self.assertEqual(fits, [frame_bytes], 'read %d bytes over %d passes' % (len(data), passes))
                self.assertEqual(len(data) % frame_bytes, 0)

    def test_no_rates_reports_44100(self):
        player, helo = self.start([])
        self.assertIn('MaxSampleRate=44100', helo['caps'])
        self.assertIn('supported rates: 44100 \n', player.log())

    def test_sigterm_with_stalled_reader(self):
        player, _ = self.start([])
        read_for(player.proc.stdout, 0.5, 65536)
        # Stop reading; the writer blocks once the pipe is full.
        time.sleep(1.0)
        began = time.monotonic()
        player.proc.send_signal(stop_signal())
        try:
            code = player.proc.wait(5)
        except Exception:
            code = None
        self.assertEqual(code, 0, 'did not end by itself after SIGTERM: ' + player.log()[-2000:])
        self.assertLess(time.monotonic() - began, 5)


if __name__ == '__main__':
    unittest.main()
