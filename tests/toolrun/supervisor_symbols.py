#!/usr/bin/env python3
"""The code a tool's supervisor runs after clone calls nothing but the
system library's async-signal-safe system-call wrappers: reads the
undefined symbols of its object (usage: supervisor_symbols.py NM OBJECT...)."""
import subprocess
import sys

# Wrappers of single system calls (and the signal-set helpers, which touch
# only their argument); none allocates, locks or runs a handler.
ALLOWED = {
    "__errno_location", "__libc_current_sigrtmin", "_exit", "clone", "close", "dup2", "dup3",
    "execve", "fcntl", "getpid", "getppid", "open", "prctl", "setpgid", "sigaction",
    "sigaddset", "sigemptyset", "sigprocmask", "write",
    # What a compiler may emit for a plain copy or fill.
    "memcpy", "memset",
}
ENTRY_POINTS = ("exec_tool", "supervise_tool")


def listing(nm, obj, *flags):
    return subprocess.run([nm, *flags, obj], check=True, capture_output=True, text=True).stdout


def undefined(nm, obj):
    lines = listing(nm, obj, "--undefined-only").splitlines()
    return {line.split()[-1].split("@")[0] for line in lines if line.strip()}


def main():
    nm, objects = sys.argv[1], sys.argv[2:]
    if not objects:
        print("no object given")
        return 1
    failed = False
    for obj in objects:
        defined = listing(nm, obj, "--defined-only", "--demangle")
        for entry in ENTRY_POINTS:
            if f"tool_supervisor::{entry}(" not in defined:
                print(f"{obj}: {entry} is not defined here")
                failed = True
        for name in sorted(undefined(nm, obj) - ALLOWED):
            print(f"{obj}: calls {name}, which is not an allowed system-call wrapper")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
