#!/usr/bin/env bash
# Soak: builds a Release server and the load client, starts the server on a free loopback
# port with its own data directory and tmux server, then runs CYCLES open -> type -> close
# cycles of local terminals (PARALLEL at a time; each closed for good through the session
# API) and CONCURRENT terminals open at once. Prints the server's RSS, open descriptors,
# tmux sessions and output files at the start, every tenth of the cycles and at the end;
# they should stay flat. Stops by itself after MAX_SECONDS of cycles; stops the server and
# its tmux server by process id. Not part of the test suite.
#
#   bench/soak.sh
#   CYCLES=1000 PARALLEL=4 CONCURRENT=50 MAX_SECONDS=600 bench/soak.sh
#   SERVER=build/pelmora CLIENT=build/bench/pelmora_bench bench/soak.sh   # binaries already built
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-bench}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$repo")}
# tmux commands must reach the soak's own server, never the caller's.
unset TMUX

if [[ -z "${SERVER:-}" || -z "${CLIENT:-}" ]]; then
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELMORA_BENCH=ON -DPELMORA_TESTS=OFF >/dev/null
    cmake --build "$build" -j2 --target pelmora pelmora_bench >/dev/null
fi
server=${SERVER:-$build/pelmora}
client=${CLIENT:-$build/bench/pelmora_bench}

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora_soak_XXXXXX")
server_pid=""
stop_server() {
    if [[ -n "$server_pid" ]]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
    local pid_file=$work/tmux_server.pid tmux_pid
    if [[ -f "$pid_file" ]]; then
        tmux_pid=$(cat "$pid_file")
        [[ "$(cat "/proc/$tmux_pid/comm" 2>/dev/null)" == tmux* ]] && kill -TERM "$tmux_pid" 2>/dev/null || true
    fi
}
cleanup() {
    stop_server
    if [[ "${KEEP:-0}" == 1 ]]; then echo "scratch kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/install/ui/assets" "$work/data" "$work/tmux"
cp "$repo"/ui/*.html "$work/install/ui/"
cp -r "$repo"/ui/assets/. "$work/install/ui/assets/" 2>/dev/null || true

port=$("$client" free-port)
echo "soak on port $port: ${CYCLES:-5000} cycles (${PARALLEL:-4} at a time), ${CONCURRENT:-50} at once"
VORN_PKGVAR=$work/data VORN_APPDEST=$work/install VORN_SERVICE_PORT=$port TMUX_TMPDIR=$work/tmux \
    "$server" >"$work/server.out" 2>&1 &
server_pid=$!
# The server's tmux server, found once it exists, so that it is stopped by its pid.
(for _ in $(seq 100); do
    pid=$(tmux -S "$work/tmux/tmux-$(id -u)/default" display-message -p '#{pid}' 2>/dev/null) && { echo "$pid" >"$work/tmux_server.pid"; break; }
    sleep 0.2
done) &

max=${MAX_SECONDS:-1800}
timeout $((max + 600)) "$client" soak --port "$port" --server-pid "$server_pid" --server-tmux-dir "$work/tmux" \
    --data "$work/data" --out "$work/soak.json" --cycles "${CYCLES:-5000}" --parallel "${PARALLEL:-4}" \
    --concurrent "${CONCURRENT:-50}" --max-seconds "$max"

python3 - "$work/soak.json" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))
print(f"cycles done {run['cycles_done']}, failed {run['cycles_failed']}, {run['cycle_seconds']:.0f} s; "
      f"{run['concurrent_opened']} terminals open at once")
print(f"{'sample':<16}{'cycles':>8}{'RSS kB':>10}{'fds':>6}{'tmux sessions':>15}{'output files':>14}{'processes':>11}")
for s in run["samples"]:
    print(f"{s['at']:<16}{s['cycles']:>8}{s['rss_kb']:>10}{s['fds']:>6}{s['tmux_sessions']:>15}{s['output_files']:>14}{s['server_processes']:>11}")
PY
