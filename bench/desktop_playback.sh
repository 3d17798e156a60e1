#!/usr/bin/env bash
# The editor's preview playback through the real window (offscreen): a 10 s
# 1920x1080 clip at 24, 25, 30 and 60 fps decoded to 960x540, each played
# once with Space and ticked every 16 ms; then the 24 fps clip looped for
# about five minutes (30 passes) to watch the resident size. Prints the
# driver's JSON lines and the machine's load before and after.
#
# usage: bench/desktop_playback.sh [BUILD_DIR] [LOOP_PASSES]
set -euo pipefail

build_dir=${1:-build}
passes=${2:-30}
driver="$(realpath "$build_dir")/bench/vlmr-bench-desktop-playback"
[[ -x "$driver" ]] || { echo "$driver not found; build vlmr-bench-desktop-playback" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-desktop-playback-XXXXXX")
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for fps in 24 25 30 60; do
  clip="$work/src_$fps.mp4"
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "testsrc2=size=1920x1080:rate=$fps:duration=10" \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$clip"
  "$driver" "$clip" 1
done
"$driver" "$work/src_24.mp4" "$passes"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
