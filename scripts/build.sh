#!/usr/bin/env bash
# Configures (once) and builds into ./build with Ninja and ccache.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Paths relative to the folder above the tree, and no build directory in
# the hash, so that a second work tree of the same sources hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
if [ -x scripts/build-ui.sh ]; then
  scripts/build-ui.sh
fi
# VELK_WERROR=ON (./test) builds with warnings as errors; it is kept in the
# build's cache, so a later build without it sets it back only when told
# (VELK_WERROR=OFF).
werror=()
if [ -n "${VELK_WERROR:-}" ]; then werror=(-DVELK_WERROR="$VELK_WERROR"); fi
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${werror[@]}"
elif [ ${#werror[@]} -gt 0 ] && ! grep -qx "VELK_WERROR:BOOL=$VELK_WERROR" build/CMakeCache.txt; then
  cmake -S . -B build "${werror[@]}" >/dev/null
fi
# Targets as arguments (./test adds `bench`); none builds the default set.
ninja -C build -j "${VELK_JOBS:-$(nproc)}" "$@"
