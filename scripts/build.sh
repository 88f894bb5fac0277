#!/usr/bin/env bash
# Configures and builds Pelmora into a build folder.
#   scripts/build.sh [build-folder] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-build}
shift || true
export CCACHE_BASEDIR=$PWD
# Checkouts in other folders (worktrees, CI clones) share cached objects.
export CCACHE_NOHASHDIR=1
# The precompiled header is only cacheable when ccache may ignore its defines and times.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Ninja for new build folders; an existing folder keeps the generator it was made with.
generator=()
[[ -f "$folder/CMakeCache.txt" ]] || generator=(-G Ninja)
cmake -S . -B "$folder" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$folder" -j"$(nproc)"
