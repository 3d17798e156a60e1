#!/usr/bin/env bash
# The cost of a failing tool's 50 MB log through `convert --bug-report`:
# every line is redacted as it is printed and again in the bundle's tail.
# A stand-in ffmpeg prints the log (ordinary progress and warning lines, one
# secret form in every hundred) and fails; each named program converts the
# same clip with it, in interleaved rounds.
#   bench/redaction_tool_log.sh BUILD ROUNDS NAME=PROGRAM...
# e.g. bench/redaction_tool_log.sh build 5 new=build/vlmr-encoder old=../main/build/vlmr-encoder
set -euo pipefail
build=${1:-build}
rounds=${2:-5}
shift 2 || true
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/log.txt" <<'PY'
import sys
lines = [
    "frame= 1200 fps= 48 q=28.0 size=    2048kB time=00:00:48.00 bitrate= 349.5kbits/s speed=1.92x",
    "[h264 @ 0x55d5c0a1e2c0] Missing key frame while searching for timestamp",
    "Stream #0:0(und): Video: h264 (High) (avc1 / 0x31637661), yuv420p, 1920x1080, 25 fps",
    "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d5c0a1d0c0] Auto-inserting h264_mp4toannexb bitstream filter",
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '/media/Session 2/clip.mp4':",
    "  Metadata: major_brand     : isom  minor_version   : 512",
    "[https @ 0x55d5c0a2f100] Opening 'https://cdn.example/v/seg-1.ts?token=abc&t=2' for reading",
    "2026-01-01 12:00:00 [ERROR] 앱 시작 확인 토큰이 없습니다.",
    "パスワードはabc123です",
    "{\"ParameterKey\": \"DBPassword\", \"ParameterValue\": \"x\"}",
]
secret = "password: hunter2 and the rest of the line"
out = []
size = 0
i = 0
while size < 50 * 1000 * 1000:
    line = secret if i % 100 == 99 else lines[i % len(lines)]
    out.append(line)
    size += len(line.encode()) + 1
    i += 1
open(sys.argv[1], "w").write("\n".join(out) + "\n")
PY
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=1 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/clip.mp4"
args=()
for named in "$@"; do
  name=${named%%=*}
  program=$(cd "$(dirname "${named#*=}")" && pwd)/$(basename "${named#*=}")
  args+=(-c "$name" "cd '$work' && rm -f bundle-$name.json && VLMR_FFMPEG='$here/../tests/fakes/misbehave' VLMR_FAKE_MODE=print VLMR_FAKE_TEXT='$work/log.txt' '$program' convert --input clip.mp4 --bug-report --report-file bundle-$name.json --json >/dev/null 2>&1; test -s bundle-$name.json && ! grep -q hunter2 bundle-$name.json")
done
python3 "$here/interleave.py" -t "50 MB tool log through convert --bug-report (build $build)" \
  -r "$rounds" "${args[@]}"
