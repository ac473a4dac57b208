"""A stream that cannot play is named, with the reason, in one warning line
at the default log level; the next stream plays as usual."""
# ctest-timeout: 120
import struct
import time
import unittest

from ctl_e2e import RATE, Session, closed_port, make_track, need_binary, pcm16
from faults_common import StuckListener

GOOD = pcm16(make_track(RATE // 4, seed=3))
# A FLAC stream marker and an info block of nonsense: libFLAC ends it without a frame.
CORRUPT = b'fLaC' + struct.pack('>I', 34) + b'\xff' * 34 + b'\x5a' * 20000
# An MP3 stream of more bytes without a frame than a decoder reads before it gives up.
JUNK = b'\x00\x01' * (3 << 20)


class StreamWarnings(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.s = Session({'/good.pcm': GOOD, '/corrupt.flac': CORRUPT, '/junk.mp3': JUNK}, speed=8.0)
        self.addCleanup(self.s.close)

    def warnings(self):
        return [l for l in self.s.player.log().splitlines() if 'cannot play' in l]

    def wait_warning(self, count, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(self.warnings()) < count:
            time.sleep(0.05)
        return self.warnings()

    def test_each_failure_once_with_its_url_and_reason(self):
        s = self.s
        refused, refused_port = closed_port()
        self.addCleanup(refused.close)
        stuck = StuckListener()
        self.addCleanup(stuck.close)
        http = 'http://127.0.0.1:%d' % s.http.port
        # (what, the strm s arguments, the warning line)
        cases = [
            ('HTTP status', dict(request=s.http.request('/missing.flac'), format='f'),
             'cannot play %s/missing.flac: the stream server answered 404 Not Found' % http),
            ('refused', dict(server_port=refused_port, request=s.http.request('/x.mp3'), format='m'),
             'cannot play http://127.0.0.1:%d/x.mp3: Connection refused' % refused_port),
            ('no audio', dict(request=s.http.request('/corrupt.flac'), format='f'),
             'cannot play %s/corrupt.flac: the decoder found no audio in it' % http),
            ('decoder gave up', dict(request=s.http.request('/junk.mp3'), format='m'),
             'cannot play %s/junk.mp3: the decoder gave up on it' % http),
            ('no answer', dict(server_port=stuck.port, request=s.http.request('/slow.ogg'), format='o'),
             'cannot play http://127.0.0.1:%d/slow.ogg: the stream server did not answer within 10 s' % stuck.port),
        ]
        for n, (what, strm, line) in enumerate(cases, 1):
            with self.subTest(what):
                args = dict(format='p', size='1', rate='3', channels='2', endian='1', server_port=s.http.port,
                            server_ip='127.0.0.1')
                args.update(strm)
                s.server.send_strm('s', **args)
                warnings = self.wait_warning(n, 20)
                self.assertEqual(len(warnings), n, s.player.log())
                self.assertTrue(warnings[-1].endswith('] ' + line) or warnings[-1].endswith(' ' + line),
                                s.player.log())
                # No second line for the same stream, from the stream or the decoder.
                time.sleep(0.5)
                self.assertEqual(len(self.warnings()), n, s.player.log())
                s.server.send_strm('q')
        # A stream that plays says nothing.
        s.start_track('/good.pcm')
        s.wait_event('STMs', 10)
        s.wait_event('STMu', 15)
        self.assertEqual(len(self.warnings()), len(cases), s.player.log())


if __name__ == '__main__':
    unittest.main()
