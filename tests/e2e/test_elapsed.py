# The elapsed time of reports against the frames written to standard output,
# read at real time or faster; joins of tracks sent one after another.
# ctest-labels: slow
# ctest-timeout: 120
# ctest-processors: 2
import time
import unittest

from ctl_e2e import FRAME, RATE, Session, audio_runs, left_justified, make_track, need_binary, pcm16

SECONDS = 10


class Elapsed(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def test_elapsed_follows_frames_written(self):
        track = make_track(RATE * SECONDS)
        with Session({'/e.pcm': pcm16(track)}, speed=1) as s:
            # Silence comes at real time, so the pipe is nearly empty when the track starts and
            # fills at once: keep it small, or the bytes counted below run ahead of any report.
            self.assertTrue(s.reader.shrink_pipe())
            s.start_track('/e.pcm', autostart='1')
            s.wait_event('STMs', 10)
            samples = []  # (elapsed ms, bytes written by the player at that moment)
            for _ in range(SECONDS + 4):
                try:
                    m = s.wait_event(None, 3)
                except TimeoutError:
                    break
                if m.event == 'STMu':
                    break
                if m.event == 'STMt':
                    samples.append((m.fields['elapsed_ms'], s.reader.position()))
            s.reader.stop()
            frames = s.reader.frames()
            lead = next(i for i, f in enumerate(frames) if f != (0, 0))
            self.assertGreaterEqual(len(samples), SECONDS - 3)
            last = 0
            for elapsed, written in samples:
                played_ms = (written // 8 - lead) * 1000.0 / RATE
                self.assertGreaterEqual(elapsed, last)
                self.assertLess(abs(elapsed - played_ms), 100, (elapsed, played_ms))
                last = elapsed
            self.assertGreater(last, (SECONDS - 3) * 1000)

    def test_stms_at_a_gapless_join_carries_the_new_tracks_position(self):
        one = make_track(int(RATE * 2.5), seed=81)
        two = make_track(int(RATE * 2.5), seed=82)
        with Session({'/1.pcm': pcm16(one), '/2.pcm': pcm16(two)}, speed=1) as s:
            s.start_track('/1.pcm', autostart='1')
            s.wait_event('STMd', 10)  # may come before the first STMs: decoding is faster than play
            s.start_track('/2.pcm', autostart='1')  # buffered behind the first: a gapless join
            end = time.monotonic() + 10
            while time.monotonic() < end and s.server.events().count('STMs') < 2:
                time.sleep(0.05)
            starts = [m for m in s.server.messages if m.code == 'STAT' and m.event == 'STMs']
            self.assertEqual(len(starts), 2, s.server.events())
            self.assertLess(starts[1].fields['elapsed_ms'], 50, starts[1])

    def test_strm_t_with_a_fast_reader_gives_the_frames_handed_over(self):
        track = make_track(RATE * 6, seed=83)
        with Session({'/f.pcm': pcm16(track)}, speed=4) as s:
            self.assertTrue(s.reader.shrink_pipe())
            s.start_track('/f.pcm', autostart='1')
            s.wait_event('STMs', 10)
            self.assertTrue(s.reader.wait_bytes(s.reader.position() + int(RATE * 1.3) * FRAME, 10))
            answers = []  # (bytes written before the strm t, after its answer, elapsed)
            for i in range(5):
                before = s.reader.position()
                stamp = (i + 1).to_bytes(4, 'big')
                s.server.send_strm('t', interval=stamp)
                m = s.server.wait_message(code='STAT', event='STMt', timeout=3,
                                          pred=lambda m, stamp=stamp: m.fields['server_timestamp'] == stamp)
                answers.append((before, s.reader.position(), m.fields['elapsed_ms']))
            frames = s.reader.frames()
        lead = next(i for i, f in enumerate(frames) if f != (0, 0))
        chunk_ms = 2048 * 1000 / RATE  # what the writer hands over in one pass
        for before, after, elapsed in answers:
            handed = [(p // FRAME - lead) * 1000 / RATE for p in (before, after)]
            self.assertGreater(elapsed, handed[0] - chunk_ms - 1, (elapsed, handed))
            self.assertLess(elapsed, handed[1] + chunk_ms + 1, (elapsed, handed))

    def test_short_track_then_long_one_have_no_zero_frame_between(self):
        short = make_track(RATE // 10, seed=84)
        long_ = make_track(RATE * 2, seed=85)
        with Session({'/s.pcm': pcm16(short), '/l.pcm': pcm16(long_)}, speed=1) as s:
            s.start_track('/s.pcm', autostart='1')
            s.wait_event('STMd', 10)
            s.start_track('/l.pcm', autostart='1')
            s.wait_event('STMd', 10)
            s.wait_event('STMu', 10)
            frames = s.finish()
        runs_ = audio_runs(frames)
        self.assertEqual(len(runs_), 1, runs_)
        a, b = runs_[0]
        self.assertEqual(frames[a:b], left_justified(short) + left_justified(long_))


if __name__ == '__main__':
    unittest.main()
