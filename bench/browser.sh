#!/usr/bin/env bash
# Output floods in headless Chromium (bench/browser_flood.mjs) on a 1440x900 page: builds a
# Release server, installs the browser-test packages and the front end, then RUNS times
# (default 3) measures Ctrl+C to the prompt, script-call latency and heap during a flood,
# and the rate of a large `cat` (in a browser without a test driver, and in the driver's),
# with the WebGL renderer and with the DOM renderer (and with UNPACED=1 also without the
# page's flow control). Needs root and /usr/bin/chromium
# (scripts/install-deps.sh installs both packages the browser tests use).
#
#   bench/browser.sh
#   RUNS=5 FLOOD_SECONDS=3 CAT_MB=30 UNPACED=1 bench/browser.sh
#   SERVER=build/pelmora bench/browser.sh        # a server already built
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-bench}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$repo")}
# tmux commands must reach the benchmark's own server, never the caller's.
unset TMUX

if [[ -z "${SERVER:-}" ]]; then
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELMORA_BENCH=ON -DPELMORA_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target pelmora >/dev/null
fi
export PELMORA_BINARY=$(realpath "${SERVER:-$build/pelmora}")

(cd "$repo/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
"$repo/scripts/build-ui.sh"
# The bare browser of the cat speaks DevTools over node's own WebSocket client.
node --experimental-websocket --no-warnings=ExperimentalWarning "$repo/bench/browser_flood.mjs"
