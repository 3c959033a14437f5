#!/usr/bin/env bash
# Set-up, Release build, then start BrindleHub on http://127.0.0.1:8790 with the default data folder.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target brindlehub
exec "$BUILD_DIR/brindlehub" "$@"
