"""TLS faults on port 443 of a random 127.x.y.z address: a certificate that
does not verify and a handshake refused by the server end the stream as
unreachable with nothing sent in the clear; a server that answers the hello
in plain HTTP, and one that never answers it, get one plain connection and
the stream plays. The control loop answers throughout."""
# ctest-labels: faults;threaded;slow
# ctest-timeout: 120
import os
import random
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest

from ctl_e2e import RATE, Session, audio_runs, left_justified, make_track, need_binary, pcm16
from faults_common import FaultCase, RawPeer, probe_strm_t

TRACK = make_track(RATE // 2, seed=9)
BODY = pcm16(TRACK)
HEAD = b'HTTP/1.0 200 OK\r\nContent-Type: audio/L16\r\n\r\n'


def make_certs(dirname):
    """A throwaway CA and a server certificate for 'other.test' signed by it."""
    with open(os.path.join(dirname, 'ext.cnf'), 'w') as f:
        f.write('subjectAltName=DNS:other.test\n')
    steps = [
        'openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem'
        ' -days 2 -subj /CN=Fault-CA',
        'openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr'
        ' -subj /CN=other.test',
        'openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf'
        ' -out server.pem',
    ]
    for step in steps:
        r = subprocess.run(step.split(), cwd=dirname, capture_output=True, timeout=30)
        if r.returncode != 0:
            return False
    return True


def bind_443(script):
    rng = random.Random()
    for _ in range(20):
        host = '127.%d.%d.%d' % (rng.randint(2, 251), rng.randint(2, 251), rng.randint(2, 251))
        try:
            return RawPeer(script, host=host, port=443)
        except OSError:
            continue
    return None


class TlsFaults(FaultCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='quorvel-tls-')
        cls.certs_ok = shutil.which('openssl') is not None and make_certs(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        need_binary(self)
        if not self.certs_ok:
            self.skipTest('openssl could not make the test certificates')

    def start(self, first):
        """Connection 0 is handed to `first`; any later one is served in plain HTTP."""

        def script(peer, sock, n):
            if n == 0:
                first(peer, sock)
                return
            peer.read_request(sock)
            sock.sendall(HEAD + BODY)

        peer = bind_443(script)
        if peer is None:
            self.skipTest('cannot bind port 443 on a 127.x.y.z address')
        self.addCleanup(peer.close)
        s = SessionWithCa(self.dir)
        self.addCleanup(s.close)
        t0 = time.monotonic()
        s.server.send_strm('s', format='p', size='1', rate='3', channels='2', endian='1', server_port=443,
                           server_ip=peer.host,
                           request=('GET /x HTTP/1.0\r\nHost: %s\r\n\r\n' % peer.host).encode())
        s.wait_event('STMc', 2)
        # The connect and the handshake are the stream thread's: the control
        # loop answers at once meanwhile.
        self.assertLess(probe_strm_t(s.server, 3, 0.1, 2), 1.0)
        return s, peer, t0

    def plays_in_plain(self, first):
        s, peer, t0 = self.start(first)
        s.wait_event('STMu', 20)
        out = s.finish()
        self.assertEqual([f for a, b in audio_runs(out) for f in out[a:b]], left_justified(TRACK))
        self.assertEqual(peer.connections(), 2)
        log = s.player.log()
        self.assertIn('unable to open SSL socket', log)
        self.assertIn('Trying non-SSL connection', log)
        self.assertEqual(peer.requests[-1].split(b'\r\n')[0], b'GET /x HTTP/1.0')
        return peer.accepted[1] - t0

    def ends_unreachable(self, first):
        s, peer, t0 = self.start(first)
        dsco = s.server.wait_message(code='DSCO', timeout=15)
        self.assertEqual(dsco.payload[0], 3)
        self.assertLess(time.monotonic() - t0, 5)
        codes = [m.event or m.code for m in s.server.messages]
        self.assertLess(codes.index('STMc'), codes.index('DSCO'))  # the order a server sees
        time.sleep(0.5)
        self.assertEqual(peer.connections(), 1)
        self.assertEqual(peer.requests, [])  # nothing went out in the clear
        log = s.player.log()
        self.assertIn('not trying plain text', log)
        self.assertNotIn('Trying non-SSL connection', log)
        return log

    def test_certificate_that_does_not_verify(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self.dir, 'server.pem'), os.path.join(self.dir, 'server.key'))

        def first(peer, sock):
            sock.settimeout(10)
            try:
                with ctx.wrap_socket(sock, server_side=True) as tls:
                    tls.recv(1)
            except (ssl.SSLError, OSError):
                pass

        log = self.ends_unreachable(first)
        self.assertIn('certificate: ', log)

    def test_handshake_refused_by_a_tls_server(self):
        def first(peer, sock):
            sock.settimeout(5)
            sock.recv(4096)
            sock.sendall(b'\x15\x03\x03\x00\x02\x02\x28')  # fatal handshake_failure alert
            peer.hold(sock, 5)

        self.ends_unreachable(first)

    def test_plain_http_server_on_443(self):
        def first(peer, sock):
            sock.settimeout(5)
            sock.recv(4096)
            sock.sendall(b'HTTP/1.0 400 Bad Request\r\n\r\n')

        self.assertLess(self.plays_in_plain(first), 5)

    def test_handshake_that_stalls_is_bounded(self):
        def first(peer, sock):
            peer.hold(sock, 30)  # reads the client hello, answers nothing

        retried = self.plays_in_plain(first)
        # The handshake's bound is 10 s; then one plain connect.
        self.assertGreater(retried, 9)
        self.assertLess(retried, 13)


class SessionWithCa(Session):
    """A Session whose player trusts only the test CA."""

    def __init__(self, certdir):
        # The player copies our environment when it starts; nothing else sees it.
        old = os.environ.get('SSL_CERT_FILE')
        os.environ['SSL_CERT_FILE'] = os.path.join(certdir, 'ca.pem')
        try:
            super().__init__({}, speed=8.0, args=['-d', 'stream=info'])
        finally:
            if old is None:
                del os.environ['SSL_CERT_FILE']
            else:
                os.environ['SSL_CERT_FILE'] = old


if __name__ == '__main__':
    unittest.main()
