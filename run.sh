#!/usr/bin/env bash
# Set-up, Release build, then start BrindleHub on http://127.0.0.1:8790 with the default data folder.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
# The product's flags, also in a build directory that test.sh configured for a CI-style test build.
# No test or benchmark targets: their libraries (GoogleTest, Google Benchmark) are test.sh's to install.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARA_LIBRARY_OPTIMIZATION= \
  -DTESSARA_BUILD_TESTS=OFF -DTESSARA_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target brindlehub
exec "$BUILD_DIR/brindlehub" "$@"
