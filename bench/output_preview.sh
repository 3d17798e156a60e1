#!/usr/bin/env bash
# POST /api/resolve-output-preview on an output folder of 65,536 media files
# (the most it accepts), called with curl: the time per request against
# listing the folder with `ls -U`, in interleaved rounds in a shuffled order
# (median of the per-round ratios), and the server's resident memory before,
# after and at its peak.
#
# usage: bench/output_preview.sh [BUILD_DIR] [RUNS]   (defaults: build, 15)
set -euo pipefail

build_dir=$(realpath "${1:-build}")
runs=${2:-15}
program="$build_dir/vlmr-encoder"
bench=$(cd "$(dirname "$0")" && pwd)
[[ -x "$program" ]] || { echo "$program not found; build vlmr-encoder" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-preview-bench-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root/output/many"
python3 - "$work/root/output/many" <<'PY'
import os, sys
folder = sys.argv[1]
kinds = ["png", "jpg", "exr", "gif", "mp4", "mov", "tif", "webp"]
for i in range(65536):
    open(os.path.join(folder, "frame_%05d.%s" % (i, kinds[i % len(kinds)])), "w").close()
PY

"$program" serve --port 0 --root "$work/root" 2>"$work/server.err" &
server=$!
for _ in $(seq 400); do
  grep -q "Brisa API" "$work/server.err" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.err" | head -1)
api="http://127.0.0.1:$port/api/resolve-output-preview"
status_kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }

request() {
  curl -s -o "$work/reply" -w '%{time_total}\n' -H 'Content-Type: application/json' \
    --data-binary '{"outputPath":"output/many"}' "$api"
}
curl -s -H 'Content-Type: application/json' --data-binary '{"outputPath":"output"}' \
  "$api" >/dev/null
rss_before=$(status_kib "$server" VmRSS)
request >/dev/null  # warm-up (directory cache)
python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print("reply:", r["candidateCount"], r["previewName"])' "$work/reply"

python3 "$bench/interleave.py" --no-shell --ms --rounds "$runs" --baseline ls \
  --title "resolve-output-preview, 65,536 files, against ls -U of the folder" \
  -c ls "ls -U $work/root/output/many" \
  -c preview "curl -sf -o /dev/null -H 'Content-Type: application/json' --data-binary '{\"outputPath\":\"output/many\"}' $api"
rss_after=$(status_kib "$server" VmRSS)
hwm=$(status_kib "$server" VmHWM)
echo "server RSS: $rss_before KiB before, $rss_after KiB after (+$((rss_after - rss_before)) KiB);" \
  "peak $hwm KiB (+$((hwm - rss_before)) KiB)"
