"""Faults on the stream side: a peer that closes mid-body or stalls, response
heads that are too long, never end or start with junk, and a peer that never
answers. Each stream ends the way it must and the next stream plays."""
# ctest-labels: faults;threaded
# ctest-timeout: 240
# ctest-cost: 60
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from ctl_e2e import RATE, Session, audio_runs, left_justified, make_track, need_binary, pcm16
from faults_common import FaultCase, RawPeer, StuckListener, dsco_reasons, play_whole, probe_strm_t, wait_until

TRACK = make_track(RATE * 2, seed=5)
BODY = pcm16(TRACK)
NEXT = make_track(RATE // 2, seed=6)
FILES = {'/next.pcm': pcm16(NEXT)}
HEAD = b'HTTP/1.0 200 OK\r\nContent-Type: audio/L16\r\n\r\n'


def played(frames):
    spans = audio_runs(frames)
    return [f for a, b in spans for f in frames[a:b]]


class StreamFaults(FaultCase):
    def setUp(self):
        need_binary(self)

    def session(self, speed=8.0):
        s = Session(FILES, speed=speed)
        self.addCleanup(s.close)
        return s

    def start_peer(self, s, script, threshold=1):
        peer = RawPeer(script)
        self.addCleanup(peer.close)
        s.server.send_strm('s', format='p', size='1', rate='3', channels='2', endian='1', server_port=peer.port,
                           server_ip='127.0.0.1', request=b'GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n',
                           threshold=threshold)
        return peer

    def play_next(self, s):
        """The next stream after a faulty one plays whole."""
        play_whole(self, s, '/next.pcm', left_justified(NEXT))

    def test_peer_closes_mid_body(self):
        half = len(BODY) // 2 // 4 * 4

        def script(peer, sock, n):
            peer.read_request(sock)
            sock.sendall(HEAD + BODY[:half])

        s = self.session()
        self.start_peer(s, script)
        dsco = s.server.wait_message(code='DSCO', timeout=10)
        self.assertEqual(dsco.payload, b'\x00')
        s.wait_event('STMd', 10)
        s.wait_event('STMu', 15)
        self.assertEqual(played(s.finish()), left_justified(TRACK[:half // 4]))

    def test_connect_that_hangs_leaves_the_control_loop_answering(self):
        stuck = StuckListener()
        self.addCleanup(stuck.close)
        s = self.session()
        t0 = time.monotonic()
        s.server.send_strm('s', server_port=stuck.port, server_ip='127.0.0.1', request=b'GET / HTTP/1.0\r\n\r\n')
        s.wait_event('STMc', 2)
        self.assertLess(time.monotonic() - t0, 1)
        worst = probe_strm_t(s.server, 10, 0.3, 2)
        self.assertIsNotNone(worst, 'a strm t went unanswered during the connect')
        self.assertLess(worst, 1)
        dsco = s.server.wait_message(code='DSCO', timeout=15)
        self.assertEqual(dsco.payload[0], 3)
        self.assertGreater(time.monotonic() - t0, 9)  # the connect's bound, not an early give-up
        codes = [m.event or m.code for m in s.server.messages]
        self.assertLess(codes.index('STMc'), codes.index('DSCO'))
        self.play_next(s)

    def test_short_body_then_reset_plays_what_arrived(self):
        # Less than the start threshold (255 KB), then a reset instead of a close.
        short = len(BODY) // 8 // 4 * 4

        def script(peer, sock, n):
            peer.read_request(sock)
            sock.sendall(HEAD + BODY[:short])
            time.sleep(0.2)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            sock.close()

        s = self.session()
        self.start_peer(s, script, threshold=255)
        dsco = s.server.wait_message(code='DSCO', timeout=10)
        self.assertIn(dsco.payload[0], (0, 2))
        s.wait_event('STMd', 10)
        s.wait_event('STMu', 15)
        self.assertEqual(played(s.finish()), left_justified(TRACK[:short // 4]))
        self.play_next(s)

    def test_stall_mid_body_underruns_once_then_resumes(self):
        cut = len(BODY) // 4 // 4 * 4
        stall = 10.0

        def script(peer, sock, n):
            peer.read_request(sock)
            sock.sendall(HEAD + BODY[:cut])
            if peer.closed.wait(stall):
                return
            sock.sendall(BODY[cut:])

        # Read at real time, as a sound card would: a faster reader on a loaded
        # machine can catch up with the decoder and make holes of its own.
        s = self.session(speed=1.0)
        self.start_peer(s, script)
        s.wait_event('STMs', 10)
        # The control loop answers throughout the stall.
        started = time.monotonic()
        worst = probe_strm_t(s.server, int(stall / 0.5) - 2, 0.5, 3)
        self.assertIsNotNone(worst, 'strm t went unanswered during the stall')
        self.assertLess(worst, 1.5)
        s.wait_event('STMo', max(1, stall + 2 - (time.monotonic() - started)))
        s.wait_event('STMd', 15)
        s.wait_event('STMu', 15)
        out = s.finish()
        self.assertEqual(s.server.events().count('STMo'), 1)
        self.assertEqual(dsco_reasons(s.server), [0])
        spans = audio_runs(out)
        self.assertEqual(len(spans), 2, 'expected one silent hole where the stream stalled')
        self.assertEqual(played(out), left_justified(TRACK))

    def test_flac_stall_inside_a_metadata_block(self):
        """FLAC stalled in the middle of a long metadata block: the control loop
        answers throughout, and the track plays whole once data returns."""
        if not shutil.which('flac'):
            self.skipTest('flac is not installed')
        body = subprocess.run(['flac', '-s', '--force-raw-format', '--endian=little', '--sign=signed',
                               '--channels=2', '--bps=16', '--sample-rate=%d' % RATE, '--padding=200000',
                               '-o', '-', '-'], input=BODY, check=True, capture_output=True).stdout
        cut = 100000  # inside the padding block, well past the decode threshold
        stall = 6.0

        def script(peer, sock, n):
            peer.read_request(sock)
            sock.sendall(b'HTTP/1.0 200 OK\r\nContent-Type: audio/flac\r\n\r\n' + body[:cut])
            if peer.closed.wait(stall):
                return
            sock.sendall(body[cut:])

        s = self.session()
        peer = RawPeer(script)
        self.addCleanup(peer.close)
        s.server.send_strm('s', format='f', size='?', rate='?', channels='?', endian='?', server_port=peer.port,
                           server_ip='127.0.0.1', request=b'GET /x.flac HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n')
        time.sleep(0.5)
        worst = probe_strm_t(s.server, int(stall / 0.5) - 3, 0.5, 3)
        self.assertIsNotNone(worst, 'strm t went unanswered during the stall')
        self.assertLess(worst, 1.5)
        s.wait_event('STMd', 15)
        s.wait_event('STMu', 15)
        self.assertEqual(played(s.finish()), left_justified(TRACK))

    def test_bad_heads_end_the_stream(self):
        cases = [
            # name, what the peer sends, DSCO reason expected, log line
            ('head of 5000 bytes', lambda: b'HTTP/1.0 200 OK\r\nX-Pad: ' + b'a' * 5000 + b'\r\n\r\n',
             1, 'received headers too long: 4096'),
            ('head that never ends', None, 1, 'received headers too long: 4096'),
        ]
        for name, head, reason, line in cases:
            with self.subTest(name):
                def script(peer, sock, n, head=head):
                    peer.read_request(sock)
                    if head:
                        sock.sendall(head())
                        peer.hold(sock, 10)
                        return
                    end = time.monotonic() + 20
                    while not peer.closed.is_set() and time.monotonic() < end:
                        sock.sendall(b'X-More: yes\r\n')
                        time.sleep(0.002)

                s = Session(FILES, speed=8.0)
                try:
                    t0 = time.monotonic()
                    self.start_peer(s, script)
                    dsco = s.server.wait_message(code='DSCO', timeout=10)
                    self.assertEqual(dsco.payload[0], reason)
                    self.assertLess(time.monotonic() - t0, 10)
                    self.assertTrue(s.player.wait_log(line, 2), s.player.log()[-1500:])
                    self.assertNotIn('RESP', [m.code for m in s.server.messages])
                    self.play_next(s)
                finally:
                    s.close()

    def test_junk_before_the_head_is_passed_on(self):
        junk = bytes(range(0x80, 0x100)) + b'\x00\x01\x02garbage'

        def script(peer, sock, n):
            peer.read_request(sock)
            sock.sendall(junk + HEAD + BODY)

        s = self.session()
        self.start_peer(s, script)
        resp = s.server.wait_message(code='RESP', timeout=10)
        self.assertEqual(resp.payload, junk + HEAD)
        s.wait_event('STMu', 15)
        self.assertEqual(dsco_reasons(s.server), [0])
        self.assertEqual(played(s.finish()), left_justified(TRACK))
        self.play_next(s)

    def test_silent_peer_until_the_server_flushes(self):
        ended = []

        def script(peer, sock, n):
            peer.read_request(sock)
            sock.settimeout(0.1)
            end = time.monotonic() + 20
            while not peer.closed.is_set() and time.monotonic() < end:
                try:
                    if not sock.recv(1):
                        break
                except TimeoutError:
                    continue
            ended.append(time.monotonic())

        s = self.session()
        self.start_peer(s, script)
        s.server.wait_message(code='STAT', event='STMc', timeout=5)
        # Waiting on the peer is the stream thread's business only.
        self.assertIsNotNone(probe_strm_t(s.server, 5, 0.3, 3))
        self.assertEqual(dsco_reasons(s.server), [])
        flushed = time.monotonic()
        s.server.send_strm('q')
        s.server.wait_message(code='STAT', event='STMf', timeout=5)
        self.assertTrue(wait_until(lambda: ended, 3), 'the flushed stream was not closed')
        self.assertLess(ended[0] - flushed, 2)
        self.play_next(s)


    def test_local_files_that_could_block_are_refused(self):
        """A FIFO without a writer, one whose writer never writes and a
        terminal would each block an open or a read: they are refused at once
        as unreachable, commands are answered meanwhile, the next track plays."""
        tmp = tempfile.mkdtemp(prefix='quorvel-local-')
        self.addCleanup(shutil.rmtree, tmp, True)

        def fifo(writer):
            path = os.path.join(tmp, 'fifo%d' % writer)
            os.mkfifo(path)
            if writer:
                fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)  # a writer that never writes
                self.addCleanup(os.close, fd)
            return path

        def terminal():
            master, slave = os.openpty()
            self.addCleanup(os.close, master)
            self.addCleanup(os.close, slave)
            return os.ttyname(slave)

        cases = [('fifo without a writer', lambda: fifo(0)), ('fifo with a silent writer', lambda: fifo(1)),
                 ('terminal', terminal)]
        for name, make in cases:
            with self.subTest(name):
                path = make()
                s = Session(FILES, speed=8.0)
                try:
                    s.server.send_strm('s', server_ip='127.0.0.1', server_port=3483, request=path.encode())
                    dsco = s.server.wait_message(code='DSCO', timeout=5)
                    self.assertEqual(dsco.payload[0], 3)
                    self.assertIsNotNone(probe_strm_t(s.server, 3, 0.05, 2))
                    self.assertTrue(s.player.wait_log('not a regular file', 2), s.player.log()[-1500:])
                    self.play_next(s)
                finally:
                    self.assertEqual(s.close(), 0, s.player.log()[-1500:])


    def test_endless_garbage_gives_up(self):
        """Zeros declared as MP3 (both decoders), FLAC or ADTS AAC: the codec
        gives up with STMn after a bounded amount instead of decoding for ever."""
        stop = time.monotonic() + 150

        def script(peer, sock, n):
            peer.read_request(sock)
            sock.sendall(HEAD)
            zeros = bytes(65536)
            while not peer.closed.is_set() and time.monotonic() < stop:
                sock.sendall(zeros)

        cases = [('mp3 mad', 'm', '?', []), ('mp3 mpg123', 'm', '?', ['-e', 'mad']), ('flac', 'f', '?', []),
                 ('adts aac', 'a', '2', [])]
        for name, fmt, size, args in cases:
            with self.subTest(name):
                if name == 'mp3 mad' and os.environ.get('QUORVEL_WINDOWS'):
                    self.skipTest('the Windows build has no libmad')
                s = Session(FILES, args=args, speed=8.0)
                try:
                    peer = RawPeer(script)
                    self.addCleanup(peer.close)
                    s.server.send_strm('s', format=fmt, size=size, rate='?', channels='?', endian='?',
                                       server_port=peer.port, server_ip='127.0.0.1',
                                       request=b'GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n')
                    # 4 MB of zeros: a second or so, longer in a sanitizer build.
                    s.wait_event('STMn', 60)
                    self.assertNotIn('STMs', s.server.events())
                    self.assertTrue(s.player.wait_log('no frame in', 2), s.player.log()[-1500:])
                    self.play_next(s)
                finally:
                    s.close()

if __name__ == '__main__':
    unittest.main()
