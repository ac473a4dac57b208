"""Many tracks through the whole player in one session, compared exactly.

HeldSession keeps the player's standard output (a pipe) unread while the
tracks of a batch are decoded into a large output buffer, letting the
output move only as far as the decoder needs to begin the next track, and
reads it at full speed once the last track has been decoded. The output
never runs dry in between, so no silence is inserted, and a PCM marker
track before, between and after the tracks cuts the output into exact
pieces, one per track. Tracks follow one another as a server plays them:
the next "strm" after "STMd".

The test here checks that way of capturing on PCM tracks.
"""
# ctest-timeout: 120
import array
import fcntl
import os
import select
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

from ctl_e2e import make_track, need_binary, pcm16
from plexo_server import HttpServer, Player, PlexoServer

FRAME = 8
OUTPUT_KB = 65536  # room for a batch: about 190 s of 44.1 kHz audio
BATCH_FRAMES = (OUTPUT_KB * 1024 - (8 << 20)) // FRAME
MARKER_FRAMES = 8192  # longer than the output runs on past a track start
LOCAL_PORT = 3483  # with 127.0.0.1 the request is a local path
TESTDATA = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'shared',
                                         'testdata'))


def testdata(*parts):
    """Path of a public test file; skips the test where the folder is absent."""
    path = os.path.join(TESTDATA, *parts)
    if not os.path.exists(path):
        raise unittest.SkipTest('public test data not found at %s' % path)
    return path


def read_tsv(path):
    with open(path, encoding='utf-8') as f:
        lines = [line.rstrip('\n').split('\t') for line in f if line.strip()]
    head = lines[0]
    return [dict(zip(head, row)) for row in lines[1:]]


def s32(data):
    """Interleaved left/right samples of raw 32-bit output."""
    a = array.array('i')
    a.frombytes(bytes(data[:len(data) // FRAME * FRAME]))
    if sys.byteorder != 'little':
        a.byteswap()
    return a


def left_justified_bytes(frames16):
    return struct.pack('<%di' % (2 * len(frames16)), *[v << 16 for f in frames16 for v in f])


_MARK_START = make_track(MARKER_FRAMES, seed=9001)
_MARK_END = make_track(MARKER_FRAMES, seed=9002)
MARK_START_OUT = left_justified_bytes(_MARK_START)
MARK_END_OUT = left_justified_bytes(_MARK_END)
_MARKER_FILES = {'/.mark-start': pcm16(_MARK_START), '/.mark-end': pcm16(_MARK_END)}


class Track:
    """One stream to play: served over HTTP (`path` a key of the session's
    files) or, with local=True, read by the player from a file."""

    def __init__(self, path, local=False, est_frames=0, **strm):
        self.path = path
        self.local = local
        self.est_frames = est_frames
        self.strm = strm


class Played:
    """What one track gave: its end event ('STMd' or 'STMn') and its output."""

    def __init__(self, track, event, data):
        self.track = track
        self.event = event
        self.data = data

    def samples(self):
        return s32(self.data)

    @property
    def frames(self):
        return len(self.data) // FRAME


class _Pipe:
    """The player's stdout, read only when asked to."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        # Silence fills the pipe only at real time: a small pipe is full soon after the player idles.
        try:
            fcntl.fcntl(self.fd, getattr(fcntl, 'F_SETPIPE_SZ', 1031), 1 << 16)
        except OSError:
            pass
        try:
            self.capacity = fcntl.fcntl(self.fd, getattr(fcntl, 'F_GETPIPE_SZ', 1032))
        except OSError:
            self.capacity = 65536
        self.total = 0  # bytes read since the player started
        self.drainer = None

    def waiting(self):
        n = array.array('i', [0])
        fcntl.ioctl(self.fd, termios.FIONREAD, n, True)
        return n[0]

    def wait_full(self, timeout=5.0):
        """Until the writer is blocked on a full pipe: only then does reading hold the output."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.waiting() < self.capacity - 4096:
            time.sleep(0.005)

    def step(self):
        """Lets the writer make about one pass of the output: takes 16 KB
        from the full pipe, then waits until the writer is blocked again."""
        before = self.waiting()
        part = self.read(1 << 14)
        # Refilled, or (the pipe fills by pages) filling again and then stopped.
        emptied = before - len(part)
        deadline = time.monotonic() + 1.0
        last, still = -1, 0
        while time.monotonic() < deadline and still < 3:
            now = self.waiting()
            if now >= before:
                break
            still = still + 1 if now == last and now > emptied else 0
            last = now
            time.sleep(0.0003)
        return part

    def read(self, limit, timeout=5.0):
        """Up to `limit` bytes; b'' when nothing came in time or the pipe closed."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        part = os.read(self.fd, limit) if ready else b''
        self.total += len(part)
        return part

    def drain(self):
        """Keeps reading, in the background, so that a writing player can stop."""
        def run():
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    if not os.read(self.fd, 1 << 20):
                        return
                except OSError:
                    return
        self.drainer = threading.Thread(target=run, daemon=True)
        self.drainer.start()


class _Log:
    """Counts lines of the player's log as it grows.

    The file may trail what the player has already said on the wire (on
    Windows every line goes through the log's thread), so a count is only
    whole up to the point the file has reached."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.tail = b''
        self.counts = {}

    def count(self, text):
        with open(self.path, 'rb') as f:
            f.seek(self.offset)
            more = f.read()
        self.offset += len(more)
        lines = (self.tail + more).split(b'\n')
        self.tail = lines.pop()
        for line in lines:
            for key in (b'setting track_start', b'track start sample rate', b'vers taken quietly'):
                if key in line:
                    self.counts[key] = self.counts.get(key, 0) + 1
            # The decode thread's last line for a track, just before the end it reports.
            if line.rstrip(b'\r').endswith((b' decode complete', b' decode error')):
                self.counts[b'decode end'] = self.counts.get(b'decode end', 0) + 1
        return self.counts.get(text, 0)


class HeldSession:
    """Player with stdout on a held pipe, control server and HTTP server, all on loopback.

    The decoder starts a track only once the output has played the first
    frame of the one before. So while a track waits, the pipe is read just
    far enough for the output to pass the waiting start, which the log tells
    ("setting track_start" from the codecs, "track start" from the output);
    the output then stops again a pass or two later, well inside the track
    (markers and played files are longer than that), and never runs dry.
    That holds only while the pipe is full, so each play waits for that first
    (idle silence fills it at real time).
    """

    def __init__(self, files=None, args=(), gain=0x10000):
        self.server = PlexoServer()
        served = dict(_MARKER_FILES)
        served.update(files or {})
        self.http = HttpServer(served)
        self.player = Player(self.server.port, args=['-o', '-', '-b', '4096:%d' % OUTPUT_KB, '-d', 'decode=info',
                                                     '-d', 'output=info', '-d', 'plexo=debug'] + list(args),
                             stdout_path='pipe')
        self.pipe = _Pipe(self.player.proc.stdout)
        self.log = _Log(self.player.stderr_path)
        self.data = bytearray()
        self.data_at = 0
        self.ended = 0  # tracks whose end ('STMd' or 'STMn') has come
        self.probes = 0  # "vers" sent to see the log catch up
        if not self.server.accept(10):
            self.close()
            raise AssertionError('player did not connect; log:\n' + self.player.log())
        self.helo = self.server.wait_helo(10)
        # The output starts at volume 0 until the server sets it.
        self.server.send_audg(gain, gain, 1)

    def _push_to_waiting_start(self, started_before, deadline):
        """While the new track has not begun and a start is ahead of the output, lets the output move."""
        while time.monotonic() < deadline:
            if self.log.count(b'setting track_start') != started_before:
                return
            if self.log.count(b'track start sample rate') >= started_before:
                return
            part = self.pipe.step()
            if not part and self.player.proc.poll() is not None:
                return
            self.data += part
            self._log_caught_up(deadline)

    def _log_caught_up(self, deadline):
        """Until the log holds every line said before the output's last
        write: the output puts a track's start to the log before that
        write, so a "vers" the player logs on arrival comes after it. Without
        this the session may let the output run on for as long as the log
        trails, past the next track's start and into a gap."""
        self.probes += 1
        self.server.send(b'vers' + b'0.0.0')
        give_up = min(deadline, time.monotonic() + 10)
        while self.log.count(b'vers taken quietly') < self.probes:
            if time.monotonic() > give_up or self.player.proc.poll() is not None:
                raise AssertionError('the log never showed "vers" %d; log:\n%s'
                                     % (self.probes, self.player.log()[-3000:]))
            time.sleep(0.0002)

    def _starts_so_far(self):
        """The decoder's track starts, counted once the log has caught up
        with the last end reported: that track's start is logged before its
        end, and a start still missing would look like the next track's."""
        deadline = time.monotonic() + 10
        while self.log.count(b'decode end') < self.ended:
            if time.monotonic() > deadline or self.player.proc.poll() is not None:
                raise AssertionError('the log never showed the end of track %d; log:\n%s'
                                     % (self.ended, self.player.log()[-3000:]))
            time.sleep(0.002)
        return self.log.count(b'setting track_start')

    def _start(self, track):
        if track.local:
            kw = dict(server_ip='127.0.0.1', server_port=LOCAL_PORT, request=track.path.encode())
        else:
            kw = dict(server_ip='127.0.0.1', server_port=self.http.port, request=self.http.request(track.path))
        kw.update(track.strm)
        started = self._starts_so_far()
        self.server.send_strm('s', **kw)
        if kw.get('autostart') in ('2', '3'):
            # As a server does for radio: release the body with the interval the head announces.
            head = self.server.wait_message(code='RESP', timeout=15).payload.decode('latin-1').lower()
            metaint = 0
            for line in head.split('\r\n'):
                if line.startswith('icy-metaint:'):
                    metaint = int(line.split(':', 1)[1])
            self.server.send_cont(metaint=metaint)
        deadline = time.monotonic() + 60
        while True:
            try:
                event = self.server.wait_message(code='STAT', timeout=0.05,
                                                 pred=lambda m: m.event in ('STMd', 'STMn')).event
                self.ended += 1
                return event
            except TimeoutError as e:
                if time.monotonic() > deadline:
                    raise AssertionError('%s: no end of the track within 60 s (%s); decoder starts %d (%d before '
                                         'it), output starts %d; log:\n%s'
                                         % (track.path, str(e)[-300:], self.log.count(b'setting track_start'),
                                            started, self.log.count(b'track start sample rate'),
                                            self.player.log()[-3000:])) from None
            self._push_to_waiting_start(started, deadline)

    def play(self, tracks):
        """Plays the tracks back to back, held; returns a Played for each."""
        mark = dict(format='p', size='1', rate='3', channels='2', endian='1')
        self.pipe.wait_full()
        self.data = bytearray()
        self.data_at = self.pipe.total
        events = []
        self._start(Track('/.mark-start', **mark))
        for i, t in enumerate(tracks):
            events.append(self._start(t))
            self._start(Track('/.mark-start' if i + 1 < len(tracks) else '/.mark-end', **mark))
        if not tracks:
            self._start(Track('/.mark-end', **mark))
        deadline = time.monotonic() + 60
        look = 0
        while self.data.find(MARK_END_OUT, look) < 0:
            look = max(0, len(self.data) - len(MARK_END_OUT))
            part = self.pipe.read(1 << 20)
            if (not part and self.player.proc.poll() is not None) or time.monotonic() > deadline:
                raise AssertionError('the end marker never came out; log:\n' + self.player.log()[-3000:])
            self.data += part
        self.server.wait_message(code='STAT', event='STMu', timeout=20)
        data = bytes(self.data)
        return [Played(t, e, d) for t, e, d in zip(tracks, events, self._split(data, self.data_at, len(tracks)))]

    def play_all(self, tracks):
        """As play, in batches that fit the output buffer."""
        out, batch, frames = [], [], 0
        for t in tracks:
            need = t.est_frames + MARKER_FRAMES
            if batch and frames + need > BATCH_FRAMES:
                out += self.play(batch)
                batch, frames = [], 0
            batch.append(t)
            frames += need
        return out + (self.play(batch) if batch else [])

    @staticmethod
    def _split(data, at, count):
        end = data.rfind(MARK_END_OUT)
        starts = []
        pos = data.find(MARK_START_OUT)
        while 0 <= pos < end:
            starts.append(pos)
            pos = data.find(MARK_START_OUT, pos + len(MARK_START_OUT))
        if len(starts) != max(count, 1):
            raise AssertionError('%d start markers for %d tracks' % (len(starts), count))
        for p in starts + [end]:
            if (at + p) % FRAME:
                raise AssertionError('marker not on a frame boundary')
        bounds = starts + [end]
        return [data[bounds[i] + len(MARK_START_OUT):bounds[i + 1]] for i in range(count)]

    def alive(self):
        return self.player.proc.poll() is None

    def close(self):
        self.pipe.drain()
        code = self.player.end()
        self.pipe.drainer.join(5)  # at end of file, the player gone; then the pipe may close
        self.player.stop()
        self.http.close()
        self.server.close()
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def ffmpeg_stereo(path, bits=32):
    """FFmpeg's decode of the first audio stream as interleaved 16- or 32-bit
    stereo; mono goes on both sides (its own up-mixing would scale it)."""
    channels = int(subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'a:0', '-show_entries',
                                   'stream=channels', '-of', 'csv=p=0', path],
                                  check=True, capture_output=True, text=True).stdout.split()[0])
    fmt = 's%dle' % bits
    raw = subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-i', path, '-map', '0:a:0', '-f', fmt, '-c:a',
                          'pcm_' + fmt, '-'], check=True, capture_output=True).stdout
    a = array.array('i' if bits == 32 else 'h')
    a.frombytes(raw[:len(raw) // (a.itemsize * channels) * a.itemsize * channels])
    if channels == 1:
        stereo = array.array(a.typecode, bytes(2 * a.itemsize * len(a)))
        stereo[0::2] = a
        stereo[1::2] = a
        return stereo
    return a


def pcm_at_depth(samples, channels, bits):
    """Left-justified stereo samples as the stream's own samples at `bits`,
    little-endian in whole bytes (the layout a FLAC MD5 is taken over);
    None when the low bits below `bits` are not all zero."""
    a = samples if channels == 2 else samples[0::2]
    nbytes = (bits + 7) // 8
    shift = 32 - bits
    if bits % 8 == 0:
        raw = a.tobytes()
        for k in range(4 - nbytes):
            if raw[k::4].count(0) != len(a):
                return None
        src_at = 4 - nbytes
    else:
        mask = (1 << shift) - 1
        if any(v & mask for v in a):
            return None
        raw = array.array('i', [v >> shift for v in a]).tobytes()
        src_at = 0
    out = bytearray(len(a) * nbytes)
    for k in range(nbytes):
        out[k::nbytes] = raw[src_at + k::4]
    return bytes(out)


class CaptureOfQueuedTracks(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def test_pcm_tracks_queued_ahead_come_out_exact(self):
        # Different rates, widths and byte orders, each held until the output
        # has reached the one before, then all read at once.
        a = make_track(30011, seed=1)
        b = make_track(9000, seed=2)
        c = make_track(20000, seed=3)
        c24_values = [(v << 8) | 0x5A for f in c for v in f]
        c24 = b''.join((v & 0xFFFFFF).to_bytes(3, 'little') for v in c24_values)
        files = {'/a': pcm16(a), '/b': pcm16(b, big_endian=True), '/c': c24}
        tracks = [Track('/a', format='p', size='1', rate='3', channels='2', endian='1'),
                  Track('/b', format='p', size='1', rate='4', channels='2', endian='0'),
                  Track('/c', format='p', size='2', rate='9', channels='2', endian='1')]
        with HeldSession(files) as s:
            first = s.play(tracks)
            again = s.play(tracks[:1])  # a second batch in the same session
            self.assertTrue(s.alive())
        self.assertEqual([p.event for p in first + again], ['STMd'] * 4)
        want = [left_justified_bytes(a), left_justified_bytes(b),
                struct.pack('<%di' % len(c24_values), *[v << 8 for v in c24_values])]
        for played, expect in zip(first + again, want + want[:1]):
            self.assertEqual(played.frames, len(expect) // FRAME, played.track.path)
            self.assertTrue(played.data == expect, played.track.path + ' differs')


if __name__ == '__main__':
    unittest.main()
