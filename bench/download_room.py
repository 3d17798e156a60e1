#!/usr/bin/env python3
"""The download road's re-encode of a clip that is not already compatible
(4 s of 4K VP9 in a WebM, which a stand-in yt-dlp hands over), inside a
memory control group of LIMIT_GIB (default 3) made here for each run (v1 or
v2, below this process's own group; needs root).

In each round: `download --quality best` through the program, its whole
road in one group (the answer, the wall time, the group's peak and kernel
out-of-memory kills); then the re-encode's own ffmpeg arguments, as the
program ran them (reading the clip the download copied), alone in a fresh
group; and the same arguments without
the encoder's sized options (x264 at its defaults for every core, as the
road ran before it was sized), alone in another.

usage: bench/download_room.py BUILD_DIR [LIMIT_GIB] [ROUNDS]
       (defaults: 3, 1)
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory_group import Group  # noqa: E402
from tool_memory_groups import answer_of, ffmpeg  # noqa: E402

GiB = 1 << 30
LINK = "https://www.youtube.com/watch?v=dQw4w9WgXcQ"

# yt-dlp as far as the road asks it: its version, a video's record, and the
# download, which copies the prepared clip to the name the template gives.
STAND_IN = """#!/usr/bin/env python3
import shutil, sys
args = sys.argv[1:]
if args[:1] == ["--version"]:
    print("2023.03.04"); sys.exit(0)
if "--dump-single-json" in args:
    print('{"id":"abc123XYZ_0","title":"Clip","duration":4,"width":3840,"height":2160}')
    sys.exit(0)
template = args[args.index("--output") + 1]
name = (template.replace("%(title).120B", "Clip").replace("%(id)s", "abc123XYZ_0")
        .replace("%(ext)s", "webm").replace("%%", "%"))
print("VLMR_DOWNLOAD  50.0%", flush=True)
shutil.copyfile(CLIP, name)
print("VLMR_DOWNLOAD 100.0%", flush=True)
"""

# ffmpeg that keeps each argument list (one argument a line, a blank line
# after each run) before it runs the real one.
LOGGING_FFMPEG = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a" >> LOG; done
echo >> LOG
exec /usr/bin/ffmpeg "$@"
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def logged_runs(log):
    runs, run = [], []
    for line in open(log).read().split("\n"):
        if line == "":
            if run:
                runs.append(run)
            run = []
        else:
            run.append(line)
    return runs


def without_sized_options(args):
    """The arguments as the road built them before its encoder was sized."""
    at = args.index("yuv420p", args.index("-pix_fmt")) + 1
    rest = args[at:]
    while rest[:1] in (["-threads"], ["-x264-params"]):
        rest = rest[2:]
    return args[:at] + rest


def in_group(limit, command, env=None):
    group = Group(int(limit * GiB))
    try:
        start = time.monotonic()
        done = subprocess.run(command, preexec_fn=group.join(), capture_output=True, text=True,
                              env=env)
        return done, time.monotonic() - start, group.peak() >> 20, group.oom_kills()
    finally:
        group.remove()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = os.path.join(os.path.abspath(sys.argv[1]), "vlmr-encoder")
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    work = tempfile.mkdtemp(prefix="vlmr-download-room-")
    try:
        clip = f"{work}/clip4k.webm"
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=24", "-t", "4", "-c:v",
               "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1", clip)
        executable(f"{work}/yt-dlp", STAND_IN.replace("CLIP", repr(clip)))
        log = f"{work}/ffmpeg-args.log"
        executable(f"{work}/ffmpeg", LOGGING_FFMPEG.replace("LOG", log))
        env = dict(os.environ, **{"VLMR_YT-DLP": f"{work}/yt-dlp", "VLMR_FFMPEG": f"{work}/ffmpeg",
                                  "VLMR_STATE_DIR": f"{work}/state"})
        print(f"each run in a fresh {limit:g} GiB memory group; load "
              f"{os.getloadavg()[0]:.1f} at the start")
        for r in range(rounds):
            out = tempfile.mkdtemp(dir=work)
            if os.path.exists(log):
                os.remove(log)
            done, seconds, peak, kills = in_group(
                limit, [program, "download", "--url", LINK, "--quality", "best", "--out-dir",
                        f"{out}/dl", "--json"], env)
            print(f"round {r + 1}: the download road: {answer_of(done.stdout)}, {seconds:.1f} s, "
                  f"group peak {peak} MiB, oom kills {kills}", flush=True)
            encodes = [a for a in logged_runs(log) if "libx264" in a] if os.path.exists(log) else []
            if not encodes:
                print("  no re-encode was run")
                shutil.rmtree(out)
                continue
            # The download it read is gone with the road's working folder: the
            # clip it copied stands in.
            sized = encodes[0]
            sized[sized.index("-i") + 1] = clip
            for side, args in (("its arguments", sized),
                               ("without the sized options", without_sized_options(sized))):
                target = f"{out}/alone.mp4"
                done, seconds, peak, kills = in_group(limit, ["/usr/bin/ffmpeg", *args[:-1],
                                                              target])
                print(f"  {side}: exit {done.returncode}, {seconds:.1f} s, group peak {peak} MiB,"
                      f" oom kills {kills}, load {os.getloadavg()[0]:.1f}", flush=True)
                if done.returncode != 0:
                    print("   ", done.stderr.strip()[-300:])
                if os.path.exists(target):
                    os.remove(target)
            shutil.rmtree(out)
        if encodes:
            sized = encodes[0]
            at = sized.index("yuv420p", sized.index("-pix_fmt")) + 1
            print("the sized options:", " ".join(sized[at:at + 4]))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
