#!/usr/bin/env bash
# Installs the Debian 12 packages VELK builds and tests with. Safe to run
# again: only packages that are missing are installed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
list="$here/debian-packages.txt"

mapfile -t pkgs < <(grep -vE '^\s*(#|$)' "$list")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -gt 0 ]; then
echo "Installing ${#missing[@]} Debian packages: ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The UI toolchain: Node.js 20 with its bundled npm. The machine image ships it;
# Debian's own nodejs (18) is only the fallback when none is there.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi

# The UI's npm packages, exactly as the lock file pins them. An install made
# from the same lock file is kept, so a machine without the registry can
# build again.
ui="$here/../ui"
if [ -f "$ui/package-lock.json" ]; then
  stamp="$ui/node_modules/.velk-lock.sha256"
  want="$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$ui" && npm ci --no-audit --no-fund)
    echo "$want" > "$stamp"
  fi
fi

# The real peers the native tests talk to (official provider clients, the
# Claude Code and Codex CLIs, later MCP servers and the other agent CLIs),
# pinned in tests/npm/package-lock.json. The Claude Code, Codex and OpenCode
# packages bring their programs as platform packages of their own; OpenCode's
# install script only links the one for this machine (nothing is fetched).
(cd "$(dirname "$0")/../tests/npm" && npm ci --no-audit --no-fund)
