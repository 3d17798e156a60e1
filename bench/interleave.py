#!/usr/bin/env python3
"""Times named commands in interleaved rounds.

Every round runs each command once, in a freshly shuffled order, so a change
of the machine's load between rounds weighs on all of them alike. Prints each
command's median wall time (or the figure --measure reads from its output)
and the CPU time of its process tree, then for every command other than the
baseline its per-round ratios against the baseline and their median.

usage: bench/interleave.py [options] -c NAME COMMAND [-c NAME COMMAND ...]
  -c NAME COMMAND      a command to time (a shell line, run by bash)
  -r, --rounds N       rounds (default 5)
  -w, --warmup N       untimed rounds first (default 0)
  -b, --baseline NAME  the command the ratios are taken against (default: the first)
  -p, --prepare CMD    shell line run before every timed run, not timed
  --prepare-for NAME CMD   the same for one command only (replaces --prepare)
  --cleanup CMD        shell line run after every run, not timed
  -N, --no-shell       split the commands into argument vectors instead of
                       running them through bash (for commands of a few ms)
  -t, --title TEXT     first line printed
  --ms                 print milliseconds instead of seconds
  --measure REGEX UNIT take each run's figure from its standard output (the
                       first group of the first match, e.g. a rate) instead
                       of its wall time, printed in UNIT
  --export-json FILE   write every time and ratio as JSON

A command that fails stops the run with its standard error.
"""
import argparse
import json
import os
import random
import re
import resource
import shlex
import statistics
import subprocess
import sys
import time


def parse():
    p = argparse.ArgumentParser(add_help=True, usage=__doc__)
    p.add_argument("-c", nargs=2, action="append", metavar=("NAME", "COMMAND"), dest="commands",
                   required=True)
    p.add_argument("-r", "--rounds", type=int, default=5)
    p.add_argument("-w", "--warmup", type=int, default=0)
    p.add_argument("-b", "--baseline")
    p.add_argument("-p", "--prepare")
    p.add_argument("--prepare-for", nargs=2, action="append", default=[], metavar=("NAME", "CMD"))
    p.add_argument("--cleanup")
    p.add_argument("-N", "--no-shell", action="store_true")
    p.add_argument("-t", "--title")
    p.add_argument("--ms", action="store_true")
    p.add_argument("--measure", nargs=2, metavar=("REGEX", "UNIT"))
    p.add_argument("--export-json")
    a = p.parse_args()
    names = [n for n, _ in a.commands]
    if len(set(names)) != len(names):
        p.error("command names must differ")
    a.baseline = a.baseline or names[0]
    if a.baseline not in names:
        p.error(f"no command named {a.baseline}")
    for name, _ in a.prepare_for:
        if name not in names:
            p.error(f"--prepare-for names no command {name}")
    if a.rounds < 1:
        p.error("at least one round")
    return a


def shell(line, what):
    done = subprocess.run(["bash", "-c", line], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.stderr.write(done.stderr.decode(errors="replace"))
        sys.exit(f"interleave: {what} failed ({done.returncode}): {line}")


def main():
    a = parse()
    commands = dict(a.commands)
    prepares = {name: a.prepare for name in commands}
    prepares.update(dict(a.prepare_for))
    argv = {n: shlex.split(c) if a.no_shell else ["bash", "-c", c] for n, c in commands.items()}

    def run(name):
        if prepares[name]:
            shell(prepares[name], f"prepare of {name}")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        done = subprocess.run(argv[name], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE if a.measure else subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode != 0:
            sys.stderr.write(done.stderr.decode(errors="replace"))
            sys.exit(f"interleave: {name} failed ({done.returncode}): {commands[name]}")
        if a.cleanup:
            shell(a.cleanup, f"cleanup after {name}")
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        if a.measure:
            found = re.search(a.measure[0], done.stdout.decode(errors="replace"))
            if not found:
                sys.exit(f"interleave: no match of {a.measure[0]} in the output of {name}")
            return float(found.group(1)), cpu
        return wall, cpu

    order = list(commands)
    for _ in range(a.warmup):
        random.shuffle(order)
        for name in order:
            run(name)
    walls = {n: [] for n in commands}
    cpus = {n: [] for n in commands}
    for _ in range(a.rounds):
        random.shuffle(order)
        for name in order:
            wall, cpu = run(name)
            walls[name].append(wall)
            cpus[name].append(cpu)

    scale, unit = (1000, "ms") if a.ms else (1, "s")
    digits = 1 if a.ms else 3
    fmt = lambda x: f"{x * scale:.{digits}f}"
    figure = lambda x: f"{x:.{digits}f} {a.measure[1]}" if a.measure else f"{fmt(x)} {unit}"
    med = statistics.median
    # Every value of a few rounds; the range of many.
    listed = lambda xs, f: (", ".join(f(x) for x in xs) if len(xs) <= 12
                            else f"min {f(min(xs))}, max {f(max(xs))}")
    ratios = {n: [t / b for t, b in zip(walls[n], walls[a.baseline])]
              for n in commands if n != a.baseline}
    print(a.title or "interleave", f"({a.rounds} rounds, shuffled each round)")
    width = max(len(n) for n in commands)
    for n in commands:
        print(f"  {n:>{width}}: median {figure(med(walls[n]))}  cpu {fmt(med(cpus[n]))} {unit}"
              f"  ({listed(walls[n], lambda x: figure(x).split()[0])})")
    for n, r in ratios.items():
        print(f"  {n} / {a.baseline}: median of per-round ratios {med(r):.3f}"
              f"  ({listed(r, lambda x: f'{x:.3f}')})")
    if a.export_json:
        with open(a.export_json, "w") as out:
            json.dump({"rounds": a.rounds, "baseline": a.baseline,
                       "results": {n: {"wall": walls[n], "cpu": cpus[n], "median": med(walls[n]),
                                       "cpu_median": med(cpus[n])} for n in commands},
                       "ratios": {n: {"each": r, "median": med(r)} for n, r in ratios.items()}},
                      out)


if __name__ == "__main__":
    main()
