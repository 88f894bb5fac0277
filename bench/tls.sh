#!/usr/bin/env bash
# What TLS costs: builds Pelmora and the load client (Release), starts two fresh servers on
# free loopback ports, one plain and one with a self-signed certificate made here
# (VORN_TLS_CERT/VORN_TLS_KEY), and measures them in turns, ROUNDS times (default 3): bash
# echo p50, output throughput, and a socket reattached to a running terminal until its
# first output byte (TCP connect, TLS handshake, upgrade, screen). Stops both servers and
# their tmux servers by process id and socket.
#
#   bench/tls.sh
#   ROUNDS=5 SAMPLES=200 OUTPUT_MB=10 bench/tls.sh
#   BUILD_DIR=build bench/tls.sh    # an existing build folder, as configured, bench added
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-bench}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$repo")}
unset TMUX

if [[ -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$repo" -B "$build" -DPELMORA_BENCH=ON >/dev/null
else
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELMORA_BENCH=ON -DPELMORA_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target pelmora pelmora_bench >/dev/null
client=$build/bench/pelmora_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora_tls_XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    for dir in "$work"/plain/tmux "$work"/tls/tmux; do
        [[ -d "$dir" ]] && TMUX_TMPDIR=$dir tmux kill-server 2>/dev/null || true
    done
    if [[ "${KEEP:-0}" == 1 ]]; then echo "scratch kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/install/ui/assets"
cp "$repo"/ui/*.html "$work/install/ui/"
cp -r "$repo"/ui/assets/. "$work/install/ui/assets/"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# start_server NAME [VARIABLE=VALUE...]: a fresh server with its own data and tmux server;
# prints its port.
start_server() {
    local name=$1 port
    shift
    mkdir -p "$work/$name/data" "$work/$name/tmux"
    port=$("$client" free-port)
    env "$@" VORN_PKGVAR="$work/$name/data" VORN_APPDEST="$work/install" VORN_SERVICE_PORT="$port" \
        TMUX_TMPDIR="$work/$name/tmux" "$build/pelmora" >"$work/$name/server.out" 2>&1 &
    pids+=($!)
    echo "$port"
}
start_server plain VORN_TLS_CERT= VORN_TLS_KEY= >"$work/plain.port"
start_server tls VORN_TLS_CERT="$work/cert.pem" VORN_TLS_KEY="$work/key.pem" >"$work/tls.port"

timeout 1200 "$client" tls --plain-port "$(cat "$work/plain.port")" --tls-port "$(cat "$work/tls.port")" \
    --certificate "$work/cert.pem" --out "$work/figures.json" --rounds "${ROUNDS:-3}" \
    --samples "${SAMPLES:-400}" --output-mb "${OUTPUT_MB:-30}" --reattaches "${REATTACHES:-10}"
