"""A log reader that stops reading (a stuck journal, a paused pager): standard
error is a pipe nobody reads, at the most verbose level. The control loop goes
on answering, the audio on standard output goes on, SIGTERM ends the player
at once; the lines that did not fit are counted and reported once the reader
is back."""
# ctest-labels: faults;threaded
# ctest-timeout: 120
import array
import fcntl
import os
import re
import subprocess
import termios
import threading
import time
import unittest

from ctl_e2e import FRAME, RATE, PacedReader, make_track, need_binary, pcm16
from faults_common import FaultCase, has_stamp, probe_strm_t, terminate, wait_until
from plexo_server import LOOPBACK, HttpServer, PlexoServer

TRACK = make_track(RATE * 20, seed=3)
FILES = {'/t.pcm': pcm16(TRACK)}
FLOOD = 2000  # strm t sent while the log is stalled


def pipe_fill(fd):
    n = array.array('i', [0])
    fcntl.ioctl(fd, termios.FIONREAD, n, True)
    return n[0]


class StalledLogReader(FaultCase):
    def setUp(self):
        need_binary(self)
        self.server = PlexoServer()
        self.addCleanup(self.server.close)
        self.http = HttpServer(FILES)
        self.addCleanup(self.http.close)
        self.log_r, log_w = os.pipe()
        self.addCleanup(os.close, self.log_r)
        self.proc = subprocess.Popen([os.environ['QUORVEL_BIN'], '-s', '%s:%d' % (LOOPBACK, self.server.port),
                                      '-o', '-', '-d', 'all=sdebug'],
                                     stdout=subprocess.PIPE, stderr=log_w, stdin=subprocess.DEVNULL)
        os.close(log_w)
        self.addCleanup(self._end)
        self.reader = PacedReader(self.proc.stdout, speed=1.0)
        self.reader.start()
        self.assertTrue(self.server.accept(10), 'player did not connect')
        self.server.wait_helo(10)
        self.server.send_audg(0x10000, 0x10000, 1)

    def _end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        self.reader.stopped = True
        self.reader.join(5)
        self.proc.stdout.close()

    def stall_the_log(self):
        """Plays a track and waits until the log pipe is full."""
        self.server.send_strm('s', format='p', size='1', rate='3', channels='2', endian='1',
                              server_port=self.http.port, server_ip='127.0.0.1',
                              request=self.http.request('/t.pcm'))
        self.assertIsNotNone(self.server.wait_message(code='STAT', event='STMs', timeout=10))
        # Lines go on being made at this level; the pipe takes up to 64 KB and no more.
        self.assertTrue(wait_until(lambda: pipe_fill(self.log_r) >= 40000, 10), pipe_fill(self.log_r))
        # Each strm t makes several lines at this level: far more than any buffer for them holds.
        for i in range(FLOOD):
            self.server.send_strm('t', interval=(0x52000000 + i).to_bytes(4, 'big'))
        last = (0x52000000 + FLOOD - 1).to_bytes(4, 'big')
        self.assertTrue(wait_until(lambda: has_stamp(self.server, last), 10), 'the flood was not answered')

    def drain_log(self, seconds):
        """Reads the log pipe for `seconds`; what was read."""
        data = bytearray()
        os.set_blocking(self.log_r, False)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                part = os.read(self.log_r, 65536)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            if not part:
                break
            data += part
        return data.decode('utf-8', 'replace')

    def test_commands_and_audio_go_on_and_sigterm_is_quick(self):
        self.stall_the_log()
        worst = probe_strm_t(self.server, 20, 0.05, 2.0)
        self.assertIsNotNone(worst, 'a strm t went unanswered with the log reader stalled')
        self.assertLess(worst, 1.0)
        # Audio keeps flowing to a reader at real time: two seconds give about two seconds of frames.
        before = self.reader.read_bytes()
        time.sleep(2.0)
        got = (self.reader.read_bytes() - before) / FRAME / RATE
        self.assertGreater(got, 1.5, 'only %.2f s of audio in 2 s with the log reader stalled' % got)
        self.assertTrue(any(f != (0, 0) for f in self.reader.frames()[-RATE:]), 'the last second was silence')
        took, code = terminate(self.proc)
        self.assertEqual(code, 0)
        self.assertLess(took, 2.0)

    def test_lost_lines_are_counted_once_the_reader_is_back(self):
        self.stall_the_log()
        time.sleep(1.0)
        text = self.drain_log(3.0)
        lost = re.findall(r'\] \w+:\d+ (\d+) log lines lost while standard error could not be written\n', text)
        self.assertEqual(len(lost), 1, text[-3000:])
        self.assertGreater(int(lost[0]), 100)
        # Lines are lost whole, never cut: every report line is complete.
        lines = [l for l in text.split('\n') if 'STAT: ' in l or 'received bytesL: ' in l]
        self.assertGreater(len(lines), 100)
        whole = re.compile(r'^\[\d\d:\d\d:\d\d\.\d\d\d\] \w+:\d+ (STAT: \w{4}|received bytesL: \d+ .* delay: -?\d+)$')
        bad = [l for l in lines if not whole.match(l)]
        self.assertFalse(bad[:3], 'cut lines in the log')
        self.assertIsNone(self.proc.poll())


if __name__ == '__main__':
    unittest.main()
