# The volume on the device's own mixer control (-V): the server's volume goes
# to the test mixer's dB scale, while the samples reach the test DAC bit for
# bit; replay gain still applies to the samples; without -V, or with a
# control that is not there, the volume stays on the samples.
# ctest-labels: slow
# ctest-timeout: 180
# ctest-processors: 2
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'devices'))

from alsa_devices import TestDevices, find_run  # noqa: E402
from ctl_e2e import gain_mul, left_justified, make_track, pcm16  # noqa: E402
from test_device_playback import DeviceSession  # noqa: E402

# 16.16 gains and where they go on the test mixer (-127.5 dB + 0.5 dB a step),
# rounded down: 0.5 is -6.02 dB, so -6.5 dB; 1/16 is -24.08 dB, so -24.5 dB.
HALF, SIXTEENTH = 0x8000, 0x1000
MIXER_VALUE = {0x10000: 255, HALF: 242, SIXTEENTH: 206, 0: 0}


class DeviceMixer(unittest.TestCase):
    def setUp(self):
        self.devices = TestDevices(mixer=True)
        self.addCleanup(self.devices.close)

    def wait_mixer(self, want, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end and (not self.devices.mixer_states() or self.devices.mixer_states()[-1] != want):
            time.sleep(0.05)
        states = self.devices.mixer_states()
        self.assertTrue(states and states[-1] == want, 'mixer went through %s, not to %s' % (states, want))

    def play(self, args, left, right, replay_gain=0):
        """Plays a track at the given volume; returns (the DAC's frames, the track, the log)."""
        track = make_track(30000, seed=21)
        s = DeviceSession(self, self.devices, {'/a.pcm': pcm16(track)}, ['-o', 'qdac'] + args)
        s.server.send_audg(left, right, 1)
        if '-V' in args and 'Master@qmix' in args:
            self.wait_mixer((MIXER_VALUE[left], MIXER_VALUE[right], int(left > 0), int(right > 0)))
        s.server.send_strm('s', format='p', size='1', rate='3', channels='2', endian='1', replay_gain=replay_gain,
                           server_port=s.http.port, server_ip='127.0.0.1', request=s.http.request('/a.pcm'))
        s.wait_event('STMu', 20)
        self.devices.wait_for_frame(self.devices.dac_raw, self.scaled(track[-1:], left, right, replay_gain)[0])
        log = s.player.log()
        self.assertEqual(s.close(), 0, log[-3000:])
        return self.devices.dac_frames(), track, log

    @staticmethod
    def scaled(track, left, right, replay_gain=0):
        frames = left_justified(track)
        if replay_gain:
            left, right = gain_mul(left, replay_gain), gain_mul(right, replay_gain)
        if (left, right) == (0x10000, 0x10000):
            return frames
        return [(gain_mul(left, a), gain_mul(right, b)) for a, b in frames]

    def test_volume_goes_to_the_control_and_the_samples_stay_bit_perfect(self):
        frames, track, log = self.play(['-V', 'Master@qmix', '-d', 'output=info'], HALF, SIXTEENTH)
        self.assertIn('mixer control Master on qmix: -127.00 dB to 0.00 dB, muted below', log)
        self.assertGreaterEqual(find_run(frames, left_justified(track)), 0, 'the samples were not passed at unity')
        self.assertEqual(self.devices.mixer_states()[-1], (242, 206, 1, 1))

    def test_silence_and_full_volume_on_the_control(self):
        s = DeviceSession(self, self.devices, {}, ['-o', 'qdac', '-V', 'Master@qmix'])
        for left, right in ((0, 0), (0x10000, HALF), (SIXTEENTH, 0), (HALF, HALF)):
            s.server.send_audg(left, right, 1)
            self.wait_mixer((MIXER_VALUE[left], MIXER_VALUE[right], int(left > 0), int(right > 0)))
        # Above unity the control stays at 0 dB: never louder than the samples would be.
        s.server.send_audg(0x20000, 0x18000, 1)
        self.wait_mixer((255, 255, 1, 1))
        self.assertEqual(s.close(), 0)

    def test_replay_gain_still_applies_to_the_samples(self):
        frames, track, _ = self.play(['-V', 'Master@qmix'], HALF, HALF, replay_gain=0x6000)
        want = [(gain_mul(0x6000, a), gain_mul(0x6000, b)) for a, b in left_justified(track)]
        self.assertGreaterEqual(find_run(frames, want), 0, 'replay gain not applied to the samples')
        self.assertEqual(self.devices.mixer_states()[-1], (242, 242, 1, 1))

    def test_without_the_option_or_without_the_control_the_samples_carry_the_volume(self):
        for args in ([], ['-V', 'Nothing@qmix']):
            with self.subTest(args=args):
                frames, track, log = self.play(args, HALF, SIXTEENTH)
                self.assertGreaterEqual(find_run(frames, self.scaled(track, HALF, SIXTEENTH)), 0)
                self.assertEqual(self.devices.mixer_states(), [])
                if args:
                    self.assertIn('mixer control Nothing on qmix: no such playback volume; '
                                  'the volume stays on the samples', log)
                os.unlink(self.devices.dac_raw)

    def test_standard_output_has_no_mixer(self):
        s = DeviceSession(self, self.devices, {}, ['-o', '-', '-V', 'Master@qmix'])
        s.wait_log('-V Master@qmix: standard output has no mixer; the volume stays on the samples')
        self.assertEqual(s.close(), 0)
        self.assertEqual(self.devices.mixer_states(), [])


if __name__ == '__main__':
    unittest.main()
