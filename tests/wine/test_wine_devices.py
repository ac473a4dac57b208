"""quorvel.exe playing into the test DAC (tests/devices) through Wine's ALSA
driver through WASAPI, shared and exclusive, and MME. The DAC takes 44.1 kHz
only, so Wine's mixer runs at the track's rate and nothing is resampled: the
DAC must receive the track bit-exact.

Run by tests/wine/run.py; QUORVEL_DAC_PLUGIN names the DAC module of the
Linux build."""

import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'devices'))
sys.path.insert(0, os.path.join(HERE, '..', 'e2e'))

import alsa_devices  # noqa: E402
from alsa_devices import TestDevices, find_run  # noqa: E402
from ctl_e2e import gain_mul, left_justified, make_track, pcm16  # noqa: E402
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


def use_dac_plugin(test):
    plugin = os.environ.get('QUORVEL_DAC_PLUGIN')
    if not plugin or not os.path.exists(plugin):
        test.skipTest('QUORVEL_DAC_PLUGIN (the Linux build\'s test DAC) is not there')
    alsa_devices.plugin_path = lambda: plugin


class WineDevicePlayback(unittest.TestCase):
    def setUp(self):
        use_dac_plugin(self)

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


HALF, SIXTEENTH = 0x8000, 0x1000
# Wine's endpoint of ALSA's default device. Wine 8 keeps an endpoint volume on
# each volume object the player activates, reads it back there, and applies
# it to nothing: it has no channel levels (E_NOTIMPL), no hardware report.
ENDPOINT = ('endpoint volume of "Out: default": -100.00 dB to 0.00 dB, one level for all channels, '
            'hardware support not reported')
LEVEL = 'endpoint volume left: '


class WineEndpointVolume(unittest.TestCase):
    """-V on Windows: the server's volume goes to the endpoint volume of the
    device the player plays to, mapped onto its dB range, and the samples
    reach the DAC at unity. Wine's endpoint volume lives in the player's own
    object, so its reading is the player's log of what the endpoint reads
    back after each change."""

    def setUp(self):
        use_dac_plugin(self)

    def session(self, dac, api, args, files=None):
        """The player on the "default" device of host API `api`, or with `api`
        None on -o's default, the default host API's default device."""
        devices = dac(dac_rates=(44100,))
        self.addCleanup(devices.close)
        found, listing = windows_devices(devices)
        if api:
            self.assertIn(api, found, listing)
        return devices, DeviceSession(self, devices, files or {}, ['-o', str(found[api]) if api else 'default'] + args)

    def levels(self, s, count, timeout=15):
        """The endpoint's level lines once there are `count` of them."""
        end = time.monotonic() + timeout
        while True:
            lines = [ln[ln.index(LEVEL):].strip() for ln in s.player.log().splitlines() if LEVEL in ln]
            if len(lines) >= count or time.monotonic() > end:
                break
            time.sleep(0.05)
        self.assertGreaterEqual(len(lines), count, s.player.log()[-3000:])
        return lines

    def play(self, devices, s, track):
        s.start_track('/a.pcm')
        s.wait_event('STMu', 30)
        devices.wait_for_frame(devices.dac_raw, track[-1], 10)
        return devices.dac_frames()

    def test_volume_goes_to_the_endpoint_and_the_samples_stay_bit_exact(self):
        # By -o's device through WASAPI and MME; the default endpoint for
        # MME's default device (the sound mapper, no endpoint's name); by the
        # endpoint's name after @.
        cases = [('WASAPI shared', WineDac, 'Windows WASAPI', 'endpoint'),
                 ('MME', PluggedWineDac, 'MME', 'endpoint'),
                 ('default device', PluggedWineDac, None, 'endpoint'),
                 ('by name', WineDac, 'Windows WASAPI', 'endpoint@Out: def')]
        for name, dac, api, setting in cases:
            with self.subTest(name):
                track = make_track(30000, seed=23)
                devices, s = self.session(dac, api, ['-V', setting, '-d', 'output=debug'], {'/a.pcm': pcm16(track)})
                s.wait_log(ENDPOINT)
                if not api:
                    s.wait_log('Sound Mapper - Output [MME]')
                s.server.send_audg(HALF, SIXTEENTH, 1)
                # One level for both: the louder channel's, -6.02 dB for a half.
                self.assertEqual(self.levels(s, 2)[1], LEVEL + '-6.02 dB right: -24.08 dB, reads -6.02 dB')
                frames = self.play(devices, s, left_justified(track))
                self.assertGreaterEqual(find_run(frames, left_justified(track)), 0,
                                        'the samples were not passed at unity (%d DAC frames)' % len(frames))
                self.assertEqual(s.close(), 0)

    def test_levels_and_mute_on_the_endpoint(self):
        devices, s = self.session(WineDac, 'Windows WASAPI', ['-V', 'endpoint', '-d', 'output=debug'])
        cases = [((0, 0), '-100.00 dB right: -100.00 dB, reads -100.00 dB, muted'),
                 ((0x10000, HALF), '0.00 dB right: -6.02 dB, reads 0.00 dB'),
                 ((SIXTEENTH, 0), '-24.08 dB right: -100.00 dB, reads -24.08 dB'),
                 ((1, 1), '-96.33 dB right: -96.33 dB, reads -96.33 dB'),
                 # Never above 0 dB: the samples would not have been louder.
                 ((0x20000, 0x18000), '0.00 dB right: 0.00 dB, reads 0.00 dB')]
        # The first level is the unity that the session's server sends on connecting.
        for n, ((left, right), want) in enumerate(cases, 2):
            with self.subTest(left=left, right=right):
                s.server.send_audg(left, right, 1)
                self.assertEqual(self.levels(s, n)[n - 1], LEVEL + want)
        self.assertEqual(s.close(), 0)

    def test_without_an_endpoint_the_samples_carry_the_volume(self):
        track = make_track(30000, seed=24)
        devices, s = self.session(WineDac, 'Windows WASAPI', ['-V', 'endpoint@Nothing'], {'/a.pcm': pcm16(track)})
        s.wait_log('-V endpoint@Nothing: no active render endpoint for endpoint Nothing; '
                   'the volume stays on the samples')
        s.server.send_audg(HALF, SIXTEENTH, 1)
        want = [(gain_mul(HALF, a), gain_mul(SIXTEENTH, b)) for a, b in left_justified(track)]
        frames = self.play(devices, s, want)
        self.assertGreaterEqual(find_run(frames, want), 0, 'the volume was not applied to the samples')
        self.assertNotIn(LEVEL, s.player.log())
        self.assertEqual(s.close(), 0)


if __name__ == '__main__':
    unittest.main()
