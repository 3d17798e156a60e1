#!/usr/bin/env bash
# POST /api/resolve-output-preview on an output folder of 65,536 media files
# (the most it accepts): the time per request against listing the folder
# with `ls -U`, and the server's resident memory before, after and at its
# peak.
#
# usage: bench/output_preview.sh [BUILD_DIR] [RUNS]   (defaults: build, 15)
set -euo pipefail

build_dir=$(realpath "${1:-build}")
runs=${2:-15}
program="$build_dir/vlmr-encoder"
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

: > "$work/times"
for _ in $(seq "$runs"); do request >> "$work/times"; done
rss_after=$(status_kib "$server" VmRSS)
hwm=$(status_kib "$server" VmHWM)

: > "$work/ls-times"
for _ in $(seq "$runs"); do
  python3 -c 'import subprocess,sys,time; t=time.perf_counter(); subprocess.run(["ls","-U",sys.argv[1]],stdout=subprocess.DEVNULL,check=True); print(time.perf_counter()-t)' \
    "$work/root/output/many" >> "$work/ls-times"
done

python3 - "$work/times" "$work/ls-times" "$rss_before" "$rss_after" "$hwm" "$runs" <<'PY'
import statistics, sys
times = [float(x) * 1000 for x in open(sys.argv[1]).read().split()]
ls = [float(x) * 1000 for x in open(sys.argv[2]).read().split()]
before, after, hwm, runs = (int(x) for x in sys.argv[3:7])
print(f"resolve-output-preview, 65,536 files: median {statistics.median(times):.1f} ms, "
      f"min {min(times):.1f} ms, max {max(times):.1f} ms over {runs} requests")
print(f"ls -U of the same folder:            median {statistics.median(ls):.1f} ms")
print(f"server RSS: {before} KiB before, {after} KiB after (+{after - before} KiB); "
      f"peak {hwm} KiB (+{hwm - before} KiB)")
PY
