# The test DAC is unplugged in the middle of a track and plugged back: the
# player probes for it every 5 s, keeps answering the server, and resumes.
# ctest-labels: slow
# ctest-timeout: 180
# ctest-processors: 2
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'devices'))

from alsa_devices import TestDevices, device_buffer  # noqa: E402
from ctl_e2e import left_justified, make_track, pcm16  # noqa: E402
from faults_common import wait_until  # noqa: E402
from plexo_server import HttpServer, Player, PlexoServer  # noqa: E402

RATE = 44100
STAMP = re.compile(r'^\[(\d\d):(\d\d):(\d\d)\.(\d\d\d)\] \S+ probing device qdac$', re.M)


class DeviceLoss(unittest.TestCase):
    def setUp(self):
        self.devices = TestDevices()
        self.addCleanup(self.devices.close)
        self.server = PlexoServer()
        self.addCleanup(self.server.close)
        self.track = make_track(RATE * 3, seed=51)
        self.http = HttpServer({'/a.pcm': pcm16(self.track)})
        self.addCleanup(self.http.close)
        self.player = Player(self.server.port, args=['-o', 'qdac', '-d', 'output=info'], env=self.devices.env())
        self.addCleanup(self.player.stop)
        self.assertTrue(self.server.accept(15), self.player.log()[-3000:])
        self.server.wait_helo(10)
        self.server.send_audg(0x10000, 0x10000, 1)

    def probes(self):
        return [((int(h) * 60 + int(m)) * 60 + int(s)) + int(ms) / 1000.0
                for h, m, s, ms in STAMP.findall(self.player.log())]

    def assertAnswers(self, stamp):
        """The control loop still answers: a strm t comes back with its timestamp."""
        self.server.send_strm('t', interval=stamp)
        m = self.server.wait_message(code='STAT', event='STMt', timeout=3,
                                     pred=lambda m: m.fields['server_timestamp'] == stamp)
        self.assertEqual(m.fields['server_timestamp'], stamp)

    def test_unplugged_dac_is_probed_and_play_resumes_when_it_returns(self):
        self.server.send_strm('s', format='p', size='1', rate='3', channels='2', endian='1',
                              server_port=self.http.port, server_ip='127.0.0.1', request=self.http.request('/a.pcm'))
        self.server.wait_message(code='STAT', event='STMs', timeout=15)
        first = left_justified(self.track[:1])[0]
        self.assertTrue(wait_until(lambda: len(self.devices.dac_frames()) > RATE and first in self.devices.dac_frames(),
                                   10), 'the DAC did not start playing the track')
        self.devices.unplug()

        self.assertTrue(self.player.wait_log('stream finished', 5), self.player.log()[-3000:])
        self.assertTrue(self.player.wait_log('error opening device', 5), self.player.log()[-3000:])
        self.assertTrue(wait_until(lambda: len(self.probes()) >= 1, 5), self.player.log()[-3000:])
        self.assertAnswers(b'\x00\x00\x00\x01')
        self.assertTrue(wait_until(lambda: len(self.probes()) >= 2, 8), self.player.log()[-3000:])
        self.assertAnswers(b'\x00\x00\x00\x02')
        gap = self.probes()[1] - self.probes()[0]
        self.assertAlmostEqual(gap, 5.0, delta=0.5)
        self.assertIsNone(self.player.proc.poll())

        self.devices.plug()
        self.assertTrue(self.player.wait_log('device reopen', 7), self.player.log()[-3000:])
        self.server.wait_message(code='STAT', event='STMu', timeout=15)
        self.devices.wait_for_frame(self.devices.dac_raw, left_justified(self.track[-1:])[0])
        log = self.player.log()
        self.assertEqual(self.player.stop(), 0)
        latency, period = device_buffer(log)
        self.assertGreater(period, 0, log[-3000:])

        # What the DAC played: the start of the track, then after the outage the
        # rest of it, less at most what the device held when it went away.
        frames = self.devices.dac_frames()
        expected = left_justified(self.track)
        at = frames.index(expected[0])
        before = 0
        while before < len(expected) and frames[at + before] == expected[before]:
            before += 1
        self.assertGreater(before, RATE // 2)
        self.assertLess(before, len(expected))
        resume = at + before
        while resume < len(frames) and frames[resume] == (0, 0):
            resume += 1
        self.assertLess(resume, len(frames), 'nothing played after the DAC came back')
        j = expected.index(frames[resume], before)
        # The device's buffer and the period being written when it went.
        held = latency + 2 * period + RATE // 20
        self.assertLess(j - before, held, 'too much of the track lost with the device')
        self.assertEqual(frames[resume:resume + len(expected) - j], expected[j:])


if __name__ == '__main__':
    unittest.main()
