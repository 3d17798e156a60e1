"""A memory control group made below this process's own (v1 or v2; needs
root), for the benches that measure runs inside one."""

import os
import sys
import time


def own_group():
    for line in open("/proc/self/cgroup"):
        _, controllers, path = line.rstrip("\n").split(":", 2)
        if "memory" in controllers.split(","):
            return "/sys/fs/cgroup/memory" + path, True
    for line in open("/proc/self/cgroup"):
        _, controllers, path = line.rstrip("\n").split(":", 2)
        if controllers == "":
            return "/sys/fs/cgroup" + path, False
    sys.exit("no memory control group here")


class Group:
    count = 0

    def __init__(self, limit=None):
        """A fresh group, limited to `limit` bytes when given."""
        base, self.v1 = own_group()
        Group.count += 1
        self.dir = f"{base}/vlmr-bench-{os.getpid()}-{Group.count}"
        os.mkdir(self.dir)
        if limit is not None:
            self.write("memory.limit_in_bytes" if self.v1 else "memory.max", str(limit))

    def write(self, name, text):
        with open(f"{self.dir}/{name}", "w") as f:
            f.write(text)

    def read(self, name):
        return open(f"{self.dir}/{name}").read()

    def join(self):
        """For preexec_fn: the child joins the group before it execs."""
        path = f"{self.dir}/cgroup.procs"
        return lambda: open(path, "w").write(str(os.getpid()))

    def peak(self):
        return int(self.read("memory.max_usage_in_bytes" if self.v1 else "memory.peak"))

    def oom_kills(self):
        text = self.read("memory.oom_control" if self.v1 else "memory.events")
        for line in text.splitlines():
            if line.startswith("oom_kill "):
                return int(line.split()[1])
        return 0

    def remove(self):
        for _ in range(100):
            try:
                os.rmdir(self.dir)
                return
            except OSError:
                time.sleep(0.1)
