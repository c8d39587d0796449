#!/usr/bin/env bash
# Installs what VELK builds and runs with on Debian 12: the Debian packages
# and the UI's npm packages. With --tests (./test) also what only the tests
# use: their Debian packages and the real peers in tests/npm. Safe to run
# again: only missing Debian packages are installed, and npm runs only
# where a lock file changed since the last install.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lists=("$here/debian-packages.txt")
tests=false
case "${1:-}" in
  "") ;;
  --tests) tests=true; lists+=("$here/debian-packages-tests.txt") ;;
  *) echo "usage: setup-deps.sh [--tests]" >&2; exit 2 ;;
esac

mapfile -t pkgs < <(grep -hvE '^\s*(#|$)' "${lists[@]}")

# One dpkg-query for the lot: a second start should cost next to nothing.
mapfile -t installed < <(dpkg-query -W -f='${binary:Package} ${Package} ${db:Status-Abbrev}\n' "${pkgs[@]}" 2>/dev/null |
  awk '$3 == "ii" { print $1; print $2 }')
declare -A have=()
for p in "${installed[@]}"; do have[$p]=1; done
missing=()
for p in "${pkgs[@]}"; do
  [ -n "${have[$p]:-}" ] || missing+=("$p")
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

# The UI's npm packages.
if [ -f "$here/../ui/package-lock.json" ]; then
  "$here/npm-install.sh" "$here/../ui"
fi

# The real peers the native tests talk to (official provider clients, the
# Claude Code, Codex and OpenCode CLIs, MCP servers), pinned in
# tests/npm/package-lock.json. The three CLIs bring their programs as
# platform packages of their own; OpenCode's install script only links the
# one for this machine (nothing is fetched).
if $tests; then
  "$here/npm-install.sh" "$here/../tests/npm"
fi
