#!/usr/bin/env bash
# Shells are login shells of the NAS administrator, the account with UID 1000. Machines
# without one (fresh CI machines, containers) get a local account "pelmora-admin".
set -euo pipefail
if ! getent passwd 1000 >/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" useradd --create-home --uid 1000 --shell /bin/bash pelmora-admin
fi
