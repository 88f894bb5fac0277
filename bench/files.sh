#!/usr/bin/env bash
# File transfer figures over loopback: a SIZE_MB file (default 1024) downloaded from and
# uploaded to Pelmora's file routes, and the same transfers with curl against nginx serving
# the same folder (sendfile; PUT through its WebDAV module). RUNS runs each (default 3);
# prints every run, the medians, Pelmora's share of nginx's rate, and the server's growth
# in resident memory (VmHWM after the transfers less VmRSS before them).
#
#   bench/files.sh [path/to/pelmora]        # default: build/pelmora
#   SIZE_MB=256 RUNS=5 bench/files.sh
#
# Needs root (the routes act as the account with UID 1000), tmux, curl and nginx. Stops the
# servers it started by their process ids.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "${1:-$repo/build/pelmora}")
size_mb=${SIZE_MB:-1024}
runs=${RUNS:-3}
unset TMUX

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora_files_bench_XXXXXX")
chmod 755 "$work"
server_pid=""
nginx_pid_file="$work/nginx.pid"
cleanup() {
    if [[ -n "$server_pid" ]]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    if [[ -f "$nginx_pid_file" ]]; then kill -TERM "$(cat "$nginx_pid_file")" 2>/dev/null || true; fi
    if [[ -f "$work/tmux/server.pid" ]]; then kill -TERM "$(cat "$work/tmux/server.pid")" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

files="$work/files"
mkdir -p "$files" "$work/data" "$work/tmux"
chown 1000:1000 "$files"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom > "$files/big.bin"
chown 1000:1000 "$files/big.bin"

# Pelmora, with its own data directory and tmux server; the terminal whose folder the
# routes use is a tmux session made here directly (its shell does nothing).
port=$(free_port)
export TMUX_TMPDIR="$work/tmux"
VORN_PKGVAR="$work/data" VORN_APPDEST="$repo" VORN_SERVICE_PORT="$port" "$binary" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/auth/check" >/dev/null && break; sleep 0.1; done
token=$(curl -sf -H 'Content-Type: application/json' -d '{"password":"bench-password"}' \
    "http://127.0.0.1:$port/api/auth/setup" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
tmux new-session -d -s pelmora_filesbench -c "$files" "sleep 100000"
tmux display-message -p '#{pid}' > "$work/tmux/server.pid"
base="http://127.0.0.1:$port/api/files/pelmora_filesbench"

nginx_port=$(free_port)
cat > "$work/nginx.conf" <<EOF
daemon on;
pid $nginx_pid_file;
error_log $work/nginx.err;
worker_processes 1;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/nginx_body;
    proxy_temp_path $work/nginx_proxy;
    fastcgi_temp_path $work/nginx_fastcgi;
    uwsgi_temp_path $work/nginx_uwsgi;
    scgi_temp_path $work/nginx_scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $files;
        sendfile on;
        client_max_body_size 0;
        location /up/ { dav_methods PUT; create_full_put_path on; }
    }
}
EOF
mkdir -p "$work/nginx_body" "$files/up"
chmod 777 "$work/nginx_body" "$files/up"
nginx -c "$work/nginx.conf"

rss_before=$(kib "$server_pid" VmRSS)
declare -a pel_down pel_up ngx_down ngx_up
for run in $(seq "$runs"); do
    pel_down+=("$(curl -s -o /dev/null -w '%{speed_download}' -H "Authorization: Bearer $token" "$base/download?path=big.bin")")
    ngx_down+=("$(curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nginx_port/big.bin")")
    pel_up+=("$(curl -s -o /dev/null -w '%{speed_upload}' -H "Authorization: Bearer $token" \
        -H 'Content-Type: application/octet-stream' -X POST -T "$files/big.bin" \
        "$base/upload?name=up$run.bin")")
    ngx_up+=("$(curl -s -o /dev/null -w '%{speed_upload}' -T "$files/big.bin" "http://127.0.0.1:$nginx_port/up/up$run.bin")")
    rm -f "$files/up$run.bin" "$files/up/up$run.bin"
done
rss_peak=$(kib "$server_pid" VmHWM)

mib() { awk '{ printf "%.0f", $1 / 1048576 }'; }
report() {
    local name=$1; shift
    local values=("$@")
    printf '%-26s %6s MiB/s  [' "$name" "$(printf '%s\n' "${values[@]}" | median | mib)"
    for v in "${values[@]}"; do printf ' %s' "$(echo "$v" | mib)"; done
    echo ' ]'
}
echo "$size_mb MiB over loopback, $runs runs (median [runs]):"
report "pelmora download" "${pel_down[@]}"
report "nginx download (curl)" "${ngx_down[@]}"
report "pelmora upload" "${pel_up[@]}"
report "nginx upload (curl PUT)" "${ngx_up[@]}"
down_share=$(awk -v a="$(printf '%s\n' "${pel_down[@]}" | median)" -v b="$(printf '%s\n' "${ngx_down[@]}" | median)" 'BEGIN { printf "%.0f", 100 * a / b }')
up_share=$(awk -v a="$(printf '%s\n' "${pel_up[@]}" | median)" -v b="$(printf '%s\n' "${ngx_up[@]}" | median)" 'BEGIN { printf "%.0f", 100 * a / b }')
echo "download: pelmora at ${down_share} % of nginx (target 80 %)"
echo "upload:   pelmora at ${up_share} % of nginx (target 80 %)"
echo "server RSS: $rss_before KiB before, peak $rss_peak KiB: growth $(( (rss_peak - rss_before) / 1024 )) MiB (target under 16 MiB)"
