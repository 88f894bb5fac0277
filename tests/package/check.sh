#!/usr/bin/env bash
# Installs the Debian package on this machine and checks it as its owner would meet it:
#   tests/package/check.sh path/to/pelmora_<version>_<arch>.deb
# dpkg -i (no maintainer script may fail, with or without systemd running); the layout,
# dependencies, settings, data directory and self-signed certificate; the unit (through
# systemd-analyze verify where it exists); the installed server started with the
# environment of /etc/default/pelmora on a free port: page, assets, a terminal, over
# HTTPS when the server serves TLS; a stop of the service keeps the shell, which the
# next start resumes; an upgrade keeps data, settings and shells; without an account with
# UID 1000 the server still starts and says why local shells cannot open; under a real
# systemd (PID 1 of a private namespace) `systemctl restart` keeps the shell; dpkg -r keeps
# the data, dpkg -P removes it. Needs root. The servers get a private tmux server
# (TMUX_TMPDIR) so that root's own tmux sessions on this machine are never touched; every
# process it starts is stopped by its id.
set -euo pipefail

deb=$(realpath "${1:?usage: $0 path/to/pelmora.deb}")
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
check="$here/service_check.py"
password="package-check-Pw-1"
marker="pkgcheck$$"

[[ $(id -u) -eq 0 ]] || { echo "check.sh: needs root (dpkg -i)" >&2; exit 2; }
if dpkg-query -W -f='${Status}' pelmora 2>/dev/null | grep -qv "not-installed"; then
  echo "check.sh: a pelmora package is already on this machine; it would be purged by this test" >&2
  exit 2
fi

work=$(mktemp -d /tmp/pelmora-package-check-XXXXXX)
server_pids=()
installed=0
systemd_pid=""
cleanup() {
  local pid
  # PID 1 of the private namespace: everything in that namespace ends with it.
  [[ -z "$systemd_pid" ]] || kill -KILL "$systemd_pid" 2>/dev/null || true
  for pid in "${server_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  # A folder whose tmux server has already ended is skipped.
  for folder in "$work"/tmux-*; do
    [[ -d "$folder" ]] && TMUX_TMPDIR="$folder" tmux kill-server 2>/dev/null || true
  done
  if ((installed)); then dpkg -P pelmora >"$work/cleanup-purge.log" 2>&1 || cat "$work/cleanup-purge.log"; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "check.sh: FAILED: $*" >&2
  for log in "$work"/server-*.out; do
    [[ -f "$log" ]] && { echo "--- last lines of $log" >&2; tail -n 25 "$log" >&2; }
  done
  exit 1
}
step() { echo "check.sh: $*"; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
file_sum() { sha256sum "$1" | cut -d' ' -f1; }

# Starts the installed server as the unit would: the environment of /etc/default/pelmora,
# then the given VARIABLE=value overrides. Sets server_pid. A non-empty `setup` (shell
# commands) runs first in a mount namespace of the server's own.
start_server() {
  local name=$1 port=$2 setup=$3
  shift 3
  mkdir -p "$work/tmux-$name"
  local launch='set -a; . /etc/default/pelmora; for setting in "$@"; do export "$setting"; done; set +a
exec /usr/lib/pelmora/pelmora'
  local namespace=()
  if [[ -n "$setup" ]]; then
    launch="$setup
$launch"
    namespace=(unshare --mount --propagation private)
  fi
  # As systemd starts it: a clean environment (User=root gives HOME), then the settings.
  setsid env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TMUX_TMPDIR="$work/tmux-$name" \
    "${namespace[@]}" bash -c "$launch" _ "VORN_SERVICE_PORT=$port" "$@" >>"$work/server-$name.out" 2>&1 </dev/null &
  server_pid=$!
  server_pids+=("$server_pid")
  local waited
  for waited in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || fail "the server ($name) ended at start"
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && return 0
    sleep 0.2
  done
  fail "the server ($name) does not listen on port $port after 20 s"
}

stop_server() {
  local pid=$1
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  # systemd then kills whatever is left in the service's control group; the process group
  # is the nearest thing here (the tmux server has left it: it runs in a session of its own).
  kill -KILL -- "-$pid" 2>/dev/null || true
}

# A real systemd as PID 1 of a private PID and mount namespace: its own /run and its own
# /etc/systemd/system, holding a target to boot into and a drop-in for the installed unit
# (a free port, data and a tmux folder of its own). Sets systemd_pid (as seen from here);
# fails when systemd does not come up here.
start_private_systemd() {
  local port=$1 etc="$work/systemd-etc"
  mkdir -p "$etc/pelmora.service.d" "$work/tmux-systemd"
  printf '[Unit]\nDescription=package check\n' >"$etc/pelmora-check.target"
  # This systemd shares the machine's files: the unit must not pull in the start-up of a
  # whole system (sysinit.target empties /tmp, for one), so its default dependencies are
  # dropped and that start-up is masked.
  printf '[Unit]\nDefaultDependencies=no\n[Service]\nEnvironmentFile=\nEnvironmentFile=%s\n' "$work/systemd.env" \
    >"$etc/pelmora.service.d/check.conf"
  local unit
  for unit in sysinit.target basic.target systemd-tmpfiles-setup.service systemd-tmpfiles-clean.timer \
    systemd-tmpfiles-clean.service; do
    ln -s /dev/null "$etc/$unit"
  done
  { cat /etc/default/pelmora
    echo "VORN_SERVICE_PORT=$port"
    echo "VORN_PKGVAR=$work/systemd-data"
    echo "TMUX_TMPDIR=$work/tmux-systemd"; } >"$work/systemd.env"
  cat >"$work/systemd-boot.sh" <<BOOT
mount -t tmpfs tmpfs /run && mkdir -p /run/systemd /run/lock || exit 3
mount --bind "$etc" /etc/systemd/system || exit 3
exec /lib/systemd/systemd --system --unit=pelmora-check.target
BOOT
  unshare --pid --fork --mount --propagation private --mount-proc sh "$work/systemd-boot.sh" \
    >"$work/systemd.out" 2>&1 </dev/null &
  local unshare_pid=$! waited state
  for waited in $(seq 100); do
    systemd_pid=$(pgrep -P "$unshare_pid" || true)
    if [[ -n "$systemd_pid" ]]; then
      state=$(in_systemd systemctl is-system-running 2>/dev/null || true)
      [[ "$state" == running || "$state" == degraded ]] && return 0
    fi
    kill -0 "$unshare_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
in_systemd() { nsenter -t "$systemd_pid" -m -p "$@"; }
# The control group of the process that serves the tmux socket in `folder`.
tmux_server_cgroup() {
  local pid
  pid=$(in_systemd env TMUX_TMPDIR="$1" tmux display-message -p '#{pid}') || return 1
  in_systemd cat "/proc/$pid/cgroup"
}
wait_for_port() {
  local waited
  for waited in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 1)" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

step "dpkg -i $(basename "$deb")"
dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
installed=1
cat "$work/install.log"

step "layout, dependencies, settings, data directory"
for path in /usr/lib/pelmora/pelmora /usr/lib/pelmora/make-certificate; do
  [[ -x "$path" ]] || fail "$path is not an executable"
done
for path in /usr/share/pelmora/ui/index.html /usr/share/pelmora/ui/terminal.html /usr/share/pelmora/ui/assets/vendor/xterm.js \
  /usr/share/pelmora/ui/assets/vendor/xterm.js.gz /usr/lib/systemd/system/pelmora.service /etc/default/pelmora; do
  [[ -s "$path" ]] || fail "$path is missing"
done
depends=$(dpkg-query -W -f='${Depends}' pelmora)
for dependency in tmux sshpass openssh-client openssl libcurl4 libssl3 libssh-4 libqrencode4 libc6; do
  [[ ", $depends," == *", $dependency"[\ ,]* ]] || fail "Depends lacks $dependency: $depends"
done
[[ "$(stat -c '%a %U %G' /var/lib/pelmora)" == "700 root root" ]] || fail "/var/lib/pelmora is $(stat -c '%a %U %G' /var/lib/pelmora)"
grep -q '^VORN_PKGVAR=/var/lib/pelmora$' /etc/default/pelmora || fail "/etc/default/pelmora does not name /var/lib/pelmora"
for variable in VORN_SERVICE_PORT VORN_MAX_TERMINALS VORN_OUTPUT_LIMIT_MB; do
  grep -q "$variable=" /etc/default/pelmora || fail "/etc/default/pelmora does not mention $variable"
done
cert=$(sed -n 's/^VORN_TLS_CERT=//p' /etc/default/pelmora)
key=$(sed -n 's/^VORN_TLS_KEY=//p' /etc/default/pelmora)
[[ -s "$cert" && -s "$key" ]] || fail "no certificate configured in /etc/default/pelmora ($cert, $key)"
[[ "$(stat -c '%a %U' "$key")" == "600 root" ]] || fail "the private key $key is $(stat -c '%a %U' "$key")"
names=$(openssl x509 -in "$cert" -noout -ext subjectAltName)
for name in "DNS:localhost" "DNS:$(hostname)" "IP Address:127.0.0.1"; do
  [[ "$names" == *"$name"* ]] || fail "the certificate lacks $name: $names"
done

if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify pelmora.service"
  verify_output=$(systemd-analyze verify /usr/lib/systemd/system/pelmora.service 2>&1) || fail "systemd-analyze verify: $verify_output"
  [[ -z "$verify_output" ]] || fail "systemd-analyze verify: $verify_output"
else
  step "systemd-analyze is not installed: the unit is not verified here"
fi

port=$(free_port)
start_server main "$port" ""
# HTTPS when the server answers TLS with the configured certificate. A server that knows
# VORN_TLS_CERT must answer it; only a build without TLS support falls back to plain HTTP.
if curl -s -o /dev/null --max-time 10 --cacert "$cert" "https://localhost:$port/"; then
  base="https://localhost:$port"
  step "the server answers HTTPS with the installed certificate"
  python3 "$check" "$base" redirect || fail "plain HTTP on the TLS port"
elif grep -q VORN_TLS_CERT /usr/lib/pelmora/pelmora; then
  fail "VORN_TLS_CERT is set but the server does not answer HTTPS on port $port"
else
  base="http://localhost:$port"
  step "NOTE: this build of the server does not read VORN_TLS_CERT yet: checking over plain HTTP"
fi

step "page and terminal ($base)"
python3 "$check" --cafile "$cert" "$base" page || fail "page"
session=$(python3 "$check" --cafile "$cert" "$base" terminal "$password" "$marker") || fail "terminal"
step "terminal $session echoes"
[[ -s /var/lib/pelmora/pelmora_auth.json ]] || fail "the password was not kept in /var/lib/pelmora"

step "a stop of the service keeps the shell; the next start resumes it"
stop_server "$server_pid"
TMUX_TMPDIR="$work/tmux-main" tmux has-session -t "=$session" 2>/dev/null || fail "the shell ended with the service"
start_server main "$port" ""
python3 "$check" --cafile "$cert" "$base" resume "$password" "$session" "$marker" || fail "resume after a restart"

step "upgrade (dpkg -i again) while the server runs"
auth_sum=$(file_sum /var/lib/pelmora/pelmora_auth.json)
settings_sum=$(file_sum /etc/default/pelmora)
cert_sum=$(file_sum "$cert")
dpkg -i "$deb" >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "dpkg -i (upgrade)"; }
[[ "$(file_sum /var/lib/pelmora/pelmora_auth.json)" == "$auth_sum" ]] || fail "the upgrade changed the data"
[[ "$(file_sum /etc/default/pelmora)" == "$settings_sum" ]] || fail "the upgrade changed /etc/default/pelmora"
[[ "$(file_sum "$cert")" == "$cert_sum" ]] || fail "the upgrade replaced the certificate"
python3 "$check" --cafile "$cert" "$base" resume "$password" "$session" "$marker" || fail "resume after the upgrade"
stop_server "$server_pid"

if unshare --mount --propagation private true 2>/dev/null; then
  step "without an account with UID 1000: the server starts and says why local shells cannot open"
  grep -v '^[^:]*:[^:]*:1000:' /etc/passwd >"$work/passwd-without-1000"
  other_port=$(free_port)
  start_server no-admin "$other_port" "mount --bind '$work/passwd-without-1000' /etc/passwd || exit 3
if getent passwd 1000 >/dev/null; then exit 3; fi" "VORN_PKGVAR=$work/no-admin-data"
  other_base="${base%:*}:$other_port"
  python3 "$check" --cafile "$cert" "$other_base" page || fail "page without UID 1000"
  python3 "$check" --cafile "$cert" "$other_base" refused "$password" "UID 为 1000" || fail "terminal without UID 1000"
  grep -q "UID 为 1000" "$work/no-admin-data/pelmora.log" || fail "the log does not say why the shell could not open"
  stop_server "$server_pid"

  # systemd cannot run here: the server is made to believe it does (/run/systemd/system)
  # and finds a stand-in systemd-run that records its arguments and runs the command.
  step "under systemd the tmux server starts through systemd-run --scope, once; a failing systemd-run is survived"
  mkdir -p "$work/fake-bin"
  cat >"$work/fake-bin/systemd-run" <<FAKE
#!/bin/sh
echo "\$*" >>"$work/systemd-run.log"
[ -e "$work/systemd-run.fails" ] && exit 1
while [ "\$1" != -- ]; do shift; done
shift
exec "\$@"
FAKE
  chmod +x "$work/fake-bin/systemd-run"
  fake_systemd="mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system || exit 3"
  for outcome in scope fallback; do
    [[ "$outcome" == fallback ]] && touch "$work/systemd-run.fails"
    rm -f "$work/systemd-run.log"
    other_port=$(free_port)
    start_server "systemd-$outcome" "$other_port" "$fake_systemd" "VORN_PKGVAR=$work/systemd-$outcome-data" \
      "PATH=$work/fake-bin:/usr/sbin:/usr/bin:/sbin:/bin"
    python3 "$check" --cafile "$cert" "${base%:*}:$other_port" terminal "$password" "$marker" >/dev/null \
      || fail "terminal with systemd-run ($outcome)"
    [[ "$(grep -c -- '--scope' "$work/systemd-run.log")" == 1 ]] && grep -q -- '-- tmux new-session -d -s pelmora-watch' "$work/systemd-run.log" \
      || fail "systemd-run calls ($outcome): $(cat "$work/systemd-run.log" 2>/dev/null)"
    if [[ "$outcome" == fallback ]]; then
      grep -q "systemd scope" "$work/systemd-$outcome-data/pelmora.log" || fail "the failed systemd-run is not logged"
    fi
    stop_server "$server_pid"
  done
else
  step "NOTE: no mount namespaces here: the runs without UID 1000 and with systemd-run are not checked"
fi

systemd_port=$(free_port)
if command -v unshare >/dev/null && start_private_systemd "$systemd_port"; then
  step "under a real systemd: the unit starts; the tmux server is outside its control group"
  in_systemd systemctl start pelmora || fail "systemctl start pelmora: $(in_systemd systemctl status pelmora --no-pager 2>&1)"
  wait_for_port "$systemd_port" || fail "the unit does not listen: $(in_systemd systemctl status pelmora --no-pager 2>&1)"
  systemd_base="${base%:*}:$systemd_port"
  session=$(python3 "$check" --cafile "$cert" "$systemd_base" terminal "$password" "$marker") || fail "terminal under systemd"
  cgroup=$(tmux_server_cgroup "$work/tmux-systemd") || fail "no tmux server under systemd"
  [[ "$cgroup" == *.scope* && "$cgroup" != *pelmora.service* ]] || fail "the tmux server is in $cgroup"

  step "systemctl restart pelmora keeps the shell, and the new service resumes it"
  main_pid=$(in_systemd systemctl show -p MainPID --value pelmora)
  in_systemd systemctl restart pelmora || fail "systemctl restart pelmora"
  [[ "$(in_systemd systemctl show -p MainPID --value pelmora)" != "$main_pid" ]] || fail "restart kept the same process"
  wait_for_port "$systemd_port" || fail "the unit does not listen after the restart"
  python3 "$check" --cafile "$cert" "$systemd_base" resume "$password" "$session" "$marker" || fail "resume after systemctl restart"

  step "systemctl stop pelmora leaves the shell running"
  in_systemd systemctl stop pelmora || fail "systemctl stop pelmora"
  [[ "$(in_systemd systemctl is-active pelmora || true)" == inactive ]] || fail "the unit is still active after stop"
  TMUX_TMPDIR="$work/tmux-systemd" tmux has-session -t "=$session" 2>/dev/null || fail "the shell ended with systemctl stop"
  kill -KILL "$systemd_pid"
  systemd_pid=""
else
  step "NOTE: systemd cannot run as PID 1 of a private namespace here: systemctl restart is not checked ($(tail -n 3 "$work/systemd.out" 2>/dev/null))"
fi

step "dpkg -r keeps data and settings"
dpkg -r pelmora >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
[[ ! -e /usr/lib/pelmora/pelmora ]] || fail "dpkg -r left the server"
[[ -s /var/lib/pelmora/pelmora_auth.json && -s /etc/default/pelmora && -s "$cert" ]] || fail "dpkg -r removed data or settings"
[[ "$(dpkg-query -W -f='${Status}' pelmora)" == "deinstall ok config-files" ]] || fail "state after dpkg -r: $(dpkg-query -W -f='${Status}' pelmora)"

step "dpkg -P removes them"
dpkg -P pelmora >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg -P"; }
installed=0
for path in /var/lib/pelmora /etc/default/pelmora /etc/pelmora /usr/share/pelmora; do
  [[ ! -e "$path" ]] || fail "dpkg -P left $path"
done
step "all package checks passed"
