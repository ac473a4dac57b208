#!/usr/bin/env python3
"""Scripted plexo control server and loopback HTTP file server for Quorvel.

Everything listens on 127.0.0.1 only (port 0 = a free port by default).

PlexoServer(host='127.0.0.1', port=0)
    Listens at once (.port). Connections are accepted in the background, one
    player at a time: a new connection replaces the previous one. Every message
    the player sends is parsed into a Message and appended to .messages.
    accept(timeout)       True once a connection not yet returned by an
                          earlier accept() exists.
    wait_helo(timeout)    dict with device_id, revision, mac (6 bytes),
                          reconnect (bytes 32-33), stream_bytes, caps (str),
                          raw (whole message) and conn (connection number).
    wait_message(code=None, event=None, timeout=10, pred=None)
                          next matching message after the one last returned
                          by any wait; raises TimeoutError.
    send(payload)         frames with the 2-byte big-endian length.
    send_raw(data, chunk=None, delay=0.0)
                          unframed bytes, optionally `chunk` bytes per send
                          with `delay` seconds between sends.
    send_strm(...)        builds the 28-byte strm head plus request and sends.
                          server_ip may be an int (host order) or dotted text;
                          interval, when given, replaces the replay gain field
                          (int, or 4 raw bytes for strm t).
    send_cont / send_aude / send_audg / send_setd / send_serv / send_codc
                          convenience builders for the other commands.
    drop_client()         closes the current connection (the player
                          reconnects); close() stops everything.

PlexoHub(host='127.0.0.1', port=0, habits=())
    Listens on one port for several players: each connection is a PlexoServer
    of its own (sock=, no listener). new_links() -> the connections made since
    the last call; close().

Message: .code ('HELO', 'STAT', 'DSCO', 'RESP', 'META', 'SETD', ...),
    .payload (bytes after the 8-byte start), .conn, .time (monotonic), and for
    STAT .event ('STMs' ...) and .fields: stream_capacity, stream_fill,
    bytes_received, jiffies, output_capacity, output_fill, elapsed_seconds,
    elapsed_ms, server_timestamp (4 bytes).

HttpServer(files, icy_metaint=0, icy_titles=None, port=0, **knobs)
    HTTP/1.0 server in threads; files maps a path to the body bytes; unknown
    paths get 404. .port, .requests (raw request heads, in order).
    With icy_metaint > 0 the head carries "icy-metaint: N" and a metadata
    block follows every N body bytes: "StreamTitle='T';" padded to 16 bytes,
    with the titles of icy_titles in turn, then empty blocks (length byte 0).
    Knobs (keyword arguments):
      close_after_head=False  send the head, then close without a body
      head_bytes=None         pad the response head to exactly this many bytes
      status_line='HTTP/1.0 200 OK'
      extra_head=''           more header lines ("Name: value\\r\\n" each)
      chunk=1048576           bytes per send of the body
      chunk_delay=0.0         seconds between body sends (throttling)
      close_after_body=True   close once the body is sent (else hold open
                              until the client or close() ends it)
    request(path, extra_headers='') -> bytes   the request text for strm s
    close()

Player(server_port, args=(), stdout_path=None, stderr_path=None, env=None)
    Runs $QUORVEL_BIN -s 127.0.0.1:<server_port> *args (with -o - unless the
    args name a device). stdout goes to the given file, to a pipe when
    stdout_path == 'pipe', or by default to /dev/null.
    .proc, .stdout_path, .stderr_path; log() -> stderr so far;
    wait_log(text, timeout) -> bool; end(timeout=5) -> exit code (SIGTERM,
    then SIGKILL after timeout); stop(timeout=5) -> end(), then closes a
    stdout pipe.

CLI:
    plexo_server.py --port N            print every message received
    plexo_server.py --play a.wav b.wav  serve the WAVs over loopback HTTP and
                                        play them as a gapless playlist
"""

import argparse
import atexit
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

LOOPBACK = '127.0.0.1'
PLEXO_PORT = 3483


def _ip_bytes(ip):
    if isinstance(ip, (bytes, bytearray)):
        return bytes(ip)
    if isinstance(ip, str):
        return socket.inet_aton(ip)
    return struct.pack('>I', ip & 0xFFFFFFFF)


class Message:
    """One message received from the player."""

    STAT_LAYOUT = (
        ('stream_capacity', 7, 4), ('stream_fill', 11, 4), ('jiffies', 25, 4),
        ('output_capacity', 29, 4), ('output_fill', 33, 4),
        ('elapsed_seconds', 37, 4), ('elapsed_ms', 43, 4),
    )

    def __init__(self, code, payload, conn=0):
        self.code = code
        self.payload = payload
        self.conn = conn
        self.time = time.monotonic()
        self.event = None
        self.fields = {}
        if code == 'STAT' and len(payload) >= 53:
            self.event = payload[0:4].decode('latin-1')
            for name, off, size in self.STAT_LAYOUT:
                self.fields[name] = int.from_bytes(payload[off:off + size], 'big')
            self.fields['bytes_received'] = int.from_bytes(payload[15:23], 'big')
            self.fields['server_timestamp'] = bytes(payload[47:51])

    def __repr__(self):
        if self.event:
            return 'Message(STAT %s %r)' % (self.event, self.fields)
        return 'Message(%s %r)' % (self.code, self.payload[:64])


def parse_helo(payload):
    return {
        'device_id': payload[0],
        'revision': payload[1],
        'mac': bytes(payload[2:8]),
        'reconnect': int.from_bytes(payload[24:26], 'big'),
        'stream_bytes': int.from_bytes(payload[26:34], 'big'),
        'caps': payload[36:].decode('latin-1'),
    }


def _listen(host, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(8)
    listener.settimeout(0.2)
    return listener


def _accept_loop(owner, on_accept):
    """Hands each new connection to on_accept until owner._closed is set."""
    while not owner._closed:
        try:
            sock, _ = owner.listener.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        on_accept(sock)


# What servers other than ours do, and a player must take: a version and
# display frames on connecting and visualiser frames on state changes
# ('display'), a codc after every response head, also when strm s named the
# codec ('late_codc'), and a cont of the loop byte alone ('short_cont').
OTHER_SERVER_HABITS = frozenset({'display', 'late_codc', 'short_cont'})


class PlexoServer:
    """Scripted control server on loopback, one player connection at a time.
    `habits` (a subset of OTHER_SERVER_HABITS) makes it talk as other servers do."""

    def __init__(self, host=LOOPBACK, port=0, habits=(), sock=None):
        self.habits = frozenset(habits)
        unknown = self.habits - OTHER_SERVER_HABITS
        if unknown:
            raise ValueError('unknown habits: %s' % ', '.join(sorted(unknown)))
        self._codec = None  # the five format characters of the last strm s
        self._send_lock = threading.Lock()
        self.messages = []
        self._cond = threading.Condition()
        self._cursor = 0
        self._client = None
        self._conn_count = 0
        self._accepted = 0
        self._closed = False
        self._readers = []
        self.listener = self._acceptor = None
        if sock is not None:
            # One connection a PlexoHub accepted: no listener of its own.
            self.port = sock.getsockname()[1]
            self._on_accept(sock)
            return
        self.listener = _listen(host, port)
        self.port = self.listener.getsockname()[1]
        self._acceptor = threading.Thread(target=_accept_loop, args=(self, self._on_accept), daemon=True)
        self._acceptor.start()

    # -- background -------------------------------------------------------
    def _on_accept(self, sock):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._cond:
            old = self._client
            self._conn_count += 1
            conn = self._conn_count
            self._client = sock
            self._cond.notify_all()
        if old is not None:
            _close_quietly(old)
        t = threading.Thread(target=self._read_loop, args=(sock, conn), daemon=True)
        t.start()
        self._readers.append(t)

    def _read_loop(self, sock, conn):
        buf = b''
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                break
            if not data:
                break
            buf += data
            while len(buf) >= 8:
                length = int.from_bytes(buf[4:8], 'big')
                if len(buf) < 8 + length:
                    break
                msg = Message(buf[0:4].decode('latin-1'), buf[8:8 + length], conn)
                buf = buf[8 + length:]
                with self._cond:
                    self.messages.append(msg)
                    self._cond.notify_all()
                try:
                    self._answer_as_others_do(msg)
                except (OSError, ConnectionError):
                    pass
        with self._cond:
            if self._client is sock:
                self._client = None
            self._cond.notify_all()
        _close_quietly(sock)

    # -- connection ---------------------------------------------------------
    def accept(self, timeout=10):
        deadline = time.monotonic() + timeout
        with self._cond:
            while self._conn_count <= self._accepted:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            self._accepted = self._conn_count
            return True

    @property
    def connections(self):
        """Number of connections the player has made so far."""
        with self._cond:
            return self._conn_count

    @property
    def connected(self):
        with self._cond:
            return self._client is not None

    def drop_client(self):
        with self._cond:
            sock, self._client = self._client, None
        if sock is not None:
            _close_quietly(sock)

    def close(self):
        self._closed = True
        if self.listener is not None:
            _close_quietly(self.listener)
        self.drop_client()
        if self._acceptor is not None:
            self._acceptor.join(2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- receiving ----------------------------------------------------------
    def wait_message(self, code=None, event=None, timeout=10, pred=None):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(self._cursor, len(self.messages)):
                    m = self.messages[i]
                    if code is not None and m.code != code:
                        continue
                    if event is not None and m.event != event:
                        continue
                    if pred is not None and not pred(m):
                        continue
                    self._cursor = i + 1
                    return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError('no message code=%r event=%r within %ss; got %r'
                                       % (code, event, timeout, self.messages[self._cursor:][-8:]))
                self._cond.wait(min(left, 0.5))

    def wait_helo(self, timeout=10):
        m = self.wait_message(code='HELO', timeout=timeout)
        d = parse_helo(m.payload)
        d['raw'] = b'HELO' + struct.pack('>I', len(m.payload)) + m.payload
        d['conn'] = m.conn
        return d

    def events(self):
        """The STAT event codes received so far, in order."""
        with self._cond:
            return [m.event for m in self.messages if m.code == 'STAT']

    def _answer_as_others_do(self, msg):
        if 'display' in self.habits:
            if msg.code == 'HELO':
                self.send(b'vers' + b'7.9.1')
                self.send(b'grfe' + bytes(2) + b'c' + bytes(1) + bytes(1280))  # a blank screen
            elif msg.event in ('STMs', 'STMp', 'STMr'):
                self.send(b'grfb' + struct.pack('>h', 4))  # brightness
                self.send(b'visu' + bytes([1, 0]))  # visualiser off
        if 'late_codc' in self.habits and msg.code == 'RESP' and self._codec and self._codec[0] != '?':
            self.send_codc(*self._codec)

    # -- sending ------------------------------------------------------------
    def send_raw(self, data, chunk=None, delay=0.0):
        with self._cond:
            sock = self._client
        if sock is None:
            raise ConnectionError('no player connected')
        # The reading thread answers too: one message at a time.
        with self._send_lock:
            if not chunk:
                sock.sendall(data)
                return
            for i in range(0, len(data), chunk):
                sock.sendall(data[i:i + chunk])
                if delay:
                    time.sleep(delay)

    def send(self, payload):
        self.send_raw(struct.pack('>H', len(payload)) + payload)

    def send_strm(self, sub='s', autostart='1', format='p', size='1', rate='3', channels='2', endian='1',
                  threshold=1, fade_period=0, fade_type='0', flags=0, output_threshold=0, replay_gain=0,
                  interval=None, server_port=0, server_ip=0, request=b''):
        if isinstance(request, str):
            request = request.encode('latin-1')
        if interval is None:
            field = struct.pack('>I', replay_gain & 0xFFFFFFFF)
        elif isinstance(interval, (bytes, bytearray)):
            field = bytes(interval)
        else:
            field = struct.pack('>I', interval & 0xFFFFFFFF)
        head = (b'strm' + sub.encode() + autostart.encode() + format.encode() + size.encode() + rate.encode()
                + channels.encode() + endian.encode() + bytes([threshold & 0xFF, 0, fade_period & 0xFF])
                + fade_type.encode() + bytes([flags & 0xFF, output_threshold & 0xFF, 0]) + field
                + struct.pack('>H', server_port) + _ip_bytes(server_ip))
        assert len(head) == 28, len(head)
        if sub == 's':
            self._codec = (format, size, rate, channels, endian)
        self.send(head + request)

    def send_cont(self, metaint=0, loop=0):
        if 'short_cont' in self.habits and not metaint:
            self.send(b'cont' + bytes([loop]))
            return
        self.send(b'cont' + struct.pack('>IB', metaint, loop))

    def send_codc(self, format='p', size='1', rate='3', channels='2', endian='1'):
        self.send(b'codc' + (format + size + rate + channels + endian).encode())

    def send_aude(self, enable=1, dac=1):
        self.send(b'aude' + bytes([enable, dac]))

    def send_audg(self, left=0x10000, right=0x10000, adjust=1):
        self.send(b'audg' + bytes(8) + bytes([adjust, 0]) + struct.pack('>II', left, right))

    def send_setd(self, setting=0, name=None):
        body = b'setd' + bytes([setting])
        if name is not None:
            body += name.encode('utf-8') + b'\0'
        self.send(body)

    def send_serv(self, ip, syncgroup=None):
        body = b'serv' + _ip_bytes(ip)
        if syncgroup is not None:
            body += syncgroup.encode('latin-1')[:10].ljust(10, b'\0')
        self.send(body)


class PlexoHub:
    """Listens on one port for several players at once: each connection gets a
    PlexoServer of its own (without a listener), in the order they came."""

    def __init__(self, host=LOOPBACK, port=0, habits=()):
        self.habits = frozenset(habits)
        self.listener = _listen(host, port)
        self.port = self.listener.getsockname()[1]
        self._lock = threading.Lock()
        self._links = []
        self._taken = 0
        self._closed = False
        self._acceptor = threading.Thread(target=_accept_loop, args=(self, self._on_accept), daemon=True)
        self._acceptor.start()

    def _on_accept(self, sock):
        link = PlexoServer(habits=self.habits, sock=sock)
        with self._lock:
            self._links.append(link)

    def new_links(self):
        """The connections made since the last call."""
        with self._lock:
            links, self._taken = self._links[self._taken:], len(self._links)
        return links

    def close(self):
        self._closed = True
        _close_quietly(self.listener)
        self._acceptor.join(2)
        with self._lock:
            links = list(self._links)
        for link in links:
            link.close()


def _close_quietly(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def _range_of(head):
    """(first, last) of a request's "Range: bytes=" line, first None for a suffix of `last` bytes,
    last None for "to the end"; None without a usable line."""
    m = re.search(rb'(?im)^range:[ \t]*bytes=(\d*)-(\d*)[ \t]*\r?$', head)
    if not m or not (m.group(1) or m.group(2)):
        return None
    if not m.group(1):
        return None, int(m.group(2))
    return int(m.group(1)), int(m.group(2)) if m.group(2) else None


class HttpServer:
    """Loopback HTTP/1.0 file server in a thread. It answers byte ranges ("Range: bytes=a-b", "a-",
    "-n") with 206 unless `ignore_ranges` (then the whole file, 200); `stall_ranges` sends a range's
    head and first bytes, then nothing more; `reset_ranges` resets a range connection at once (RST);
    `send_length=False` leaves Content-Length out of
    whole-file answers. With `tls` (a server-side ssl.SSLContext) every connection runs TLS."""

    def __init__(self, files, icy_metaint=0, icy_titles=None, port=0, close_after_head=False,
                 head_bytes=None, status_line='HTTP/1.0 200 OK', extra_head='', chunk=1 << 20,
                 chunk_delay=0.0, close_after_body=True, content_type='application/octet-stream',
                 ignore_ranges=False, stall_ranges=False, send_length=True, host=LOOPBACK, tls=None,
                 schedule=None, reset_ranges=False):
        self.files = dict(files)
        self.icy_metaint = icy_metaint
        self.icy_titles = list(icy_titles or [])
        self.close_after_head = close_after_head
        self.head_bytes = head_bytes
        self.status_line = status_line
        self.extra_head = extra_head
        self.chunk = max(1, chunk)
        self.chunk_delay = chunk_delay
        self.close_after_body = close_after_body
        self.content_type = content_type
        self.ignore_ranges = ignore_ranges
        self.stall_ranges = stall_ranges
        self.reset_ranges = reset_ranges
        self.send_length = send_length
        self.tls = tls
        # schedule(body length) -> [(bytes, seconds to wait after them)]: the
        # pieces of the body, in place of `chunk` and `chunk_delay`.
        self.schedule = schedule
        self.requests = []
        self._lock = threading.Lock()
        self._closed = False
        self._socks = []
        self.listener = _listen(host, port)
        self.port = self.listener.getsockname()[1]
        self._thread = threading.Thread(target=_accept_loop, args=(self, self._on_accept), daemon=True)
        self._thread.start()

    def request(self, path, extra_headers=''):
        return ('GET %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n%s\r\n' % (path, self.port, extra_headers)).encode()

    def _on_accept(self, sock):
        with self._lock:
            self._socks.append(sock)
        threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _head(self, body_len):
        lines = self.status_line + '\r\n' + 'Content-Type: %s\r\n' % self.content_type
        if self.icy_metaint:
            lines += 'icy-metaint: %d\r\n' % self.icy_metaint
        elif self.send_length:
            lines += 'Content-Length: %d\r\n' % body_len
        lines += self.extra_head
        head = lines.encode('latin-1')
        if self.head_bytes is not None:
            pad = self.head_bytes - len(head) - len(b'X-Pad: \r\n\r\n')
            if pad < 0:
                raise ValueError('head_bytes too small')
            head += b'X-Pad: ' + b'a' * pad + b'\r\n'
        return head + b'\r\n'

    def _meta_block(self, index):
        if index >= len(self.icy_titles):
            return b'\0'
        text = ("StreamTitle='%s';" % self.icy_titles[index]).encode('utf-8')
        blocks = (len(text) + 15) // 16
        return bytes([blocks]) + text.ljust(blocks * 16, b'\0')

    def _body_with_meta(self, body):
        out = bytearray()
        n = 0
        for off in range(0, len(body), self.icy_metaint):
            out += body[off:off + self.icy_metaint]
            if off + self.icy_metaint <= len(body):
                out += self._meta_block(n)
                n += 1
        return bytes(out)

    def _serve(self, sock):
        try:
            sock.settimeout(10)
            if self.tls is not None:
                sock = self.tls.wrap_socket(sock, server_side=True)
            data = b''
            while b'\r\n\r\n' not in data and len(data) < 65536:
                part = sock.recv(4096)
                if not part:
                    return
                data += part
            head = data.split(b'\r\n\r\n', 1)[0] + b'\r\n\r\n'
            with self._lock:
                self.requests.append(head)
            words = head.split(b' ', 2)
            path = words[1].decode('latin-1') if len(words) > 1 else ''
            if path not in self.files:
                sock.sendall(b'HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n')
                return
            body = self.files[path]
            wanted = _range_of(head)
            if wanted is not None and not self.ignore_ranges:
                self._serve_range(sock, body, wanted)
                return
            sock.sendall(self._head(len(body)))
            if self.close_after_head:
                return
            if self.icy_metaint:
                body = self._body_with_meta(body)
            if self.schedule:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                pieces = self.schedule(len(body))
            else:
                pieces = [(self.chunk, self.chunk_delay)] * (-(-len(body) // self.chunk))
            off = 0
            for size, pause in pieces:
                if self._closed:
                    return
                sock.sendall(body[off:off + size])
                off += size
                if pause:
                    time.sleep(pause)
            if not self.close_after_body:
                sock.settimeout(0.5)
                while not self._closed:
                    try:
                        if not sock.recv(4096):
                            break
                    except socket.timeout:
                        continue
        except OSError:
            pass
        finally:
            _close_quietly(sock)

    def _serve_range(self, sock, body, wanted):
        if self.reset_ranges:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            sock.close()  # no shutdown first: that would be an ordinary close
            return
        first, last = wanted
        if first is None:  # the last `last` bytes
            first, last = max(0, len(body) - last), len(body) - 1
        last = min(len(body) - 1 if last is None else last, len(body) - 1)
        if first > last:
            sock.sendall(b'HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\n'
                         b'Content-Length: 0\r\n\r\n' % len(body))
            return
        part = body[first:last + 1]
        sock.sendall(b'HTTP/1.0 206 Partial Content\r\nContent-Type: %s\r\nContent-Range: bytes %d-%d/%d\r\n'
                     b'Content-Length: %d\r\n\r\n' % (self.content_type.encode(), first, last, len(body), len(part)))
        if self.stall_ranges:
            sock.sendall(part[:100])
            deadline = time.monotonic() + 60
            sock.settimeout(0.5)
            while not self._closed and time.monotonic() < deadline:
                try:
                    if not sock.recv(4096):
                        break
                except socket.timeout:
                    continue
            return
        sock.sendall(part)

    def range_requests(self):
        with self._lock:
            return [r for r in self.requests if _range_of(r) is not None]

    def close(self):
        self._closed = True
        _close_quietly(self.listener)
        with self._lock:
            socks, self._socks = self._socks, []
        for s in socks:
            _close_quietly(s)
        self._thread.join(2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def stop_signal():
    """The signal that asks the player to stop: SIGTERM, or SIGINT for the
    Windows build under Wine, which kills a process on SIGTERM outright but
    turns SIGINT into a Ctrl-C console event."""
    return getattr(signal, os.environ.get('QUORVEL_STOP_SIGNAL', 'SIGTERM'))


class Player:
    """The player binary connected to a loopback server."""

    def __init__(self, server_port, args=(), stdout_path=None, stderr_path=None, env=None):
        binary = os.environ.get('QUORVEL_BIN')
        if not binary:
            raise RuntimeError('QUORVEL_BIN is not set')
        self._tmp = tempfile.mkdtemp(prefix='quorvel-player-')
        atexit.register(shutil.rmtree, self._tmp, True)
        if stdout_path == 'pipe':
            out = subprocess.PIPE
            self.stdout_path = None
        else:
            # An idle player writes silence as fast as its output takes it: a
            # file would fill the disk, so by default the audio is dropped.
            self.stdout_path = stdout_path or os.devnull
            out = open(self.stdout_path, 'wb')
        self.stderr_path = stderr_path or os.path.join(self._tmp, 'stderr')
        err = open(self.stderr_path, 'wb')
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        args = list(args)
        if '-o' not in args and '-l' not in args:
            # No sound card is assumed: tests name a device when they want one.
            args = ['-o', '-'] + args
        self.args = [binary, '-s', '%s:%d' % (LOOPBACK, server_port)] + args
        try:
            self.proc = subprocess.Popen(self.args, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=full_env)
        finally:
            if out is not subprocess.PIPE:
                out.close()
            err.close()

    def log(self):
        try:
            with open(self.stderr_path, 'rb') as f:
                return f.read().decode('utf-8', 'replace')
        except OSError:
            return ''

    def wait_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            if self.proc.poll() is not None:
                return text in self.log()
            time.sleep(0.05)
        return False

    def end(self, timeout=5):
        """Ends the process (SIGTERM, then SIGKILL after `timeout`) and returns its exit code; a
        stdout pipe stays open, for a reader thread to take the rest and finish on end of file."""
        if self.proc.poll() is None:
            self.proc.send_signal(stop_signal())
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        return self.proc.returncode

    def stop(self, timeout=5):
        """end(), then closes a stdout pipe. Join the pipe's reader thread before: a descriptor
        closed under it can be reused by the next file or socket opened, which it would then read."""
        code = self.end(timeout)
        if self.proc.stdout:
            self.proc.stdout.close()
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# -- command line --------------------------------------------------------------

PCM_RATE_CODES = {11025: '0', 22050: '1', 32000: '2', 44100: '3', 48000: '4', 8000: '5', 12000: '6',
                  16000: '7', 24000: '8', 96000: '9', 88200: ':', 176400: ';', 192000: '<', 352800: '=',
                  384000: '>', 705600: '?', 768000: '@'}


def describe(m):
    if m.code == 'HELO':
        h = parse_helo(m.payload)
        return ('HELO device=%d rev=%d mac=%s reconnect=0x%04x stream_bytes=%d\n     caps=%s'
                % (h['device_id'], h['revision'], ':'.join('%02x' % b for b in h['mac']), h['reconnect'],
                   h['stream_bytes'], h['caps']))
    if m.code == 'STAT' and m.event:
        f = m.fields
        return ('STAT %s stream %d/%d received %d output %d/%d elapsed %d ms'
                % (m.event, f['stream_fill'], f['stream_capacity'], f['bytes_received'], f['output_fill'],
                   f['output_capacity'], f['elapsed_ms']))
    if m.code in ('RESP', 'META'):
        return '%s %r' % (m.code, m.payload.decode('latin-1'))
    return '%s %r' % (m.code, m.payload)


def wav_stream(path):
    """The format characters of a WAV for strm s and its raw sample data."""
    with wave.open(path, 'rb') as w:
        width, rate, chans = w.getsampwidth(), w.getframerate(), w.getnchannels()
        data = w.readframes(w.getnframes())
    if rate not in PCM_RATE_CODES:
        raise ValueError('%s: rate %d cannot be sent' % (path, rate))
    return {'size': chr(ord('/') + width), 'rate': PCM_RATE_CODES[rate], 'channels': str(chans),
            'endian': '1'}, data


def play(server, files, timeout):
    streams = []
    http_files = {}
    for i, path in enumerate(files):
        fmt, data = wav_stream(path)
        name = '/%d/%s' % (i, os.path.basename(path))
        http_files[name] = data
        streams.append((name, fmt))
    http = HttpServer(http_files)
    deadline = time.monotonic() + timeout
    try:
        if not server.accept(timeout):
            print('no player connected', flush=True)
            return 1
        print(describe(server.wait_message(code='HELO', timeout=timeout)), flush=True)
        # As a server does on connecting: the player starts at volume 0.
        server.send_audg(0x10000, 0x10000, 1)
        for n, (name, fmt) in enumerate(streams):
            server.send_strm('s', autostart='1', format='p', server_port=http.port, server_ip=LOOPBACK,
                             request=http.request(name), **fmt)
            # Events after STMc belong to this track; the last one must also
            # be heard to its end.
            wants = ['STMc', 'STMd'] if n + 1 < len(streams) else ['STMc', 'STMs', 'STMu']
            while wants:
                left = deadline - time.monotonic()
                if left <= 0:
                    print('timed out', flush=True)
                    return 1
                try:
                    m = server.wait_message(timeout=left)
                except TimeoutError:
                    continue
                print(describe(m), flush=True)
                if m.event == wants[0]:
                    wants.pop(0)
        return 0
    finally:
        http.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description='Scripted plexo server on 127.0.0.1')
    ap.add_argument('--port', type=int, default=0, help='port to listen on (0: a free one)')
    ap.add_argument('--play', nargs='+', metavar='WAV', help='play these WAV files as a gapless playlist')
    ap.add_argument('--timeout', type=float, default=60, help='give up after this many seconds')
    opts = ap.parse_args(argv)
    server = PlexoServer(port=opts.port)
    print('listening on %s:%d' % (LOOPBACK, server.port), flush=True)
    try:
        if opts.play:
            return play(server, opts.play, opts.timeout)
        deadline = time.monotonic() + opts.timeout
        while time.monotonic() < deadline:
            try:
                m = server.wait_message(timeout=min(1.0, max(0.01, deadline - time.monotonic())))
            except TimeoutError:
                continue
            print(describe(m), flush=True)
        return 0
    except KeyboardInterrupt:
        return 0
    finally:
        server.close()


if __name__ == '__main__':
    sys.exit(main())
