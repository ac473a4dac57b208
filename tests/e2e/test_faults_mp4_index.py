"""MP4 files whose index follows the audio against servers that do not play along: one that
ignores range requests, one whose range answer stalls, and the index fetched over HTTPS on port
443 from a server with a certificate of a throwaway CA."""
# ctest-labels: faults;threaded;slow
# ctest-timeout: 240
import os
import random
import shutil
import ssl
import unittest

from ctl_e2e import Session, tone
from faults_common import FaultCase
from test_faults_tls import make_certs
from test_playback_aac_ogg import RATE
from test_playback_mp4_index_last import AAC, ALAC, SPEED, Mp4Case


class IndexFaults(FaultCase, Mp4Case):
    def check_ranges_ignored(self, codec, kw):
        data = self.encode('last.m4a', self.wav('t.wav', tone(RATE, RATE, 2)), codec, False)
        # At the default log level: the warning is for the user.
        _, log, s = self.play(data, kw, knobs={'ignore_ranges': True}, expect='STMn')
        self.assertIn('the mp4 index (moov) follows the audio (mdat) and the server answered a range '
                      'request with status 200, not 206: the track cannot play without it; a file with '
                      'the index first (moov before mdat) plays from any server', log)
        self.assertEqual(len(s.http.range_requests()), 1)
        self.assert_one_stream(s.server)

    def test_aac_from_a_server_that_ignores_ranges_fails_with_the_reason(self):
        self.check_ranges_ignored('aac', AAC)

    def test_alac_from_a_server_that_ignores_ranges_fails_with_the_reason(self):
        self.check_ranges_ignored('alac', ALAC)

    def test_stalled_tail_is_bounded(self):
        data = self.encode('a.m4a', self.wav('t.wav', tone(RATE, RATE, 2)), 'aac', False)
        _, log, s = self.play(data, AAC, knobs={'stall_ranges': True}, expect='STMn')
        # The fetch's bound is 10 s from its connect.
        self.assertGreater(self.elapsed, 9)
        self.assertLess(self.elapsed, 16)
        self.assertRegex(log, r'could not be fetched: the range response stalled after 100 of \d+ bytes')
        self.assert_one_stream(s.server)

    def test_reset_range_connection_is_named(self):
        data = self.encode('a.m4a', self.wav('t.wav', tone(RATE, RATE, 2)), 'aac', False)
        _, log, s = self.play(data, AAC, knobs={'reset_ranges': True}, expect='STMn')
        self.assertLess(self.elapsed, 5)  # not the fetch's 10 s bound
        self.assertIn('the range connection failed in its head: Connection reset by peer', log)
        self.assertNotIn('no range response within', log)
        self.assert_one_stream(s.server)

    def test_content_length_beyond_any_file_is_no_length(self):
        # The index is then found by a suffix request, as without a length.
        wav = self.wav('t.wav', tone(RATE * 2, RATE, 2))
        want, _, _ = self.play(self.encode('first.m4a', wav, 'aac', True), AAC)
        knobs = {'send_length': False, 'extra_head': 'Content-Length: 99999999999999999999999\r\n'}
        got, log, s = self.play(self.encode('last.m4a', wav, 'aac', False), AAC, knobs=knobs)
        self.assertGreater(len(want), RATE)
        self.assertTrue(got == want, '%d frames with the index last, %d with it first' % (len(got), len(want)))
        self.assertIn(b'Range: bytes=-', s.http.range_requests()[0])

    def test_https_on_443_with_a_test_ca(self):
        if not shutil.which('openssl') or not make_certs(self.tmp):
            self.skipTest('openssl could not make the test certificates')
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self.tmp, 'server.pem'), os.path.join(self.tmp, 'server.key'))
        wav = self.wav('t.wav', tone(RATE * 2, RATE, 2))
        last = self.encode('last.m4a', wav, 'aac', False)
        want, _, _ = self.play(self.encode('first.m4a', wav, 'aac', True), AAC)

        old = os.environ.get('SSL_CERT_FILE')
        os.environ['SSL_CERT_FILE'] = os.path.join(self.tmp, 'ca.pem')
        try:
            session = None
            rng = random.Random()
            for _ in range(20):
                host = '127.%d.%d.%d' % (rng.randint(2, 251), rng.randint(2, 251), rng.randint(2, 251))
                try:
                    session = Session({'/t.m4a': last}, args=('-d', 'stream=info'), speed=SPEED,
                                      http_knobs={'host': host, 'port': 443, 'tls': ctx})
                    break
                except OSError:
                    continue
            if session is None:
                self.skipTest('cannot bind port 443 on a 127.x.y.z address')

            def start(s, strm):
                s.start_track('/t.m4a', server_ip=host, server_port=443,
                              request=b'GET /t.m4a HTTP/1.0\r\nHost: other.test\r\n\r\n', **strm)

            got, log, s = self.play(last, AAC, session=session, start=start)
        finally:
            if old is None:
                del os.environ['SSL_CERT_FILE']
            else:
                os.environ['SSL_CERT_FILE'] = old
        self.assertNotIn('Trying non-SSL connection', log)
        self.assertNotIn('unable to open SSL socket', log)
        self.assertEqual(len(s.http.range_requests()), 1)
        self.assertTrue(got == want)
        self.assert_one_stream(s.server)


if __name__ == '__main__':
    unittest.main()
