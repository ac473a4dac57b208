#!/usr/bin/env python3
"""Plays the same inputs through the amd64 player and a cross-built one under
its emulator, to standard output, and compares what they write byte for byte.

    tests/arm/compare.py NATIVE_BIN EMULATED_BIN [NAME_FILTER]

The inputs are made here with Debian's encoders and cover what differs on
ARM: the packing at each output width with and without gain, the integer
decoders (PCM, FLAC, MP3 with libmad), DSD to PCM and DoP: these must be
identical. The decoders and the resampler that compute in floating point
(mpg123, Vorbis, Opus, AAC, soxr) run other code on ARM (NEON kernels, fused
multiply-adds in Debian's builds of the libraries), so they are held to a
bound in steps of their output's precision instead, and their largest
difference is printed.
The last line counts the cases: "arm compare: P/T identical or within bound".
"""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'e2e'))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tools'))

from ctl_e2e import DSD64, Session, make_dsf, random_dsd, tone16  # noqa: E402

SPEED = 20
# Largest difference allowed in a 32-bit output sample: 16 steps of 24 bits
# (-114 dBFS) for the float paths that keep 24 bits or more; one step of 16
# bits for the 16-bit output of the Vorbis library.
FLOAT, STEP16 = 16 << 8, 1 << 16


def encode(tmp, name, samples, channels, rate, cmd):
    """16-bit samples through an encoder command with {in} (a WAV file) and {out}."""
    wav = os.path.join(tmp, name + '.wav')
    data = struct.pack('<%dh' % len(samples), *samples)
    with open(wav, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' +
                struct.pack('<IHHIIHH', 16, 1, channels, rate, rate * channels * 2, channels * 2, 16) +
                b'data' + struct.pack('<I', len(data)) + data)
    out = os.path.join(tmp, name)
    subprocess.run([a.format(**{'in': wav, 'out': out}) for a in cmd], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out, 'rb') as f:
        return f.read()


def dsd_tone(nbytes):
    """A first-order sigma-delta 1 kHz tone: real music-like DSD for the decimator."""
    out = bytearray(nbytes)
    acc = 0.0
    y = 1.0
    w = 2 * math.pi * 1000 / DSD64
    for n in range(nbytes):
        v = 0
        for b in range(8):
            acc += 0.5 * math.sin(w * (8 * n + b)) - y
            y = 1.0 if acc >= 0 else -1.0
            v = (v << 1) | (y > 0)
        out[n] = v
    return bytes(out)


def cases(tmp):
    """(name, files, strm keywords, player args, gain or None, bound: 0 for byte for byte)."""
    pcm = struct.pack('<%dh' % (2 * 30000), *tone16(30000, 2, 7))
    pcm24 = b''.join(struct.pack('<i', v * 256 + (i % 251))[:3] for i, v in enumerate(tone16(20000, 2, 8)))
    p16 = dict(format='p', size='1', rate='3', channels='2', endian='1')
    p24 = dict(format='p', size='2', rate='3', channels='2', endian='1')
    out = []
    for width in ('16', '24', '32'):
        out.append(('pcm16 -a %s unity' % width, {'/p': pcm}, p16, ['-a', width], None, 0))
        out.append(('pcm16 -a %s gain' % width, {'/p': pcm}, p16, ['-a', width], (0x5A3C, 0x2C01), 0))
    out.append(('pcm24 -a 24 unity', {'/p': pcm24}, p24, ['-a', '24'], None, 0))
    src = tone16(44100, 2, 9)
    anyfmt = dict(size='?', rate='?', channels='?', endian='?')
    tools = [('flac', 'f', ['flac', '-s', '-f', '-o', '{out}', '{in}'], 0),
             ('mp3 mad', 'm', ['lame', '--quiet', '{in}', '{out}'], 0),
             ('vorbis', 'o', ['oggenc', '-Q', '-o', '{out}', '{in}'], STEP16),
             ('opus', 'u', ['opusenc', '--quiet', '{in}', '{out}'], FLOAT),
             ('aac', 'a', ['ffmpeg', '-v', 'error', '-y', '-i', '{in}', '-c:a', 'aac', '-f', 'adts', '{out}'],
              FLOAT)]
    for name, fmt, cmd, bound in tools:
        if not shutil.which(cmd[0]):
            continue
        data = encode(tmp, name.split()[0], src, 2, 48000 if fmt == 'u' else 44100, cmd)
        kw = dict(anyfmt, format=fmt, size='2' if fmt == 'a' else '?')
        out.append((name, {'/t': data}, kw, [], None, bound))
        if name == 'mp3 mad':
            out.append(('mp3 mpg123', {'/t': data}, kw, ['-e', 'mad'], None, FLOAT))
    nbytes = DSD64 // 8 // 4
    dsf = make_dsf([dsd_tone(nbytes), random_dsd(nbytes, 3)], DSD64)
    out.append(('dsd to pcm', {'/d': dsf}, dict(format='d'), [], None, 0))
    out.append(('dsd as dop', {'/d': dsf}, dict(format='d'), ['-D', '-a', '24', '-r', '176400'], None, 0))
    out.append(('resample 44.1k to 48k', {'/p': pcm}, p16, ['-r', '48000-48000', '-R'], None, FLOAT))
    out.append(('resample 44.1k to 96k steep', {'/p': pcm}, p16, ['-r', '96000', '-R', 'X'], None, FLOAT))
    return out


def play(binary, files, strm, args, gain):
    os.environ['QUORVEL_BIN'] = binary
    with Session(files, args=args, speed=SPEED) as s:
        if gain:
            s.server.send_audg(gain[0], gain[1], 1)
        # The output starts once the whole track is decoded, so that the reader
        # never runs it dry before the end however slowly the emulator decodes.
        s.start_track(next(iter(files)), **dict(strm, autostart='0'))
        s.wait_event('STMd', 120)
        s.server.send_strm('u')
        s.wait_event('STMu', 120)
        # What is still in the pipe, and some of the silence after it.
        s.reader.wait_bytes(s.reader.position() + 8192 * 8, 20)
        s.reader.stop()
        with s.reader.lock:
            data = bytes(s.reader.data)
    return data


def silent(f):
    """Silence, in PCM or as DoP (the DSD idle pattern 0x69 under a marker)."""
    return not any(f) or (len(f) == 6 and f[:2] == f[3:5] == b'\x69\x69' and f[2] in (5, 0xFA))


def trim(data, frame):
    """Without the silence before and after: when the output starts depends on the pace."""
    n = len(data) // frame * frame
    start, end = 0, n
    while start < end and silent(data[start:start + frame]):
        start += frame
    while end > start and silent(data[end - frame:end]):
        end -= frame
    return data[start:end]


def frame_bytes(args):
    width = args[args.index('-a') + 1] if '-a' in args else '32'
    return {'16': 4, '24': 6}.get(width, 8)


def largest_difference(a, b):
    n = min(len(a), len(b)) // 4
    x = struct.unpack('<%di' % n, a[:4 * n])
    y = struct.unpack('<%di' % n, b[:4 * n])
    return max((abs(p - q) for p, q in zip(x, y)), default=0)


def main(argv):
    native, emulated = argv[1], argv[2]
    only = argv[3] if len(argv) > 3 else ''
    tmp = tempfile.mkdtemp(prefix='quorvel-arm-compare-')
    passed = total = 0
    try:
        for name, files, strm, args, gain, bound in cases(tmp):
            if only not in name:
                continue
            total += 1
            frame = frame_bytes(args)
            a = trim(play(native, files, strm, args, gain), frame)
            b = trim(play(emulated, files, strm, args, gain), frame)
            if a == b and a:
                verdict, ok = 'identical', True
            elif not a or not b:
                verdict, ok = 'FAILED: no audio (%d and %d bytes)' % (len(a), len(b)), False
            else:
                d = largest_difference(a, b) if frame == 8 else -1
                ok = len(a) == len(b) and 0 <= d <= bound
                verdict = '%s: largest difference %d (bound %d), %d and %d bytes' % (
                    'within bound' if ok else 'FAILED', d, bound, len(a), len(b))
            passed += ok
            print('%-30s %8d bytes  %s' % (name, len(a), verdict), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print('arm compare: %d/%d identical or within bound' % (passed, total))
    return 0 if total and passed == total else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
