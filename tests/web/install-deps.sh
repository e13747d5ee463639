#!/usr/bin/env bash
# Installs the page tests' npm packages (exact versions from the lock file)
# into a folder of the build tree. Skipped when that folder already holds
# the packages of the same lock file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
target=${1:?usage: install-deps.sh <folder>}
mkdir -p "$target"
# Absolute, since the install below runs inside the folder.
target=$(cd "$target" && pwd)
stamp="$target/lock.sha256"
want=$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" && -d "$target/node_modules/playwright-core" && -d "$target/node_modules/acorn" ]]; then
  exit 0
fi
command -v npm >/dev/null || { echo "install-deps: npm is missing (Debian package npm)" >&2; exit 1; }
cp "$here/package.json" "$here/package-lock.json" "$target/"
cd "$target"
npm ci --no-audit --no-fund --ignore-scripts --loglevel=error </dev/null
echo "$want" > "$stamp"
