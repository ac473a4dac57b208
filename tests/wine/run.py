"""Runs the end-to-end tests that apply to the Windows build against
quorvel.exe under Wine (64-bit, /usr/lib/wine/wine64).

    python3 tests/wine/run.py build/win64/quorvel.exe [-j N] [module ...]

Wine gets a prefix of its own in the build tree; its wineserver is started
first and one throwaway program run with output to /dev/null, since Wine's
first process starts background services that would inherit the test's
pipes. The server is ended at the end with the same prefix.
"""

import argparse
import os
import re
import subprocess
import sys
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
E2E = os.path.join(SOURCE, 'tests', 'e2e')
WINE64 = '/usr/lib/wine/wine64'
WINESERVER = '/usr/lib/wine/wineserver'

MODULES = [
    'test_connection', 'test_commands', 'test_reports', 'test_elapsed', 'test_cmdline', 'test_stdout_backend',
    # Among them a reader that closes the pipe: the player ends as on Linux.
    'test_stdout_pacing',
    'test_playback_pcm', 'test_playback_flac_mp3', 'test_playback_aac_ogg', 'test_playback_ff_dsd', 'test_resample',
    'test_faults_stream', 'test_faults_control', 'test_faults_tls', 'test_faults_signals',
    'test_playback_mp4_index_last', 'test_faults_mp4_index',
    # Windows only: WASAPI shared and exclusive and MME into the test DAC.
    'test_wine_devices',
]

# Tests of those modules that cannot apply under Wine, with the reason.
# Stop requests (SIGTERM on Linux) run as Ctrl-C: QUORVEL_STOP_SIGNAL=SIGINT
# reaches the program as a console control event.
NOT_UNDER_WINE = {
    'test_cmdline.CommandLine.test_help_and_licence_exit_0':
        'argv[0] is the Windows path of the .exe (Z:\\...), not the path the test started',
    'test_cmdline.CommandLine.test_log_file_gets_command_line_and_lines':
        'the logged command line starts with the Windows path of the .exe',
    'test_playback_flac_mp3.FlacMp3Playback.test_mp3_radio_from_icecast':
        'expects libmad\'s decoder delay (529 frames); mad is not in the Windows build',
    'test_faults_mp4_index.IndexFaults.test_https_on_443_with_a_test_ca':
        'the Windows build trusts the system certificate store, not SSL_CERT_FILE with the test CA',
    'test_faults_control.NameFile.test_symlinks_beside_the_file_are_not_followed':
        'POSIX symbolic links: Wine resolves them below the Windows file API',
    'test_faults_tls.TlsOnAnyPort.test_flagged_stream_is_tls_on_any_port':
        'the Windows build trusts the system certificate store, not SSL_CERT_FILE with the test CA',
    'test_faults_mp4_index.IndexFaults.test_reset_range_connection_is_named':
        'Wine reports the peer\'s reset inside the head as an orderly end of the connection',
    'test_faults_signals.DaemonSignals.test_hup_usr1_usr2_alrm_leave_it_playing':
        'POSIX signals: Wine ends a Windows process on HUP, USR1, USR2 and ALRM',
    'test_faults_signals.DaemonSignals.test_quit_stops_as_term_does':
        'POSIX signals: Windows has no SIGQUIT; a stop is Ctrl-C there',
    'test_faults_signals.DaemonSignals.test_hup_reopens_a_rotated_log_file':
        'POSIX signals: Windows has no SIGHUP to ask for a log reopen',
}

# Whole modules left out, with the reason.
MODULES_NOT_UNDER_WINE = {
    'test_device_playback': 'Linux ALSA test devices; the Windows device path is WASAPI/MME through Wine',
    'test_device_select': 'Linux ALSA device names and indexes',
    'test_device_loss': 'unplugging the Linux test DAC',
    'test_discovery': 'network namespaces joined by a veth pair around a Linux process',
    'test_playback_ff_load': 'loads the Linux FFmpeg libraries by their .so names',
    'test_quiet': '36 s of wall-clock quiet, left to the Linux stages for time',
    'test_docs': 'checks the Linux manual page and packaging',
    'test_conformance_aac_ogg': 'long conformance runs, kept to the Linux stages for time',
    'test_conformance_flac': 'long conformance runs, kept to the Linux stages for time',
    'test_conformance_mpeg': 'long conformance runs (and libmad), kept to the Linux stages for time',
}


def windows_path(path):
    """The path as a Wine program sees it, on Wine's drive Z: (the root)."""
    return 'Z:' + os.path.abspath(path).replace('/', '\\')


def environment(exe, prefix):
    # The FFmpeg DLLs that scripts/build-windows-deps.sh builds, found on
    # the PATH as a user's would be.
    build = os.path.dirname(exe)
    ffmpeg = os.path.join(os.path.dirname(build), os.path.basename(build) + '-deps', 'prefix', 'bin')
    env = dict(os.environ)
    env.update({
        'QUORVEL_RELIABILITY_DIR': os.path.join(os.path.dirname(exe), 'reliability'),
        'QUORVEL_DAC_PLUGIN': os.path.join(SOURCE, 'build', 'release', 'tests', 'devices',
                                           'libasound_module_pcm_quorvel_dac.so'),
        'WINEPREFIX': prefix,
        'WINEDEBUG': '-all',
        'WINEPATH': windows_path(ffmpeg),
        'WINEDLLOVERRIDES': 'mscoree,mshtml=',
        'QUORVEL_EXE': exe,
        'QUORVEL_BIN': os.path.join(HERE, 'quorvel-wine'),
        'QUORVEL_WINDOWS': '1',
        'QUORVEL_STOP_SIGNAL': 'SIGINT',
        'QUORVEL_TOOLS': os.path.join(SOURCE, 'tools'),
        'PYTHONPATH': os.path.join(SOURCE, 'tools') + os.pathsep + E2E,
        'PYTHONDONTWRITEBYTECODE': '1',
    })
    return env


def run_module(name):
    """In the child: the module's tests but those listed above."""
    sys.path[:0] = [HERE, E2E, os.path.join(SOURCE, 'tools')]
    suite = unittest.TestSuite()

    def add(s):
        for t in s:
            if isinstance(t, unittest.TestSuite):
                add(t)
            elif t.id() in NOT_UNDER_WINE:
                print('not under Wine: %s (%s)' % (t.id(), NOT_UNDER_WINE[t.id()]), flush=True)
            else:
                suite.addTest(t)

    add(unittest.defaultTestLoader.loadTestsFromName(name))
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


ZIP_FILES = ('quorvel.exe', 'LICENSE.txt', 'README-Windows.txt', 'quorvel-manual.txt', 'THIRD-PARTY.txt',
             'avformat-59.dll', 'avcodec-59.dll', 'avutil-57.dll', 'quorvel-testserver.py', 'plexo_server.py')
# Read in Notepad: Windows line ends throughout.
ZIP_TEXTS = ('LICENSE.txt', 'README-Windows.txt', 'quorvel-manual.txt', 'THIRD-PARTY.txt')
# A notice for each library linked into quorvel.exe.
THIRD_PARTY = ('PortAudio', 'OpenSSL', 'libFLAC', 'mpg123', 'libogg', 'libvorbis', 'Opus', 'opusfile', 'libsoxr',
               'FAAD2', 'FFmpeg', 'GCC runtime', 'mingw-w64 runtime')
# Linux-only parts that the Windows manual leaves out.
NOT_IN_WINDOWS_MANUAL = (b'systemctl', b'/etc/default', b'journalctl', b'aplay')


def check_zip(build):
    """The CPack zip beside the program holds the program, FFmpeg's DLLs, the
    test server, and as Windows text the licence, the third-party notices, the
    manual for Windows and the Windows README; [] or what is wrong."""
    zips = sorted((f for f in os.listdir(build) if f.startswith('quorvel-') and f.endswith('.zip')),
                  key=lambda f: os.path.getmtime(os.path.join(build, f)))
    if not zips:
        return ['no quorvel-*.zip in %s' % build]
    zips = zips[-1:]  # the one the last build made
    problems = []
    with zipfile.ZipFile(os.path.join(build, zips[0])) as z:
        names = {n.split('/', 1)[-1]: n for n in z.namelist()}
        for want in ZIP_FILES:
            if want not in names:
                problems.append('%s: no %s' % (zips[0], want))
            elif z.getinfo(names[want]).file_size == 0:
                problems.append('%s: %s is empty' % (zips[0], want))
        if 'quorvel.exe' in names and z.read(names['quorvel.exe'])[:2] != b'MZ':
            problems.append('%s: quorvel.exe is not a Windows program' % zips[0])
        if 'quorvel-manual.txt' in names and b'\x08' in z.read(names['quorvel-manual.txt']):
            problems.append('%s: the manual has terminal overstrikes' % zips[0])
        for text in ZIP_TEXTS:
            if text in names:
                data = z.read(names[text])
                if data.count(b'\n') != data.count(b'\r\n'):
                    problems.append('%s: %s has line ends that are not CRLF' % (zips[0], text))
        if 'quorvel-manual.txt' in names:
            manual = z.read(names['quorvel-manual.txt'])
            problems += ['%s: the manual mentions %s' % (zips[0], w.decode()) for w in NOT_IN_WINDOWS_MANUAL
                         if w in manual]
        if 'THIRD-PARTY.txt' in names:
            notices = z.read(names['THIRD-PARTY.txt']).decode('utf-8', 'replace')
            problems += ['%s: THIRD-PARTY.txt has no notice for %s' % (zips[0], lib) for lib in THIRD_PARTY
                         if '\r\n%s' % lib not in notices]
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('exe')
    ap.add_argument('-j', type=int, default=2)
    ap.add_argument('--module', help=argparse.SUPPRESS)
    ap.add_argument('modules', nargs='*')
    a = ap.parse_intermixed_args()
    if a.module:
        os.chdir(E2E)
        return run_module(a.module)

    exe = os.path.abspath(a.exe)
    build = os.path.dirname(exe)
    prefix = os.path.join(build, 'wine-prefix')
    logs = os.path.join(build, 'wine-tests')
    os.makedirs(prefix, exist_ok=True)
    os.makedirs(logs, exist_ok=True)
    env = environment(exe, prefix)
    start = time.monotonic()
    # Our own server, kept up across the tests, and Wine's services started
    # once with nobody's pipes attached.
    # The server may dump its state to its output (on a signal it gets):
    # that goes to a file, not into the test log.
    with open(os.path.join(logs, 'wineserver.log'), 'w') as server_log:
        subprocess.run([WINESERVER, '-p'], env=env, check=True, timeout=60, stdin=subprocess.DEVNULL,
                       stdout=server_log, stderr=subprocess.STDOUT)
    subprocess.run([WINE64, 'cmd', '/c', 'exit'], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=180)
    print('wine ready in %.1f s' % (time.monotonic() - start), flush=True)
    for m, why in sorted(MODULES_NOT_UNDER_WINE.items()):
        print('not under Wine: %s (%s)' % (m, why))

    modules = a.modules or MODULES
    pending = list(modules)
    running = {}
    failed = ['zip: ' + p for p in check_zip(build)]
    deadline = time.monotonic() + 900
    try:
        while (pending or running) and time.monotonic() < deadline:
            while pending and len(running) < a.j:
                m = pending.pop(0)
                log = open(os.path.join(logs, m + '.log'), 'w')
                p = subprocess.Popen([sys.executable, os.path.abspath(__file__), exe, '--module', m], env=env,
                                     stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
                running[m] = (p, log, time.monotonic())
            for m, (p, log, t0) in list(running.items()):
                if p.poll() is None:
                    continue
                log.close()
                del running[m]
                status = 'ok' if p.returncode == 0 else 'FAILED'
                print('%-26s %-6s %5.1f s' % (m, status, time.monotonic() - t0), flush=True)
                if p.returncode != 0:
                    failed.append(m)
                    with open(os.path.join(logs, m + '.log')) as f:
                        sys.stdout.write(f.read()[-6000:])
            time.sleep(0.2)
    finally:
        for m, (p, log, _) in running.items():
            p.kill()
            p.wait(10)
            log.close()
            failed.append(m + ' (time-out)')
        failed += ['%s (not started)' % m for m in pending]
        subprocess.run([WINESERVER, '-k'], env=env, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ran = bad = skipped = 0
    for m in modules:
        try:
            with open(os.path.join(logs, m + '.log')) as f:
                text = f.read()
        except OSError:
            text = ''
        ran += sum(int(n) for n in re.findall(r'^Ran (\d+) tests?', text, re.M))
        # Tests that failed, each once: unittest counts every failed subtest.
        bad += len(set(re.findall(r'^(?:FAIL|ERROR): \S+ \((\S+)\)', text, re.M)))
        skipped += sum(int(n) for n in re.findall(r'^(?:OK|FAILED) \(.*?skipped=(\d+)', text, re.M))
    print('wine tests: %d/%d passed, %d skipped, %d modules, %d failed, %.0f s'
          % (ran - bad, ran, skipped, len(modules), len(failed), time.monotonic() - start))
    for m in failed:
        print('  failed: %s' % m)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
