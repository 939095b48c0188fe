#!/usr/bin/env bash
# Times the browser picture host as a browser starts it, inside the private sandbox: from
# process start to the first "status" reply beside a bare process (cat) echoing the same
# frame and beside the same executable printing its usage, then replies per second for
# "status" and for a small picture over one pipe.
#
#   bench/browser_host.sh [BUILD_DIR]    (default: builds the release preset)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-}
if [ -z "$build_dir" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target brindlecove-agent bc-model-release >/dev/null
  build_dir=build/release
fi
build_dir=$(realpath "$build_dir")
PYTHONPATH="$PWD/tests/support" \
BRINDLECOVE_MODEL_RELEASE_TOOL="$build_dir/tests/unit/bc-model-release" \
  tests/support/sandbox --install "$build_dir/src/agent/brindlecove-agent" \
  --expose "$PWD" --expose "$build_dir" \
  -- /usr/bin/python3 bench/browser_host.py
