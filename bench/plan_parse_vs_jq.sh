#!/usr/bin/env bash
# Times the agent's plan parser against `jq -c .` on the same generated 10,000-rule plan
# document and prints both figures. Each tool runs as a whole process, RUNS times, in the
# same loop; the parser's in-process figure follows.
#
#   bench/plan_parse_vs_jq.sh [BUILD_DIR]    (default: builds the release preset)
set -euo pipefail

cd "$(dirname "$0")/.."
runs=${RUNS:-20}
build_dir=${1:-}
if [ -z "$build_dir" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target plan_parse_timer >/dev/null
  build_dir=build/release
fi
timer="$build_dir/bench/plan_parse_timer"
command -v jq >/dev/null || { echo "jq is missing: run scripts/setup" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
document="$work/plan.json"
"$timer" write "$document"

# Mean wall time of RUNS runs of a command, in milliseconds.
mean_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do
    "$@" >/dev/null
  done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%.3f", ns / n / 1e6 }'
}

jq_ms=$(mean_ms jq -c . "$document")
parser_ms=$(mean_ms "$timer" parse "$document" 1)

echo "plan document: $(stat -c %s "$document") bytes, 10000 rules; mean of $runs runs"
echo "jq -c .                  : $jq_ms ms per run (process: read, parse, print)"
echo "EnforcementPlan::parse   : $parser_ms ms per run (process: read, parse)"
"$timer" parse "$document" "$runs"
