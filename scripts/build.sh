#!/usr/bin/env bash
# Builds the installer and its programs, optimised, without tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLIX_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
