#!/usr/bin/env bash
# A batch of 16 clips of 2 s 640x360 through `vlmr-encoder convert --workers 4`
# against `xargs -P 4` running the very ffmpeg encodes the command ran. The
# vectors come from one logged run of the command (an ffmpeg wrapper appends
# each argument vector it is started with), not typed by hand; only their
# output path is moved into a scratch folder. The two are interleaved in a
# shuffled order every round, so a change of load between rounds hits both;
# the figure is the median of the per-round ratios command / xargs.
#
# usage: bench/batch_vs_xargs.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 7)
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
rounds=${2:-7}
program="$build_dir/vlmr-encoder"
[[ -x "$program" ]] || { echo "$program not found" >&2; exit 1; }
for need in ffmpeg python3 xargs; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-batch-xargs-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/clips"
for i in $(seq -w 1 16); do
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "testsrc2=size=640x360:rate=25:duration=2" \
    -f lavfi -i "sine=frequency=$((300 + 10#$i * 20)):sample_rate=48000:duration=2" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$work/clips/c$i.mp4"
done

# One logged run: each vector as one shell-quoted line, written at once so
# that the four workers' lines never mix.
real_ffmpeg=$(command -v ffmpeg)
cat > "$work/logging-ffmpeg" <<SH
#!/usr/bin/env bash
line=\$(printf '%q ' "\$@")
printf '%s\n' "\$line" >> "$work/vectors.log"
exec "$real_ffmpeg" "\$@"
SH
chmod +x "$work/logging-ffmpeg"
VLMR_FFMPEG="$work/logging-ffmpeg" "$program" convert --input "$work/clips" --workers 4 \
  --out-dir "$work/logged" >/dev/null 2>&1

mkdir "$work/vectors"
python3 - "$work" "$real_ffmpeg" <<'PY'
import shlex, sys
work, ffmpeg = sys.argv[1], sys.argv[2]
encodes = [shlex.split(line) for line in open(f"{work}/vectors.log")]
encodes = [v for v in encodes if v and "-version" not in v]
if len(encodes) != 16:
    sys.exit(f"expected 16 encodes in the logged run, found {len(encodes)}")
for i, argv in enumerate(encodes):
    argv[-1] = f"{work}/direct/{i:02}.mp4"
    with open(f"{work}/vectors/{i:02}.sh", "w") as out:
        out.write("exec " + shlex.join([ffmpeg] + argv) + " > /dev/null\n")
PY

ls "$work/vectors" | sed "s|^|$work/vectors/|" > "$work/feed.txt"
python3 "$(dirname "$0")/interleave.py" --rounds "$rounds" --baseline xargs \
  --title "16 clips 2 s 640x360, --workers 4 vs xargs -P 4" --export-json "$work/times.json" \
  --prepare "rm -rf '$work/out' '$work/direct' && mkdir '$work/direct'" \
  -c xargs "xargs -P 4 -n 1 sh < $work/feed.txt" \
  -c cli "$program convert --input $work/clips --workers 4 --out-dir $work/out" > /dev/null
python3 - "$work/times.json" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))
times = {name: r["wall"] for name, r in data["results"].items()}
ratios = data["ratios"]["cli"]["each"]
print(f"16 clips 2 s 640x360, --workers 4 vs xargs -P 4, {data['rounds']} interleaved rounds")
for name, t in times.items():
    print(f"  {name:>5}: median {statistics.median(t):.3f} s  ({', '.join(f'{x:.2f}' for x in t)})")
print(f"  per-round ratios: {', '.join(f'{r:.3f}' for r in ratios)}")
print(f"  median ratio command / xargs: {statistics.median(ratios):.3f} (target <= 1.25)")
PY
