#!/usr/bin/python3
"""Starts an installed Quarrin as a user would and checks that it shows its
window, starts its own quarrind from beside the program and that both are
the built version; then that quarrind outlives the window, that a Debian
package of the same version installed over it has the window started next
replace that engine, and that an AppImage leaves no mount or unpacked folder
behind. Run by package_e2e.sh.

  package_e2e.py MODE PROGRAM VERSION WORKDIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import e2elib  # noqa: E402
from e2elib import daemon_request, daemon_up, fail  # noqa: E402

MODE, PROG, VERSION, T = sys.argv[1:5]
TMP = os.path.join(T, "tmp")
procs = []
e2elib.logs = [os.path.join(T, "quarrin.log")]


def wait_for(seconds, fn, what):
    return e2elib.wait_for(seconds, fn, what, step=0.2)


def shown_windows(title="Quarrin"):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+', line)
        if m and m.group(2) == title:
            info = subprocess.run(["xwininfo", "-id", m.group(1)], capture_output=True, text=True).stdout
            # The tray icon's small window, embedded in the tray, has the
            # same title: only windows of a window's size count.
            if "IsViewable" in info and int(m.group(3)) >= 100:
                found.append((m.group(1), int(m.group(3)), int(m.group(4))))
    return found


def processes(name):
    """(pid, exe) of the processes whose program file is called NAME and lies
    in this test's folder (other tests may run their own at the same time)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        exe = exe.removesuffix(" (deleted)")
        if os.path.basename(exe) == name and exe.startswith(T + "/"):
            found.append((int(pid), exe))
    return found


def environ(pid):
    raw = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
    return dict(e.decode(errors="replace").split("=", 1) for e in raw if b"=" in e)


def write_png(path, size=8):
    """A small valid PNG (RGB, one colour)."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\0" + b"\x30\x80\xc0" * size for _ in range(size))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def folder(name):
    path = os.path.join(T, name)
    os.makedirs(path, exist_ok=True)
    return path


def write_rules():
    """Rules that show what the engine gives the programs it starts and that
    it finds its libraries' data: a program that records its environment, the
    file type told by the bytes alone (libmagic), and a conversion
    (ImageMagick's coders)."""
    import json
    with open(os.path.join(T, "record-env.sh"), "w") as f:
        f.write('#!/bin/sh\nenv -0 >"$1.part" && mv "$1.part" "$1"\n')
    rules = [
        {"id": "env", "name": "Record the environment", "enabled": True,
         "watch": {"folders": [folder("env-in")], "recursive": False}, "triggers": ["Created"],
         "condition": {"type": "Text", "target": "Name", "op": "EndsWith", "value": ".txt"},
         "actions": [{"type": "RunScript", "program": "/bin/sh",
                      "args": [os.path.join(T, "record-env.sh"), os.path.join(T, "recorded.env")]}]},
        {"id": "type", "name": "Images by their bytes", "enabled": True,
         "watch": {"folders": [folder("type-in")], "recursive": False}, "triggers": ["Created"],
         "condition": {"type": "FileType", "any_of": ["{images}"]},
         "actions": [{"type": "Place", "folder": folder("type-out")}]},
        {"id": "conv", "name": "Convert images", "enabled": True,
         "watch": {"folders": [folder("conv-in")], "recursive": False}, "triggers": ["Created"],
         "condition": {"type": "Text", "target": "Name", "op": "EndsWith", "value": ".png"},
         "actions": [{"type": "Convert", "to_format": "jpg"}]},
    ]
    os.makedirs(os.path.join(T, "data", "quarrin"), exist_ok=True)
    with open(os.path.join(T, "data", "quarrin", "settings.json"), "w") as f:
        json.dump({"schema_version": 10, "rules": rules, "paused": False, "ignore_globs": [], "trash": None}, f)


def check_rules(launch_env):
    """The program a rule ran saw exactly the environment Quarrin was started
    with: nothing the AppImage set for itself or its libraries, and the
    user's own values of those libraries' variables. The engine told an image
    by its bytes and converted one, with the data the image carries."""
    with open(os.path.join(folder("env-in"), "go.txt"), "w") as f:
        f.write("go\n")
    recorded = os.path.join(T, "recorded.env")
    wait_for(60, lambda: os.path.exists(recorded), "the rule's program to record its environment")
    raw = open(recorded, "rb").read().split(b"\0")
    got = dict(e.decode(errors="replace").split("=", 1) for e in raw if b"=" in e)
    # The shell's own variables aside.
    launch_env = dict(launch_env)
    for name in ("PWD", "SHLVL", "_", "OLDPWD"):
        got.pop(name, None)
        launch_env.pop(name, None)
    added = {k: v for k, v in got.items() if k not in launch_env}
    changed = {k: (launch_env[k], v) for k, v in got.items() if k in launch_env and launch_env[k] != v}
    lost = sorted(k for k in launch_env if k not in got)
    if added or changed or lost:
        fail(f"the rule's program did not get the environment Quarrin was started with: added {added}, "
             f"changed {changed}, lost {lost}")
    inside = [f"{k}={v}" for k, v in got.items() if ".mount_quarrin" in v or ".extract_quarrin" in v]
    if inside:
        fail(f"the rule's program got values inside the AppImage: {inside}")

    write_png(os.path.join(folder("type-in"), "picture.bin"))
    wait_for(60, lambda: os.path.exists(os.path.join(T, "type-out", "picture.bin")),
             "the image told by its bytes to be moved")
    write_png(os.path.join(folder("conv-in"), "picture.png"))
    converted = os.path.join(T, "conv-in", "picture.jpg")
    wait_for(60, lambda: os.path.exists(converted) and open(converted, "rb").read(3) == b"\xff\xd8\xff",
             "the image to be converted to JPEG")


def leftovers():
    return [n for n in os.listdir(TMP) if "quarrin" in n]


def appimage_options():
    """The runtime answers its own options without starting anything."""
    for args, expect in (([PROG, "--help"], "--appimage-extract"), ([PROG, "--appimage-help"], "--appimage-extract"),
                         ([PROG, "--version"], VERSION), ([PROG, "--appimage-version"], VERSION)):
        r = subprocess.run(args, capture_output=True, text=True, timeout=30)
        if r.returncode != 0 or expect not in r.stdout:
            fail(f"{' '.join(args[1:])}: status {r.returncode}, said {r.stdout!r} {r.stderr!r}")
    here = os.path.join(T, "extract-here")
    os.makedirs(here)
    r = subprocess.run([PROG, "--appimage-extract"], cwd=here, capture_output=True, text=True, timeout=60)
    for f in ("usr/bin/quarrin", "usr/bin/quarrind", "app.quarrin.desktop"):
        if r.returncode != 0 or not os.path.isfile(os.path.join(here, "squashfs-root", f)):
            fail(f"--appimage-extract: status {r.returncode}, no squashfs-root/{f}: {r.stderr!r}")
    # Nothing of the user's is overwritten.
    r = subprocess.run([PROG, "--appimage-extract"], cwd=here, capture_output=True, text=True, timeout=60)
    if r.returncode == 0:
        fail("--appimage-extract unpacked over an existing squashfs-root")
    shutil.rmtree(here)
    # With a pattern: only what it names (and the folders on the way), and
    # nothing is started.
    os.makedirs(here)
    r = subprocess.run([PROG, "--appimage-extract", "usr/share/icons/*"], cwd=here, capture_output=True, text=True,
                       timeout=60)
    root = os.path.join(here, "squashfs-root")
    got = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)
    if r.returncode != 0 or not got or any(not g.startswith("usr/share/icons/") for g in got):
        fail(f"--appimage-extract usr/share/icons/*: status {r.returncode}, unpacked {got[:10]}: {r.stderr!r}")
    if not os.path.isfile(os.path.join(root, "usr/share/icons/hicolor/256x256/apps/app.quarrin.png")):
        fail(f"--appimage-extract usr/share/icons/* left out the icons: {got[:10]}")
    shutil.rmtree(here)
    if processes("quarrin") or processes("quarrind") or leftovers():
        fail(f"an option started the program: {processes('quarrin')} {processes('quarrind')} {leftovers()}")


def extract_and_run():
    """--appimage-extract-and-run unpacks even where FUSE works and passes the
    rest on: --engine runs quarrind alone, from the unpacked folder, which
    goes when quarrind ends."""
    log = open(os.path.join(T, "engine.log"), "a")
    runtime = subprocess.Popen([PROG, "--appimage-extract-and-run", "--engine"], stdout=log,
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    procs.append(runtime)
    wait_for(30, daemon_up, "quarrind started by --appimage-extract-and-run --engine")
    daemons = processes("quarrind")
    if len(daemons) != 1 or not re.search(r"/\.extract_quarrin\.[^/]+/root/usr/bin/quarrind$", daemons[0][1]):
        fail(f"expected quarrind from an unpacked folder, got {daemons}")
    if processes("quarrin"):
        fail("--engine started the window")
    daemon_request({"type": "Shutdown"})
    wait_for(20, lambda: not processes("quarrind"), "quarrind to end")
    wait_for(30, lambda: not leftovers(), f"the unpacked folder to go (left: {leftovers()})")


def update_same_version(old_pid):
    """A package of the same version whose only change is its suffix,
    installed while the engine of the first one runs (its program file is
    replaced on disk, as dpkg does): the window started next ends that
    engine and starts the installed program."""
    import json
    deb = os.environ["DEB"]
    installed = os.path.join(os.path.dirname(PROG), "quarrind")
    before = os.stat(installed)
    repack = os.path.join(T, "repack")
    subprocess.run(["dpkg-deb", "-R", deb, repack], check=True, capture_output=True)
    control = os.path.join(repack, "DEBIAN", "control")
    text = open(control).read()
    version = re.search(r"^Version: (.*)$", text, re.M).group(1)
    with open(control, "w") as f:
        f.write(re.sub(r"^Version: .*$", f"Version: {version}.1", text, flags=re.M))
    later = os.path.join(T, "later.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", repack, later], check=True, capture_output=True)
    subprocess.run(["dpkg-deb", "-x", later, os.path.dirname(os.path.dirname(os.path.dirname(PROG)))], check=True,
                   capture_output=True)
    after = os.stat(installed)
    if (after.st_dev, after.st_ino) == (before.st_dev, before.st_ino):
        fail(f"installing {later} did not put a new file at {installed}")
    running = os.readlink(f"/proc/{old_pid}/exe")
    if running != installed + " (deleted)":
        fail(f"after the install the running engine's program is {running!r}, expected {installed} (deleted)")
    status = daemon_request({"type": "Status"})
    if status["data"]["version"] != VERSION:
        fail(f"the running engine answers {json.dumps(status)}, expected version {VERSION}")

    log = open(os.path.join(T, "quarrin.log"), "a")
    app = subprocess.Popen([PROG], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    procs.append(app)
    wait_for(60, shown_windows, "the window after the install")

    def replaced():
        if os.path.exists(f"/proc/{old_pid}") and \
                open(f"/proc/{old_pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z":
            return None
        new = [pid for pid, _ in processes("quarrind")]
        if len(new) != 1 or not daemon_up():
            return None
        return new[0]
    new_pid = wait_for(60, replaced, f"the engine of the earlier package ({old_pid}) to be replaced")
    running = os.readlink(f"/proc/{new_pid}/exe")
    if running != installed:
        fail(f"the engine the window runs after the install is {running!r}, expected {installed}")
    app.send_signal(signal.SIGTERM)
    try:
        app.wait(timeout=20)
    except subprocess.TimeoutExpired:
        fail("the program did not end on SIGTERM after the install")
    return new_pid


def main():
    env = dict(os.environ)
    if MODE == "appimage_extract":
        env["APPIMAGE_EXTRACT_AND_RUN"] = "1"
    # The user's own settings of the libraries the AppImage carries: they are
    # the user's programs' business (one unset, as on most desktops).
    env["MAGICK_CONFIGURE_PATH"] = folder("user-magick")
    env.pop("MAGICK_CODER_MODULE_PATH", None)
    if MODE != "deb":
        env["MAGIC"] = os.path.join(T, "user-magic.mgc")
    write_rules()
    log = open(os.path.join(T, "quarrin.log"), "a")
    # A window manager, as on a desktop, where one is installed.
    if shutil.which("openbox"):
        wm_log = open(os.path.join(T, "openbox.log"), "a")
        procs.append(subprocess.Popen(["openbox", "--sm-disable"], stdout=wm_log, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL))
        # And an XEmbed tray, where the tray icon embeds (no status-notifier
        # host runs here): the start must stay quiet beside it.
        if shutil.which("trayer"):
            procs.append(subprocess.Popen(["trayer", "--SetDockType", "true"], stdout=wm_log,
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
            wait_for(20, lambda: '("panel" "trayer")' in subprocess.run(["xwininfo", "-root", "-tree"],
                                                                         capture_output=True, text=True).stdout,
                     "the tray")
    if MODE.startswith("appimage"):
        appimage_options()
    app = subprocess.Popen([PROG], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
    procs.append(app)

    wins = wait_for(60, shown_windows, "the window")
    if len(wins) != 1 or wins[0][1:] != (832, 565):
        fail(f"expected one 832x565 window titled Quarrin, got {wins}")

    # The program is the one inside the package, and quarrind was started
    # from its folder.
    ui = wait_for(10, lambda: processes("quarrin"), "the desktop program's process")
    if len(ui) != 1:
        fail(f"expected one desktop program, got {ui}")
    ui_pid, ui_exe = ui[0]
    ui_dir = os.path.dirname(ui_exe)
    # Task bars group and label the window by its class and process name.
    comm = open(f"/proc/{ui_pid}/comm").read().strip()
    if comm != "quarrin":
        fail(f"the desktop program's process is called {comm!r}, not quarrin")
    desktop_file = os.path.join(os.path.dirname(ui_dir), "share/applications/app.quarrin.desktop")
    wm_class = re.search(r"^StartupWMClass=(.*)$", open(desktop_file).read(), re.M)
    if not wm_class:
        fail(f"{desktop_file} has no StartupWMClass")
    out = subprocess.run(["xprop", "-id", wins[0][0], "WM_CLASS"], capture_output=True, text=True).stdout
    if out.strip() != f'WM_CLASS(STRING) = "quarrin", "{wm_class.group(1)}"':
        fail(f"the window's class is {out.strip()!r}, expected quarrin and {wm_class.group(1)}")
    # Nothing went wrong on the way up.
    time.sleep(1)
    said = open(os.path.join(T, "quarrin.log"), errors="replace").read()
    if "CRITICAL" in said or "WARNING" in said:
        fail(f"the program warned at start:\n{said}")
    if MODE == "deb":
        if ui_exe != os.path.realpath(PROG):
            fail(f"the running program is {ui_exe}, not {PROG}")
    else:
        e = environ(ui_pid)
        appdir = e.get("APPDIR", "")
        # The runtime tells the program where it runs from, and sets nothing
        # else: what the window starts (quarrind, the opener of folders and
        # links) gets the user's environment less these three.
        added = sorted(k for k in e if k not in env or e[k] != env[k])
        if added != ["APPDIR", "APPIMAGE", "ARGV0"]:
            fail(f"the runtime set {added} for the program, expected only APPDIR, APPIMAGE and ARGV0")
        if e.get("APPIMAGE") != os.path.realpath(PROG):
            fail(f"APPIMAGE is {e.get('APPIMAGE')!r}, expected {PROG}")
        if ui_exe != os.path.join(appdir, "usr/bin/quarrin"):
            fail(f"the running program is {ui_exe}, outside APPDIR {appdir!r}")
        kind = ".mount_" if MODE == "appimage_fuse" else ".extract_"
        if not os.path.basename(os.path.dirname(appdir) if kind == ".extract_" else appdir).startswith(kind):
            if MODE == "appimage_fuse":
                print(f"SKIP: FUSE mount not available here (APPDIR {appdir})")
                app.terminate()
                sys.exit(77)
            fail(f"APPDIR {appdir!r} is not an unpacked folder")
        if kind == ".extract_":
            st = os.stat(os.path.dirname(appdir))
            if st.st_mode & 0o777 != 0o700:
                fail(f"the unpacked folder has mode {oct(st.st_mode & 0o777)}, expected 0o700")
        mounts = open("/proc/self/mountinfo").read()
        if (f" {appdir} " in mounts) != (MODE == "appimage_fuse"):
            fail(f"APPDIR {appdir} mounted: {f' {appdir} ' in mounts}")

    wait_for(30, daemon_up, "quarrind to answer")
    daemons = processes("quarrind")
    if len(daemons) != 1 or daemons[0][1] != os.path.join(ui_dir, "quarrind"):
        fail(f"expected quarrind from {ui_dir}, got {daemons}")
    status = daemon_request({"type": "Status"})
    if status.get("type") != "Status" or status["data"]["version"] != VERSION:
        fail(f"status {status}, expected version {VERSION}")
    out = subprocess.run([daemons[0][1], "--version"], capture_output=True, text=True, timeout=10).stdout
    if VERSION not in out:
        fail(f"quarrind --version says {out!r}, expected {VERSION}")

    check_rules(env)

    # Ending the window leaves quarrind running; a shutdown request ends it.
    app.send_signal(signal.SIGTERM)
    try:
        app.wait(timeout=20)
    except subprocess.TimeoutExpired:
        fail("the program did not end on SIGTERM")
    time.sleep(0.5)
    if not daemon_up():
        fail("quarrind ended with the window")
    if MODE == "deb":
        update_same_version(daemons[0][0])
    if MODE == "appimage_extract":
        # The unpacked folder stays while quarrind runs from it.
        if not os.path.isfile(os.path.join(ui_dir, "quarrind")):
            fail(f"the unpacked folder went while quarrind ran from it (left: {leftovers()})")
        out = subprocess.run([os.path.join(ui_dir, "quarrind"), "--version"], capture_output=True, text=True,
                             timeout=10).stdout
        if VERSION not in out:
            fail(f"quarrind --version from the unpacked folder says {out!r} after the window closed")
    daemon_request({"type": "Shutdown"})
    wait_for(20, lambda: not processes("quarrind"), "quarrind to end")

    if MODE.startswith("appimage"):
        # The runtime's unmount retries every few seconds while quarrind
        # still used the mount.
        wait_for(30, lambda: not leftovers(), f"the AppImage's folder to go (left: {leftovers()})")
        if f" {appdir} " in open("/proc/self/mountinfo").read():
            fail(f"{appdir} is still mounted")
    if MODE.startswith("appimage"):
        extract_and_run()
    print(f"OK: {MODE} started, showed its window and ran quarrind {VERSION} from {ui_dir}")


try:
    main()
finally:
    for p in procs:
        if p.poll() is None:
            p.kill()
    for pid, _ in processes("quarrind"):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
