"""What servers other than our own send: a cont of the loop byte alone, a codc
after every response head (also when strm s named the codec), display,
visualiser and version frames the player has no use for, and streams that
end at any point, before, inside or after their response head. Each must
play, end with its reports, or be taken quietly."""
# ctest-labels: faults;threaded
# ctest-timeout: 300
# ctest-cost: 60
import os
import shutil
import socket
import struct
import tempfile
import time
import unittest

from ctl_e2e import RATE, Session, audio_runs, encode_with, left_justified, make_track, need_binary, pcm16, \
    write_wav
from faults_common import FaultCase, RawPeer, dsco_reasons, wait_until
from plexo_server import OTHER_SERVER_HABITS

TRACK = make_track(RATE // 2, seed=21)
BODY = pcm16(TRACK)
HEAD = b'HTTP/1.0 200 OK\r\nContent-Type: audio/L16\r\n\r\n'


def played(frames):
    return [f for a, b in audio_runs(frames) for f in frames[a:b]]


def stat_events(server):
    with server._cond:
        return [m.event for m in server.messages if m.code == 'STAT']


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    sock.close()


class RealServers(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def test_cont_of_the_loop_byte_alone_releases_the_stream(self):
        with Session({'/t.pcm': BODY}, speed=8.0) as s:
            s.start_track('/t.pcm', autostart='3')
            s.server.wait_message(code='RESP', timeout=10)
            s.server.send(b'cont\x00')  # the loop flag, no metadata interval
            s.wait_event('STMu', 15)
            # STMd may come before STMs: decoding can end before playback begins.
            self.assertLess(s.server.events().index('STMs'), s.server.events().index('STMu'))
            self.assertLess(s.server.events().index('STMd'), s.server.events().index('STMu'))
            self.assertEqual(played(s.finish()), left_justified(TRACK))
            self.assertNotIn('too short', s.player.log())

    def test_cont_before_the_response_head(self):
        # The head comes late; the cont was sent as soon as the stream began.
        def script(peer, sock, n):
            peer.read_request(sock)
            time.sleep(0.5)
            sock.sendall(HEAD + BODY)

        peer = RawPeer(script)
        self.addCleanup(peer.close)
        with Session({}, speed=8.0) as s:
            s.server.send_strm('s', autostart='3', format='p', server_port=peer.port, server_ip='127.0.0.1',
                               request=b'GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n')
            s.wait_event('STMc', 5)
            s.server.send_cont()
            s.wait_event('STMu', 15)
            self.assertEqual(played(s.finish()), left_justified(TRACK))

    def test_codc_after_decoding_began_keeps_the_end(self):
        tmp = tempfile.mkdtemp(prefix='quorvel-codc-')
        self.addCleanup(shutil.rmtree, tmp, True)
        cases = [('pcm', '/t.pcm', BODY, dict(format='p'), 'p1321')]
        if shutil.which('flac'):
            wav = os.path.join(tmp, 't.wav')
            write_wav(wav, [v for f in TRACK for v in f], 2, RATE)
            flac = encode_with(['flac', '-s', '-f', '-o', '{out}', '{in}'], wav, os.path.join(tmp, 't.flac'))
            cases.append(('flac', '/t.flac', flac, dict(format='f', size='?', rate='?', channels='?',
                                                        endian='?'), 'f????'))
        for name, path, data, fmt, codc in cases:
            # As a server does after every response head that names a type:
            # once right after it, once more while the track plays.
            for when in ('after the head', 'while playing'):
                args = ['-d', 'decode=info']
                with self.subTest(name, when=when), Session({path: data}, speed=4.0, args=args) as s:
                    s.start_track(path, **fmt)
                    s.server.wait_message(code='RESP', timeout=10)
                    if when == 'while playing':
                        s.wait_event('STMs', 10)
                    s.server.send(b'codc' + codc.encode())
                    s.wait_event('STMu', 15)
                    # The decoder may have ended before STMs: looked for in all reports.
                    self.assertEqual(s.server.events().count('STMd'), 1)
                    self.assertEqual(played(s.finish()), left_justified(TRACK))
                    log = s.player.log()
                    self.assertEqual(log.count('codec open'), 1, log[-2000:])

    def test_chunked_body_plays_without_its_framing(self):
        # An HTTP/1.1 server that sends the body in chunks and keeps the
        # connection open after the last one.
        def script(peer, sock, n):
            peer.read_request(sock)
            sock.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: audio/L16\r\nTransfer-Encoding: chunked\r\n\r\n')
            at = 0
            for size in (1, 1000, 4093, 8192, 3, len(BODY)):
                part = BODY[at:at + size]
                at += len(part)
                if part:
                    sock.sendall(b'%x\r\n' % len(part) + part + b'\r\n')
            sock.sendall(b'0\r\n\r\n')
            peer.hold(sock, 20)

        peer = RawPeer(script)
        self.addCleanup(peer.close)
        with Session({}, speed=8.0) as s:
            s.server.send_strm('s', format='p', server_port=peer.port, server_ip='127.0.0.1',
                               request=b'GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
            s.wait_event('STMd', 10)
            s.wait_event('STMu', 15)
            self.assertEqual(played(s.finish()), left_justified(TRACK))
            self.assertEqual(dsco_reasons(s.server), [0])

    def test_display_frames_are_taken_quietly(self):
        routine = [b'vers7.999', b'grfe' + bytes(1280), b'grfb\x00\x02', b'visu\x00\x00', b'grfd' + bytes(40)]
        with Session() as s:
            for _ in range(3):
                for m in routine:
                    s.server.send(m)
                s.server.send(b'abcd')  # truly unknown: one warning per connection
            s.server.send_strm('t', interval=b'\x00\x00\x00\x05')
            s.server.wait_message(code='STAT', event='STMt', timeout=5,
                                  pred=lambda m: m.fields['server_timestamp'] == b'\x00\x00\x00\x05')
            self.assertTrue(s.player.wait_log('unhandled abcd', 5))  # the log's thread may lag
            log = s.player.log()
            for m in routine:
                self.assertNotIn(m[:4].decode(), log)
            self.assertEqual(log.count('unhandled abcd'), 1, log)
            # A new connection warns again.
            s.server.drop_client()
            s.server.wait_helo(10)
            s.server.send(b'abcd')
            self.assertTrue(wait_until(lambda: s.player.log().count('unhandled abcd') == 2, 5), s.player.log())
        with Session(args=['-d', 'plexo=debug']) as s:
            for m in routine:
                s.server.send(m)
            s.server.send(b'abcd')
            self.assertTrue(s.player.wait_log('unhandled abcd', 5))
            log = s.player.log()
            for m in routine:
                self.assertIn('%s taken quietly' % m[:4].decode(), log)


class WithOtherServerHabits(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def test_gapless_pair_as_other_servers_drive_it(self):
        # Both tracks wait for cont (a short one), a codc follows every
        # response head, display frames come throughout: the pair plays
        # whole and without a gap, and nothing is said above debug level.
        second = make_track(RATE // 3, seed=22)
        files = {'/a.pcm': BODY, '/b.pcm': pcm16(second)}
        with Session(files, speed=4.0, habits=OTHER_SERVER_HABITS) as s:
            for path in ('/a.pcm', '/b.pcm'):
                s.start_track(path, autostart='3')
                s.server.wait_message(code='RESP', timeout=10)
                s.server.send_cont()
                s.wait_event('STMd', 10)
            s.wait_event('STMu', 15)
            out = s.finish()
            runs = audio_runs(out)
            self.assertEqual(len(runs), 1, runs)
            self.assertEqual(played(out), left_justified(TRACK + second))
            self.assertEqual(s.player.log(), '')


class StreamEndings(FaultCase):
    """Close (FIN) or reset (RST) at every point of a stream: the server hears
    DSCO with the reason, then the reports that end the track."""

    def setUp(self):
        need_binary(self)

    def run_case(self, point, how):
        meta = 1000

        def script(peer, sock, n):
            peer.read_request(sock)
            if point == 'inside the head':
                sock.sendall(HEAD[:20])
            elif point == 'after the head':
                sock.sendall(HEAD)
            elif point == 'mid-frame':
                sock.sendall(HEAD + BODY[:4001])
            elif point == 'inside icy metadata':
                sock.sendall(b'ICY 200 OK\r\nicy-metaint: %d\r\n\r\n' % meta)
                time.sleep(0.5)  # the server's cont with the interval comes first
                sock.sendall(BODY[:meta] + b'\x02StreamTitle=')
            time.sleep(0.3)  # read before the reset, which would drop it
            if how == 'reset':
                reset(sock)
            else:
                sock.shutdown(socket.SHUT_RDWR)
                peer.hold(sock, 10)

        peer = RawPeer(script)
        self.addCleanup(peer.close)
        s = Session({}, speed=8.0)
        try:
            autostart = '3' if point == 'inside icy metadata' else '1'
            s.server.send_strm('s', autostart=autostart, format='p', server_port=peer.port, server_ip='127.0.0.1',
                               request=b'GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n')
            if autostart == '3':
                s.server.wait_message(code='RESP', timeout=10)
                s.server.send_cont(metaint=meta)
            s.server.wait_message(code='DSCO', timeout=10)
            # What follows the disconnect: the track's end once its audio is out.
            s.wait_event('STMu', 10)
        except BaseException:
            s.close()
            raise
        return s

    def test_close_or_reset_at_every_point(self):
        heads = ('before the head', 'inside the head')
        cases = [
            # point, how, DSCO reason, frames that play
            ('before the head', 'close', 2, 0),
            ('before the head', 'reset', 2, 0),
            ('inside the head', 'close', 2, 0),
            ('inside the head', 'reset', 2, 0),
            ('after the head', 'close', 0, 0),
            ('after the head', 'reset', 2, 0),
            ('mid-frame', 'close', 0, 1000),
            ('mid-frame', 'reset', 2, 1000),
            ('inside icy metadata', 'close', 0, 250),
            ('inside icy metadata', 'reset', 2, 250),
        ]
        for point, how, reason, frames in cases:
            with self.subTest(point, how=how):
                s = self.run_case(point, how)
                try:
                    self.assertEqual(dsco_reasons(s.server), [reason])
                    events = stat_events(s.server)
                    self.assertLess(events.index('STMc'), events.index('STMu'))
                    self.assertEqual(events.count('STMu'), 1)
                    self.assertEqual('RESP' in [m.code for m in s.server.messages], point not in heads)
                    self.assertEqual(played(s.finish()), left_justified(TRACK[:frames]))
                finally:
                    s.close()


if __name__ == '__main__':
    unittest.main()
