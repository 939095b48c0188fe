#!/usr/bin/env bash
# Instructions per idle tick of the per-user agent: callgrind counts what SessionAgent::tick
# executes while a window that the plan allows is in front on a private X server.
#
#   bench/session_tick_callgrind.sh [BUILD_DIR]    (default: builds the release preset)
set -euo pipefail

cd "$(dirname "$0")/.."
ticks=${TICKS:-200}
build_dir=${1:-}
if [ -z "$build_dir" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target session_tick_timer bc-x-test-client >/dev/null
  build_dir=build/release
fi
command -v valgrind >/dev/null || { echo "valgrind is missing: run scripts/setup" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is missing: run scripts/setup" >&2; exit 1; }

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 320x240x24 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
"$build_dir/tests/unit/bc-x-test-client" --gtk-id org.example.Editor --front >/dev/null &
pids+=($!)
sleep 0.5

valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
  --toggle-collect='brindlecove::SessionAgent::tick*' \
  "$build_dir/bench/session_tick_timer" "$ticks" 2>"$work/valgrind.log"
total=$(callgrind_annotate "$work/callgrind.out" 2>/dev/null |
  awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }')
echo "session tick: $((total / ticks)) instructions per idle tick ($ticks ticks, callgrind)"
