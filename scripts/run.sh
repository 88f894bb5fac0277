#!/usr/bin/env bash
# Installs what is missing, builds Pelmora with its bundled front end and runs it.
# VORN_PKGVAR (data, default ./data), VORN_APPDEST (default: this repository, whose ui/
# folder holds the front end) and VORN_SERVICE_PORT (default 5122) may be set beforehand.
set -euo pipefail
cd "$(dirname "$0")/.."
repository=$PWD

bash scripts/install-deps.sh
bash scripts/ensure-admin-account.sh
bash scripts/build.sh build -DPELMORA_TESTS=OFF
if [[ -f scripts/build-ui.sh ]]; then bash scripts/build-ui.sh; fi

export VORN_PKGVAR=${VORN_PKGVAR:-$repository/data}
export VORN_APPDEST=${VORN_APPDEST:-$repository}
export VORN_SERVICE_PORT=${VORN_SERVICE_PORT:-5122}
mkdir -p "$VORN_PKGVAR"
echo "Pelmora: http://localhost:$VORN_SERVICE_PORT/  (data in $VORN_PKGVAR)"
exec "$repository/build/pelmora"
