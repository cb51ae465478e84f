#!/usr/bin/env bash
# Builds the extensions tessaline._core and tessaline._engine with AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build directory of its own, and runs the Python
# test suite against it. Nothing is installed: the sanitised module and a copy of
# the tessaline package are staged in a temporary directory that goes first on
# PYTHONPATH, so the normally installed package is left as it is.
#
# Usage: scripts/test_sanitized_extension.sh [pytest options...]
#   e.g. scripts/test_sanitized_extension.sh -m "not slow" --fuzz-examples=300
# The build directory is build/asan-ext unless TESSALINE_ASAN_EXT_BUILD_DIR says
# otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
BUILD_DIR=${TESSALINE_ASAN_EXT_BUILD_DIR:-build/asan-ext}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALINE_PYTHON=ON \
  -DTESSALINE_TESTS=OFF -DTESSALINE_SANITIZE=ON -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target _core _engine tessaline_arpack_lock

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r tessaline "$stage/"
find "$stage/tessaline" \( -name '_core*.so' -o -name '_engine*.so' -o -name 'libtessaline_*.so' \
  -o -name '__pycache__' \) -prune -exec rm -rf {} +
for name in _core _engine libtessaline_arpack_lock; do
  shopt -s nullglob
  modules=("$BUILD_DIR"/$name*.so)
  shopt -u nullglob
  if ((${#modules[@]} != 1)); then
    echo "test_sanitized_extension: expected one built $name module in $BUILD_DIR, found ${#modules[@]}" >&2
    exit 1
  fi
  # The lock library goes where the installed package keeps it, out of the package's modules.
  destination="$stage/tessaline"
  if [[ $name == lib* ]]; then destination="$stage/tessaline/_libs"; mkdir -p "$destination"; fi
  cp "${modules[0]}" "$destination/"
done

# The interpreter is not instrumented, so the ASan runtime has to be loaded before
# anything else, and the C++ runtime with it: ASan resolves the real __cxa_throw
# when it starts, and without libstdc++ already loaded every exception thrown by
# the extension would stop the run.
# Leak checking stays off: at exit CPython deliberately leaves its own objects
# allocated, and leaks of the native code are what the C++ unit tests under
# LeakSanitizer and the Python leak tests look for.
# Reports go to files: pytest captures the output of a test at the file
# descriptor level, and a report written there is lost when the sanitiser then
# aborts the process.
logs="$stage/sanitizer-logs"
mkdir "$logs"
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
export PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1

# From tests/, so that the staged package, not the source tree, is imported; and
# make sure that it really is the sanitised module.
cd tests
"$PYTHON" - "$stage" <<'PY'
import sys
import tessaline._core as core
import tessaline._engine as engine
for module in (core, engine):
    if not module.__file__.startswith(sys.argv[1]):
        sys.exit(f"test_sanitized_extension: imported {module.__file__}, not the sanitised build")
PY
status=0
"$PYTHON" -m pytest -c ../pyproject.toml --rootdir .. -p no:cacheprovider python --sanitized "$@" || status=$?

shopt -s nullglob
reports=("$logs"/*)
shopt -u nullglob
if ((${#reports[@]})); then
  echo "test_sanitized_extension: sanitiser reports:" >&2
  cat "${reports[@]}" >&2
  exit 1
fi
exit "$status"
