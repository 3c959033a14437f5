#!/usr/bin/env bash
# Load test of the HTTP server: requests per second and latency percentiles for GET /health and for
# a 64 KiB file under /thumbnails, with 64 connections (wrk), side by side with nginx serving the
# same file in the same run. Usage: bench/http_server.sh [build dir] [seconds]
set -euo pipefail
BUILD=${1:-build}
SECS=${2:-10}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SERVE="$ROOT/$BUILD/bench/bench_http_serve"
[ -x "$SERVE" ] || SERVE="$BUILD/bench/bench_http_serve"
[ -x "$SERVE" ] || { echo "bench_http_serve not found under $BUILD" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d)
cleanup() {
  [ -n "${OURS:-}" ] && kill "$OURS" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/data/thumbnails" "$WORK/nginx"
chmod 755 "$WORK" "$WORK/data" "$WORK/data/thumbnails"  # nginx workers run as another user
head -c 65536 /dev/urandom > "$WORK/data/thumbnails/64k.webp"
chmod 644 "$WORK/data/thumbnails/64k.webp"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
P1=$(free_port)
P2=$(free_port)

"$SERVE" "$P1" "$WORK/data" > "$WORK/ours.log" 2>&1 &
OURS=$!
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on; tcp_nopush on;
  client_body_temp_path $WORK/nginx; proxy_temp_path $WORK/nginx; fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx; scgi_temp_path $WORK/nginx;
  server { listen 127.0.0.1:$P2; root $WORK/data; }
}
CONF
"$NGINX" -c "$WORK/nginx/nginx.conf"
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$P1/health" >/dev/null && curl -sf "http://127.0.0.1:$P2/thumbnails/64k.webp" >/dev/null && break
  sleep 0.1
done

echo "machine: $(nproc) cores, $(uname -r); $SECS s per run, 64 connections, 4 wrk threads; load $(cut -d' ' -f1-3 /proc/loadavg)"
# CPU time (user + system, clock ticks) of a server's processes: ours, or nginx's workers.
cpu_ticks() {
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
# Beside each run: the server's CPU time per request (steadier than requests/s on a shared machine).
run() {
  local name=$1 url=$2 pids out before after requests
  shift 2
  pids=("$@")
  echo "== $name"
  before=$(cpu_ticks "${pids[@]}")
  out=$(wrk -t4 -c64 -d"${SECS}s" --latency "$url")
  after=$(cpu_ticks "${pids[@]}")
  echo "$out" | grep -E "Requests/sec|Transfer/sec|Non-2xx|^ +(50|75|90|99)%"
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" \
    'BEGIN { if (n > 0) printf "  server CPU: %.1f us per request\n", t * 1e6 / hz / n }'
}
NGINX_WORKERS=$(pgrep -P "$(cat "$WORK/nginx.pid")" | tr '\n' ' ')
run "BrindleHub GET /health" "http://127.0.0.1:$P1/health" "$OURS"
run "BrindleHub GET /thumbnails/64k.webp (64 KiB)" "http://127.0.0.1:$P1/thumbnails/64k.webp" "$OURS"
# shellcheck disable=SC2086
run "nginx GET /thumbnails/64k.webp (64 KiB)" "http://127.0.0.1:$P2/thumbnails/64k.webp" $NGINX_WORKERS
