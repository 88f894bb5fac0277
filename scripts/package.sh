#!/usr/bin/env bash
# Builds the Debian package pelmora_<version>_<arch>.deb (CPack) and prints its path as
# the last line of its output.
#   scripts/package.sh                 # Release build in build-release (tests off)
#   scripts/package.sh BUILD-FOLDER    # package an existing build folder as configured
# An existing folder is brought up to date first (nothing is compiled when it is); CI
# packages its plain RelWithDebInfo build this way, which is the Release code at -O2 with
# line tables, and the packaged binary is stripped. Needs dpkg-shlibdeps (dpkg-dev) for
# the library dependencies; the front end is built (npm) when it is not yet.
set -euo pipefail
cd "$(dirname "$0")/.."

folder=${1:-build-release}
if [[ -f "$folder/CMakeCache.txt" ]]; then
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$folder/CMakeCache.txt")
  bash scripts/build.sh "$folder" -DCMAKE_BUILD_TYPE="${build_type:-Release}" >&2
else
  bash scripts/build.sh "$folder" -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF >&2
fi

bash scripts/build-ui.sh >&2
for file in ui/index.html ui/terminal.html ui/assets/vendor/xterm.js ui/assets/vendor/xterm.js.gz; do
  [[ -s "$file" ]] || { echo "package: $file is missing" >&2; exit 1; }
done

output="$PWD/$folder/packages"
rm -rf "$output"
mkdir -p "$output"
(cd "$folder" && cpack -G DEB -B "$output") >&2
packages=("$output"/pelmora_*.deb)
[[ -f "${packages[0]}" ]] || { echo "package: cpack made no pelmora_*.deb in $output" >&2; exit 1; }
dpkg-deb --info "${packages[0]}" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\):/package: \1:/p' >&2
echo "${packages[0]}"
