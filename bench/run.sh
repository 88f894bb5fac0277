#!/usr/bin/env bash
# Builds Pelmora and the load client (Release), then RUNS times (default 3): starts a fresh
# server on a free loopback port with its own data directory and tmux server, runs the
# client against it, and stops both by process id; then, in the same run, the peers: ttyd
# in front of tmux and ttyd alone, each fresh, measured by the same client. Everything runs
# on the same cores (BENCH_CORES, default 0,1: the appliance's two). Prints the medians,
# the ratios to tmux's own limits and to the peers measured in the same runs, and the
# targets.
#
#   bench/run.sh                       # 3 runs, about 2 minutes each
#   RUNS=5 IDLE_SECONDS=10 bench/run.sh
#   TTYD= bench/run.sh                 # without the peers
#
# Environment: RUNS, OUTPUT_MB (30), SAMPLES (400), IDLE_TERMINALS (10), IDLE_SECONDS (30),
# BURST (200 terminals opened at once), RESIZE_FRAMES (200), BENCH_CORES (0,1),
# TTYD (the ttyd 1.7.7 binary; default ../shared/peers/ttyd beside the checkout),
# BUILD_DIR (<repo>/build-bench), SERVER (another pelmora binary to measure, e.g. an older
# build), KEEP=1 keeps the scratch folder.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build-bench}
runs=${RUNS:-3}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$repo")}
# tmux commands must reach the benchmark's own servers, never the caller's.
unset TMUX

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELMORA_BENCH=ON -DPELMORA_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target pelmora pelmora_bench >/dev/null
cores=${BENCH_CORES:-0,1}
pinned=(taskset -c "$cores")
client=$build/bench/pelmora_bench
server=${SERVER:-$build/pelmora}
burst=${BURST:-200}
resize_frames=${RESIZE_FRAMES:-200}

# The peer: a ttyd build kept beside the checkout (never part of the package).
if [[ -z "${TTYD+set}" ]]; then
    TTYD=""
    for candidate in "$repo/../shared/peers/ttyd" "$repo/../../shared/peers/ttyd"; do
        [[ -x "$candidate" ]] && TTYD=$(cd "$(dirname "$candidate")" && pwd)/ttyd && break
    done
fi
# Its runtime libraries, where they are missing.
[[ -z "$TTYD" ]] || "$repo/scripts/install-deps.sh" --with-bench >/dev/null
[[ -n "$TTYD" ]] || echo "no ttyd found: the peers are left out" >&2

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
    "${pinned[@]}" /usr/sbin/sshd -D -e -f "$work/sshd/sshd_config" 2>"$work/sshd/sshd.log" &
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

# One peer, fresh: ttyd on a free port (in front of tmux with a tmux server of its own),
# measured by the client, then stopped with that tmux server (both by pid).
run_peer() {
    local kind=$1 dir=$2
    mkdir -p "$dir/tmux"
    local peer_port
    peer_port=$("$client" free-port)
    # Their shells start without start-up files, as the quick shell the client switches to
    # (an account's start-up files may read the keys typed meanwhile).
    local command=(env "PS1=\$ " bash --norc --noprofile)
    if [[ "$kind" == ttyd-tmux ]]; then
        echo "set -g default-command \"env PS1='\$ ' bash --norc --noprofile\"" >"$dir/tmux.conf"
        command=(-a tmux -f "$dir/tmux.conf" new -A -s)
    fi
    echo "run $i of $runs: $kind (port $peer_port)"
    TMUX_TMPDIR=$dir/tmux "${pinned[@]}" "$TTYD" -p "$peer_port" -i 127.0.0.1 -W "${command[@]}" >"$dir/ttyd.out" 2>&1 &
    server_pid=$!
    run_dir=$dir
    timeout 600 "${pinned[@]}" "$client" peer --kind "$kind" --port "$peer_port" --pid "$server_pid" \
        --tmux-dir "$dir/tmux" --work "$dir" --out "$run_dir/../${kind//-/_}.json" --output-mb "${OUTPUT_MB:-30}" \
        --samples "${SAMPLES:-400}" --burst "$burst" --resize-frames "$resize_frames"
    stop_server
}

echo "pinned to cores $cores; load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
results=()
for i in $(seq "$runs"); do
    run_dir=$work/run$i
    mkdir -p "$run_dir/data" "$run_dir/tmux"
    # The bench's sshd is a host the user trusts.
    echo "[127.0.0.1]:$ssh_port $(cut -d ' ' -f 1,2 "$work/sshd/host_key.pub")" >"$run_dir/data/pelmora_known_hosts"
    port=$("$client" free-port)
    echo "run $i of $runs (port $port)"
    # Room for the terminals opened at once beside the others.
    VORN_PKGVAR=$run_dir/data VORN_APPDEST=$work/install VORN_SERVICE_PORT=$port TMUX_TMPDIR=$run_dir/tmux \
        VORN_MAX_TERMINALS=$((burst + 64)) "${pinned[@]}" "$server" >"$run_dir/server.out" 2>&1 &
    server_pid=$!
    timeout 900 "${pinned[@]}" "$client" run --port "$port" --server-pid "$server_pid" --server-tmux-dir "$run_dir/tmux" \
        --work "$run_dir" --out "$run_dir/figures.json" --output-mb "${OUTPUT_MB:-30}" \
        --samples "${SAMPLES:-400}" --idle-terminals "${IDLE_TERMINALS:-10}" --idle-seconds "${IDLE_SECONDS:-30}" \
        --ssh-port "$ssh_port" --ssh-user "$ssh_user" --burst "$burst" --resize-frames "$resize_frames"
    stop_server
    # The output files of the run are large; the figures are all that is kept.
    rm -rf "$run_dir/data/outputs" "$run_dir/raw_tmux.out"
    results+=("$run_dir/figures.json")
    if [[ -n "$TTYD" ]]; then
        run_peer ttyd-tmux "$work/run$i/ttyd_tmux"
        run_peer ttyd "$work/run$i/ttyd"
    fi
done
echo "load average at the end $(cut -d ' ' -f 1-3 /proc/loadavg)"

echo
"$client" summarize "${results[@]}"
