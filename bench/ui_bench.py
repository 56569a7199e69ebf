#!/usr/bin/python3
"""Benchmark of the desktop program beside quarrind alone, in the same run.

  first frame  process start to the first frame of the page on screen (the
               window's pixels polled on the X server until the page's text
               shows); reference: quarrind's process start to its first Pong
  idle memory  proportional set size (PSS) of the program with its web
               processes after 5 s idle; reference: quarrind idle PSS

Usage: ui_bench.py QUARRIN QUARRIND [RESULTS_FILE]
Runs itself again inside `unshare -rn` with a private session bus, X server,
HOME and XDG folders. Figures are printed against their targets; nothing
asserts on time.
"""
import datetime
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Daemon, descendants, pss_kb  # noqa: E402

RUNS = int(os.environ.get("QUARRIN_UI_BENCH_RUNS", "5"))
TARGET_FRAME_S = 1.0
TARGET_PSS_MB = 150.0


def page_drawn():
    """True once a light text pixel of the page shows inside the window."""
    from gi.repository import Gdk
    root = Gdk.get_default_root_window()
    pb = Gdk.pixbuf_get_from_window(root, 0, 0, 832, 565)
    if pb is None:
        return False
    data = pb.get_pixels()
    stride, n = pb.get_rowstride(), pb.get_n_channels()
    # Below the title bar, where the page's heading is drawn.
    for y in range(60, 200, 2):
        row = y * stride
        for x in range(20, 400, 2):
            i = row + x * n
            if data[i] > 200 and data[i + 1] > 200 and data[i + 2] > 200:
                return True
    return False


def inner(quarrin, quarrind, results):
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk  # noqa: F401
    lines = []

    def say(text):
        print(text, flush=True)
        lines.append(text)

    # Reference: quarrind alone.
    pongs = []
    daemon_pss = 0
    for _ in range(RUNS):
        d = Daemon(quarrind)
        t0 = d.start()
        pongs.append(d.wait_pong() - t0)
        time.sleep(5)
        daemon_pss = pss_kb(d.proc.pid)
        d.stop()
        time.sleep(0.3)

    # The desktop program, with the daemon already running (as after login).
    d = Daemon(quarrind)
    d.start()
    d.wait_pong()
    frames, pss_runs = [], []
    for _ in range(RUNS):
        t0 = time.monotonic()
        app = subprocess.Popen([quarrin], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not page_drawn():
            if time.monotonic() - t0 > 30:
                say("first frame: never drawn within 30 s")
                break
            time.sleep(0.005)
        frames.append(time.monotonic() - t0)
        time.sleep(5)
        procs = [(name, pss_kb(p)) for p, name in descendants(app.pid)]
        total = sum(kb for _, kb in procs)
        pss_runs.append((total, procs))
        app.terminate()
        app.wait()
        time.sleep(0.5)
        subprocess.run(["sh", "-c", "rm -rf \"$XDG_CACHE_HOME\"/* \"$XDG_DATA_HOME\"/app.quarrin"])
    d.stop()

    frames.sort()
    pongs.sort()
    mid = RUNS // 2
    say(f"date: {datetime.datetime.now().isoformat(timespec='seconds')}  host: {platform.node()}  "
        f"cpus: {os.cpu_count()}  runs: {RUNS}")
    say(f"first frame of the page:  median {frames[mid] * 1000:.0f} ms  (min {frames[0] * 1000:.0f}, "
        f"max {frames[-1] * 1000:.0f})  target < {TARGET_FRAME_S * 1000:.0f} ms")
    say(f"reference quarrind start to first Pong: median {pongs[mid] * 1000:.0f} ms")
    totals = sorted(t for t, _ in pss_runs)
    say(f"idle PSS of quarrin with its web processes: median {totals[mid] / 1024:.1f} MB  "
        f"(max {totals[-1] / 1024:.1f})  target < {TARGET_PSS_MB:.0f} MB")
    for name, kb in pss_runs[-1][1]:
        say(f"    {name:<24} {kb / 1024:7.1f} MB")
    say(f"reference quarrind idle PSS: {daemon_pss / 1024:.1f} MB")
    if results:
        with open(results, "w") as f:
            f.write("\n".join(lines) + "\n")


def main():
    quarrin, quarrind = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    results = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else ""
    if os.environ.get("QUARRIN_UI_BENCH_INNER") == "1":
        return inner(quarrin, quarrind, results)
    t = tempfile.mkdtemp(prefix="quarrin-uibench.")
    for sub in ("home", "data", "config", "cache", "run"):
        os.makedirs(os.path.join(t, sub), mode=0o700)
    env = dict(os.environ, HOME=f"{t}/home", XDG_DATA_HOME=f"{t}/data", XDG_CONFIG_HOME=f"{t}/config",
               XDG_CACHE_HOME=f"{t}/cache", XDG_RUNTIME_DIR=f"{t}/run", QUARRIN_UI_BENCH_INNER="1",
               NO_AT_BRIDGE="1", GTK_A11Y="none", QUARRIN_ONLINE_PROBE="127.0.0.1:9")
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(k, None)
    cmd = ["unshare", "-rn", "dbus-run-session", "--", "sh", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "private_x.sh"), t, "99",
           "/usr/bin/python3", os.path.abspath(__file__), quarrin, quarrind, results]
    try:
        return subprocess.run(cmd, env=env).returncode
    finally:
        subprocess.run(["rm", "-rf", t])


if __name__ == "__main__":
    sys.exit(main() or 0)
