#!/usr/bin/env bash
# Builds the browser front end: installs the pinned npm packages of ui/ (npm ci against the
# committed package-lock.json) and copies the terminal emulator and its addons into ui/assets/vendor, which
# the service serves below /assets. Nothing else is compiled. Skips the npm work when the
# vendor folder was already built from the same lock file. Then writes a gzip copy beside
# every text asset (name.js.gz), which the service sends to browsers that accept gzip; a
# copy older than its file is rewritten, and the service ignores stale or missing copies.
set -euo pipefail

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ui_dir="$repo_root/ui"
vendor_dir="$ui_dir/assets/vendor"
stamp_file="$vendor_dir/.package-lock.sha256"

lock_sum="$(sha256sum "$ui_dir/package-lock.json" | cut -d' ' -f1)"
addons=(fit search web-links webgl clipboard image unicode11)
vendor_files=(xterm.js xterm.css)
for addon in "${addons[@]}"; do vendor_files+=("addon-$addon.js"); done

up_to_date=1
[[ -f "$stamp_file" && "$(cat "$stamp_file")" == "$lock_sum" ]] || up_to_date=0
for file in "${vendor_files[@]}"; do
  [[ -s "$vendor_dir/$file" ]] || up_to_date=0
done
# Compressed copies of the text assets, rewritten where older than the file itself.
compress_assets() {
  local count=0 file
  while IFS= read -r -d '' file; do
    if [[ ! -f "$file.gz" || "$file" -nt "$file.gz" ]]; then
      gzip -9 -n -c "$file" >"$file.gz.tmp" && touch -r "$file" "$file.gz.tmp" && mv "$file.gz.tmp" "$file.gz"
      count=$((count + 1))
    fi
  done < <(find "$ui_dir/assets" -type f \( -name '*.js' -o -name '*.css' -o -name '*.svg' -o -name '*.json' \) -print0)
  echo "build-ui: $count compressed asset copies written"
}

if ((up_to_date)) && [[ "${1:-}" != "--force" ]]; then
  echo "build-ui: ui/assets/vendor is up to date"
  compress_assets
  exit 0
fi

command -v npm >/dev/null || { echo "build-ui: npm is required (see scripts/install-deps.sh)" >&2; exit 1; }

echo "build-ui: installing npm packages"
(cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error)

modules="$ui_dir/node_modules/@xterm"
rm -rf "$vendor_dir"
mkdir -p "$vendor_dir"
# The ES module builds, saved as .js: a module script must arrive with a JavaScript
# content type, and every static file server knows ".js".
cp "$modules/xterm/lib/xterm.mjs" "$vendor_dir/xterm.js"
cp "$modules/xterm/css/xterm.css" "$vendor_dir/xterm.css"
for addon in "${addons[@]}"; do
  cp "$modules/addon-$addon/lib/addon-$addon.mjs" "$vendor_dir/addon-$addon.js"
done
cp "$modules/xterm/LICENSE" "$vendor_dir/LICENSE.xterm"
# The bundles end with a source-map comment; without the maps the browser's developer
# tools would ask for files that are not there.
sed -i '/^\/\/# sourceMappingURL=/d' "$vendor_dir"/*.js
echo "$lock_sum" >"$stamp_file"
echo "build-ui: copied xterm $(node -p "require('$modules/xterm/package.json').version") and its addons (${addons[*]}) into ui/assets/vendor"
compress_assets
