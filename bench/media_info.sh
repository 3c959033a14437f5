#!/usr/bin/env bash
# Media facts over loopback beside the tools they stand on, in one run:
#   POST /api/settings/video-info on a 10 s 1080p H.264 clip  beside  the same ffprobe command run directly
#   GET /api/settings/util/dimensions of a 50 MP JPEG          beside  vipsheader on the same file
# p50 and p95 of N requests each (curl reuses one connection and reports each request's time).
# Usage: bench/media_info.sh [build dir] [requests]
set -euo pipefail
BUILD=${1:-build}
N=${2:-40}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PROGRAM="$ROOT/$BUILD/brindlehub"
[ -x "$PROGRAM" ] || PROGRAM="$BUILD/brindlehub"
[ -x "$PROGRAM" ] || { echo "brindlehub not found under $BUILD" >&2; exit 1; }
for tool in ffmpeg ffprobe vips vipsheader curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

WORK=$(mktemp -d)
cleanup() {
  [ -n "${OURS:-}" ] && kill "$OURS" 2>/dev/null && wait "$OURS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/data" "$WORK/media"
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
  "$WORK/media/clip.mp4"
vips black "$WORK/media/big.v" 8660 5774 --bands 3  # 50.0 MP
vips copy "$WORK/media/big.v" "$WORK/media/big.jpg[Q=85]"
rm "$WORK/media/big.v"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TESSARA_PORTABLE_DATA="$WORK/data" TESSARA_PORT="$PORT" "$PROGRAM" > "$WORK/ours.log" 2>&1 &
OURS=$!
BASE="http://127.0.0.1:$PORT"
for _ in $(seq 300); do curl -sf "$BASE/health" >/dev/null && break; sleep 0.1; done
curl -sf -X POST -H 'Content-Type: application/json' -d "{\"path\":\"$WORK/media\"}" "$BASE/api/directories" >/dev/null

# Percentiles of the millisecond figures on stdin.
percentiles() { sort -n | awk '{v[NR]=$1} END {printf "p50 %.2f ms  p95 %.2f ms  (n=%d)\n", v[int(NR*0.5+0.5)], v[int(NR*0.95+0.5)], NR}'; }
# Wall time of one command in milliseconds (bash's own clock: no process start of a timer inside).
timed() { local s e; s=$EPOCHREALTIME; "$@" >/dev/null 2>&1; e=$EPOCHREALTIME; echo "scale=3; ($e-$s)*1000/1" | bc; }

repeat_curl() {  # method url [body]: each request's total time in ms, all on one connection
  local args=()
  for _ in $(seq "$N"); do
    args+=(-o /dev/null -w '%{time_total}\n')
    [ "$1" = POST ] && args+=(-X POST -H 'Content-Type: application/json' -d "$3")
    args+=("$2")
    args+=(--next)
  done
  unset 'args[${#args[@]}-1]'
  curl -s "${args[@]}" | awk '{printf "%.3f\n", $1*1000}'
}

VIDEO_BODY="{\"file_path\":\"$WORK/media/clip.mp4\"}"
check=$(curl -s -X POST -H 'Content-Type: application/json' -d "$VIDEO_BODY" "$BASE/api/settings/video-info")
echo "$check" | grep -q '"success":true' || { echo "video-info failed: $check" >&2; exit 1; }
DIM_URL="$BASE/api/settings/util/dimensions?file_path=$(python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1]))' "$WORK/media/big.jpg")"
check=$(curl -s "$DIM_URL")
echo "$check" | grep -q '8660' || { echo "dimensions failed: $check" >&2; exit 1; }

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $N requests each"
# ffprobe's own start varies with the machine's load, so the route and the direct command run in
# alternation: both columns see the same load, and the pairwise difference is what the route adds.
PROBE_ARGS=(-v error -select_streams v:0 -show_entries
  stream=codec_name,width,height,duration,pix_fmt,r_frame_rate,avg_frame_rate -of json "$WORK/media/clip.mp4")
: > "$WORK/route.ms"; : > "$WORK/direct.ms"; : > "$WORK/added.ms"
for _ in $(seq "$N"); do
  r=$(curl -s -o /dev/null -w '%{time_total}' -X POST -H 'Content-Type: application/json' -d "$VIDEO_BODY" \
    "$BASE/api/settings/video-info" | awk '{printf "%.3f", $1*1000}')
  d=$(timed ffprobe "${PROBE_ARGS[@]}")
  echo "$r" >> "$WORK/route.ms"; echo "$d" >> "$WORK/direct.ms"
  echo "$r - $d" | bc >> "$WORK/added.ms"
done
echo "== POST /api/settings/video-info (1080p clip), alternating with the direct run below"
percentiles < "$WORK/route.ms"
echo "== ffprobe run directly, same arguments"
percentiles < "$WORK/direct.ms"
echo "== added by the route (each request minus the direct run beside it)"
sort -n "$WORK/added.ms" | awk '{v[NR]=$1} END {printf "p50 %.2f ms  (n=%d)\n", v[int(NR*0.5+0.5)], NR}'
echo "== POST /api/settings/video-info, a missing file in the same folder (the route without ffprobe)"
repeat_curl POST "$BASE/api/settings/video-info" "{\"file_path\":\"$WORK/media/none.mp4\"}" | percentiles
echo "== GET /api/settings/util/dimensions (50 MP JPEG)"
repeat_curl GET "$DIM_URL" | percentiles
echo "== vipsheader on the same file"
for _ in $(seq "$N"); do timed vipsheader "$WORK/media/big.jpg"; done | percentiles
