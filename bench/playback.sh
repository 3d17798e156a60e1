#!/usr/bin/env bash
# Preview playback of a 10 s 1920x1080 clip decoded to 960x540 at 24, 25, 30
# and 60 fps, polled on a 16 ms tick as the editor does: frames shown and
# dropped against the source frames, Space to first frame, stop, tick timing
# and audio underruns on a sink paced like a 48 kHz device; then a minute of
# sound for underruns.
#
# usage: bench/playback.sh [BUILD_DIR]   (default: build)
set -euo pipefail

build_dir=${1:-build}
driver="$(realpath "$build_dir")/bench/vlmr-bench-playback"
[[ -x "$driver" ]] || { echo "$driver not found; build vlmr-bench-playback" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-playback-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
clip="$work/src.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$clip"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for fps in 24 25 30 60; do
  "$driver" "$clip" "$fps"
done
# Sound over a minute on the paced sink: underruns should stay at 0.
long="$work/long.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=640x360:rate=24:duration=60 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$long"
"$driver" "$long" 24
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
