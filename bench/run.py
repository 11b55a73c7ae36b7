#!/usr/bin/env python3
"""Runs every benchmark of bench/ several rounds and prints the median of
each figure, as the stack against the kernel in the same run, with the goal
of the figures that have one.

  bench/run.py [--rounds N] [--build DIR] [--only NAME...] [--no-servers]
               [--no-counts]

Each benchmark program prints rows of "what, kernel, through stack,
kernel/stack"; the ratio shown here is oriented so that 1 is the kernel's
figure: for a rate of work done (throughput, requests/s) it is stack/kernel
(higher is better), for the time of a call or a round trip it is
kernel rate/stack rate, that is stack time/kernel time (lower is better).
nginx_ab.sh and redis_bench.sh run unchanged servers, as they are and in the
fast TCP mode (nginx-fast, redis-fast); --no-servers leaves them out. Last,
unless --no-counts, the system calls and context switches per message of
the 64-byte ping-pong and the 64 KiB stream, counted by perf over the whole
run (client, stackd and the kernel peer), on the kernel and through the
stack.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Figures with a goal: (the start of a row, how the ratio reads, goal).
# "time": stack time / kernel time, at most the goal; "rate": stack rate /
# kernel rate, at least the goal; "abs-max": the stack's own figure, below
# the goal.
GOALS = [
    ("64-byte ping-pong, round trips/s", "time", 1.5),
    ("stream with 64 KiB writes, MiB/s", "rate", 0.8),
    ("fast TCP 64-byte ping-pong", "time", 1.3),
    ("fast TCP stream with 64 KiB writes", "rate", 1.0),
    ("UDP 64-byte datagrams/s, blocking send", "rate", 0.5),
    ("exchange with a busy stack vs raw SEQPACKET", "time", 0.2),
    ("select over 2, one ready", "time", 3.0),
    ("epoll_wait sleeping until one of 1000 is ready", "time", 2.0),
    ("epoll_wait finding one of 1000 ready", "time", 2.0),
    ("poll over 2, one ready", "time", 3.0),
    ("getsockname of a connected socket", "time", 3.0),
    ("socket+connect+close to a loopback listener", "time", 2.0),
    ("fork+exit+wait with 10 sockets", "time", 2.0),
    ("requests/s, 4 kernel clients", "rate", 0.5),
    ("8 processes ping-ponging", "rate", 0.6),
    ("stackd CPU with idle clients", "abs-max", 1.0),
    # One request in place of 100 receives, or of 16 sends: within reach of
    # the kernel's own calls.
    ("bulk receive of 100 sockets", "time", 1.5),
    ("multidest send to 16", "time", 1.5),
    ("stackd RSS + shared memory", "abs-max", 64.0),
    # Unchanged servers: nginx under ab -k, redis-server under
    # redis-benchmark.
    ("GET 4 KiB, ", "rate", 0.5),
    ("SET, ", "rate", 0.5),
    ("GET, ", "rate", 0.5),
]

# Rows that are throughputs (stack/kernel); every other row (calls, round
# trips, forks or connections per second) reads as the time of one.
RATE_WORDS = ("MiB/s", "requests/s", "datagrams/s", "aggregate", "through the stack", "through it")

ROW = re.compile(r"^(\S.*?)\s{2,}(-|<=? [\d.]+|[\d.]+)\s+([\d.]+|FAIL)\s+(\S+)\s*$")


def benches(build, servers):
    b = os.path.join(build, "bench")
    lib = os.path.join(build, "libtcp_clt.so")
    stackd = os.path.join(build, "stackd")
    echo = os.path.join(build, "tests", "e2e", "echo_server64")
    out = [
        ("data", [os.path.join(b, "data_bench")]),
        ("exchange", [os.path.join(b, "exchange_bench")]),
        ("socket", [os.path.join(b, "socket_bench")]),
        ("ready", [os.path.join(b, "ready_bench")]),
        ("fork", [os.path.join(b, "fork_bench")]),
        ("http", [os.path.join(b, "http_bench"), echo, lib, stackd]),
        ("idle", [os.path.join(b, "idle_bench")]),
        ("bulk", [os.path.join(b, "bulk_bench")]),
        ("fast", [os.path.join(b, "fast_tcp_bench")]),
        # Prints nanoseconds per call, not calls per second.
        ("epoll-ns", [os.path.join(b, "epoll_bench")]),
        # Prints nanoseconds per call, not calls per second.
        ("passthrough-ns", [os.path.join(b, "passthrough_bench"), lib, "--registered"]),
    ]
    if servers:
        tcpclt = os.path.join(build, "tools", "tcpclt")
        out += [
            ("nginx", [os.path.join(TOP, "bench", "nginx_ab.sh"), "--tcpclt", tcpclt]),
            ("redis", [os.path.join(TOP, "bench", "redis_bench.sh"), "--tcpclt", tcpclt]),
            ("nginx-fast", [os.path.join(TOP, "bench", "nginx_ab.sh"), "--fast-tcp", "--tcpclt", tcpclt]),
            ("redis-fast", [os.path.join(TOP, "bench", "redis_bench.sh"), "--fast-tcp", "--tcpclt", tcpclt]),
        ]
    return out


def run_once(cmd):
    """Runs one bench in a process group of its own, its output in a file:
    a bench that dies leaves no peer or stackd holding a pipe open, and
    whatever of the group is left when it ends is ended with it."""
    with tempfile.TemporaryFile(mode="w+") as out:
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True)
        try:
            p.wait(timeout=900)
            suffix = ""
        except subprocess.TimeoutExpired:
            suffix = "\n(timed out)"
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()
        out.seek(0)
        text = out.read() + suffix
    rows = []
    for line in text.splitlines():
        m = ROW.match(line)
        if m and m.group(3) != "through stack":
            rows.append((m.group(1).strip(), m.group(2), m.group(3)))
    return rows, text


def oriented(name, kernel, stack, times=False):
    """The ratio as the table reads it, and how it reads."""
    for prefix, kind, _ in GOALS:
        if name.startswith(prefix) and kind == "abs-max":
            return stack, kind
    if times:
        return stack / kernel if kernel else float("inf"), "time"
    kind = "rate" if any(w in name for w in RATE_WORDS) or "stack/kernel" in name else "time"
    if kind == "rate":
        return stack / kernel if kernel else 0.0, kind
    return kernel / stack if stack else float("inf"), kind


def goal_of(name):
    for prefix, kind, goal in GOALS:
        if name.startswith(prefix):
            return kind, goal
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build", default=os.path.join(TOP, "build", "x86_64"))
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--no-servers", action="store_true")
    ap.add_argument("--no-counts", action="store_true")
    args = ap.parse_args()

    table = {}  # name -> list of (kernel, stack)
    times = set()  # rows whose figures are times per call
    order = []
    failures = []
    for key, cmd in benches(args.build, not args.no_servers):
        if args.only and key not in args.only:
            continue
        for r in range(args.rounds):
            print(f"[{key} {r + 1}/{args.rounds}]", file=sys.stderr, flush=True)
            rows, text = run_once(cmd)
            if not rows:
                failures.append((key, text.strip().splitlines()[-3:]))
            for name, kernel, stack in rows:
                if name not in table:
                    table[name] = []
                    order.append(name)
                if key.endswith("-ns"):
                    times.add(name)
                table[name].append((kernel, stack))

    # As wide as the longest figure's name, so that the columns line up.
    w = max([52] + [len(name) for name in order])
    print(f"{'figure (median of %d rounds)' % args.rounds:<{w}} {'kernel':>12} {'stack':>12} "
          f"{'ratio':>7}  {'goal':<8} met")
    for name in order:
        runs = table[name]
        ok = [(k, s) for k, s in runs if s != "FAIL"]
        goal = goal_of(name)
        if not ok:
            print(f"{name:<{w}} {runs[0][0]:>12} {'FAIL':>12} {'-':>7}  "
                  f"{goal_text(goal):<8} {'no' if goal else ''}")
            continue
        ratios = []
        for k, s in ok:
            kv = float(k) if re.match(r"^[\d.]+$", k) else 0.0
            ratios.append(oriented(name, kv, float(s), name in times))
        kind = ratios[0][1]
        ratio = statistics.median(r for r, _ in ratios)
        kmed = k_text(ok)
        smed = statistics.median(float(s) for _, s in ok)
        met = ""
        if goal:
            gkind, g = goal
            met = "yes" if (ratio <= g if gkind in ("time", "abs-max") else ratio >= g) else "no"
        shown = f"{ratio:.2f}" if kind != "abs-max" else "-"
        print(f"{name:<{w}} {kmed:>12} {smed:>12.2f} {shown:>7}  {goal_text(goal):<8} {met}")
    for key, tail in failures:
        print(f"{key}: no figures: {' | '.join(tail)}")
    if not args.no_counts and not args.only:
        counts(args.build)
    return 0


def counts(build):
    """System calls and context switches per message, from perf stat."""
    exe = os.path.join(build, "bench", "data_bench")
    n = {"ping": 20000, "stream": 5000}
    print(f"\n{'per message (perf stat, whole run)':<52} {'syscalls':>12} {'switches':>12}")
    for what in ("kernel-ping", "ping", "kernel-stream", "stream"):
        count = n[what.replace("kernel-", "")]
        cmd = ["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter,context-switches",
               exe, "--count", what, str(count)]
        try:
            p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               timeout=300)
        except (OSError, subprocess.TimeoutExpired) as e:
            print(f"{what}: perf failed: {e}")
            return
        vals = {}
        for line in p.stderr.splitlines():
            f = line.split(",")
            if len(f) > 2 and f[0].strip().isdigit():
                vals[f[2]] = int(f[0])
        sc = vals.get("raw_syscalls:sys_enter", 0) / count
        cs = vals.get("context-switches", 0) / count
        label = {"kernel-ping": "64-byte ping-pong, kernel", "ping": "64-byte ping-pong, stack",
                 "kernel-stream": "64 KiB write, kernel", "stream": "64 KiB write, stack"}[what]
        print(f"{label:<52} {sc:>12.1f} {cs:>12.1f}")


def k_text(ok):
    vals = [k for k, _ in ok]
    if all(re.match(r"^[\d.]+$", v) for v in vals):
        return f"{statistics.median(float(v) for v in vals):.2f}"
    return vals[0]


def goal_text(goal):
    if not goal:
        return ""
    kind, g = goal
    if kind == "time":
        return f"<= {g:g}x"
    if kind == "rate":
        return f">= {g:g}x"
    return f"< {g:g}"


if __name__ == "__main__":
    sys.exit(main())
