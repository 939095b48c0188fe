#!/usr/bin/env bash
# Times SiteFilter::apply against a shell pipeline (sort -u and awk) that writes the same
# bytes, with 1,000, 10,000 and 100,000 blocked names, and prints both figures and their
# ratio. Both start from the same hosts file holding the administrator's lines and the block
# of the previous run, replace the block and rename a new file into place; both run as a
# whole process, RUNS times, in the same loop. The outputs are compared byte for byte.
#
#   bench/site_filter_vs_shell.sh [BUILD_DIR]    (default: builds the release preset)
set -euo pipefail

cd "$(dirname "$0")/.."
runs=${RUNS:-10}
build_dir=${1:-}
if [ -z "$build_dir" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target site_filter_timer >/dev/null
  build_dir=build/release
fi
timer="$build_dir/bench/site_filter_timer"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The same job as apply for clean input: drop every block, append one for the sorted,
# unique names, write a new file and rename it into place.
cat >"$work/pipeline.sh" <<'EOF'
hosts=$1 names=$2
begin='# >>> Brindlecove — managed block. Do not edit by hand. >>>'
end='# <<< Brindlecove — managed block. <<<'
{
  awk -v b="$begin" -v e="$end" '$0 == b { inside = 1; next } $0 == e { inside = 0; next } !inside' "$hosts"
  LC_ALL=C sort -u "$names" | awk -v b="$begin" -v e="$end" '
    { name[NR] = $0 }
    END {
      print b
      print "# " NR " site(s) this family chose to block."
      print "# Removed completely by `install.sh --uninstall`."
      for (i = 1; i <= NR; i++) { print "127.0.0.1\t" name[i]; print "::1\t" name[i] }
      print e
    }'
} >"$hosts.new" && mv "$hosts.new" "$hosts"
EOF

# Wall time of RUNS runs of each command, side by side, in milliseconds per run.
agent_ns=0
shell_ns=0
time_both() {
  local start
  agent_ns=0
  shell_ns=0
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$timer" apply "$work/hosts.agent" "$work/names" >/dev/null
    agent_ns=$((agent_ns + $(date +%s%N) - start))
    start=$(date +%s%N)
    sh "$work/pipeline.sh" "$work/hosts.shell" "$work/names"
    shell_ns=$((shell_ns + $(date +%s%N) - start))
  done
}

ms() { awk -v ns="$1" -v n="$runs" 'BEGIN { printf "%.2f", ns / n / 1e6 }'; }

echo "mean of $runs runs each, whole processes; apply also fsyncs the file and its folder, the pipeline does not"
printf "%8s  %12s  %12s  %12s  %14s\n" names "apply (ms)" "shell (ms)" "shell/apply" "in-process (ms)"
for count in 1000 10000 100000; do
  "$timer" names "$count" "$work/names"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n# the administrator'"'"'s own\n' >"$work/hosts.agent"
  cp "$work/hosts.agent" "$work/hosts.shell"
  # A first run of each puts a block in place, as the daemon finds it at every later plan.
  "$timer" apply "$work/hosts.agent" "$work/names" >/dev/null
  sh "$work/pipeline.sh" "$work/hosts.shell" "$work/names"
  time_both
  if ! cmp -s "$work/hosts.agent" "$work/hosts.shell"; then
    echo "the two hosts files differ for $count names" >&2
    exit 1
  fi
  in_process=$("$timer" apply "$work/hosts.agent" "$work/names" "$runs")
  printf "%8d  %12s  %12s  %12s  %14s\n" "$count" "$(ms "$agent_ns")" "$(ms "$shell_ns")" \
    "$(awk -v a="$agent_ns" -v s="$shell_ns" 'BEGIN { printf "%.2f", s / a }')" "$in_process"
done
