#!/usr/bin/env bash
# Shows the player against the bundled server, on loopback only:
#   1. the player connects and the server prints the hello it received;
#   2. the server plays two generated WAV tracks as a gapless playlist, the
#      player writes the samples to a file, and the server prints the reports.
# Usage: tools/demo.sh path/to/quorvel
set -euo pipefail

BIN=${1:?usage: demo.sh path/to/quorvel}
TOOLS=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/quorvel-demo.XXXXXX)
PIDS=()

cleanup() {
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Starts the server with the given arguments; sets PORT from its first line.
start_server() {
  local log=$1; shift
  python3 -u "$TOOLS/plexo_server.py" "$@" >"$log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  PORT=""
  for _ in $(seq 50); do
    PORT=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
    [ -n "$PORT" ] && return 0
    sleep 0.1
  done
  echo "demo: the server did not start" >&2
  cat "$log" >&2
  exit 1
}

wait_for() {  # file, text, tenths of a second
  for _ in $(seq "$3"); do
    grep -q "$2" "$1" && return 0
    sleep 0.1
  done
  return 1
}

echo "== 1. hello"
start_server "$WORK/server1.log" --timeout 10
"$BIN" -s "127.0.0.1:$PORT" -o - -d plexo=info >/dev/null 2>"$WORK/player1.log" &
PLAYER_PID=$!
PIDS+=("$PLAYER_PID")
if ! wait_for "$WORK/server1.log" '^HELO' 100; then
  echo "demo: no hello received" >&2
  cat "$WORK/player1.log" >&2
  exit 1
fi
sleep 0.2
echo "-- the server received:"
cat "$WORK/server1.log"
echo "-- the player logged:"
cat "$WORK/player1.log"
kill "$PLAYER_PID" "$SERVER_PID" 2>/dev/null || true
wait "$PLAYER_PID" "$SERVER_PID" 2>/dev/null || true

echo
echo "== 2. a two-track playlist"
sox -n -r 44100 -c 2 -b 16 "$WORK/a.wav" synth 1.5 sine 440 gain -6
sox -n -r 44100 -c 2 -b 16 "$WORK/b.wav" synth 1.5 sine 660 gain -6
start_server "$WORK/server2.log" --timeout 30 --play "$WORK/a.wav" "$WORK/b.wav"
# Standard output has no clock of its own: read it at the pace of 44.1 kHz
# 32-bit stereo, as a sound card would, so the tracks take their real time.
mkfifo "$WORK/out.fifo"
python3 -c '
import sys, time
src, out = open(sys.argv[1], "rb"), open(sys.argv[2], "wb")
start, total = time.monotonic(), 0
while True:
    data = src.read(35280)
    if not data:
        break
    out.write(data)
    total += len(data)
    ahead = total / 352800 - (time.monotonic() - start)
    if ahead > 0:
        time.sleep(ahead)
' "$WORK/out.fifo" "$WORK/out.raw" &
PIDS+=("$!")
"$BIN" -s "127.0.0.1:$PORT" -o - -d plexo=info >"$WORK/out.fifo" 2>"$WORK/player2.log" &
PLAYER_PID=$!
PIDS+=("$PLAYER_PID")
status=0
wait "$SERVER_PID" || status=$?
kill "$PLAYER_PID" 2>/dev/null || true
wait "$PLAYER_PID" 2>/dev/null || true
echo "-- the server received:"
cat "$WORK/server2.log"
echo "-- the player wrote $(stat -c %s "$WORK/out.raw") bytes of samples to standard output"
if [ "$status" -ne 0 ]; then
  echo "demo: the playlist did not finish (server exit $status); the player logged:" >&2
  tail -20 "$WORK/player2.log" >&2
  exit 1
fi
