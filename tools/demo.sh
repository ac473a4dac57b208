#!/usr/bin/env bash
# The first run of the player, on loopback only: builds it quietly, makes a
# short playlist of test tones, plays it through the bundled test server and
# keeps what the player wrote as a WAV file.
# Usage: tools/demo.sh [BUILD_DIR]   (default build/release, the release preset)
# QUORVEL_DEMO_BIN names a built player to use instead of building one, and
# QUORVEL_DEMO_OUT the directory for the WAV and the logs (build/demo).
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
BIN=${QUORVEL_DEMO_BIN:-$BUILD/quorvel}
OUT=${QUORVEL_DEMO_OUT:-build/demo}
mkdir -p "$OUT"
WORK=$(mktemp -d /tmp/quorvel-demo.XXXXXX)
PIDS=()

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "demo: $1" >&2
  [ -n "${2:-}" ] && [ -f "$2" ] && tail -n 20 "$2" >&2
  exit 1
}

if [ -z "${QUORVEL_DEMO_BIN:-}" ]; then
  printf 'building the player (details in %s) ... ' "$OUT/build.log"
  preset=$(basename "$BUILD")
  if ! { cmake --preset "$preset" && cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target quorvel; } \
      >"$OUT/build.log" 2>&1; then
    echo "failed"
    fail "the build failed; the end of its log:" "$OUT/build.log"
  fi
  echo "done: $BIN"
fi

# Three tones of two seconds: a WAV and a FLAC, played gaplessly.
sox -n -r 44100 -c 2 -b 16 "$WORK/tone-440.wav" synth 2 sine 440 gain -12 fade 0.05 2 0.05
sox -n -r 44100 -c 2 -b 16 "$WORK/tone-554.wav" synth 2 sine 554 gain -12 fade 0.05 2 0.05
sox -n -r 44100 -c 2 -b 16 "$WORK/chord.wav" synth 2 sine 440 sine 659 gain -15 fade 0.05 2 0.05
flac -s -f -o "$WORK/chord.flac" "$WORK/chord.wav"
rm "$WORK/chord.wav"
echo "playlist: tone-440.wav, tone-554.wav, chord.flac (made with sox and flac)"

# The test server on a free loopback port; its first line names the port.
mkfifo "$WORK/server.out"
python3 -u tools/quorvel-testserver --port 0 --timeout 60 --wait 15 \
  "$WORK/tone-440.wav" "$WORK/tone-554.wav" "$WORK/chord.flac" <&- >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
PIDS+=("$SERVER_PID")
exec 3<"$WORK/server.out"
PORT=
while read -r -t 10 line <&3; do
  case $line in "listening on 127.0.0.1:"*) PORT=${line##*:}; break ;; esac
done
[ -n "$PORT" ] || fail "the test server did not start"
echo "test server: listening on 127.0.0.1:$PORT"

# The player writes 16-bit samples to standard output (-o - -a 16); they are
# read at four times real time, as a sound card would take them but quicker.
mkfifo "$WORK/audio.fifo"
python3 -c '
import sys, time
src, out = open(sys.argv[1], "rb"), open(sys.argv[2], "wb")
start, total, rate = time.monotonic(), 0, 44100 * 4 * 4
while True:
    data = src.read(17640)
    if not data:
        break
    out.write(data)
    total += len(data)
    ahead = total / rate - (time.monotonic() - start)
    if ahead > 0:
        time.sleep(ahead)
' "$WORK/audio.fifo" "$WORK/audio.raw" &
READER_PID=$!
PIDS+=("$READER_PID")
echo "player: $BIN -s 127.0.0.1:$PORT -o - -a 16"
"$BIN" -s "127.0.0.1:$PORT" -o - -a 16 >"$WORK/audio.fifo" 2>"$OUT/player.log" &
PLAYER_PID=$!
PIDS+=("$PLAYER_PID")

# What the server hears from the player, in a few words.
ended=
while read -r line <&3; do
  case $line in
    "player "*" connected "*) echo "  connected: the player introduced itself to the server" ;;
    "track "*" started: "*|"track "*" cannot play"*) echo "  $line" ;;
    "end of the list") echo "  end of the list"; ended=1 ;;
    "timed out"|"no player connected") echo "  $line" ;;
  esac
done
exec 3<&-
status=0
wait "$SERVER_PID" || status=$?
kill "$PLAYER_PID" 2>/dev/null || true
wait "$PLAYER_PID" 2>/dev/null || true
wait "$READER_PID" 2>/dev/null || true
[ "$status" -eq 0 ] && [ -n "$ended" ] || fail "the playlist did not finish; the player's log:" "$OUT/player.log"

WAV=$OUT/quorvel-demo.wav
sox -q -t raw -r 44100 -e signed -b 16 -c 2 "$WORK/audio.raw" "$WAV"
seconds=$(soxi -D "$WAV")
printf 'wrote %s: %.1f s of 16-bit stereo at 44.1 kHz (the three tracks, with the silence the idle player wrote around them)\n' \
  "$WAV" "$seconds"
echo "next: play it (aplay $WAV); list your sound cards ($BIN -l) and play through one" \
  "(-o <device>); connect your music server ($BIN -s <server address>; see README.md)"
