#!/usr/bin/env bash
# Builds Pelmora and the load client (Release), then RUNS times (default 3): starts a fresh
# server on a free loopback port with its own data directory and tmux server, runs the
# client against it, and stops both by process id. Prints the medians, the ratios to
# tmux's own limits measured in the same runs, and the targets.
#
#   bench/run.sh                       # 3 runs, about 1 minute each
#   RUNS=5 IDLE_SECONDS=10 bench/run.sh
#
# Environment: RUNS, OUTPUT_MB (30), SAMPLES (400), IDLE_TERMINALS (10), IDLE_SECONDS (30),
# BUILD_DIR (<repo>/build-bench), KEEP=1 keeps the scratch folder.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-bench}
runs=${RUNS:-3}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$repo")}
# tmux commands must reach the benchmark's own servers, never the caller's.
unset TMUX

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELMORA_BENCH=ON -DPELMORA_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target pelmora pelmora_bench >/dev/null
client=$build/bench/pelmora_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora_bench_XXXXXX")
server_pid=""
run_dir=""

# Stops the server, then the tmux server it started (both by pid, never by name).
stop_server() {
    if [[ -n "$server_pid" ]]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
    [[ -n "$run_dir" ]] || return 0
    local pid_file tmux_pid
    for pid_file in "$run_dir/tmux_server.pid" "$run_dir/raw_tmux/server.pid"; do
        [[ -f "$pid_file" ]] || continue
        tmux_pid=$(cat "$pid_file")
        if [[ "$(cat "/proc/$tmux_pid/comm" 2>/dev/null)" == tmux* ]]; then
            kill -TERM "$tmux_pid" 2>/dev/null || true
        fi
        rm -f "$pid_file"
    done
}

cleanup() {
    stop_server
    stop_sshd
    if [[ "${KEEP:-0}" == 1 ]]; then echo "scratch kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The install folder the server serves its pages from.
mkdir -p "$work/install/ui/assets"
cp "$repo"/ui/*.html "$work/install/ui/"
cp -r "$repo"/ui/assets/. "$work/install/ui/assets/" 2>/dev/null || true

# A private OpenSSH server on 127.0.0.1 for the SSH terminal figures, with an account of
# its own (password logins, no PAM), stopped by its pid at the end.
ssh_user=pelmora-bench
ssh_pid=""
start_sshd() {
    id "$ssh_user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$ssh_user"
    BENCH_SSH_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    export BENCH_SSH_PASSWORD
    printf '%s:%s\n' "$ssh_user" "$BENCH_SSH_PASSWORD" | chpasswd
    mkdir -p "$work/sshd" /run/sshd
    ssh-keygen -q -t ed25519 -N '' -f "$work/sshd/host_key"
    ssh_port=$("$client" free-port)
    cat >"$work/sshd/sshd_config" <<CONFIG
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/sshd/host_key
PidFile $work/sshd/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
AllowUsers $ssh_user
UseDNS no
PrintMotd no
PrintLastLog no
CONFIG
    /usr/sbin/sshd -D -e -f "$work/sshd/sshd_config" 2>"$work/sshd/sshd.log" &
    ssh_pid=$!
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$ssh_port") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "sshd did not start: $(cat "$work/sshd/sshd.log")" >&2
    exit 1
}
stop_sshd() {
    [[ -n "$ssh_pid" ]] && kill -TERM "$ssh_pid" 2>/dev/null || true
    ssh_pid=""
}
start_sshd

results=()
for i in $(seq "$runs"); do
    run_dir=$work/run$i
    mkdir -p "$run_dir/data" "$run_dir/tmux"
    # The bench's sshd is a host the user trusts.
    echo "[127.0.0.1]:$ssh_port $(cut -d ' ' -f 1,2 "$work/sshd/host_key.pub")" >"$run_dir/data/pelmora_known_hosts"
    port=$("$client" free-port)
    echo "run $i of $runs (port $port)"
    VORN_PKGVAR=$run_dir/data VORN_APPDEST=$work/install VORN_SERVICE_PORT=$port TMUX_TMPDIR=$run_dir/tmux \
        "$build/pelmora" >"$run_dir/server.out" 2>&1 &
    server_pid=$!
    timeout 600 "$client" run --port "$port" --server-pid "$server_pid" --server-tmux-dir "$run_dir/tmux" \
        --work "$run_dir" --out "$run_dir/figures.json" --output-mb "${OUTPUT_MB:-30}" \
        --samples "${SAMPLES:-400}" --idle-terminals "${IDLE_TERMINALS:-10}" --idle-seconds "${IDLE_SECONDS:-30}" \
        --ssh-port "$ssh_port" --ssh-user "$ssh_user"
    stop_server
    # The output files of the run are large; the figures are all that is kept.
    rm -rf "$run_dir/data/outputs" "$run_dir/raw_tmux.out"
    results+=("$run_dir/figures.json")
done

echo
"$client" summarize "${results[@]}"
