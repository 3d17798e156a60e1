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
#     encode varies by seconds;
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
VLMR_FFMPEG="$root/tests/fakes/logging-ffmpeg" VLMR_FAKE_PASS=1 \
  VLMR_FAKE_ARGS_LOG="$work/args" "$program" convert --input "$source" --out-dir "$work/log" \
  >/dev/null 2>&1
mapfile -t args < "$work/args"
unset 'args[${#args[@]}-1]'
printf '%q ' ffmpeg "${args[@]}" "$work/direct.mp4" > "$work/direct.sh"

# Interleaved in a shuffled order each round, so a change of load between
# blocks of runs cannot pass for a cost of the command line; the fixed cost
# is the median of the per-round differences.
python3 - "$runs" "$work" "$program" "$source" > "$work/single.json" <<'PY'
import json, os, random, shutil, statistics, subprocess, sys, time
runs, work, program, source = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
commands = {
    "direct": ["bash", f"{work}/direct.sh"],
    "cli": [program, "convert", "--input", source, "--out-dir", f"{work}/out"],
    "probe": ["ffprobe", "-v", "error", "-show_streams", "-show_format", source],
}
times = {name: [] for name in commands}
for _ in range(runs):
    order = list(commands)
    random.shuffle(order)
    for name in order:
        shutil.rmtree(f"{work}/out", ignore_errors=True)
        if os.path.exists(f"{work}/direct.mp4"):
            os.unlink(f"{work}/direct.mp4")
        start = time.perf_counter()
        subprocess.run(commands[name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times[name].append(time.perf_counter() - start)
fixed = [c - d for c, d in zip(times["cli"], times["direct"])]
json.dump({"results": [{"command": n, "median": statistics.median(t), "times": t} for n, t in times.items()],
           "fixed_cost_median": statistics.median(fixed)}, sys.stdout)
PY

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
  hyperfine -N --runs $((runs * 8)) --warmup 3 --export-json "$work/engine.json" \
  --prepare "rm -rf '$work/sout' '$work/stand-in/out.mp4'" \
  --command-name serial "sh $work/stand-in/serial.sh" \
  --command-name cli "$program convert --input $source --out-dir $work/sout"

python3 - "$work/single.json" "$work/engine.json" <<'PY'
import json, sys
for label, path, base, ours in (("10 s 1080p conversion", sys.argv[1], "direct", "cli"),
                                ("engine alone, stand-in tools", sys.argv[2], "serial", "cli")):
    r = {x["command"]: x for x in json.load(open(path))["results"]}
    b, o = r[base]["median"], r[ours]["median"]
    print(f"{label}: {base} {b:.3f} s, command line {o:.3f} s, ratio {o / b:.3f}, fixed cost {o - b:.3f} s")
    if "probe" in r:
        p = r["probe"]["median"]
        fixed = json.load(open(path))["fixed_cost_median"]
        print(f"  one ffprobe -show_streams -show_format: {p:.3f} s; median fixed cost per round "
              f"{fixed:.3f} s; fixed cost - 2 probes = {(fixed - 2 * p) * 1000:.0f} ms (target <= 50 ms)")
PY

"$root/bench/batch_vs_xargs.sh" "$build_dir" "$runs"
