"""What the player is started with: standard output that cannot be written
ends it with an error; standard descriptors closed at start are never taken
by a socket or an event; a FIFO named as the log or name file never blocks
the start; an IPv6 loopback server address connects."""
# ctest-labels: faults
# ctest-timeout: 120
import os
import subprocess
import tempfile
import unittest

from faults_common import FaultCase, terminate, wait_until
from ctl_e2e import need_binary
from plexo_server import LOOPBACK, PlexoServer


class Started:
    """The player with the descriptors the case gives it; its log in a file unless stderr is closed."""

    def __init__(self, case, port, args, stdout, close_fds=(), server=None):
        self.dir = tempfile.mkdtemp(prefix='quorvel-start-')
        case.addCleanup(lambda: subprocess.run(['rm', '-rf', self.dir]))
        self.err_path = os.path.join(self.dir, 'stderr')
        err = open(self.err_path, 'wb')

        def close_them():
            for fd in close_fds:
                os.close(fd)

        self.proc = subprocess.Popen([os.environ['QUORVEL_BIN'], '-s', server or '%s:%d' % (LOOPBACK, port)] + args,
                                     stdout=stdout, stderr=err, stdin=subprocess.DEVNULL,
                                     preexec_fn=close_them if close_fds else None)
        err.close()
        case.addCleanup(self.kill)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)

    def log(self):
        with open(self.err_path, errors='replace') as f:
            return f.read()

    def terminate(self):
        took, code = terminate(self.proc)
        return code, took


class StartupFaults(FaultCase):
    def setUp(self):
        need_binary(self)
        self.server = PlexoServer()
        self.addCleanup(self.server.close)

    def test_standard_output_that_cannot_be_written_ends_the_player(self):
        # An idle player writes silence at once: the first write fails.
        full = open('/dev/full', 'wb')
        self.addCleanup(full.close)
        cases = [('closed', subprocess.DEVNULL, (1,)), ('/dev/full', full, ())]
        for name, stdout, close_fds in cases:
            with self.subTest(name):
                p = Started(self, self.server.port, ['-o', '-'], stdout, close_fds)
                try:
                    code = p.proc.wait(5)
                except subprocess.TimeoutExpired:
                    code = None
                self.assertIsNotNone(code, 'still running with standard output %s: %s' % (name, p.log()[-2000:]))
                self.assertNotEqual(code, 0)
                self.assertIn('writing to standard output failed', p.log())

    def test_closed_descriptors_are_held_by_dev_null(self):
        p = Started(self, self.server.port, ['-o', '-', '-d', 'all=info'], subprocess.DEVNULL, (0, 2))
        self.assertTrue(self.server.accept(10), 'player did not connect')
        self.server.wait_helo(10)
        for fd in (0, 2):
            self.assertEqual(os.readlink('/proc/%d/fd/%d' % (p.proc.pid, fd)), '/dev/null', 'descriptor %d' % fd)
        # Log lines went nowhere, not into the control connection: it still carries only messages.
        self.server.send_strm('t', interval=b'\x01\x02\x03\x04')
        m = self.server.wait_message(code='STAT', event='STMt', timeout=5)
        self.assertEqual(m.fields['server_timestamp'], b'\x01\x02\x03\x04')
        self.assertEqual(p.terminate()[0], 0)

    def test_a_fifo_as_log_or_name_file_never_blocks_the_start(self):
        fifo_dir = tempfile.mkdtemp(prefix='quorvel-fifo-')
        self.addCleanup(lambda: subprocess.run(['rm', '-rf', fifo_dir]))
        fifo = os.path.join(fifo_dir, 'fifo')
        os.mkfifo(fifo)
        cases = [('-f', 'error opening logfile %s' % fifo), ('-N', 'name file %s is not a regular file' % fifo)]
        for option, said in cases:
            with self.subTest(option):
                before = self.server.connections
                p = Started(self, self.server.port, ['-o', '-', option, fifo], subprocess.DEVNULL)
                self.assertTrue(wait_until(lambda: self.server.connections > before, 5),
                                'no connection with %s FIFO: %s' % (option, p.log()[-2000:]))
                self.assertTrue(wait_until(lambda: said in p.log(), 5), p.log()[-2000:])
                code, took = p.terminate()
                self.assertEqual(code, 0)
                self.assertLess(took, 2.0)

    def test_ipv6_loopback_server_addresses_connect(self):
        # The player speaks IPv4: IPv6 literals naming an IPv4 host (always loopback here) are that host.
        for text in ('[::1]:%d', '[::ffff:127.0.0.1]:%d'):
            server = text % self.server.port
            with self.subTest(server):
                before = self.server.connections
                p = Started(self, self.server.port, ['-o', '-'], subprocess.DEVNULL, server=server)
                self.assertTrue(wait_until(lambda: self.server.connections > before, 5),
                                'no connection with -s %s: %s' % (server, p.log()[-2000:]))
                self.assertEqual(p.terminate()[0], 0)


if __name__ == '__main__':
    unittest.main()
