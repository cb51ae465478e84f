#!/usr/bin/env bash
# Sets everything up, then runs the main job: solve the built-in example waveguide.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cd /tmp && "${PYTHON:-python3}" -m tessaline "$@"
