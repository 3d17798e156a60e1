#!/usr/bin/env bash
# Reference cache figures of `vlmr-encoder serve`, called with curl, with the
# stand-in yt-dlp (its downloads are made by the real ffmpeg) and the real
# ffmpeg/ffprobe:
#   hit     POST /api/prepare-youtube-preview answered from the preview and
#           atlas caches, with the client's metadata;
#   miss    the same request with empty caches (download, proxy, atlas);
#   export  POST /api/export-youtube-segment of 6 s from a cached 1080p range;
# each against the very tool commands it ran, replayed one after another by
# a shell script. The commands come from one logged run of each request on
# a server started with wrappers set through VLMR_FFMPEG, VLMR_FFPROBE and
# VLMR_YT-DLP (which append every argument vector), with its cache folders
# moved into a scratch folder; the timed server runs the tools themselves.
# Each pair runs in interleaved rounds in a shuffled order, so a busy
# machine's drifting load hits both sides alike; the ratio is the median of
# the per-round ratios. The cached range is stored by a driver
# (run_reference_cache.cpp seed-range), untimed.
#
# usage: bench/reference_cache_overhead.sh [BUILD_DIR] [ROUNDS] [PARTS]
#   defaults: build, 7, "hit miss export" (any of the three, space-separated)
set -euo pipefail

build_dir=$(realpath "${1:-build}")
rounds=${2:-7}
parts=" ${3:-hit miss export} "
root_dir=$(cd "$(dirname "$0")/.." && pwd)
bench="$root_dir/bench"
program="$build_dir/vlmr-encoder"
driver="$build_dir/bench/vlmr-bench-reference-cache"
for file in "$program" "$driver"; do
  [[ -x "$file" ]] || { echo "$file not found; build vlmr-encoder and vlmr-bench-reference-cache" >&2; exit 1; }
done
for need in curl python3 ffmpeg ffprobe; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-reference-bench-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export VLMR_STATE_DIR="$work/state"
export VLMR_FAKE_YTDLP_DURATION=10
fake="$root_dir/tests/fakes/fake-yt-dlp"
link="https://www.youtube.com/watch?v=dQw4w9WgXcQ"
metadata='{"id":"dQw4w9WgXcQ","title":"Bench","duration":10}'
preview_body='{"url":"'"$link"'","options":{"metadata":'"$metadata"'}}'
export_body='{"url":"'"$link"'","options":{"metadata":'"$metadata"',"start":2,"end":8,"outputFormat":"MP4"}}'

# shellcheck source=bench/serve_lib.sh
source "$(dirname "$0")/serve_lib.sh"
request() { printf '%q ' curl -sf -o /dev/null -H 'Content-Type: application/json' --data-binary "$2" "$api/$1"; }
# The cached 6 s range of 1080p the export cuts from, under ROOT's output.
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=6 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$work/range.mp4"
seed() { "$driver" seed-range "$1/output/reference-source-cache" "$link" 2 8 "$work/range.mp4"; }

# The logged requests, each into its own replay script.
python3 "$bench/tool_log.py" wrap "$work/wrap" "$work/tools.log" ffmpeg ffprobe "yt-dlp=$fake"
start_server "$work/logged" VLMR_FFMPEG="$work/wrap/ffmpeg" VLMR_FFPROBE="$work/wrap/ffprobe" \
  "VLMR_YT-DLP=$work/wrap/yt-dlp"
seed "$work/logged"
for name in miss hit export; do
  : > "$work/tools.log"
  if [[ $name == export ]]; then
    eval "$(request export-youtube-segment "$export_body")"
  else
    eval "$(request prepare-youtube-preview "$preview_body")"
  fi
  cp "$work/tools.log" "$work/$name.log"
  # A hit only reads the caches, which the timed server's root holds; the
  # others write into the replay folder and read the cached range there.
  into="$work/replay"
  [[ $name == hit ]] && into="$work/root"
  python3 "$bench/tool_log.py" script "$work/$name.log" \
    --map "$work/logged/output/reference-source-cache=$work/root/output/reference-source-cache" \
    --map "$work/logged=$into" > "$work/$name.sh"
  echo "logged $name: $(grep -vc -- '-version"' "$work/$name.log") tool commands besides the version checks"
done
stop_server

start_server "$work/root" "VLMR_YT-DLP=$fake"
seed "$work/root"
previews="'$work/root/output/youtube-preview-cache' '$work/root/output/edit-proxy-cache'"
if [[ $parts == *" hit "* ]]; then
  eval "$(request prepare-youtube-preview "$preview_body")"
  python3 "$bench/interleave.py" --no-shell --ms --rounds "$rounds" --warmup 1 --baseline tools \
    --title "preview hit with metadata against its logged tool commands" \
    -c tools "bash $work/hit.sh" \
    -c http "$(request prepare-youtube-preview "$preview_body")"
fi
if [[ $parts == *" miss "* ]]; then
  python3 "$bench/interleave.py" --rounds "$rounds" --warmup 1 --baseline tools \
    --title "preview miss against its logged tool commands" \
    --prepare "rm -rf $previews '$work/replay'" \
    -c tools "bash $work/miss.sh" \
    -c http "$(request prepare-youtube-preview "$preview_body")"
fi
if [[ $parts == *" export "* ]]; then
  python3 "$bench/interleave.py" --rounds "$rounds" --warmup 1 --baseline tools \
    --title "export of 6 s from a cached 1080p range against its logged tool commands" \
    --prepare "rm -rf '$work/root/output/'Reference_* '$work/replay'" \
    -c tools "bash $work/export.sh" \
    -c http "$(request export-youtube-segment "$export_body")"
fi
