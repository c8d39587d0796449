#!/usr/bin/env bash
# Installs the npm packages of one folder (ui, tests/npm) exactly as its
# lock file pins them. An install made from the same lock file is kept:
# npm is not run at all then, so nothing that a running build, test or app
# uses is pulled away, and a machine without the registry can build again.
set -euo pipefail

dir="$(cd "${1:?usage: npm-install.sh FOLDER}" && pwd)"
lock="$dir/package-lock.json"
stamp="$dir/node_modules/.velk-lock.sha256"
want="$(sha256sum "$lock" | cut -d' ' -f1)"

current() { [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; }
current && exit 0

# Two set-ups at once (`./run` beside `./test`) install one after the other,
# and the second finds the first one's install current. The lock is held
# on the folder itself: `npm ci` replaces node_modules, and with it anything
# kept inside.
exec 9<"$dir"
flock 9
current && exit 0
(cd "$dir" && npm ci --no-audit --no-fund)
# Written last: an install cut short leaves no stamp, and the next set-up
# installs again.
echo "$want" > "$stamp.tmp"
mv "$stamp.tmp" "$stamp"
