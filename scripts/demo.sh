#!/usr/bin/env bash
# Sets everything up, then runs the main job: solves the built-in silicon strip
# waveguide, prints its guided modes (TE0 and TM0) and saves a picture of the
# fundamental mode as tessaline_mode.png in the repository root. Extra arguments
# go to the command line (python -m tessaline --help lists them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
# Run outside the source tree so that the installed package (with its compiled
# core) is imported rather than the sources; the picture is the demo's own, so a
# second run replaces it (--force).
cd "${TMPDIR:-/tmp}" && "${PYTHON:-python3}" -m tessaline --output "$root/tessaline_mode.png" --force "$@"
