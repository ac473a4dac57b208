"""SIGTERM while playing, while a connect hangs and while discovering: the
player leaves through its shutdown sequence with status 0 within about a
second (in the sanitizer build that also means no leak was found)."""
# ctest-labels: faults;threaded
# ctest-timeout: 120
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from ctl_e2e import RATE, Session, make_track, need_binary, pcm16
from faults_common import FaultCase, StuckListener, probe_strm_t, terminate, wait_until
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


class DaemonSignals(FaultCase):
    """The signals a daemon gets besides a stop do not end the player by their default action."""

    def setUp(self):
        need_binary(self)

    def test_hup_usr1_usr2_alrm_leave_it_playing(self):
        s = Session(FILES, speed=1.0)
        self.addCleanup(s.close)
        s.start_track('/t.pcm')
        s.wait_event('STMs', 10)
        for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
            with self.subTest(sig.name):
                s.player.proc.send_signal(sig)
                time.sleep(0.2)
                self.assertIsNone(s.player.proc.poll(), '%s ended the player' % sig.name)
                self.assertIsNotNone(probe_strm_t(s.server, 3, 0.05, 2.0, first=sig.value * 16))
        s.wait_event('STMu', 15)
        self.assertTrue(any(f != (0, 0) for f in s.finish()))
        took, code = terminate(s.player.proc)
        self.assertEqual(code, 0, s.player.log()[-3000:])
        self.assertLess(took, BOUND)

    def test_quit_stops_as_term_does(self):
        s = Session(FILES, speed=1.0)
        self.addCleanup(s.close)
        s.start_track('/t.pcm')
        s.wait_event('STMs', 10)
        took, code = terminate(s.player.proc, signal.SIGQUIT)
        self.assertEqual(code, 0, s.player.log()[-3000:])
        self.assertLess(took, BOUND)
        clean_log(self, s.player.log())

    def test_hup_reopens_a_rotated_log_file(self):
        d = tempfile.mkdtemp(prefix='quorvel-hup-')
        self.addCleanup(subprocess.run, ['rm', '-rf', d])
        path = os.path.join(d, 'player.log')
        server = PlexoServer()
        self.addCleanup(server.close)
        p = Player(server.port, ['-o', '-', '-f', path, '-d', 'plexo=debug'], stdout_path=os.devnull)
        self.addCleanup(p.stop)
        server.wait_helo(10)
        self.assertTrue(wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 5))
        os.rename(path, path + '.1')  # as a log rotation does
        p.proc.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        server.send_strm('t', interval=b'\x51\x00\x00\x01')
        server.wait_message(code='STAT', event='STMt', timeout=5)

        def fresh():
            try:
                with open(path, errors='replace') as f:
                    return 'strm command t' in f.read()
            except OSError:
                return False

        self.assertTrue(wait_until(fresh, 5), 'nothing logged to the reopened file')
        with open(path + '.1', errors='replace') as f:
            self.assertNotIn('strm command t', f.read())
        self.assertEqual(p.stop(), 0)


if __name__ == '__main__':
    unittest.main()
