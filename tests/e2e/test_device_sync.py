# Players in step, each on its own test DAC: a track buffered with autostart
# 0 and started at a time on the player's clock leaves the DAC at that time;
# two players given the same time start together; a pause and a resume at a
# time lose nothing; a report tells the position at its own clock value.
# ctest-labels: slow
# ctest-timeout: 300
# ctest-processors: all
import os
import random
import re
import shutil
import subprocess
import tempfile
import sys
import threading
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'devices'))

from alsa_devices import TestDevices, consumed_at, find_run, paused_runs, played_at, s32_frames  # noqa: E402
from ctl_e2e import left_justified, make_track, pcm16, runs  # noqa: E402
from test_device_playback import DeviceSession  # noqa: E402
from plexo_server import PCM_RATE_CODES  # noqa: E402
from plexo_server import Player as PlexoPlayer  # noqa: E402

START_ERROR_S = 0.001
SKEW_S = 0.0002
LEAD_MS = 1500  # a start time this far ahead: past the longest device buffer
# Frames a resume may leave out or play again: the test DAC tells its position
# in whole frames, and the drop is timed just after it, in the callback's thread.
RESUME_FRAMES = 2


def player_clock_ms(at=None):
    """The player's clock (monotonic milliseconds, 32 bits) at monotonic time `at`."""
    return int((time.monotonic() if at is None else at) * 1000) & 0xFFFFFFFF


def clock_seconds(ms):
    """Monotonic seconds of the player's clock value `ms` (within 49 days of now)."""
    now = int(time.monotonic() * 1000)
    return (now - ((now - ms) & 0xFFFFFFFF)) / 1000.0


class Player:
    def __init__(self, test, track, rate, args, dac_rates=None):
        self.devices = TestDevices(dac_rates=dac_rates or (rate,))
        test.addCleanup(self.devices.close)
        self.track = track
        self.rate = rate
        self.s = DeviceSession(test, self.devices, {'/a.pcm': pcm16(track)}, ['-o', 'qdac'] + list(args))
        self.s.wait_log('opened device')

    def buffer(self):
        """Sends the track with autostart 0 and waits for it to be buffered."""
        self.s.server.send_strm('s', autostart='0', format='p', size='1', rate=PCM_RATE_CODES[self.rate], channels='2',
                                endian='1', server_port=self.s.http.port, server_ip='127.0.0.1',
                                request=self.s.http.request('/a.pcm'))
        self.s.wait_event('STMl', 15)

    def first_frame_at(self, expected_from=0):
        """Index at the DAC and monotonic time at which the track's frame `expected_from` played."""
        expected = left_justified(self.track[expected_from:expected_from + 256])
        frames = self.devices.dac_frames()
        at = find_run(frames, expected)
        if at < 0:
            return None, None
        return at, played_at(self.devices.clock(), at, self.rate)

    def wait_for_run(self, expected, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if find_run(self.devices.dac_frames(), expected) >= 0:
                return True
            time.sleep(0.1)
        return False


class InStep(unittest.TestCase):
    def start_together(self, args, rate, count):
        track = make_track(rate * 3, seed=71)
        players = [Player(self, track, rate, args) for _ in range(count)]
        for p in players:
            p.buffer()
        time.sleep(0.3)
        t = player_clock_ms() + LEAD_MS
        for p in players:
            p.s.server.send_strm('u', interval=t)
        for p in players:
            p.s.wait_event('STMs', 5)
        time.sleep(LEAD_MS / 1000 + 0.5)
        target = clock_seconds(t)
        errors = []
        for p in players:
            at, when = p.first_frame_at()
            self.assertIsNotNone(when, p.s.player.log()[-3000:])
            errors.append(when - target)
        return errors

    def test_start_at_a_time_is_met_at_the_dac(self):
        cases = [([], 44100), (['-a', '40'], 44100), (['-a', '20'], 48000), ([], 48000)]
        got = []
        for args, rate in cases:
            with self.subTest(args=args, rate=rate):
                errors = self.start_together(args, rate, 2)
                got.append((args, rate, ['%+.3f ms' % (e * 1000) for e in errors]))
                for e in errors:
                    self.assertLess(abs(e), START_ERROR_S, got[-1])
                self.assertLess(abs(errors[0] - errors[1]), SKEW_S, got[-1])
        sys.stderr.write('\nfirst frame at the DAC against the start time: %s\n' % got)

    def test_start_at_a_time_on_a_device_reopened_for_the_rate_is_met_at_the_dac(self):
        # The devices are open at 44.1 kHz: the 96 kHz track reopens them,
        # and the time still counts at the DAC.
        rate = 96000
        track = make_track(rate * 2, seed=76)
        players = [Player(self, track, rate, args, dac_rates=(44100, rate)) for args in ([], ['-a', '40'])]
        for p in players:
            p.buffer()
        t = player_clock_ms() + LEAD_MS
        for p in players:
            p.s.server.send_strm('u', interval=t)
        for p in players:
            p.s.wait_event('STMu', 15)
        time.sleep(1)
        errors = []
        for p in players:
            at, when = p.first_frame_at()
            self.assertIsNotNone(when, p.s.player.log()[-3000:])
            errors.append(when - clock_seconds(t))
        got = ['%+.3f ms' % (e * 1000) for e in errors]
        sys.stderr.write('\nstart at a time with the device reopened for the rate: %s\n' % got)
        for e in errors:
            self.assertLess(abs(e), START_ERROR_S, got)
        self.assertLess(abs(errors[0] - errors[1]), SKEW_S, got)

    def test_flac_at_a_higher_rate_than_the_open_device_plays_whole(self):
        # The devices are open at 44.1 kHz; a 192 kHz FLAC reopens them at the
        # start: every frame of the track reaches the DAC once, in order, with
        # no silence inside, with several players at once.
        rate, seconds = 192000, 2
        work = tempfile.mkdtemp(prefix='quorvel-sync-')
        self.addCleanup(shutil.rmtree, work, True)
        path = os.path.join(work, 'hi.flac')
        try:
            subprocess.run(['sox', '-q', '-n', '-r', str(rate), '-c', '2', '-b', '24', path, 'synth', str(seconds),
                            'whitenoise', 'gain', '-3'], check=True, timeout=60)
            # The samples as the DAC gets them: left-justified in 32 bits.
            raw = subprocess.run(['sox', '-q', path, '-t', 'raw', '-e', 'signed', '-b', '32', '-'], check=True,
                                 timeout=60, capture_output=True).stdout
        except (OSError, subprocess.SubprocessError):
            self.skipTest('sox cannot make a FLAC')
        track = s32_frames(raw)
        self.assertEqual(len(track), rate * seconds)
        with open(path, 'rb') as f:
            flac = f.read()
        players = []
        for _ in range(6):
            devices = TestDevices(dac_rates=(44100, rate))
            self.addCleanup(devices.close)
            s = DeviceSession(self, devices, {'/hi.flac': flac}, ['-o', 'qdac'])
            players.append((devices, s))
        for devices, s in players:
            s.wait_log('opened device')
        for devices, s in players:
            s.server.send_strm('s', format='f', size='?', rate='?', channels='?', endian='?',
                               server_port=s.http.port, server_ip='127.0.0.1', request=s.http.request('/hi.flac'))
        for devices, s in players:
            s.wait_event('STMu', 30)
        for n, (devices, s) in enumerate(players):
            # The end of play is reported while the device still holds the last frames.
            self.assertTrue(devices.wait_for_frame(devices.dac_raw, track[-1], 5), 'player %d' % n)
            frames = devices.dac_frames()
            at = find_run(frames, track[:64])
            played = frames[at:at + len(track)] if at >= 0 else []
            if played != track:
                wrong = next((i for i, (a, b) in enumerate(zip(played, track)) if a != b), min(len(played), len(track)))
                audio = [(a - max(at, 0), b - a) for is_audio, a, b in runs(frames) if is_audio]
                self.fail('player %d: the track starts at DAC frame %d and differs from its frame %d on; audio runs '
                          '(track offset, length): %s\n%s' % (n, at, wrong, audio, s.player.log()[-3000:]))

    def test_pause_then_resume_at_a_time_plays_every_frame_once(self):
        rate = 44100
        track = make_track(rate * 4, seed=72)
        p = Player(self, track, rate, [])
        p.buffer()
        t = player_clock_ms() + LEAD_MS
        p.s.server.send_strm('u', interval=t)
        p.s.wait_event('STMs', 5)
        time.sleep(LEAD_MS / 1000 + 1.5)
        p.s.server.send_strm('p')
        p.s.wait_event('STMp', 5)
        time.sleep(0.8)
        t2 = player_clock_ms() + LEAD_MS
        p.s.server.send_strm('u', interval=t2)
        p.s.wait_event('STMr', 5)
        p.s.wait_event('STMu', 15)
        self.assertTrue(p.wait_for_run(left_justified(track[-64:]), 8), 'the end of the track never reached the DAC')
        log = p.s.player.log()
        frames = p.devices.dac_frames()
        clock = p.devices.clock()
        # The second run goes on where the first ended, in order to the end.
        # Where the device stopped is known to the moment its buffer was
        # dropped, inside the library's abort: a few frames either way.
        (a0, a1), (b0, b1), lost = paused_runs(self, frames, left_justified(track), log)
        self.assertEqual(b1 - b0 + a1 - a0 + lost, len(track))
        sys.stderr.write('\nresumed %+d frames from the pause point\n' % lost)
        self.assertLessEqual(abs(lost), RESUME_FRAMES)
        error = played_at(clock, b0, rate) - clock_seconds(t2)
        sys.stderr.write('\nresume at a time: first frame at the DAC %+.3f ms\n' % (error * 1000))
        self.assertLess(abs(error), START_ERROR_S)

    def test_pauses_at_each_latency_lose_or_repeat_at_most_a_frame(self):
        # Every frame of the track different, so that each jump at the DAC is seen.
        rate = 44100
        track = [(i % 20000 + 1000, -(i // 20000 + 1000)) for i in range(rate * 10)]
        index = {f: i for i, f in enumerate(left_justified(track))}
        for args in ([], ['-a', '40']):
            with self.subTest(args=args):
                p = Player(self, track, rate, args)
                p.s.start_track('/a.pcm', rate)
                p.s.wait_event('STMs', 10)
                for i in range(5):
                    time.sleep(0.9 + 0.173 * i)  # at uneven phases of the device's periods
                    p.s.server.send_strm('p')
                    p.s.wait_event('STMp', 5)
                    time.sleep(0.3)
                    p.s.server.send_strm('u', interval=player_clock_ms() + 900)
                    p.s.wait_event('STMr', 5)
                p.s.wait_event('STMu', 30)
                self.assertTrue(p.wait_for_run(left_justified(track[-64:]), 8), 'the end never reached the DAC')
                heard = [index[f] for f in p.devices.dac_frames() if f != (0, 0)]
                self.assertEqual(heard[0], 0)
                jumps = [b - a - 1 for a, b in zip(heard, heard[1:]) if b != a + 1]
                sys.stderr.write('\nframes left out (+) or played again (-) at 5 resumes, %s: %s\n' % (args, jumps))
                self.assertEqual(heard[-1], len(track) - 1)
                for j in jumps:
                    self.assertLessEqual(abs(j), RESUME_FRAMES, jumps)

    def test_reports_tell_the_position_of_their_own_clock_value(self):
        rate = 44100
        track = make_track(rate * 5, seed=73)
        p = Player(self, track, rate, [])
        p.buffer()
        t = player_clock_ms() + 800
        p.s.server.send_strm('u', interval=t)
        p.s.wait_event('STMs', 5)
        rng = random.Random(7)
        reports = []
        for i in range(20):
            time.sleep(rng.uniform(0.013, 0.137))  # out of step with any period
            stamp = (1000 + i).to_bytes(4, 'big')
            p.s.server.send_strm('t', interval=stamp)
            m = p.s.server.wait_message(code='STAT', event='STMt', timeout=3,
                                        pred=lambda m, stamp=stamp: m.fields['server_timestamp'] == stamp)
            reports.append(m)
        time.sleep(0.4)  # the DAC logs its clock when the device looks at it: a period apart at most
        at, _ = p.first_frame_at()
        self.assertIsNotNone(at)
        clock = p.devices.clock()
        errors = []
        for m in reports:
            when = clock_seconds(m.fields['jiffies'])
            played = consumed_at(clock, when) - at
            if played <= 0:
                # The DAC has not reached the track's first frame yet.
                self.assertEqual(m.fields['elapsed_ms'], 0, m)
                continue
            errors.append(m.fields['elapsed_ms'] - played * 1000 / rate)
        sys.stderr.write('\nstrm t elapsed against the DAC at the report\'s clock value: %s ms\n'
                         % ['%+.2f' % e for e in errors])
        self.assertGreater(len(errors), 5)
        for e in errors:
            self.assertLess(abs(e), 1.0, errors)


class ToolRun:
    """The bundled test server with --players: its lines as they come."""

    def __init__(self, test, files, players, timeout=60):
        tool = os.path.join(os.environ.get('QUORVEL_TOOLS', ''), 'quorvel-testserver')
        if not os.path.exists(tool):
            test.skipTest('QUORVEL_TOOLS does not name the tools')
        self.test = test
        self.proc = subprocess.Popen([sys.executable, '-u', tool, '--port', '0', '--volume', '100', '--players',
                                      str(players), '--timeout', str(timeout), '--wait', '20'] + files,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.close)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._collect, daemon=True).start()
        self.port = int(self.wait_for('listening on 127.0.0.1:', 10).rsplit(':', 1)[1])

    def _collect(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip('\n'))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_for(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while time.monotonic() < deadline:
                for line in self.lines:
                    if line is not None and text in line:
                        return line
                if None in self.lines:
                    break
                self.cond.wait(0.2)
        self.test.fail('the test server did not print %r; it printed:\n%s' % (text, self.output()))

    def send(self, command):
        self.proc.stdin.write(command + '\n')
        self.proc.stdin.flush()

    def output(self):
        with self.cond:
            return '\n'.join(l for l in self.lines if l is not None)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


def write_wav(path, frames, rate):
    with wave.open(path, 'wb') as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm16(frames))


class ThroughTheTestServer(unittest.TestCase):
    """The test server's --players: what a user runs to hear players in step."""

    def run_group(self, track, rate, options, ppms, script=()):
        """Plays `track` on one player for each of `options` (its arguments),
        each on a DAC `ppms` fast; `script` is [(text the tool prints, seconds
        to wait, then the command to send)]. Returns the tool's output, the
        start times it gave (the first player's, in order) and the devices."""
        work = tempfile.mkdtemp(prefix='quorvel-group-')
        self.addCleanup(shutil.rmtree, work, True)
        path = os.path.join(work, 'a.wav')
        write_wav(path, track, rate)
        tool = ToolRun(self, [path], len(options))
        devices = []
        for n, (args, ppm) in enumerate(zip(options, ppms)):
            d = TestDevices(dac_rates=(rate,), dac_ppm=ppm)
            self.addCleanup(d.close)
            player = PlexoPlayer(tool.port, ['-o', 'qdac'] + list(args), env=d.env())
            self.addCleanup(player.stop)
            # One after the other: the tool numbers them as they come.
            tool.wait_for('player %d: player Quorvel connected' % (n + 1), 15)
            devices.append((d, player))
        for text, wait, command in script:
            tool.wait_for(text)
            time.sleep(wait)
            tool.send(command)
        tool.wait_for('end of the list', len(track) / rate + 20)
        self.assertEqual(tool.proc.wait(10), 0, tool.output())
        out = tool.output()
        starts = [[int(t) for t in re.findall(r'player %d: start at (\d+) on its clock' % (n + 1), out)]
                  for n in range(len(options))]
        # One machine, one clock: the same times for all.
        self.assertTrue(starts[0] and all(t == starts[0] for t in starts), out)
        # The end of play is reported while the devices still hold the last frames.
        end = left_justified(track[-64:])
        for d, player in devices:
            deadline = time.monotonic() + 5
            while find_run(d.dac_frames(), end) < 0 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertGreaterEqual(find_run(d.dac_frames(), end), 0, player.log()[-3000:])
        return out, starts[0], [d for d, _ in devices]

    def test_players_started_and_resumed_at_one_time_leave_their_dacs_together(self):
        # Different device buffers: the start time counts each one's delay.
        rate = 44100
        track = make_track(rate * 3, seed=74)
        out, starts, devices = self.run_group(track, rate, [[], ['-a', '40']], [0, 0], [
            ('player 2: track 1 started', 1.2, 'pause'),
            ('player 2: paused at', 0.5, 'resume'),
        ])
        self.assertEqual(len(starts), 2, out)
        whens = []
        for d in devices:
            # The track's beginning, then the rest from where the pause left it.
            (a0, a1), (b0, b1), lost = paused_runs(self, d.dac_frames(), left_justified(track))
            self.assertLessEqual(abs(lost), RESUME_FRAMES)
            clock = d.clock()
            whens.append((played_at(clock, a0, rate), played_at(clock, b0, rate)))
        for i, what in enumerate(('start', 'resume')):
            errors = ['%+.3f ms' % ((w[i] - clock_seconds(starts[i])) * 1000) for w in whens]
            apart = abs(whens[0][i] - whens[1][i])
            sys.stderr.write('\nthrough the test server: the %s at the DACs against its time %s, %.3f ms apart\n'
                             % (what, errors, apart * 1000))
            for w in whens:
                self.assertLess(abs(w[i] - clock_seconds(starts[i])), START_ERROR_S, (what, errors))
            self.assertLess(apart, SKEW_S, (what, errors))

    def test_a_player_whose_dac_runs_fast_is_held_back_in_step(self):
        # The second DAC's crystal runs 0.3 % fast: 3 ms a second ahead.
        rate, ppm, seconds = 44100, 3000, 10
        track = make_track(rate * seconds, seed=75)
        out, starts, devices = self.run_group(track, rate, [[], []], [0, ppm])
        corrections = re.findall(r'player (\d): (\d+) ms (ahead of|behind) player 1', out)
        self.assertTrue(corrections, out)
        self.assertEqual({(n, way) for n, _, way in corrections}, {('2', 'ahead of')}, out)
        # Held back by pauses: the fast player's audio is the track, in order, with silences between.
        audio = [[], []]
        late = []
        for d, heard in zip(devices, audio):
            frames = d.dac_frames()
            at = find_run(frames, left_justified(track[:256]))
            self.assertGreaterEqual(at, 0, out)
            heard.extend(f for f in frames[at:] if f != (0, 0))
            # When each played the frame a second before the end.
            mark = find_run(frames, left_justified(track[-rate:-rate + 64]))
            late.append(played_at(d.clock(), mark, rate))
        self.assertEqual(audio[0], left_justified(track))
        self.assertEqual(audio[1], left_justified(track))
        apart = (late[1] - late[0]) * 1000
        unheld = ppm * 1e-6 * (seconds - 1) * 1000
        sys.stderr.write('\nthrough the test server, one DAC %d ppm fast: %d corrections, %+.2f ms apart near the end'
                         ' (%.1f ms without them)\n' % (ppm, len(corrections), apart, unheld))
        # At most the tolerance (5 ms), what the DAC gains while a correction
        # settles (1.5 s) and until the next report (1 s), and 2 ms the
        # reports' whole ms may be off.
        self.assertLess(abs(apart), 5 + ppm * 1e-6 * 2500 + 2, out)
        self.assertLess(abs(apart), unheld / 2, out)


if __name__ == '__main__':
    unittest.main()
