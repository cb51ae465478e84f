#!/usr/bin/env bash
# Sets everything up, then runs every test: the import-layer contract, the C++ unit
# tests through CTest, the
# same unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer,
# pytest on the installed package, and pytest again against the extension itself
# built with both sanitisers. Extra arguments go to both pytest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests

PYTHON=${PYTHON:-python3}
JOBS=$(nproc 2>/dev/null || echo 2)

# The Python package's layers (.importlinter): every import points down. Run from
# the root, where the import graph is read from the source tree.
lint-imports --no-cache

cmake -S . -B build/ctest -G Ninja -DTESSALINE_PYTHON=OFF -DTESSALINE_TESTS=ON >/dev/null
cmake --build build/ctest -j "$JOBS"
ctest --test-dir build/ctest --output-on-failure -j "$JOBS"

cmake -S . -B build/ctest-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_PYTHON=OFF \
  -DTESSALINE_TESTS=ON -DTESSALINE_SANITIZE=ON >/dev/null
cmake --build build/ctest-sanitize -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/ctest-sanitize --output-on-failure -j "$JOBS"

# Run from tests/ so that the installed package, not the source tree, is imported.
(cd tests && "$PYTHON" -m pytest -c ../pyproject.toml --rootdir .. python "$@")

bash scripts/test_sanitized_extension.sh -q "$@"
