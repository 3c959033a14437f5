#!/usr/bin/env bash
# bench_stalled_files (file answers held behind shut HTTP/2 windows from 64 addresses, against the
# program's open descriptors; loopback, a sign-in and an import beside them) inside a network
# namespace this script makes, with the server's and the peers' 10.203.0.x addresses on its
# loopback device: nothing leaves it. The open-file limit (soft and hard) of the bench and of the
# programs it starts is BENCH_NOFILE (20000, as on a server's default). Needs root (unshare -n).
#
#   bench/stalled_files_lan.sh NAME=PROGRAM [NAME=PROGRAM ...]
#   BENCH=path/to/bench_stalled_files (default build-rel/bench/bench_stalled_files); the program's
#   own variables (BENCH_ADDRESSES, BENCH_HOLD_S, ...) pass through.
set -euo pipefail
bench=${BENCH:-build-rel/bench/bench_stalled_files}
exec unshare -n bash -c '
  set -e
  ulimit -n "${BENCH_NOFILE:-20000}"
  ip link set lo up
  for i in $(seq 1 70); do ip addr add 10.203.0.$i/24 dev lo; done
  BENCH_LAN_PREFIX=10.203.0. exec "$0" "$@"' "$bench" "$@"
