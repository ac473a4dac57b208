"""What a user installs and reads: the manual page, the service unit, the
Debian package, the hints after start-up failures, and the test server tool
driving the real player."""
# ctest-timeout: 240
# ctest-processors: 2
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import struct
import wave

from ctl_e2e import PacedReader, audio_runs, closed_port, left_justified, make_track, pcm16
from plexo_server import PlexoServer, Player

BIN = os.environ.get('QUORVEL_BIN', '')
TOOLS = os.environ.get('QUORVEL_TOOLS', '')
ROOT = os.path.dirname(TOOLS) if TOOLS else ''
MANPAGE = os.path.join(ROOT, 'docs', 'quorvel.1')
UNIT = os.path.join(ROOT, 'packaging', 'quorvel.service')
TESTSERVER = os.path.join(TOOLS, 'quorvel-testserver')


def need(*tools):
    for t in tools:
        if not shutil.which(t):
            raise unittest.SkipTest('%s is not installed (scripts/install-deps.sh installs it)' % t)
    if not BIN or not TOOLS:
        raise unittest.SkipTest('QUORVEL_BIN and QUORVEL_TOOLS must be set (run through ctest)')


def run(cmd, **kw):
    kw.setdefault('timeout', 60)
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def usage_options():
    """The option letters of the player's own usage text."""
    r = run([BIN, '-s', '127.0.0.1:9', '-?'])
    assert r.returncode == 0, r
    return sorted(set(re.findall(r'^  (--\w+|-\S)', r.stdout, re.M)))


class ManualPage(unittest.TestCase):
    def setUp(self):
        need('groff', 'man')

    def test_renders_without_warnings_and_documents_every_option(self):
        r = run(['groff', '-ww', '-z', '-man', MANPAGE])
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        for width in ('60', '80', '132'):  # lines that cannot be filled only warn at some widths
            with self.subTest(width=width):
                r = run(['man', '-l', MANPAGE], env=dict(os.environ, MANWIDTH=width, MANPAGER='cat', PAGER='cat'))
                self.assertEqual((r.returncode, r.stderr), (0, ''))
                if width == '80':
                    text = r.stdout
        for section in ('SYNOPSIS', 'OPTIONS', 'TROUBLESHOOTING', 'EXAMPLES', 'FILES', 'ENVIRONMENT',
                        'EXIT STATUS'):
            self.assertRegex(text, r'(?m)^%s$' % section)
        options = usage_options()
        self.assertGreater(len(options), 20, options)
        missing = [o for o in options if not re.search(r'(?m)^ {7}%s(?=\s)' % re.escape(o), text)]
        self.assertEqual(missing, [], 'options of the usage text without an entry in the manual page')
        # Every environment setting the player reads is described.
        with open(os.path.join(ROOT, 'src', 'control', 'control.h')) as f:
            settings = re.findall(r'_SETTING = "(\w+)"', f.read())
        self.assertTrue(settings, 'no settings found in control.h')
        for name in settings + ['SSL_CERT_FILE']:
            self.assertRegex(text, r'(?m)^ {7}%s\b' % name)


class ServiceUnit(unittest.TestCase):
    def test_unit_verifies(self):
        need('systemd-analyze')
        tmp = tempfile.mkdtemp(prefix='quorvel-unit-')
        self.addCleanup(shutil.rmtree, tmp, True)
        with open(UNIT) as f:
            unit = f.read()
        settings = dict(re.findall(r'(?m)^(\w+)=(.*)$', unit))
        for key, value in {'DynamicUser': 'yes', 'SupplementaryGroups': 'audio', 'NoNewPrivileges': 'yes',
                           'ProtectHome': 'yes', 'PrivateTmp': 'yes',
                           'EnvironmentFile': '-/etc/default/quorvel'}.items():
            self.assertEqual(settings.get(key), value, key)
        self.assertIn(settings.get('ProtectSystem'), ('full', 'strict'))
        # Restarted after a start-up failure, never after a wrong option, never in a tight loop,
        # and started only where there is a sound card that plays.
        self.assertEqual(settings.get('Restart'), 'on-failure')
        self.assertEqual(settings.get('RestartPreventExitStatus'), '1')
        self.assertGreaterEqual(int(settings.get('RestartSec', '0')), 10)
        self.assertLessEqual(int(settings.get('StartLimitBurst', '99')), 10)
        self.assertGreaterEqual(int(settings.get('StartLimitIntervalSec', '0')),
                                int(settings['RestartSec']) * int(settings['StartLimitBurst']))
        self.assertEqual(settings.get('ConditionPathExistsGlob'), '/dev/snd/pcmC*D*p')
        # The unit runs "quorvel" from systemd's search path; here it is the built one.
        self.assertRegex(settings['ExecStart'], r'^quorvel \$QUORVEL_OPTS$')
        unit = unit.replace('ExecStart=quorvel ', 'ExecStart=%s ' % os.path.abspath(BIN))
        path = os.path.join(tmp, 'quorvel.service')
        with open(path, 'w') as f:
            f.write(unit)
        # Documentation=man:quorvel(1) is looked up: offer the page as installed.
        os.makedirs(os.path.join(tmp, 'man', 'man1'))
        shutil.copy(MANPAGE, os.path.join(tmp, 'man', 'man1'))
        r = run(['systemd-analyze', 'verify', path], env=dict(os.environ, MANPATH=os.path.join(tmp, 'man')))
        # Settings it cannot parse are only warned about: any output is a fault.
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ''))


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need('cpack', 'dpkg-deb', 'dpkg-shlibdeps')
        config = os.path.join(os.path.dirname(os.path.abspath(BIN)), 'CPackConfig.cmake')
        if not os.path.exists(config):
            raise unittest.SkipTest('no CPackConfig.cmake next to the binary')
        cls.tmp = tempfile.mkdtemp(prefix='quorvel-deb-')
        r = run(['cpack', '-G', 'DEB', '--config', config, '-B', cls.tmp], timeout=180)
        debs = [f for f in os.listdir(cls.tmp) if f.endswith('.deb')]
        if r.returncode != 0 or len(debs) != 1:
            shutil.rmtree(cls.tmp, True)
            raise AssertionError('cpack failed:\n%s%s' % (r.stdout, r.stderr))
        cls.deb = os.path.join(cls.tmp, debs[0])
        cls.root = os.path.join(cls.tmp, 'root')
        subprocess.run(['dpkg-deb', '-x', cls.deb, cls.root], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def field(self, name):
        return run(['dpkg-deb', '-f', self.deb, name]).stdout.strip()

    def test_metadata_and_dependencies(self):
        info = run(['dpkg-deb', '-I', self.deb])
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertEqual(self.field('Package'), 'quorvel')
        depends = [d.split()[0] for d in self.field('Depends').split(', ')]
        # One runtime library package for each library the player links.
        # PortAudio is linked statically: ALSA's and JACK's libraries instead.
        for lib in ('libc6', 'libstdc++6', 'libasound2', 'libjack', 'libssl', 'libflac', 'libmad0', 'libmpg123',
                    'libvorbisfile', 'libopusfile', 'libfaad', 'libsoxr', 'init-system-helpers'):
            self.assertTrue(any(d.startswith(lib) for d in depends), '%s not in Depends: %s' % (lib, depends))
        self.assertFalse([d for d in depends if d.endswith('-dev')], depends)
        # FFmpeg only for WMA and ALAC: recommended, so the player installs and runs without it.
        recommends = [d.split()[0] for d in self.field('Recommends').split(', ')]
        for lib in ('libavformat', 'libavcodec', 'libavutil'):
            self.assertTrue(any(d.startswith(lib) for d in recommends), '%s not in Recommends: %s' % (lib, recommends))
            self.assertFalse(any(d.startswith(lib) for d in depends), '%s in Depends: %s' % (lib, depends))
        conffiles = run(['sh', '-c', 'dpkg-deb --ctrl-tarfile "$1" | tar -xO ./conffiles', 'sh', self.deb])
        # Only files under /etc: the unit goes with the package.
        self.assertEqual(conffiles.stdout.split(), ['/etc/default/quorvel'])

    def test_maintainer_scripts_enable_stop_and_disable_the_service(self):
        """Each script run with the arguments dpkg gives it, against recording stand-ins
        for the systemd helpers: what it asks of them."""
        tmp = tempfile.mkdtemp(prefix='quorvel-maint-')
        self.addCleanup(shutil.rmtree, tmp, True)
        ctrl = os.path.join(tmp, 'control')
        subprocess.run(['dpkg-deb', '-e', self.deb, ctrl], check=True, timeout=60)
        calls = os.path.join(tmp, 'calls')
        bin_dir = os.path.join(tmp, 'bin')
        os.makedirs(bin_dir)
        for tool in ('deb-systemd-helper', 'deb-systemd-invoke', 'systemctl'):
            with open(os.path.join(bin_dir, tool), 'w') as f:
                f.write('#!/bin/sh\necho "%s $*" >>"%s"\n' % (tool, calls))
            os.chmod(os.path.join(bin_dir, tool), 0o755)
        booted = os.path.isdir('/run/systemd/system')  # the scripts start and stop only on a running systemd
        unit = 'quorvel.service'
        cases = [
            ('postinst', ['configure'], ['deb-systemd-helper unmask ' + unit, 'deb-systemd-helper --quiet was-enabled '
                                         + unit, 'deb-systemd-helper enable ' + unit],
             ['deb-systemd-invoke start ' + unit]),
            ('postinst', ['configure', '0.0.9'], ['deb-systemd-helper enable ' + unit],
             ['deb-systemd-invoke restart ' + unit]),
            ('prerm', ['remove'], [], ['deb-systemd-invoke stop ' + unit]),
            ('postrm', ['remove'], ['deb-systemd-helper mask ' + unit], []),
            ('postrm', ['purge'], ['deb-systemd-helper purge ' + unit, 'deb-systemd-helper unmask ' + unit], []),
        ]
        for script, args, always, when_booted in cases:
            with self.subTest(script=script, args=args):
                path = os.path.join(ctrl, script)
                self.assertTrue(os.access(path, os.X_OK), path)
                if os.path.exists(calls):
                    os.remove(calls)
                r = run(['sh', path] + args, env=dict(os.environ, PATH=bin_dir + os.pathsep + os.environ['PATH']))
                self.assertEqual(r.returncode, 0, r.stderr)
                made = open(calls).read().splitlines() if os.path.exists(calls) else []
                want = always + (when_booted if booted else [])
                self.assertEqual([c for c in made if c in want], want, made)

    def test_lintian_finds_no_error_or_warning(self):
        need('lintian')
        r = run(['lintian', '--tag-display-limit', '0', self.deb], timeout=300)
        tags = [l for l in r.stdout.splitlines() if l[:2] in ('E:', 'W:')]
        self.assertEqual(tags, [], r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_contents(self):
        listing = run(['dpkg-deb', '-c', self.deb]).stdout
        files = {line.split()[-1]: line.split()[0] for line in listing.splitlines()}
        for path, mode in (('./usr/bin/quorvel', '-rwxr-xr-x'), ('./usr/share/man/man1/quorvel.1.gz', '-rw-r--r--'),
                           ('./usr/lib/systemd/system/quorvel.service', '-rw-r--r--'),
                           ('./etc/default/quorvel', '-rw-r--r--'),
                           ('./usr/share/doc/quorvel/copyright', '-rw-r--r--'),
                           ('./usr/share/doc/quorvel/changelog.gz', '-rw-r--r--')):
            self.assertEqual(files.get(path), mode, path)
        # The packaged manual is the source's, compressed.
        with gzip.open(os.path.join(self.root, 'usr/share/man/man1/quorvel.1.gz'), 'rb') as f, \
                open(MANPAGE, 'rb') as src:
            self.assertEqual(f.read(), src.read())
        # The packaged binary runs (stripping must not break it) and says what it is.
        r = run([os.path.join(self.root, 'usr/bin/quorvel'), '-s', '127.0.0.1:9', '-?'])
        self.assertEqual(r.returncode, 0)
        self.assertIn('Usage:', r.stdout)
        # The defaults file is read by systemd as assignments: it must also be valid shell.
        r = run(['sh', '-c', '. "$1" && printf %s "$QUORVEL_OPTS"', 'sh',
                 os.path.join(self.root, 'etc/default/quorvel')])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('-N /var/lib/quorvel/name', r.stdout)


class MakeTestSummary(unittest.TestCase):
    """The last line of `make test`, from the stage logs the Makefile keeps."""

    def summarise(self, stages, builds):
        """stages: [(name, exit status, log)]; builds: {build dir: LastTest.log text}."""
        tmp = tempfile.mkdtemp(prefix='quorvel-summary-')
        self.addCleanup(shutil.rmtree, tmp, True)
        logs = os.path.join(tmp, 'logs')
        os.makedirs(logs)
        for build, text in builds.items():
            os.makedirs(os.path.join(tmp, build, 'Testing', 'Temporary'))
            with open(os.path.join(tmp, build, 'Testing', 'Temporary', 'LastTest.log'), 'w') as f:
                f.write(text)
        with open(os.path.join(logs, 'stages'), 'w') as f:
            f.write(''.join(name + '\n' for name, _, _ in stages))
        for name, rc, log in stages:
            with open(os.path.join(logs, name + '.rc'), 'w') as f:
                f.write('%d\n' % rc)
            with open(os.path.join(logs, name + '.log'), 'w') as f:
                f.write(log)
        r = run([sys.executable, os.path.join(ROOT, 'scripts', 'test-summary'), logs], cwd=tmp)
        return r.returncode, r.stdout

    def test_one_line_with_counts_and_skips(self):
        need()
        passed = '100% tests passed, 0 tests failed out of 270\n'
        fuzz = ('target executions coverage features crashes status\n'
                'fuzz_pcm 1000 10 20 0  ok\nfuzz_flac 2000 30 40 0  ok\n')
        bench = ('| figure | this run | reference | ratio | goal | met |\n|---|---|---|---|---|---|\n'
                 '| decode PCM | 0.04 s | 0.003 s | 0.07 | >= 0.9 | NO |\n'
                 '| peak RSS | ERROR: no output |  |  |  | - |\n')
        builds = {'build/release': 'OK (skipped=9)\nOK\n', 'build/asan': 'OK (skipped=7)\n',
                  'build/tsan': 'OK\n', 'build/arm64': 'OK (skipped=2)\n'}
        cases = [
            ('all pass', [('test-release', 0, passed), ('test-asan', 0, passed), ('fuzz-quick', 0, fuzz),
                          ('soak', 0, 'soak: ok\n'), ('bench-quick', 0, bench), ('reliability', 0, '')], 0,
             'make test: all passed: release 270/270 passed, asan 270/270 passed, fuzz-quick 2/2 targets without '
             'findings, soak passed, bench-quick 1/2 figures measured, reliability passed; 16 skipped\n'),
            ('a stage fails', [('test-release', 0, passed),
                               ('test-tsan', 8, '93% tests passed, 1 tests failed out of 14\n'),
                               ('soak', 1, 'soak: FAIL: stall\n')], 1,
             'make test: FAILED: release 270/270 passed, tsan 13/14 passed FAILED, soak FAILED; 9 skipped\n'),
            ('a build breaks before its tests', [('test-asan', 2, 'error: x\n')], 1,
             'make test: FAILED: asan FAILED; 0 skipped\n'),
            ('the ARM stage: a CTest run and a comparison per build',
             [('test-arm', 1, passed + 'arm compare: 17/17 identical or within bound\n' +
               '99% tests passed, 2 tests failed out of 270\n' + 'arm compare: 16/17 identical or within bound\n')],
             1, "make test: FAILED: arm 538/540 passed under qemu, 33/34 outputs as amd64's FAILED; 2 skipped\n"),
        ]
        for what, stages, code, line in cases:
            with self.subTest(what):
                self.assertEqual(self.summarise(stages, builds), (code, line))

    def test_skipped_tests_are_named_with_what_they_need(self):
        need()
        data = '/x/shared/testdata/flac-test-files'
        detail = ("test_md5 (test_conformance_flac.Flac.test_md5) ... skipped 'public test data not found at %s'\n"
                  "test_rate (test_conformance_flac.Flac.test_rate) ... skipped 'public test data not found at %s'\n"
                  "test_x (test_docs.ManualPage.test_x) ... skipped 'groff is not installed'\n"
                  "OK (skipped=2)\nall 2 tests skipped: public test data not found at %s\nOK (skipped=1)\n"
                  % (data, data, data))
        log = ('12/10 Test #12: e2e_test_conformance_flac ..........***Skipped   0.20 sec\n'
               '100% tests passed, 0 tests failed out of 10\n'
               'The following tests did not run:\n\t 12 - e2e_test_conformance_flac (Skipped)\n')
        code, out = self.summarise([('test-release', 0, log)], {'build/release': detail})
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines(), [
            'skipped 2: no test data at %s' % data,
            '  the public conformance files: docs/testing.md, "Test data", says which and where from',
            'skipped 1: groff is not installed',
            # The module skipped as a whole counts by its two tests, not once more.
            'make test: all passed: release 10/10 passed; 3 skipped'])


class StartupHints(unittest.TestCase):
    """Each failure says what to try on the line after it."""

    def setUp(self):
        need()
        self.tmp = tempfile.mkdtemp(prefix='quorvel-hints-')
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.alsa = os.path.join(self.tmp, 'asound.conf')
        with open(self.alsa, 'w') as f:
            f.write('pcm.default {\n  type plug\n  slave.pcm { type null }\n}\n')

    def player_log(self, args, port=None, expect_exit=None, wait_for=None):
        server = None
        if port is None:
            server = PlexoServer()
            self.addCleanup(server.close)
            port = server.port
        # Standard output without a reader runs unpaced: never let it reach the disk.
        p = Player(port, args, stdout_path=os.devnull, stderr_path=os.path.join(self.tmp, 'stderr'),
                   env={'ALSA_CONFIG_PATH': self.alsa})
        self.addCleanup(shutil.rmtree, p._tmp, True)
        try:
            if expect_exit is not None:
                self.assertEqual(p.proc.wait(30), expect_exit)
            else:
                self.assertTrue(p.wait_log(wait_for, 15), p.log())
        finally:
            code = p.stop()
        if expect_exit is None:
            self.assertEqual(code, 0)
        return p.log()

    def assertHintAfter(self, log, failure, hint):
        lines = log.splitlines()
        at = [i for i, line in enumerate(lines) if failure in line]
        self.assertTrue(at, log)
        self.assertLess(at[0] + 1, len(lines), log)
        self.assertIn(hint, lines[at[0] + 1])

    def test_hints(self):
        sock, port = closed_port()
        self.addCleanup(sock.close)
        namefile = os.path.join(self.tmp, 'name')
        cases = [
            ('unknown device', ['-o', 'nosuchdevice'], None, 2,
             'unable to open output device: nosuchdevice', 'try: list the devices with -l'),
            ('-n with -N', ['-o', '-', '-n', 'a', '-N', namefile], None, 1,
             '-n and -N option should not be used at same time', 'try: -N <file> alone'),
        ]
        for what, args, p, code, failure, hint in cases:
            with self.subTest(what):
                self.assertHintAfter(self.player_log(args, p, expect_exit=code), failure, hint)
        with self.subTest('server not answering'):
            # Not fatal: the player keeps trying, and says so once at the default level.
            log = self.player_log(['-o', '-'], port, wait_for='retrying every')
            self.assertIn('no server answers at 127.0.0.1:%d; retrying every 5 s\n' % port, log)
            self.assertEqual(log.count('no server answers'), 1, log)


class Demo(unittest.TestCase):
    """tools/demo.sh, which `make demo` runs after the build, on the built player."""

    def test_plays_the_playlist_to_a_wav_and_says_what_happened_in_words(self):
        need('sox', 'soxi', 'flac')
        tmp = tempfile.mkdtemp(prefix='quorvel-demo-')
        self.addCleanup(shutil.rmtree, tmp, True)
        r = run(['bash', os.path.join(TOOLS, 'demo.sh')], timeout=120,
                env=dict(os.environ, QUORVEL_DEMO_BIN=os.path.abspath(BIN), QUORVEL_DEMO_OUT=tmp))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        said = ['  connected: ', '  track 1 started: tone-440.wav', '  track 2 started: tone-554.wav',
                '  track 3 started: chord.flac', '  end of the list']
        at = [next((i for i, l in enumerate(lines) if l.startswith(s)), -1) for s in said]
        self.assertNotIn(-1, at, r.stdout)
        self.assertEqual(at, sorted(at), r.stdout)
        self.assertTrue(lines[-1].startswith('next: play it (aplay '), r.stdout)
        # A few plain lines: no protocol words, no Python byte texts.
        self.assertLessEqual(len(lines), 12, r.stdout)
        for raw in ('HELO', 'STM', "b'", 'caps='):
            self.assertNotIn(raw, r.stdout)
        # The WAV is kept and holds the three 2 s tracks.
        wav = os.path.join(tmp, 'quorvel-demo.wav')
        with wave.open(wav) as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (2, 2, 44100))
            frames = w.readframes(w.getnframes())
        samples = struct.unpack('<%dh' % (len(frames) // 2), frames)
        sounding = sum(1 for i in range(0, len(samples), 2) if abs(samples[i]) > 100)
        self.assertGreater(sounding, 44100 * 5, 'less than 5 s of the 6 s of tones')


class TestServerTool(unittest.TestCase):
    def setUp(self):
        need()
        self.tmp = tempfile.mkdtemp(prefix='quorvel-ts-')
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_help_says_what_it_is_for(self):
        r = run([sys.executable, TESTSERVER, '--help'])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('usage: quorvel-testserver', r.stdout)
        for text in ('Test server', 'FILE', '127.0.0.1', 'quorvel -s 127.0.0.1', 'pause', 'skip', 'volume'):
            self.assertIn(text, r.stdout)

    def test_unplayable_file_is_refused(self):
        bad = os.path.join(self.tmp, 'notes.txt')
        with open(bad, 'w') as f:
            f.write('not audio\n')
        r = run([sys.executable, TESTSERVER, '--port', '0', '--timeout', '5', bad])
        self.assertEqual(r.returncode, 2)
        self.assertIn('notes.txt: not a format the player reads', r.stderr)
        # A WAV whose containers are neither its sample size nor 4 bytes: refused with the reason.
        odd = self.write_pcm_wav('odd.wav', struct.pack('<6h', 1, 2, 3, 4, 5, 6), bits=16, align=6)
        r = run([sys.executable, TESTSERVER, '--port', '0', '--timeout', '5', odd])
        self.assertEqual(r.returncode, 2)
        self.assertIn('odd.wav: 16-bit samples in 24-bit containers (block alignment 6 for 2 channels) cannot be '
                      'sent', r.stderr)

    def test_quit_without_a_player(self):
        r = run([sys.executable, TESTSERVER, '--port', '0', '--timeout', '20', self.write_wav('a.wav', [(1, 2)])],
                input='q\n')
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn('>> quit', r.stdout)
        self.assertNotIn('timed out', r.stdout)

    def write_pcm_wav(self, name, data, bits, align, channels=2, rate=44100):
        """A plain PCM WAV with the given sample size and block alignment, as some writers make them."""
        path = os.path.join(self.tmp, name)
        fmt = struct.pack('<HHIIHH', 1, channels, rate, rate * align, align, bits)
        with open(path, 'wb') as f:
            f.write(b'RIFF' + struct.pack('<I', 4 + 24 + 8 + len(data)) + b'WAVE' + b'fmt ' + struct.pack('<I', 16)
                    + fmt + b'data' + struct.pack('<I', len(data)) + data)
        return path

    def write_wav(self, name, frames):
        path = os.path.join(self.tmp, name)
        with wave.open(path, 'wb') as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(44100)
            w.writeframes(pcm16(frames))
        return path

    def write_flac(self, name, frames):
        if not shutil.which('flac'):
            self.skipTest('flac is not installed')
        wav = self.write_wav(name + '.wav', frames)
        path = os.path.join(self.tmp, name)
        subprocess.run(['flac', '-s', '-f', '-o', path, wav], check=True, timeout=60)
        return path

    def session(self, files, script, keep_player=False, options=()):
        """Runs the tool and the player (stdout read at twice real time); `script`
        is a list of (text the tool prints, command to send then or None).
        Returns the tool's exit code, its output and the frames the player wrote."""
        tool = subprocess.Popen([sys.executable, '-u', TESTSERVER, '--port', '0', '--volume', '100',
                                 '--timeout', '60', '--wait', '15'] + list(options) + files,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines, cond = [], threading.Condition()

        def collect():
            for line in tool.stdout:
                with cond:
                    lines.append(line.rstrip('\n'))
                    cond.notify_all()
            with cond:
                lines.append(None)
                cond.notify_all()
        threading.Thread(target=collect, daemon=True).start()

        def wait_for(text, timeout=30):
            deadline = time.monotonic() + timeout
            with cond:
                while time.monotonic() < deadline:
                    for line in lines:
                        if line is not None and text in line:
                            return line
                    if None in lines:
                        break
                    cond.wait(0.2)
            self.fail('the tool did not print %r; it printed:\n%s' % (text, '\n'.join(l for l in lines if l)))

        player = reader = None
        try:
            port = int(wait_for('listening on 127.0.0.1:', 10).rsplit(':', 1)[1])
            player = Player(port, ['-o', '-'], stdout_path='pipe', stderr_path=os.path.join(self.tmp, 'stderr'))
            self.addCleanup(shutil.rmtree, player._tmp, True)
            reader = PacedReader(player.proc.stdout, speed=2, max_seconds=60)
            reader.start()
            for text, command in script:
                wait_for(text)
                if command:
                    tool.stdin.write(command + '\n')
                    tool.stdin.flush()
            code = tool.wait(60)
            # What the pipe still holds is the end of the last track.
            reader.wait_bytes(reader.position() + 4096 * 8, 10)
            frames = reader.frames()
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait(10)
            for pipe in (tool.stdin, tool.stdout, tool.stderr):
                pipe.close()
            if player and not keep_player:
                player.stop()
            self.last_player = player
            if reader:
                reader.stopped = True
                reader.join(5)
        with cond:
            output = '\n'.join(l for l in lines if l is not None)
        return code, output, frames

    def test_plays_the_list_gaplessly_with_pause_and_resume(self):
        a, b = make_track(44100 * 2, seed=11), make_track(30011, seed=12)
        files = [self.write_wav('a.wav', a), self.write_flac('b.flac', b)]
        code, out, frames = self.session(files, [
            ('track 1 started: a.wav', 'pause'),
            ('paused at', 'resume'),
            ('resumed', None),
            ('end of the list', None),
        ])
        self.assertEqual(code, 0, out)
        for text in ('player Quorvel connected (new', '>> track 1/2: a.wav (WAV)', '>> track 2/2: b.flac (FLAC)',
                     'track 2 started: b.flac', 'track 1 decoded',
                     'stream closed: the stream ended normally (reason 0)'):
            self.assertIn(text, out)
        self.assertLess(out.index('>> track 2/2'), out.index('track 2 started'))
        runs = audio_runs(frames)
        # Only the pause may split the audio (whether the idle output writes
        # silence meanwhile is the backend's affair), and at volume 100 every
        # sample arrives as it was in the files.
        self.assertLessEqual(len(runs), 2, runs)
        heard = [f for s, e in runs for f in frames[s:e]]
        self.assertTrue(heard == left_justified(a + b), 'the audio differs from the two files')

    def test_plays_the_list_with_other_server_habits(self):
        # Short cont, codc after every head, display frames: the list plays
        # gaplessly all the same.
        a, b = make_track(44100, seed=13), make_track(30011, seed=14)
        files = [self.write_wav('a.wav', a), self.write_flac('b.flac', b)]
        code, out, frames = self.session(files, [('end of the list', None)], options=['--other-server-habits'])
        self.assertEqual(code, 0, out)
        runs = audio_runs(frames)
        self.assertEqual(len(runs), 1, runs)
        heard = [f for s, e in runs for f in frames[s:e]]
        self.assertTrue(heard == left_justified(a + b), 'the audio differs from the two files')

    def test_skip_goes_to_the_next_track(self):
        a, b = make_track(44100 * 4, seed=21), make_track(20011, seed=22)
        files = [self.write_wav('a.wav', a), self.write_wav('b.wav', b)]
        code, out, frames = self.session(files, [
            ('track 1 started: a.wav', 'skip'),
            ('end of the list', None),
        ])
        self.assertEqual(code, 0, out)
        self.assertIn('>> next track', out)
        self.assertIn('track 2 started: b.wav', out)
        runs = audio_runs(frames)
        heard = [f for s, e in runs for f in frames[s:e]]
        want_b = left_justified(b)
        self.assertTrue(heard[-len(want_b):] == want_b, 'the second track was not played whole')
        played_a = heard[:-len(want_b)]
        self.assertLess(len(played_a), len(a), 'the first track was not cut short')
        self.assertTrue(played_a == left_justified(a[:len(played_a)]), 'the first track was not its beginning')


    def test_tracks_that_cannot_play_are_named_and_the_list_ends(self):
        good = make_track(44100 // 2, seed=51)
        # A FLAC marker and an info block of nonsense: the player decodes no audio from it.
        corrupt = os.path.join(self.tmp, 'corrupt.flac')
        with open(corrupt, 'wb') as f:
            f.write(b'fLaC' + struct.pack('>I', 34) + b'\xff' * 34 + b'\x5a' * 20000)
        # (files, what the tool must print in this order, the track started line it must not print)
        cases = [
            ('first', [corrupt, self.write_wav('b.wav', good)],
             ['track 1 cannot play: ', 'track 2 started: b.wav', 'end of the list'], 'started: corrupt.flac'),
            ('between', [self.write_wav('a.wav', good), corrupt, self.write_wav('c.wav', good)],
             ['track 1 started: a.wav', 'track 2 cannot play: ', 'track 3 started: c.wav', 'end of the list'],
             'started: corrupt.flac'),
            ('last', [self.write_wav('a.wav', good), corrupt],
             ['track 1 started: a.wav', 'track 2 cannot play: ', 'end of the list'], 'started: corrupt.flac'),
        ]
        for what, files, said, never in cases:
            with self.subTest(what):
                code, out, _ = self.session(files, [('end of the list', None)], keep_player=True)
                self.assertEqual(code, 0, out)
                at = [out.find(text) for text in said]
                self.assertNotIn(-1, at, out)
                self.assertEqual(at, sorted(at), out)
                self.assertNotIn(never, out)
                self.assertNotIn('timed out', out)
                # The player was connected until the tool ended: it says so, not that nobody answered.
                log = self.last_player.log()
                self.assertIn('cannot play http://127.0.0.1:', log)
                self.assertTrue(self.last_player.wait_log('lost the connection to the server at 127.0.0.1:', 5), log)
                self.assertNotIn('no server answers', self.last_player.log())
                self.last_player.stop()

    def test_received_bytes_are_the_playing_tracks(self):
        # The second stream is fetched while the first still plays: the count stays the first's.
        a, b = make_track(44100 * 4, seed=31), make_track(44100, seed=32)
        files = [self.write_wav('a.wav', a), self.write_wav('b.wav', b)]
        code, out, _ = self.session(files, [('end of the list', None)])
        self.assertEqual(code, 0, out)
        lines = out.splitlines()
        second_sent = lines.index('>> track 2/2: b.wav (WAV)')
        second_heard = lines.index('track 2 started: b.wav')
        while_first = [int(re.search(r'received (\d+) bytes', l).group(1)) for l in lines[second_sent:second_heard]
                       if 'received' in l]
        self.assertTrue(while_first, out)  # four seconds at twice real time: reports came
        self.assertEqual(set(while_first), {len(a) * 4}, out)

    def test_24_bit_samples_in_4_byte_containers_play_as_written(self):
        frames = make_track(44100, seed=41)
        # Left-justified 24-bit samples: the low byte of each container is padding.
        data = b''.join(struct.pack('<ii', l << 16 | 0x5500, r << 16 | 0x2200) for l, r in frames)
        path = self.write_pcm_wav('c.wav', data, bits=24, align=8)
        code, out, heard = self.session([path], [('end of the list', None)])
        self.assertEqual(code, 0, out)
        runs = audio_runs(heard)
        self.assertEqual(len(runs), 1, runs)
        got = heard[runs[0][0]:runs[0][1]]
        self.assertTrue(got == [(l << 16 | 0x5500, r << 16 | 0x2200) for l, r in frames], 'the audio differs')
        with open(os.path.join(self.tmp, 'stderr')) as f:
            self.assertNotIn('incomplete frame', f.read())

    def test_mp3_after_zero_bytes_plays(self):
        need('lame')
        frames = make_track(44100 * 2, seed=51)
        raw = os.path.join(self.tmp, 'a.raw')
        with open(raw, 'wb') as f:
            f.write(pcm16(frames))
        mp3 = os.path.join(self.tmp, 'a.mp3')
        subprocess.run(['lame', '--quiet', '-r', '--bitwidth', '16', '--signed', '--little-endian', '-s', '44.1',
                        raw, mp3], check=True, capture_output=True, timeout=60)
        with open(mp3, 'rb') as f:
            body = f.read()
        padded = os.path.join(self.tmp, 'z.mp3')
        with open(padded, 'wb') as f:
            f.write(bytes(215) + body)
        code, out, heard = self.session([padded], [('end of the list', None)])
        self.assertEqual(code, 0, out)
        self.assertIn('>> track 1/1: z.mp3 (MP3 after 215 zero bytes)', out)
        self.assertNotIn('cannot decode', out)
        played = sum(e - s for s, e in audio_runs(heard))
        self.assertGreater(played, len(frames) * 0.9, out)
        self.assertLess(played, len(frames) * 1.1, out)


if __name__ == '__main__':
    unittest.main()
