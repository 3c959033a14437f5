#!/usr/bin/env bash
# Sustained load on the library routes: wrk with many connections on GET /api/images?per_page=100
# and on GET /api/images/{id}/thumbnail (rotating over every item's thumbnail), against
# bench_library_serve. Reports throughput, latency, errors, the server's resident memory every 5 s
# and its open descriptors before, during and after each run.
# Usage: bench/library_load.sh [build dir] [seconds] [connections] [directories] [items each]
# LOAD_ROUTES=list (or thumbnail) runs only that route; BENCH_LIST_ADMISSION=off reaches the server
# (see bench/library_serve.cpp). SERVER_CPUS and CLIENT_CPUS (taskset lists, e.g. 0-3 and 4-7) pin the
# server and wrk to cores of their own.
set -euo pipefail
BUILD=${1:-build}
SECS=${2:-60}
CONNS=${3:-200}
DIRS=${4:-20}
ITEMS=${5:-100}
ROUTES=${LOAD_ROUTES:-both}
SERVER_PIN=(); [ -n "${SERVER_CPUS:-}" ] && SERVER_PIN=(taskset -c "$SERVER_CPUS")
CLIENT_PIN=(); [ -n "${CLIENT_CPUS:-}" ] && CLIENT_PIN=(taskset -c "$CLIENT_CPUS")
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SERVE="$ROOT/$BUILD/bench/bench_library_serve"
[ -x "$SERVE" ] || SERVE="$BUILD/bench/bench_library_serve"
[ -x "$SERVE" ] || { echo "bench_library_serve not found under $BUILD" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }

WORK=$(mktemp -d)
cleanup() {
  [ -n "${SERVER:-}" ] && kill "$SERVER" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/data"
"${SERVER_PIN[@]}" "$SERVE" "$PORT" "$WORK/data" "$DIRS" "$ITEMS" > "$WORK/serve.log" 2>&1 &
SERVER=$!
for _ in $(seq 300); do grep -q ready "$WORK/serve.log" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$WORK/serve.log" || { echo "server did not start" >&2; cat "$WORK/serve.log" >&2; exit 1; }

cat > "$WORK/rotate.lua" <<'LUA'
local paths, n = {}, 0
init = function(args)
  for line in io.lines(args[1]) do paths[#paths + 1] = line end
  n = math.random(#paths)
end
request = function()
  n = n % #paths + 1
  return wrk.format("GET", paths[n])
end
LUA

rss() { awk '/VmRSS/ {printf "%d", $2 / 1024}' "/proc/$SERVER/status"; }
fds() { ls "/proc/$SERVER/fd" | wc -l; }
sockets() { find "/proc/$SERVER/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
state() { echo "RSS $(rss) MiB, $(fds) descriptors ($(sockets) sockets)"; }

echo "machine: $(nproc) cores, $(uname -r); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$SECS s per run, $CONNS connections, 4 wrk threads; server cores ${SERVER_CPUS:-any}, wrk cores ${CLIENT_CPUS:-any}"
run() {
  local name=$1; shift
  echo "== $name"
  echo "before: $(state)"
  "${CLIENT_PIN[@]}" wrk -t4 -c"$CONNS" -d"${SECS}s" --timeout 10s --latency "$@" > "$WORK/wrk.out" &
  local w=$! samples="" peak_fds=0
  while kill -0 "$w" 2>/dev/null; do
    sleep 5
    kill -0 "$w" 2>/dev/null || break
    samples="$samples $(rss)"
    local f; f=$(fds); [ "$f" -gt "$peak_fds" ] && peak_fds=$f
  done
  wait "$w"
  grep -E "Requests/sec|Transfer/sec|Non-2xx|Socket errors|requests in|^ +(50|75|90|99)%|^ +Latency" "$WORK/wrk.out"
  echo "RSS every 5 s (MiB):$samples"
  echo "descriptors during: up to $peak_fds"
  sleep 2
  echo "after: $(state); load average $(cut -d' ' -f1-3 /proc/loadavg)"
}
# Warm-up at the same concurrency, so the directory databases' connection pools (descriptors that
# stay open by design) are open before the idle count is taken.
"${CLIENT_PIN[@]}" wrk -t4 -c"$CONNS" -d5s --timeout 10s "http://127.0.0.1:$PORT/api/images?per_page=100" > /dev/null
"${CLIENT_PIN[@]}" wrk -t4 -c"$CONNS" -d5s --timeout 10s -s "$WORK/rotate.lua" "http://127.0.0.1:$PORT" -- "$WORK/data/targets.txt" > /dev/null
sleep 2
echo "idle after warm-up: $(state)"
[ "$ROUTES" = thumbnail ] || run "GET /api/images?per_page=100" "http://127.0.0.1:$PORT/api/images?per_page=100"
[ "$ROUTES" = list ] || run "GET /api/images/{id}/thumbnail (rotating)" -s "$WORK/rotate.lua" "http://127.0.0.1:$PORT" -- "$WORK/data/targets.txt"
