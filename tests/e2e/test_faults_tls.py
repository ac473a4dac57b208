"""TLS faults on port 443 of a random 127.x.y.z address: a certificate that
does not verify and a peer that stalls the handshake both fall back to one
plain connection, and the stream plays."""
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

    def run_case(self, first):
        """Connection 0 is handed to `first`; connection 1 must be the plain fallback."""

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
        s.wait_event('STMc', 20)
        connected = time.monotonic() - t0
        # The control loop is back: it answers at once.
        self.assertLess(probe_strm_t(s.server, 2, 0.1, 2), 1.0)
        s.wait_event('STMu', 15)
        out = s.finish()
        self.assertEqual([f for a, b in audio_runs(out) for f in out[a:b]], left_justified(TRACK))
        self.assertEqual(peer.connections(), 2)
        log = s.player.log()
        self.assertIn('unable to open SSL socket', log)
        self.assertIn('Trying non-SSL connection', log)
        self.assertEqual(peer.requests[-1].split(b'\r\n')[0], b'GET /x HTTP/1.0')
        return connected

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

        connected = self.run_case(first)
        self.assertLess(connected, 5)

    def test_handshake_that_stalls_is_bounded(self):
        def first(peer, sock):
            peer.hold(sock, 30)  # reads the client hello, answers nothing

        connected = self.run_case(first)
        # The handshake's bound is 10 s; then one plain connect.
        self.assertGreater(connected, 9)
        self.assertLess(connected, 13)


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
