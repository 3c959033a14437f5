#!/usr/bin/env bash
# Resident memory and throughput of the real program under load, for several allocator settings.
# One synthetic library (bench_image_list --write: 200 directory databases x 500 items, plus a WebP
# thumbnail for 2,000 of them) is served by build/brindlehub on a free loopback port; per setting the
# program is started on it, its idle RSS read once the start-up worker has finished, then wrk drives
# GET /api/images?per_page=100 and then GET /api/images/{id}/thumbnail (rotating over the 2,000
# items), each with C connections for S seconds, and the RSS and the process's CPU time are read
# after each run. The program is stopped after each setting.
#
#   bench/memory_under_load.sh [build dir] [seconds=60] [connections=200] [rounds=1] [settings...]
#
# Settings: program (the environment as given: the program limits glibc to 4 arenas itself),
# glibc (glibc's own limit, 8 arenas per core), arena2/arena4/arena8 (MALLOC_ARENA_MAX=N, which the
# program's start-up leaves alone), mimalloc (libmimalloc preloaded; package libmimalloc2.0).
# With rounds > 1 the settings are run in turn, round after round, so a change of the machine's load
# spreads over all of them.
set -euo pipefail
BUILD=${1:-build}
SECS=${2:-60}
CONNS=${3:-200}
ROUNDS=${4:-1}
shift $(( $# < 4 ? $# : 4 ))
SETTINGS=("$@")
[ ${#SETTINGS[@]} -gt 0 ] || SETTINGS=(glibc arena2 arena4 arena8 mimalloc)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
PROGRAM="$BUILD/brindlehub"
WRITER="$BUILD/bench/bench_image_list"
MIMALLOC=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2
for f in "$PROGRAM" "$WRITER"; do [ -x "$f" ] || { echo "$f is missing" >&2; exit 1; }; done
for t in wrk sqlite3 vips; do command -v "$t" >/dev/null || { echo "$t is missing" >&2; exit 1; }; done

WORK=$(mktemp -d)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# The library, written once and served read-mostly by every setting.
DATA="$WORK/data"
mkdir -p "$DATA"
"$WRITER" --write "$DATA" 200 500
vips gaussnoise "$WORK/n.v" 300 200 --sigma 8
vips sines "$WORK/s.v" 300 200
vips bandjoin "$WORK/s.v $WORK/n.v $WORK/s.v" "$WORK/j.v"
vips cast "$WORK/j.v" "$WORK/j2.v" uchar
vips copy "$WORK/j2.v" "$WORK/thumb.webp[lossless]"
LIBRARY_ID=primary
: > "$WORK/targets"
for d in $(seq 1 20); do
  sqlite3 "$DATA/directories/$d.db" "SELECT id, file_hash FROM images WHERE id <= 100 ORDER BY id" |
    while IFS='|' read -r id hash; do
      cp "$WORK/thumb.webp" "$DATA/thumbnails/${hash:0:16}.webp"
      echo "/api/images/$id/thumbnail?directory_id=$d&library_id=$LIBRARY_ID&file_hash=$hash" >> "$WORK/targets"
    done
done
cat > "$WORK/rotate.lua" <<'LUA'
local targets = {}
for line in io.lines(os.getenv("TARGETS")) do targets[#targets + 1] = line end
local i = 0
function setup(thread) thread:set("first", math.random(#targets)) end
function init() i = first end
function request()
  i = i % #targets + 1
  return wrk.format("GET", targets[i])
end
LUA

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
status_mib() { awk -v k="$2:" '$1 == k { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
cpu_s() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.1f", ($14 + $15) / t }' "/proc/$1/stat"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
alive() {
  kill -0 "$PID" 2>/dev/null && return 0
  local rc=0
  wait "$PID" || rc=$?
  PID=
  echo "the program ended during the run (status $rc); its last lines:" >&2
  tail -5 "$WORK/out.log" >&2
  exit 1
}

# wrk's summary as "req/s p50 p99 errors".
drive() {
  local out
  out=$(TARGETS="$WORK/targets" wrk -t4 -c"$CONNS" -d"${SECS}s" --timeout 30s --latency "$@")
  local rps p50 p99 errs
  rps=$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")
  p50=$(awk '$1 == "50%" { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  errs=$(awk '/Non-2xx|Socket errors/ { sub(/^ +/, ""); printf "%s; ", $0 }' <<<"$out")
  echo "$rps $p50 $p99 ${errs:-none}"
}

# Waits (at most 3 minutes) until the program has finished the requests the client left behind:
# less than 0.2 s of CPU in 2 s.
settle() {
  local a b
  for _ in $(seq 90); do
    a=$(cpu_s "$PID"); sleep 2; b=$(cpu_s "$PID")
    awk -v a="$a" -v b="$b" 'BEGIN { exit !(b - a < 0.2) }' && return 0
  done
}

# One route under load: "<setting> <route> | req/s p50 p99 | CPU s | RSS at the end, settled | load".
measure() {
  local name=$1 route=$2
  shift 2
  local cpu0 cpu1 res rss_end
  cpu0=$(cpu_s "$PID")
  res=$(drive "$@")
  alive
  rss_end=$(status_mib "$PID" VmRSS)
  local load_end
  load_end=$(load)
  cpu1=$(cpu_s "$PID")
  settle
  alive
  printf '%-9s %-10s | %8s req/s p50 %8s p99 %8s | CPU %5.0f s | RSS %6s MiB at the end, %6s settled | load %s | errors: %s\n' \
    "$name" "$route" $(cut -d' ' -f1-3 <<<"$res") "$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN{print b-a}')" \
    "$rss_end" "$(status_mib "$PID" VmRSS)" "$load_end" "$(cut -d' ' -f4- <<<"$res")"
}

run_setting() {
  local name=$1 port
  port=$(free_port)
  local -a env=(TESSARA_PORTABLE_DATA="$DATA" TESSARA_PORT="$port" XDG_STATE_HOME="$WORK/state"
                XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK")
  case "$name" in
    program) ;;
    glibc) env+=(MALLOC_ARENA_MAX=$((8 * $(nproc)))) ;;
    arena*) env+=(MALLOC_ARENA_MAX="${name#arena}") ;;
    mimalloc) env+=(LD_PRELOAD="$MIMALLOC") ;;
    *) echo "unknown setting $name" >&2; exit 1 ;;
  esac
  env "${env[@]}" "$PROGRAM" > "$WORK/out.log" 2>&1 &
  PID=$!
  for _ in $(seq 600); do grep -q "Addon resume complete" "$WORK/out.log" && break; sleep 0.1; done
  grep -q "Addon resume complete" "$WORK/out.log" || { echo "$name: the program did not finish starting" >&2; exit 1; }
  sleep 1
  printf '%-9s idle RSS %s MiB\n' "$name" "$(status_mib "$PID" VmRSS)"
  measure "$name" list "http://127.0.0.1:$port/api/images?per_page=100"
  measure "$name" thumbnail -s "$WORK/rotate.lua" "http://127.0.0.1:$port"
  printf '%-9s peak RSS %s MiB\n' "$name" "$(status_mib "$PID" VmHWM)"
  kill "$PID"; wait "$PID" 2>/dev/null || true; PID=
}

echo "machine: $(nproc) cores, $(uname -r); $SECS s per run, $CONNS connections, 4 wrk threads; load $(load)"
for round in $(seq "$ROUNDS"); do
  for s in "${SETTINGS[@]}"; do run_setting "$s"; done
done
