"""Server discovery by broadcast, between two network namespaces made here.

The player runs in one namespace without -s; a UDP responder and a control
server run in the other; a veth pair created inside the namespaces joins
them. Nothing reaches the host's own network.
"""
# ctest-timeout: 90
import json
import os
import subprocess
import sys
import time
import unittest

BIN = os.environ.get('QUORVEL_BIN', '')
TOOLS = os.environ.get('QUORVEL_TOOLS', '')
TAG = 'qv%d' % (os.getpid() % 100000)
NS_PLAYER, NS_SERVER = TAG + 'p', TAG + 's'
VETH_PLAYER, VETH_SERVER = TAG + 'a', TAG + 'b'
PLAYER_IP, SERVER_IP = '10.231.7.1', '10.231.7.2'

RESPONDER = r'''
import json, socket, sys
sys.path.insert(0, sys.argv[1])
from plexo_server import PlexoServer
tcp = PlexoServer(host=sys.argv[2], port=3483)
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(('0.0.0.0', 3483))
udp.settimeout(30)
data, peer = udp.recvfrom(16)
udp.sendto(b'E', peer)
helo = tcp.wait_helo(20)
print(json.dumps({'probe': data.decode('latin-1'), 'peer': peer[0], 'mac': helo['mac'].hex(),
                  'caps': helo['caps']}), flush=True)
tcp.close()
'''


def ip(*args):
    return subprocess.run(['ip'] + list(args), capture_output=True, text=True, timeout=10)


class Discovery(unittest.TestCase):
    def setUp(self):
        r = ip('netns', 'add', NS_PLAYER)
        if r.returncode != 0:
            self.skipTest('network namespaces not permitted here: %s' % r.stderr.strip())
        self.addCleanup(ip, 'netns', 'del', NS_PLAYER)
        r = ip('netns', 'add', NS_SERVER)
        if r.returncode != 0:
            self.skipTest('network namespaces not permitted here: %s' % r.stderr.strip())
        self.addCleanup(ip, 'netns', 'del', NS_SERVER)
        steps = [
            ('-n', NS_PLAYER, 'link', 'add', VETH_PLAYER, 'type', 'veth', 'peer', 'name', VETH_SERVER,
             'netns', NS_SERVER),
            ('-n', NS_PLAYER, 'addr', 'add', PLAYER_IP + '/24', 'dev', VETH_PLAYER),
            ('-n', NS_SERVER, 'addr', 'add', SERVER_IP + '/24', 'dev', VETH_SERVER),
            ('-n', NS_PLAYER, 'link', 'set', VETH_PLAYER, 'up'),
            ('-n', NS_SERVER, 'link', 'set', VETH_SERVER, 'up'),
            ('-n', NS_PLAYER, 'link', 'set', 'lo', 'up'),
            ('-n', NS_SERVER, 'link', 'set', 'lo', 'up'),
            # Without this route the limited broadcast fails with ENETUNREACH.
            ('-n', NS_PLAYER, 'route', 'add', '255.255.255.255/32', 'dev', VETH_PLAYER),
        ]
        for step in steps:
            r = ip(*step)
            if r.returncode != 0:
                self.skipTest('cannot set up the namespaces (%s): %s' % (' '.join(step), r.stderr.strip()))

    def discover(self, extra_args):
        """Runs the player in its namespace until the server's responder got its hello: (hello, player log)."""
        responder = subprocess.Popen(['ip', 'netns', 'exec', NS_SERVER, sys.executable, '-c', RESPONDER, TOOLS,
                                      SERVER_IP], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self._end, responder)
        time.sleep(0.5)  # let the responder bind before the first broadcast
        log_path = os.path.join(os.environ.get('TMPDIR', '/tmp'), TAG + '-discovery.log')
        with open(log_path, 'wb') as err:
            player = subprocess.Popen(['ip', 'netns', 'exec', NS_PLAYER, BIN, '-o', '-', '-d', 'plexo=info', '-m',
                                       '02:00:00:00:00:07'] + extra_args, stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(self._end, player)
        self.addCleanup(os.unlink, log_path)
        try:
            out, errs = responder.communicate(timeout=40)
        except subprocess.TimeoutExpired:
            self.fail('no hello through discovery')
        self.assertEqual(responder.returncode, 0, errs)
        self._end(player)
        with open(log_path) as f:
            return json.loads(out.strip().splitlines()[-1]), f.read()

    def test_unresolvable_server_name_says_so_and_broadcasts_meanwhile(self):
        # Labels of 64 characters are refused by the resolver before any query is sent.
        name = '%s.%s.invalid' % ('q' * 64, 'v' * 64)
        got, log = self.discover(['-s', name + ':3483'])
        self.assertEqual(got['peer'], PLAYER_IP)
        self.assertIn('server name %s does not resolve; still trying it, and looking for a server by broadcast '
                      'meanwhile\n' % name, log)
        self.assertNotIn('no server found yet', log)
        self.assertIn('connecting to %s:3483' % SERVER_IP, log)

    def test_broadcast_finds_the_server(self):
        got, log = self.discover([])
        self.assertEqual(got['probe'], 'e')
        self.assertEqual(got['peer'], PLAYER_IP)
        self.assertEqual(got['mac'], '020000000007')
        self.assertNotIn(',loc', got['caps'])  # the server is on another host
        self.assertIn('sending discovery', log)
        self.assertIn('got response from: %s:3483' % SERVER_IP, log)
        self.assertIn('connecting to %s:3483' % SERVER_IP, log)

    @staticmethod
    def _end(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)


if __name__ == '__main__':
    unittest.main()
