#!/usr/bin/env python3
"""Honest and crafted work inside memory control groups made here (v1 or v2,
below this process's own group; needs root), each case in a fresh group:

  honest   1080p H.264 of 10 s in 3 GiB; the same after 2.5 GiB of page cache
           in 3.5 GiB; ProRes 4K of 3 s to H.264 in 8 GiB; an 8K PNG still to
           H.264 in 8 GiB: the answer and the group's peak.
  crafted  four raw H.264 streams of 2 s of pictures and SEI_MB megabytes of
           tiny SEI units, inside one 6 GiB group: by one batch at 4 workers,
           and by four convert-paths requests at once to `serve` (health
           polled every 20 ms throughout): each answer, the time to it, the
           group's out-of-memory kills and peak.

usage: bench/tool_memory_groups.py BUILD_DIR [PREVIOUS_BINARY] [honest|crafted|all] [SEI_MB]
With a previous binary the same cases run through it, side by side. One run
per case: a peak and an answer, nothing to compare in rounds.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from health_watch import HealthWatch  # noqa: E402
from memory_group import Group  # noqa: E402

GiB = 1 << 30


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args],
                   check=True)


def answer_of(stdout):
    try:
        reply = json.loads(stdout)
    except ValueError:
        return "no answer"
    if reply.get("ok"):
        return "ok"
    error = reply.get("error")
    return (error or {}).get("message", error) if isinstance(error, dict) else error


def post_convert_paths(port, path, timeout=900):
    """One convert-paths request of `path` to `serve` on `port`: "ok" or its message."""
    body = json.dumps({"filePaths": [path], "options": {}}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/convert-paths", body,
                                     {"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            text = reply.read().decode()
    except urllib.error.HTTPError as e:
        text = e.read().decode()
    except OSError as e:
        return str(e)
    try:
        reply = json.loads(text)
    except ValueError:
        return text[:200]
    if reply.get("ok", reply.get("success")):
        return "ok"
    return str(reply.get("message", reply.get("error", text)))[:240]


def honest(program, work):
    clip = f"{work}/clip1080.mp4"
    if not os.path.exists(clip):
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t", "10", "-c:v",
               "libx264", "-pix_fmt", "yuv420p", clip)
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25", "-t", "3", "-c:v",
               "prores_ks", "-profile:v", "3", f"{work}/prores4k.mov")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=7680x4320", "-frames:v", "1",
               f"{work}/still8k.png")
    cases = [
        ("1080p H.264 10 s", 3 * GiB, clip, 0),
        ("same after 2.5 GiB cache", int(3.5 * GiB), clip, int(2.5 * GiB)),
        ("ProRes 4K 3 s to H.264", 8 * GiB, f"{work}/prores4k.mov", 0),
        ("8K PNG still to H.264", 8 * GiB, f"{work}/still8k.png", 0),
    ]
    for name, limit, source, cache in cases:
        group = Group(limit)
        try:
            if cache:
                # Written and read inside the group, so its cache is charged there.
                subprocess.run(["sh", "-c", f"dd if=/dev/zero of={work}/cache bs=1M count="
                                f"{cache >> 20} conv=fsync status=none && cat {work}/cache "
                                ">/dev/null"], preexec_fn=group.join(), check=True)
                cached = group.peak()
                if group.v1:
                    group.write("memory.max_usage_in_bytes", "0")  # the peak from here on
            out = tempfile.mkdtemp(dir=work)
            start = time.monotonic()
            done = subprocess.run([program, "convert", "--input", source, "--type", "video-to-mp4",
                                   "--output", f"{out}/result.mp4", "--json"],
                                  preexec_fn=group.join(), capture_output=True, text=True)
            seconds = time.monotonic() - start
            note = f" (cache {cached >> 20} MiB before)" if cache else ""
            print(f"  {name} in {limit / GiB:g} GiB: {answer_of(done.stdout)}, "
                  f"{seconds:.1f} s, group peak {group.peak() >> 20} MiB{note}, "
                  f"oom kills {group.oom_kills()}", flush=True)
            shutil.rmtree(out)
        finally:
            if cache and os.path.exists(f"{work}/cache"):
                os.remove(f"{work}/cache")
            group.remove()


def crafted_streams(work, sei_mb):
    pictures = f"{work}/pictures.h264"
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "libx264",
           "-pix_fmt", "yuv420p", "-f", "h264", pictures)
    unit = b"\x00\x00\x01\x06\x80"
    body = open(pictures, "rb").read() + unit * (sei_mb * 1000000 // len(unit))
    folder = f"{work}/crafted"
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(4):
        paths.append(f"{folder}/crafted-{i}.h264")
        open(paths[-1], "wb").write(body)
    return paths


def timed_lines(stream, start, marks, needle):
    for line in stream:
        if needle in line:
            marks.append((time.monotonic() - start, line.strip()))


def crafted(program, work, sei_mb):
    paths = crafted_streams(work, sei_mb)
    # A batch at 4 workers; each job's end is read from its log line.
    group = Group(6 * GiB)
    try:
        out = tempfile.mkdtemp(dir=work)
        start = time.monotonic()
        run = subprocess.Popen([program, "convert", "--input", *paths, "--type", "video-to-mp4",
                                "--workers", "4", "--out-dir", out, "--json"],
                               preexec_fn=group.join(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        marks = []
        # Each attempt's start and end, as the batch logs them.
        reader = threading.Thread(target=timed_lines, args=(run.stderr, start, marks, "crafted-"))
        reader.start()
        stdout = run.stdout.read()
        run.wait()
        reader.join()
        seconds = time.monotonic() - start
        print(f"  batch at 4 workers: {answer_of(stdout)[:300]}, {seconds:.1f} s, "
              f"group peak {group.peak() >> 20} MiB, oom kills {group.oom_kills()}", flush=True)
        reports = [os.path.join(d, f) for d, _, fs in os.walk(out) for f in fs
                   if f == "batch-report.json"]
        for report in reports:
            for job in json.load(open(report)).get("jobs", []):
                print(f"    {os.path.basename(str(job.get('input', job.get('inputPath', '?'))))}: "
                      f"{str(job.get('error', job.get('status')))[:200]}")
        for at, line in marks:
            print(f"    {at:5.1f} s  {line[:220]}")
        shutil.rmtree(out)
    finally:
        group.remove()

    # Four requests at once to one server inside the group.
    group = Group(6 * GiB)
    root = tempfile.mkdtemp(dir=work)
    try:
        server = subprocess.Popen([program, "serve", "--port", "0", "--root", root,
                                   "--allow-input", os.path.dirname(paths[0])],
                                  preexec_fn=group.join(), stderr=subprocess.PIPE, text=True)
        port = None
        for line in server.stderr:
            if "127.0.0.1:" in line:
                port = int(line.split("127.0.0.1:")[1].split("/")[0].split()[0].rstrip(")"))
                break
        threading.Thread(target=lambda: [None for _ in server.stderr], daemon=True).start()
        watch = HealthWatch(port)
        start = time.monotonic()
        answers = [None] * len(paths)

        def post(i):
            body = json.dumps({"filePaths": [paths[i]], "options": {}}).encode()
            request = urllib.request.Request(f"http://127.0.0.1:{port}/api/convert-paths",
                                             body, {"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(request, timeout=600) as reply:
                    text, status = reply.read().decode(), reply.status
            except urllib.error.HTTPError as e:
                text, status = e.read().decode(), e.code
            except OSError as e:
                text, status = str(e), 0
            answers[i] = (time.monotonic() - start, status, text)

        posts = [threading.Thread(target=post, args=(i,)) for i in range(len(paths))]
        for p in posts:
            p.start()
        for p in posts:
            p.join()
        worst = watch.end()
        for i, (at, status, text) in enumerate(answers):
            try:
                message = json.loads(text).get("message", text)
            except ValueError:
                message = text
            print(f"  request {i}: {at:5.1f} s, HTTP {status}: {str(message)[:220]}")
        print(f"  four requests: group peak {group.peak() >> 20} MiB, oom kills "
              f"{group.oom_kills()}, worst health latency {worst * 1000:.0f} ms, server "
              f"{'alive' if server.poll() is None else 'gone'}", flush=True)
        server.terminate()
        server.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)
        group.remove()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    previous = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
    which = sys.argv[3] if len(sys.argv) > 3 else "all"
    sei_mb = int(sys.argv[4]) if len(sys.argv) > 4 else 10
    programs = [("current", os.path.abspath(f"{build}/vlmr-encoder"))]
    if previous:
        programs.append(("previous", os.path.abspath(previous)))
    work = tempfile.mkdtemp(prefix="vlmr-memory-groups-")
    try:
        for name, program in programs:
            print(f"{name}: {program}", flush=True)
            if which in ("honest", "all"):
                honest(program, work)
            if which in ("crafted", "all"):
                crafted(program, work, sei_mb)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
