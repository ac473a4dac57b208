"""The control connection: hello, reconnection, framing, server switch, stop."""
import struct
import time
import unittest

from ctl_e2e import closed_port
from plexo_server import Player, PlexoServer, stop_signal

BASE_CAPS = ('CanHTTPS=1,Model=quorvel,AccuratePlayPoints=1,HasDigitalOut=1,HasPolarityInversion=1,'
             'Firmware=v')


class Connection(unittest.TestCase):
    def setUp(self):
        self.server = PlexoServer()
        self.players = []

    def tearDown(self):
        for p in self.players:
            p.stop()
        self.server.close()

    def start(self, *args, port=None):
        p = Player(port or self.server.port, ['-d', 'plexo=info'] + list(args))
        self.players.append(p)
        return p

    def test_hello_bytes_and_reconnect_flag(self):
        p = self.start('-m', '01:02:0a:0b:fe:ff', '-M', 'Box', '-Z', '192000')
        h = self.server.wait_helo(10)
        raw = h['raw']
        self.assertEqual(raw[0:4], b'HELO')
        self.assertEqual(struct.unpack('>I', raw[4:8])[0], len(raw) - 8)
        self.assertEqual(len(raw) - 8, 36 + len(h['caps']))
        self.assertEqual(raw[8], 12)
        self.assertEqual(raw[9], 0)
        self.assertEqual(raw[10:16], bytes([1, 2, 0x0a, 0x0b, 0xfe, 0xff]))
        self.assertEqual(raw[16:32], bytes(16))
        self.assertEqual(raw[32:34], b'\x00\x00')
        self.assertEqual(raw[34:42], bytes(8))   # nothing streamed yet
        self.assertEqual(raw[42:44], bytes(2))
        caps = h['caps']
        self.assertTrue(caps.startswith(BASE_CAPS), caps)
        self.assertIn(',ModelName=Box,MaxSampleRate=192000', caps)
        self.assertTrue(caps.endswith(',loc'), caps)   # player and server share 127.0.0.1
        self.assertNotIn('\0', caps)
        # Where standard error is not known to take a line at once (Windows),
        # the log thread writes it: a line may come after what the wire says,
        # so the log is waited for.
        self.assertTrue(p.wait_log('mac: 01:02:0a:0b:fe:ff'), p.log())

        self.server.drop_client()
        h2 = self.server.wait_helo(10)
        self.assertEqual(h2['conn'], 2)
        self.assertEqual(h2['raw'][32:34], b'\x40\x00')
        self.assertEqual(h2['caps'], caps)
        self.assertTrue(p.wait_log('error reading from socket: closed'), p.log())

    def test_framing(self):
        p = self.start()
        self.server.wait_helo(10)
        # One byte per send: prefix and payload are put back together.
        self.server.send_raw(struct.pack('>H', 4) + b'abcd', chunk=1, delay=0.02)
        # A zero length is skipped; the next two bytes are a new prefix.
        self.server.send_raw(b'\x00\x00' + struct.pack('>H', 5) + b'wxyz!')
        # The largest message is accepted.
        self.server.send(b'big1' + b'\x01' * 4092)
        self.server.send(b'last')
        self.assertTrue(p.wait_log('unhandled last', 10), p.log())
        unhandled = [l.split('unhandled ', 1)[1] for l in p.log().splitlines() if 'unhandled ' in l]
        self.assertEqual(unhandled, ['abcd', 'wxyz', 'big1', 'last'])
        self.assertEqual(self.server.connections, 1)

        # One byte more ends the connection; the player comes back.
        self.server.send_raw(struct.pack('>H', 4097) + b'x' * 4097)
        h = self.server.wait_helo(10)
        self.assertEqual(h['reconnect'], 0x4000)
        self.assertIn('FATAL: plexo packet too big: 4097 > 4096', p.log())

    def test_sigterm_ends_with_exit_0(self):
        p = self.start()
        self.server.wait_helo(10)
        t = time.monotonic()
        p.proc.send_signal(stop_signal())
        rc = p.proc.wait(10)
        spent = time.monotonic() - t
        self.assertEqual(rc, 0)
        self.assertLess(spent, 3.0)  # noticed within one 1 s wait, not after a time-out
        self.assertIn('plexo stop', p.log())

    def test_no_server_retries_without_discovery(self):
        # Nothing listens here: the player retries every 5 s and, having -s,
        # never falls back to a broadcast.
        sock, port = closed_port()
        self.addCleanup(sock.close)
        p = self.start(port=port)
        deadline = time.monotonic() + 15
        while p.log().count('unable to connect to server 0') < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(p.log().count('unable to connect to server 0'), 2, p.log())
        self.assertNotIn('sending discovery', p.log())

    def _serv_supported(self, p):
        self.server.send(b'serv' + bytes([127, 0, 0, 9]))
        time.sleep(0.5)
        return 'unhandled serv' not in p.log()

    def test_serv_switches_and_reverts(self):
        p = self.start()
        self.server.wait_helo(10)
        second = PlexoServer(host='127.0.0.2', port=self.server.port)
        try:
            # 127.0.0.9 has no listener: one failed attempt, back to the first.
            if not self._serv_supported(p):
                self.skipTest('this build does not handle serv yet')
            h = self.server.wait_helo(15)
            self.assertEqual(h['reconnect'], 0)
            self.assertTrue(p.wait_log('new server not reachable, reverting to previous server 127.0.0.1:%d'
                                       % self.server.port), p.log())

            self.server.send_serv('127.0.0.2', syncgroup='0123456789')
            h2 = second.wait_helo(15)
            self.assertEqual(h2['reconnect'], 0)
            self.assertTrue(h2['caps'].endswith(',SyncgroupID=0123456789'), h2['caps'])
            self.assertTrue(p.wait_log('switching server to 127.0.0.2:%d' % self.server.port), p.log())
            # The sync group goes out once only.
            second.drop_client()
            h3 = second.wait_helo(15)
            self.assertEqual(h3['reconnect'], 0x4000)
            self.assertNotIn('SyncgroupID', h3['caps'])
        finally:
            second.close()


if __name__ == '__main__':
    unittest.main()
