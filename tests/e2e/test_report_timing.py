# When the reports reach the server: "STMs" at the track's first frame, the
# periodic "STMt" once a second, and reports that follow one another (or answer
# a command) without waiting behind the one before.
# ctest-labels: slow
# ctest-timeout: 150
# ctest-processors: all
import os
import sys
import tempfile
import time
import unittest

from ctl_e2e import FRAME, RATE, Session, make_track, need_binary, pcm16

LOCAL_PORT = 3483  # with 127.0.0.1 the request is a local path
PASS = 2048        # frames the writer takes from the engine at a time


def nth_event(s, event, n, timeout=10, pred=lambda m: True):
    """The n-th report of `event` (from 1), whatever came between: the order of reports is not at stake."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [m for m in list(s.server.messages) if m.code == 'STAT' and m.event == event and pred(m)]
        if len(found) >= n:
            return found[n - 1]
        time.sleep(0.002)
    raise TimeoutError('%s #%d did not come within %ss' % (event, n, timeout))


class ReportTiming(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def test_stms_of_a_gapless_track_comes_with_its_first_frame(self):
        # The first track fills whole writer passes, so the pass that finds the
        # next track's start writes that track's first frame; a 4 KB pipe read
        # at real time then shows it on standard output within 12 ms.
        first = make_track(PASS * 43, seed=31)
        second = make_track(RATE * 2, seed=32)
        files = {'/a.pcm': pcm16(first), '/b.pcm': pcm16(second)}
        with Session(files, speed=1) as s:
            self.assertTrue(s.reader.shrink_pipe())
            s.start_track('/a.pcm')
            nth_event(s, 'STMd', 1)
            s.start_track('/b.pcm')
            stms = nth_event(s, 'STMs', 2)
            s.server.send_strm('t', interval=b'\x00\x00\x00\x07')
            stmt = nth_event(s, 'STMt', 1, 5, lambda m: m.fields['server_timestamp'] == b'\x00\x00\x00\x07')
            nth_event(s, 'STMu', 1)
            frames = s.finish(extra_frames=4096)
            lead = next(i for i, f in enumerate(frames) if f != (0, 0))
            self.assertNotEqual(frames[lead + len(first) - 1], (0, 0))
            shown = s.reader.time_of_byte((lead + len(first)) * FRAME)
            self.assertIsNotNone(shown)
            late = (stms.time - shown) * 1000
            since = (stmt.time - shown) * 1000
            sys.stderr.write('\nSTMs %.1f ms from the first frame read, elapsed %d ms; STMt says %d ms at %.1f ms\n'
                             % (late, stms.fields['elapsed_ms'], stmt.fields['elapsed_ms'], since))
            self.assertLess(abs(late), 50, 'STMs %.1f ms after the first frame' % late)
            self.assertLess(stms.fields['elapsed_ms'], 50)
            self.assertLess(abs(stmt.fields['elapsed_ms'] - since), 50,
                            'STMt says %d ms, %.1f ms since the first frame' % (stmt.fields['elapsed_ms'], since))

    def test_periodic_stmt_every_second(self):
        track = make_track(RATE * 22, seed=33)
        with Session({'/t.pcm': pcm16(track)}, speed=1) as s:
            s.start_track('/t.pcm')
            s.wait_event('STMs', 10)
            times = []
            deadline = time.monotonic() + 40
            while time.monotonic() < deadline:
                m = s.wait_event(None, 5)
                if m.event == 'STMu':
                    break
                if m.event == 'STMt':
                    times.append(m.time)
            gaps = [round((b - a) * 1000) for a, b in zip(times, times[1:])]
            sys.stderr.write('\nperiodic STMt intervals: %d, %d to %d ms\n' % (len(gaps), min(gaps), max(gaps)))
            self.assertGreaterEqual(len(gaps), 19, gaps)
            self.assertTrue(all(950 <= g <= 1050 for g in gaps), gaps)

    def test_reports_leave_at_once(self):
        tmp = tempfile.mkdtemp(prefix='quorvel-timing-')
        path = os.path.join(tmp, 'l.pcm')
        with open(path, 'wb') as f:
            f.write(pcm16(make_track(RATE * 20, seed=34)))
        try:
            with Session(speed=1) as s:
                s.start_track(path, server_port=LOCAL_PORT, request=path.encode())
                stmf = s.wait_event('STMf', 5)
                stmc = s.wait_event('STMc', 5)
                sys.stderr.write('\nSTMf to STMc %.2f ms\n' % ((stmc.time - stmf.time) * 1000))
                self.assertLess((stmc.time - stmf.time) * 1000, 5)
                s.wait_event('STMs', 10)
                delays = []
                for i in range(5):
                    stamp = bytes([0, 0, 1, i])
                    sent = time.monotonic()
                    s.server.send_strm('t', interval=stamp)
                    m = s.server.wait_message(code='STAT', event='STMt', timeout=5,
                                              pred=lambda m: m.fields['server_timestamp'] == stamp)
                    delays.append((m.time - sent) * 1000)
                    time.sleep(0.13)
                sys.stderr.write('strm t to STMt: worst %.2f ms of %d\n' % (max(delays), len(delays)))
                self.assertLess(max(delays), 5, delays)
        finally:
            os.unlink(path)
            os.rmdir(tmp)


if __name__ == '__main__':
    unittest.main()
