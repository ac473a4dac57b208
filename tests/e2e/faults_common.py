"""Shared pieces of the fault-injection tests: scripted loopback peers that
misbehave on purpose, and a record of each scenario's outcome for
scripts/reliability-report.
"""

import fcntl
import os
import socket
import subprocess
import threading
import time
import unittest

RESULTS_NAME = 'faults.tsv'


def results_path():
    """build/<preset>/reliability/faults.tsv next to the binary under test."""
    base = os.environ.get('QUORVEL_RELIABILITY_DIR')
    if not base:
        binary = os.environ.get('QUORVEL_BIN', '')
        if not binary:
            return None
        base = os.path.join(os.path.dirname(os.path.abspath(binary)), 'reliability')
    os.makedirs(base, exist_ok=True)
    return os.path.join(base, RESULTS_NAME)


def _record(name, outcome):
    """Writes the scenario's outcome and how many times it has run since the
    stage cleared the directory (a second run is reported as a failure)."""
    path = results_path()
    if not path:
        return
    # Test files run in parallel: one writer at a time, or a row is lost.
    with open(path + '.lock', 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _update(path, name, outcome)


def _update(path, name, outcome):
    rows = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.rstrip('\n').split('\t')
                if len(parts) >= 3:
                    runs = int(parts[3]) if len(parts) >= 4 and parts[3].isdigit() else 1
                    rows[parts[0]] = (parts[1], parts[2], runs)
    except OSError:
        pass
    runs = rows[name][2] + 1 if name in rows else 1
    rows[name] = (outcome, time.strftime('%Y-%m-%d %H:%M:%S'), runs)
    tmp = path + '.%d' % os.getpid()
    with open(tmp, 'w') as f:
        for key in sorted(rows):
            f.write('%s\t%s\t%s\t%d\n' % ((key,) + rows[key]))
    os.replace(tmp, path)


class FaultCase(unittest.TestCase):
    """A test case whose every scenario's pass or fail is written to faults.tsv."""

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        before = (len(result.failures), len(result.errors), len(result.skipped))
        super().run(result)
        after = (len(result.failures), len(result.errors), len(result.skipped))
        name = '%s.%s' % (type(self).__name__, self._testMethodName)
        if after[2] > before[2]:
            outcome = 'skip'
        elif after[0] > before[0] or after[1] > before[1]:
            outcome = 'fail'
        else:
            outcome = 'pass'
        _record(name, outcome)
        return result


class RawPeer:
    """Loopback listener that hands each accepted connection to `script(sock, n)`
    in its own thread (n counts connections from 0)."""

    def __init__(self, script, host='127.0.0.1', port=0):
        self.script = script
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.host = host
        self.port = self.listener.getsockname()[1]
        self.closed = threading.Event()
        self.accepted = []          # monotonic time of each accept
        self.requests = []          # first bytes read by read_request
        self._socks = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        n = 0
        while not self.closed.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with self._lock:
                self._socks.append(sock)
                self.accepted.append(time.monotonic())
            threading.Thread(target=self._serve, args=(sock, n), daemon=True).start()
            n += 1

    def _serve(self, sock, n):
        try:
            self.script(self, sock, n)
        except OSError:
            pass
        finally:
            close_quietly(sock)

    def read_request(self, sock, timeout=10):
        sock.settimeout(timeout)
        data = b''
        while b'\r\n\r\n' not in data and len(data) < 65536:
            part = sock.recv(4096)
            if not part:
                break
            data += part
        with self._lock:
            self.requests.append(data)
        return data

    def hold(self, sock, seconds):
        """Keeps the connection open, reading and dropping, until closed or `seconds` pass."""
        sock.settimeout(0.2)
        end = time.monotonic() + seconds
        while not self.closed.is_set() and time.monotonic() < end:
            try:
                if not sock.recv(4096):
                    return
            except socket.timeout:
                continue

    def connections(self):
        with self._lock:
            return len(self.accepted)

    def close(self):
        self.closed.set()
        close_quietly(self.listener)
        with self._lock:
            socks, self._socks = self._socks, []
        for s in socks:
            close_quietly(s)
        self._thread.join(2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class StuckListener:
    """A loopback listener whose accept queue is full, so a new connect hangs."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.filler = socket.create_connection(('127.0.0.1', self.port), timeout=2)

    def close(self):
        self.filler.close()
        self.sock.close()


def close_quietly(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def wait_until(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def dsco_reasons(server):
    with server._cond:
        return [m.payload[0] for m in server.messages if m.code == 'DSCO' and m.payload]


def has_stamp(server, stamp):
    with server._cond:
        return any(m.event == 'STMt' and m.fields.get('server_timestamp') == stamp for m in server.messages)


def probe_strm_t(server, count, gap, timeout, first=0):
    """Sends `count` strm t with distinct stamps `gap` seconds apart; returns the
    longest wait for an answer, or None if one never came within `timeout`.
    Looks at the message list directly, so the server's wait cursor stays put."""
    worst = 0.0
    for i in range(count):
        stamp = (0x51000000 + first + i).to_bytes(4, 'big')
        t0 = time.monotonic()
        server.send_strm('t', interval=stamp)
        if not wait_until(lambda: has_stamp(server, stamp), timeout, 0.01):
            return None
        worst = max(worst, time.monotonic() - t0)
        time.sleep(gap)
    return worst


def terminate(proc, sig=None):
    """SIGTERM (or `sig`); the seconds until exit and the exit status (None if it hung)."""
    from plexo_server import stop_signal
    t0 = time.monotonic()
    proc.send_signal(stop_signal() if sig is None else sig)
    try:
        code = proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)
        return time.monotonic() - t0, None
    return time.monotonic() - t0, code


def play_whole(case, s, path, frames):
    """The track at `path` of the session's HTTP server plays whole: `frames`
    are what its output must hold, audio only, left-justified."""
    from ctl_e2e import audio_runs
    with s.reader.lock:
        s.reader.data.clear()
        s.reader.discard = False
    s.start_track(path)
    s.wait_event('STMs', 10)
    s.wait_event('STMu', 15)
    out = s.finish()
    case.assertEqual([f for a, b in audio_runs(out) for f in out[a:b]], frames)
