#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (a compiler
# warning is an error), and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENLIX_SANITIZE=ON -DQUENLIX_TESTS=ON -DQUENLIX_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
