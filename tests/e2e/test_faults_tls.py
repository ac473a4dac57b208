"""TLS faults on port 443 of a random 127.x.y.z address: a certificate that
does not verify, a handshake refused by the server, and a peer that closes,
resets, answers with bytes that are neither TLS nor HTTP or stays silent all
end the stream as unreachable with nothing sent in the clear; only a server
that answers the hello in plain HTTP gets one plain connection, and the
stream plays. A stream the server marks as HTTPS is TLS on any port, and
without a Host line the certificate must name the address. The control loop
answers throughout."""
# ctest-labels: faults;threaded;slow
# ctest-timeout: 120
import os
import random
import shutil
import socket
import ssl
import struct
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
    """A throwaway CA and server certificates signed by it: server.pem for the
    name 'other.test', ip.pem for the address 127.0.0.1."""
    with open(os.path.join(dirname, 'ext.cnf'), 'w') as f:
        f.write('subjectAltName=DNS:other.test\n')
    with open(os.path.join(dirname, 'ip.cnf'), 'w') as f:
        f.write('subjectAltName=IP:127.0.0.1\n')
    steps = [
        'openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem'
        ' -days 2 -subj /CN=Fault-CA',
        'openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr'
        ' -subj /CN=other.test',
        'openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf'
        ' -out server.pem',
        'openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ip.cnf'
        ' -out ip.pem',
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


class WithCerts(FaultCase):
    """The test certificates, made once per class."""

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


class TlsFaults(WithCerts):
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

    def ends_unreachable(self, first, limit=5):
        s, peer, t0 = self.start(first)
        dsco = s.server.wait_message(code='DSCO', timeout=15)
        self.assertEqual(dsco.payload[0], 3)
        self.assertLess(time.monotonic() - t0, limit)
        codes = [m.event or m.code for m in s.server.messages]
        self.assertLess(codes.index('STMc'), codes.index('DSCO'))  # the order a server sees
        time.sleep(0.5)
        self.assertEqual(peer.connections(), 1)
        self.assertEqual(peer.requests, [])  # nothing went out in the clear
        log = s.player.log()
        self.assertIn('not trying plain text', log)
        self.assertNotIn('Trying non-SSL connection', log)
        # One line at the default level names the stream and why.
        self.assertEqual(log.count('cannot play https://'), 1, log)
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
        self.assertIn('/x: its certificate does not verify: ', log)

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

    def test_no_tls_and_no_http_answer_is_not_a_downgrade(self):
        def closes(peer, sock):
            sock.settimeout(5)
            sock.recv(4096)

        def resets(peer, sock):
            sock.settimeout(5)
            sock.recv(4096)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            sock.close()

        def junk(peer, sock):
            sock.settimeout(5)
            sock.recv(4096)
            sock.sendall(bytes(range(0x40, 0x80)))  # 64 bytes, neither TLS nor HTTP
            peer.hold(sock, 5)

        def silent(peer, sock):
            peer.hold(sock, 30)  # reads the client hello, answers nothing

        # name, peer, time bound (the silent one waits out the handshake's 10 s)
        for name, first, limit in (('close', closes, 5), ('reset', resets, 5), ('64 bytes', junk, 5),
                                   ('silence', silent, 13)):
            with self.subTest(name):
                self.ends_unreachable(first, limit)
                self.doCleanups()


class TlsOnAnyPort(WithCerts):
    """A TLS server on an ordinary loopback port, with the certificate of the
    name 'other.test' or of the address 127.0.0.1."""

    def serve(self, cert, on_443=False):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self.dir, cert), os.path.join(self.dir, 'server.key'))
        self.plain = []  # first bytes of connections that were not TLS

        def script(peer, sock, n):
            sock.settimeout(10)
            first = sock.recv(5, socket.MSG_PEEK)
            if not first.startswith(b'\x16\x03'):
                self.plain.append(first)
                return
            try:
                with ctx.wrap_socket(sock, server_side=True) as tls:
                    peer.read_request(tls)
                    tls.sendall(HEAD + BODY)
            except (ssl.SSLError, OSError):
                pass

        peer = bind_443(script) if on_443 else RawPeer(script)
        if peer is None:
            self.skipTest('cannot bind port 443 on a 127.x.y.z address')
        self.addCleanup(peer.close)
        return peer

    def play(self, peer, flags, host):
        s = SessionWithCa(self.dir)
        self.addCleanup(s.close)
        request = b'GET /x HTTP/1.0\r\n' + (b'Host: %s\r\n' % host if host else b'') + b'\r\n'
        s.server.send_strm('s', format='p', server_port=peer.port, server_ip=peer.host, flags=flags,
                           request=request)
        return s

    def test_flagged_stream_is_tls_on_any_port(self):
        for name, cert, host in (('by name', 'server.pem', b'other.test'), ('by address', 'ip.pem', None)):
            with self.subTest(name):
                peer = self.serve(cert)
                s = self.play(peer, 0x20, host)
                s.wait_event('STMu', 20)
                out = s.finish()
                self.assertEqual([f for a, b in audio_runs(out) for f in out[a:b]], left_justified(TRACK))
                self.assertEqual(self.plain, [])
                self.assertIn('TLS session open', s.player.log())
                self.doCleanups()

    def test_without_host_the_certificate_must_name_the_address(self):
        peer = self.serve('server.pem', on_443=True)  # names other.test, not the address
        s = self.play(peer, 0, None)
        dsco = s.server.wait_message(code='DSCO', timeout=15)
        self.assertEqual(dsco.payload[0], 3)
        time.sleep(0.5)
        self.assertEqual(peer.connections(), 1)
        self.assertEqual(self.plain, [])
        self.assertNotIn('TLS session open', s.player.log())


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
