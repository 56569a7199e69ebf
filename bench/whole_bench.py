#!/usr/bin/env python3
"""Files that prove they are whole, beside a reference measured in the same run.

  latency  create-to-moved time of 300 PNG, 300 PDF, 300 ZIP and 300 text
           files, each written whole (open, write, close) 10 ms apart
           (reference: an `inotifywait -m` + `mv` loop)
  rate     25,000 whole PNG files written at once into a watched folder:
           files handled a second counted from the first write, each moved
           exactly once (reference: `inotifywait -m` feeding a batched `mv -t`)

Usage: whole_bench.py [--quick] QUARRIND [RESULTS_FILE] [latency|rate ...]

A PNG, PDF or ZIP file marks its own end, so the daemon takes it after a
short grace; a text file keeps the quiet period. Nothing here asserts on
time: figures are printed against their targets.
"""
import datetime
import io
import os
import platform
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Daemon, Report, cpu_split, in_private_namespace, now, pct  # noqa: E402
from daemon_bench import (ArrivalProbe, BatchedReference, Reference, follow_arrivals, history_per_file,  # noqa: E402
                          wait_arrivals)

BENCHES = ("latency", "rate")
LATENCY_FILES = 300
LATENCY_GAP = 0.010
RATE_FILES = 25_000
QUIET_MS = 3000
KINDS = ("png", "pdf", "zip", "txt")


def png_bytes(seed):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes((seed + x + y) % 256 for x in range(3 * 16)) for y in range(16))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pdf_bytes(seed):
    head = b"%PDF-1.4\n"
    objs = [b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n",
            b"2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n",
            b"3 0 obj\n(" + str(seed).encode() + b")\nendobj\n"]
    out, offsets = head, []
    for o in objs:
        offsets.append(len(out))
        out += o
    xref = len(out)
    out += b"xref\n0 4\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref
    return out


def zip_bytes(seed):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr("word/document.xml", "<w:document>%d</w:document>" % seed)
    return buf.getvalue()


def text_bytes(seed):
    return b"some text %d\n" % seed


MAKERS = {"png": png_bytes, "pdf": pdf_bytes, "zip": zip_bytes, "txt": text_bytes}


def move_all(inbox, dest):
    return {
        "id": "bench", "name": "Move everything", "enabled": True,
        "watch": {"folders": [inbox], "recursive": False},
        "triggers": ["Created", "Modified", "Renamed"],
        "condition": {"type": "Always"},
        "actions": [{"type": "Place", "folder": dest}],
    }


class PlainReference(Reference):
    """`inotifywait -m` + `mv` of every name, as a shell user would write it."""

    def __init__(self, inbox, dest, log_path):
        import subprocess as sp
        self.log_path = log_path
        script = ('inotifywait -m -e close_write,moved_to --format "%w%f" "$1" 2>"$3" | '
                  'while IFS= read -r f; do mv -- "$f" "$2"/; done')
        self.proc = sp.Popen(["bash", "-c", script, "ref", inbox, dest, log_path],
                             start_new_session=True, stdin=sp.DEVNULL)
        end = now() + 60
        while now() < end and "Watches established" not in self.log_text():
            time.sleep(0.005)


def write_whole(path, data):
    with open(path, "wb") as f:
        f.write(data)


def bench_latency(quarrind, work, out):
    results = {}
    for who in ("quarrind", "reference"):
        root = os.path.join(work, f"latency-{who}")
        inbox, dest = os.path.join(root, "in"), os.path.join(root, "out")
        os.makedirs(inbox)
        os.makedirs(dest)
        probe = ArrivalProbe(dest)
        if who == "quarrind":
            runner = Daemon(quarrind, root, move_all(inbox, dest))
            runner.start()
            runner.wait_pong()
        else:
            runner = PlainReference(inbox, dest, os.path.join(root, "ref.log"))
        time.sleep(0.5)
        results[who] = {}
        for kind in KINDS:
            made = MAKERS[kind]
            created = {}
            start = now()
            for i in range(LATENCY_FILES):
                name = f"{kind}{i:04}.{kind}"
                created[name] = now()
                write_whole(os.path.join(inbox, name), made(i))
                delay = start + (i + 1) * LATENCY_GAP - now()
                if delay > 0:
                    time.sleep(delay)
            wait_arrivals(probe, created, 60)
            lat = [(probe.seen[n] - t) * 1000 for n, t in created.items() if n in probe.seen]
            results[who][kind] = {"p50": pct(lat, 50), "p99": pct(lat, 99), "moved": len(lat)}
            time.sleep(0.5)
        runner.stop()
        probe.close()

    out.section(f"1. Create-to-moved latency: {LATENCY_FILES} whole files of each kind, {LATENCY_GAP * 1000:.0f} ms"
                " apart, each written by one open, write, close")
    for kind in KINDS:
        q, r = results["quarrind"][kind], results["reference"][kind]
        out.line(f"   {kind:4} quarrind p50 {q['p50']:7.1f} ms  p99 {q['p99']:7.1f} ms  moved {q['moved']}/{LATENCY_FILES}"
                 f"   reference p50 {r['p50']:6.1f} ms  p99 {r['p99']:6.1f} ms  moved {r['moved']}/{LATENCY_FILES}")
    out.line("   (reference: inotifywait -m -e close_write,moved_to + mv of every name)")
    for kind in ("png", "pdf", "zip"):
        q = results["quarrind"][kind]
        out.target(f"{kind} p50 <= 500 ms", q["p50"] <= 500, f"{q['p50']:.1f} ms")
    t = results["quarrind"]["txt"]
    out.target(f"text p50 as before: quiet period + at most 650 ms", t["p50"] <= QUIET_MS + 650, f"{t['p50']:.1f} ms")
    out.target("every file moved", all(results["quarrind"][k]["moved"] == LATENCY_FILES for k in KINDS),
               ", ".join(f"{k} {results['quarrind'][k]['moved']}" for k in KINDS))


def count_files(folder):
    with os.scandir(folder) as it:
        return sum(1 for _ in it)


def bench_rate(quarrind, work, out, files):
    results = {}
    png = [png_bytes(i) for i in range(256)]
    for who in ("quarrind", "reference"):
        root = os.path.join(work, f"rate-{who}")
        inbox, dest = os.path.join(root, "in"), os.path.join(root, "out")
        os.makedirs(inbox)
        os.makedirs(dest)
        if who == "quarrind":
            runner = Daemon(quarrind, root, move_all(inbox, dest))
            runner.start()
            runner.wait_pong()
            cpu0 = cpu_split(runner.proc.pid)
        else:
            runner = BatchedReference(inbox, dest, os.path.join(root, "ref.log"))
        time.sleep(0.5)
        names = [f"shot{i:05}.png" for i in range(files)]
        t0 = now()
        for i, name in enumerate(names):
            write_whole(os.path.join(inbox, name), png[i % len(png)])
        written = now() - t0
        r = follow_arrivals(dest, names, t0, count_files)
        r["write"] = written
        r["left"] = count_files(inbox)
        if who == "quarrind":
            cpu1 = cpu_split(runner.proc.pid)
            r["cpu"] = sum(b - a for a, b in list(zip(cpu0, cpu1))[:2])
            runner.stop()
            rows, failed = history_per_file(runner.data)
            wanted = {os.path.join(inbox, n) for n in names}
            r["history"] = None if rows is None else {
                "once": sum(1 for p in wanted if rows.get(p) == 1), "failed": failed}
        else:
            runner.stop()
        results[who] = r

    def rate(r):
        return files / r["all"] if r["all"] else 0.0

    q, ref = results["quarrind"], results["reference"]
    out.section(f"2. Rate: {files} whole PNG files written at once into a watched folder, each moved to another folder")
    for label, r in (("quarrind ", q), ("reference", ref)):
        when = f"all moved after {r['all']:6.2f} s" if r["all"] else f"only {r['moved']}/{files} moved"
        first = f"first after {r['first']:.2f} s" if r["first"] is not None else "none moved"
        out.line(f"   {label}  {rate(r):8.0f} files/s from the first write   ({when}, {first},"
                 f" written in {r['write']:.2f} s)")
        out.line(f"              destination: missing {r['missing']}, extra {r['extra']}, left in inbox {r['left']}")
    out.line(f"   quarrind daemon CPU {q['cpu']:.2f} s, {q['cpu'] / files * 1e6:.0f} us a file")
    out.line("   (reference: inotifywait -m + mv -t of every waiting name, up to 1000 at a time)")
    out.target("at least 10000 files/s from the first write", rate(q) >= 10_000, f"{rate(q):.0f} files/s")
    out.target("every file moved exactly once", q["missing"] == 0 and q["extra"] == 0 and q["left"] == 0,
               f"{q['missing']} missing, {q['extra']} extra, {q['left']} left")
    h = q["history"]
    out.target("one ok history row per file", bool(h) and h["once"] == files and h["failed"] == 0,
               f"{h['once']}/{files} with one, {h['failed']} failed" if h else "history database not found")


def main():
    args = sys.argv[1:]
    if not args:
        print("usage: whole_bench.py [--quick] QUARRIND [RESULTS_FILE] [latency|rate ...]", file=sys.stderr)
        sys.exit(2)
    quick = "--quick" in args
    plain = [a for a in args if a != "--quick"]
    quarrind = os.path.abspath(plain[0])
    results = os.path.abspath(plain[1]) if len(plain) > 1 and plain[1] not in BENCHES else None
    chosen = [a for a in plain[1:] if a in BENCHES] or list(BENCHES)
    status = in_private_namespace(__file__, args,
                                  needs=[("inotifywait", "inotifywait (inotify-tools) is needed for the reference")])
    if status is not None:
        return status
    global LATENCY_FILES
    if quick:
        LATENCY_FILES = 60
    out = Report()
    load = os.getloadavg()
    fs_type = subprocess.run(["stat", "-f", "-c", "%T", tempfile.gettempdir()], capture_output=True,
                             text=True).stdout.strip()
    out.line(f"whole-file benchmarks — {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, nproc {os.cpu_count()},"
             f" load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}{', --quick' if quick else ''}, {platform.machine()},"
             f" Linux {platform.release()}, work folder on {fs_type}")
    work = tempfile.mkdtemp(prefix="quarrin-bench.")
    try:
        for name in chosen:
            if name == "latency":
                bench_latency(quarrind, work, out)
            else:
                bench_rate(quarrind, work, out, RATE_FILES // 10 if quick else RATE_FILES)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    out.finish(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
