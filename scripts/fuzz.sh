#!/usr/bin/env bash
# Fuzzing campaign over every target of fuzz/ (libFuzzer, clang, address and
# undefined-behaviour sanitizers).
#
#   scripts/fuzz.sh [HOURS]          campaign of HOURS (default 1) in total
#   scripts/fuzz.sh --quick SECONDS  short bounded run of every target, SECONDS
#                                    (default 180) in total
#   scripts/fuzz.sh --build          only configure and build the targets
#
# Targets run side by side, JOBS at a time (default 2), each for an equal
# share of the time. Prints per target the executions, the coverage and the
# crashes; build/fuzz/summary.tsv holds the same figures. The working corpus
# grows in build/fuzz/corpus/<target>, findings land in
# build/fuzz/artifacts/<target>. Exit status 1 when anything was found.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
build_only=0
if [ "${1:-}" = "--build" ]; then
  build_only=1
elif [ "${1:-}" = "--quick" ]; then
  quick=1
  total=${2:-180}
  case $total in ''|*[!0-9]*) echo "usage: $0 --quick SECONDS" >&2; exit 2 ;; esac
else
  hours=${1:-1}
  case $hours in ''|*[!0-9.]*) echo "usage: $0 [HOURS] | --quick SECONDS" >&2; exit 2 ;; esac
  total=$(awk -v h="$hours" 'BEGIN { printf "%d", h * 3600 }')
fi
jobs=${JOBS:-2}
build=$root/build/fuzz

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_FUZZ=ON >/dev/null || exit 2
cmake --build "$build" -j "$(nproc)" >/dev/null || { echo "fuzz build failed" >&2; exit 2; }
[ "$build_only" = 0 ] || exit 0

mapfile -t targets < "$build/fuzz/targets.txt"
count=${#targets[@]}
[ "$count" -gt 0 ] || { echo "no fuzz targets" >&2; exit 2; }
rounds=$(( (count + jobs - 1) / jobs ))
per=$(( total / rounds ))
[ "$per" -ge 5 ] || per=5

dict_for() {
  case $1 in
    control_fuzz|messages_fuzz) echo control ;;
    http_head_fuzz|icy_meta_fuzz|http_body_fuzz) echo http ;;
    wav_aiff_header_fuzz|codec_pcm_fuzz) echo wav_aiff ;;
    mp4_box_fuzz|codec_aac_fuzz|codec_alac_fuzz) echo mp4 ;;
    dsd_header_fuzz|codec_dsd_fuzz) echo dsd ;;
    mpeg_tags_fuzz|codec_mad_fuzz|codec_mpg_fuzz) echo mpeg ;;
    asf_chunk_fuzz|codec_wma_fuzz) echo asf ;;
  esac
}
max_len_for() {
  case $1 in
    codec_*) echo 65536 ;;
    control_fuzz|http_head_fuzz|icy_meta_fuzz) echo 16384 ;;
    messages_fuzz) echo 4100 ;;
    *) echo 8192 ;;
  esac
}

# Inputs as long as max_len from the first run, not grown to it over a long
# campaign: the head reader's limit (4096 bytes) sits far past what a short
# run would reach.
len_control_for() {
  case $1 in
    control_fuzz|http_head_fuzz) echo 0 ;;
    *) echo 100 ;;
  esac
}

run_target() {
  local t=$1 log=$build/logs/$1.log
  local corpus=$build/corpus/$t artifacts=$build/artifacts/$t/
  mkdir -p "$corpus" "$artifacts"
  local args=(-max_total_time="$per" -timeout=30 -rss_limit_mb=2560 -max_len="$(max_len_for "$t")"
              -len_control="$(len_control_for "$t")"
              -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts")
  local d; d=$(dict_for "$t")
  [ -n "$d" ] && [ -f "$root/fuzz/dict/$d.dict" ] && args+=(-dict="$root/fuzz/dict/$d.dict")
  # The hard limit only guards against a wedged process.
  timeout -k 10 $(( per + 120 )) "$build/fuzz/$t" "${args[@]}" "$corpus" "$build/fuzz/seeds/$t" >"$log" 2>&1
  echo $? >"$build/logs/$t.rc"
}

rm -rf "$build/logs"
mkdir -p "$build/logs"
touch "$build/logs/start"
echo "fuzzing ${count} targets, ${per} s each, ${jobs} at a time"
running=0
for t in "${targets[@]}"; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

summary=$build/summary.tsv
printf 'target\tseconds\texecutions\tcoverage\tfeatures\tcorpus\tcrashes\tstatus\n' >"$summary"
found=0
printf '%-22s %12s %9s %9s %7s  %s\n' target executions coverage features crashes status
for t in "${targets[@]}"; do
  log=$build/logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  line=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: [0-9]+' | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$line")
  crashes=$(find "$build/artifacts/$t" -maxdepth 1 -type f -newer "$build/logs/start" \( -name 'crash-*' \
            -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  rc=$(cat "$build/logs/$t.rc" 2>/dev/null || echo 2)
  status=ok
  if [ "$rc" != 0 ] || [ "$crashes" != 0 ]; then status="found (exit $rc, see $log)"; found=1; fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "$per" "${execs:-0}" "${cov:-0}" "${ft:-0}" "${corp:-0}" \
    "$crashes" "$status" >>"$summary"
  printf '%-22s %12s %9s %9s %7s  %s\n' "$t" "${execs:-0}" "${cov:-0}" "${ft:-0}" "$crashes" "$status"
done
echo "summary: $summary"
exit $found
