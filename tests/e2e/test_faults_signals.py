"""SIGTERM while playing, while a connect hangs and while discovering: the
player leaves through its shutdown sequence with status 0 within about a
second (in the sanitizer build that also means no leak was found)."""
# ctest-labels: faults;threaded
# ctest-timeout: 120
import os
import socket
import subprocess
import tempfile
import time
import unittest

from ctl_e2e import RATE, Session, make_track, need_binary, pcm16
from faults_common import FaultCase, StuckListener, terminate, wait_until
from plexo_server import Player, PlexoServer

TRACK = make_track(RATE * 3, seed=7)
FILES = {'/t.pcm': pcm16(TRACK)}
SANITIZER_MARKS = ('ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'runtime error:', 'WARNING: ThreadSanitizer')
BOUND = 2.0  # seconds from SIGTERM to exit


def clean_log(case, log):
    for mark in SANITIZER_MARKS:
        case.assertNotIn(mark, log, log[-3000:])


class Sigterm(FaultCase):
    def setUp(self):
        need_binary(self)

    def assert_quick_clean_exit(self, player):
        took, code = terminate(player.proc)
        self.assertEqual(code, 0, player.log()[-3000:])
        self.assertLess(took, BOUND)
        clean_log(self, player.log())

    def test_during_playback(self):
        s = Session(FILES, speed=1.0)
        self.addCleanup(s.close)
        s.start_track('/t.pcm')
        s.wait_event('STMs', 10)
        time.sleep(0.5)
        self.assert_quick_clean_exit(s.player)

    def test_during_resampled_playback(self):
        # The resampler of the track being decoded is freed on the way out
        # (the sanitizer build's leak check turns a leak into a failed exit).
        # A small output buffer keeps the decoder busy with the track.
        s = Session(FILES, args=['-r', '48000-48000', '-R', '-b', '500:200'], speed=1.0)
        self.addCleanup(s.close)
        s.start_track('/t.pcm')
        s.wait_event('STMs', 10)
        time.sleep(0.5)
        self.assert_quick_clean_exit(s.player)

    def test_during_a_stream_connect(self):
        stuck = StuckListener()
        self.addCleanup(stuck.close)
        s = Session(FILES, args=['-d', 'stream=info'])
        self.addCleanup(s.close)
        s.server.send_strm('s', server_port=stuck.port, server_ip='127.0.0.1',
                           request=b'GET / HTTP/1.0\r\n\r\n')
        self.assertTrue(s.player.wait_log('connecting to 127.0.0.1:%d' % stuck.port, 5), s.player.log())
        time.sleep(0.7)
        self.assert_quick_clean_exit(s.player)

    def test_during_the_control_connect(self):
        stuck = StuckListener()
        self.addCleanup(stuck.close)
        p = Player(stuck.port, ['-o', '-', '-d', 'plexo=info'], stdout_path=os.devnull)
        self.addCleanup(p.stop)
        self.assertTrue(p.wait_log('connecting to 127.0.0.1:%d' % stuck.port, 5), p.log())
        time.sleep(0.7)
        took, code = terminate(p.proc)
        self.assertEqual(code, 0, p.log()[-3000:])
        self.assertLess(took, BOUND)
        self.assertNotIn('connected\n', p.log())
        clean_log(self, p.log())

    def test_during_discovery(self):
        ns = 'qvsig%d' % (os.getpid() % 100000)
        r = subprocess.run(['ip', 'netns', 'add', ns], capture_output=True, text=True, timeout=10)
        if r.returncode != 0:
            self.skipTest('network namespaces not permitted here: %s' % r.stderr.strip())
        self.addCleanup(subprocess.run, ['ip', 'netns', 'del', ns], capture_output=True, timeout=10)
        # Only loopback inside: the broadcast has nowhere to go but a route on lo.
        for step in (['link', 'set', 'lo', 'up'], ['route', 'add', '255.255.255.255/32', 'dev', 'lo']):
            r = subprocess.run(['ip', '-n', ns] + step, capture_output=True, text=True, timeout=10)
            if r.returncode != 0:
                self.skipTest('cannot set up the namespace: %s' % r.stderr.strip())
        err = tempfile.NamedTemporaryFile(prefix='quorvel-disc-', delete=False)
        self.addCleanup(os.unlink, err.name)
        # ip netns exec replaces itself with the player: the signal reaches it.
        proc = subprocess.Popen(['ip', 'netns', 'exec', ns, os.environ['QUORVEL_BIN'], '-o', '-', '-d', 'plexo=info'],
                                stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait(5)))

        def log():
            with open(err.name, errors='replace') as f:
                return f.read()

        self.assertTrue(wait_until(lambda: 'sending discovery' in log(), 5), log())
        time.sleep(0.7)
        took, code = terminate(proc)
        self.assertEqual(code, 0, log()[-3000:])
        self.assertLess(took, BOUND)
        clean_log(self, log())


if __name__ == '__main__':
    unittest.main()
