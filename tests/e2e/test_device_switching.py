# A server that switches the player off and on (aude 0 / aude 1), pauses,
# flushes and starts tracks while the device stops when idle and goes away:
# the player keeps answering, runs one device stream at most, and plays a
# track whole once the device is back.
# ctest-labels: slow
# ctest-timeout: 300
# ctest-processors: 2
import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'devices'))

from alsa_devices import TestDevices, find_run  # noqa: E402
from ctl_e2e import left_justified, make_track, pcm16  # noqa: E402
from test_device_playback import OPENED, DeviceSession  # noqa: E402

RATE = 44100
ANSWER_S = 0.1
# Seconds of random sequences in a normal run; QUORVEL_SWITCH_SECONDS runs longer.
RANDOM_SECONDS = float(os.environ.get('QUORVEL_SWITCH_SECONDS', '20'))
SEED = int(os.environ.get('QUORVEL_SWITCH_SEED', '29'))


def audio_threads(pid):
    """Threads of the player named "audio": the device streams' callback threads."""
    n = 0
    try:
        tasks = os.listdir('/proc/%d/task' % pid)
    except OSError:
        return 0
    for t in tasks:
        try:
            with open('/proc/%d/task/%s/comm' % (pid, t)) as f:
                if f.read().strip() == 'audio':
                    n += 1
        except OSError:
            pass
    return n


class Switching(unittest.TestCase):
    def setUp(self):
        self.devices = TestDevices()
        self.addCleanup(self.devices.close)
        self.stamp = 0
        self.worst = 0.0
        self.threads_seen = 0

    def session(self, files):
        return DeviceSession(self, self.devices, files, ['-o', 'qdac', '-S', '1'])

    def check(self, s, what):
        """The player answers a strm t within ANSWER_S and runs one audio thread at most."""
        self.stamp += 1
        stamp = self.stamp.to_bytes(4, 'big')
        sent = time.monotonic()
        s.server.send_strm('t', interval=stamp)
        try:
            s.server.wait_message(code='STAT', event='STMt', timeout=3,
                                  pred=lambda m: m.fields['server_timestamp'] == stamp)
        except TimeoutError:
            self.fail('no answer to strm t after %s; log:\n%s' % (what, s.player.log()[-4000:]))
        took = time.monotonic() - sent
        self.worst = max(self.worst, took)
        self.assertLess(took, ANSWER_S, 'strm t answered after %.0f ms after %s' % (took * 1000, what))
        threads = audio_threads(s.player.proc.pid)
        self.threads_seen = max(self.threads_seen, threads)
        self.assertLessEqual(threads, 1, 'audio threads after %s; log:\n%s' % (what, s.player.log()[-4000:]))
        self.assertIsNone(s.player.proc.poll(), 'player ended after %s' % what)

    def play_whole(self, s, path, track):
        """Once the device is back, a track plays whole at the DAC."""
        self.devices.plug()
        s.server.send_aude(1, 1)
        s.server.send_strm('q')
        before = len(self.devices.dac_frames())
        s.start_track(path)
        s.wait_event('STMu', 30)
        self.assertTrue(self.devices.wait_for_frame(self.devices.dac_raw, left_justified(track[-1:])[0], 15),
                        s.player.log()[-4000:])
        at = find_run(self.devices.dac_frames(), left_justified(track), before)
        self.assertGreaterEqual(at, 0, 'track not whole at the DAC; log:\n%s' % s.player.log()[-4000:])

    def stop(self, s):
        t0 = time.monotonic()
        code = s.close()
        self.assertEqual(code, 0, s.player.log()[-4000:])
        self.assertLess(time.monotonic() - t0, 3.0, 'slow to stop')
        self.assertNotIn('free()', s.player.log())

    def test_off_and_on_after_the_idle_stop_then_pauses_flush_and_unplug(self):
        track = make_track(RATE, seed=61)
        whole = make_track(RATE * 2, seed=62)
        s = self.session({'/a.pcm': pcm16(track), '/b.pcm': pcm16(whole)})
        s.start_track('/a.pcm')
        s.wait_event('STMu', 15)
        s.wait_log('idle: stream stopped', 6)
        self.check(s, 'idle stop')
        for _ in range(3):
            s.server.send_aude(0, 0)
            time.sleep(0.1)
            s.server.send_aude(1, 1)
            time.sleep(0.1)
            self.check(s, 'aude 0 / aude 1')
        s.start_track('/a.pcm')
        s.wait_event('STMs', 15)
        s.server.send_strm('p')
        time.sleep(0.1)
        self.check(s, 'pause')
        s.server.send_strm('u')
        time.sleep(0.2)
        s.server.send_strm('q')
        self.check(s, 'flush')
        self.devices.unplug()
        for i in range(4):
            time.sleep(0.25)
            self.check(s, 'unplug %d' % i)
        s.server.send_aude(0, 0)
        time.sleep(0.1)
        s.server.send_aude(1, 1)
        self.check(s, 'aude while unplugged')
        self.play_whole(s, '/b.pcm', whole)
        self.check(s, 'play after unplug')
        log = s.player.log()
        self.stop(s)
        # Each open ends in a close before the next: never two at once.
        self.assertGreaterEqual(len(OPENED.findall(log)), 2, log[-4000:])

    def test_random_sequences(self):
        rng = random.Random(SEED)
        short = make_track(RATE // 2, seed=63)
        whole = make_track(RATE, seed=64)
        s = self.session({'/a.pcm': pcm16(short), '/b.pcm': pcm16(whole)})
        steps = []
        end = time.monotonic() + RANDOM_SECONDS
        # 'idle' waits past the idle stop (-S 1 of silence at the DAC after the device's buffer).
        actions = ['aude0', 'aude1', 'aude0', 'aude1', 'pause', 'unpause', 'flush', 'track', 'track', 'unplug',
                   'plug', 'plug', 'idle', 'skip']
        for _ in range(400):
            if time.monotonic() > end:
                break
            a = rng.choice(actions)
            steps.append(a)
            if a == 'aude0':
                s.server.send_aude(0, 0)
            elif a == 'aude1':
                s.server.send_aude(1, 1)
            elif a == 'pause':
                s.server.send_strm('p', interval=rng.choice([0, 0, 100]))
            elif a == 'unpause':
                s.server.send_strm('u')
            elif a == 'flush':
                s.server.send_strm('q')
            elif a == 'track':
                s.start_track('/a.pcm')
            elif a == 'skip':
                s.server.send_strm('a', interval=rng.choice([10, 200]))
            elif a == 'unplug':
                self.devices.unplug()
            elif a == 'plug':
                self.devices.plug()
            time.sleep(2.5 if a == 'idle' else rng.choice([0.0, 0.02, 0.1, 0.3]))
            self.check(s, 'steps %s' % steps[-12:])
        self.play_whole(s, '/b.pcm', whole)
        self.check(s, 'play at the end')
        sys.stderr.write('\n%d random steps (seed %d), slowest answer %.1f ms, at most %d audio thread(s)\n'
                         % (len(steps), SEED, self.worst * 1000, self.threads_seen))
        self.stop(s)


if __name__ == '__main__':
    unittest.main()
