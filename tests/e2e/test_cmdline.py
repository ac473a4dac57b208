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

    def test_help_and_version_exit_0(self):
        usage = self.run_bin('-?').stdout
        for args in (['-h'], ['--help'], ['-o', '-', '--help', '-x']):
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, usage, ''))
        r = self.run_bin('--version')
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r'^Quorvel v\d+\.\d+\.\d+\n$')
        self.assertEqual(r.stderr, '')
        # No term the usage leaves unexplained.
        for word in ('Vantor', '-R -u'):
            self.assertNotIn(word, usage)
        self.assertIn('sdebug (', usage)

    def test_errors_exit_1_with_the_error_and_one_hint(self):
        cases = [
            # The program as it was started (under Wine, its Windows path) names the option list.
            (['-x'], 'Option error: -x: no such option', ' -h lists the options'),
            (['-o'], 'Option error: -o: needs a value', 'try: -o <output device>'),  # argument missing at the end
            (['stray'], 'Error: command line argument error: "stray" follows no option', 'try: every value'),
            (['-d', 'plexo'], 'Debug settings error: -d plexo: needs a log and a level', 'try: -d <log>=<level>'),
            (['-b', 'abc'], 'Option error: -b abc: the stream size "abc" is not a number of KB', 'try: -b <stream KB>'),
            (['-n', 'a', '-N', os.devnull, '-o', '-'], '-n and -N option should not be used at same time',
             'try: -N <file> alone'),
        ]
        for args, err, hint in cases:
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, 1)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 2, r.stderr)
                self.assertEqual(lines[0], err)
                self.assertTrue(lines[1].startswith('try: ') and hint in lines[1], r.stderr)
                self.assertEqual(r.stdout, '')  # no usage
        self.assertEqual(self.server.connections, 0)  # none of these got as far as connecting

    def test_values_not_taken_warn_once_and_keep_their_effect(self):
        # (arguments, what the warning says it becomes, a check on the hello the player then sends)
        def only_flac(helo):
            codecs = helo['caps'].split(',')
            self.assertIn('flc', codecs)
            self.assertNotIn('pcm', codecs)

        cases = [
            (['-a', 'abc'], 'taken as 32-bit samples', None),
            (['-b', '512k:y'], 'taken as stream buffer 512 KB, output buffer computed at start-up', None),
            (['-c', 'flac,foo'], 'taken as the codecs flac', only_flac),
            (['-e', 'foo'], 'taken as excluding none', lambda h: self.assertIn('pcm', h['caps'].split(','))),
            (['-R', 'bogus'], 'taken as recipe "s" ("bogu" means nothing)', None),
            (['-R', 'v:zz:abc'], 'taken as flags 0x0, attenuation 0 dB', None),
            (['-r', 'abc'], "taken as no rates (the device's own are used)", None),
            (['-Z', 'abc'], "taken as 0: the device's highest rate is reported", None),
            (['-C', 'abc'], 'taken as 0: the device stays open while idle', None),
            (['-D', '0:u64'], 'taken as dop with a switch delay of 0 ms', None),
            (['-m', 'ab:zz'], 'taken as ab:00:', lambda h: self.assertEqual(h['mac'][:2], b'\xab\x00')),
        ]
        for args, becomes, check in cases:
            with self.subTest(args=args), PlexoServer() as srv:
                p = Player(srv.port, args)
                try:
                    helo = srv.wait_helo(10)
                finally:
                    self.assertEqual(p.stop(), 0)
                warnings = [l for l in p.log().splitlines() if l.startswith('warning:')]
                self.assertEqual(len(warnings), 1, p.log())
                # Names the option and value, what they become, and what the option takes.
                self.assertTrue(warnings[0].startswith('warning: -%s %s: %s' % (args[0][1], args[1], becomes)),
                                warnings[0])
                self.assertIn('; -%s takes ' % args[0][1], warnings[0])
                if check:
                    check(helo)
        # Values the options take say nothing.
        with PlexoServer() as srv:
            p = Player(srv.port, ['-a', '24', '-b', '512:1024', '-c', 'flac,pcm', '-R', 'vLs:0:1', '-r',
                                  '44100-96000', '-Z', '96000', '-C', '5', '-D', '0:u32be', '-m', 'ab:cd', '-d',
                                  'output=info'])
            try:
                srv.wait_helo(10)
            finally:
                self.assertEqual(p.stop(), 0)
            self.assertNotIn('warning:', p.log())

    def test_values_that_cannot_work_end_start_up_with_a_hint(self):
        every = 'flac,pcm,mp3,ogg,aac,wma,alac,ops,dsd'
        cases = [
            (['-s', '127.0.0.1:99999'], 'Option error: -s 127.0.0.1:99999: the port is not a number from 1 to 65535'),
            (['-s', '127.0.0.1:abc'], 'Option error: -s 127.0.0.1:abc: the port is not'),
            (['-s', '127.0.0.1:0'], 'Option error: -s 127.0.0.1:0: the port is not'),
            (['-s', '127.0.0.1:'], 'Option error: -s 127.0.0.1:: the port is not'),
            (['-b', 'x:y'], 'Option error: -b x:y: the stream size "x" is not a number of KB'),
            (['-b', '0'], 'Option error: -b 0: a stream buffer of 0 KB holds no stream'),
            (['-c', 'foo'], 'Option error: -c foo: leaves no codec'),
            (['-c', 'flac', '-e', 'flac'], 'Option error: -c flac -e flac: leaves no codec'),
            (['-e', every], 'Option error: -e %s: leaves no codec' % every),
            (['-d', 'all=verbose'], 'Debug settings error: -d all=verbose: no level named verbose'),
            (['-d', 'nosuch=info'], 'Debug settings error: -d nosuch=info: no log named nosuch'),
            (['-x'], 'Option error: -x'),
            (['-o'], 'Option error: -o'),
            (['stray'], 'Error: command line argument error'),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                r = self.run_bin('-o', '-', *args)
                self.assertEqual(r.returncode, 1)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 2, r.stderr)
                self.assertTrue(lines[0].startswith(error), r.stderr)
                self.assertTrue(lines[1].startswith('try: '), r.stderr)
                self.assertEqual(r.stdout, '')
        self.assertEqual(self.server.connections, 0)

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
