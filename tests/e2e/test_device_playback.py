# Playback through sound devices that the test defines: bit-exact capture,
# real-time play with elapsed times measured against the DAC's own clock,
# rate switching, idle close, latency and shutdown.
# ctest-labels: slow
# ctest-timeout: 300
# ctest-processors: 2
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'devices'))

from alsa_devices import TestDevices, consumed_at, device_buffer, find_run  # noqa: E402
from ctl_e2e import left_justified, make_track, pcm16  # noqa: E402
from plexo_server import HttpServer, Player, PlexoServer  # noqa: E402

OPENED = re.compile(r'opened device (\d+) - (.*) \[ALSA\] at (\d+) latency (\d+) ms')
RATE_CODE = {44100: '3', 48000: '4'}


def report_time(m):
    """Monotonic seconds at which the player made a STAT report: its jiffies
    field is the milliseconds of the same clock, 32 bits wide."""
    now = time.monotonic() * 1000.0
    return (now - ((int(now) - m.fields['jiffies']) & 0xFFFFFFFF)) / 1000.0


class DeviceSession:
    """The player on a test device, with a control server and an HTTP server on loopback."""

    def __init__(self, test, devices, files, args=(), http_knobs=None):
        self.test = test
        self.devices = devices
        self.server = PlexoServer()
        self.http = HttpServer(files, **(http_knobs or {}))
        self.player = Player(self.server.port, args=['-d', 'output=info'] + list(args), env=devices.env())
        test.addCleanup(self.close)
        if not self.server.accept(15):
            test.fail('player did not connect; log:\n' + self.player.log()[-4000:])
        self.helo = self.server.wait_helo(10)
        self.server.send_audg(0x10000, 0x10000, 1)

    def start_track(self, path, rate=44100):
        self.server.send_strm('s', format='p', size='1', rate=RATE_CODE[rate], channels='2', endian='1',
                              server_port=self.http.port, server_ip='127.0.0.1', request=self.http.request(path))

    def wait_event(self, event, timeout=15):
        try:
            return self.server.wait_message(code='STAT', event=event, timeout=timeout)
        except TimeoutError as e:
            raise AssertionError('%s\nlog:\n%s' % (e, self.player.log()[-6000:])) from None

    def wait_log(self, text, timeout=10):
        found = self.player.wait_log(text, timeout)
        self.test.assertTrue(found, 'no %r in the log:\n%s' % (text, self.player.log()[-4000:]))

    def close(self):
        code = self.player.stop()
        self.server.close()
        self.http.close()
        return code


class DevicePlayback(unittest.TestCase):
    def setUp(self):
        self.devices = TestDevices()
        self.addCleanup(self.devices.close)

    def assertTrackIn(self, frames, track, after=0):
        """The whole track lies in `frames` at or after `after`; returns where it starts."""
        expected = left_justified(track)
        at = find_run(frames, expected, after)
        self.assertGreaterEqual(at, 0, 'track not found whole in the device output (%d frames)' % len(frames))
        return at

    def test_pcm_track_through_capture_device_is_bit_exact(self):
        track = make_track(30000, seed=11)
        s = DeviceSession(self, self.devices, {'/a.pcm': pcm16(track)}, ['-o', 'qcap'])
        s.start_track('/a.pcm')
        s.wait_event('STMu', 20)
        self.devices.wait_for_frame(self.devices.cap_raw, left_justified(track[-1:])[0])
        self.assertEqual(s.close(), 0)
        frames = self.devices.read(self.devices.cap_raw)
        at = self.assertTrackIn(frames, track)
        # Nothing but silence around it: no frame doubled, dropped or changed.
        self.assertTrue(all(f == (0, 0) for f in frames[:at]))
        self.assertTrue(all(f == (0, 0) for f in frames[at + len(track):]))

    def test_small_output_buffer_still_starts_the_track(self):
        # 250 kB of outputbuf hold 0.73 s. The default device buffer shrinks to
        # fit in half of it, so the track plays whole; a -a that asks for more
        # than it holds still starts (a start waiting for the whole device
        # buffer would never come), with what fits.
        track = make_track(44100 * 3, seed=14)
        for args, whole in ((['-b', '2048:250'], True), (['-b', '2048:250', '-a', '1000'], False)):
            with self.subTest(args=args):
                devices = TestDevices()
                self.addCleanup(devices.close)
                s = DeviceSession(self, devices, {'/a.pcm': pcm16(track)}, ['-o', 'qdac'] + args)
                s.start_track('/a.pcm')
                s.wait_event('STMs', 5)
                s.wait_event('STMu', 10)
                devices.wait_for_frame(devices.dac_raw, left_justified(track[-1:])[0])
                latency, period = device_buffer(s.player.log())
                self.assertEqual(s.close(), 0)
                frames = devices.dac_frames()
                if whole:
                    self.assertLessEqual((latency + period) * 8, 250 * 1024 // 2)
                    self.assertTrackIn(frames, track)
                else:
                    self.assertGreater(latency * 8, 250 * 1024)
                    self.assertGreaterEqual(find_run(frames, left_justified(track[-44100:])), 0)

    def test_dac_plays_in_real_time_and_elapsed_follows_its_clock(self):
        rate = 44100
        track = make_track(int(rate * 2.5), seed=12)
        s = DeviceSession(self, self.devices, {'/a.pcm': pcm16(track)}, ['-o', 'qdac'])
        s.start_track('/a.pcm')
        started = s.wait_event('STMs', 15)
        # Ask for the play position often: each strm t is answered at once.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any(m.event == 'STMu' for m in list(s.server.messages)):
            s.server.send_strm('t', interval=0x01020304)
            time.sleep(0.1)
        ended = s.wait_event('STMu', 10)
        self.devices.wait_for_frame(self.devices.dac_raw, left_justified(track[-1:])[0])
        self.assertEqual(s.close(), 0)

        frames = self.devices.dac_frames()
        at = self.assertTrackIn(frames, track)
        clock = self.devices.clock()
        self.assertTrue(clock, 'the DAC wrote no clock')

        # Real time: the DAC never ran dry while the track played, and the end
        # of play was reported only once the DAC had nearly all of it: outputbuf
        # was empty, so what was left is the device's buffer (the latency it
        # opened with and a period) and the callback's chunk.
        latency, period = device_buffer(s.player.log())
        self.assertGreater(period, 0)
        playing = [(t, c) for t, c in clock if at <= c <= at + len(track)]
        # The clock has a line where the device looked at it, about one a
        # period (250 ms at the default latency): enough to time 2.5 s.
        self.assertGreaterEqual(len(playing), 5, playing)
        self.assertGreater(playing[-1][0] - playing[0][0], 1.5, playing)
        pace = (playing[-1][1] - playing[0][1]) / (playing[-1][0] - playing[0][0])
        self.assertAlmostEqual(pace / rate, 1.0, delta=0.03)
        self.assertGreater(consumed_at(clock, ended.time), at + len(track) - latency - 2 * period - rate // 10)

        worst = 0.0
        samples = 0
        for m in list(s.server.messages):
            if m.event != 'STMt' or not (started.time < m.time < ended.time):
                continue
            # At the moment the player took the figure, not when this thread
            # got to read it: that delay is ours, and grows with the load.
            played = consumed_at(clock, report_time(m)) - at
            # From 200 ms into the track: STMs now comes as the first frame goes to the
            # device, and a device that starts late (seen under load) is not followed yet.
            if played < rate // 5 or played >= len(track):
                continue
            diff = m.fields['elapsed_ms'] - played * 1000.0 / rate
            worst = max(worst, abs(diff))
            samples += 1
        self.assertGreaterEqual(samples, 10)
        sys.stderr.write('\nelapsed vs DAC clock: worst difference %.1f ms over %d reports\n' % (worst, samples))
        self.assertLessEqual(worst, 50.0)

    def play_two_rates(self, args):
        a = make_track(44100, seed=21)
        b = make_track(48000, seed=22)
        s = DeviceSession(self, self.devices, {'/a.pcm': pcm16(a), '/b.pcm': pcm16(b)}, ['-o', 'qdac'] + args)
        s.start_track('/a.pcm', 44100)
        s.wait_event('STMd', 15)
        s.start_track('/b.pcm', 48000)
        s.wait_event('STMu', 20)
        self.devices.wait_for_frame(self.devices.dac_raw, left_justified(b[-1:])[0])
        log = s.player.log()
        self.assertEqual(s.close(), 0)
        frames = self.devices.dac_frames()
        at_a = self.assertTrackIn(frames, a)
        at_b = self.assertTrackIn(frames, b, at_a + len(a))
        rates = [int(m.group(3)) for m in OPENED.finditer(log)]
        self.assertEqual(rates, [44100, 48000], log)
        return log, at_b - (at_a + len(a))

    def test_rate_change_reopens_the_stream_at_the_new_rate(self):
        log, gap = self.play_two_rates([])
        self.assertNotIn('pause ', log)
        # The old stream's tail and the silence the new one starts with: a
        # device buffer each, and a period or two.
        latency_ms = max(int(m.group(4)) for m in OPENED.finditer(log))
        self.assertLess(gap, 48000 * (2 * latency_ms + 100) // 1000)

    def test_rate_change_with_delay_is_surrounded_by_two_half_pauses(self):
        log, gap = self.play_two_rates(['-r', '48000,44100:1000'])
        self.assertIn('pause 22050 frames', log)
        self.assertIn('pause 24000 frames', log)
        halves = 22050 + 24000
        self.assertGreaterEqual(gap, halves)
        latency_ms = max(int(m.group(4)) for m in OPENED.finditer(log))
        self.assertLess(gap, halves + 48000 * (2 * latency_ms + 100) // 1000)

    def test_idle_close_and_reopen_by_autostart(self):
        one = make_track(22050, seed=31)
        two = make_track(22050, seed=32)
        files = {'/1.pcm': pcm16(one), '/2.pcm': pcm16(two)}
        for args, closes in ((['-C', '2'], True), ([], False)):
            with self.subTest(args=args):
                devices = TestDevices()
                self.addCleanup(devices.close)
                s = DeviceSession(self, devices, files, ['-o', 'qdac'] + args)
                s.start_track('/1.pcm')
                s.wait_event('STMu', 15)
                idle = time.monotonic()
                if closes:
                    s.wait_log('output off', 6)
                    # The control loop looks at the idle time at least once a second.
                    self.assertTrue(1.5 <= time.monotonic() - idle <= 4.0, time.monotonic() - idle)
                else:
                    time.sleep(3)
                    self.assertNotIn('output off', s.player.log())
                s.start_track('/2.pcm')
                s.wait_event('STMu', 15)
                devices.wait_for_frame(devices.dac_raw, left_justified(two[-1:])[0])
                log = s.player.log()
                self.assertEqual(s.close(), 0)
                opens = len(OPENED.findall(log))
                self.assertEqual(opens, 2 if closes else 1, log)
                if closes:
                    self.assertIn('output on', log)
                frames = devices.dac_frames()
                self.assertTrackIn(frames, two, self.assertTrackIn(frames, one) + len(one))

    def test_latency_requested_with_a(self):
        cases = [([], 0), (['-a', '80'], 80), (['-a', ':1'], 0)]
        got = {}
        for args, requested in cases:
            with self.subTest(args=args):
                s = DeviceSession(self, self.devices, {}, ['-o', 'qdac'] + args)
                s.wait_log('opened device')
                log = s.player.log()
                self.assertIn('requested latency: %d\n' % requested, log)
                got[tuple(args)] = int(OPENED.search(log).group(4))
                self.assertEqual(s.close(), 0)
        self.assertTrue(70 <= got[('-a', '80')] <= 120, got)
        # Without a latency the device's default applies, with or without the exclusive field.
        self.assertEqual(got[()], got[('-a', ':1')])
        self.assertNotEqual(got[()], got[('-a', '80')])

    def test_sigterm_during_playback_exits_promptly(self):
        track = make_track(44100 * 3, seed=41)
        s = DeviceSession(self, self.devices, {'/a.pcm': pcm16(track)}, ['-o', 'qdac'])
        s.start_track('/a.pcm')
        s.wait_event('STMs', 15)
        time.sleep(0.5)
        t0 = time.monotonic()
        code = s.close()
        self.assertEqual(code, 0, s.player.log()[-3000:])
        self.assertLess(time.monotonic() - t0, 3.0)
        self.assertIn('close output', s.player.log())


if __name__ == '__main__':
    unittest.main()
