"""Exit codes and texts of the command line, and the log file."""
import os
import subprocess
import tempfile
import unittest

from plexo_server import PlexoServer, Player

BIN = os.environ.get('QUORVEL_BIN', '')


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Every run names a loopback server, even those expected to stop early.
        cls.server = PlexoServer()
        cls.s = ['-s', '127.0.0.1:%d' % cls.server.port]

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def run_bin(self, *args):
        return subprocess.run([BIN] + self.s + list(args), capture_output=True, timeout=20, text=True)

    def test_help_and_licence_exit_0(self):
        r = self.run_bin('-?')
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.split('\n')
        self.assertTrue(lines[0].startswith('Quorvel v') and lines[0].endswith('See -t for license terms'))
        self.assertEqual(lines[1], 'Usage: %s [options]' % BIN)
        self.assertIn('  -l \t\t\tList output devices', lines)
        self.assertTrue(r.stdout.endswith('\nBuild options: LINUX PORTAUDIO RESAMPLE FFMPEG OPUS DSD SSL LINKALL\n\n'))
        self.assertEqual(r.stderr, '')
        r = self.run_bin('-t')
        self.assertEqual(r.returncode, 0)
        self.assertIn('GNU General Public License', r.stdout)
        self.assertIn('version 3', r.stdout)

    def test_errors_exit_1_with_usage(self):
        cases = [
            (['-x'], '\nOption error: -x\n\n'),
            (['-o'], '\nOption error: -o\n\n'),              # argument missing at the end
            (['stray'], '\nError: command line argument error\n\n'),
            (['-d', 'plexo'], '\nDebug settings error: -d plexo\n\n'),
            (['-n', 'a', '-N', os.devnull, '-o', '-'], '-n and -N option should not be used at same time\n'),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, 1)
                # The -n/-N refusal comes after start-up logging, followed by a hint.
                self.assertTrue(err in r.stderr if args[0] == '-n' else r.stderr.startswith(err), r.stderr)
                self.assertEqual('Usage: ' in r.stdout, args[0] != '-n')
        self.assertEqual(self.server.connections, 0)  # none of these got as far as connecting

    def test_log_file_gets_command_line_and_lines(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'q.log')
            with PlexoServer() as srv:
                p = Player(srv.port, ['-f', path, '-d', 'plexo=info'])
                try:
                    srv.wait_helo(10)
                finally:
                    self.assertEqual(p.stop(), 0)
                with open(path) as f:
                    text = f.read()
            self.assertTrue(text.startswith('\n%s -s 127.0.0.1:%d -o - -f %s -d plexo=info \n' % (BIN, srv.port, path)),
                            text[:300])
            self.assertIn('] plexo:', text)
            self.assertIn(' connected\n', text)
            self.assertNotIn('connected', p.log())

    def test_unopenable_log_file_falls_back_to_stderr(self):
        with PlexoServer() as srv:
            p = Player(srv.port, ['-f', '/nonexistent-dir/q.log', '-d', 'plexo=info'])
            try:
                srv.wait_helo(10)
                self.assertTrue(p.wait_log('connected', 5))
            finally:
                self.assertEqual(p.stop(), 0)
        self.assertTrue(p.log().startswith('error opening logfile /nonexistent-dir/q.log: No such file or directory\n'),
                        p.log()[:200])


if __name__ == '__main__':
    unittest.main()
