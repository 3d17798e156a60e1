#!/usr/bin/env bash
# The scene operations of `vlmr-encoder serve`, called with curl, on the
# 60 s 720p clip with five hard cuts of scene_overhead.sh:
#   1. POST /api/analyze-scene-cuts with an empty cache against the very tool
#      commands it ran (probe, one ffmpeg scene-score pass), replayed by a
#      shell script, and against ffmpeg only decoding the clip;
#   2. POST /api/prepare-edit-proxy building the atlas against its tool
#      commands replayed the same way;
#   3. both answered again from their caches, against GET /api/health (the
#      floor of any request made with a curl process); and the cache hit's
#      answer time as curl reports it, without the process start.
# The tool commands come from one logged run of each request on a server
# started with wrappers set through VLMR_FFMPEG and VLMR_FFPROBE (which
# append every argument vector), with its cache folders moved into a
# scratch folder; the timed server runs the real tools. Every group runs in
# interleaved rounds in a shuffled order; the figures are the medians of
# the per-round ratios.
#
# usage: bench/api_scene_ops.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 5)
# Needs curl, python3 and the vlmr-encoder target built.
set -euo pipefail

build_dir=$(realpath "${1:-build}")
rounds=${2:-5}
bench=$(cd "$(dirname "$0")" && pwd)
program="$build_dir/vlmr-encoder"
[[ -x "$program" ]] || { echo "build vlmr-encoder first" >&2; exit 1; }
for need in curl python3 ffmpeg ffprobe; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-api-scene-bench-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export VLMR_STATE_DIR="$work/state"

mkdir -p "$work/media"
clip="$work/media/cuts.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1280x720:rate=25:duration=10 \
  -f lavfi -i smptehdbars=size=1280x720:rate=25:duration=10 \
  -f lavfi -i mandelbrot=size=1280x720:rate=25 \
  -f lavfi -i testsrc=size=1280x720:rate=25:duration=10 \
  -f lavfi -i rgbtestsrc=size=1280x720:rate=25:duration=10 \
  -f lavfi -i life=size=1280x720:rate=25:mold=10:ratio=0.5 \
  -filter_complex "[2:v]trim=duration=10[m];[5:v]trim=duration=10,format=yuv420p[l];[0:v][1:v][m][3:v][4:v][l]concat=n=6:v=1:a=0,format=yuv420p[v]" \
  -map "[v]" -c:v libx264 -preset veryfast -pix_fmt yuv420p "$clip"

# shellcheck source=bench/serve_lib.sh
source "$(dirname "$0")/serve_lib.sh"
serve_args=(--allow-input "$work/media")
analyze='{"sourcePath":"'"$clip"'"}'
request() { printf '%q ' curl -sf -H 'Content-Type: application/json' --data-binary "$analyze" "$api/$1"; }

# The logged requests: the log's lines of each request go to its own file.
python3 "$bench/tool_log.py" wrap "$work/wrap" "$work/tools.log" ffmpeg ffprobe
start_server "$work/logged" VLMR_FFMPEG="$work/wrap/ffmpeg" VLMR_FFPROBE="$work/wrap/ffprobe"
curl -sf "$api/health" > /dev/null
for name in analyze-scene-cuts prepare-edit-proxy; do
  : > "$work/tools.log"
  eval "$(request "$name")" > /dev/null
  cp "$work/tools.log" "$work/$name.log"
  # The server hands the tools the clip it holds open as /proc/PID/fd/N.
  maps=(--map "$work/logged=$work/replay")
  for held in $(grep -o '/proc/[0-9]*/fd/[0-9]*' "$work/$name.log" | sort -u | sort -r); do
    maps+=(--map "$held=$clip")
  done
  python3 "$bench/tool_log.py" script "$work/$name.log" "${maps[@]}" > "$work/$name.sh"
  echo "logged $name: $(grep -vc -- '"-version"' "$work/$name.log") tool commands besides the version checks"
done
stop_server

start_server "$work/root"
cache="$work/root/output/scene-cut-cache"
atlas="$work/root/output/edit-proxy-cache"
# Load the tools into the page cache once, as a running server would have.
eval "$(request analyze-scene-cuts)" > /dev/null

python3 "$bench/interleave.py" --rounds "$rounds" --baseline tools \
  --title "analyze-scene-cuts, empty cache, against its logged tool commands" \
  --prepare "rm -rf '$cache' '$work/replay'" \
  -c tools "bash $work/analyze-scene-cuts.sh" \
  -c decode "ffmpeg -hide_banner -nostdin -v error -i $clip -f null -" \
  -c http "$(request analyze-scene-cuts)"
python3 "$bench/interleave.py" --rounds "$rounds" --baseline tools \
  --title "prepare-edit-proxy, empty cache, against its logged tool commands" \
  --prepare "rm -rf '$atlas' '$work/replay'" \
  -c tools "bash $work/prepare-edit-proxy.sh" \
  -c http "$(request prepare-edit-proxy)"
eval "$(request analyze-scene-cuts)" > /dev/null
eval "$(request prepare-edit-proxy)" > /dev/null
python3 "$bench/interleave.py" --no-shell --ms --rounds $((rounds * 6)) --warmup 3 --baseline health \
  --title "answers from the caches against a health request" \
  -c health "curl -sf $api/health" \
  -c scene-cuts "$(request analyze-scene-cuts)" \
  -c edit-proxy "$(request prepare-edit-proxy)"

# The server's own answer time of a cache hit, without the start of a curl
# process (which on a busy machine costs more than the answer).
for _ in $(seq 30); do
  curl -sf -o /dev/null -w '%{time_total}\n' -H 'Content-Type: application/json' \
    --data-binary "$analyze" "$api/analyze-scene-cuts"
done > "$work/hit-answer.txt"
python3 - "$work/hit-answer.txt" <<'PY'
import statistics, sys
answers = [float(line) * 1000 for line in open(sys.argv[1]) if line.strip()]
print(f"scene-cut cache hit, curl time_total: median {statistics.median(answers):.1f} ms"
      f"  (min {min(answers):.1f})")
PY
