#!/usr/bin/env bash
# Compares the tool download function (streamed into a file with SHA-256 on
# the way) with `curl -s -o` into the same folder, both fetching a generated
# 200 MiB file from a stand-in on 127.0.0.1; also curl into /dev/null and
# the driver's peak memory. The three run in interleaved rounds in a
# shuffled order; the figure is the median of the per-round ratios against
# curl. The download is timed alone through a driver
# (run_tool_download.cpp): the command that downloads tools (repair-tools)
# also fetches a manifest and checks and installs what it fetched.
#
# usage: bench/tool_download.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 10)
set -euo pipefail

build_dir=${1:-build}
runs=${2:-10}
driver="$build_dir/bench/vlmr-bench-tool-download"
server="$build_dir/bench/vlmr-bench-serve-generated"
bench=$(cd "$(dirname "$0")" && pwd)
for program in "$driver" "$server"; do
  [[ -x "$program" ]] || { echo "$program not found; build the bench targets" >&2; exit 1; }
done
bytes=$((200 * 1024 * 1024))

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-download-bench-XXXXXX")
fifo="$work/keep-open"
mkfifo "$fifo"
"$server" "$bytes" < "$fifo" > "$work/port" &
server_pid=$!
exec 3> "$fifo"
trap 'exec 3>&-; wait "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/linux/ffmpeg"

json="$work/results.json"
python3 "$bench/interleave.py" --rounds "$runs" --warmup 1 --baseline curl --export-json "$json" \
  --title "200 MiB from 127.0.0.1: the download function against curl" \
  --prepare "rm -f '$work/curl.bin' '$work/driver.bin'" \
  -c curl "curl -s -o '$work/curl.bin' '$url'" \
  -c curl-null "curl -s -o /dev/null '$url'" \
  -c download "$driver '$url' '$work/driver.bin'"

/usr/bin/time -f '%M' -o "$work/peak" "$driver" "$url" "$work/driver.bin" > /dev/null
cmp -s "$work/curl.bin" "$work/driver.bin" 2>/dev/null || curl -s -o "$work/curl.bin" "$url"
cmp "$work/curl.bin" "$work/driver.bin"

python3 - "$json" "$work/peak" <<'PY'
import json, sys
ratio = json.load(open(sys.argv[1]))["ratios"]["download"]["median"]
peak_kib = int(open(sys.argv[2]).read().split()[-1])
print(f"download / curl: median of per-round ratios {ratio:.3f}  (limit 1.5)")
print(f"driver peak memory  {peak_kib / 1024:.1f} MiB  (limit 64)")
PY
