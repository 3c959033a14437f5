#!/usr/bin/env bash
# bench_stalled_files (answers held behind shut HTTP/2 windows from BENCH_ADDRESSES addresses, 64 by
# default, against the program's open descriptors and memory; loopback, a sign-in and an import
# beside them) inside a network namespace this script makes, with the server's and the peers'
# 10.203.0.x addresses on its loopback device: nothing leaves it. The open-file limit (soft and
# hard) of the bench and of the programs it starts is BENCH_NOFILE (20000, as on a server's
# default). Needs root (unshare -n).
#
# BENCH_FAKE_NOFILE: the programs read their limit as this (bench/fake_open_file_limit.c, preloaded),
# so they take the shares of that limit where this machine cannot raise the hard limit to it; what
# they may really open stays BENCH_NOFILE.
#
#   bench/stalled_files_lan.sh NAME=PROGRAM [NAME=PROGRAM ...]
#   BENCH=path/to/bench_stalled_files (default build-rel/bench/bench_stalled_files); the program's
#   own variables (BENCH_ADDRESSES, BENCH_HOLD_S, ...) pass through.
set -euo pipefail
bench=${BENCH:-build-rel/bench/bench_stalled_files}
if [[ -n "${BENCH_FAKE_NOFILE:-}" ]]; then
  shim_dir=$(mktemp -d)
  trap 'rm -rf "$shim_dir"' EXIT
  cc -O2 -shared -fPIC -o "$shim_dir/fake_open_file_limit.so" "$(dirname "$0")/fake_open_file_limit.c" -ldl
  export LD_PRELOAD="$shim_dir/fake_open_file_limit.so${LD_PRELOAD:+:$LD_PRELOAD}"
fi
unshare -n bash -c '
  set -e
  ulimit -n "${BENCH_NOFILE:-20000}"
  ip link set lo up
  for i in $(seq 1 $(( ${BENCH_ADDRESSES:-64} + 7 ))); do ip addr add 10.203.0.$i/24 dev lo; done
  BENCH_LAN_PREFIX=10.203.0. exec "$0" "$@"' "$bench" "$@"
