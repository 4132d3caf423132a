#!/usr/bin/env bash
# The speech worker on whisper.cpp on a busy machine: the file job side by side with whisper-cli,
# and the latency of live segments.
#
# The same speech file (default 60 s, 16 kHz) goes through a whole file job (bin/file_job_bench,
# the worker as the program runs it) and through `whisper-cli -t 4` from the same whisper.cpp
# build with the file job's decoding settings (greedy, best-of 1, one word per segment), OpenMP
# waiting as whisper-cli's users have it (spinning). The two alternate, RUNS times each, first on
# an otherwise idle machine, then with one and with four cores kept busy by `yes > /dev/null`.
# At each level the live path runs once too (bench/whisper_live_latency.py: spoken sentences
# through the headless back end on a private PulseAudio server; the delay from the chunk that
# ends a segment to the segment's "stt:text").
# Goals: idle file job <= 1.05x whisper-cli -t 4; with one and with four busy cores the file job
# <= 1.3x its own idle time; live latency with four busy cores <= 1.5x its idle latency.
# Every run is printed with the load average when it ended; the table shows medians. Each file
# run is cut off after LIMIT seconds (">LIMIT").
#
# Usage: bench/whisper_busy_cores.sh [BUILD_DIR] [SECONDS] [LIMIT] [RUNS] [SEGMENTS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-60}
limit=${3:-300}
runs=${4:-3}
segments=${5:-6}
prefix=${MURMURLINE_DEPS_PREFIX:-$HOME/.cache/murmurline-deps/prefix}
cli=$prefix/whisper/bin/whisper-cli
bench=$build/bin/file_job_bench
headless=$build/bin/murmurline-headless
for tool in "$cli" "$bench" "$headless"; do
  [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/mmbench-busy-XXXXXX)
hogs=()
stop_hogs() {
  for p in "${hogs[@]}"; do kill "$p" 2>/dev/null || true; done
  hogs=()
}
trap 'stop_hogs; rm -rf "$work"' EXIT

/usr/bin/python3 "$root/tests/tools/gen_whisper_model.py" --shape tiny "$work/ggml-tiny.bin" >/dev/null
words="the quarterly review covered shipping delays a new warehouse in the north and a plan to hire
four more people for the support desk before summer questions followed about the budget the
timeline and who owns the migration of the old customer records"
text=""
for _ in 1 2 3 4 5 6 7 8; do text="$text $words"; done
espeak-ng -w "$work/raw.wav" "$text"
sox "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/speech.wav" trim 0 "$seconds" 2>/dev/null

load() { cut -d' ' -f1-3 /proc/loadavg; }
timed() {  # runs a command; prints its wall seconds, or ">limit" when cut off or failed
  if /usr/bin/time -f "%e" -o "$work/time" timeout "$limit" "$@" >/dev/null 2>&1; then
    tail -n 1 "$work/time"
  else
    echo ">$limit"
  fi
}
# The median of the runs; a run cut off counts as LIMIT, and a median that reaches it is ">LIMIT".
median() {
  printf '%s\n' "${@#>}" | sort -g | awk -v limit="$limit" '{v[NR]=$1}
    END {m = (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; if (m >= limit) print ">" limit; else print m}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^>/ || b ~ /^>/ || b == 0) print "-"; else printf "%.2f", a / b }'; }

# Neither side inherits a wait policy from the caller's environment.
worker=(env -u OMP_WAIT_POLICY MM_BENCH_MODEL="$work/ggml-tiny.bin" MM_BENCH_AUDIO="$work/speech.wav"
        "$bench" --benchmark_filter=WhisperFileJob)
cli4=(env -u OMP_WAIT_POLICY "$cli" -m "$work/ggml-tiny.bin" -f "$work/speech.wav" -t 4 -bs 1 -bo 1
      -ml 1 -sow -ng -nfa -l en)
live=(env -u OMP_WAIT_POLICY /usr/bin/python3 "$root/bench/whisper_live_latency.py" "$build"
      "$work/ggml-tiny.bin" --segments "$segments" --json)

echo "audio: $(soxi -D "$work/speech.wav") s; processors online: $(getconf _NPROCESSORS_ONLN); runs: $runs; live segments: $segments"
echo "start: $(uptime)"
declare -A file_med cli_med live_med load_end
for busy in 0 1 4; do
  for ((i = 0; i < busy; i++)); do
    yes >/dev/null &
    hogs+=($!)
  done
  sleep 1
  fs=() cs=()
  for ((r = 1; r <= runs; r++)); do
    f=$(timed "${worker[@]}")
    c=$(timed "${cli4[@]}")
    fs+=("$f") cs+=("$c")
    echo "busy $busy run $r: file job $f s, whisper-cli -t 4 $c s (load $(load))"
  done
  if l=$("${live[@]}" 2>"$work/live.err"); then
    lm=$(/usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print("%.0f" % d["median_ms"])' "$l")
    echo "busy $busy live: $l (load $(load))"
  else
    lm="-"
    echo "busy $busy live: failed: $(tail -n 3 "$work/live.err")"
  fi
  stop_hogs
  file_med[$busy]=$(median "${fs[@]}")
  cli_med[$busy]=$(median "${cs[@]}")
  live_med[$busy]=$lm
  load_end[$busy]=$(load)
done
echo "end: $(uptime)"
echo
printf "%-11s %11s %16s %9s %15s %9s %15s  %s\n" "busy cores" "file job s" "whisper-cli -t4" "file/cli" "file/idle file" "live ms" "live/idle live" "load after"
for busy in 0 1 4; do
  printf "%-11s %11s %16s %9s %15s %9s %15s  %s\n" "$busy" "${file_med[$busy]}" "${cli_med[$busy]}" \
    "$(ratio "${file_med[$busy]}" "${cli_med[$busy]}")" "$(ratio "${file_med[$busy]}" "${file_med[0]}")" \
    "${live_med[$busy]}" "$(ratio "${live_med[$busy]}" "${live_med[0]}")" "${load_end[$busy]}"
done
echo "goals: idle file/cli <= 1.05; file/idle file <= 1.3 at 1 and 4 busy cores; live/idle live <= 1.5 at 4"
