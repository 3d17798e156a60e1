#!/usr/bin/env bash
# Measures the HTTP API server of `vlmr-encoder serve`:
#   1. GET /api/health req/s (wrk, keep-alive, 8 connections) against a
#      minimal Beast server sending the same body, in interleaved rounds in
#      a shuffled order (median of the per-round ratios of the rates);
#   2. 1 GiB from /output/: MB/s against `cat` and `python3 -m http.server`
#      in interleaved rounds in a shuffled order, with the server's RSS
#      before and after;
#   3. 100 keep-alive connections: health p99 and RSS growth;
#   4. a 2 GiB upload to POST /convert against `dd` into the same folder,
#      with RSS growth.
#
# usage: bench/api_server.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 3)
# Needs wrk, curl, python3 and the vlmr-bench-minimal-http target built.

set -euo pipefail

build_dir=$(realpath "${1:-build}")
rounds=${2:-3}
program="$build_dir/vlmr-encoder"
bench=$(cd "$(dirname "$0")" && pwd)
baseline="$build_dir/bench/vlmr-bench-minimal-http"
for need in wrk curl python3; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done
[[ -x "$program" && -x "$baseline" ]] || { echo "build vlmr-encoder and vlmr-bench-minimal-http first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-api-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

"$program" serve --port 0 --root "$work/root" 2>"$work/server.err" &
server=$!
pids+=("$server")
for _ in $(seq 200); do
  grep -q "Brisa API" "$work/server.err" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.err" | head -1)
api="http://127.0.0.1:$port"
body=$(curl -s "$api/api/health")

base_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$baseline" "$base_port" "$body" &
pids+=("$!")
sleep 0.5

python3 "$bench/interleave.py" --no-shell --rounds "$rounds" --baseline minimal \
  --measure 'Requests/sec:\s*([0-9.]+)' req/s \
  --title "GET /api/health, 8 keep-alive connections, 10 s of wrk" \
  -c minimal "wrk -t2 -c8 -d10s http://127.0.0.1:$base_port/api/health" \
  -c api "wrk -t2 -c8 -d10s $api/api/health"

echo "== 1 GiB from /output/"
head -c 1073741824 /dev/urandom > "$work/root/output/big.bin"
rss_before=$(rss_kib "$server")
python3 -m http.server 0 --bind 127.0.0.1 --directory "$work/root/output" > "$work/py.out" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do grep -q "port" "$work/py.out" 2>/dev/null && break; sleep 0.05; done
py_port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/py.out" | head -1)
python3 "$bench/interleave.py" --no-shell --rounds "$rounds" --baseline cat --export-json "$work/big.json" \
  --title "1 GiB from /output/ against cat and python3 -m http.server" \
  -c cat "cat $work/root/output/big.bin" \
  -c api "curl -s -o /dev/null $api/output/big.bin" \
  -c python "curl -s -o /dev/null http://127.0.0.1:$py_port/big.bin"
rss_after=$(rss_kib "$server")
python3 - "$work/big.json" "$rss_before" "$rss_after" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
rate = lambda name: f"{1073741824 / 1e6 / r[name]['median']:.0f} MB/s"
print(f"api      {rate('api')} (RSS {sys.argv[2]} -> {sys.argv[3]} KiB)")
print(f"cat      {rate('cat')}")
print(f"python   {rate('python')}")
PY
# One curl is often the slower end; four at once show what the server gives.
aggregate() {
  local start end clients=()
  start=$(date +%s.%N)
  for _ in 1 2 3 4; do
    curl -s -o /dev/null "$1" &
    clients+=("$!")
  done
  wait "${clients[@]}"
  end=$(date +%s.%N)
  python3 -c "print(f'{4*1073.741824/($end-$start):.0f}')"
}
echo "4 clients: api $(aggregate "$api/output/big.bin") MB/s, python $(aggregate "http://127.0.0.1:$py_port/big.bin") MB/s"
echo "RSS after 4 clients: $(rss_kib "$server") KiB"
rm -f "$work/root/output/big.bin"

echo "== 100 keep-alive connections, 10 s"
rss_before=$(rss_kib "$server")
wrk -t4 -c100 -d10s --latency "$api/api/health" | awk '/Requests\/sec|99%/ {print "         " $0}'
rss_after=$(rss_kib "$server")
echo "RSS      ${rss_before} -> ${rss_after} KiB (growth $(( (rss_after - rss_before) / 1024 )) MiB)"

echo "== 2 GiB upload"
head -c 2147483648 /dev/zero > "$work/upload.bin"
t_dd=$( { /usr/bin/time -f %e dd if="$work/upload.bin" of="$work/root/uploads/dd.bin" bs=1M status=none; } 2>&1 )
rm -f "$work/root/uploads/dd.bin"
rss_before=$(rss_kib "$server")
peak=$rss_before
( while kill -0 "$server" 2>/dev/null; do r=$(rss_kib "$server"); echo "$r"; sleep 0.1; done ) > "$work/rss.log" &
sampler=$!
t_up=$( { /usr/bin/time -f %e curl -s -o "$work/upload.reply" -F "files=@$work/upload.bin" "$api/convert"; } 2>&1 )
kill "$sampler" 2>/dev/null || true
peak=$(sort -n "$work/rss.log" | tail -1)
python3 - "$t_dd" "$t_up" <<'PY'
import sys
dd, up = float(sys.argv[1]), float(sys.argv[2])
size = 2147483648 / 1e6
print(f"dd       {size/dd:.0f} MB/s")
print(f"upload   {size/up:.0f} MB/s ({dd/up*100:.0f} % of dd, including the failed conversion of the zeros)")
PY
echo "RSS      ${rss_before} KiB, peak ${peak} KiB (growth $(( (peak - rss_before) / 1024 )) MiB)"
echo "reply    $(head -c 200 "$work/upload.reply")"
kill -INT "$server"
wait "$server" || true
