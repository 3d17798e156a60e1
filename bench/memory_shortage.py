#!/usr/bin/env python3
"""Honest work beside runaway work inside memory control groups made here
(v1 or v2, below this process's own group; needs root), each case in a
fresh group, with the group's peak and the kernel's out-of-memory kills:

  cache    3 GiB: a 2.3 GiB file read twice in the group (the kernel keeps
           it on its active list), then a 10 s 1080p conversion by
           `convert` and by the API.
  beside   3 GiB: a 10 s 1080p conversion and two crafted streams posted
           0.3 s after it, by one client; a batch at 2 workers of a 4K
           ProRes and a crafted stream; two command lines started together,
           a 40 s 1080p conversion and a crafted stream.
  small    640 MiB: a 10 s 720p conversion.
  prores   3 GiB: two command lines started together, 3 s of 4K ProRes
           4444 XQ (12-bit 4:4:4:4 once decoded) to H.264 and a crafted
           stream; the same with 4K ProRes 422 HQ (10-bit 4:2:2).
  many     6 GiB: 4, 8 and 16 crafted streams posted at once, health polled
           every 20 ms throughout (the server runs four media requests at a
           time and answers the others busy).
  lines    6 GiB: 4, 8 and 16 command lines of a crafted stream at once.

usage: bench/memory_shortage.py BUILD_DIR [PREVIOUS_BINARY] [cache|beside|small|prores|many|lines|all] [SEI_MB]
With a previous binary the same cases run through it, side by side. Prints
the load average beside each case: the machine may be busy.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from health_watch import HealthWatch  # noqa: E402
from memory_group import Group  # noqa: E402
from tool_memory_groups import answer_of, crafted_streams, ffmpeg, post_convert_paths  # noqa: E402

GiB = 1 << 30
MiB = 1 << 20


def load():
    return open("/proc/loadavg").read().split()[0]


def clips(work):
    made = {}
    for name, size, seconds in [("c1080", "1920x1080", 10), ("c1080long", "1920x1080", 40),
                                ("c720", "1280x720", 10)]:
        made[name] = f"{work}/{name}.mp4"
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30", "-f", "lavfi", "-i",
               f"sine=frequency=440:duration={seconds}", "-t", str(seconds), "-c:v", "libx264",
               "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", made[name])
    made["prores"] = f"{work}/prores4k.mov"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25", "-t", "3", "-c:v", "prores_ks",
           "-profile:v", "3", made["prores"])
    for name, profile, pix_fmt in (("prores_xq", "5", "yuva444p10le"),
                                   ("prores_hq", "3", "yuv422p10le")):
        made[name] = f"{work}/{name}.mov"
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=24", "-t", "3", "-vf",
               f"format={pix_fmt}", "-c:v", "prores_ks", "-profile:v", profile, "-threads", "4",
               made[name])
    return made


def convert(program, group, inputs, out, extra=()):
    return subprocess.Popen([program, "convert", "--input", *inputs, "--type", "video-to-mp4",
                             *extra, "--out-dir" if len(inputs) > 1 else "--output",
                             out if len(inputs) > 1 else f"{out}/result.mp4", "--json"],
                            preexec_fn=group.join(), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)


class Server:
    def __init__(self, program, group, root, allow):
        self.process = subprocess.Popen([program, "serve", "--port", "0", "--root", root,
                                         *[a for folder in allow for a in ("--allow-input", folder)]],
                                        preexec_fn=group.join(), stderr=subprocess.PIPE,
                                        text=True)
        self.port = None
        for line in self.process.stderr:
            if "127.0.0.1:" in line:
                self.port = int(line.split("127.0.0.1:")[1].split("/")[0].split()[0].rstrip(")"))
                break
        threading.Thread(target=lambda: [None for _ in self.process.stderr], daemon=True).start()

    def post(self, path):
        return post_convert_paths(self.port, path)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def posts(server, paths, delays):
    answers = [None] * len(paths)

    def one(i):
        time.sleep(delays[i])
        answers[i] = server.post(paths[i])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(paths))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def report(name, group, answers, note=""):
    print(f"  {name}: group peak {group.peak() >> 20} MiB, oom kills {group.oom_kills()}, "
          f"load {load()}{note}", flush=True)
    for label, answer in answers:
        print(f"    {label}: {answer}", flush=True)


def case_cache(program, work, made):
    for way in ("convert", "api"):
        group = Group(3 * GiB)
        root = tempfile.mkdtemp(dir=work)
        try:
            subprocess.run(["sh", "-c", f"dd if=/dev/zero of={work}/cache bs=1M count=2355 "
                            f"conv=fsync status=none && cat {work}/cache >/dev/null && "
                            f"cat {work}/cache >/dev/null"], preexec_fn=group.join(), check=True)
            if way == "convert":
                run = convert(program, group, [made["c1080"]], root)
                answer = answer_of(run.communicate()[0])
            else:
                server = Server(program, group, root, [work])
                answer = server.post(made["c1080"])
                server.stop()
            report(f"after 2.3 GiB read twice, 10 s 1080p by {way}", group, [("1080p", answer)])
        finally:
            os.remove(f"{work}/cache")
            shutil.rmtree(root, ignore_errors=True)
            group.remove()


def case_beside(program, work, made, crafted):
    group = Group(3 * GiB)
    root = tempfile.mkdtemp(dir=work)
    try:
        server = Server(program, group, root, [work])
        answers = posts(server, [made["c1080"], crafted[0], crafted[1]], [0, 0.3, 0.3])
        server.stop()
        report("API: 10 s 1080p, two crafted 0.3 s after", group,
               zip(["1080p", "crafted-0", "crafted-1"], answers))
    finally:
        shutil.rmtree(root, ignore_errors=True)
        group.remove()

    group = Group(3 * GiB)
    out = tempfile.mkdtemp(dir=work)
    try:
        run = convert(program, group, [made["prores"], crafted[2]], out, ["--workers", "2"])
        stdout = run.communicate()[0]
        jobs = []
        for folder, _, files in os.walk(out):
            if "batch-report.json" in files:
                for job in json.load(open(f"{folder}/batch-report.json")).get("jobs", []):
                    jobs.append((os.path.basename(str(job.get("source"))),
                                 str(job.get("error") or "ok")[:240]))
        report("batch at 2 workers: 4K ProRes and a crafted stream", group,
               jobs or [("batch", answer_of(stdout)[:300])])
    finally:
        shutil.rmtree(out, ignore_errors=True)
        group.remove()

    group = Group(3 * GiB)
    outs = [tempfile.mkdtemp(dir=work), tempfile.mkdtemp(dir=work)]
    try:
        runs = [convert(program, group, [made["c1080long"]], outs[0]),
                convert(program, group, [crafted[3]], outs[1])]
        answers = [answer_of(r.communicate()[0]) for r in runs]
        report("two command lines: 40 s 1080p and a crafted stream", group,
               zip(["1080p 40 s", "crafted"], answers))
    finally:
        for o in outs:
            shutil.rmtree(o, ignore_errors=True)
        group.remove()


def case_prores(program, work, made, crafted):
    for name, source in (("4444 XQ", made["prores_xq"]), ("422 HQ", made["prores_hq"])):
        group = Group(3 * GiB)
        outs = [tempfile.mkdtemp(dir=work), tempfile.mkdtemp(dir=work)]
        try:
            runs = [convert(program, group, [source], outs[0]),
                    convert(program, group, [crafted[0]], outs[1])]
            answers = [answer_of(r.communicate()[0]) for r in runs]
            report(f"two command lines: 3 s 4K ProRes {name} and a crafted stream", group,
                   zip([f"ProRes {name}", "crafted"], answers))
        finally:
            for o in outs:
                shutil.rmtree(o, ignore_errors=True)
            group.remove()


def case_small(program, work, made):
    group = Group(640 * MiB)
    out = tempfile.mkdtemp(dir=work)
    try:
        run = convert(program, group, [made["c720"]], out)
        report("640 MiB: 10 s 720p by convert", group, [("720p", answer_of(run.communicate()[0]))])
    finally:
        shutil.rmtree(out, ignore_errors=True)
        group.remove()


def case_many(program, work, crafted):
    for count in (4, 8, 16):
        group = Group(6 * GiB)
        root = tempfile.mkdtemp(dir=work)
        try:
            paths = []
            for i in range(count):
                paths.append(f"{work}/crafted/many-{i}.h264")
                if not os.path.exists(paths[-1]):
                    shutil.copy(crafted[i % len(crafted)], paths[-1])
            server = Server(program, group, root, [work])
            watch = HealthWatch(server.port)
            answers = posts(server, paths, [0] * count)
            worst = watch.end()
            alive = server.process.poll() is None
            server.stop()
            ended = sum(1 for a in answers if "메모리" in a)
            report(f"{count} crafted at once", group, [],
                   f", ended by the watch {ended}/{count}, worst health "
                   f"{worst * 1000:.0f} ms, server {'alive' if alive else 'gone'}")
            for a in sorted(set(answers)):
                print(f"    e.g. {a}")
                break
        finally:
            shutil.rmtree(root, ignore_errors=True)
            group.remove()


def case_many_lines(program, work, crafted):
    for count in (4, 8, 16):
        group = Group(6 * GiB)
        outs = [tempfile.mkdtemp(dir=work) for _ in range(count)]
        try:
            runs = [convert(program, group, [crafted[i % len(crafted)]], outs[i])
                    for i in range(count)]
            answers = [answer_of(r.communicate()[0]) for r in runs]
            ended = sum(1 for a in answers if "메모리" in a)
            report(f"{count} command lines of a crafted stream at once", group, [],
                   f", ended by the watch {ended}/{count}")
            for a in sorted(set(answers))[:1]:
                print(f"    e.g. {a}")
        finally:
            for o in outs:
                shutil.rmtree(o, ignore_errors=True)
            group.remove()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    previous = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
    which = sys.argv[3] if len(sys.argv) > 3 else "all"
    sei_mb = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    programs = [("current", os.path.abspath(f"{build}/vlmr-encoder"))]
    if previous:
        programs.append(("previous", os.path.abspath(previous)))
    work = tempfile.mkdtemp(prefix="vlmr-memory-shortage-")
    try:
        made = clips(work)
        crafted = crafted_streams(work, sei_mb)
        for name, program in programs:
            print(f"{name}: {program}", flush=True)
            if which in ("cache", "all"):
                case_cache(program, work, made)
            if which in ("beside", "all"):
                case_beside(program, work, made, crafted)
            if which in ("small", "all"):
                case_small(program, work, made)
            if which in ("prores", "all"):
                case_prores(program, work, made, crafted)
            if which in ("many", "all"):
                case_many(program, work, crafted)
            if which in ("lines", "all"):
                case_many_lines(program, work, crafted)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
