#!/usr/bin/env bash
# The capture benchmark: what a user sees when sysaudio runs beside pw-record. A benchmark, not a
# test: it exits 0 whatever the figures, and non-zero when it could not run or when sysaudio's
# capture did not hold the played tone whole.
#
# Usage: bench/capture_benchmark.sh [--rates LIST] [--quanta LIST] [--latency LIST]
#                                    [--repeat N] [--seconds S] [--sysaudio PATH]
#                                    [--baseline PATH] [--keep]
#   --rates LIST     capture rates of the cpu runs (default 16000,44100,48000)
#   --quanta LIST    quanta of the cpu runs: default (the server's choice) or a frame count that
#                    clock.force-quantum forces (default default,256,2048); none: no cpu runs
#   --latency LIST   forced quanta of the click latency runs, at 16000 Hz (default
#                    256,1024,2048); none: no latency runs
#   --repeat N       cpu runs of each rate and quantum, each in a fresh session (default 5)
#   --seconds S      the measured window, after 2 s of warm-up (default 30)
#   --sysaudio PATH  the build to measure (default: build-release/sysaudio, built here)
#   --baseline PATH  another build measured in the same sessions, beside it, for before/after
#   --keep           keep the work directory (captures, logs, pw-profiler's log)
#
# The cpu run: pw-play plays a 1 kHz stereo tone at 0.3 to the session's null sink while
# `sysaudio RATE > fifo` and `pw-record --rate RATE --channels 1 --format f32
# -P '{ stream.capture.sink=true }' - > fifo` capture it, each fifo drained by cat; CPU of
# every thread over the window, peak RSS, and the real-time thread's CPU per graph cycle.
# The latency run: bench/click_player.c plays clicks; sysaudio's reader stamps their arrival.
# Each run writes a JSON file to bench/results/capture-<UTC time>/; a table ends the series.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly ROOT
rates=16000,44100,48000
quanta=default,256,2048
latency=256,1024,2048
repeat=5
seconds=30
sysaudio=""
baseline=""
keep=0

usage() { sed -n '6,18s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
fail() {
  echo "capture_benchmark.sh: $*" >&2
  exit 2
}

while (($# > 0)); do
  case $1 in
    --rates | --quanta | --latency | --repeat | --seconds | --sysaudio | --baseline)
      (($# > 1)) || fail "$1 needs a value"
      declare "${1#--}=$2"
      shift 2
      ;;
    --keep) keep=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; fail "unknown argument: $1" ;;
  esac
done
[[ $rates =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || fail "--rates: a comma-separated list of rates"
[[ $quanta =~ ^(none|(default|[1-9][0-9]*)(,(default|[1-9][0-9]*))*)$ ]] \
  || fail "--quanta: none, or a comma-separated list of default and frame counts"
[[ $latency =~ ^(none|[1-9][0-9]*(,[1-9][0-9]*)*)$ ]] \
  || fail "--latency: none, or a comma-separated list of frame counts"
[[ $repeat =~ ^[1-9][0-9]*$ ]] || fail "--repeat: a positive count"
[[ $seconds =~ ^[1-9][0-9]*$ ]] || fail "--seconds: a positive whole number"
for tool in cmake cc pkg-config python3 sox pw-play pw-record pw-profiler pw-metadata; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/install-deps.sh test)"
done

if [[ -z $sysaudio ]]; then
  cmake -S "$ROOT" -B "$ROOT/build-release" -DCMAKE_BUILD_TYPE=Release \
    -DSYSAUDIO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$ROOT/build-release" -j2 --target sysaudio >/dev/null
  sysaudio=$ROOT/build-release/sysaudio
fi
sysaudio=$(realpath "$sysaudio")
[[ -x $sysaudio ]] || fail "$sysaudio is not executable"
if [[ -n $baseline ]]; then
  baseline=$(realpath "$baseline")
  [[ -x $baseline ]] || fail "$baseline is not executable"
fi
player=$ROOT/build-capture-bench/click_player
if [[ $latency != none && (! -x $player || $ROOT/bench/click_player.c -nt $player) ]]; then
  mkdir -p "$(dirname "$player")"
  # shellcheck disable=SC2046 # pkg-config's flags are separate words.
  cc -std=gnu11 -O2 -Wall -Wextra -Werror -o "$player" "$ROOT/bench/click_player.c" \
    $(pkg-config --cflags --libs libpipewire-0.3) -lm
fi

results=$ROOT/bench/results/capture-$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$results"
work=$(mktemp -d /tmp/sysaudio-bench.XXXXXX)
session=""
status=0
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  [[ -z $session ]] || "$ROOT/scripts/audio-session.sh" stop "$session" || true
  if ((keep)); then echo "work directory kept: $work" >&2; else rm -rf -- "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The user's material: 10 s longer than warm-up and window, so it plays throughout.
sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth $((seconds + 10)) sine 1000 vol 0.3

# run MODE RATE QUANTUM ROUND: one run of capture_benchmark.py in a fresh session.
run() {
  local mode=$1 rate=$2 quantum=$3 round=$4
  local name=$mode-$rate-$quantum-$round
  echo "$name: $(date -u +%H:%M:%S), load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  session=$work/session-$name
  mkdir -p "$work/$name"
  "$ROOT/scripts/audio-session.sh" start "$session"
  (
    # shellcheck disable=SC1091 # written by audio-session.sh start
    source "$session/env"
    if [[ $quantum != default ]]; then
      pw-metadata -n settings 0 clock.force-quantum "$quantum" >/dev/null
      [[ $(pw-metadata -n settings 0 clock.force-quantum) == \
        *"key:'clock.force-quantum' value:'$quantum'"* ]] \
        || { echo "the server did not take clock.force-quantum $quantum" >&2; exit 1; }
    fi
    exec python3 "$ROOT/bench/capture_benchmark.py" "$mode" --dir "$results" \
      --work "$work/$name" --rate "$rate" --quantum "$quantum" --round "$round" \
      --seconds "$seconds" --sysaudio "$sysaudio" ${baseline:+--baseline "$baseline"} \
      --tone "$work/tone.wav" --player "$player"
  ) || { status=1; echo "$name failed (--keep keeps its files in $work/$name)" >&2; }
  "$ROOT/scripts/audio-session.sh" stop "$session"
  session=""
}

if [[ $quanta != none ]]; then
  for rate in ${rates//,/ }; do
    for quantum in ${quanta//,/ }; do
      for ((round = 1; round <= repeat; round++)); do
        run cpu "$rate" "$quantum" "$round"
      done
    done
  done
fi
if [[ $latency != none ]]; then
  for quantum in ${latency//,/ }; do
    run latency 16000 "$quantum" 1
  done
fi
python3 "$ROOT/bench/capture_benchmark.py" report --dir "$results" | tee "$results/report.txt" \
  || status=1
echo "results: $results" >&2
exit "$status"
