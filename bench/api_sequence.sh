#!/usr/bin/env bash
# Times one long image sequence (default 10 000 frames of 320x180 PNG, made
# by ffmpeg in one run) converted to MP4 on the command line and through
# `vlmr-encoder serve` (curl on /api/convert-paths), everything at
# `ulimit -n 4096`; then two such requests at once. Prints the wall times,
# the ratio API / command line, the replies and the most descriptors the
# server held (read from /proc/PID/fd every 50 ms while it works).
#
# SHAPE picks the frames:
#   png        FRAMES frames of 320x180 PNG (the default);
#   exr-large  FRAMES EXR frames of about 5 KB, the middle one carrying
#              1 GiB of trailing bytes (sparse, `truncate -s +1G`);
#   bmp-large  FRAMES BMP frames of 64x36, the middle one made 300 MB long.
# For the two large shapes every ffmpeg run goes through the measuring
# stand-in (tests/fakes/measured-ffmpeg) and the most memory an ffmpeg run
# took on each road is printed too.
#
# usage: bench/api_sequence.sh [BUILD_DIR] [FRAMES] [ROUNDS] [SHAPE]
#        (defaults: build, 10000, 1, png)
# Needs curl and the vlmr-encoder target built.

set -euo pipefail

build_dir=$(realpath "${1:-build}")
frames=${2:-10000}
rounds=${3:-1}
shape=${4:-png}
program="$build_dir/vlmr-encoder"
bench=$(dirname "$(realpath "$0")")
[[ -x "$program" ]] || { echo "build vlmr-encoder first" >&2; exit 1; }
ulimit -n 4096

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-api-sequence-XXXXXX")
server=
watcher=
cleanup() {
  [[ -n "$watcher" ]] && kill "$watcher" 2>/dev/null || true
  [[ -n "$server" ]] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=serve_lib.sh
source "$bench/serve_lib.sh"

media="$work/media"
mkdir -p "$media"
middle=$(printf '%05d' $(((frames + 1) / 2)))
case "$shape" in
png)
  ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=320x180:rate=24" \
    -frames:v "$frames" -start_number 1 "$media/f_%05d.png"
  first="$media/f_00001.png"
  ;;
exr-large)
  ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=48x32:rate=24" \
    -frames:v "$frames" -start_number 1 -compression zip16 "$media/f_%05d.exr"
  truncate -s +1G "$media/f_$middle.exr"
  first="$media/f_00001.exr"
  ;;
bmp-large)
  ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=64x36:rate=24" \
    -frames:v "$frames" -start_number 1 "$media/f_%05d.bmp"
  truncate -s 300M "$media/f_$middle.bmp"
  first="$media/f_00001.bmp"
  ;;
*) echo "unknown shape $shape" >&2; exit 1 ;;
esac
peaks="$work/peaks"
: >"$peaks"
if [[ "$shape" != png ]]; then
  export VLMR_FFMPEG="$bench/../tests/fakes/measured-ffmpeg" VLMR_PEAK_LOG="$peaks"
fi
# The most memory (MB) a measured ffmpeg run took since the last call.
peak_lines=0
peak_mb() {
  local total most
  total=$(wc -l <"$peaks")
  most=$(tail -n +"$((peak_lines + 1))" "$peaks" | sort -n | tail -1)
  peak_lines=$total
  echo "$(( ${most:-0} / 1024 ))"
}
echo "frames: $frames $shape ($(du -sh --apparent-size "$media" | cut -f1), $(du -sh "$media" | cut -f1) on disk), descriptor limit $(ulimit -n)"

now() { date +%s.%N; }
# The most entries /proc/PID/fd had while the watcher ran, written to FILE.
watch_fds() {
  local pid=$1 file=$2 most=0 count
  while kill -0 "$pid" 2>/dev/null; do
    count=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    ((count > most)) && most=$count && echo "$most" >"$file"
    sleep 0.05
  done
}
request() { # FOLDER: the reply's status and the first of its body
  curl -s --max-time 3600 -o "$work/reply-$1" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "{\"filePaths\":[\"$first\"],\"options\":{\"conversionType\":\"seq-to-mp4\",\"outputDir\":\"output/$1\"}}" \
    "$api/convert-paths" || true
}

serve_args=(--allow-input "$media")
serve_launcher=(prlimit --nofile=4096:4096)
start_server "$work/root"
echo "descriptors of the idle server: $(find "/proc/$server/fd" -mindepth 1 -maxdepth 1 | wc -l)"
echo 0 >"$work/fds"
watch_fds "$server" "$work/fds" &
watcher=$!

cli_times=() api_times=()
for round in $(seq "$rounds"); do
  start=$(now)
  "$program" convert --crf=23 --type=seq-to-mp4 --input="$first" --out-dir="$work/cli-$round" \
    --json >"$work/cli.json" 2>"$work/cli.err" || { echo "command line failed:"; tail -5 "$work/cli.err"; }
  cli_times+=("$(echo "$(now) - $start" | bc)")
  cli_mb=$(peak_mb)
  start=$(now)
  status=$(request "one-$round")
  api_times+=("$(echo "$(now) - $start" | bc)")
  api_mb=$(peak_mb)
  [[ "$status" == 200 ]] || echo "API reply $status: $(head -c 300 "$work/reply-one-$round")"
  printf 'round %s: command line %.2f s, API %.2f s\n' "$round" "${cli_times[-1]}" "${api_times[-1]}"
  [[ "$shape" == png ]] ||
    printf '  ffmpeg peak memory: command line %s MB, API %s MB\n' "$cli_mb" "$api_mb"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
cli_s=$(median "${cli_times[@]}")
api_s=$(median "${api_times[@]}")
printf 'command line: %.2f s\nAPI alone:    %.2f s\nratio API / command line: %.2f\n' \
  "$cli_s" "$api_s" "$(echo "$api_s / $cli_s" | bc -l)"

start=$(now)
request two-a >"$work/status-a" &
a=$!
request two-b >"$work/status-b" &
b=$!
wait "$a" "$b"
two=$(echo "$(now) - $start" | bc)
printf 'two requests at once: %.2f s, replies %s and %s\n' "$two" "$(cat "$work/status-a")" "$(cat "$work/status-b")"
[[ "$shape" == png ]] || printf '  ffmpeg peak memory of either: %s MB\n' "$(peak_mb)"
for side in a b; do
  [[ "$(cat "$work/status-$side")" == 200 ]] || echo "  $side: $(head -c 300 "$work/reply-two-$side")"
done
kill "$watcher" 2>/dev/null || true
wait "$watcher" 2>/dev/null || true
watcher=
echo "most descriptors the server held: $(cat "$work/fds")"
stop_server
