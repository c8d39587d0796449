#!/usr/bin/env bash
# The UI's tests: type check and Vitest on the stores, client layer and
# components, then the end-to-end run of the real window under a private X
# server through WebKitWebDriver. Screenshots of every page it visits land in
# build/ui-screens/. Expects ./build to hold the built application.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root="$PWD"
scripts/npm-install.sh ui
cd ui
npx tsc --noEmit
npx vitest run
rm -rf "$root/build/ui-screens"
# Xvfb keeps its screen in a file there, so a test can watch every frame the
# window paints from before it starts.
framebuffer="$(mktemp -d)"
trap 'rm -rf "$framebuffer"' EXIT
VELK_APP="$root/build/velk" VELK_UI_SCREENS="$root/build/ui-screens" \
  VELK_UI_FRAMEBUFFER="$framebuffer/Xvfb_screen0" \
  xvfb-run -a -s "-screen 0 1600x1000x24 -fbdir $framebuffer" npx vitest run --config vitest.e2e.config.ts
