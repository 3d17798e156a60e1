#!/usr/bin/env bash
# One 10 s 1080p H.264 conversion through `vlmr-encoder convert` (tool
# checks, probe, staged temporary file, result probe, publish) against the
# very tool commands it ran, replayed one after another by a shell script,
# and against its ffmpeg encode alone. The commands come from one logged run
# of the command (wrappers set through VLMR_FFMPEG and VLMR_FFPROBE append
# every argument vector), with its output folder moved into a scratch
# folder; the `-version` checks are left out of the replay. The three run in
# interleaved rounds in a shuffled order; the figures are the medians of the
# per-round ratios against the replay.
#
# usage: bench/encode_overhead.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 5)
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
bench=$(cd "$(dirname "$0")" && pwd)
program="$build_dir/vlmr-encoder"
[[ -x "$program" ]] || { echo "$program not found; build vlmr-encoder" >&2; exit 1; }
for need in ffmpeg ffprobe python3; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-encode-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export VLMR_STATE_DIR="$work/state"
source="$work/source.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$source"

python3 "$bench/tool_log.py" wrap "$work/wrap" "$work/tools.log" ffmpeg ffprobe
VLMR_FFMPEG="$work/wrap/ffmpeg" VLMR_FFPROBE="$work/wrap/ffprobe" \
  "$program" convert --input "$source" --out-dir "$work/logged" >/dev/null 2>&1
python3 "$bench/tool_log.py" script "$work/tools.log" --map "$work/logged=$work/direct" \
  > "$work/tools.sh"
python3 "$bench/tool_log.py" script "$work/tools.log" --only ffmpeg \
  --map "$work/logged=$work/direct" > "$work/encode.sh"
echo "logged run: $(grep -vc -- '"-version"' "$work/tools.log") tool commands besides the version checks"

python3 "$bench/interleave.py" --rounds "$rounds" --baseline tools \
  --title "10 s 1080p convert against its logged tool commands run directly" \
  --prepare "rm -rf '$work/out' '$work/direct'" \
  -c tools "bash $work/tools.sh" \
  -c encode "bash $work/encode.sh" \
  -c convert "$program convert --input $source --out-dir $work/out"
