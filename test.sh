#!/usr/bin/env bash
# Set-up, build, then every test suite that exists: front end, sidecars, CTest last.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh --tests

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# The libraries' optimization level and unity batch size for this build (cmake/build_speed.cmake).
# The defaults are the product's; CI, which builds only to run the tests, sets lighter ones
# (.ci/run). Passed on every configure, so a build directory never keeps an earlier run's values.
LIBRARY_OPTIMIZATION=${LIBRARY_OPTIMIZATION:-}
LIBRARY_BATCH=${LIBRARY_BATCH:-6}

# Compiler cache hits and misses so far (the build's own are the difference).
ccache_counts() {
  command -v ccache >/dev/null && ccache --print-stats 2>/dev/null |
    awk '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 } $1 == "cache_miss" { m += $2 }
         END { print h + 0, m + 0 }' || echo "0 0"
}

read -r hits0 misses0 < <(ccache_counts)
start=$(date +%s)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} -DTESSARA_BUILD_TESTS=ON -DTESSARA_BUILD_BENCH=ON \
  -DTESSARA_LIBRARY_OPTIMIZATION="$LIBRARY_OPTIMIZATION" -DTESSARA_UNITY_LIBRARY_BATCH="$LIBRARY_BATCH" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
end=$(date +%s)
read -r hits1 misses1 < <(ccache_counts)
echo "test.sh: build took $((end - start)) s (compiler cache: $((hits1 - hits0)) hits, $((misses1 - misses0)) misses)"

failed=0
failures=()
failed_logs=()

if [ -f frontend/package.json ]; then
  echo "== front end tests =="
  # The build has already run npm ci when node_modules was missing or stale.
  (cd frontend && { [ -d node_modules ] || npm ci --no-audit --no-fund; } && npm test) 2>&1 | tee "$BUILD_DIR/frontend-tests.log" ||
    { failed=1; failures+=("front end tests"); failed_logs+=("$BUILD_DIR/frontend-tests.log"); }
fi

shopt -s nullglob
sidecar_tests=(sidecars/*/tests)
if [ "${#sidecar_tests[@]}" -gt 0 ]; then
  echo "== sidecar tests =="
  # Debian's interpreter has the test packages; the first python3 on PATH may not. Each add-on's
  # suite runs in a process of its own: the add-ons share module names (app, ...) and process-wide
  # state such as logging, which one suite's imports would otherwise leave to the next.
  : > "$BUILD_DIR/sidecar-tests.log"
  sidecars_failed=0
  for suite in "${sidecar_tests[@]}"; do
    /usr/bin/python3 -m pytest -q "$suite" 2>&1 | tee -a "$BUILD_DIR/sidecar-tests.log" ||
      { sidecars_failed=1; failures+=("sidecar tests ($suite)"); }
  done
  if [ "$sidecars_failed" = 1 ]; then
    failed=1
    failed_logs+=("$BUILD_DIR/sidecar-tests.log")
  fi
fi

echo "== C++ tests =="
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 || { failed=1; failures+=("C++ tests"); }

# CI keeps only the end of the output: name what failed there.
if [ "$failed" -ne 0 ]; then
  for log in "${failed_logs[@]}"; do
    grep -a -E -A12 "FAIL |FAILED|×" "$log" | head -80 || true
  done
  echo "test.sh: FAILED: ${failures[*]}"
else
  echo "test.sh: every suite passed"
fi

exit $failed
