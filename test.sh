#!/usr/bin/env bash
# Set-up, build, then every test suite that exists: front end, sidecars, CTest last.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

start=$(date +%s)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
end=$(date +%s)
echo "test.sh: build took $((end - start)) s"

failed=0

if [ -f frontend/package.json ]; then
  echo "== front end tests =="
  # The build has already run npm ci when node_modules was missing or stale.
  (cd frontend && { [ -d node_modules ] || npm ci --no-audit --no-fund; } && npm test) || failed=1
fi

shopt -s nullglob
sidecar_tests=(sidecars/*/tests)
if [ "${#sidecar_tests[@]}" -gt 0 ]; then
  echo "== sidecar tests =="
  # Debian's interpreter has the test packages; the first python3 on PATH may not.
  /usr/bin/python3 -m pytest -q "${sidecar_tests[@]}" || failed=1
fi

echo "== C++ tests =="
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 || failed=1

exit $failed
