#!/usr/bin/env bash
# A thumbnail cache hit starts no tool: makes the thumbnail of a 3 s clip
# once (cold), then RUNS more times through the same cache, counting the
# ffmpeg and ffprobe starts through recording wrappers, and reports the
# median time of a hit.
#
# usage: bench/thumbnail_cache.sh [BUILD_DIR] [RUNS]   (defaults: build, 20)
set -euo pipefail

build_dir=${1:-build}
runs=${2:-20}
driver="$(realpath "$build_dir")/bench/vlmr-bench-thumbnail"
[[ -x "$driver" ]] || { echo "$driver not found; build vlmr-bench-thumbnail" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-thumb-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
clip="$work/clip.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=320x240:rate=24:duration=3 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$clip"

mkdir -p "$work/tools"
for tool in ffmpeg ffprobe; do
  printf '#!/bin/sh\necho %s >> "%s"\nexec /usr/bin/%s "$@"\n' "$tool" "$work/starts" "$tool" \
    > "$work/tools/$tool"
  chmod +x "$work/tools/$tool"
done

count() { [[ -f "$work/starts" ]] && wc -l < "$work/starts" || echo 0; }

"$driver" "$work/tools/ffmpeg" "$work/tools/ffprobe" "$clip" "$work/cache" 1 > "$work/cold"
cold_starts=$(count)
"$driver" "$work/tools/ffmpeg" "$work/tools/ffprobe" "$clip" "$work/cache" "$runs" > "$work/warm"
hit_starts=$(( $(count) - cold_starts ))
median=$(sort -n "$work/warm" | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')

echo "cold call: $(cat "$work/cold") ms, tool starts: $cold_starts"
echo "cache hits: $runs, tool starts during them: $hit_starts, median hit: $median ms"
# The same seen from the kernel: program starts other than the driver's own.
if command -v strace > /dev/null &&
  strace -f -qq -e trace=execve -o "$work/trace" \
    "$driver" "$work/tools/ffmpeg" "$work/tools/ffprobe" "$clip" "$work/cache" "$runs" > /dev/null; then
  echo "strace: program starts during $runs hits: $(( $(grep -c 'execve(' "$work/trace") - 1 ))"
fi
[[ "$hit_starts" -eq 0 ]]
