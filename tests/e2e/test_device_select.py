# Device listing, naming and rate probing of the sound-device backend, on
# ALSA devices that the test defines.
# ctest-timeout: 240
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'devices'))

from alsa_devices import TestDevices  # noqa: E402
from plexo_server import Player, PlexoServer  # noqa: E402

OPENED = re.compile(r'opened device (\d+) - (.*) \[ALSA\] at (\d+) latency (\d+) ms')


class DeviceSelection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.devices = TestDevices()
        code, cls.listing, cls.index = cls.devices.list_devices()
        cls.list_code = code

    @classmethod
    def tearDownClass(cls):
        cls.devices.close()

    def run_player(self, args, want_log, timeout=15):
        """Starts the player with `args`, waits for `want_log` in its log; returns (player, server, log)."""
        server = PlexoServer()
        player = Player(server.port, args=['-d', 'output=info'] + list(args), env=self.devices.env())
        self.addCleanup(server.close)
        self.addCleanup(player.stop)
        found = player.wait_log(want_log, timeout)
        log = player.log()
        self.assertTrue(found, 'no %r in the log:\n%s' % (want_log, log[-4000:]))
        return player, server, log

    def test_list_shows_every_test_device_with_index(self):
        self.assertEqual(self.list_code, 0)
        self.assertTrue(self.listing.startswith('Output devices:\n'), self.listing)
        self.assertTrue(self.listing.endswith('\n\n'), self.listing)
        for name in ['qdac', 'qcap', 'default'] + self.devices.fillers:
            self.assertIn(name, self.index, self.listing)
        # Indexes are distinct and each line shows its own.
        self.assertEqual(len(set(self.index.values())), len(self.index))
        self.assertGreater(max(self.index.values()), 12)

    def test_find_device_by_default_index_and_prefix(self):
        by_index = {i: n for n, i in self.index.items()}
        fillers = sorted(self.index[n] for n in self.devices.fillers if n.startswith('qfill'))
        cases = [
            ('default', self.index['default']),
            ('3', 3),
            ('12', 12),
            ('qdac', self.index['qdac']),
            ('qcap [AL', self.index['qcap']),
            # Several devices begin with qfill: the lowest index wins.
            ('qfill', fillers[0]),
            # Three digits are no index: a name prefix.
            ('123', self.index['1234dev']),
        ]
        for name, want in cases:
            with self.subTest(device=name):
                player, _, log = self.run_player(['-o', name], 'opened device')
                m = OPENED.search(log)
                self.assertIsNotNone(m, log)
                self.assertEqual((int(m.group(1)), m.group(2)), (want, by_index[want]))
                self.assertEqual(player.stop(), 0)

    def test_probe_records_only_the_rates_the_dac_accepts(self):
        _, server, log = self.run_player(['-o', 'qdac'], 'opened device')
        self.assertIn('supported rates: 48000 44100 \n', log)
        self.assertTrue(server.accept(10))
        self.assertIn('MaxSampleRate=48000', server.wait_helo(10)['caps'])
        # 44100 is supported, so the device opens at it.
        self.assertEqual(OPENED.search(log).group(3), '44100')

    def test_sound_library_prints_go_to_the_debug_log(self):
        # The probe asks the DAC for rates it refuses: PortAudio and ALSA say so on their own.
        library = re.compile(r"Expression '|failed in '|pa_linux_alsa|ALSA lib ")
        for level, quiet in (([], True), (['-d', 'output=debug'], False)):
            with self.subTest(level=level):
                server = PlexoServer()
                self.addCleanup(server.close)
                player = Player(server.port, args=level + ['-d', 'plexo=info', '-o', 'qdac'], env=self.devices.env())
                try:
                    self.assertTrue(player.wait_log('connected', 15), player.log()[-2000:])
                finally:
                    self.assertEqual(player.stop(), 0)
                lines = player.log().splitlines()
                raw = [l for l in lines if library.search(l) and not l.startswith('[')]
                self.assertEqual(raw, [], 'printed past the log')
                logged = [l for l in lines if 'portaudio: Expression ' in l]
                self.assertEqual(not logged, quiet, player.log()[-2000:])

    def test_user_rates_replace_the_probed_ones(self):
        cases = [
            # Rates the DAC accepts in part, and rates it rejects altogether.
            ('96000,48000,44100', '96000 48000 44100 ', 96000),
            ('96000,32000', '96000 32000 ', 96000),
        ]
        for rates, text, max_rate in cases:
            with self.subTest(rates=rates):
                player, server, log = self.run_player(['-o', 'qdac', '-r', rates], 'supported rates:')
                self.assertIn('supported rates: %s\n' % text, log)
                self.assertTrue(server.accept(10), log)
                self.assertIn('MaxSampleRate=%d' % max_rate, server.wait_helo(10)['caps'])
                self.assertIsNone(player.proc.poll())
                self.assertEqual(player.stop(), 0)

    def test_unknown_device_ends_start_up(self):
        for name in ('nosuchdevice', '99'):
            with self.subTest(device=name):
                server = PlexoServer()
                self.addCleanup(server.close)
                player = Player(server.port, args=['-o', name], env=self.devices.env())
                try:
                    code = player.proc.wait(30)
                finally:
                    player.stop()
                self.assertEqual(code, 2)  # a start-up failure is not a success
                self.assertIn('unable to open output device: %s\n' % name, player.log())
                self.assertFalse(server.accept(0.2), 'the player connected although it has no device')



class SoundConfigurations(unittest.TestCase):
    """ALSA configurations of users' machines that the sound libraries handle badly."""

    def test_configuration_without_a_default_device(self):
        devices = TestDevices(with_default=False)
        self.addCleanup(devices.close)
        code, listing, index, err = devices.list_devices(['-s', '127.0.0.1:9'], with_stderr=True)
        # PortAudio 19.6 aborted here (status 134) in its device enumeration.
        self.assertEqual(code, 0, err)
        self.assertNotIn('default', index)
        for name in ['qdac', 'qcap'] + devices.fillers:
            self.assertIn(name, index, listing)
        for device, want in (('qcap', index['qcap']), ('default', min(index.values()))):
            with self.subTest(device=device), PlexoServer() as server:
                player = Player(server.port, args=['-d', 'output=info', '-o', device], env=devices.env())
                try:
                    self.assertTrue(player.wait_log('opened device', 15), player.log())
                    server.wait_helo(10)
                finally:
                    self.assertEqual(player.stop(), 0)
                log = player.log()
                self.assertEqual(int(OPENED.search(log).group(1)), want, log)
                self.assertIn('defines no default device (pcm.default): -o default is the first device', log)

    def test_library_messages_only_at_debug_and_an_empty_list_says_so(self):
        devices = TestDevices(fillers=0)
        self.addCleanup(devices.close)
        # Only a device on a card that is not there: ALSA complains while PortAudio looks at it.
        with open(devices.conf, 'w') as f:
            f.write('pcm.default { type hw card 99 }\n')
        code, listing, index, err = devices.list_devices(['-s', '127.0.0.1:9'], with_stderr=True)
        self.assertEqual(code, 0, err)
        self.assertEqual(listing, 'Output devices:\n  none: no sound device found; -o - writes the audio to '
                                  'standard output\n\n')
        self.assertEqual(err, '')
        code, listing, index, err = devices.list_devices(['-s', '127.0.0.1:9', '-d', 'output=debug'],
                                                         with_stderr=True)
        self.assertEqual(code, 0, err)
        self.assertIn('alsa_message', err)
        self.assertIn('Invalid card index 99', err)


if __name__ == '__main__':
    unittest.main()
