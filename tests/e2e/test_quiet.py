"""A server that says nothing for 36 seconds is taken for dead."""
# ctest-labels: slow
# ctest-timeout: 120
# ctest-cost: 75
import time
import unittest

from plexo_server import PlexoServer, Player


class QuietServer(unittest.TestCase):
    def test_36_quiet_seconds_end_the_connection(self):
        with PlexoServer() as server:
            p = Player(server.port, ['-d', 'plexo=info'])
            try:
                server.wait_helo(10)
                t = time.monotonic()
                h = server.wait_helo(60)
                spent = time.monotonic() - t
                self.assertEqual(h['reconnect'], 0x4000)
                self.assertIn('No messages from server - connection dead', p.log())
                # The count is of whole quiet waits: well past 30 s, not a time-out of the socket.
                self.assertGreater(spent, 34)
            finally:
                self.assertEqual(p.stop(), 0)

    def test_messages_keep_the_connection(self):
        with PlexoServer() as server:
            p = Player(server.port, ['-d', 'plexo=info'])
            try:
                server.wait_helo(10)
                for _ in range(40):   # 40 s with a message every second
                    server.send(b'ping')
                    time.sleep(1)
                self.assertNotIn('connection dead', p.log())
                self.assertEqual(server.connections, 1)
            finally:
                self.assertEqual(p.stop(), 0)


if __name__ == '__main__':
    unittest.main()
