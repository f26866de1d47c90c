#!/usr/bin/env bash
# Installs every Debian package listed in scripts/deps/*.apt that is missing, then the npm
# packages of every test or packaging folder that has a package.json. Safe to run again: it
# installs only what is absent.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

mapfile -t wanted < <(cat scripts/deps/*.apt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The machine image may bring its own Node.js with npm; only without one is Debian's npm needed.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# Folders with their own npm dependencies: the servers and browser drivers of the e2e tests, and
# the web-view DLL the Windows build ships (packaging/windows).
while IFS= read -r pj; do
  dir=$(dirname "$pj")
  if [ ! -d "$dir/node_modules" ] || [ "$pj" -nt "$dir/node_modules" ]; then
    echo "npm install in $dir"
    (cd "$dir" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi)
    touch "$dir/node_modules"
  fi
done < <(find tests bench packaging -name package.json -not -path '*/node_modules/*' 2>/dev/null | sort)
