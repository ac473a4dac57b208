#!/usr/bin/env python3
"""Long run of the player on loopback: a gapless playlist of every format,
read from stdout faster than real time, with pauses, skips, volume changes,
flushes and reconnects. Samples RSS, descriptors and threads once a second
and fails on growth, on a sanitizer report or on an unexpected error line.

    soak.py [MINUTES] [--bin PATH] [--out DIR]
"""
import argparse
import glob
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, 'tools'), os.path.join(ROOT, 'tests', 'e2e')]

MAX_MINUTES = 24 * 60
SANITIZER_MARKS = ('ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'runtime error:', 'WARNING: ThreadSanitizer')
TONE_SECONDS = 2


def error_patterns():
    """The LOG_ERROR messages of the source tree, as regular expressions."""
    pats = []
    for path in glob.glob(os.path.join(ROOT, 'src', '*', '*.cpp')):
        with open(path, errors='replace') as f:
            for fmt in re.findall(r'LOGE\(\s*"((?:[^"\\]|\\.)*)"', f.read()):
                text = re.escape(fmt.replace('\\n', '\n').split('\n')[0])
                text = re.sub(r'%[-+ #0-9.]*(?:l|ll|z|h)?[a-zA-Z]', '.*', text.replace('\\%', '%'))
                if text.strip('.*'):
                    pats.append(re.compile(text))
    return pats


def tone_wav(path, seconds, rate=44100):
    import math
    import struct
    import wave
    with wave.open(path, 'wb') as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(seconds * rate):
            v = int(8000 * math.sin(i * 2 * math.pi * 440 / rate)) or 1
            frames += struct.pack('<hh', v, -v)
        w.writeframes(bytes(frames))


def make_playlist(tmp):
    """[(name, body, strm keywords)] for every format the tools can make."""
    wav = os.path.join(tmp, 'tone.wav')
    tone_wav(wav, TONE_SECONDS)
    ff = ['ffmpeg', '-v', 'error', '-y', '-i', wav]
    encoders = [
        ('flac', 'a.flac', ['flac', '-s', '-f', '-o', '{out}', wav], {'format': 'f', 'size': '?'}),
        ('mp3', 'a.mp3', ['lame', '--quiet', wav, '{out}'], {'format': 'm', 'size': '?'}),
        ('vorbis', 'a.ogg', ['oggenc', '-Q', '-o', '{out}', wav], {'format': 'o'}),
        ('opus', 'a.opus', ['opusenc', '--quiet', wav, '{out}'], {'format': 'u'}),
        ('aac', 'a.aac', ff + ['-c:a', 'aac', '-f', 'adts', '{out}'], {'format': 'a', 'size': '2'}),
        ('m4a', 'a.m4a', ff + ['-c:a', 'aac', '-movflags', '+faststart', '{out}'], {'format': 'a', 'size': '0'}),
        ('alac', 'l.m4a', ff + ['-c:a', 'alac', '-movflags', '+faststart', '{out}'], {'format': 'l'}),
        ('wma', 'a.wma', ff + ['-c:a', 'wmav2', '{out}'],
         {'format': 'w', 'size': '0', 'rate': '\x01', 'channels': '?'}),
    ]
    with open(wav, 'rb') as f:
        data = f.read()
    tracks = [('pcm', data[44:], {'format': 'p', 'size': '1', 'rate': '3', 'channels': '2', 'endian': '1'})]
    for name, out, cmd, kw in encoders:
        path = os.path.join(tmp, out)
        cmd = [a.replace('{out}', path) for a in cmd]
        try:
            r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        except (OSError, subprocess.TimeoutExpired):
            r = None
        if r is None or r.returncode != 0:
            print('soak: no %s encoder, format left out' % name, flush=True)
            continue
        with open(path, 'rb') as f:
            tracks.append((name, f.read(), kw))
    try:
        from test_playback_ff_dsd import make_dsf, DSD64
        import math
        n = DSD64 // 8 * TONE_SECONDS
        left = bytes(0x69 if (i // 64) % 2 else 0x96 for i in range(n))
        tracks.append(('dsf', make_dsf([left, left], DSD64), {'format': 'd'}))
    except Exception as e:  # the DSD fixture is optional
        print('soak: no DSD file (%s)' % e, flush=True)
    return tracks


def wait_since(server, first, event, timeout):
    """A STAT `event` among the messages from index `first` on, in any order
    with the others (a short track may end decoding before it starts playing)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with server._cond:
            if any(m.event == event for m in server.messages[first:]):
                return
        time.sleep(0.02)
    raise TimeoutError('no %s within %ss' % (event, timeout))


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.samples = []  # (seconds since start, rss kB, fds, threads)
        self.stopped = threading.Event()
        self.start_time = time.monotonic()

    def one(self):
        rss = threads = None
        with open('/proc/%d/status' % self.pid) as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    rss = int(line.split()[1])
                elif line.startswith('Threads:'):
                    threads = int(line.split()[1])
        fds = len(os.listdir('/proc/%d/fd' % self.pid))
        return rss, fds, threads

    def run(self):
        while not self.stopped.wait(1.0):
            try:
                rss, fds, threads = self.one()
            except (OSError, ValueError):
                return
            self.samples.append((time.monotonic() - self.start_time, rss, fds, threads))


def judge(samples, baseline_s):
    """Problems found in the samples: growth against the first minute."""
    first = [s for s in samples if s[0] <= baseline_s]
    later = [s for s in samples if s[0] > baseline_s]
    if not first or not later:
        return ['too few samples (%d)' % len(samples)]
    problems = []
    rss_base = first[-1][1]
    fd_base = max(s[2] for s in first)
    thr_base = max(s[3] for s in first)
    for t, rss, fds, thr in later:
        if rss > rss_base + 1024:
            problems.append('RSS %d kB at %.0f s, %d kB after the first minute' % (rss, t, rss_base))
            break
    for t, rss, fds, thr in later:
        if fds > fd_base:
            problems.append('%d descriptors at %.0f s, at most %d in the first minute' % (fds, t, fd_base))
            break
    for t, rss, fds, thr in later:
        if thr > thr_base:
            problems.append('%d threads at %.0f s, at most %d in the first minute' % (thr, t, thr_base))
            break
    return problems


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('minutes', nargs='?', type=float, default=30)
    ap.add_argument('--bin', default=os.environ.get('QUORVEL_BIN', os.path.join(ROOT, 'build', 'release', 'quorvel')))
    ap.add_argument('--out', default=None, help='directory for soak.tsv (default: next to the binary)')
    opts = ap.parse_args(argv)
    minutes = max(1.5, min(opts.minutes, MAX_MINUTES))
    os.environ['QUORVEL_BIN'] = opts.bin
    out_dir = opts.out or os.path.join(os.path.dirname(os.path.abspath(opts.bin)), 'reliability')
    os.makedirs(out_dir, exist_ok=True)

    from ctl_e2e import Session
    tmp = tempfile.mkdtemp(prefix='quorvel-soak-')
    try:
        tracks = make_playlist(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    files = {'/%d/%s' % (i, name): body for i, (name, body, _) in enumerate(tracks)}
    print('soak: %.1f minutes, formats: %s' % (minutes, ' '.join(t[0] for t in tracks)), flush=True)

    rng = random.Random(1)
    errors = error_patterns()
    s = Session(files, speed=16.0)
    s.reader.stop()  # keep draining stdout, store nothing
    # The reader gives up after its own bound (2 minutes); it must outlast the
    # run, or the output blocks on a full pipe near the end.
    s.reader.deadline = time.monotonic() + minutes * 60 + 120
    sampler = Sampler(s.player.proc.pid)
    sampler.start()
    deadline = time.monotonic() + minutes * 60
    played = 0
    problems = []
    names = list(files)
    try:
        n = 0
        while time.monotonic() < deadline and s.player.proc.poll() is None:
            path = names[n % len(names)]
            kw = tracks[n % len(tracks)][2]
            first = len(s.server.messages)
            s.start_track(path, **kw)
            action = n % 12
            try:
                if action == 3:
                    wait_since(s.server, first, 'STMs', 20)
                    s.server.send_strm('p', interval=0)
                    wait_since(s.server, first, 'STMp', 10)
                    time.sleep(0.2)
                    s.server.send_strm('u', interval=0)
                elif action == 5:
                    wait_since(s.server, first, 'STMs', 20)
                    s.server.send_strm('a', interval=300)
                elif action == 7:
                    s.server.send_audg(rng.randrange(0x1000, 0x20000), rng.randrange(0x1000, 0x20000), 1)
                elif action == 9:
                    wait_since(s.server, first, 'STMs', 20)
                    # STMf only comes when an open stream was closed.
                    s.server.send_strm('f')
                    time.sleep(0.2)
                    n += 1
                    played += 1
                    continue
                elif action == 11:
                    s.server.drop_client()
                    s.server.wait_helo(10)
                    s.server.send_audg(0x10000, 0x10000, 1)
                wait_since(s.server, first, 'STMd', 30)
            except TimeoutError as e:
                problems.append('track %d (%s): %s' % (n, path, str(e)[:300]))
                break
            n += 1
            played += 1
        # The last track heard to its end.
        if not problems:
            try:
                wait_since(s.server, first, 'STMu', 30)
            except TimeoutError:
                pass
    finally:
        sampler.stopped.set()
        sampler.join(3)
        samples = list(sampler.samples)
        code = s.close()
    log = s.player.log()
    if code != 0:
        problems.append('exit status %s' % code)
    for mark in SANITIZER_MARKS:
        if mark in log:
            problems.append('sanitizer report: %s' % mark)
    for line in log.splitlines():
        if any(p.search(line) for p in errors):
            problems.append('error line: %s' % line[:200])
            break
    problems += judge(samples, 60.0)
    first = next((x for x in samples if x[0] > 60.0), samples[0] if samples else (0, 0, 0, 0))
    last = samples[-1] if samples else (0, 0, 0, 0)
    result = 'pass' if not problems else 'fail'
    row = {'date': time.strftime('%Y-%m-%d %H:%M'), 'minutes': '%.1f' % minutes, 'tracks': played,
           'rss_start_kb': first[1], 'rss_end_kb': last[1], 'fds_start': first[2], 'fds_end': last[2],
           'threads_start': first[3], 'threads_end': last[3], 'result': result}
    with open(os.path.join(out_dir, 'soak.tsv'), 'w') as f:
        f.write('\t'.join(row) + '\n' + '\t'.join(str(v) for v in row.values()) + '\n')
    print('soak: %s' % ' '.join('%s=%s' % kv for kv in row.items()), flush=True)
    for p in problems:
        print('soak: FAIL: %s' % p, flush=True)
    if problems:
        print('soak: player log tail:\n' + '\n'.join(log.splitlines()[-30:]), flush=True)
    return 0 if not problems else 1


if __name__ == '__main__':
    sys.exit(main())
