#!/usr/bin/env bash
# Sets up a machine for tessaline: system libraries (apt-get, only when missing),
# Python build and test dependencies (pip), then builds and installs the package.
# Idempotent; quick when everything is in place (the CMake build is incremental).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
DEBIAN_PACKAGES=(g++ cmake pkg-config libsuitesparse-dev libarpack2-dev libopenblas-dev libeigen3-dev libgtest-dev)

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

# Python build and test dependencies; pip skips what is already satisfied.
# A dependency counts only when its installed version satisfies the requirement
# (scikit-build-core older than 1.2 cannot read the dynamic version).
PY_DEPS=("scikit-build-core>=1.2" "cmake>=3.24" "ninja" "numpy>=1.24" "scipy>=1.10" "pytest>=7" "hypothesis>=6" "matplotlib>=3.6" "h5py>=3.0" "xarray>=2022.06" "mpmath>=1.2" "tqdm>=4.60" "distributed>=2023.1" "import-linter>=2.1")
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
