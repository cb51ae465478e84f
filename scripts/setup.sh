#!/usr/bin/env bash
# Sets up a machine for tessaline: system libraries (apt-get, only when missing),
# the Python build, runtime and plotting dependencies (pip), then builds and
# installs the package. With --tests it also installs what the tests need: the
# GoogleTest library and the test extra (pytest, hypothesis and every optional
# extra, which the tests exercise).
# Idempotent; quick when everything is in place (the CMake build is incremental).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
DEBIAN_PACKAGES=(g++ cmake pkg-config libsuitesparse-dev libarpack2-dev libopenblas-dev libeigen3-dev)
PY_GROUPS=(build runtime plot)
case "${1:-}" in
  "") ;;
  --tests) DEBIAN_PACKAGES+=(libgtest-dev); PY_GROUPS+=(test) ;;
  *) echo "usage: scripts/setup.sh [--tests]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The requirements come from pyproject.toml; pip runs only when one is missing or
# its installed version does not satisfy it (scikit-build-core older than 1.2
# cannot read the dynamic version).
mapfile -t PY_DEPS < <("$PYTHON" scripts/requirements.py "${PY_GROUPS[@]}")
if ! "$PYTHON" - "${PY_DEPS[@]}" <<'PY'
import sys
from importlib.metadata import version, PackageNotFoundError
try:
    from packaging.requirements import Requirement
except ImportError:
    sys.exit(1)
for req in map(Requirement, sys.argv[1:]):
    try:
        installed = version(req.name)
    except PackageNotFoundError:
        sys.exit(1)
    if not req.specifier.contains(installed, prereleases=True):
        sys.exit(1)
PY
then
  "$PYTHON" -m pip install -q --root-user-action=ignore "${PY_DEPS[@]}"
fi

# Build and install the package; without build isolation the persistent build
# directory under build/ makes a repeated install an incremental rebuild.
"$PYTHON" -m pip install -q --root-user-action=ignore --no-build-isolation --no-deps .
