#!/usr/bin/env bash
# Builds the agent and reports the real daemon's first sync and its idle resident memory,
# inside the private sandbox against the local family server.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target brindlecove-agent >/dev/null
PYTHONPATH="$PWD/tests/support" tests/support/sandbox \
  --install build/release/src/agent/brindlecove-agent --expose "$PWD" \
  -- /usr/bin/python3 bench/daemon_memory.py
