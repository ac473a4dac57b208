"""ALSA devices for the device-backend tests.

TestDevices writes a standalone ALSA configuration into a temporary directory
and gives the environment that points only the player's process at it (the
machine's own configuration and home are never used). The devices:

  qdac       the test DAC (tests/devices/testdac.c): only the given rates,
             real-time consumption (dac_ppm parts in a million fast, or
             slow when negative), consumed frames appended to dac.raw,
             (time, frames) lines in dac.clock, unplugged while dac.gone exists,
             the CPU time of its own work in dac.cpu at each close
  qcap       an ALSA file PCM that writes every frame it is given to cap.raw,
             over a test DAC that accepts every rate
  1234dev, qfill01..  more devices, so that indexes of two digits exist
  default    a file PCM like qcap, writing default.raw (left out with
             with_default=False: a configuration some users have, on which
             PortAudio 19.6 aborts unless the player steps in)

With mixer=True, also the control device qmix (tests/devices/testmixer.c):
a DAC's "Master" volume (0..255, -127.5 dB to 0 dB in 0.5 dB steps) and
switch, each write appended to mixer.log as "volume L R switch L R".
"""

import array
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

ALL_RATES = (768000, 705600, 384000, 352800, 192000, 176400, 96000, 88200, 48000, 44100, 32000, 24000, 22050, 16000,
             12000, 11025, 8000)
PLUGIN = 'libasound_module_pcm_quorvel_dac.so'
MIXER_PLUGIN = 'libasound_module_ctl_quorvel_mixer.so'
FRAME = 8


def plugin_path():
    """The test DAC module next to the binary under test; skips the test when it is not built."""
    binary = os.environ.get('QUORVEL_BIN')
    if not binary:
        raise unittest.SkipTest('QUORVEL_BIN is not set')
    path = os.path.join(os.path.dirname(os.path.abspath(binary)), 'tests', 'devices', PLUGIN)
    if not os.path.exists(path):
        raise unittest.SkipTest('test DAC plugin not built at %s' % path)
    return path


def s32_frames(data):
    a = array.array('i')
    a.frombytes(data[:len(data) // FRAME * FRAME])
    return list(zip(a[0::2], a[1::2]))


def find_run(frames, expected, start=0):
    """Index of the first place at or after `start` where `expected` lies whole in `frames`, or -1."""
    if not expected:
        return -1
    first = expected[0]
    n = len(expected)
    i = start
    while True:
        try:
            i = frames.index(first, i)
        except ValueError:
            return -1
        if frames[i:i + n] == expected:
            return i
        i += 1


class TestDevices:
    def __init__(self, dac_rates=(44100, 48000), fillers=11, with_default=True, mixer=False, dac_ppm=0):
        self.dac_ppm = dac_ppm
        self.plugin = plugin_path()
        self.dir = tempfile.mkdtemp(prefix='quorvel-alsa-')
        self.conf = os.path.join(self.dir, 'asound.conf')
        self.dac_raw = self.path('dac.raw')
        self.dac_clock = self.path('dac.clock')
        self.dac_gone = self.path('dac.gone')
        self.dac_cpu = self.path('dac.cpu')
        self.cap_raw = self.path('cap.raw')
        self.default_raw = self.path('default.raw')
        self.fillers = ['1234dev'] + ['qfill%02d' % i for i in range(1, fillers + 1)]
        self.mixer_log = self.path('mixer.log') if mixer else None
        self._write(dac_rates, with_default)

    def path(self, name):
        return os.path.join(self.dir, name)

    @staticmethod
    def _rates(rates):
        return '"%s"' % ' '.join(str(r) for r in rates)

    def _write(self, dac_rates, with_default):
        every = self._rates(ALL_RATES)
        lines = ['pcm_type.quorvel_dac { lib "%s" }' % self.plugin]
        if with_default:
            # A standalone configuration must define the default device itself.
            lines.append('pcm.default { type file slave.pcm { type quorvel_dac rates %s } file "%s" format raw }'
                         % (every, self.default_raw))
        lines += [
            'pcm.qcap { type file slave.pcm { type quorvel_dac rates %s } file "%s" format raw }' % (every, self.cap_raw),
            'pcm.qdac { type quorvel_dac rates %s output "%s" clock "%s" unplug "%s" cpu "%s" ppm %d }'
            % (self._rates(dac_rates), self.dac_raw, self.dac_clock, self.dac_gone, self.dac_cpu, self.dac_ppm),
        ]
        lines += ['pcm.%s { type quorvel_dac rates %s }' % (name, every) for name in self.fillers]
        if self.mixer_log:
            lib = os.path.join(os.path.dirname(self.plugin), MIXER_PLUGIN)
            lines += ['ctl_type.quorvel_mixer { lib "%s" }' % lib,
                      'ctl.qmix { type quorvel_mixer file "%s" }' % self.mixer_log]
        with open(self.conf, 'w') as f:
            f.write('\n'.join(lines) + '\n')

    def env(self):
        return {'ALSA_CONFIG_PATH': self.conf, 'HOME': self.dir, 'XDG_CONFIG_HOME': self.dir,
                'JACK_NO_START_SERVER': '1'}

    def list_devices(self, args=(), with_stderr=False):
        """Runs the player's -l: (exit code, stdout, {name: index}[, stderr])."""
        binary = os.environ['QUORVEL_BIN']
        env = dict(os.environ)
        env.update(self.env())
        r = subprocess.run([binary] + list(args) + ['-l'], env=env, capture_output=True, timeout=30,
                           stdin=subprocess.DEVNULL)
        out = r.stdout.decode('utf-8', 'replace')
        found = {m.group(2): int(m.group(1)) for m in re.finditer(r'^  (\d+) - (.*) \[ALSA\]$', out, re.M)}
        if with_stderr:
            return r.returncode, out, found, r.stderr.decode('utf-8', 'replace')
        return r.returncode, out, found

    def unplug(self):
        open(self.dac_gone, 'w').close()

    def plug(self):
        if os.path.exists(self.dac_gone):
            os.unlink(self.dac_gone)

    def read(self, path):
        try:
            with open(path, 'rb') as f:
                return s32_frames(f.read())
        except FileNotFoundError:
            return []

    def wait_for_frame(self, path, frame, timeout=5):
        """Waits until `frame` has reached the device's output file (the end of play is
        reported while the device still holds the last frames)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if frame in self.read(path):
                return True
            time.sleep(0.1)
        return frame in self.read(path)

    def dac_cpu_seconds(self, pid, at=None):
        """CPU seconds the test DAC's own work had taken in process `pid` by
        monotonic time `at` (its last line by then; None: its last line), or None."""
        got = None
        try:
            with open(self.dac_cpu) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 3 and int(parts[0]) == pid and (at is None or float(parts[1]) <= at):
                        got = int(parts[2]) / 1e9
        except FileNotFoundError:
            pass
        return got

    def mixer_states(self):
        """[(left, right, switch left, switch right)] of the test mixer's writes, in order."""
        try:
            with open(self.mixer_log) as f:
                return [tuple(int(w) for w in line.split()[1:3] + line.split()[4:6]) for line in f]
        except FileNotFoundError:
            return []

    def dac_frames(self):
        return self.read(self.dac_raw)

    def clock(self):
        """[(monotonic seconds, frames consumed)] of the test DAC."""
        out = []
        try:
            with open(self.dac_clock) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 2:
                        out.append((float(parts[0]), int(parts[1])))
        except FileNotFoundError:
            pass
        return out

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def paused_runs(test, frames, track, log=''):
    """The DAC's audio as two runs with a pause between: the track's beginning,
    then where it went on, in order. ((a0, a1), (b0, b1), frames of the track
    lost (positive) or doubled (negative) at the resume); fails `test` otherwise."""
    audio = []
    start = None
    for i, f in enumerate(frames + [(0, 0)]):
        if f != (0, 0) and start is None:
            start = i
        elif f == (0, 0) and start is not None:
            audio.append((start, i))
            start = None
    test.assertEqual(len(audio), 2, (audio, log[-3000:]))
    (a0, a1), (b0, b1) = audio
    test.assertEqual(frames[a0:a1], track[:a1 - a0])
    resumed_at = find_run(track, frames[b0:b0 + 64])
    test.assertGreaterEqual(resumed_at, 0)
    test.assertEqual(frames[b0:b1], track[resumed_at:resumed_at + b1 - b0])
    return (a0, a1), (b0, b1), resumed_at - (a1 - a0)


def played_at(clock, frames, rate):
    """Monotonic time at which the DAC played the frame `frames` of its clock
    lines: from the last line at or before it, at the rate it consumes between
    lines (None if no line is that early). The next line bounds it."""
    before = [e for e in clock if e[1] <= frames]
    if not before:
        return None
    t, c = before[-1]
    estimate = t + (frames - c) / rate
    after = [e[0] for e in clock if e[1] >= frames and e[0] >= t]
    return min(estimate, after[0]) if after else estimate


def consumed_at(clock, t):
    """Frames the DAC had consumed at monotonic time t, interpolated between its clock lines."""
    before = [e for e in clock if e[0] <= t]
    after = [e for e in clock if e[0] > t]
    if not before:
        return 0
    t0, c0 = before[-1]
    if not after:
        return c0
    t1, c1 = after[0]
    return c0 + (c1 - c0) * (t - t0) / (t1 - t0)


OPENED_LATENCY = re.compile(r'opened device .* at (\d+) latency (\d+) ms')
PERIOD = re.compile(r'device period: (\d+) frames')


def device_buffer(log):
    """(latency, period) in frames of the player's last device open, from its
    info log: the device holds the latency and a period, and the callback
    writes up to a period more."""
    opens = list(OPENED_LATENCY.finditer(log))
    if not opens:
        return None
    last = opens[-1]
    latency = int(last.group(2)) * int(last.group(1)) // 1000
    periods = [int(m.group(1)) for m in PERIOD.finditer(log, last.end())]
    return latency, max(periods) if periods else 0
