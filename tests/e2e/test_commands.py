# Server commands through the real player: start modes, stop and flush,
# status requests, names, server switch, output enable and malformed input.
# ctest-timeout: 240
import os
import shutil
import struct
import tempfile
import time
import unittest

from ctl_e2e import RATE, Session, assert_frames, audio_runs, closed_port, left_justified, make_track, need_binary, pcm16
from plexo_server import PlexoServer

TRACK = make_track(RATE // 2)
FILES = {'/t.pcm': pcm16(TRACK)}
# Output start threshold (tenths of a second) beyond the track: the output
# starts once the track is decoded, so a reader faster than real time never
# runs it dry on a loaded machine and the track comes out in one piece.
HOLD = 10


def read_text(path):
    with open(path) as f:
        return f.read()


class StartModes(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def play_and_check(self, s):
        s.wait_event('STMs', 10)
        s.wait_event('STMu', 20)
        out = s.finish()
        got = audio_runs(out)
        self.assertEqual(len(got), 1, got[:5])
        a, b = got[0]
        assert_frames(self, out[a:b], left_justified(TRACK))

    def test_autostart_1_plays_and_reports_in_order(self):
        with Session(FILES, speed=4) as s:
            s.start_track('/t.pcm', autostart='1', output_threshold=HOLD)
            self.play_and_check(s)
            events = s.server.events()
            order = [e for e in events if e in ('STMf', 'STMc', 'STMs', 'STMd', 'STMu')]
            # A short track can be decoded before its first frame is heard.
            self.assertEqual(order[:2], ['STMf', 'STMc'])
            self.assertEqual(sorted(order[2:4]), ['STMd', 'STMs'])
            self.assertEqual(order[4:], ['STMu'])
            resp = [m for m in s.server.messages if m.code == 'RESP']
            self.assertEqual(len(resp), 1)
            self.assertTrue(resp[0].payload.startswith(b'HTTP/1.0 200 OK\r\n'))
            self.assertTrue(resp[0].payload.endswith(b'\r\n\r\n'))
            last = [m for m in s.server.messages if m.event == 'STMu'][-1]
            self.assertEqual(last.fields['bytes_received'], len(FILES['/t.pcm']))

    def test_autostart_0_waits_after_stml_until_unpause(self):
        with Session(FILES, speed=4) as s:
            s.start_track('/t.pcm', autostart='0', output_threshold=HOLD)
            s.wait_event('STMl', 10)
            time.sleep(1.0)
            self.assertNotIn('STMs', s.server.events())
            s.server.send_strm('u', interval=0)
            s.wait_event('STMr', 5)
            self.play_and_check(s)
            self.assertEqual(s.server.events().count('STMl'), 1)

    def test_autostart_3_waits_for_cont(self):
        with Session(FILES, speed=4) as s:
            s.start_track('/t.pcm', autostart='3', output_threshold=HOLD)
            s.server.wait_message(code='RESP', timeout=10)
            time.sleep(1.0)
            self.assertNotIn('STMs', s.server.events())
            self.assertNotIn('STMl', s.server.events())
            s.server.send_cont()
            self.play_and_check(s)

    def test_cont_with_autostart_1_changes_nothing(self):
        # A metadata interval taken from this cont would cut the body into
        # metadata blocks and corrupt the samples.
        with Session(FILES, speed=4) as s:
            s.start_track('/t.pcm', autostart='1', output_threshold=HOLD)
            s.server.send_cont(metaint=100)
            self.play_and_check(s)
            self.assertNotIn('META', [m.code for m in s.server.messages])

    def test_unknown_codec_then_codc(self):
        with Session(FILES, speed=4) as s:
            s.start_track('/t.pcm', autostart='3', format='?', output_threshold=HOLD)
            s.wait_event('STMc', 10)
            s.server.wait_message(code='RESP', timeout=10)
            s.server.send_codc('p', '1', '3', '2', '1')
            s.server.send_cont()
            self.play_and_check(s)

    def test_unknown_codec_needs_autostart_2(self):
        with Session(FILES, args=['-d', 'plexo=debug']) as s:
            s.start_track('/t.pcm', autostart='1', format='?')
            s.wait_event('STMf', 5)
            self.assertTrue(s.player.wait_log('unknown codec requires autostart >= 2', 5))
            time.sleep(0.5)
            self.assertNotIn('STMc', s.server.events())
            self.assertEqual(s.http.requests, [])


class StopAndFlush(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def test_quit_and_flush(self):
        # A body that is held open: the stream is still connected when stopped.
        long_track = pcm16(make_track(RATE * 20))
        knobs = {'chunk': 4096, 'chunk_delay': 0.01}
        cases = [('q', True, True), ('f', True, True), ('q', False, True), ('f', False, False)]
        for sub, open_stream, want_stmf in cases:
            with self.subTest(sub=sub, open_stream=open_stream):
                with Session({'/l.pcm': long_track}, speed=2, http_knobs=knobs) as s:
                    if open_stream:
                        s.start_track('/l.pcm', autostart='1')
                        s.wait_event('STMs', 10)
                    n_stmf = s.server.events().count('STMf')
                    s.server.send_strm(sub)
                    s.server.send_strm('t', interval=b'\x00\x00\x00\x07')
                    reply = s.server.wait_message(code='STAT', event='STMt',
                                                  pred=lambda m: m.fields['server_timestamp'] == b'\x00\x00\x00\x07')
                    self.assertEqual(s.server.events().count('STMf') - n_stmf, 1 if want_stmf else 0)
                    if open_stream:
                        # Both buffers were emptied and no frame plays afterwards.
                        self.assertEqual(reply.fields['elapsed_ms'], 0)
                        mark = s.reader.position()
                        s.reader.wait_bytes(mark + RATE * 8 // 2, 10)
                        out = s.reader.frames()[mark // 8 + 4096:]
                        self.assertTrue(out and all(f == (0, 0) for f in out))


class Reports(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def test_status_request_echoes_timestamp(self):
        with Session() as s:
            s.server.send_strm('t', interval=b'\x01\x02\x03\x04')
            m = s.wait_event('STMt', 5)
            self.assertEqual(m.fields['server_timestamp'], b'\x01\x02\x03\x04')
            self.assertEqual(len(m.payload), 53)
            self.assertEqual(m.payload[23:25], b'\xff\xff')
            self.assertEqual(m.fields['elapsed_ms'], 0)

    def test_unreachable_stream_gives_dsco_3(self):
        sock, port = closed_port()
        self.addCleanup(sock.close)
        with Session() as s:
            s.server.send_strm('s', autostart='1', format='p', server_ip='127.0.0.1', server_port=port,
                               request=b'GET /x HTTP/1.0\r\n\r\n')
            m = s.server.wait_message(code='DSCO', timeout=15)
            self.assertEqual(m.payload, b'\x03')
            self.assertNotIn('RESP', [x.code for x in s.server.messages])

    def test_head_without_body_is_reported_once(self):
        # The head arrives and the connection closes at once.
        with Session(FILES, http_knobs={'close_after_head': True}) as s:
            s.start_track('/t.pcm', autostart='1')
            s.server.wait_message(code='DSCO', timeout=10)
            # An empty track still ends with the end-of-playback report.
            s.wait_event('STMu', 10)
            self.assertEqual([m.code for m in s.server.messages].count('RESP'), 1)

    def test_unhandled_code_only_logs(self):
        with Session() as s:
            s.server.send(b'abcd\x01\x02')
            self.assertTrue(s.player.wait_log('unhandled abcd', 5))
            s.server.send_strm('t', interval=b'\x00\x00\x00\x01')
            s.wait_event('STMt', 5)
            self.assertEqual([m.code for m in s.server.messages], ['HELO', 'STAT'])


class NameAndServer(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def test_setd_query_and_rename(self):
        d = tempfile.mkdtemp(prefix='quorvel-name-')
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, 'name')
        with open(path, 'w') as f:
            f.write('hello\n')
        with Session(args=['-N', path]) as s:
            s.server.send_setd(0)
            m = s.server.wait_message(code='SETD', timeout=5)
            self.assertEqual(m.payload, b'\x00hello\x00')
            s.server.send_setd(0, 'kitchen')
            m = s.server.wait_message(code='SETD', timeout=5)
            self.assertEqual(m.payload, b'\x00kitchen\x00')
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and read_text(path) != 'kitchen':
                time.sleep(0.05)
            self.assertEqual(read_text(path), 'kitchen')
            # Other settings are not handled; the query still answers the new name.
            s.server.send(b'setd\x01abc\x00')
            s.server.send_setd(0)
            m = s.server.wait_message(code='SETD', timeout=5)
            self.assertEqual(m.payload, b'\x00kitchen\x00')
            self.assertEqual([x.code for x in s.server.messages].count('SETD'), 3)

    def test_setd_query_without_name_sends_nothing(self):
        with Session() as s:
            s.server.send_setd(0)
            s.server.send_strm('t', interval=b'\x00\x00\x00\x02')
            s.wait_event('STMt', 5)
            self.assertNotIn('SETD', [m.code for m in s.server.messages])

    def test_serv_moves_to_second_server_with_syncgroup(self):
        with Session() as s:
            # The switch keeps the port, so the second server listens on
            # another loopback address with the same port number.
            other = PlexoServer(host='127.0.0.2', port=s.server.port)
            try:
                s.server.send_serv('127.0.0.2', syncgroup='0123456789')
                self.assertTrue(other.accept(15), s.player.log())
                helo = other.wait_helo(10)
                self.assertTrue(helo['caps'].endswith(',SyncgroupID=0123456789'), helo['caps'])
                self.assertEqual(helo['reconnect'], 0)
            finally:
                other.close()


    def test_serv_to_the_directory_server_follows_the_setting(self):
        saved = os.environ.pop('QUORVEL_DIRECTORY_SERVER', None)
        try:
            with Session(args=['-d', 'plexo=info']) as s:
                s.server.send_serv('0.0.0.1')
                self.assertTrue(s.player.wait_log('QUORVEL_DIRECTORY_SERVER is not set', 5), s.player.log())
                s.server.send_strm('t')  # still on the first server
                s.server.wait_message(code='STAT', event='STMt', timeout=5)
                self.assertEqual(s.server.connections, 1)
            os.environ['QUORVEL_DIRECTORY_SERVER'] = '127.0.0.3'
            with Session() as s:
                other = PlexoServer(host='127.0.0.3', port=s.server.port)
                try:
                    s.server.send_serv('0.0.0.1')
                    self.assertTrue(other.accept(15), s.player.log())
                    other.wait_helo(10)
                finally:
                    other.close()
        finally:
            os.environ.pop('QUORVEL_DIRECTORY_SERVER', None)
            if saved is not None:
                os.environ['QUORVEL_DIRECTORY_SERVER'] = saved


class OutputEnable(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def test_aude_off_silences_and_on_waits_for_unpause(self):
        track = make_track(RATE * 3)
        with Session({'/a.pcm': pcm16(track)}, speed=1) as s:
            s.start_track('/a.pcm', autostart='1')
            s.wait_event('STMs', 10)
            time.sleep(0.5)
            s.server.send_aude(0, 0)
            time.sleep(0.3)
            s.server.send_aude(1, 1)
            # On again means idle, not playing: audio needs an unpause.
            mark = s.reader.position()
            time.sleep(0.6)
            s.server.send_strm('u', interval=0)
            s.wait_event('STMu', 20)
            out = s.finish()
            held = out[mark // 8 + 4096:mark // 8 + 4096 + RATE // 4]
            self.assertTrue(held and all(f == (0, 0) for f in held))
            got = audio_runs(out)
            self.assertGreaterEqual(len(got), 2)
            assert_frames(self, [f for a, b in got for f in out[a:b]], left_justified(track))


class ShortMessages(unittest.TestCase):
    def setUp(self):
        need_binary(self)

    def test_short_commands_are_ignored(self):
        # Each too short for a field its use needs; every one says so at
        # debug level, whatever came before it.
        cases = [b'strm', b'strms1p1321', b'audg' + bytes(8), b'audg' + bytes(8) + b'\x01' + bytes(8),
                 b'codcp13', b'serv\x7f\x00', b'setd']
        with Session(args=['-d', 'plexo=debug']) as s:
            for msg in cases:
                s.server.send(msg)
            s.server.send_strm('t', interval=b'\x00\x00\x00\x09')
            m = s.wait_event('STMt', 5)
            self.assertEqual(m.fields['server_timestamp'], b'\x00\x00\x00\x09')
            # The log has a thread of its own: its lines may follow the reports.
            for msg in cases:
                line = '%s too short: %d bytes, malformed, ignored' % (msg[:4].decode(), len(msg))
                self.assertTrue(s.player.wait_log(line, 5), line)
            self.assertEqual([x.code for x in s.server.messages], ['HELO', 'STAT'])
            self.assertEqual(s.server.connections, 1)
            self.assertIsNone(s.player.proc.poll())

    def test_absent_trailing_fields_are_zero(self):
        # Short but whole for what the player needs: acted on, the absent
        # fields 0. A strm t without its timestamp is echoed with zeros.
        with Session(args=['-d', 'plexo=debug']) as s:
            s.server.send(b'strmt')
            m = s.wait_event('STMt', 5)
            self.assertEqual(m.fields['server_timestamp'], bytes(4))
            s.server.send(b'setd\x00Kitchen')
            s.server.wait_message('SETD', timeout=5)
            s.server.send(b'setd\x07')
            s.server.send(b'aude\x01')
            s.server.send(b'audg' + bytes(9))
            s.server.send_strm('t', interval=b'\x00\x00\x00\x02')
            s.server.wait_message(code='STAT', event='STMt', timeout=5,
                                  pred=lambda x: x.fields['server_timestamp'] == b'\x00\x00\x00\x02')
            for line in ('enable spdif: 1 dac: 0', 'audg gainL: 0 gainR: 0 adjust: 0', 'setd 7 ignored'):
                self.assertTrue(s.player.wait_log(line, 5), line)
            self.assertNotIn('too short', s.player.log())


if __name__ == '__main__':
    unittest.main()
