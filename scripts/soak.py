#!/usr/bin/env python3
"""Long run of the player on loopback: a gapless playlist of every format,
read from stdout faster than real time, with random pauses, skips, restarts
of the playing track, floods of track changes, volume changes, flushes,
server drops, streams reset by their peer, garbage streams, MP4 files whose
index follows the audio (fetched by a range request), the output switched
off and on (aude), a log reader that stops reading for a while, and now and
then a gapless pair of PCM tracks whose every frame is checked across the
join once the output pipe is drained. Beside it a second player on the test
DAC goes through the idle stop, aude off and on, pauses, flushes and the DAC
unplugged and back (--no-device leaves it out). A report counts for a track only when
it follows that track's own strm s (its STMc), never a report of the track
before that crossed it. Samples RSS, descriptors and threads of both players once a second
and fails on growth (RSS not under a sanitizer, whose quarantine grows by
design), on a track that never reports its end, on a frame lost at a join,
on a sanitizer report or on an unexpected error line.

    soak.py [MINUTES] [--bin PATH] [--out DIR] [--seed N] [-- PLAYER ARGS]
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
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, 'tools'), os.path.join(ROOT, 'tests', 'e2e'), os.path.join(ROOT, 'tests', 'devices')]

MAX_MINUTES = 24 * 60
SANITIZER_MARKS = ('ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'runtime error:', 'WARNING: ThreadSanitizer')
TONE_SECONDS = 2


def error_patterns():
    """The LOG_ERROR messages of the source tree, as one regular expression in a list."""
    pats = []
    for path in glob.glob(os.path.join(ROOT, 'src', '*', '*.cpp')):
        with open(path, errors='replace') as f:
            for fmt in re.findall(r'LOGE\(\s*"((?:[^"\\]|\\.)*)"', f.read()):
                text = re.escape(fmt.replace('\\n', '\n').split('\n')[0])
                text = re.sub(r'%[-+ #0-9.]*(?:l|ll|z|h)?[a-zA-Z]', '.*', text.replace('\\%', '%'))
                if text.strip('.*'):
                    pats.append(text)
    return [re.compile('|'.join('(?:%s)' % p for p in pats))] if pats else []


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
        # The index after the audio: fetched by a range request before the audio plays.
        ('m4a-index-last', 'b.m4a', ff + ['-c:a', 'aac', '{out}'], {'format': 'a', 'size': '0'}),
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


def wait_since(server, first, events, timeout):
    """The first STAT of `events` (one code or several) among the messages from
    index `first` on, in any order with the others (a short track may end
    decoding before it starts playing); its event code."""
    events = (events,) if isinstance(events, str) else tuple(events)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with server._cond:
            for m in server.messages[first:]:
                if m.code == 'STAT' and m.event in events:
                    return m.event
        time.sleep(0.02)
    raise TimeoutError('no %s within %ss' % ('/'.join(events), timeout))


def acknowledged(server, sent, timeout=10):
    """Index of the STMc that answers the strm s sent when the server had `sent`
    messages: the reports of that track are the ones from there on. A report of
    the track before (its STMu or STMd) may arrive after the strm s was sent,
    never after its STMc."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with server._cond:
            for i in range(sent, len(server.messages)):
                m = server.messages[i]
                if m.code == 'STAT' and m.event == 'STMc':
                    return i
        time.sleep(0.01)
    raise TimeoutError('no STMc for a strm s within %ss' % timeout)


def excused(line, windows):
    """True when the line's local time stamp falls in one of the (start, end) windows of wall-clock seconds."""
    m = re.match(r'\[(\d\d):(\d\d):(\d\d)\.(\d\d\d)\]', line)
    if not m or not windows:
        return False
    h, mi, sec, ms = (int(g) for g in m.groups())
    of_day = h * 3600 + mi * 60 + sec + ms / 1000.0
    for start, end in windows:
        lt = time.localtime(start)
        day_start = start - (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec + start % 1)
        t = day_start + of_day
        if t < start - 43200:
            t += 86400  # past midnight
        if start <= t <= end:
            return True
    return False


def under_sanitizer(binary):
    """True for a binary built with a sanitizer: its RSS grows by design (ASan's quarantine)."""
    try:
        with open(binary, 'rb') as f:
            data = f.read()
    except OSError:
        return False
    return any(mark in data for mark in (b'__asan_init', b'__tsan_init', b'__msan_init'))


class LogPump(threading.Thread):
    """Reads the player's standard error from a FIFO into a file; pause() stops
    reading for a while, as a stuck journal or a paused pager does."""

    def __init__(self, fifo, path):
        super().__init__(daemon=True)
        self.fifo = fifo
        self.path = path
        self.reading = threading.Event()
        self.reading.set()
        self.stalls = 0

    def run(self):
        with open(self.fifo, 'rb', buffering=0) as src, open(self.path, 'wb') as dst:
            while True:
                self.reading.wait()
                part = src.read(65536)
                if not part:
                    return
                dst.write(part)

    def pause(self):
        self.stalls += 1
        self.reading.clear()

    def resume(self):
        self.reading.set()

    def log(self):
        with open(self.path, 'rb') as f:
            return f.read().decode('utf-8', 'replace')


def garbage_files(rng, mp3):
    """Bodies no codec can make sense of: random bytes, zeros, endless small MP4
    boxes, endless ASF-looking objects, and another format's stream."""
    box = b'\x00\x00\x00\x08free'
    asf = bytes.fromhex('3026b2758e66cf11a6d900aa0062ce6c') + (24).to_bytes(8, 'little')
    return {
        '/garbage/random': bytes(rng.getrandbits(8) for _ in range(GARBAGE_BYTES)),
        '/garbage/zeros': bytes(GARBAGE_BYTES),
        '/garbage/boxes': b'\x00\x00\x00\x18ftypM4A \x00\x00\x00\x00M4A mp42' + box * (GARBAGE_BYTES // 8),
        '/garbage/objects': asf * (GARBAGE_BYTES // len(asf)),
        '/garbage/other': mp3 or bytes(GARBAGE_BYTES),
    }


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


def judge(samples, baseline_s, judge_rss=True):
    """Problems found in the samples: growth against the first minute."""
    first = [s for s in samples if s[0] <= baseline_s]
    later = [s for s in samples if s[0] > baseline_s]
    if not first or not later:
        return ['too few samples (%d)' % len(samples)]
    problems = []
    rss_base = first[-1][1]
    fd_base = max(s[2] for s in first)
    thr_base = max(s[3] for s in first)
    for t, rss, fds, thr in later if judge_rss else []:
        if rss > rss_base + 1024:
            problems.append('RSS %d kB at %.0f s, %d kB after the first minute' % (rss, t, rss_base))
            break
    # A leaked descriptor or thread stays: the last half minute never drops back to the first
    # minute's most. One more for a moment (a stream's socket beside the last one's) is no leak.
    tail = later[-30:]
    fds_end = min(s[2] for s in tail)
    if fds_end > fd_base:
        problems.append('at least %d descriptors through the last %d s, at most %d in the first minute'
                        % (fds_end, len(tail), fd_base))
    thr_end = min(s[3] for s in tail)
    if thr_end > thr_base:
        problems.append('at least %d threads through the last %d s, at most %d in the first minute'
                        % (thr_end, len(tail), thr_base))
    return problems


JOIN_FRAMES = 44100 // 2  # each half of a checked gapless pair
STALL_FLOOD = 3000  # strm t sent while the log's reader stalls
RESET_HEAD = b'HTTP/1.0 200 OK\r\nContent-Type: audio/L16\r\n\r\n'
PCM_KW = {'format': 'p', 'size': '1', 'rate': '3', 'channels': '2', 'endian': '1'}
# Weights of the actions between tracks.
ACTIONS = (('play', 6), ('pause', 2), ('skip', 2), ('restart', 1), ('flood', 1), ('seek', 1), ('volume', 2),
           ('flush', 1), ('drop', 1), ('reset', 2), ('join', 2), ('garbage', 2), ('power', 1), ('stall', 1))
# Codec letters (and the strm fields they need) fed garbage.
GARBAGE_KW = ({'format': 'f', 'size': '?'}, {'format': 'm', 'size': '?'}, {'format': 'o'}, {'format': 'u'},
              {'format': 'a', 'size': '2'}, {'format': 'a', 'size': '0'}, {'format': 'l'},
              {'format': 'w', 'size': '0', 'rate': '\x01', 'channels': '?'}, {'format': 'd'}, PCM_KW)
GARBAGE_BYTES = 256 * 1024
GARBAGE_NAMES = ()  # the garbage bodies' paths, once made


class Run:
    """The state of one soak: the session, the playlist and the counts."""

    def __init__(self, session, files, tracks, rng):
        self.s = session
        self.files = files
        self.names = [n for n in files if not n.startswith(('/join', '/garbage'))]
        self.kw = {'/%d/%s' % (i, t[0]): t[2] for i, t in enumerate(tracks)}
        self.rng = rng
        self.tracks = 0    # tracks that reported their end
        self.counts = {name: 0 for name, _ in ACTIONS}
        self.joins = 0     # gapless pairs checked frame by frame
        self.lost = 0      # pairs with a frame lost or added at the join
        self.first = 0     # message index at the start of the current track
        self.current = None
        self.flushed = False  # the last action left nothing to play out
        self.peer = None
        self.garbage = 0   # garbage streams that ended
        self.excused = []  # (start, end) wall-clock seconds whose error lines were provoked
        self.pump = None

    def start(self, path, **kw):
        self.current = path
        sent = len(self.s.server.messages)
        self.s.start_track(path, **(kw or self.kw.get(path, PCM_KW)))
        self.first = acknowledged(self.s.server, sent)

    def pick(self):
        return self.names[self.rng.randrange(len(self.names))]

    def wait(self, event, timeout):
        wait_since(self.s.server, self.first, event, timeout)

    def ended(self):
        self.wait('STMd', 30)
        self.tracks += 1

    def reset_peer(self):
        """A loopback peer that sends the head and part of a PCM body, then resets."""
        from faults_common import RawPeer
        import socket
        import struct
        body = self.files['/join/a']

        def script(peer, sock, n):
            peer.read_request(sock)
            cut = self.rng.randrange(4, len(body) // 4) * 4
            sock.sendall(RESET_HEAD + body[:cut])
            time.sleep(0.05)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            sock.close()

        if self.peer is None:
            self.peer = RawPeer(script)
        return self.peer

    def step(self, action):
        s = self.s
        self.counts[action] += 1
        flushed, self.flushed = self.flushed, False
        if action == 'reset':
            peer = self.reset_peer()
            sent = len(s.server.messages)
            s.server.send_strm('s', server_port=peer.port, server_ip='127.0.0.1',
                               request=b'GET /r HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n', **PCM_KW)
            self.first = acknowledged(s.server, sent)
            self.wait('STMd', 30)
            self.tracks += 1
            return
        if action == 'join':
            self.join(flushed)
            return
        if action == 'garbage':
            # Garbage under a codec's letter ends as a failed or an ended track, never not at all.
            began = time.time()
            self.start(self.rng.choice(GARBAGE_NAMES), **self.rng.choice(GARBAGE_KW))
            self.wait(('STMn', 'STMd'), 30)
            s.server.send_strm('q')
            time.sleep(0.2)
            self.excuse(began)
            self.flushed = True
            self.garbage += 1
            return
        if action == 'power':
            # The server switches the player off and on between tracks.
            self.idle(flushed)
            s.server.send_aude(0, 0)
            time.sleep(0.1)
            s.server.send_aude(1, 1)
        if action == 'stall':
            self.stall()
            return
        if action == 'drop':
            # Dropped while nothing is due: a report sent in the moment
            # between the server's close and the player's noticing it is
            # lost with the connection, whatever the player does.
            self.idle(flushed)
            began = time.time()
            s.server.drop_client()
            s.server.wait_helo(10)
            self.excuse(began)
            s.server.send_audg(0x10000, 0x10000, 1)
        self.start(self.pick())
        if action == 'pause':
            self.wait('STMs', 20)
            s.server.send_strm('p', interval=0)
            self.wait('STMp', 10)
            time.sleep(self.rng.uniform(0.05, 0.5))
            s.server.send_strm('u', interval=0)
        elif action in ('skip', 'restart'):
            # The server's skip: stop this stream, start another (or the same
            # one again from its start).
            self.wait('STMs', 20)
            time.sleep(self.rng.uniform(0, 0.3))
            path = self.pick() if action == 'skip' else self.current
            s.server.send_strm('q')
            self.start(path)
        elif action == 'flood':
            for _ in range(self.rng.randrange(5, 40)):
                s.server.send_strm('q')
                self.start(self.pick())
        elif action == 'seek':
            # A restart further into the track, as a seek does: the same
            # track again, after a flush.
            self.wait('STMs', 20)
            s.server.send_strm('f')
            self.start(self.current)
        elif action == 'volume':
            s.server.send_audg(self.rng.randrange(0x1000, 0x20000), self.rng.randrange(0x1000, 0x20000), 1)
        elif action == 'flush':
            self.wait('STMs', 20)
            # STMf only comes when an open stream was closed.
            s.server.send_strm('f')
            time.sleep(0.2)
            self.tracks += 1
            self.flushed = True
            return
        self.ended()

    def excuse(self, began):
        """The error lines of the time from `began` to now (and a little after) were provoked on
        purpose: a codec's complaints about garbage, the lost connection of a drop."""
        self.excused.append((began - 0.05, time.time() + 1.0))

    def stall(self):
        """The log's reader stops reading while a track plays and commands come in a flood; the
        player answers them all and plays the track to its end."""
        s = self.s
        self.pump.pause()
        try:
            self.start(self.pick())
            for i in range(STALL_FLOOD):
                s.server.send_strm('t', interval=(0x53000000 + i).to_bytes(4, 'big'))
            self.wait_stamp((0x53000000 + STALL_FLOOD - 1).to_bytes(4, 'big'), 20)
            self.ended()
        finally:
            self.pump.resume()

    def wait_stamp(self, stamp, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self.s.server._cond:
                if any(m.event == 'STMt' and m.fields.get('server_timestamp') == stamp
                       for m in self.s.server.messages[self.first:]):
                    return
            time.sleep(0.02)
        raise TimeoutError('a strm t went unanswered within %ss' % timeout)

    def idle(self, flushed):
        """Waits until the last track has played out (a flush left nothing)."""
        if not flushed and self.current is not None:
            self.wait('STMu', 30)

    def join(self, flushed):
        """Two PCM tracks back to back: every frame of both, in order, once."""
        from ctl_e2e import audio_runs, left_justified
        s = self.s
        # The output must be empty and at unity gain before the frames count.
        self.idle(flushed)
        s.server.send_audg(0x10000, 0x10000, 1)
        time.sleep(0.2)
        with s.reader.lock:
            s.reader.data.clear()
            s.reader.discard = False
        self.start('/join/a')
        self.ended()
        self.start('/join/b')
        self.ended()
        self.wait('STMu', 30)
        # Every frame written before the STMu, out of the pipe and read, before judging.
        time.sleep(0.1)
        if not s.reader.wait_bytes(s.reader.position(), 10):
            raise TimeoutError('the output pipe was not drained')
        s.reader.stop()
        frames = s.reader.frames()
        with s.reader.lock:
            s.reader.data.clear()
        heard = [f for a, b in audio_runs(frames) for f in frames[a:b]]
        self.joins += 1
        if heard != left_justified(self.join_frames):
            self.lost += 1
            raise TimeoutError('gapless pair: %d frames heard, %d sent' % (len(heard), len(self.join_frames)))


class DeviceRun(threading.Thread):
    """A second player on the test DAC with the idle stop (-S 1), through the device's own
    paths in random order: a track to its end, the idle stop, aude off and on, a pause, a
    flush, the DAC unplugged and back. Every command is answered, and a track played after
    any of them reports its end."""

    ACTIONS = (('play', 3), ('idle', 2), ('power', 2), ('pause', 2), ('flush', 1), ('unplug', 1))

    def __init__(self, rng, seconds, body):
        super().__init__(daemon=True)
        from alsa_devices import TestDevices
        from plexo_server import HttpServer, Player, PlexoServer
        self.devices = TestDevices()
        self.server = PlexoServer()
        self.http = HttpServer({'/d.pcm': body})
        self.player = Player(self.server.port, args=['-o', 'qdac', '-S', '1'], env=self.devices.env())
        if not self.server.accept(15):
            raise RuntimeError('device player did not connect: ' + self.player.log()[-2000:])
        self.server.wait_helo(10)
        self.server.send_audg(0x10000, 0x10000, 1)
        self.rng = rng
        self.seconds = seconds
        self.counts = {name: 0 for name, _ in self.ACTIONS}
        self.tracks = 0
        self.first = 0
        self.stamp = 0
        self.worst_answer = 0.0  # seconds, the slowest strm t answer
        self.problem = None
        self.sampler = Sampler(self.player.proc.pid)

    def wait(self, event, timeout):
        wait_since(self.server, self.first, event, timeout)

    def play(self):
        sent = len(self.server.messages)
        self.server.send_strm('s', server_port=self.http.port, server_ip='127.0.0.1',
                              request=self.http.request('/d.pcm'), **PCM_KW)
        self.first = acknowledged(self.server, sent)

    def played_out(self):
        self.wait('STMd', 30)
        self.wait('STMu', 30)
        self.tracks += 1

    def answered(self):
        self.stamp += 1
        stamp = (0x54000000 + self.stamp).to_bytes(4, 'big')
        t0 = time.monotonic()
        self.server.send_strm('t', interval=stamp)
        end = t0 + 2.0
        while time.monotonic() < end:
            with self.server._cond:
                if any(m.event == 'STMt' and m.fields.get('server_timestamp') == stamp
                       for m in self.server.messages[self.first:]):
                    self.worst_answer = max(self.worst_answer, time.monotonic() - t0)
                    return
            time.sleep(0.005)
        raise TimeoutError('a strm t on the device went unanswered for 2 s')

    def step(self, action):
        self.counts[action] += 1
        srv = self.server
        if action == 'play':
            self.play()
            self.played_out()
        elif action == 'idle':
            time.sleep(1.6)  # past the idle stop
            self.answered()
        elif action == 'power':
            srv.send_aude(0, 0)
            time.sleep(0.1)
            srv.send_aude(1, 1)
            self.answered()
        elif action == 'pause':
            self.play()
            self.wait('STMs', 20)
            srv.send_strm('p', interval=0)
            self.wait('STMp', 10)
            time.sleep(self.rng.uniform(0.05, 0.5))
            self.answered()
            srv.send_strm('u', interval=0)
            self.played_out()
        elif action == 'flush':
            self.play()
            self.wait('STMs', 20)
            srv.send_strm('f')
            time.sleep(0.2)
            self.answered()
        elif action == 'unplug':
            self.devices.unplug()
            time.sleep(self.rng.uniform(0.2, 1.5))
            self.answered()
            self.devices.plug()
            self.play()
            self.played_out()

    def run(self):
        self.sampler.start()
        names = [n for n, _ in self.ACTIONS]
        weights = [w for _, w in self.ACTIONS]
        deadline = time.monotonic() + self.seconds
        try:
            while time.monotonic() < deadline and self.player.proc.poll() is None:
                action = self.rng.choices(names, weights)[0]
                try:
                    self.step(action)
                except TimeoutError as e:
                    self.problem = 'device, after %d tracks, %s: %s' % (self.tracks, action, str(e)[:300])
                    return
            if self.player.proc.poll() is not None:
                self.problem = 'device player ended with status %s' % self.player.proc.returncode
        finally:
            self.sampler.stopped.set()

    def close(self):
        self.sampler.join(3)
        self.devices.plug()
        code = self.player.stop()
        log = self.player.log()
        self.server.close()
        self.http.close()
        self.devices.close()
        return code, log


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('minutes', nargs='?', type=float, default=30)
    ap.add_argument('--bin', default=os.environ.get('QUORVEL_BIN', os.path.join(ROOT, 'build', 'release', 'quorvel')))
    ap.add_argument('--out', default=None, help='directory for soak.tsv (default: next to the binary)')
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--no-device', action='store_true', help='leave out the player on the test DAC')
    argv = list(sys.argv[1:] if argv is None else argv)
    player_args = argv[argv.index('--') + 1:] if '--' in argv else []
    if '--' in argv:
        argv = argv[:argv.index('--')]
    opts = ap.parse_args(argv)
    opts.player_args = player_args
    minutes = max(1.5, min(opts.minutes, MAX_MINUTES))
    os.environ['QUORVEL_BIN'] = opts.bin
    out_dir = opts.out or os.path.join(os.path.dirname(os.path.abspath(opts.bin)), 'reliability')
    os.makedirs(out_dir, exist_ok=True)

    from ctl_e2e import Session, make_track, pcm16
    global GARBAGE_NAMES
    tmp = tempfile.mkdtemp(prefix='quorvel-soak-')
    try:
        tracks = make_playlist(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    files = {'/%d/%s' % (i, name): body for i, (name, body, _) in enumerate(tracks)}
    garbage = garbage_files(random.Random(opts.seed), next((b for n, b, _ in tracks if n == 'mp3'), None))
    files.update(garbage)
    GARBAGE_NAMES = tuple(sorted(garbage))
    join_a, join_b = make_track(JOIN_FRAMES, seed=21), make_track(JOIN_FRAMES, seed=22)
    files['/join/a'] = pcm16(join_a)
    files['/join/b'] = pcm16(join_b)
    print('soak: %.1f minutes, formats: %s, seed %d' % (minutes, ' '.join(t[0] for t in tracks), opts.seed),
          flush=True)

    rng = random.Random(opts.seed)
    errors = error_patterns()
    judge_rss = not under_sanitizer(opts.bin)
    # Standard error through a FIFO the soak reads, and stops reading now and then.
    log_dir = tempfile.mkdtemp(prefix='quorvel-soak-log-')
    fifo = os.path.join(log_dir, 'stderr')
    os.mkfifo(fifo)
    pump = LogPump(fifo, os.path.join(log_dir, 'stderr.log'))
    pump.start()
    import ctl_e2e
    real_player = ctl_e2e.Player
    ctl_e2e.Player = lambda *a, **k: real_player(*a, stderr_path=fifo, **k)
    try:
        # The control protocol's debug lines give a stalled reader something to miss.
        s = Session(files, speed=16.0, args=['-d', 'plexo=debug'] + opts.player_args)
    finally:
        ctl_e2e.Player = real_player
    s.player.log = pump.log
    s.reader.stop()  # keep draining stdout, store nothing
    # The reader gives up after its own bound (2 minutes); it must outlast the
    # run, or the output blocks on a full pipe near the end.
    s.reader.deadline = time.monotonic() + minutes * 60 + 120
    sampler = Sampler(s.player.proc.pid)
    sampler.start()
    device = None
    if not opts.no_device:
        try:
            device = DeviceRun(random.Random(opts.seed + 1), minutes * 60, pcm16(make_track(44100, seed=23)))
            device.start()
        except (unittest.SkipTest, RuntimeError) as e:
            print('soak: no device run (%s)' % e, flush=True)
            device = None
    deadline = time.monotonic() + minutes * 60
    run = Run(s, files, tracks, rng)
    run.pump = pump
    run.join_frames = join_a + join_b
    problems = []
    names = [n for n, _ in ACTIONS]
    weights = [w for _, w in ACTIONS]
    try:
        while time.monotonic() < deadline and s.player.proc.poll() is None:
            action = rng.choices(names, weights)[0]
            try:
                run.step(action)
            except TimeoutError as e:
                problems.append('after %d tracks, %s: %s' % (run.tracks, action, str(e)[:300]))
                break
        # The last track heard to its end.
        if not problems:
            try:
                run.wait('STMu', 30)
            except TimeoutError:
                pass
    finally:
        sampler.stopped.set()
        sampler.join(3)
        samples = list(sampler.samples)
        if run.peer:
            run.peer.close()
        code = s.close()
        pump.resume()
        pump.join(10)
        device_code, device_log = None, ''
        if device:
            device.join(120)
            device_code, device_log = device.close()
    log = s.player.log()
    shutil.rmtree(log_dir, ignore_errors=True)
    log_lost = sum(int(n) for n in re.findall(r'(\d+) log lines lost', log))
    if code != 0:
        problems.append('exit status %s' % code)
    for mark in SANITIZER_MARKS:
        if mark in log:
            problems.append('sanitizer report: %s' % mark)
    for line in log.splitlines():
        # The cheap test first: the log of a long run has millions of lines, few of them errors.
        if any(p.search(line) for p in errors) and not excused(line, run.excused):
            problems.append('error line: %s' % line[:200])
            break
    problems += judge(samples, 60.0, judge_rss)
    if device:
        if device.problem:
            problems.append(device.problem)
        if device_code != 0:
            problems.append('device player exit status %s' % device_code)
        for mark in SANITIZER_MARKS:
            if mark in device_log:
                problems.append('device player sanitizer report: %s' % mark)
        problems += ['device player: ' + p for p in judge(list(device.sampler.samples), 60.0, judge_rss)]
    first = next((x for x in samples if x[0] > 60.0), samples[0] if samples else (0, 0, 0, 0))
    last = samples[-1] if samples else (0, 0, 0, 0)
    result = 'pass' if not problems else 'fail'
    row = {'date': time.strftime('%Y-%m-%d %H:%M'), 'minutes': '%.1f' % minutes, 'tracks': run.tracks,
           'rss_start_kb': first[1], 'rss_end_kb': last[1], 'fds_start': first[2], 'fds_end': last[2],
           'threads_start': first[3], 'threads_end': last[3], 'joins': run.joins, 'joins_lost': run.lost,
           'rss_judged': 'yes' if judge_rss else 'no (sanitizer)', 'garbage': run.garbage,
           'log_stalls': pump.stalls, 'log_lines_lost': log_lost,
           'device_tracks': device.tracks if device else '-',
           'device_worst_answer_ms': '%.0f' % (device.worst_answer * 1000) if device else '-',
           'device_rss_kb': '%s->%s' % (device.sampler.samples[0][1], device.sampler.samples[-1][1])
           if device and device.sampler.samples else '-',
           'device_fds': '%s->%s' % (device.sampler.samples[0][2], device.sampler.samples[-1][2])
           if device and device.sampler.samples else '-',
           'device_actions': ' '.join('%s=%d' % kv for kv in device.counts.items()) if device else '-',
           'actions': ' '.join('%s=%d' % kv for kv in run.counts.items()), 'result': result}
    # One row per run: more than one row means the stage needed another try.
    path = os.path.join(out_dir, 'soak.tsv')
    fresh = not os.path.exists(path)
    if not fresh:
        with open(path) as f:
            if f.readline().rstrip('\n').split('\t') != list(row):
                # Columns changed: the old runs keep their own file.
                os.replace(path, path + '.old')
                fresh = True
    with open(path, 'a') as f:
        if fresh:
            f.write('\t'.join(row) + '\n')
        f.write('\t'.join(str(v) for v in row.values()) + '\n')
    print('soak: %s' % ' '.join('%s=%s' % kv for kv in row.items()), flush=True)
    for p in problems:
        print('soak: FAIL: %s' % p, flush=True)
    if problems:
        print('soak: player log tail:\n' + '\n'.join(log.splitlines()[-30:]), flush=True)
        with open(os.path.join(out_dir, 'soak-player.log'), 'w') as f:
            f.write(log)
        if device:
            with open(os.path.join(out_dir, 'soak-device-player.log'), 'w') as f:
                f.write(device_log)
    return 0 if not problems else 1


if __name__ == '__main__':
    sys.exit(main())
