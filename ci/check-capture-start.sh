#!/usr/bin/env bash
# Starts a capture as a parent would and checks that sysaudio answers with one well-formed status
# line: "ready" while the capture runs on, or one "error: ..." line and exit status 1. Which of
# them comes depends on the machine: a CI runner may refuse screen and system audio recording,
# grant it and have no audio device, or capture; every one of those has run the whole path from
# the capture session to the platform's capture service. The script says which line came and,
# when given a file, writes sysaudio's standard error there as it was, for the record.
#
# Usage: ci/check-capture-start.sh path/to/sysaudio [seconds to wait, default 30] [status file]
set -euo pipefail

binary=$1
limit=${2:-30}
status_file=${3:-}

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
  fi
  if [ -n "$status_file" ]; then
    cp "$work/stderr" "$status_file" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "$1; standard error:" >&2
  cat "$work/stderr" >&2
  exit 1
}

: >"$work/stderr"
"$binary" 16000 >/dev/null 2>>"$work/stderr" &
pid=$!

# Until a whole line has come or the process has ended.
waited=0
while ! grep -q . "$work/stderr" || [ "$(tail -c 1 "$work/stderr" | od -An -c | tr -d ' ')" != '\n' ]; do
  if ! kill -0 "$pid" 2>/dev/null; then
    break
  fi
  if [ "$waited" -ge $((limit * 10)) ]; then
    fail "no status line after $limit s"
  fi
  sleep 0.1
  waited=$((waited + 1))
done

if [ "$(cat "$work/stderr")" = "ready" ]; then
  sleep 1
  if ! kill -0 "$pid" 2>/dev/null; then
    fail "sysaudio reported ready, then ended"
  fi
  if [ "$(wc -l <"$work/stderr" | tr -d ' ')" -ne 1 ]; then
    fail "sysaudio wrote more than its status line"
  fi
  echo "capture started: ready"
  exit 0
fi

status=0
wait "$pid" || status=$?
pid=""
lines=$(wc -l <"$work/stderr" | tr -d ' ')
line=$(head -n 1 "$work/stderr")
if [ "$lines" -ne 1 ] || [ "$(tail -c 1 "$work/stderr" | od -An -c | tr -d ' ')" != '\n' ]; then
  fail "sysaudio ended with status $status, but not with exactly one status line"
fi
if [[ $line != "error: "?* ]]; then
  fail "sysaudio ended with status $status and a line that is no status line"
fi
if [ "$status" -ne 1 ]; then
  fail "sysaudio wrote an error line but ended with status $status, not 1"
fi
echo "capture did not start, with one error line and status 1: $line"
