#!/bin/sh
# Generates the small media files the tests probe and convert. Skips the
# work when a previous run of the same script already made them.
set -eu
out=$1
stamp="$out/.complete"
script_sum=$(cksum < "$0")
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$script_sum" ]; then
  exit 0
fi
rm -rf "$out"
mkdir -p "$out"
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
# 2 s of H.264 at 25 fps with a stereo AAC track.
ff -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 \
   -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 \
   -c:v libx264 -pix_fmt yuv420p -preset ultrafast -c:a aac -shortest "$out/clip_av.mp4"
# Sound only.
ff -f lavfi -i sine=frequency=330:sample_rate=48000:duration=1 -c:a aac "$out/audio_only.m4a"
# A still picture.
ff -f lavfi -i testsrc2=size=64x48:rate=1 -frames:v 1 "$out/still.png"
# Not media at all.
printf 'plain text, no media here\n' > "$out/not_media.txt"
echo "$script_sum" > "$stamp"
