#!/usr/bin/env bash
# Runs the browser tests against a built pelmora binary:
#   tests/e2e/run.sh path/to/pelmora [node --test arguments...]
# Installs the test packages (npm ci), builds the front end and checks its code (tsc --noEmit,
# eslint), starts a private OpenSSH server on 127.0.0.1 with its own host key and a test
# account, runs the tests with node's test runner and headless /usr/bin/chromium, and stops
# what it started by pid.
# Needs root (useradd, sshd). Screenshots of failed tests land in tests/e2e/artifacts/.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 path/to/pelmora [node --test arguments...]" >&2
  exit 2
fi
binary="$(realpath "$1")"
shift
[[ -x "$binary" ]] || { echo "run.sh: $binary is not an executable" >&2; exit 2; }

e2e_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo_root="$(cd "$e2e_dir/../.." && pwd)"

(cd "$e2e_dir" && npm ci --no-audit --no-fund --loglevel=error)
"$repo_root/scripts/build-ui.sh"
# The front end's type check and lint, unless the caller ran them already (scripts/test.sh
# does, before the builds).
[[ "${PELMORA_UI_CHECKED:-}" == 1 ]] || "$repo_root/scripts/check-ui.sh"

# The account that the test SSH server lets in, with a password known to the tests.
ssh_user="pelmora_e2e"
ssh_password="e2e-ssh-Pw-4711"
if ! id "$ssh_user" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/bash "$ssh_user"
fi
echo "$ssh_user:$ssh_password" | chpasswd

work_dir="$(mktemp -d /tmp/pelmora-e2e-sshd-XXXXXX)"
sshd_pid=""
cleanup() {
  if [[ -n "$sshd_pid" ]] && kill -0 "$sshd_pid" 2>/dev/null; then
    kill "$sshd_pid"
    wait "$sshd_pid" 2>/dev/null || true
  fi
  rm -rf "$work_dir"
}
trap cleanup EXIT

ssh_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
ssh-keygen -q -t ed25519 -N '' -f "$work_dir/host_key"
cat >"$work_dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $work_dir/host_key
PidFile $work_dir/sshd.pid
AllowUsers $ssh_user
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
UsePAM yes
PermitRootLogin no
PrintMotd no
StrictModes no
Subsystem sftp internal-sftp
EOF
mkdir -p /run/sshd  # privilege separation directory, which sshd insists on
/usr/sbin/sshd -D -f "$work_dir/sshd_config" -E "$work_dir/sshd.log" &
sshd_pid=$!
for _ in $(seq 1 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$ssh_port") 2>/dev/null; then break; fi
  kill -0 "$sshd_pid" 2>/dev/null || { cat "$work_dir/sshd.log" >&2; exit 1; }
  sleep 0.1
done

export PELMORA_BINARY="$binary"
export PELMORA_E2E_SSH_PORT="$ssh_port"
export PELMORA_E2E_SSH_USER="$ssh_user"
export PELMORA_E2E_SSH_PASSWORD="$ssh_password"
# The fingerprint a user would check before trusting the server (ssh-keygen -l).
PELMORA_E2E_SSH_FINGERPRINT="$(ssh-keygen -l -E sha256 -f "$work_dir/host_key.pub" | awk '{print $2}')"
export PELMORA_E2E_SSH_FINGERPRINT
cd "$e2e_dir"
status=0
node --test --test-concurrency=1 "$@" || status=$?
if ((status)); then
  cp "$work_dir/sshd.log" "$e2e_dir/artifacts/sshd.log" 2>/dev/null || true
fi
exit "$status"
