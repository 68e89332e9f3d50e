#!/usr/bin/env bash
# Soak benchmark (not part of the tests): builds the module, then runs scripts/soak.py against the
# simulated host (at least --minutes, default 10, then until pieces have been evicted for --settle
# minutes) and prints its figures and a summary line.
#   scripts/soak.sh [--no-build] [--pattern views|sparse|rough|wander[,...]|mixed] [--pages N] [--minutes M]
#                   [--settle M] [--max-minutes M] [--relief METRES] [--rest S] [--module-dir DIR] [--strict] ...
# Exit 1 when the run broke (or, with --strict, when a goal failed), else 0. See scripts/soak.py --help.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--no-build" ]; then
  shift
else
  bash scripts/setup.sh
  cmake --preset default >/dev/null
  cmake --build --preset default
fi
exec python3 scripts/soak.py "$@"
