#!/usr/bin/env python3
"""velk-cmd --setup with a fleet of workspaces under the desktop's usual soft
limit of 1,024 descriptors (prlimit --nofile=1024:<hard>).

For N workspaces (default 1,000) and for one, in fresh homes: start-up with
the background work, then a round of commands (workspace_list, a new
workspace, a session and its snapshot in an old workspace, a terminal);
every answer must be "ok". At rest afterwards it reads the process's open
descriptors and its PSS (/proc/<pid>/smaps_rollup) and prints them, per
workspace past the one-workspace home, and the PSS ratio. Alternating
rounds: the one-workspace and N-workspace processes take turns; the ratio
is the median of the per-round ratios, with their spread.

usage: bench/fleet_process.py build/velk-cmd [N] [rounds]
VELK_BENCH_SOFT sets another soft limit (the app raises its soft limit to
the hard one at start; a build without that raise needs soft = hard here,
since 1,000 workspace locks alone leave too few of 1,024).
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def make_home(root, n, cmd):
    env = dict(os.environ, HOME=os.path.join(root, "home"), VELK_HOME=os.path.join(root, "velk"),
               XDG_CONFIG_HOME=os.path.join(root, "home", ".config"), SHELL="/bin/sh")
    os.makedirs(env["HOME"], exist_ok=True)
    lines = "".join(json.dumps({"id": i, "cmd": "workspace_create", "args": {"title": f"W{i}"}}) + "\n"
                    for i in range(n))
    out = subprocess.run([cmd], input=lines, env=env, capture_output=True, text=True, check=True)
    ids = [json.loads(l)["ok"] for l in out.stdout.splitlines() if l.startswith('{"id"')]
    assert len(ids) == n, out.stdout[-500:]
    return env, ids


def pss_of(pid):
    """Pss and its anonymous part in kB. The file part (the binary and its
    libraries) is shared with every other process mapping them, so it moves
    with what else runs; the anonymous part is the process's own."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Pss", "Pss_Anon"):
                fields[key] = int(value.split()[0])
    return fields["Pss"], fields["Pss_Anon"]


class Running:
    def __init__(self, cmd, env, hard):
        soft = os.environ.get("VELK_BENCH_SOFT", "1024")
        self.p = subprocess.Popen(["prlimit", f"--nofile={soft}:{hard}", cmd, "--setup"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.next = 1000000

    def ask(self, cmd, args):
        self.next += 1
        self.p.stdin.write(json.dumps({"id": self.next, "cmd": cmd, "args": args}) + "\n")
        self.p.stdin.flush()
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise SystemExit(f"velk-cmd ended while {cmd} was owed")
            msg = json.loads(line)
            if msg.get("id") == self.next:
                if "ok" not in msg:
                    raise SystemExit(f"{cmd} failed: {msg.get('err')}")
                return msg["ok"]

    def at_rest(self):
        pid = self.p.pid
        # prlimit execs velk-cmd in place: the pid is velk-cmd's.
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return fds, pss_of(pid)

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=120)


def one_round(cmd, env, ids, hard):
    r = Running(cmd, env, hard)
    listed = r.ask("workspace_list", {})
    assert len(listed) >= len(ids)
    old = ids[len(ids) // 2]
    session = r.ask("workspace_get_or_create_session", {"workspaceId": old})["session"]["id"]
    r.ask("workspace_get_snapshot", {"workspaceId": old})
    term = r.ask("terminal_open", {"cols": 80, "rows": 24, "onEvent": {"$channel": "t"}})
    r.ask("terminal_close", {"sessionId": term})
    r.ask("workspace_list", {})
    time.sleep(3)  # let what the round opened go idle
    fds, pss = r.at_rest()
    r.stop()
    return fds, pss, session


def main():
    cmd = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    root = tempfile.mkdtemp(prefix="velk-fleet-")
    try:
        one_env, one_ids = make_home(os.path.join(root, "one"), 1, cmd)
        many_env, many_ids = make_home(os.path.join(root, "many"), n, cmd)
        ratios, per_ws, anon_ratios, anon_per_ws = [], [], [], []
        for _ in range(rounds):
            fds1, (pss1, anon1), _ = one_round(cmd, one_env, one_ids, hard)
            fdsn, (pssn, anonn), _ = one_round(cmd, many_env, many_ids, hard)
            ratios.append(pssn / pss1)
            anon_ratios.append(anonn / anon1)
            per_ws.append((fdsn - fds1) / (n - 1))
            anon_per_ws.append((anonn - anon1) / (n - 1))
            print(f"round: 1 workspace {fds1} fds {pss1 / 1024:.1f} MB PSS ({anon1 / 1024:.1f} anonymous); "
                  f"{n} workspaces {fdsn} fds {pssn / 1024:.1f} MB PSS ({anonn / 1024:.1f} anonymous)")
        for figures in (ratios, per_ws, anon_ratios, anon_per_ws):
            figures.sort()
        print(f"every command answered ok under prlimit --nofile={os.environ.get('VELK_BENCH_SOFT', '1024')}:{hard}")
        print(f"descriptors per idle workspace: {per_ws[len(per_ws) // 2]:.3f}")
        print(f"idle PSS, {n} workspaces / 1: ratio {ratios[len(ratios) // 2]:.2f} "
              f"(spread {ratios[0]:.2f}-{ratios[-1]:.2f})")
        print(f"anonymous part alone: ratio {anon_ratios[len(anon_ratios) // 2]:.2f} "
              f"(spread {anon_ratios[0]:.2f}-{anon_ratios[-1]:.2f}), "
              f"{anon_per_ws[len(anon_per_ws) // 2]:.1f} kB per workspace past the first")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
