"""quorvel.exe playing into the test DAC (tests/devices) through Wine's ALSA
driver through WASAPI, shared and exclusive, and MME. The DAC takes 44.1 kHz
only, so Wine's mixer runs at the track's rate and nothing is resampled: the
DAC must receive the track bit-exact.

Run by tests/wine/run.py; QUORVEL_DAC_PLUGIN names the DAC module of the
Linux build."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'devices'))
sys.path.insert(0, os.path.join(HERE, '..', 'e2e'))

import alsa_devices  # noqa: E402
from alsa_devices import TestDevices, find_run  # noqa: E402
from ctl_e2e import left_justified, make_track, pcm16  # noqa: E402
from test_device_playback import DeviceSession  # noqa: E402


class WineDac(TestDevices):
    """Only the test DAC, as ALSA's default device: Wine's driver offers
    "default" to every Windows sound system. With `plug`, ALSA's format
    converter sits in front of it."""

    plug = False

    def _write(self, dac_rates, with_default):
        dac = ('type quorvel_dac rates %s output "%s" clock "%s" unplug "%s"'
               % (self._rates(dac_rates), self.dac_raw, self.dac_clock, self.dac_gone))
        with open(self.conf, 'w') as f:
            f.write('pcm_type.quorvel_dac { lib "%s" }\n' % self.plugin)
            f.write(('pcm.default { type plug slave.pcm { %s } }\n' if self.plug else 'pcm.default { %s }\n') % dac)


class PluggedWineDac(WineDac):
    plug = True


def windows_devices(devices):
    """{host API: index} of the "default" device of each sound system in -l."""
    _, out, _ = devices.list_devices()
    out = out.replace('\r\n', '\n')  # the listing is console text
    found = {}
    for m in re.finditer(r'^  (\d+) - Out: default \[(MME|Windows DirectSound|Windows WASAPI)\]$', out, re.M):
        found[m.group(2)] = int(m.group(1))
    return found, out


class WineDevicePlayback(unittest.TestCase):
    def setUp(self):
        plugin = os.environ.get('QUORVEL_DAC_PLUGIN')
        if not plugin or not os.path.exists(plugin):
            self.skipTest('QUORVEL_DAC_PLUGIN (the Linux build\'s test DAC) is not there')
        alsa_devices.plugin_path = lambda: plugin

    def test_track_reaches_the_dac_bit_exact(self):
        # PortAudio's MME host writes 16-bit samples, which the DAC (32-bit
        # only) does not take: ALSA's plug converts them, exactly for a
        # 16-bit track. WASAPI gets the player's 32-bit samples as they are.
        cases = [('WASAPI shared', WineDac, 'Windows WASAPI', []),
                 ('WASAPI exclusive', WineDac, 'Windows WASAPI', ['-a', '40:1']),
                 ('MME', PluggedWineDac, 'MME', [])]
        for name, dac, api, extra in cases:
            with self.subTest(name):
                devices = dac(dac_rates=(44100,))
                self.addCleanup(devices.close)
                found, listing = windows_devices(devices)
                self.assertIn(api, found, listing)
                track = make_track(44100, seed=5)
                s = DeviceSession(self, devices, {'/a.pcm': pcm16(track)}, ['-o', str(found[api])] + extra)
                s.start_track('/a.pcm')
                s.wait_event('STMu', 30)
                last = left_justified(track[-1:])[0]
                self.assertTrue(devices.wait_for_frame(devices.dac_raw, last, 10),
                                'last frame never reached the DAC; log:\n' + s.player.log()[-3000:])
                log = s.player.log()
                self.assertIn('[%s]' % api, log)
                if extra:
                    self.assertIn('opening WASAPI device in exclusive mode', log)
                frames = devices.dac_frames()
                at = find_run(frames, left_justified(track))
                self.assertGreaterEqual(at, 0, 'track not whole and exact in %d DAC frames' % len(frames))
                self.assertEqual(s.close(), 0)


if __name__ == '__main__':
    unittest.main()
