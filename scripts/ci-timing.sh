#!/usr/bin/env bash
# Wall time of each phase of a test run: the install, the build, ctest and
# the UI tests, read from the phase lines ./test prints.
#
#   scripts/ci-timing.sh                 runs .ci/run and then prints them
#   scripts/ci-timing.sh CMD [ARG...]    runs CMD (e.g. ./test) instead
#   scripts/ci-timing.sh --log FILE      reads the output of an earlier run
#
# A run's output is kept in $VELK_TIMING_LOG (default: a new file under
# ${TMPDIR:-/tmp}); the exit status is the run's.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

report() {
  awk 'BEGIN { n = 0 }
    /^\[velk-phase\] / { name[n] = $2; at[n] = $3; n++ }
    END {
      if (n < 2) { print "no phase lines in the run output" > "/dev/stderr"; exit 1 }
      for (i = 0; i + 1 < n; i++) {
        s = at[i + 1] - at[i]
        printf "%-9s %4dm%02ds  (%.1f s)\n", name[i], int(s / 60), int(s) % 60, s
      }
      s = at[n - 1] - at[0]
      printf "%-9s %4dm%02ds  (%.1f s)\n", "total", int(s / 60), int(s) % 60, s
      if (name[n - 1] != "end") print "(the run stopped during " name[n - 1] ")"
    }' "$1"
}

if [ "${1:-}" = "--log" ]; then
  [ $# -eq 2 ] || { echo "usage: $0 --log FILE" >&2; exit 2; }
  report "$2"
  exit
fi

log="${VELK_TIMING_LOG:-$(mktemp "${TMPDIR:-/tmp}/velk-timing.XXXXXX")}"
[ $# -gt 0 ] || set -- bash .ci/run
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
echo "run output: $log"
report "$log"
exit "$status"
