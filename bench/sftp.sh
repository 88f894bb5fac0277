#!/usr/bin/env bash
# SFTP transfer figures over loopback: a SIZE_MB file (default 512) downloaded and uploaded
# through Pelmora's file routes of a saved connection, and the same transfers with the
# OpenSSH `sftp` command, both against one sshd started here on 127.0.0.1 (key login as
# root, its own host key and authorized_keys). RUNS runs each (default 3); prints every
# run, the medians, Pelmora's share of sftp's rate, the server's CPU time per GiB and its
# growth in resident memory (VmHWM after the transfers less VmRSS before them).
#
#   bench/sftp.sh [path/to/pelmora]        # default: build/pelmora
#   SIZE_MB=1024 RUNS=5 bench/sftp.sh
#
# Needs root, sshd (openssh-server), sftp, ssh-keygen and curl. Stops the servers it
# started by their process ids.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "${1:-$repo/build/pelmora}")
size_mb=${SIZE_MB:-512}
runs=${RUNS:-3}
unset TMUX

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora_sftp_bench_XXXXXX")
chmod 755 "$work"
server_pid=""
sshd_pid=""
cleanup() {
    for pid in "$server_pid" "$sshd_pid"; do
        if [[ -n "$pid" ]]; then
            kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    # The tmux server the service started for its terminals: this run's own socket only.
    TMUX_TMPDIR="$work/tmux" tmux kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }   # user + system
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

files="$work/files"
mkdir -p "$files" "$work/data" "$work/tmux"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$files/big.bin"

# The sshd both clients use.
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
ssh_port=$(free_port)
cat > "$work/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
Subsystem sftp internal-sftp
EOF
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.err" &
sshd_pid=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$ssh_port") 2>/dev/null && break; sleep 0.1; done
echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1,2 "$work/host_key.pub")" > "$work/known_hosts"
fingerprint=$(ssh-keygen -lf "$work/host_key.pub" | awk '{ print $2 }')

# Pelmora with the connection saved and its host key trusted.
port=$(free_port)
export TMUX_TMPDIR="$work/tmux"
VORN_PKGVAR="$work/data" VORN_APPDEST="$repo" VORN_SERVICE_PORT="$port" "$binary" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/auth/check" >/dev/null && break; sleep 0.1; done
token=$(curl -sf -H 'Content-Type: application/json' -d '{"password":"bench-password"}' \
    "http://127.0.0.1:$port/api/auth/setup" | json '["token"]')
api() { curl -sf -H "Authorization: Bearer $token" -H 'Content-Type: application/json' "$@"; }
api -d "{\"host\": \"127.0.0.1\", \"port\": $ssh_port, \"fingerprint\": \"$fingerprint\"}" \
    "http://127.0.0.1:$port/api/known-hosts" >/dev/null
config=$(python3 -c 'import json,sys; print(json.dumps({"name": "bench", "host": "127.0.0.1", "port": int(sys.argv[1]),
    "username": "root", "auth_type": "key", "private_key": open(sys.argv[2]).read()}))' "$ssh_port" "$work/client_key")
config_id=$(api -d "$config" "http://127.0.0.1:$port/api/remote-configs" | json '["config"]["id"]')
base="http://127.0.0.1:$port/api/remote-configs/$config_id/files"

sftp_run() {   # a batch of sftp commands; prints the seconds it took
    local started ended
    started=$(date +%s.%N)
    sftp -q -b - -i "$work/client_key" -P "$ssh_port" -o UserKnownHostsFile="$work/known_hosts" \
        -o StrictHostKeyChecking=yes -o BatchMode=yes root@127.0.0.1 >/dev/null <<<"$1"
    ended=$(date +%s.%N)
    awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }'
}
bytes=$((size_mb * 1024 * 1024))

rss_before=$(kib "$server_pid" VmRSS)
ticks_before=$(cpu_ticks "$server_pid")
declare -a pel_down pel_up sftp_down sftp_up
for run in $(seq "$runs"); do
    pel_down+=("$(curl -sf -o /dev/null -w '%{speed_download}' -H "Authorization: Bearer $token" \
        "$base/download?path=$files/big.bin")")
    seconds=$(sftp_run "get $files/big.bin /dev/null")
    sftp_down+=("$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { print b / s }')")
    pel_up+=("$(curl -sf -o /dev/null -w '%{speed_upload}' -H "Authorization: Bearer $token" \
        -H 'Content-Type: application/octet-stream' -X POST -T "$files/big.bin" \
        "$base/upload?folder=$files&name=up$run.bin")")
    seconds=$(sftp_run "put $files/big.bin $files/sftp$run.bin")
    sftp_up+=("$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { print b / s }')")
    cmp -s "$files/big.bin" "$files/up$run.bin" || { echo "upload $run arrived damaged" >&2; exit 1; }
    rm -f "$files/up$run.bin" "$files/sftp$run.bin"
done
rss_peak=$(kib "$server_pid" VmHWM)
ticks=$(( $(cpu_ticks "$server_pid") - ticks_before ))

mib() { awk '{ printf "%.0f", $1 / 1048576 }'; }
report() {
    local name=$1; shift
    local values=("$@")
    printf '%-26s %6s MiB/s  [' "$name" "$(printf '%s\n' "${values[@]}" | median | mib)"
    for v in "${values[@]}"; do printf ' %s' "$(echo "$v" | mib)"; done
    echo ' ]'
}
share() { awk -v a="$(printf '%s\n' "${!1}" | median)" -v b="$(printf '%s\n' "${!2}" | median)" 'BEGIN { printf "%.0f", 100 * a / b }'; }
echo "$size_mb MiB over loopback SFTP, $runs runs (median [runs]):"
report "pelmora download" "${pel_down[@]}"
report "sftp get" "${sftp_down[@]}"
report "pelmora upload" "${pel_up[@]}"
report "sftp put" "${sftp_up[@]}"
echo "download: pelmora at $(share 'pel_down[@]' 'sftp_down[@]') % of sftp (target 100 %)"
echo "upload:   pelmora at $(share 'pel_up[@]' 'sftp_up[@]') % of sftp (target 100 %)"
# The server's own CPU time per GiB moved does not depend on what else the machine runs.
awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v gib="$(awk -v m="$size_mb" -v r="$runs" 'BEGIN { print 2 * m * r / 1024 }')" \
    'BEGIN { printf "server CPU: %.2f s per GiB transferred (up and down)\n", t / hz / gib }'
echo "server RSS: $rss_before KiB before, peak $rss_peak KiB: growth $(( (rss_peak - rss_before) / 1024 )) MiB"
