# The device's stream against what the test DAC plays: stopped after idling
# and started again with the next track, and what a pause and a flush drop.
# ctest-labels: slow
# ctest-timeout: 300
# ctest-processors: 2
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'devices'))

from alsa_devices import TestDevices, consumed_at, find_run, paused_runs, played_at  # noqa: E402
from ctl_e2e import left_justified, make_track, pcm16, runs  # noqa: E402
from test_device_playback import OPENED, DeviceSession  # noqa: E402

RATE = 44100


def stopped_spans(clock, gap=0.5):
    """[(frames consumed when the DAC stopped, when it started again)]: the DAC
    logs its clock only while it consumes, so a stopped stream is a gap in time."""
    return [(a[1], b[1]) for a, b in zip(clock, clock[1:]) if b[0] - a[0] > gap]


def play_out(test, s, devices, last_track):
    """Waits for the end of play and for the last frame at the DAC, closes the
    player; (the DAC's frames, the player's log)."""
    s.wait_event('STMu', 15)
    test.assertTrue(devices.wait_for_frame(devices.dac_raw, left_justified(last_track[-1:])[0]))
    log = s.player.log()
    test.assertEqual(s.close(), 0)
    return devices.dac_frames(), log


class DeviceStop(unittest.TestCase):
    def setUp(self):
        self.devices = TestDevices()
        self.addCleanup(self.devices.close)

    def test_track_after_idle_stop_starts_in_the_first_period(self):
        one = make_track(RATE // 2, seed=51)
        two = make_track(RATE, seed=52)
        s = DeviceSession(self, self.devices, {'/1.pcm': pcm16(one), '/2.pcm': pcm16(two)}, ['-o', 'qdac', '-S', '1'])
        s.start_track('/1.pcm')
        s.wait_event('STMu', 15)
        s.wait_log('idle: stream stopped', 6)
        time.sleep(1.5)  # a long idle: nothing runs
        sent = time.monotonic()
        s.start_track('/2.pcm')
        frames, log = play_out(self, s, self.devices, two)
        at_one = find_run(frames, left_justified(one))
        at_two = find_run(frames, left_justified(two), max(at_one, 0) + len(one))
        self.assertGreaterEqual(at_one, 0, 'first track not whole at the DAC')
        self.assertGreaterEqual(at_two, 0, 'second track not whole at the DAC')
        # Nothing lost or doubled: each track once, silence around them.
        self.assertEqual(find_run(frames, left_justified(two[:64]), at_two + 1), -1)
        self.assertTrue(all(f == (0, 0) for f in frames[at_one + len(one):at_two]))
        self.assertTrue(all(f == (0, 0) for f in frames[at_two + len(two):]))

        clock = self.devices.clock()
        spans = stopped_spans(clock)
        self.assertEqual(len(spans), 1, (spans, log[-3000:]))
        stopped_at, started_at = spans[0]
        self.assertEqual(stopped_at, started_at)
        # Stopped after the DAC had played a second (-S 1) of idle silence, not
        # at the end of play: the device's buffer still held the end of the
        # track when the silence began.
        self.assertGreater(stopped_at - (at_one + len(one)), RATE)
        # The stream starts primed with the track: its first frame is the first
        # the DAC plays, with no buffer of silence ahead of it.
        self.assertLessEqual(at_two - started_at, RATE // 1000, (at_two, started_at))
        first = played_at(clock, at_two, RATE)
        if first is not None:
            sys.stderr.write('\nstrm s after idle stop to first frame at the DAC: %.1f ms\n' % ((first - sent) * 1000))
        self.assertIn('restart stream after idle', log)

    def test_track_at_another_rate_starts_on_a_stopped_or_silent_stream(self):
        # The stream is at 44.1 kHz, stopped after idling or running on
        # silence; the track at 48 kHz needs the device opened again.
        for args, idle in ((['-S', '1'], 'idle: stream stopped'), ([], None)):
            with self.subTest(args=args):
                devices = TestDevices()
                self.addCleanup(devices.close)
                track = make_track(48000 // 2, seed=55)
                s = DeviceSession(self, devices, {'/a.pcm': pcm16(track)}, ['-o', 'qdac'] + args)
                if idle:
                    s.wait_log(idle, 6)
                else:
                    time.sleep(0.5)
                s.start_track('/a.pcm', rate=48000)
                frames, log = play_out(self, s, devices, track)
                self.assertGreaterEqual(find_run(frames, left_justified(track)), 0, log[-3000:])

    def test_skip_plays_no_buffer_of_silence_first(self):
        one = make_track(RATE * 5, seed=56)
        two = make_track(RATE // 2, seed=57)
        s = DeviceSession(self, self.devices, {'/1.pcm': pcm16(one), '/2.pcm': pcm16(two)}, ['-o', 'qdac'])
        s.start_track('/1.pcm')
        s.wait_event('STMs', 15)
        time.sleep(1.0)
        s.server.send_strm('q')
        s.start_track('/2.pcm')
        frames, log = play_out(self, s, self.devices, two)
        expected = left_justified(one)
        at_one = find_run(frames, expected[:RATE // 10])
        self.assertGreaterEqual(at_one, 0, log[-3000:])
        end_one = at_one
        while end_one < len(frames) and end_one - at_one < len(expected) and frames[end_one] == expected[end_one - at_one]:
            end_one += 1
        at_two = find_run(frames, left_justified(two), end_one)
        self.assertGreaterEqual(at_two, 0, log[-3000:])
        self.assertEqual(find_run(frames, left_justified(two[:64]), at_two + 1), -1)
        # Between the two the DAC played only what the flush's restart handed
        # before the next track was due, far less than the device's buffer.
        buffer_frames = int(OPENED.search(log).group(4)) * RATE // 1000
        self.assertLess(at_two - end_one, buffer_frames // 2, (end_one, at_two, buffer_frames))

    def test_track_arriving_slowly_starts_whole(self):
        # A tenth of a second arrives, the rest later: a start on that little
        # would fill the rest of the device's buffer with silence.
        track = make_track(RATE, seed=54)
        first = RATE // 10 * 4
        s = DeviceSession(self, self.devices, {'/a.pcm': pcm16(track)}, ['-o', 'qdac'],
                          http_knobs={'schedule': lambda n: [(first, 0.4), (n - first, 0)]})
        s.start_track('/a.pcm')
        frames, log = play_out(self, s, self.devices, track)
        self.assertGreaterEqual(find_run(frames, left_justified(track)), 0, log[-3000:])

    def test_track_buffered_past_the_latency_but_short_of_the_buffer_starts_whole(self):
        # The stream's reported latency is its buffer less a period, and a
        # start fills the whole buffer: a start on more than the latency but
        # less than the buffer would pad the rest of it with silence.
        track = make_track(RATE * 2, seed=55)
        held = {}

        def schedule(n):
            # The device thread opens the stream beside the connect: on a busy
            # machine the request can come first.
            opened = None
            for _ in range(100):
                opened = OPENED.search(held['s'].player.log())
                if opened:
                    break
                time.sleep(0.05)
            latency_ms = int(opened.group(4))
            first = (latency_ms * RATE // 1000 + RATE // 40) * 4  # 25 ms past the latency
            return [(first, 0.6), (n - first, 0)]

        s = DeviceSession(self, self.devices, {'/a.pcm': pcm16(track)}, ['-o', 'qdac', '-a', '500'],
                          http_knobs={'schedule': schedule})
        held['s'] = s
        s.start_track('/a.pcm')
        frames, log = play_out(self, s, self.devices, track)
        audio = [(a, b) for is_audio, a, b in runs(frames) if is_audio]
        self.assertEqual(len(audio), 1, (audio, log[-3000:]))
        self.assertGreaterEqual(find_run(frames, left_justified(track)), 0, log[-3000:])

    def test_pause_and_flush_drop_what_the_device_holds(self):
        # A long device buffer: kept, it would play on for most of half a second.
        track = make_track(RATE * 8, seed=53)
        s = DeviceSession(self, self.devices, {'/a.pcm': pcm16(track)}, ['-o', 'qdac', '-a', '500'])
        s.start_track('/a.pcm')
        s.wait_event('STMs', 15)
        time.sleep(1.5)
        paused = time.monotonic()
        s.server.send_strm('p')
        s.wait_event('STMp', 5)
        time.sleep(1.0)
        s.server.send_strm('u')
        s.wait_event('STMr', 5)
        time.sleep(1.5)
        flushed = time.monotonic()
        s.server.send_strm('q')
        time.sleep(1.5)
        log = s.player.log()
        self.assertEqual(s.close(), 0)

        frames = self.devices.dac_frames()
        clock = self.devices.clock()
        # The first run is the track's beginning, the second goes on where the
        # DAC stopped: nothing lost or doubled beyond 5 ms at the resume.
        (a0, a1), (b0, b1), lost = paused_runs(self, frames, left_justified(track), log)
        self.assertLessEqual(abs(lost), RATE // 200, lost)
        # What the DAC played after each command: far less than the device's buffer.
        after_pause = a1 - consumed_at(clock, paused)
        after_flush = b1 - consumed_at(clock, flushed)
        sys.stderr.write('\nplayed after pause %.1f ms, after flush %.1f ms; resumed %d frames from the pause point\n'
                         % (after_pause * 1000 / RATE, after_flush * 1000 / RATE, lost))
        self.assertLess(after_pause, RATE // 4)
        self.assertLess(after_flush, RATE // 4)


if __name__ == '__main__':
    unittest.main()
