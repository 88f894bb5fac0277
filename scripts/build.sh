#!/usr/bin/env bash
# Configures and builds Pelmora into a build folder.
#   scripts/build.sh [build-folder] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-build}
shift || true
export CCACHE_BASEDIR=$PWD
cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$folder" -j"$(nproc)"
