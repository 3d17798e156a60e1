# shellcheck shell=bash disable=SC2154,SC2034
# Sourced by the scripts that time `serve`; they set $program and $work
# first.
#
# start_server ROOT [ENV...]: a server on a free port, given the extra
# arguments in the array serve_args and started through the command in the
# array serve_launcher (e.g. prlimit); sets server, port and api.
# stop_server: ends it.
serve_args=()
serve_launcher=()
start_server() {
  local root=$1
  shift
  "${serve_launcher[@]}" env "$@" "$program" serve --port 0 --root "$root" "${serve_args[@]}" 2>"$work/server.err" &
  server=$!
  for _ in $(seq 200); do
    grep -q "Brisa API" "$work/server.err" 2>/dev/null && break
    sleep 0.05
  done
  port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.err" | head -1)
  [[ -n "$port" ]] || { cat "$work/server.err" >&2; exit 1; }
  api="http://127.0.0.1:$port/api"
}
stop_server() {
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
}
