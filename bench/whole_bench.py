#!/usr/bin/env python3
"""Files that prove they are whole, beside references measured in the same run.

  latency  create-to-moved time of 300 PNG, 300 PDF, 300 ZIP and 300 text
           files, each written whole under a temporary name and renamed into
           place 10 ms apart, and of 100 PNG files written in place
           (references: an `inotifywait -m` + `mv` loop, and the build given
           with --earlier, the last landed one)
  rate     25,000 whole PNG files, each written as `name.png.tmp` and renamed,
           at once into a watched folder, three runs: files handled a second
           counted from the first write, each moved exactly once (references:
           `inotifywait -m` feeding a batched `mv -t`, and the earlier build)
  inplace  the same burst written in place (open, write, close): it waits the
           quiet period, since a writer may open such a file again
  tarburst 25,000 files written in place into a recursively watched folder:
           20,000 side by side, then 5,000 unpacked by `tar -x` into new
           folders, one move rule; three runs, each build in turn (this one
           and the one given with --earlier): files a second once the quiet
           period is over, counted from the first write

Usage: whole_bench.py [--quick] QUARRIND [RESULTS_FILE] [latency|rate|inplace|tarburst ...]
       [--earlier=QUARRIND]

A PNG, PDF or ZIP file renamed into place marks its own end, so the daemon
takes it after a short grace; a text file, and any file written in place,
keeps the quiet period. Nothing here asserts on time: figures are printed
against their targets.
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

BENCHES = ("latency", "rate", "inplace", "tarburst")
LATENCY_FILES = 300
IN_PLACE_FILES = 100
RATE_RUNS = 3
LATENCY_GAP = 0.010
RATE_FILES = 25_000
TAR_FLAT = 20_000
TAR_FOLDERS = 50
TAR_PER_FOLDER = 100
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
        # A writer's temporaries ("X.tmp", renamed when done) are left alone.
        script = ('inotifywait -m -e close_write,moved_to --exclude "\\.tmp$" --format "%w%f" "$1" 2>"$3" | '
                  'while IFS= read -r f; do mv -- "$f" "$2"/; done')
        self.proc = sp.Popen(["bash", "-c", script, "ref", inbox, dest, log_path],
                             start_new_session=True, stdin=sp.DEVNULL)
        end = now() + 60
        while now() < end and "Watches established" not in self.log_text():
            time.sleep(0.005)


def write_whole(path, data):
    with open(path, "wb") as f:
        f.write(data)


def write_renamed(path, data):
    """Under a temporary name the default ignore patterns leave alone, then
    renamed into place, as rsync, browsers and GLib save."""
    write_whole(path + ".tmp", data)
    os.rename(path + ".tmp", path)


def builds_of(quarrind, earlier):
    builds = {"quarrind": quarrind}
    if earlier:
        builds["earlier"] = earlier
    builds["reference"] = None
    return builds


def start_runner(who, build, inbox, dest, root, batched=False):
    if build:
        runner = Daemon(build, root, move_all(inbox, dest))
        runner.start()
        runner.wait_pong()
        return runner
    log = os.path.join(root, "ref.log")
    return BatchedReference(inbox, dest, log, exclude=r"\.tmp$") if batched else PlainReference(inbox, dest, log)


def bench_latency(quarrind, work, out, earlier=None):
    results = {}
    cases = [(kind, True, LATENCY_FILES) for kind in KINDS] + [("png", False, IN_PLACE_FILES)]
    for who, build in builds_of(quarrind, earlier).items():
        root = os.path.join(work, f"latency-{who}")
        inbox, dest = os.path.join(root, "in"), os.path.join(root, "out")
        os.makedirs(inbox)
        os.makedirs(dest)
        probe = ArrivalProbe(dest)
        runner = start_runner(who, build, inbox, dest, root)
        time.sleep(0.5)
        results[who] = {}
        for kind, renamed, files in cases:
            made = MAKERS[kind]
            created = {}
            start = now()
            for i in range(files):
                name = f"{kind}{'r' if renamed else 'w'}{i:04}.{kind}"
                created[name] = now()
                (write_renamed if renamed else write_whole)(os.path.join(inbox, name), made(i))
                delay = start + (i + 1) * LATENCY_GAP - now()
                if delay > 0:
                    time.sleep(delay)
            wait_arrivals(probe, created, 60)
            lat = [(probe.seen[n] - t) * 1000 for n, t in created.items() if n in probe.seen]
            results[who][(kind, renamed)] = {"p50": pct(lat, 50), "p99": pct(lat, 99), "moved": len(lat),
                                             "files": files}
            time.sleep(0.5)
        runner.stop()
        probe.close()

    out.section(f"1. Create-to-moved latency: whole files {LATENCY_GAP * 1000:.0f} ms apart, each written under a"
                " temporary name and renamed into place, or written in place (open, write, close)")
    for kind, renamed, files in cases:
        how = "renamed " if renamed else "in place"
        row = f"   {kind:4} {how}"
        for who in results:
            r = results[who][(kind, renamed)]
            row += f"   {who} p50 {r['p50']:7.1f} ms p99 {r['p99']:7.1f} ms moved {r['moved']}/{files}"
        out.line(row)
    out.line("   (reference: inotifywait -m -e close_write,moved_to + mv of every name;"
             " earlier: the build given with --earlier)")
    q = results["quarrind"]
    for kind in ("png", "pdf", "zip"):
        r = q[(kind, True)]
        out.target(f"{kind} renamed into place p50 <= 500 ms", r["p50"] <= 500, f"{r['p50']:.1f} ms")
    t = q[("txt", True)]
    out.target("text p50 as before: quiet period + at most 650 ms", t["p50"] <= QUIET_MS + 650, f"{t['p50']:.1f} ms")
    w = q[("png", False)]
    out.target("png written in place waits the quiet period", w["p50"] >= QUIET_MS, f"{w['p50']:.1f} ms")
    out.target("every file moved", all(r["moved"] == r["files"] for r in q.values()),
               ", ".join(f"{k[0]}{'' if k[1] else ' in place'} {r['moved']}" for k, r in q.items()))


def count_files(folder):
    with os.scandir(folder) as it:
        return sum(1 for _ in it)


def burst_once(who, build, work, files, renamed, run):
    png = [png_bytes(i) for i in range(256)]
    root = os.path.join(work, f"{'rate' if renamed else 'inplace'}-{who}-{run}")
    inbox, dest = os.path.join(root, "in"), os.path.join(root, "out")
    os.makedirs(inbox)
    os.makedirs(dest)
    runner = start_runner(who, build, inbox, dest, root, batched=True)
    if build:
        cpu0 = cpu_split(runner.proc.pid)
    time.sleep(0.5)
    names = [f"shot{i:05}.png" for i in range(files)]
    write = write_renamed if renamed else write_whole
    t0 = now()
    for i, name in enumerate(names):
        write(os.path.join(inbox, name), png[i % len(png)])
    written = now() - t0
    r = follow_arrivals(dest, names, t0, count_files)
    r["write"] = written
    r["left"] = count_files(inbox)
    if build:
        cpu1 = cpu_split(runner.proc.pid)
        r["cpu"] = sum(b - a for a, b in list(zip(cpu0, cpu1))[:2])
        runner.stop()
        rows, failed = history_per_file(runner.data)
        wanted = {os.path.join(inbox, n) for n in names}
        r["history"] = None if rows is None else {
            "once": sum(1 for p in wanted if rows.get(p) == 1), "failed": failed}
    else:
        runner.stop()
    shutil.rmtree(root, ignore_errors=True)
    return r


def bench_burst(quarrind, work, out, files, earlier=None, renamed=True):
    runs = RATE_RUNS if renamed else 1
    results = {who: [burst_once(who, build, work, files, renamed, k) for k in range(runs)]
               for who, build in builds_of(quarrind, earlier).items()}

    def rate(r):
        return files / r["all"] if r["all"] else 0.0

    if renamed:
        out.section(f"2. Rate: {files} whole PNG files, each written as name.png.tmp and renamed, at once into a"
                    f" watched folder, each moved to another folder; {runs} runs")
    else:
        out.section(f"3. The same burst written in place (open, write, close): each waits the quiet period")
    for who, rs in results.items():
        for k, r in enumerate(rs):
            when = f"all moved after {r['all']:6.2f} s" if r["all"] else f"only {r['moved']}/{files} moved"
            first = f"first after {r['first']:.2f} s" if r["first"] is not None else "none moved"
            cpu = f", daemon CPU {r['cpu']:.2f} s" if "cpu" in r else ""
            out.line(f"   {who:9} run {k + 1}  {rate(r):8.0f} files/s from the first write   ({when}, {first},"
                     f" written in {r['write']:.2f} s{cpu})")
            out.line(f"              destination: missing {r['missing']}, extra {r['extra']}, left in inbox {r['left']}")
    out.line("   (reference: inotifywait -m + mv -t of every waiting name, up to 1000 at a time;"
             " earlier: the build given with --earlier)")
    q = results["quarrind"]
    if renamed:
        slowest = min(rate(r) for r in q)
        out.target("every run at least 10000 files/s from the first write", slowest >= 10_000,
                   f"slowest {slowest:.0f} files/s")
    out.target("every file moved exactly once, every run",
               all(r["missing"] == 0 and r["extra"] == 0 and r["left"] == 0 for r in q),
               "; ".join(f"{r['missing']} missing, {r['extra']} extra, {r['left']} left" for r in q))
    out.target("one ok history row per file, every run",
               all(r["history"] and r["history"]["once"] == files and r["history"]["failed"] == 0 for r in q),
               "; ".join(f"{r['history']['once']}/{files} with one, {r['history']['failed']} failed"
                         if r["history"] else "history database not found" for r in q))


def tar_burst_once(build, work, run, flat, folders, per_folder):
    """20,000 files written in place side by side, then 5,000 unpacked by
    tar -x into new folders below the watched one; all moved to one folder."""
    import tarfile
    root = os.path.join(work, f"tarburst-{run}")
    inbox, dest = os.path.join(root, "in"), os.path.join(root, "out")
    os.makedirs(inbox)
    os.makedirs(dest)
    pack = os.path.join(root, "pack.tar")
    nested = []
    with tarfile.open(pack, "w") as tar:
        for a in range(folders):
            for b in range(per_folder):
                name = f"nested{len(nested):05}.txt"
                data = b"some text %d\n" % len(nested)
                info = tarfile.TarInfo(f"pkg{a:02}/{name}")
                info.size = len(data)
                info.mtime = int(time.time())
                tar.addfile(info, io.BytesIO(data))
                nested.append(name)
    names = [f"flat{i:05}.txt" for i in range(flat)]
    rule = move_all(inbox, dest)
    rule["watch"]["recursive"] = True
    runner = Daemon(build, root, rule)
    runner.start()
    runner.wait_pong()
    cpu0 = cpu_split(runner.proc.pid)
    time.sleep(0.5)
    t0 = now()
    for i, name in enumerate(names):
        write_whole(os.path.join(inbox, name), text_bytes(i))
    subprocess.run(["tar", "-xf", pack, "-C", inbox], check=True)
    written = now() - t0
    r = follow_arrivals(dest, names + nested, t0, count_files)
    r["write"] = written
    r["left"] = sum(len(fs) for _, _, fs in os.walk(inbox))
    cpu1 = cpu_split(runner.proc.pid)
    r["cpu"] = sum(b - a for a, b in list(zip(cpu0, cpu1))[:2])
    runner.stop()
    rows, failed = history_per_file(runner.data)
    r["history"] = None if rows is None else {"once": sum(1 for n in rows.values() if n == 1), "failed": failed}
    shutil.rmtree(root, ignore_errors=True)
    return r


def bench_tar_burst(quarrind, work, out, earlier=None, quick=False):
    flat, folders, per_folder = (TAR_FLAT // 10, TAR_FOLDERS // 10, TAR_PER_FOLDER) if quick else (
        TAR_FLAT, TAR_FOLDERS, TAR_PER_FOLDER)
    files = flat + folders * per_folder
    builds = {"quarrind": quarrind}
    if earlier:
        builds["earlier"] = earlier
    # Each build in turn, run after run, so both meet the same load.
    results = {who: [] for who in builds}
    for k in range(RATE_RUNS):
        for who, build in builds.items():
            results[who].append(tar_burst_once(build, work, f"{who}-{k}", flat, folders, per_folder))

    def after_quiet(r):
        return files / (r["all"] - QUIET_MS / 1000) if r["all"] and r["all"] > QUIET_MS / 1000 else 0.0

    out.section(f"4. Written in place: {flat} files side by side, then {folders * per_folder} unpacked by tar -x into"
                f" {folders} new folders (recursive watch), each moved to one folder; {RATE_RUNS} runs, the builds"
                " in turn")
    for who, rs in results.items():
        for k, r in enumerate(rs):
            when = f"all moved after {r['all']:6.2f} s" if r["all"] else f"only {r['moved']}/{files} moved"
            out.line(f"   {who:9} run {k + 1}  {after_quiet(r):8.0f} files/s after the {QUIET_MS / 1000:.0f} s quiet"
                     f" period   ({when} from the first write, written in {r['write']:.2f} s,"
                     f" daemon CPU {r['cpu']:.2f} s)")
            out.line(f"              destination: missing {r['missing']}, extra {r['extra']}, left in inbox {r['left']}")
    out.line("   (earlier: the build given with --earlier)")
    q = results["quarrind"]
    slowest = min(after_quiet(r) for r in q)
    out.target("every run at least 10000 files/s after the quiet period", slowest >= 10_000,
               f"slowest {slowest:.0f} files/s")
    out.target("every file moved exactly once, every run",
               all(r["missing"] == 0 and r["extra"] == 0 and r["left"] == 0 for r in q),
               "; ".join(f"{r['missing']} missing, {r['extra']} extra, {r['left']} left" for r in q))
    out.target("one ok history row per file, every run",
               all(r["history"] and r["history"]["once"] == files and r["history"]["failed"] == 0 for r in q),
               "; ".join(f"{r['history']['once']}/{files} with one, {r['history']['failed']} failed"
                         if r["history"] else "history database not found" for r in q))


def main():
    args = sys.argv[1:]
    if not args:
        print("usage: whole_bench.py [--quick] QUARRIND [RESULTS_FILE] [latency|rate|inplace|tarburst ...]"
              " [--earlier=QUARRIND]", file=sys.stderr)
        sys.exit(2)
    quick = "--quick" in args
    earlier = next((os.path.abspath(a.split("=", 1)[1]) for a in args if a.startswith("--earlier=")), None)
    plain = [a for a in args if a != "--quick" and not a.startswith("--earlier=")]
    quarrind = os.path.abspath(plain[0])
    results = os.path.abspath(plain[1]) if len(plain) > 1 and plain[1] not in BENCHES else None
    chosen = [a for a in plain[1:] if a in BENCHES] or list(BENCHES)
    status = in_private_namespace(__file__, args,
                                  needs=[("inotifywait", "inotifywait (inotify-tools) is needed for the reference")])
    if status is not None:
        return status
    global LATENCY_FILES, IN_PLACE_FILES
    if quick:
        LATENCY_FILES = 60
        IN_PLACE_FILES = 30
    out = Report()
    load = os.getloadavg()
    fs_type = subprocess.run(["stat", "-f", "-c", "%T", tempfile.gettempdir()], capture_output=True,
                             text=True).stdout.strip()
    out.line(f"whole-file benchmarks — {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, nproc {os.cpu_count()},"
             f" load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}{', --quick' if quick else ''}, {platform.machine()},"
             f" Linux {platform.release()}, work folder on {fs_type}")
    if earlier:
        out.line(f"earlier build: {earlier}")
    work = tempfile.mkdtemp(prefix="quarrin-bench.")
    files = RATE_FILES // 10 if quick else RATE_FILES
    try:
        for name in chosen:
            if name == "latency":
                bench_latency(quarrind, work, out, earlier)
            elif name == "rate":
                bench_burst(quarrind, work, out, files, earlier, renamed=True)
            elif name == "tarburst":
                bench_tar_burst(quarrind, work, out, earlier, quick)
            else:
                bench_burst(quarrind, work, out, files, None, renamed=False)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    out.finish(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
