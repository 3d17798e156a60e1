#!/usr/bin/env bash
# `vlmr-encoder scenes` of a 60 s 720p clip with five hard cuts (tool
# checks, probe, one ffmpeg scene-score pass, cut selection, then one encode
# and result probe per scene, publishing) against the very tool commands it
# ran, replayed one after another by a shell script, and against ffmpeg only
# decoding the clip (the floor of the analysis). The commands come from one
# logged run of the command (wrappers set through VLMR_FFMPEG and
# VLMR_FFPROBE append every argument vector), with its output folder moved
# into a scratch folder. The three run in interleaved rounds in a shuffled
# order; the figures are the medians of the per-round ratios against the
# replay. The cached analysis of the HTTP API is in api_scene_ops.sh.
#
# usage: bench/scene_overhead.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 5)
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
bench=$(cd "$(dirname "$0")" && pwd)
program="$build_dir/vlmr-encoder"
[[ -x "$program" ]] || { echo "$program not found; build vlmr-encoder" >&2; exit 1; }
for need in ffmpeg ffprobe python3; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-scene-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export VLMR_STATE_DIR="$work/state"
clip="$work/cuts.mp4"
# Six different 10 s pictures back to back: five hard cuts.
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1280x720:rate=25:duration=10 \
  -f lavfi -i smptehdbars=size=1280x720:rate=25:duration=10 \
  -f lavfi -i mandelbrot=size=1280x720:rate=25 \
  -f lavfi -i testsrc=size=1280x720:rate=25:duration=10 \
  -f lavfi -i rgbtestsrc=size=1280x720:rate=25:duration=10 \
  -f lavfi -i life=size=1280x720:rate=25:mold=10:ratio=0.5 \
  -filter_complex "[2:v]trim=duration=10[m];[5:v]trim=duration=10,format=yuv420p[l];[0:v][1:v][m][3:v][4:v][l]concat=n=6:v=1:a=0,format=yuv420p[v]" \
  -map "[v]" -c:v libx264 -preset veryfast -pix_fmt yuv420p "$clip"

python3 "$bench/tool_log.py" wrap "$work/wrap" "$work/tools.log" ffmpeg ffprobe
VLMR_FFMPEG="$work/wrap/ffmpeg" VLMR_FFPROBE="$work/wrap/ffprobe" \
  "$program" scenes --input "$clip" --out-dir "$work/logged" >/dev/null 2>&1
python3 "$bench/tool_log.py" script "$work/tools.log" --map "$work/logged=$work/direct" \
  > "$work/tools.sh"
echo "logged run: $(grep -c -- '-progress' "$work/tools.log") scene encodes," \
  "$(grep -vc -- '"-version"' "$work/tools.log") tool commands besides the version checks"

python3 "$bench/interleave.py" --rounds "$rounds" --baseline tools \
  --title "scenes of a 60 s 720p clip against its logged tool commands" \
  --prepare "rm -rf '$work/out' '$work/direct'" \
  -c tools "bash $work/tools.sh" \
  -c decode "ffmpeg -hide_banner -nostdin -v error -i $clip -f null -" \
  -c scenes "$program scenes --input $clip --out-dir $work/out"
