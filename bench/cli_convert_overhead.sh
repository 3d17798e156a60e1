#!/usr/bin/env bash
# The whole command line against ffmpeg alone:
#  1. one 10 s 1080p H.264 conversion through `vlmr-encoder convert` against
#     the same ffmpeg argument vector run directly (captured through the
#     argument-logging wrapper), interleaved rounds, median ratio; its fixed
#     cost is printed next to one `ffprobe -show_streams -show_format` of the
#     same clip (the fixed cost holds two probes that must run in series);
#  2. the engine's own cost alone: the same conversion with stand-in tools
#     that cost next to nothing (a probe prints the clip's real probe, an
#     encode writes one byte) against the three stand-ins run in series; on
#     a busy machine this shows what the engine adds better than (1), whose
#     encode varies by seconds; interleaved rounds as well;
#  3. a batch of 16 short clips at --workers 4 against `xargs -P 4` of the
#     same logged ffmpeg vectors (bench/batch_vs_xargs.sh).
#
# usage: bench/cli_convert_overhead.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
runs=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
program="$build_dir/vlmr-encoder"
[[ -x "$program" ]] || { echo "$program not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-cli-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
source="$work/source.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$source"

# The exact vector the command runs, from one logged conversion.
python3 "$root/bench/tool_log.py" wrap "$work/wrap" "$work/tools.log" ffmpeg
VLMR_FFMPEG="$work/wrap/ffmpeg" "$program" convert --input "$source" --out-dir "$work/log" \
  >/dev/null 2>&1
python3 "$root/bench/tool_log.py" script "$work/tools.log" --map "$work/log=$work/direct" \
  > "$work/direct.sh"

# Interleaved in a shuffled order each round, so a change of load between
# blocks of runs cannot pass for a cost of the command line; the fixed cost
# is the median of the per-round differences.
python3 "$root/bench/interleave.py" --rounds "$runs" --baseline direct --export-json "$work/single.json" \
  --title "10 s 1080p conversion against its logged ffmpeg vector" \
  --prepare "rm -rf '$work/out' '$work/direct'" \
  -c direct "bash $work/direct.sh" \
  -c cli "$program convert --input $source --out-dir $work/out" \
  -c probe "ffprobe -v error -show_streams -show_format $source"

mkdir -p "$work/stand-in"
ffprobe -v error -show_streams -show_format -of json "$source" > "$work/probe.json"
cat > "$work/stand-in/ffprobe" <<SH
#!/bin/sh
case "\$1" in -version) echo "ffprobe version stand-in"; exit 0;; esac
exec cat "$work/probe.json"
SH
cat > "$work/stand-in/ffmpeg" <<'SH'
#!/bin/sh
case "$1" in -version) echo "ffmpeg version stand-in"; exit 0;; esac
for last; do :; done
echo x > "$last"
SH
chmod +x "$work/stand-in/ffprobe" "$work/stand-in/ffmpeg"
cat > "$work/stand-in/serial.sh" <<SH
"$work/stand-in/ffprobe" -v error -show_streams -show_format -of json "$source" > /dev/null
"$work/stand-in/ffmpeg" -i "$source" "$work/stand-in/out.mp4"
"$work/stand-in/ffprobe" -v error -show_streams -show_format -of json "$work/stand-in/out.mp4" > /dev/null
SH
VLMR_FFMPEG="$work/stand-in/ffmpeg" VLMR_FFPROBE="$work/stand-in/ffprobe" \
  python3 "$root/bench/interleave.py" --no-shell --ms --rounds $((runs * 8)) --warmup 3 --baseline serial \
  --title "the engine alone: convert with stand-in tools against the stand-ins run in series" \
  --prepare "rm -rf '$work/sout' '$work/stand-in/out.mp4'" --export-json "$work/engine.json" \
  -c serial "sh $work/stand-in/serial.sh" \
  -c cli "$program convert --input $source --out-dir $work/sout"

python3 - "$work/single.json" "$work/engine.json" <<'PY'
import json, statistics, sys
for label, path in (("10 s 1080p conversion", sys.argv[1]), ("engine alone, stand-in tools", sys.argv[2])):
    data = json.load(open(path))
    r, base = data["results"], data["baseline"]
    fixed = statistics.median(c - b for c, b in zip(r["cli"]["wall"], r[base]["wall"]))
    print(f"{label}: median per-round ratio command line / {base} {data['ratios']['cli']['median']:.3f},"
          f" median per-round fixed cost {fixed * 1000:.0f} ms")
    if "probe" in r:
        p = r["probe"]["median"]
        print(f"  one ffprobe -show_streams -show_format: {p:.3f} s;"
              f" fixed cost - 2 probes = {(fixed - 2 * p) * 1000:.0f} ms (target <= 50 ms)")
PY

"$root/bench/batch_vs_xargs.sh" "$build_dir" "$runs"
