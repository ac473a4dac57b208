# The elapsed time of every periodic report against the frames written to
# standard output, read at real time.
# ctest-labels: slow
# ctest-timeout: 120
# ctest-processors: 2
import unittest

from ctl_e2e import RATE, Session, make_track, need_binary, pcm16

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


if __name__ == '__main__':
    unittest.main()
