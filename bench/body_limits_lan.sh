#!/usr/bin/env bash
# The local-network cases of bench_body_limits (one peer holding announced bodies while another
# signs in; HTTP/2 stream heads from ten addresses and the memory after they leave; 64 addresses
# with answers that cannot be sent and bodies that never end while another signs in), and the read of
# 2 MiB bodies in segments of a LAN's size (the loopback device's MTU set to 1500). The programs and
# their clients run inside a network namespace this script makes, with the server's and the
# clients' 10.203.0.x addresses on its loopback device: nothing leaves it. Needs root (unshare -n).
#
#   bench/body_limits_lan.sh NAME=PROGRAM [NAME=PROGRAM ...]
#   BENCH=path/to/bench_body_limits (default build-o3/bench/bench_body_limits), BENCH_CASES (default
#   read,deny,heads), BENCH_ADDRESSES (addresses on the device, default 70; the signin and streams
#   cases need 254); the program's own variables (BENCH_LIBRARY, BENCH_SERVER_CPUS, ...) pass through.
set -euo pipefail
bench=${BENCH:-build-o3/bench/bench_body_limits}
exec unshare -n bash -c '
  set -e
  ip link set lo up
  ip link set lo mtu 1500
  for i in $(seq 1 ${BENCH_ADDRESSES:-70}); do ip addr add 10.203.0.$i/24 dev lo; done
  BENCH_LAN_PREFIX=10.203.0. exec "$0" --cases=${BENCH_CASES:-read,deny,heads} "$@"' "$bench" "$@"
