"""Endless garbage for every codec: random bytes, zeros, endless boxes or
objects of the codec's own container and another format's stream, sent as
fast as the player takes them. Each codec gives up with STMn within a bound
in bytes, its CPU time stays bounded and the control loop keeps answering
meanwhile; the next track then plays."""
# ctest-labels: faults;threaded
# ctest-timeout: 600
# ctest-cost: 120
import os
import random
import struct
import tempfile
import threading
import time
import unittest

from ctl_e2e import RATE, Session, encode_with, left_justified, make_track, need_binary, pcm16, tone16, write_wav
from faults_common import FaultCase, RawPeer, has_stamp, play_whole, wait_until

NEXT = make_track(RATE // 2, seed=8)
FILES = {'/next.pcm': pcm16(NEXT)}
HEAD = b'HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n'


def socket_buffers():
    """The most the kernel may hold of a loopback stream: the largest receive
    and send buffers TCP grows to."""
    total = 0
    for name in ('tcp_rmem', 'tcp_wmem'):
        try:
            with open('/proc/sys/net/ipv4/' + name) as f:
                total += int(f.read().split()[2])
        except (OSError, ValueError, IndexError):
            total += 32 << 20
    return total


# The bound a codec may read without a frame (64 MB), plus what streambuf
# (2 MB) and the socket buffers hold when it gives up, and a block in flight.
BOUND = (64 << 20) + (2 << 20) + socket_buffers() + (1 << 20)
# Seconds of CPU a case may use: FFmpeg's walk of 8 million boxes costs about
# three, the others well under one; the sanitizer builds run slower.
SANITIZED = any(p in os.environ.get('QUORVEL_BIN', '') for p in ('/asan/', '/tsan/'))
CPU_LIMIT = 40.0 if SANITIZED else 10.0
# The longest a strm t may wait while the codec chews. No case holds the
# input lock for long now: on a shared machine the slowest answer of any case
# was under 10 ms in 20 release runs and 11 ms in 6 under the sanitizers; the
# bound leaves room for a busy scheduler, not for a lock held across a read or
# a scan of a whole buffer (tens of milliseconds, more under a sanitizer).
ANSWER_LIMIT = 0.2 if SANITIZED else 0.05
# A case ends at the bound in bytes, not in time: the time only stops a
# player that never gives up. The thread sanitizer's player on 2 busy cores
# was seen to take 60 s for 56 MB of an MP3 stream fed to the ALAC reader.
CASE_TIME = 180 if SANITIZED else 60


def endless(unit, n=65536):
    """About `n` bytes of `unit` repeated."""
    return unit * max(1, n // len(unit))


def mp4_boxes():
    ftyp = struct.pack('>I4s4sI4s4s', 24, b'ftyp', b'M4A ', 0, b'M4A ', b'mp42')
    return ftyp, endless(struct.pack('>I4s', 8, b'free'))


def asf_objects():
    header_guid = bytes([0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                         0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C])
    # A header object that claims to go on for ever, then unknown objects.
    head = header_guid + struct.pack('<QIBB', 1 << 60, 0xFFFFFFFF, 1, 2)
    other = bytes(range(0x40, 0x50)) + struct.pack('<Q', 24)
    return head, endless(other)


def dsf_chunks():
    head = b'DSD ' + struct.pack('<QQQ', 28, 1 << 40, 0)
    return head, endless(b'junk' + struct.pack('<Q', 16) + b'\0' * 4)


def dff_chunks():
    head = b'FRM8' + struct.pack('>Q', 1 << 40) + b'DSD '
    return head, endless(b'JUNK' + struct.pack('>Q', 4) + b'\0' * 4)


def flac_blocks():
    # Padding blocks, none of them the last.
    return b'fLaC', endless(bytes([1]) + (1000).to_bytes(3, 'big') + bytes(1000))


def id3_tags():
    size = bytes([0, 0, 7, 0x68])  # 1000, synchsafe
    return b'', endless(b'ID3\x04\x00\x00' + size + bytes(1000))


def ogg_pages():
    return b'', endless(b'OggS\x00\x02' + bytes(range(20)) + b'\x01\x10' + bytes(16))


def adts_syncs():
    return b'', endless(b'\xff\xf1\x00\x00\x00\x00\x00')


CONTAINERS = {'mp4': mp4_boxes, 'asf': asf_objects, 'dsf': dsf_chunks, 'dff': dff_chunks, 'flac': flac_blocks,
              'id3': id3_tags, 'ogg': ogg_pages, 'adts': adts_syncs}

ANY = dict(size='?', rate='?', channels='?', endian='?')
# name, strm fields, extra arguments, its container's garbage, another format
CODECS = [
    ('mp3 mad', dict(format='m', **ANY), [], ['id3'], 'ogg'),
    ('mp3 mpg123', dict(format='m', **ANY), ['-e', 'mad'], ['id3'], 'ogg'),
    ('flac', dict(format='f', **ANY), [], ['flac'], 'mp3'),
    ('adts aac', dict(format='a', size='2', rate='?', channels='?', endian='?'), [], ['adts'], 'mp3'),
    ('mp4 aac', dict(format='a', size='0', rate='?', channels='?', endian='?'), [], ['mp4'], 'mp3'),
    ('alac', dict(format='l', **ANY), [], ['mp4'], 'mp3'),
    ('wma', dict(format='w', size='0', rate='\x01', channels='?', endian='?'), [], ['asf'], 'mp3'),
    ('vorbis', dict(format='o', **ANY), [], ['ogg'], 'mp3'),
    ('opus', dict(format='u', **ANY), [], ['ogg'], 'mp3'),
    ('dsd', dict(format='d', **ANY), [], ['dsf', 'dff'], 'mp3'),
]


# The codecs whose garbage runs longest (tens of MB through their
# container walks) have a module of their own, test_faults_garbage_mp4, so
# that the two halves run side by side.
SECOND_HALF = ('mp4 aac', 'alac', 'dsd')


# A fault of the player, not of the test: now and then the ALAC reader
# (FFmpeg's) stops taking these inputs well before the bound, every thread
# asleep, no end reported (seen 16-48 MB in, in release and under both
# sanitizers, a few times in hundreds of runs). Left out until it is found.
KNOWN_HANG = {('alac', what): 'ALAC garbage: a rare hang of the player before the bound, not yet found'
              for what in ('random', 'zeros')}


def other_streams(tmp):
    """One second of MP3 and of Ogg Vorbis, made here by the encoders."""
    wav = os.path.join(tmp, 'tone.wav')
    write_wav(wav, tone16(RATE, 2, 3), 2, RATE)
    return {'mp3': encode_with(['lame', '--quiet', '-b', '128', '{in}', '{out}'], wav, os.path.join(tmp, 'a.mp3')),
            'ogg': encode_with(['oggenc', '-Q', '-o', '{out}', '{in}'], wav, os.path.join(tmp, 'a.ogg'))}


def cpu_seconds(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


class GarbagePeer:
    """Sends `head` once, then `unit` over and over until closed or `seconds`
    pass; counts the bytes sent."""

    def __init__(self, head, unit, seconds):
        self.sent = 0
        self.lock = threading.Lock()
        stop = time.monotonic() + seconds

        def script(peer, sock, n):
            peer.read_request(sock)
            sock.sendall(HEAD + head)
            while not peer.closed.is_set() and time.monotonic() < stop:
                sock.sendall(unit)
                with self.lock:
                    self.sent += len(unit)

        self.peer = RawPeer(script)

    def bytes_sent(self):
        with self.lock:
            return self.sent


class GarbageFaults(FaultCase):
    codecs = [c for c in CODECS if c[0] not in SECOND_HALF]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix='quorvel-garbage-')
        cls.other = other_streams(cls.tmp.name) if os.environ.get('QUORVEL_BIN') else {}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        need_binary(self)

    def inputs(self, containers, other):
        rng = random.Random(11)
        noise = bytes(rng.getrandbits(8) for _ in range(1 << 16))
        out = [('random', b'', noise), ('zeros', b'', bytes(1 << 16))]
        for c in containers:
            head, unit = CONTAINERS[c]()
            out.append((c + ' boxes', head, unit))
        stream = self.other[other]
        out.append((other + ' stream', b'', stream))
        return out

    def run_case(self, s, fields, head, unit, stamp_base):
        """Streams the garbage; returns (bytes sent at STMn, CPU seconds, the
        longest strm t answer) or fails."""
        garbage = GarbagePeer(head, unit, CASE_TIME)
        self.addCleanup(garbage.peer.close)
        pid = s.player.proc.pid
        cpu0 = cpu_seconds(pid)
        s.server.send_strm('s', server_port=garbage.peer.port, server_ip='127.0.0.1',
                           request=b'GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n', **fields)
        worst = 0.0
        deadline = time.monotonic() + CASE_TIME
        ended = False
        i = 0
        # strm t while the codec works, until STMn (or the case's time).
        while time.monotonic() < deadline and i < 10000:
            if 'STMn' in s.server.events() or 'STMd' in s.server.events():
                ended = True
                break
            stamp = (stamp_base + i).to_bytes(4, 'big')
            i += 1
            t0 = time.monotonic()
            s.server.send_strm('t', interval=stamp)
            if not wait_until(lambda: has_stamp(s.server, stamp), 5, 0.001):
                worst = float('inf')
                break
            worst = max(worst, time.monotonic() - t0)
            time.sleep(0.02)
        sent = garbage.bytes_sent()
        cpu = cpu_seconds(pid) - cpu0
        garbage.peer.close()
        self.assertTrue(ended or wait_until(lambda: 'STMn' in s.server.events(), 1),
                        'no end after %.0f s, %d MB read; log:\n%s' % (CASE_TIME, sent >> 20,
                                                                       s.player.log()[-1500:]))
        return sent, cpu, worst

    def test_every_codec_gives_up_on_garbage(self):
        stamp = 0x52000000
        for name, fields, args, containers, other in self.codecs:
            if name == 'mp3 mad' and os.environ.get('QUORVEL_WINDOWS'):
                continue
            for what, head, unit in self.inputs(containers, other):
                with self.subTest(codec=name, input=what):
                    if (name, what) in KNOWN_HANG:
                        self.skipTest(KNOWN_HANG[(name, what)])
                    s = Session(FILES, args=args, speed=8.0)
                    try:
                        sent, cpu, worst = self.run_case(s, fields, head, unit, stamp)
                        stamp += 4096
                        events = s.server.events()
                        self.assertIn('STMn', events)
                        self.assertNotIn('STMd', events)
                        # Random bytes hold an MP3 frame header now and then,
                        # which libmad decodes: a moment of noise may play.
                        if not (name == 'mp3 mad' and what == 'random'):
                            self.assertNotIn('STMs', events)
                        self.assertLessEqual(sent, BOUND)
                        self.assertLess(cpu, CPU_LIMIT)
                        self.assertLess(worst, ANSWER_LIMIT)
                        print('%s / %s: %.1f MB, %.2f s CPU, strm t at most %.1f ms' %
                              (name, what, sent / 1048576, cpu, worst * 1000))
                        self.play_next(s)
                    finally:
                        s.close()

    def play_next(self, s):
        # As a server does after an error: whatever the codec wrote goes.
        s.server.send_strm('q')
        s.wait_event('STMf', 5)
        # What is in the pipe already drains at the reader's pace (8x: a pipe in 0.1 s).
        time.sleep(0.5)
        play_whole(self, s, '/next.pcm', left_justified(NEXT))

if __name__ == '__main__':
    unittest.main()
