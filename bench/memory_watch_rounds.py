#!/usr/bin/env python3
"""Rounds of the memory watch's hard cases inside memory control groups made
here (v1 or v2, below this process's own group; needs root), each run in a
fresh group, with the group's peak, the kernel's out-of-memory kills and the
load average:

  full     a runtime folder on a 64 KiB tmpfs filled to the last block (in a
           mount namespace of the run's own, so no other program sees it):
           a 10 s 720p conversion by `convert` and by `serve`; the answer,
           the exit status, whether the log named the folder, what was left
           behind.
  pair     3 GiB: two command lines started together, an honest 40 s 1080p
           conversion and a crafted SEI stream; the batch of both at 2
           workers; the two command lines with the crafted one started
           without XDG_RUNTIME_DIR and the honest one with another.
  four     3 GiB: four 10 s 1080p command lines at once, after a 2.3 GiB file
           was read twice in the group (hot) and without (cold).
  grids    3 GiB: two default grids of two 10 s 1080p clips at once, hot and
           cold.
  crafted  6 GiB: 4, 8 and 16 command lines of a crafted stream at once.

usage: bench/memory_watch_rounds.py BUILD_DIR [ROUNDS] [ROWS] [BURN]
       (defaults: 3, all; ROWS as "pair,four"; BURN: busy loops kept running
       outside the groups throughout, to load the machine; default 0)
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
from memory_group import Group  # noqa: E402
from tool_memory_groups import answer_of, crafted_streams, ffmpeg, post_convert_paths  # noqa: E402

GiB = 1 << 30
MiB = 1 << 20


def load():
    return os.getloadavg()[0]


def runtime_folder():
    """Where the program keeps the table its copies share."""
    uid = os.geteuid()
    session = f"/run/user/{uid}"
    try:
        st = os.lstat(session)
        if (os.path.isdir(session) and not os.path.islink(session) and st.st_uid == uid
                and st.st_mode & 0o077 == 0):
            return f"{session}/vlmr-encoder"
    except OSError:
        pass
    return f"/tmp/vlmr-encoder-{uid}"


def clips(work):
    made = {}
    for name, size, seconds, hue in [("c1080", "1920x1080", 10, 0), ("c1080b", "1920x1080", 10, 90),
                                     ("c1080long", "1920x1080", 40, 0),
                                     ("c720", "1280x720", 10, 0)]:
        made[name] = f"{work}/{name}.mp4"
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30", "-f", "lavfi", "-i",
               f"sine=frequency=440:duration={seconds}", "-t", str(seconds), "-vf",
               f"hue=h={hue}", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
               "-c:a", "aac", made[name])
    return made


def start(command, group, env=None, stderr=subprocess.DEVNULL):
    return subprocess.Popen(command, preexec_fn=group.join(), stdout=subprocess.PIPE,
                            stderr=stderr, text=True, env=env)


def convert_args(program, inputs, out, extra=()):
    return [program, "convert", "--input", *inputs, "--type", "video-to-mp4", *extra,
            "--out-dir" if len(inputs) > 1 else "--output",
            out if len(inputs) > 1 else f"{out}/result.mp4", "--json"]


def grid_args(program, made, out):
    return [program, "grid", "--input", made["c1080"], "--input", made["c1080b"], "--out-dir",
            f"{out}/grid", "--json"]


def heat(group, work):
    """A 2.3 GiB file written and read twice inside the group: its cache is
    charged there, on the kernel's active list."""
    subprocess.run(["sh", "-c", f"dd if=/dev/zero of={work}/cache bs=1M count=2355 "
                    f"conv=fsync status=none && cat {work}/cache >/dev/null && "
                    f"cat {work}/cache >/dev/null"], preexec_fn=group.join(), check=True)


def short(answer):
    return "ok" if answer == "ok" else str(answer)[:150]


def line(label, group, answers, note=""):
    print(f"    {label}: peak {group.peak() >> 20} MiB, oom kills {group.oom_kills()}, load "
          f"{load():.1f}{note}: " + "; ".join(f"{k} {short(v)}" for k, v in answers), flush=True)


class Tally:
    def __init__(self, name):
        self.name, self.runs, self.good, self.kills = name, 0, 0, 0
        self.loads = []

    def add(self, good, group):
        self.runs += 1
        self.good += 1 if good else 0
        self.kills += group.oom_kills()
        self.loads.append(load())

    def show(self, what):
        loads = f"{min(self.loads):.0f}-{max(self.loads):.0f}" if self.loads else "-"
        print(f"  = {self.name}: {what} {self.good}/{self.runs}, kernel kills {self.kills}, "
              f"load {loads}", flush=True)


def row_full(program, work, made, rounds):
    folder = runtime_folder()
    os.makedirs(folder, mode=0o700, exist_ok=True)
    # Inside a mount namespace of the run's own: the tmpfs, filled, over the
    # runtime folder, then the program.
    wrap = ("mount -t tmpfs -o size=64k,mode=0700 vlmr-full \"$0\" && "
            "{ dd if=/dev/zero of=\"$0/fill\" bs=4k status=none 2>/dev/null; true; } && "
            "exec \"$@\"")
    unshare = ["unshare", "--mount", "--propagation", "private", "sh", "-c", wrap, folder]
    for way in ("convert", "serve"):
        tally = Tally(f"full runtime folder, {way}")
        for _ in range(rounds):
            group = Group(3 * GiB)
            out = tempfile.mkdtemp(dir=work)
            try:
                if way == "convert":
                    run = start(unshare + convert_args(program, [made["c720"]], out), group,
                                stderr=subprocess.PIPE)
                    stdout, stderr = run.communicate()
                    answer, status = answer_of(stdout), run.returncode
                else:
                    server = start(unshare + [program, "serve", "--port", "0", "--root", out,
                                              "--allow-input", work], group,
                                   stderr=subprocess.PIPE)
                    port, logged = None, []
                    for text in server.stderr:
                        logged.append(text)
                        if "127.0.0.1:" in text:
                            port = int(text.split("127.0.0.1:")[1].split("/")[0].split()[0]
                                       .rstrip(")"))
                            break
                    reader = threading.Thread(target=lambda: logged.extend(server.stderr))
                    reader.start()
                    answer = post_convert_paths(port, made["c720"]) if port else "no port"
                    alive = server.poll() is None
                    server.terminate()
                    server.wait()
                    reader.join()
                    stderr, status = "".join(logged), 0 if alive else server.returncode
                notes = [t for t in stderr.splitlines() if "메모리 감시:" in t]
                said = len(notes) == 1 and folder in notes[0]
                left = [n for d, ds, fs in os.walk(out) for n in ds + fs
                        if n.startswith(".vlmr-") and not n.endswith(".lock")]
                line("run", group, [(way, answer)],
                     f", exit {status}, said once naming the folder {said}, left "
                     f"{left or 'nothing'}")
                if notes:
                    print(f"      {notes[0].strip()[:300]}")
                tally.add(answer == "ok" and said and not left and status == 0, group)
            finally:
                shutil.rmtree(out, ignore_errors=True)
                group.remove()
        tally.show("converted, said once, nothing left")




def row_pair(program, work, made, crafted, rounds):
    elsewhere = tempfile.mkdtemp(dir=work)
    env_without = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
    env_with = dict(env_without, XDG_RUNTIME_DIR=elsewhere)
    for variant in ("two command lines", "batch of both at 2 workers",
                    "two command lines, one without XDG_RUNTIME_DIR"):
        tally = Tally(f"3 GiB, {variant}")
        for _ in range(rounds):
            group = Group(3 * GiB)
            outs = [tempfile.mkdtemp(dir=work), tempfile.mkdtemp(dir=work)]
            try:
                if variant.startswith("batch"):
                    run = start(convert_args(program, [made["c1080long"], crafted[0]], outs[0],
                                             ["--workers", "2"]), group)
                    stdout = run.communicate()[0]
                    jobs = {}
                    for folder, _, files in os.walk(outs[0]):
                        if "batch-report.json" in files:
                            for job in json.load(open(f"{folder}/batch-report.json")).get(
                                    "jobs", []):
                                jobs[os.path.basename(str(job.get("source")))] = str(
                                    job.get("error") or "ok")
                    answers = [("honest", jobs.get("c1080long.mp4", answer_of(stdout))),
                               ("crafted", jobs.get(os.path.basename(crafted[0]), "?"))]
                else:
                    envs = ([env_with, env_without] if "without" in variant else [None, None])
                    runs = [start(convert_args(program, [made["c1080long"]], outs[0]), group,
                                  envs[0]),
                            start(convert_args(program, [crafted[0]], outs[1]), group, envs[1])]
                    answers = [("honest", answer_of(runs[0].communicate()[0])),
                               ("crafted", answer_of(runs[1].communicate()[0]))]
                line("run", group, answers)
                tally.add(answers[0][1] == "ok", group)
            finally:
                for o in outs:
                    shutil.rmtree(o, ignore_errors=True)
                group.remove()
        tally.show("honest finished")


def row_side_by_side(program, work, made, rounds, name, make_args, count, need):
    for cache in ("hot", "cold"):
        tally = Tally(f"3 GiB, {count} {name}, {cache}")
        for _ in range(rounds):
            group = Group(3 * GiB)
            outs = [tempfile.mkdtemp(dir=work) for _ in range(count)]
            try:
                if cache == "hot":
                    heat(group, work)
                runs = [start(make_args(outs[i]), group) for i in range(count)]
                answers = [(f"#{i}", answer_of(r.communicate()[0])) for i, r in enumerate(runs)]
                finished = sum(1 for _, a in answers if a == "ok")
                line("run", group, answers, f", finished {finished}/{count}")
                tally.add(finished >= need, group)
            finally:
                if os.path.exists(f"{work}/cache"):
                    os.remove(f"{work}/cache")
                for o in outs:
                    shutil.rmtree(o, ignore_errors=True)
                group.remove()
        tally.show(f"at least {need} finished")


def row_crafted(program, work, crafted, rounds):
    for count in (4, 8, 16):
        tally = Tally(f"6 GiB, {count} crafted command lines")
        for _ in range(rounds):
            group = Group(6 * GiB)
            outs = [tempfile.mkdtemp(dir=work) for _ in range(count)]
            try:
                runs = [start(convert_args(program, [crafted[i % len(crafted)]], outs[i]), group)
                        for i in range(count)]
                answers = [answer_of(r.communicate()[0]) for r in runs]
                ended = sum(1 for a in answers if "메모리" in str(a))
                line("run", group, [], f", ended by the watch {ended}/{count}")
                tally.add(group.oom_kills() == 0, group)
            finally:
                for o in outs:
                    shutil.rmtree(o, ignore_errors=True)
                group.remove()
        tally.show("no kernel kill")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = os.path.join(os.path.abspath(sys.argv[1]), "vlmr-encoder")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rows = sys.argv[3].split(",") if len(sys.argv) > 3 and sys.argv[3] else [
        "full", "pair", "four", "grids", "crafted"]
    burn = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(burn)]
    work = tempfile.mkdtemp(prefix="vlmr-memory-rounds-")
    os.environ["VLMR_STATE_DIR"] = os.path.join(work, "state")
    try:
        made = clips(work)
        crafted = crafted_streams(work, 10)
        print(f"{program}: {rounds} rounds, {burn} busy loops beside, load {load():.1f}",
              flush=True)
        if "full" in rows:
            row_full(program, work, made, rounds)
        if "pair" in rows:
            row_pair(program, work, made, crafted, rounds)
        if "four" in rows:
            row_side_by_side(program, work, made, rounds, "10 s 1080p command lines",
                             lambda out: convert_args(program, [made["c1080"]], out), 4, 2)
        if "grids" in rows:
            row_side_by_side(program, work, made, rounds, "default grids",
                             lambda out: grid_args(program, made, out), 2, 1)
        if "crafted" in rows:
            row_crafted(program, work, crafted, rounds)
    finally:
        for b in burners:
            b.kill()
            b.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
