#!/usr/bin/env bash
# Compares the media caches with the very ffmpeg and ffprobe commands they
# run, replayed directly from a shell script:
#   atlas   scrub atlas of a 10 s 1920x1080 clip (probe, proxy, proxy probe,
#           two sheets)
#   edit    edit cache of the same clip (probe, proxy encode and its check,
#           proxy probe, 12 frame grabs, waveform)
#   export  three-scene export of the same clip (probe, 3 encodes and checks)
# and times a reuse of the atlas, of the edit cache and of the scene-cut cache
# (the call itself, after the driver's probe of the input).
#
# usage: bench/media_cache_overhead.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
set -euo pipefail

build_dir=${1:-build}
runs=${2:-5}
driver="$(realpath "$build_dir")/bench/vlmr-bench-media-caches"
[[ -x "$driver" ]] || { echo "$driver not found; build vlmr-bench-media-caches" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-media-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
clip="$work/src.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$clip"

# Wrappers that record every command line (as JSON) before running the tool.
mkdir -p "$work/tools"
for tool in ffmpeg ffprobe; do
  cat > "$work/tools/$tool" <<PY
#!/usr/bin/env python3
import json, os, sys
with open(os.environ["VLMR_BENCH_LOG"], "a") as log:
    log.write(json.dumps(["$tool"] + sys.argv[1:]) + "\n")
os.execv("/usr/bin/$tool", ["/usr/bin/$tool"] + sys.argv[1:])
PY
  chmod +x "$work/tools/$tool"
done

# Turns a command log into a shell script that runs the same commands, with
# every file of the cache written to and read from $work/replay instead.
make_replay() {
  python3 - "$1" "$work/cache" "$work/replay" > "$2" <<'PY'
import json, os, shlex, sys
log, cache, replay = sys.argv[1:]
produced, last_temp = set(), None
print("set -e")
def mapped(arg):
    return os.path.join(replay, os.path.basename(arg)) if arg.startswith(cache + "/") else arg
for line in open(log):
    cmd = json.loads(line)
    tool, args = cmd[0], cmd[1:]
    inputs = [args[i + 1] for i, a in enumerate(args[:-1]) if a == "-i"] if tool == "ffmpeg" else [args[-1]]
    for path in inputs:
        name = os.path.basename(path)
        # The engine publishes its temporary encode under the final name.
        if path.startswith(cache + "/") and name not in produced and last_temp:
            print(shlex.join(["mv", os.path.join(replay, last_temp), os.path.join(replay, name)]))
            produced.add(name)
    out = " > /dev/null" if tool == "ffprobe" or args[-1] in ("pipe:1", "-") else ""
    print(shlex.join(["/usr/bin/" + tool] + [mapped(a) for a in args]) + out)
    if tool == "ffmpeg" and args[-1].startswith(cache + "/"):
        produced.add(os.path.basename(args[-1]))
        if ".vlmr-encode-" in args[-1]:
            last_temp = os.path.basename(args[-1])
PY
}

for mode in atlas edit export; do
  rm -rf "$work/cache"
  mkdir -p "$work/cache"
  VLMR_BENCH_LOG="$work/$mode.log" "$driver" "$mode" "$work/tools/ffmpeg" "$work/tools/ffprobe" \
    "$work/cache" "$clip" > /dev/null
  make_replay "$work/$mode.log" "$work/$mode-replay.sh"
  echo "$mode: $(wc -l < "$work/$mode.log") tool runs"
done

# Engine and direct runs alternate, so a busy machine weighs on both alike;
# wall and CPU time (user + system of the children) are both reported.
python3 - "$runs" "$driver" "$work" "$clip" "$build_dir" <<'PY'
import os, resource, shutil, statistics, subprocess, sys, time
runs, driver, work, clip, build_dir = int(sys.argv[1]), *sys.argv[2:]
cache, replay = f"{work}/cache", f"{work}/replay"

def fresh():
    for d in (cache, replay):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)

def timed(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

def engine(mode):
    return [driver, mode, "/usr/bin/ffmpeg", "/usr/bin/ffprobe", cache, clip]

print()
for mode in ("atlas", "edit", "export"):
    e_wall, e_cpu, d_wall, d_cpu = [], [], [], []
    for _ in range(runs):
        fresh()
        w, c = timed(engine(mode)); e_wall.append(w); e_cpu.append(c)
        fresh()
        w, c = timed(["bash", f"{work}/{mode}-replay.sh"]); d_wall.append(w); d_cpu.append(c)
    m = statistics.median
    print(f"{mode:7} engine {m(e_wall):7.3f} s (cpu {m(e_cpu):7.3f})  direct {m(d_wall):7.3f} s "
          f"(cpu {m(d_cpu):7.3f})  ratio wall {m(e_wall) / m(d_wall):.3f}  cpu {m(e_cpu) / m(d_cpu):.3f}")

# Reuse: the caches stay between runs. The driver reports the time of the
# cache call itself; a reuse runs one ffprobe (the floor), a scene-cut hit none.
fresh()
for mode in ("atlas", "edit", "scenes"):
    subprocess.run(engine(mode), check=True, stdout=subprocess.DEVNULL)
probe = ["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", clip]
for mode in ("atlas", "edit", "scenes"):
    calls = []
    for _ in range(runs * 4):
        out = subprocess.run(engine(mode), check=True, capture_output=True, text=True).stdout.split()
        assert out[1] == "true", out
        calls.append(float(out[2]))
    print(f"{mode:7} reuse call median {statistics.median(calls):7.1f} ms  min {min(calls):7.1f} ms")
walls = [timed(probe)[0] for _ in range(runs * 4)]
print(f"one ffprobe run    median {statistics.median(walls) * 1000:7.1f} ms  min {min(walls) * 1000:7.1f} ms")
PY
