"""Faults on the control side: the server drops the connection mid-track,
sends commands shorter than their layout or with junk after a valid code, the
stdout reader stalls, and the name file is replaced atomically."""
# ctest-labels: faults;threaded
# ctest-timeout: 180
import os
import random
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from ctl_e2e import FRAME, RATE, Session, audio_runs, left_justified, make_track, need_binary, pcm16
from faults_common import FaultCase, RawPeer, probe_strm_t, wait_until
from plexo_server import Player, PlexoServer, stop_signal

TRACK = make_track(RATE * 3, seed=3)
FILES = {'/t.pcm': pcm16(TRACK)}

# Bytes each command's layout needs; anything shorter must be dropped.
LAYOUTS = {b'strm': 28, b'cont': 9, b'codc': 9, b'aude': 6, b'audg': 22, b'setd': 5, b'serv': 8}


def played(frames):
    """The non-silent frames, and the number of separate audio runs."""
    spans = audio_runs(frames)
    return [f for a, b in spans for f in frames[a:b]], len(spans)


class ControlFaults(FaultCase):
    def setUp(self):
        need_binary(self)

    def test_server_drop_mid_track_reconnects_and_keeps_playing(self):
        with Session(FILES) as s:
            # A second buffered before the output starts: a slow build on a
            # loaded machine must not make a gap of its own at the start.
            s.start_track('/t.pcm', output_threshold=10)
            s.wait_event('STMs', 10)
            time.sleep(0.8)
            dropped = time.monotonic()
            s.server.drop_client()
            helo = s.server.wait_helo(5)
            self.assertLess(time.monotonic() - dropped, 1.5)
            self.assertEqual(helo['conn'], 2)
            self.assertEqual(helo['reconnect'], 0x4000)
            self.assertEqual(helo['stream_bytes'], len(FILES['/t.pcm']))
            s.wait_event('STMu', 15)
            audio, runs = played(s.finish())
            self.assertEqual(runs, 1, 'a gap in the audio around the reconnect')
            self.assertEqual(audio, left_justified(TRACK))

    def test_short_commands_are_dropped_while_playing(self):
        with Session(FILES) as s:
            s.start_track('/t.pcm')
            s.wait_event('STMs', 10)
            sent = 0
            for code, need in LAYOUTS.items():
                for n in range(4, need):
                    s.server.send(code + bytes([0x31] * (n - 4)))
                    sent += 1
            s.wait_event('STMu', 15)
            audio, runs = played(s.finish())
            self.assertEqual(runs, 1)
            self.assertEqual(audio, left_justified(TRACK))
            log = s.player.log()
            # Warned once per kind and connection, not once per message; a
            # cont needs no field (its interval is 0 when absent).
            self.assertEqual(log.count('too short'), len(LAYOUTS) - 1, log[-2000:])
            self.assertNotIn('cont too short', log)
            self.assertLess(len(LAYOUTS), sent)
            self.assertEqual(s.server.connections, 1)

    def test_random_bytes_after_valid_codes(self):
        rng = random.Random(11)
        # Any stream the junk starts goes to this peer, never off loopback.
        sink = RawPeer(lambda peer, sock, n: None)
        self.addCleanup(sink.close)
        with Session(FILES) as s:
            for _ in range(25):
                for code in LAYOUTS:
                    body = bytearray(code + bytes(rng.getrandbits(8) for _ in range(rng.choice((1, 3, 7, 24, 30,
                                                                                             60, 400)))))
                    if code == b'strm' and len(body) >= 28:
                        body[22:24] = struct.pack('>H', sink.port)
                        body[24:28] = socket.inet_aton('127.0.0.1')
                        body[28:] = body[28:].replace(b'\0', b'a')
                    if code == b'serv':
                        continue  # a junk address would move the player off loopback
                    s.server.send(bytes(body))
            # Back to a known state, then a whole track must play untouched.
            s.server.send_strm('q')
            s.server.send_aude(1, 1)
            s.server.send_audg(0x10000, 0x10000, 1)
            wait_until(lambda: s.server.connected, 5)
            self.assertIsNotNone(probe_strm_t(s.server, 2, 0.05, 10))
            self.assertIsNone(s.player.proc.poll(), s.player.log()[-2000:])
            cursor = len(s.server.messages)
            s.server._cursor = cursor
            # The frames seen so far belong to the junk; only what follows counts.
            with s.reader.lock:
                s.reader.data.clear()
            s.start_track('/t.pcm')
            s.wait_event('STMs', 10)
            s.wait_event('STMu', 15)
            audio, runs = played(s.finish())
            self.assertEqual(runs, 1)
            self.assertEqual(audio, left_justified(TRACK))

    def test_stdout_reader_stall_loses_and_repeats_nothing(self):
        with Session(FILES, start_reader=False) as s:
            out = bytearray()
            pause = threading.Event()
            done = threading.Event()
            fd = s.player.proc.stdout.fileno()

            def reader():
                end = time.monotonic() + 60
                while not done.is_set() and time.monotonic() < end:
                    if pause.is_set():
                        time.sleep(0.02)
                        continue
                    part = os.read(fd, 65536)
                    if not part:
                        break
                    out.extend(part)

            t = threading.Thread(target=reader, daemon=True)
            t.start()
            s.start_track('/t.pcm')
            s.wait_event('STMs', 10)
            wait_until(lambda: len(out) > RATE * FRAME // 2, 10)
            pause.set()
            worst = probe_strm_t(s.server, 10, 0.5, 3)
            pause.clear()
            self.assertIsNotNone(worst, 'strm t went unanswered while the reader stalled')
            self.assertLess(worst, 1.5)
            s.wait_event('STMu', 20)
            size = len(out)
            wait_until(lambda: len(out) > size + RATE * FRAME // 4, 5)
            done.set()
            t.join(5)
            frames = [struct.unpack_from('<ii', out, i) for i in range(0, len(out) // FRAME * FRAME, FRAME)]
            # An unpaced reader may outrun a slow (sanitizer) build and hear
            # an underrun; what must hold is that no frame is lost or repeated.
            audio, _ = played(frames)
            self.assertEqual(audio, left_justified(TRACK))


def strm_t(stamp):
    body = b'strm' + b't0p1321' + bytes(3) + b'0' + bytes(3) + struct.pack('>I', stamp) + bytes(6)
    return struct.pack('>H', len(body)) + body


class DeafServer(FaultCase):
    """A server that reads the hello and then never reads again."""

    def setUp(self):
        need_binary(self)

    def start(self, script, args=()):
        """A player whose server is `script`, with a small receive window."""
        peer = RawPeer(script)
        self.addCleanup(peer.close)
        # Inherited by the accepted socket: a small window fills after a few
        # thousand replies instead of megabytes.
        peer.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        player = Player(peer.port, ['-o', '-'] + list(args), stdout_path=os.devnull)
        self.addCleanup(player.stop)
        return player

    def test_a_report_left_half_sent_ends_the_connection_after_10_s(self):
        # The server stops reading with a report half written: the player
        # holds its rest back for 10 s, then closes the connection rather than
        # drop the rest and write on after a cut report; it connects again.
        closed = 'failed writing to socket: the server reads nothing'
        t = {}
        player = []

        def script(peer, sock, n):
            if n > 0:
                sock.settimeout(5)
                t['again'] = time.monotonic()
                t['hello'] = sock.recv(4)
                peer.closed.wait(60)
                return
            t['start'] = time.monotonic()
            flood = b''.join(strm_t(i) for i in range(100000))
            writer = threading.Thread(target=lambda: sock.sendall(flood), daemon=True)
            writer.start()
            sock.settimeout(1)
            data = bytearray()
            refused = 0
            # A strm t now and then after the flood. Its reply is dropped
            # behind a report held back, or it finds the socket full with
            # nothing begun: then a little is read, so that the next fill
            # may end inside a report.
            for i in range(300):
                if 'again' in t or time.monotonic() - t['start'] > 60:
                    break
                time.sleep(0.2)
                if writer.is_alive():
                    continue
                log = player[0].log()
                if closed in log:
                    # Its reply would follow the cut report on a connection kept open.
                    try:
                        sock.sendall(strm_t(0xABCD0003))
                    except OSError:
                        pass
                    break
                failed = log.count('failed writing to socket')
                if failed > refused:
                    refused = failed
                    t['moved'] = t.get('moved', 0) + 1
                    data += sock.recv(2048)
                sock.sendall(strm_t(0x10000 + i))
            wait_until(lambda: 'again' in t, 15, 0.01)
            sock.settimeout(0.5)
            until = time.monotonic() + 30
            try:
                # The small window hands out a few kilobytes a read.
                for _ in range(100000):
                    if time.monotonic() > until:
                        break
                    part = sock.recv(65536)
                    if not part:
                        t['eof'] = True
                        break
                    data += part
            except socket.timeout:
                pass
            except OSError:
                t['eof'] = True  # reset: the player closed with commands unread
            t['read'] = time.monotonic()
            t['data'] = bytes(data)

        player.append(self.start(script, ['-d', 'plexo=debug']))
        self.assertTrue(wait_until(lambda: 'data' in t, 100), 'the server script did not end')
        log = player[0].log()
        self.assertIn(closed, log)
        self.assertTrue(t.get('again', t['read']) < t['read'], 'the player kept the connection with a report half sent')
        self.assertEqual(t.get('hello'), b'HELO')
        self.assertTrue(t.get('eof'), 'the first connection was not closed')

        def at(line):
            h, m, sec = line[1:13].split(':')
            return int(h) * 3600 + int(m) * 60 + float(sec)
        lines = log.splitlines()
        end = next(i for i, line in enumerate(lines) if closed in line)
        begun = [line for line in lines[:end] if 'the rest held back' in line]
        self.assertTrue(begun, 'no report was held back')
        held = (at(lines[end]) - at(begun[-1])) % 86400
        self.assertGreaterEqual(held, 9.99)
        self.assertLess(held, 12.5)

        data = t['data']
        pos, stats = 0, 0
        while pos + 8 <= len(data):
            code, length = data[pos:pos + 4], struct.unpack('>I', data[pos + 4:pos + 8])[0]
            self.assertIn(code, (b'HELO', b'STAT'), 'framing lost at byte %d of %d' % (pos, len(data)))
            stats += code == b'STAT'
            pos += 8 + length
        # Only the last report may be cut: the connection ends inside it.
        self.assertGreaterEqual(pos, len(data) - 60, 'more than one report after byte %d of %d' % (pos, len(data)))
        self.assertGreater(stats, 10)
        print('held back %.2f s; the fill moved %d times; %d reports' % (held, t.get('moved', 0), stats))

    def test_reports_stay_whole_when_the_server_reads_again(self):
        # A server that stops reading under a strm t flood, then reads on:
        # every report it finds is whole, and the next one is answered.
        codes = {b'HELO', b'STAT', b'DSCO', b'RESP', b'META', b'SETD'}
        last = struct.pack('>I', 0xABCD0001)
        got = {}

        def read_for(sock, data, quiet, limit, until=None):
            sock.settimeout(0.1)
            end, heard = time.monotonic() + limit, time.monotonic()
            while time.monotonic() < end and time.monotonic() - heard < quiet and not (until and until in data):
                try:
                    part = sock.recv(65536)
                except socket.timeout:
                    continue
                if not part:
                    break
                data += part
                heard = time.monotonic()

        def script(peer, sock, n):
            # More replies than the kernel buffers on both sides hold (4 MB
            # of them on loopback), written by a thread of their own while
            # nothing is read for 3 s.
            flood = b''.join(strm_t(i) for i in range(100000))

            def write():
                try:
                    sock.sendall(flood)
                except OSError:
                    pass

            writer = threading.Thread(target=write, daemon=True)
            writer.start()
            time.sleep(3)
            data = bytearray()
            read_for(sock, data, 2, 30)  # the replies to the flood
            writer.join(5)
            sock.sendall(strm_t(0xABCD0001))
            read_for(sock, data, 10, 10, last)
            got['data'] = bytes(data)
            peer.closed.wait(10)

        self.start(script)
        self.assertTrue(wait_until(lambda: 'data' in got, 70), 'the server script did not end')
        data = got['data']
        at, stats, answered = 0, 0, False
        while at + 8 <= len(data):
            code, length = data[at:at + 4], struct.unpack('>I', data[at + 4:at + 8])[0]
            self.assertIn(code, codes, 'framing lost at byte %d of %d' % (at, len(data)))
            if code == b'STAT':
                self.assertEqual(length, 53, 'a STAT of %d bytes at byte %d' % (length, at))
                stats += 1
                answered = answered or data[at + 8 + 47:at + 8 + 51] == last
            at += 8 + length
        self.assertEqual(at, len(data), 'a report cut short at the end')
        self.assertGreater(stats, 1000)
        self.assertTrue(answered, 'the strm t after the pause went unanswered')

    def test_sigterm_ends_a_player_whose_server_stopped_reading(self):
        flooded = threading.Event()

        def script(peer, sock, n):
            sock.settimeout(5)
            head = b''
            while len(head) < 8:
                head += sock.recv(8 - len(head))
            left = struct.unpack('>I', head[4:8])[0]
            while left > 0:
                left -= len(sock.recv(left))
            sock.settimeout(0.5)
            end = time.monotonic() + 20
            try:
                for i in range(100000):
                    if peer.closed.is_set() or time.monotonic() > end:
                        break
                    sock.sendall(strm_t(i))
            except socket.timeout:
                pass  # the player no longer reads either
            flooded.set()
            peer.closed.wait(30)

        player = self.start(script)
        self.assertTrue(flooded.wait(30), 'the flood did not end')
        time.sleep(0.5)
        t0 = time.monotonic()
        player.proc.send_signal(stop_signal())
        try:
            code = player.proc.wait(10)
        except subprocess.TimeoutExpired:
            code = None
        self.assertEqual(code, 0, 'still running %.1f s after SIGTERM' % (time.monotonic() - t0))
        self.assertLess(time.monotonic() - t0, 2.0)


class NameFile(FaultCase):
    def setUp(self):
        need_binary(self)
        self.dir = tempfile.mkdtemp(prefix='quorvel-name-')
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.server = PlexoServer()
        self.addCleanup(self.server.close)

    def start(self, basename='name'):
        self.path = os.path.join(self.dir, basename)
        with open(self.path, 'w') as f:
            f.write('Old name')
        # Standard output to /dev/null: idle silence to a file grows without end.
        self.player = Player(self.server.port, ['-o', '-', '-N', self.path, '-d', 'plexo=info'], stdout_path=os.devnull)
        self.addCleanup(self.player.stop)
        self.server.wait_helo(10)

    def rename(self, name):
        self.server.send_setd(0, name)
        m = self.server.wait_message(code='SETD', timeout=5)
        self.assertEqual(m.payload[1:].rstrip(b'\0').decode(), name)

    def test_new_name_replaces_the_file_in_one_step(self):
        self.start()
        before = os.stat(self.path).st_ino
        self.rename('Kitchen')
        self.assertTrue(self.player.wait_log('storing name in %s' % self.path, 5), self.player.log())
        with open(self.path) as f:
            self.assertEqual(f.read(), 'Kitchen')
        # A rename puts a new file in place; writing in place would keep the inode.
        self.assertNotEqual(os.stat(self.path).st_ino, before)
        self.assertEqual(sorted(os.listdir(self.dir)), ['name'])

    def test_a_whole_name_survives_a_restart(self):
        # The longest name a server may set comes back whole from the file.
        name = ''.join(chr(0x41 + i % 26) for i in range(64))
        self.start()
        self.rename(name)
        self.assertTrue(self.player.wait_log('storing name in %s' % self.path, 5), self.player.log())
        self.player.stop()
        self.player = Player(self.server.port, ['-o', '-', '-N', self.path], stdout_path=os.devnull)
        self.addCleanup(self.player.stop)
        self.server.wait_helo(10)
        self.server.send_setd(0)
        m = self.server.wait_message(code='SETD', timeout=5, pred=lambda m: m.conn == 2)
        self.assertEqual(m.payload[1:].rstrip(b'\0').decode(), name)

    def test_failed_write_leaves_the_old_name(self):
        # A name file whose directory entry is near the limit: no temporary
        # name beside it fits, so the write fails before anything is replaced.
        self.start('n' * 250)
        self.rename('Garage')
        self.assertTrue(self.player.wait_log('unable to store new name in %s' % self.path, 5), self.player.log())
        with open(self.path) as f:
            self.assertEqual(f.read(), 'Old name')
        self.assertEqual(os.listdir(self.dir), [os.path.basename(self.path)])

    def test_symlinks_beside_the_file_are_not_followed(self):
        self.start()
        victim = os.path.join(self.dir, 'victim')
        with open(victim, 'w') as f:
            f.write('untouched')
        planted = [self.path + '.tmp'] + ['%s.%06d' % (self.path, i) for i in range(3)]
        for link in planted:
            os.symlink(victim, link)
        self.rename('Attic')
        self.assertTrue(self.player.wait_log('storing name in %s' % self.path, 5), self.player.log())
        with open(victim) as f:
            self.assertEqual(f.read(), 'untouched')
        self.assertFalse(os.path.islink(self.path))
        with open(self.path) as f:
            self.assertEqual(f.read(), 'Attic')
        # The planted links stay as they were; no temporary file is left.
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(['name', 'victim'] + [os.path.basename(p) for p in planted]))
        for link in planted:
            self.assertTrue(os.path.islink(link))


if __name__ == '__main__':
    unittest.main()
