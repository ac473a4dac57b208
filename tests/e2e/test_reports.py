# What the server's play controls do to the audio on standard output:
# pause, resume, skip, start-at, volume, replay gain, inversion, fades and
# crossfade, checked frame by frame against the source.
# ctest-labels: slow
# ctest-timeout: 300
# ctest-cost: 50
import time
import unittest

from ctl_e2e import RATE, Session, assert_frames, audio_runs, gain_mul, left_justified, make_steady, make_track, need_binary, pcm16

TRACK = make_track(RATE * 3)
FILES = {'/t.pcm': pcm16(TRACK)}


def flat(out, spans):
    return [f for a, b in spans for f in out[a:b]]


class PlayControls(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def play(self, s, **kw):
        s.start_track('/t.pcm', autostart='1', **kw)
        s.wait_event('STMs', 10)

    def interrupt_once(self, s, sub, interval):
        """Plays the track with one strm command 0.7 s in; returns the output."""
        self.play(s)
        time.sleep(0.7)
        s.server.send_strm(sub, interval=interval)
        s.wait_event('STMu', 20)
        return s.finish()

    def test_pause_0_then_resume_loses_nothing(self):
        with Session(FILES) as s:
            self.play(s)
            time.sleep(0.7)
            s.server.send_strm('p', interval=0)
            s.wait_event('STMp', 5)
            time.sleep(0.5)
            s.server.send_strm('u', interval=0)
            s.wait_event('STMr', 5)
            s.wait_event('STMu', 20)
            out = s.finish()
            spans = audio_runs(out)
            self.assertEqual(len(spans), 2)
            self.assertGreater(spans[1][0] - spans[0][1], RATE // 4)  # the pause was heard
            assert_frames(self, flat(out, spans), left_justified(TRACK))

    def test_pause_500_inserts_22050_frames(self):
        with Session(FILES) as s:
            out = self.interrupt_once(s, 'p', 500)
            spans = audio_runs(out)
            self.assertEqual(len(spans), 2)
            self.assertEqual(spans[1][0] - spans[0][1], 22050)
            assert_frames(self, flat(out, spans), left_justified(TRACK))
            self.assertNotIn('STMp', s.server.events())

    def test_skip_drops_the_interval(self):
        with Session(FILES) as s:
            out = self.interrupt_once(s, 'a', 250)
            got = flat(out, audio_runs(out))
            want = left_justified(TRACK)
            skip = 250 * RATE // 1000
            self.assertEqual(len(got), len(want) - skip)
            k = next(i for i, (g, w) in enumerate(zip(got, want)) if g != w)
            self.assertGreater(k, RATE // 2)
            assert_frames(self, got[k:], want[k + skip:])

    def test_unpause_at_a_time_ahead(self):
        with Session(FILES) as s:
            self.play(s)
            time.sleep(0.5)
            s.server.send_strm('p', interval=0)
            stmp = s.wait_event('STMp', 5)
            # The player's clock against ours, from the report's clock field.
            offset = stmp.time - stmp.fields['jiffies'] / 1000.0
            start_at = (stmp.fields['jiffies'] + 1500) & 0xFFFFFFFF
            s.server.send_strm('u', interval=start_at)
            s.wait_event('STMr', 5)
            s.wait_event('STMu', 20)
            out = s.finish()
            spans = audio_runs(out)
            self.assertEqual(len(spans), 2)
            assert_frames(self, flat(out, spans), left_justified(TRACK))
            resumed = s.reader.time_of_byte(spans[1][0] * 8)
            expected = offset + start_at / 1000.0
            # Audio cannot be read before it was written at the start time;
            # the pipe and one chunk delay it by well under a second.
            self.assertGreater(resumed, expected - 0.05)
            self.assertLess(resumed, expected + 0.8)


class Gains(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def test_volume_replay_gain_and_inversion(self):
        cases = [
            ('audg adjust 1', dict(audg=(0x8000, 0x4000, 1)), {}, (0x8000, 0x4000)),
            ('audg adjust 0 is unity', dict(audg=(0x1000, 0x1000, 0)), {}, (0x10000, 0x10000)),
            ('replay gain', {}, dict(replay_gain=0x8000), (0x8000, 0x8000)),
            ('invert', {}, dict(flags=3), (-0x10000, -0x10000)),
            ('one flag bit does not invert', {}, dict(flags=1), (0x10000, 0x10000)),
            ('volume with replay gain', dict(audg=(0x8000, 0x8000, 1)), dict(replay_gain=0x8000),
             (gain_mul(0x8000, 0x8000), gain_mul(0x8000, 0x8000))),
        ]
        track = TRACK[:RATE]
        for name, cmd, strm, (gl, gr) in cases:
            with self.subTest(name):
                with Session({'/g.pcm': pcm16(track)}, speed=4) as s:
                    if 'audg' in cmd:
                        left, right, adjust = cmd['audg']
                        s.server.send_audg(left, right, adjust)
                    s.start_track('/g.pcm', autostart='1', **strm)
                    s.wait_event('STMu', 20)
                    out = s.finish()
                    got = flat(out, audio_runs(out))
                    want = [(gain_mul(gl, l), gain_mul(gr, r)) for l, r in left_justified(track)]
                    assert_frames(self, got, want)


def ratio(out_frame, level):
    return abs(out_frame[0]) / float(level << 16)


class Fades(unittest.TestCase):
    """Envelopes at a few points; gains are set per chunk (at most 2048 frames)."""

    TOL = 2048.0 / RATE + 0.01

    def setUp(self):
        need_binary(self)

    def check_ramp(self, frames, level, rising):
        dur = len(frames)
        for i in range(0, dur, dur // 10):
            f = i / dur if rising else (dur - i) / dur
            self.assertAlmostEqual(ratio(frames[i], level), f, delta=self.TOL, msg='frame %d' % i)

    def test_fade_in_and_fade_out(self):
        track = make_steady(RATE * 2, 16000)
        for fade_type in ('2', '3'):
            with self.subTest(fade_type=fade_type):
                with Session({'/f.pcm': pcm16(track)}, speed=2) as s:
                    s.start_track('/f.pcm', autostart='1', fade_type=fade_type, fade_period=1)
                    s.wait_event('STMu', 20)
                    out = s.finish()
                    spans = audio_runs(out)
                    # Gain 0 makes the quiet end of the ramp look like silence:
                    # place the track by its loud end.
                    if fade_type == '2':
                        end = spans[-1][1]
                        start = end - len(track)
                        self.check_ramp(out[start:start + RATE], 16000, True)
                        assert_frames(self, out[start + RATE:end], left_justified(track[RATE:]))
                    else:
                        start = spans[0][0]
                        assert_frames(self, out[start:start + RATE], left_justified(track[:RATE]))
                        self.check_ramp(out[start + RATE:start + 2 * RATE], 16000, False)
                        self.assertTrue(all(f == (0, 0) for f in out[start + 2 * RATE:]))

    def test_in_out_between_two_tracks(self):
        # The engine holds one fade at a time and the end of decoding arms
        # the next fade down, so the stream arrives at twice real time and
        # each fade has run before the next one is armed.
        a, b = make_steady(RATE * 4, 16000), make_steady(RATE * 8, 12000)
        out = self.play_two(a, b, '4', 2, speed=1, http_knobs={'chunk': 17640, 'chunk_delay': 0.05})
        # The first track starts into an empty buffer, so it fades up too; a
        # fade ends exactly at its end position, where full gain begins.
        start = out.index((16000 << 16, -16000 << 16)) - RATE
        self.check_ramp(out[start:start + RATE], 16000, True)
        assert_frames(self, out[start + RATE:start + 3 * RATE], left_justified(a[RATE:3 * RATE]))
        self.check_ramp(out[start + 3 * RATE:start + 4 * RATE], 16000, False)
        second = start + len(a)
        self.check_ramp(out[second:second + RATE], 12000, True)
        assert_frames(self, out[second + RATE:second + 2 * RATE], left_justified(b[RATE:2 * RATE]))

    def test_crossfade_between_two_tracks(self):
        a, b = make_steady(RATE * 2, 16000), make_steady(RATE * 2, 8000)
        out = self.play_two(a, b, '1', 1)
        spans = audio_runs(out)
        self.assertEqual(len(spans), 1, spans[:4])
        start, end = spans[0]
        overlap = len(a) + len(b) - (end - start)
        self.assertEqual(overlap, RATE)
        mix_at = start + len(a) - overlap
        assert_frames(self, out[start:mix_at], left_justified(a[:len(a) - overlap]))
        for k in range(0, overlap, overlap // 10):
            f = k / overlap
            want = (1 - f) * 16000 + f * 8000
            self.assertAlmostEqual(out[mix_at + k][0] / 65536.0, want, delta=8000 * self.TOL + 2)
        assert_frames(self, out[mix_at + overlap:end], left_justified(b[overlap:]))

    def play_two(self, a, b, fade_type, period, speed=2, http_knobs=None):
        """Plays a then b (sent after "STMd") with the same transition; returns the output."""
        with Session({'/a.pcm': pcm16(a), '/b.pcm': pcm16(b)}, speed=speed, http_knobs=http_knobs) as s:
            for path, done in (('/a.pcm', 'STMd'), ('/b.pcm', 'STMu')):
                s.start_track(path, autostart='1', fade_type=fade_type, fade_period=period)
                s.wait_event(done, 30)
            return s.finish()


if __name__ == '__main__':
    unittest.main()
