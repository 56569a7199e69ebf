#!/usr/bin/python3
"""End-to-end scenarios of the desktop program, run under a private session
bus and a private X server by ui_e2e.sh (inside its own network namespace).

  scenarios.py SCENARIO QUARRIN QUARRIND WORKDIR
"""
import atexit
import errno
import grp
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import e2elib  # noqa: E402
from e2elib import daemon_request, daemon_up, fail, start_webdriver, wait_for  # noqa: E402

SCENARIO, QUARRIN, QUARRIND, T = sys.argv[1:5]
# The bounds below are what a quiet machine needs; `make test` may run these
# on a loaded two-core one (see e2elib.slack).
e2elib.slack = 6
procs = []
e2elib.logs = [os.path.join(T, name) for name in ("quarrin.log", "daemon.log", "driver.log")]


def start(args, log, env=None):
    p = subprocess.Popen(args, stdout=open(os.path.join(T, log), "a"), stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, env=env)
    procs.append(p)
    return p


def own_program_pid():
    """The newest quarrin of this test: tests that run beside it start their own."""
    found = 0
    for pid in subprocess.run(["pgrep", "-x", "quarrin"], capture_output=True, text=True).stdout.split():
        try:
            env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
        except OSError:
            continue
        if f"HOME={T}/home".encode() in env:
            found = max(found, int(pid))
    return found


def start_daemon():
    start([QUARRIND], "daemon.log")
    wait_for(20, daemon_up, "the daemon")


def start_xembed_tray():
    """A window manager with an XEmbed tray beside it, as on a plain X
    desktop: with no status-notifier host on the bus the tray icon embeds
    there, and the start must stay as quiet as without it."""
    if not shutil.which("openbox") or not shutil.which("trayer"):
        print("note: openbox or trayer is missing (./scripts/setup installs them): started without a tray")
        return
    start(["openbox", "--sm-disable"], "wm.log")
    start(["trayer", "--SetDockType", "true"], "tray.log")
    wait_for(20, lambda: '("panel" "trayer")' in subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True,
                                                                 text=True).stdout, "the tray")


def windows(title="Quarrin"):
    """(id, width, height, mapped) of the top-level windows with this title."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+', line)
        if m and m.group(2) == title:
            info = subprocess.run(["xwininfo", "-id", m.group(1)], capture_output=True, text=True).stdout
            found.append((m.group(1), int(m.group(3)), int(m.group(4)), "IsViewable" in info))
    return found


def shown_windows():
    return [w for w in windows() if w[3]]


def xprop(win, prop):
    return subprocess.run(["xprop", "-id", win, prop], capture_output=True, text=True).stdout


def write_settings(rules):
    os.makedirs(os.path.join(T, "data", "quarrin"), exist_ok=True)
    with open(os.path.join(T, "data", "quarrin", "settings.json"), "w") as f:
        json.dump({"schema_version": 10, "rules": rules, "paused": False, "ignore_globs": [], "trash": None}, f)


def start_fake(kind, log):
    path = os.path.join(T, log)
    start(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "fake_bus.py"), kind, path], log + ".out")
    wait_for(10, lambda: os.path.exists(path) and "ready" in open(path).read(), f"the fake {kind} service")
    return path


def gdbus(*args):
    r = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=10 * e2elib.slack)
    if r.returncode != 0:
        fail(f"gdbus {' '.join(args)}: {r.stderr}")
    return r.stdout


# --- scenarios -------------------------------------------------------------

def scenario_window():
    start_xembed_tray()
    start_daemon()
    # Started through a link of another name, as an AppImage's AppRun is.
    apprun = os.path.join(T, "AppRun")
    os.symlink(QUARRIN, apprun)
    app = start([apprun], "quarrin.log")
    wait_for(20, shown_windows, "the window")
    time.sleep(0.5)
    # The tray icon's own small window, embedded in the XEmbed tray, has
    # the same title: only the main window counts here.
    shown = [w for w in shown_windows() if w[1] >= 400]
    if len(shown) != 1:
        fail(f"expected one shown window titled Quarrin, got {shown}")
    win, w, h, _ = shown[0]
    # Its class is the one the desktop file names, whatever started it.
    desktop = open(os.path.join(os.path.dirname(__file__), "../../packaging/app.quarrin.desktop")).read()
    wm_class = re.search(r"^StartupWMClass=(.*)$", desktop, re.M)
    if not wm_class:
        fail("the desktop file has no StartupWMClass")
    got = xprop(win, "WM_CLASS").strip()
    if got != f'WM_CLASS(STRING) = "quarrin", "{wm_class.group(1)}"':
        fail(f"the window's class is {got!r}, expected quarrin and {wm_class.group(1)}")
    if (w, h) != (832, 565):
        fail(f"window size {w}x{h}, expected 832x565")
    hints = xprop(win, "WM_NORMAL_HINTS")
    if "minimum size: 666 by 452" not in hints:
        fail(f"minimum size missing: {hints}")
    motif = xprop(win, "_MOTIF_WM_HINTS")
    # flags, functions, decorations: decorations 0 means no title bar or frame.
    if not re.search(r"=\s*0x2, 0x0, 0x0", motif):
        fail(f"window is decorated: {motif}")
    # A second launch hands over and ends with status 0, showing no second window.
    second = subprocess.run([QUARRIN], capture_output=True, timeout=30 * e2elib.slack)
    if second.returncode != 0:
        fail(f"second launch ended with {second.returncode}: {second.stderr!r}")
    # It hands over quietly: no toolkit warning on either side.
    for who, text in (("second launch", second.stderr.decode(errors="replace")),
                      ("first instance", open(os.path.join(T, "quarrin.log"), errors="replace").read())):
        if "CRITICAL" in text or "WARNING" in text:
            fail(f"the {who} printed a warning: {text!r}")
    time.sleep(0.5)
    if (len([w for w in shown_windows() if w[1] >= 400]) != 1 or len([w for w in windows() if w[1] >= 400]) != 1
            or app.poll() is not None):
        fail(f"after a second launch: windows {windows()}, first instance {app.poll()}")
    # --hidden given to the second launch still shows the running window.
    print("ok: window, class, size, minimum size, no decorations, second launch")


def geometry(win):
    """(x, y, width, height) of the window on the screen."""
    info = subprocess.run(["xwininfo", "-id", win], capture_output=True, text=True).stdout
    get = lambda key: int(re.search(key + r":\s+(-?\d+)", info).group(1))
    return get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")


def drag(x0, y0, x1, y1):
    xdo = lambda *a: subprocess.run(["xdotool", *map(str, a)], check=True, timeout=10 * e2elib.slack)
    xdo("mousemove", x0, y0)
    time.sleep(0.3)
    xdo("mousedown", 1)
    time.sleep(0.3)
    # In steps, as a hand would: the window manager follows the pointer.
    for i in range(1, 11):
        xdo("mousemove", x0 + (x1 - x0) * i // 10, y0 + (y1 - y0) * i // 10)
        time.sleep(0.05)
    time.sleep(0.3)
    xdo("mouseup", 1)
    time.sleep(0.5)


def scenario_resize():
    """The undecorated window under a real window manager: its corners and
    edges resize it with the mouse."""
    for tool in ("openbox", "xdotool"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
            print(f"SKIP: {tool} is missing")
            sys.exit(77)
    start(["openbox", "--sm-disable"], "wm.log")
    time.sleep(1)
    start_daemon()
    start([QUARRIN], "quarrin.log")
    wait_for(20, shown_windows, "the window")
    time.sleep(1)
    win = shown_windows()[0][0]
    x, y, w, h = geometry(win)
    if (w, h) != (832, 565):
        fail(f"window size {w}x{h}, expected 832x565")
    # The bottom-right corner, outward.
    drag(x + w - 2, y + h - 2, x + w + 120, y + h + 90)
    x2, y2, w2, h2 = wait_for(10, lambda: (lambda g: g if g[2] > w else None)(geometry(win)), "the corner resize")
    if not (w2 - w >= 100 and h2 - h >= 70 and (x2, y2) == (x, y)):
        fail(f"corner drag: {x},{y} {w}x{h} became {x2},{y2} {w2}x{h2}")
    # The left edge, outward: wider, moved left, height kept.
    drag(x2 + 1, y2 + h2 // 2, x2 - 80, y2 + h2 // 2)
    x3, y3, w3, h3 = wait_for(10, lambda: (lambda g: g if g[2] > w2 else None)(geometry(win)), "the edge resize")
    if not (w3 - w2 >= 60 and x2 - x3 >= 60 and h3 == h2):
        fail(f"left edge drag: {x2},{y2} {w2}x{h2} became {x3},{y3} {w3}x{h3}")
    # Not below the minimum size: the top edge pulled far down.
    drag(x3 + w3 // 2, y3 + 1, x3 + w3 // 2, y3 + h3 + 400)
    time.sleep(0.5)
    x4, y4, w4, h4 = geometry(win)
    if h4 != 452:
        fail(f"top edge dragged past the minimum: height {h4}, expected 452")
    # A press inside the page resizes nothing.
    drag(x4 + w4 // 2, y4 + h4 // 2, x4 + w4 // 2 + 50, y4 + h4 // 2 + 50)
    if geometry(win)[2:] != (w4, h4):
        fail(f"a drag inside the page changed the size: {geometry(win)}")
    print(f"ok: corner {w}x{h} -> {w2}x{h2}, left edge -> {w3}x{h3}, top edge stops at {w4}x{h4}")


def scenario_hidden_notify():
    notes = start_fake("notifications", "notifications.log")
    inbox = os.path.join(T, "in")
    os.makedirs(inbox, exist_ok=True)
    write_settings([{"id": "n1", "name": "Tell", "enabled": True,
                     "watch": {"folders": [inbox], "recursive": False}, "triggers": ["Created"],
                     "condition": {"type": "Always"},
                     "actions": [{"type": "Notify", "title": "Filed <b>{name}</b>", "body": "<i>moved</i> & kept"}]}])
    start_daemon()
    app = start([QUARRIN, "--hidden"], "quarrin.log")
    wait_for(20, windows, "the (hidden) window to exist")
    # Give the page time to load and say it is ready; nothing may show meanwhile.
    time.sleep(3)
    if shown_windows():
        fail(f"--hidden showed a window: {windows()}")
    with open(os.path.join(inbox, "a&b.txt"), "w") as f:
        f.write("x")

    def notified():
        lines = [json.loads(l) for l in open(notes) if l.startswith("{")]
        return lines

    got = wait_for(20, notified, "a notification")
    n = got[0]
    if "Filed" not in n["summary"]:
        fail(f"unexpected notification {n}")
    # The server reads body markup, so the body arrives escaped as text.
    if n["body"] != "&lt;i&gt;moved&lt;/i&gt; &amp; kept":
        fail(f"body not escaped: {n['body']!r}")
    if shown_windows():
        fail("a notification showed the window")
    if app.poll() is not None:
        fail("the program ended")
    print("ok: hidden start shows nothing, a Notify event became a notification:", n)


def menu_layout(service, menu_path):
    out = gdbus("--dest", service, "--object-path", menu_path, "--method",
                "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")
    return out


def scenario_tray():
    watcher = start_fake("watcher", "watcher.log")
    start_daemon()
    app = start([QUARRIN, "--hidden"], "quarrin.log")

    def registered():
        lines = [l.split() for l in open(watcher) if l.strip() and l.strip() != "ready"]
        return lines[0] if lines else None

    service, path = wait_for(20, registered, "the tray item to register")
    props = gdbus("--dest", service, "--object-path", path, "--method", "org.freedesktop.DBus.Properties.GetAll",
                  "org.kde.StatusNotifierItem")
    m = re.search(r"'Menu': <objectpath '([^']+)'>", props)
    if not m:
        fail(f"no menu on the tray item: {props}")
    if "'Title': <'Quarrin'>" not in props:
        fail(f"tray title: {props}")
    # The tray shows the program's own icon, the file the packages install.
    theme = re.search(r"'IconThemePath': <'([^']*)'>", props)
    name = re.search(r"'IconName': <'([^']*)'>", props)
    if not theme or not name:
        fail(f"no icon on the tray item: {props}")
    shown_icon = os.path.join(theme.group(1), name.group(1) + ".png")
    own_icon = os.path.join(os.path.dirname(QUARRIN), "icons", "hicolor-256.png")
    if not os.path.exists(shown_icon) or open(shown_icon, "rb").read() != open(own_icon, "rb").read():
        fail(f"the tray's icon {shown_icon} is not the program's icon {own_icon}")
    layout = menu_layout(service, m.group(1))
    labels = re.findall(r"'label': <'([^']*)'>", layout)
    if labels != ["Show Quarrin", "Pause automation", "Resume automation", "Quit Quarrin"]:
        fail(f"menu entries {labels}\n{layout}")
    if layout.count("'separator'") != 2:
        fail(f"expected two separators: {layout}")
    ids = {label: int(i) for i, label in re.findall(r"\((\d+), \{[^}]*'label': <'([^']*)'>", layout)}

    def click(label):
        gdbus("--dest", service, "--object-path", m.group(1), "--method", "com.canonical.dbusmenu.Event", "--",
              str(ids[label]), "clicked", "<''>", "0")

    status = lambda: daemon_request({"type": "Status"})["data"]
    if status()["paused"]:
        fail("daemon paused before the test")
    click("Pause automation")
    wait_for(10, lambda: status()["paused"], "pause through the tray")
    click("Resume automation")
    wait_for(10, lambda: not status()["paused"], "resume through the tray")
    if shown_windows():
        fail("window shown before Show Quarrin")
    click("Show Quarrin")
    wait_for(10, shown_windows, "Show Quarrin to show the window")
    click("Quit Quarrin")
    try:
        code = app.wait(15 * e2elib.slack)
    except subprocess.TimeoutExpired:
        fail("Quit Quarrin did not end the program")
    if code != 0:
        fail(f"Quit Quarrin ended with status {code}")
    if not daemon_up():
        fail("quitting the program stopped the daemon")
    print("ok: tray menu entries, pause, resume, show, quit (daemon still running)")


def scenario_tray_late_bus():
    """The session bus answers the program late, as on a loaded machine (a
    socket in between holds each of the bus's answers for a while). The
    tray item registers all the same, and its menu answers: when the
    status-notifier watcher appears only after the program has started, and
    when it is there before the program's bus connection is."""
    slow = os.path.join(T, "slow-bus")
    start(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "slow_bus.py"), slow, "0.5"], "slow-bus.log")
    wait_for(10, lambda: os.path.exists(slow + ".ready"), "the slow bus")
    start_daemon()
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=" + slow)
    watcher = None
    for case in ("the watcher after the program", "the watcher before the program"):
        seen = len(open(watcher).readlines()) if watcher else 0
        app = start([QUARRIN, "--hidden"], "quarrin.log", env=env)
        wait_for(60, own_program_pid, f"the program ({case})")
        if watcher is None:
            time.sleep(3)
            watcher = start_fake("watcher", "watcher.log")

        def registered():
            lines = [l.split() for l in open(watcher).readlines()[seen:] if l.strip() and l.strip() != "ready"]
            return lines[-1] if lines else None

        service, path = wait_for(60, registered, f"the tray item to register ({case})")
        props = gdbus("--dest", service, "--object-path", path, "--method", "org.freedesktop.DBus.Properties.GetAll",
                      "org.kde.StatusNotifierItem")
        m = re.search(r"'Menu': <objectpath '([^']+)'>", props)
        if not m or "'Title': <'Quarrin'>" not in props:
            fail(f"the registered tray item is not the program's ({case}): {props}")
        # Typed in full: gdbus cannot always read the types from a program
        # that answers this slowly.
        layout = gdbus("--dest", service, "--object-path", m.group(1), "--method",
                       "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []")
        labels = re.findall(r"'label': <'([^']*)'>", layout)
        if "Quit Quarrin" not in labels:
            fail(f"menu entries ({case}): {labels}")
        app.terminate()
        try:
            app.wait(30 * e2elib.slack)
        except subprocess.TimeoutExpired:
            fail(f"the program did not end ({case})")
    said = open(os.path.join(T, "quarrin.log"), errors="replace").read()
    if "CRITICAL" in said:
        fail(f"the program asserted:\n{said}")
    print("ok: with a bus that answers late the tray item registered, the watcher coming after the program or "
          "before it")

INVOKE = """const done = arguments[arguments.length - 1];
window.__QUARRIN__.invoke(arguments[0], arguments[1]).then((r) => done({ok: r}), (e) => done({err: e}));"""

FORGED = """const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.quarrin.postMessage(JSON.stringify({token: "forged", kind: "invoke",
  cmd: "plugin:path|home_dir", args: {}})).then((r) => done(JSON.parse(r)), (e) => done({err: String(e)}));"""

FRAME = """const done = arguments[arguments.length - 1];
const f = document.createElement("iframe");
f.setAttribute("sandbox", "allow-scripts");
f.src = "/index.html";
f.onload = () => done("loaded");
document.body.appendChild(f);"""

IN_FRAME = """const done = arguments[arguments.length - 1];
const out = {origin: String(window.origin), top: window.top === window, own: typeof window.__QUARRIN__};
try { out.parent = typeof window.parent.__QUARRIN__.invoke; } catch (e) { out.parent = "blocked: " + e.name; }
window.webkit.messageHandlers.quarrin.postMessage(JSON.stringify({token: "", kind: "invoke",
  cmd: "daemon_request", args: JSON.stringify({req: {type: "Status"}})}))
  .then((r) => { out.reply = JSON.parse(r); done(out); }, (e) => { out.reply = {err: String(e)}; done(out); });"""


def scenario_webdriver():
    start_daemon()
    _, d = start_webdriver(start, 4455, dict(os.environ, QUARRIN_TEST_AUTOMATION="1"))
    t0 = time.monotonic()
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": QUARRIN, "args": ["--automation"]}}}}
    d.session = d.call("POST", "/session", caps)["sessionId"]
    url = d.s("GET", "/url")
    if not url.startswith("app://ui/"):
        fail(f"page is {url}")
    wait_for(20, lambda: d.s("POST", "/execute/sync", {"script": "return document.readyState", "args": []}) == "complete",
             "the page to load")
    title = d.s("GET", "/title")
    if title != "Quarrin":
        fail(f"page title {title!r}")
    # The page from the embedded table draws; the bridge reaches the real daemon.
    status = d.run(INVOKE, "daemon_request", {"req": {"type": "Status"}})
    if "ok" not in status or status["ok"].get("type") != "Status" or "version" not in status["ok"]["data"]:
        fail(f"daemon_request round trip: {status}")
    # A plugin command answered by the program itself, not the daemon.
    home = d.run(INVOKE, "plugin:path|home_dir", {})
    if not isinstance(home.get("ok"), str) or not home["ok"].startswith("/"):
        fail(f"plugin:path|home_dir: {home}")
    bad = d.run(INVOKE, "daemon_request", {"req": {"type": "NoSuchRequest"}})
    if "err" not in bad or not isinstance(bad["err"], str):
        fail(f"a bad request must be rejected with a string: {bad}")
    # The page's policy: no injected inline script, no eval, nothing from elsewhere.
    csp = d.run("""const done = arguments[arguments.length - 1];
const out = {};
const seen = [];
document.addEventListener("securitypolicyviolation", (e) => seen.push(e.effectiveDirective));
const s = document.createElement("script");
s.textContent = "window.__injected = 1";
document.head.appendChild(s);
out.inline = window.__injected === undefined ? "blocked" : "ran";
try { eval("1"); out.eval = "ran"; } catch (e) { out.eval = "blocked"; }
const img = new Image();
const finish = () => setTimeout(() => { out.violated = [...new Set(seen)].sort(); done(out); }, 100);
img.onload = () => { out.remote = "loaded"; finish(); };
img.onerror = () => { out.remote = "blocked"; finish(); };
img.src = "http://127.0.0.1:45678/pixel.png";""")
    if (csp.get("inline"), csp.get("eval"), csp.get("remote")) != ("blocked", "blocked", "blocked") or \
            "img-src" not in csp.get("violated", []) or not any(v.startswith("script-src") for v in csp.get("violated", [])):
        fail(f"content-security policy not in force: {csp}")
    # A message without our script's token is refused.
    forged = d.run(FORGED)
    if "err" not in forged or not forged["err"].startswith("refused"):
        fail(f"forged call answered: {forged}")
    # A frame of another origin (a sandboxed frame has an opaque origin).
    if d.run(FRAME) != "loaded":
        fail("the test frame did not load")
    frame = d.s("POST", "/execute/sync", {"script": "return document.querySelector('iframe')", "args": []})
    d.s("POST", "/frame", {"id": frame})
    got = d.run(IN_FRAME)
    d.s("POST", "/frame", {"id": None})
    if got["origin"] != "null" or got["top"] or got["own"] != "undefined" or not got["parent"].startswith("blocked"):
        fail(f"frame of another origin reached the bridge object: {got}")
    if "err" not in got["reply"] or not got["reply"]["err"].startswith("refused"):
        fail(f"call from another origin answered: {got}")
    # Navigation elsewhere is refused and handed to the desktop's browser.
    d.s("POST", "/execute/sync", {"script": "location.href = 'http://127.0.0.1:45678/elsewhere'; return 1", "args": []})
    opened = os.path.join(T, "opened.txt")
    wait_for(10, lambda: os.path.exists(opened) and "http://127.0.0.1:45678/elsewhere" in open(opened).read(),
             "the browser hand-over")
    if not d.s("GET", "/url").startswith("app://ui/"):
        fail("the view left our page")
    d.s("POST", "/execute/sync", {"script": "document.querySelector('iframe').remove(); return 1", "args": []})
    time.sleep(1)
    # What the window shows on the X server, not what the view would paint.
    out = os.environ.get("QUARRIN_SCREENSHOT", os.path.join(T, "screenshot.png"))
    shown = shown_windows()
    if len(shown) != 1:
        fail(f"expected the one window on screen: {windows()}")
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, GdkX11
    display = Gdk.Display.get_default()
    win = GdkX11.X11Window.foreign_new_for_display(display, int(shown[0][0], 16))
    pb = Gdk.pixbuf_get_from_window(win, 0, 0, win.get_width(), win.get_height())
    if pb is None:
        fail("no screenshot of the window")
    pb.savev(out, "png", [], [])
    data = pb.get_pixels()
    if len(set(data[i:i + 3] for i in range(0, len(data), 997 * pb.get_n_channels()))) < 3:
        fail("the window shows a blank page")
    app_pid = own_program_pid()
    d.call("DELETE", f"/session/{d.session}")
    # Closing the automated view ends the program.
    if app_pid:
        def ended():
            # Gone, or a zombie; it may go between two looks.
            try:
                with open(f"/proc/{app_pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except (FileNotFoundError, ProcessLookupError):
                return True
        wait_for(15, ended, "the program to end with its session")
    print(f"ok: page from the table, bridge round trip, refusals, hand-over, screenshot at {out} "
          f"({time.monotonic() - t0:.1f} s)")


# Where the keyboard's row is: its place in the list, and whether the whole
# row lies inside the scrolling view, after the rows have settled (they are
# measured a frame or two after they come in).
FOCUSED_ROW = """const done = arguments[arguments.length - 1];
let frames = 12;
const look = () => {
  if (--frames > 0) return requestAnimationFrame(look);
  const row = document.activeElement && document.activeElement.closest('[role=listitem]');
  const view = document.querySelector('main').getBoundingClientRect();
  if (!row) return done({index: null});
  const r = row.getBoundingClientRect();
  done({index: Number(row.getAttribute('aria-posinset')), total: Number(row.getAttribute('aria-setsize')),
        inView: r.top >= view.top - 1 && r.bottom <= view.bottom + 1, top: r.top, bottom: r.bottom,
        viewTop: view.top, viewBottom: view.bottom});
};
requestAnimationFrame(look);"""

KEYS = {"End": "\ue010", "Home": "\ue011", "PageDown": "\ue00f", "PageUp": "\ue00e", "Enter": "\ue007",
        "ArrowRight": "\ue014", "Space": " ", "Escape": "\ue00c"}


def press(d, key):
    v = KEYS[key]
    d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard",
                                          "actions": [{"type": "keyDown", "value": v}, {"type": "keyUp", "value": v}]}]})


def scenario_rules_keys():
    # 300 rules as a real list has them: the second half in a group, one very long name.
    def rule(i):
        name = f"Sort inbox {i}" if i != 1 else " ".join(f"word{k}" for k in range(80)).ljust(560, "x")
        return {"id": f"r{i}", "name": name, "enabled": True, "group": "Later" if i >= 150 else None,
                "watch": {"folders": [os.path.join(T, "home", "Inbox")], "recursive": False}, "triggers": ["Created"],
                "condition": {"type": "All", "nodes": [{"type": "FileType", "any_of": [f"x{i}"], "negate": False}]},
                "actions": [{"type": "Place", "folder": os.path.join(T, "home", "Sorted", str(i))}]}
    write_settings([rule(i) for i in range(300)])
    start_daemon()
    _, d = start_webdriver(start, 4456, dict(os.environ, QUARRIN_TEST_AUTOMATION="1"))
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": QUARRIN, "args": ["--automation"]}}}}
    d.session = d.call("POST", "/session", caps)["sessionId"]
    sync = lambda script: d.s("POST", "/execute/sync", {"script": script, "args": []})  # noqa: E731
    wait_for(20, lambda: sync("return document.readyState") == "complete", "the page to load")
    # A returning user: no welcome tour or tip over the list.
    sync("localStorage.setItem('quarrin:onboarding:welcome:v1', '1'); localStorage.setItem('quarrin:tipsEnabled', '0');"
         "localStorage.setItem('quarrin:notesSeen', '99'); window.quarrinStale = 1; "
         "setTimeout(() => location.reload(), 50); return 1")
    wait_for(30, lambda: (sync("return window.quarrinStale ? 0 : document.querySelectorAll('[data-rule-id]').length") or 0) > 0,
             "the rules")
    wait_for(10, lambda: sync("return (document.querySelector('[data-testid=rules-count]') || {textContent: ''}).textContent.trim()")
             == "300 rule(s)", "all 300 rules")
    # The keyboard's row starts at the first rule (the first line is the head of the ungrouped rules).
    sync("document.querySelector('[role=listitem][data-index=\"0\"]').focus(); return 1")
    lines = sync("return Number(document.querySelector('[data-testid=rule-list]').dataset.total)")

    def at(key, want):
        press(d, key)
        got = None

        def there():
            nonlocal got
            got = d.run(FOCUSED_ROW)
            return got.get("index") == want and got.get("inView")
        if not wait_for_quietly(20, there):
            fail(f"{key}: the keyboard's row should be line {want} of {lines}, in view: {got}")
        return got

    at("End", lines)
    at("Home", 1)
    # The page keys walk the whole list and end on its last line.
    pages, index = 0, 1
    while index < lines:
        press(d, "PageDown")
        pages += 1
        got = None

        def moved():
            nonlocal got
            got = d.run(FOCUSED_ROW)
            return got.get("index", 0) > index and got.get("inView")
        if pages > lines or not wait_for_quietly(20, moved):
            fail(f"PageDown from line {index}: {got}")
        index = got["index"]
    at("End", lines)
    print(f"ok: End, Home and {pages} PageDown presses reach lines {lines}, 1 and {lines}, each in view")

    # Enter on a focused rule opens it, as Help says.
    at("Home", 1)
    sync("document.querySelector('[data-rule-id=r0]').closest('[role=listitem]').focus(); return 1")
    press(d, "Enter")
    wait_for(10, lambda: sync("return !!document.querySelector('[data-rule-editor]')"), "Enter to open the focused rule")
    if sync("return [...document.querySelectorAll('[data-rule-editor] input')].some((i) => i.value === 'Sort inbox 0')") \
            is not True:
        fail("Enter opened another rule than the focused one")
    press(d, "Escape")
    wait_for(10, lambda: not sync("return !!document.querySelector('[data-rule-editor]')"), "the editor closed")
    # The side arrows walk the row's controls; Enter on its switch leaves the rule as it was, Space flips it.
    sync("document.querySelector('[data-rule-id=r0]').closest('[role=listitem]').focus(); return 1")
    switch = "document.activeElement && document.activeElement.getAttribute('aria-label') === 'Toggle rule'"
    for _ in range(6):
        if sync(f"return {switch}"):
            break
        press(d, "ArrowRight")
    if not sync(f"return {switch}"):
        fail("the side arrows never reach the rule's switch")
    # Had Enter flipped it, Space would flip it back on and the rule would stay on.
    press(d, "Enter")
    press(d, "Space")
    wait_for(10, lambda: not daemon_request({"type": "ListRules"})["data"][0]["enabled"],
             "Enter to leave the rule's switch alone and Space to turn the rule off")
    print("ok: Enter opens the focused rule; on its switch Enter changes nothing and Space flips it")
    d.call("DELETE", f"/session/{d.session}")


KEY = {"Shift": "\ue008", "Tab": "\ue004", "Enter": "\ue007", "Escape": "\ue00c", "F2": "\ue032",
       "ArrowRight": "\ue014", "ArrowLeft": "\ue012", "Control": "\ue009"}


def keys(d, *combos):
    """Presses each combo ("Shift+Tab", "F2", or plain text) as the keyboard would."""
    for combo in combos:
        parts = combo.split("+") if combo not in KEY and "+" in combo else [combo]
        values = [KEY.get(p, p) for p in parts]
        if len(values) == 1 and combo not in KEY:
            values = list(combo)
            seq = [a for v in values for a in ({"type": "keyDown", "value": v}, {"type": "keyUp", "value": v})]
        else:
            seq = [{"type": "keyDown", "value": v} for v in values] + \
                [{"type": "keyUp", "value": v} for v in reversed(values)]
        d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": seq}]})


FOCUS = """const f = document.activeElement;
return f ? {tag: f.tagName, text: (f.textContent || '').trim().slice(0, 40), label: f.getAttribute('aria-label'),
  tour: !!f.closest('[data-testid=welcome-tour]'), editor: !!f.closest('[data-rule-editor]'),
  dialog: !!f.closest('[role=dialog]'), line: f.getAttribute('role') === 'listitem',
  rule: (f.querySelector('[data-rule-id]') || {dataset: {}}).dataset.ruleId || null, body: f === document.body} : null;"""


def scenario_first_start():
    """A first start: the welcome tour opens with the focus on its Next
    button, so Enter moves on at once; a tip shown at a later start has the
    focus on its own button, not on the switch that turns tips off; a login
    entry the system refuses is said in Settings, in a sentence, before any
    click."""
    # The login entries' folder cannot be made: writing an entry fails with the system's reason.
    with open(os.path.join(T, "config", "autostart"), "w") as f:
        f.write("not a folder\n")
    start_daemon()
    _, d = start_webdriver(start, 4462, dict(os.environ, QUARRIN_TEST_AUTOMATION="1"))
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": QUARRIN, "args": ["--automation"]}}}}
    d.session = d.call("POST", "/session", caps)["sessionId"]
    sync = lambda script: d.s("POST", "/execute/sync", {"script": script, "args": []})  # noqa: E731
    focus = lambda: sync(FOCUS)  # noqa: E731
    wait_for(30, lambda: sync("return !!document.querySelector('[data-testid=welcome-tour]')"), "the welcome tour")
    wait_for(10, lambda: (focus() or {}).get("tour"), f"the focus in the tour at first start: {focus()}")
    if focus()["text"] != "Next":
        fail(f"at first start the tour has the focus on {focus()}, expected its Next button")
    title = sync("return document.querySelector('[data-testid=welcome-tour] [role=dialog]').getAttribute('aria-label')")
    keys(d, "Enter")
    wait_for(10, lambda: sync("return document.querySelector('[data-testid=welcome-tour] [role=dialog]')"
                              ".getAttribute('aria-label')") != title, "Enter to move the tour on")
    shot_tour, _ = window_shot("first-start-tour.png")
    keys(d, "Escape")
    wait_for(10, lambda: not sync("return !!document.querySelector('[data-testid=welcome-tour]')"), "the tour to close")

    # A later start with a tip: Enter closes it and tips stay on.
    sync("localStorage.setItem('quarrin:onboarding:welcome:v1', '1'); localStorage.setItem('quarrin:tipsEnabled', '1'); "
         "localStorage.setItem('quarrin:notesSeen', "
         f"{json.dumps(daemon_request({'type': 'Status'})['data']['version'])}); window.quarrinStale = 1; setTimeout(() => location.reload(), 50); return 1")
    wait_for(20, lambda: sync("return !window.quarrinStale && !!document.querySelector('[data-testid=tip-dialog]')"),
             "the tip of the day")
    wait_for(10, lambda: (focus() or {}).get("dialog"), "the focus in the tip")
    if focus()["text"] != "Got it":
        fail(f"the tip opened with the focus on {focus()}, expected its Got it button")
    shot_tip, _ = window_shot("first-start-tip.png")
    keys(d, "Enter")
    wait_for(10, lambda: not sync("return !!document.querySelector('[data-testid=tip-dialog]')"), "Enter to close the tip")
    if sync("return localStorage.getItem('quarrin:tipsEnabled')") != "1":
        fail("Enter on the tip turned tips off")
    click(d, "nav [data-nav=settings]")
    refusal = "Quarrin can't add its login entry, so it won't start by itself when you log in. The system said: " + \
        os.path.join(T, "config", "autostart") + ": Not a directory"
    wait_for(10, lambda: text_of(sync, "[data-testid=settings-error]") == refusal,
             f"Settings to say why there is no login entry: {text_of(sync, '[data-testid=settings-error]')!r}")
    shot_settings, _ = window_shot("first-start-settings-login.png")
    d.call("DELETE", f"/session/{d.session}")
    print(f"ok: the first start's tour and a later tip start on their own buttons; Settings says why there is no "
          f"login entry ({shot_tour}, {shot_tip}, {shot_settings})")


def scenario_keyboard_run():
    """As a keyboard user in the real window: the welcome tour and the rule
    editor keep the focus inside and start on a control, a refused login
    entry is shown as refused with the reason, F2 renames the focused line
    which keeps the focus, and Run from the preview ends with its toast."""
    inbox, out = os.path.join(T, "home", "Inbox"), os.path.join(T, "home", "Sorted")
    os.makedirs(inbox)
    for name in ("a.pdf", "b.pdf"):
        with open(os.path.join(inbox, name), "w") as f:
            f.write("%PDF-1.4\n")
    # A rule without file events: it acts only when run by hand.
    write_settings([{"id": "r1", "name": "Sort PDFs", "enabled": True,
                     "watch": {"folders": [inbox], "recursive": False}, "triggers": [],
                     "condition": {"type": "All", "nodes": [{"type": "FileType", "any_of": ["pdf"], "negate": False}]},
                     "actions": [{"type": "Place", "folder": out}]}])
    # The login entries' folder cannot be made: writing an entry fails with the system's reason.
    with open(os.path.join(T, "config", "autostart"), "w") as f:
        f.write("not a folder\n")
    start_daemon()
    d, sync = window_session(4460, program_copy("app", with_daemon=True))
    focus = lambda: sync(FOCUS)  # noqa: E731
    wait_for(20, lambda: sync("return document.querySelectorAll('[data-rule-id]').length") == 1, "the rule")

    # The welcome tour, replayed: focus on its Next button, and there it stays.
    sync("window.dispatchEvent(new CustomEvent('quarrin:onboard')); return 1")
    wait_for(10, lambda: (focus() or {}).get("tour"), "the focus in the tour")
    if focus()["text"] != "Next":
        fail(f"the tour opened with the focus on {focus()}, expected its Next button")
    for i, k in enumerate(["Shift+Tab", "Shift+Tab", "Shift+Tab"] + ["Tab"] * 30 + ["Shift+Tab"] * 5):
        keys(d, k)
        if not focus()["tour"]:
            fail(f"{k} (press {i + 1}) took the focus out of the tour: {focus()}")
    # The login step: the engine's entry cannot be written, and the tour says so.
    keys(d, "ArrowRight", "ArrowRight")
    wait_for(10, lambda: text_of(sync, "[data-testid=tour-autostart-error]"), "the refused login entry's reason")
    reason = text_of(sync, "[data-testid=tour-autostart-error]")
    switch = sync("return document.querySelector('[data-testid=welcome-tour] button[aria-label=\"Run the engine at login\"]')"
                  ".getAttribute('aria-pressed')")
    if switch != "false" or "autostart" not in reason:
        fail(f"the tour shows the engine's login entry {switch!r} with {reason!r}")
    if os.path.isdir(os.path.join(T, "config", "autostart")):
        fail("a login entry was written although the tour says it failed")
    shot_tour, _ = window_shot("tour-autostart-refused.png")
    keys(d, "Escape")
    wait_for(10, lambda: not sync("return !!document.querySelector('[data-testid=welcome-tour]')"), "the tour to close")

    # The rule editor: focus on its name, Shift+Tab never reaches the page behind.
    el = d.s("POST", "/element", {"using": "xpath", "value": "//section[@data-view='rules']//button[normalize-space()='New rule']"})
    d.s("POST", f"/element/{list(el.values())[0]}/click", {})
    wait_for(10, lambda: (focus() or {}).get("editor"), "the focus in the rule editor")
    if focus()["tag"] != "INPUT":
        fail(f"the editor opened with the focus on {focus()}, expected its name field")
    sync("window.__keys = []; window.addEventListener('keydown', (e) => window.__keys.push([e.key, e.code, e.shiftKey, "
         "e.defaultPrevented, document.activeElement && document.activeElement.tagName]), true); return 1")
    for i in range(40):
        keys(d, "Shift+Tab")
        if not focus()["editor"]:
            fail(f"Shift+Tab (press {i + 1}) took the focus out of the rule editor: {focus()} {sync('return window.__keys')}")
    for i in range(10):
        keys(d, "Tab")
        if not focus()["editor"]:
            fail(f"Tab (press {i + 1}) took the focus out of the rule editor: {focus()}")
    keys(d, "Escape")
    wait_for(10, lambda: not sync("return !!document.querySelector('[data-rule-editor]')"), "the editor to close")

    # F2 on the focused line renames it; the line keeps the focus.
    sync("document.querySelector('[role=listitem][data-index=\"0\"]').focus(); return 1")
    keys(d, "F2")
    wait_for(10, lambda: (focus() or {}).get("tag") == "INPUT", "the name field after F2")
    keys(d, "Sort all PDFs", "Enter")
    wait_for(15, lambda: any(r.get("name") == "Sort all PDFs" for r in daemon_request({"type": "ListRules"})["data"]),
             "the new name in the daemon")
    wait_for(10, lambda: (focus() or {}).get("line") and focus().get("rule") == "r1", "the focus back on the line")

    # Run from the preview: the run's end reaches the page as its toast.
    sync("document.querySelector('[data-rule-id=r1] .row-actions button').click(); return 1")
    wait_for(15, lambda: sync("return !!document.querySelector('[data-preview-dialog]') && "
                              "!document.querySelector('[role=dialog] button.btn-primary').disabled"), "the preview")
    if not (focus() or {}).get("dialog"):
        fail(f"the preview opened with the focus outside it: {focus()}")
    click(d, "[role=dialog] button.btn-primary")
    want = "“Sort all PDFs” — organized 2 files"
    wait_for(20, lambda: want in toasts(sync), "the run's toast")
    if sorted(os.listdir(out)) != ["a.pdf", "b.pdf"]:
        fail(f"the run filed {os.listdir(out)}")
    shot_run, size = window_shot("preview-run-toast.png")
    d.call("DELETE", f"/session/{d.session}")
    print(f"ok: focus kept in the tour and the editor, the refused login entry told ({reason!r}), F2 and the "
          f"line's focus, the run's toast ({shot_tour}, {shot_run}, {size[0]}x{size[1]})")


def program_copy(name, with_daemon):
    """The desktop program copied into a folder of its own, with or without a
    quarrind beside it (it starts the one in its own folder)."""
    folder = os.path.join(T, name)
    os.makedirs(folder, exist_ok=True)
    shutil.copy2(QUARRIN, os.path.join(folder, "quarrin"))
    if with_daemon:
        shutil.copy2(QUARRIND, os.path.join(folder, "quarrind"))
    return os.path.join(folder, "quarrin")


def window_session(port, program):
    """A WebDriver session on PROGRAM's window at 1366x768, as a returning user."""
    _, d = start_webdriver(start, port, dict(os.environ, QUARRIN_TEST_AUTOMATION="1"))
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": program, "args": ["--automation"]}}}}
    d.session = d.call("POST", "/session", caps)["sessionId"]
    sync = lambda script: d.s("POST", "/execute/sync", {"script": script, "args": []})  # noqa: E731
    wait_for(20, lambda: sync("return document.readyState") == "complete", "the page to load")
    sync("localStorage.setItem('quarrin:onboarding:welcome:v1', '1'); localStorage.setItem('quarrin:tipsEnabled', '0');"
         "localStorage.setItem('quarrin:notesSeen', '99'); window.quarrinStale = 1; setTimeout(() => location.reload(), 50); return 1")
    # The old document answers until the reload replaces it: wait for the new one.
    wait_for(20, lambda: sync("return !window.quarrinStale && document.readyState === 'complete' && "
                              "!!document.querySelector('nav [data-nav=rules]')"), "the page to load again")
    d.s("POST", "/window/rect", {"width": 1366, "height": 768})
    return d, sync


def text_of(sync, selector):
    return sync(f"const e = document.querySelector({json.dumps(selector)}); return e ? e.innerText.trim() : null")


def click(d, selector):
    """A click of the real window on the element (WebDriver's own pointer)."""
    el = d.s("POST", "/element", {"using": "css selector", "value": selector})
    d.s("POST", f"/element/{list(el.values())[0]}/click", {})


def window_shot(name, window=None):
    """The window (or the X window WINDOW, a number) as the X server shows
    it, beside the test's screenshot."""
    folder = os.path.dirname(os.environ.get("QUARRIN_SCREENSHOT", os.path.join(T, "x.png")))
    os.makedirs(folder, exist_ok=True)
    shown = [(hex(window),)] if window is not None else shown_windows()
    if len(shown) != 1:
        fail(f"expected the one window on screen: {windows()}")
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, GdkX11
    win = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(shown[0][0], 16))
    pb = Gdk.pixbuf_get_from_window(win, 0, 0, win.get_width(), win.get_height())
    if pb is None:
        fail("no screenshot of the window")
    out = os.path.join(folder, name)
    pb.savev(out, "png", [], [])
    return out, (win.get_width(), win.get_height())


def toasts(sync):
    # The texts alone: a toast may also hold buttons (dismiss, copy).
    return sync("return [...document.querySelectorAll('[data-testid=toast-text]')].map((t) => t.innerText.trim())")


def scenario_engine_missing():
    """The engine is killed and its program is missing next to the desktop
    program: the chip, the banner and a rule switch (disabled, with the
    reason) say the same, in the user's words, and a restart says why it
    failed."""
    rule = {"id": "r1", "name": "PDFs to Documents", "enabled": True,
            "watch": {"folders": [os.path.join(T, "home", "Downloads")], "recursive": False}, "triggers": ["Created"],
            "condition": {"type": "All", "nodes": [{"type": "FileType", "any_of": ["pdf"], "negate": False}]},
            "actions": [{"type": "Place", "folder": os.path.join(T, "home", "Documents")}]}
    write_settings([rule])
    start_daemon()
    daemon = procs[-1]
    program = program_copy("alone", with_daemon=False)
    d, sync = window_session(4457, program)
    wait_for(30, lambda: text_of(sync, "[data-testid=pause-chip]") == "Running — pause", "the running chip")
    wait_for(10, lambda: "PDFs to Documents" in (text_of(sync, "main") or ""), "the rule")
    daemon.kill()
    wait_for(15, lambda: not daemon_up(), "the daemon to go")
    missing = os.path.join(os.path.dirname(program), "quarrind")
    want = f"Quarrin's engine program is missing — it should be at {missing}. Reinstall Quarrin to bring it back."
    wait_for(30, lambda: text_of(sync, "[data-testid=down-reason]") == want, "the reason in the banner")
    chip = text_of(sync, "[data-testid=engine-chip]")
    if chip != "Engine stopped" or text_of(sync, "[data-testid=pause-chip]") is not None:
        fail(f"with the engine gone the chip says {chip!r}")
    # The switch needs the engine: it waits, disabled, and says why in the user's words.
    switch = sync("const b = document.querySelector(\"button[aria-pressed][aria-label='Toggle rule']\");"
                  "return [b.disabled, b.title]")
    if switch != [True, "Needs the background engine, which isn't running right now."]:
        fail(f"with the engine gone the rule's switch is {switch}")
    shot, size = window_shot("engine-missing.png")
    # Views opened while it is gone cannot be read: Rules says so.
    click(d, "nav [data-nav=activity]")
    click(d, "nav [data-nav=rules]")
    wait_for(20, lambda: text_of(sync, "[data-testid=rules-unavailable]"), "Rules to say it can't be shown")
    window_shot("engine-missing-rules.png")
    click(d, "[data-testid=down-banner] button")
    restart = None

    def restart_told():
        nonlocal restart
        restart = [t for t in toasts(sync) if t.startswith("Couldn't start the engine.")]
        return restart
    wait_for(15, restart_told, "the failed restart's reason")
    if want not in restart[0]:
        fail(f"the failed restart does not say why: {restart[0]!r}")
    wait_for(10, lambda: text_of(sync, "[data-testid=down-banner] button") == "Restart engine", "the button back")
    # The program put back: the desktop program starts it, and what was said
    # about it being missing goes with the engine's first answer.
    shutil.copy2(QUARRIND, missing)
    wait_for(30, lambda: text_of(sync, "[data-testid=pause-chip]") == "Running — pause", "the running chip again")
    wait_for(10, lambda: not [t for t in toasts(sync) if t.startswith("Couldn't start the engine.")],
             "the failed restart's toast to go with the engine back")
    # The view that could not be read fills in with the engine back, well
    # before any periodic refresh would.
    wait_for(5, lambda: "PDFs to Documents" in (text_of(sync, "section[data-view=rules]") or ""),
             "Rules to fill in with the engine back")
    shot_back, _ = window_shot("engine-missing-back.png")
    d.call("DELETE", f"/session/{d.session}")
    print(f"ok: chip, banner and switch agree with the engine gone; the restart says the program is missing, "
          f"and that goes once it is back ({shot}, {shot_back}, {size[0]}x{size[1]})")


def scenario_engine_frozen():
    """The engine stops answering while the window is connected to it (kill
    -STOP, as an engine stuck on a stalled mount): the chip says so within
    seconds, what needs the engine waits, a click on pause made meanwhile
    fails with a message instead of applying much later unseen; once the
    engine answers again the window shows what it did."""
    rule = {"id": "r1", "name": "PDFs to Documents", "enabled": True,
            "watch": {"folders": [os.path.join(T, "home", "Downloads")], "recursive": False}, "triggers": ["Created"],
            "condition": {"type": "All", "nodes": [{"type": "FileType", "any_of": ["pdf"], "negate": False}]},
            "actions": [{"type": "Place", "folder": os.path.join(T, "home", "Documents")}]}
    write_settings([rule])
    daemon = start([QUARRIND], "daemon.log")
    wait_for(20, daemon_up, "the daemon")
    program = program_copy("alone", with_daemon=False)
    d, sync = window_session(4461, program)
    wait_for(30, lambda: text_of(sync, "[data-testid=pause-chip]") == "Running — pause", "the running chip")
    wait_for(10, lambda: "PDFs to Documents" in (text_of(sync, "main") or ""), "the rule")
    os.kill(daemon.pid, signal.SIGSTOP)
    try:
        # The click lands before the window can know: its request reaches the stopped engine.
        click(d, "[data-testid=pause-chip]")
        wait_for(20, lambda: text_of(sync, "[data-testid=engine-chip]") == "Not responding", "the chip to say so")
        told = "The background engine isn't responding, so this may not have been done."
        wait_for(20, lambda: [t for t in toasts(sync) if t.startswith(told)], "the click's failure told")
        needs = "Needs the background engine, which isn't responding right now."
        state = button_state(sync, "section[data-view=rules] header", "New rule")
        if state != [True, needs]:
            fail(f"New rule with the engine not responding: {state}")
        if text_of(sync, "[data-testid=down-banner]") is not None:
            fail("a connected engine that does not answer is called not running")
        # A view opened now says why it is empty instead of "Loading…" for minutes.
        click(d, "nav [data-nav=activity]")
        wait_for(20, lambda: text_of(sync, "[data-testid=view-unavailable]"), "Activity to say why it is empty")
        main = text_of(sync, "main")
        if "Loading…" in main or "isn't responding" not in main:
            fail(f"Activity with the engine not responding: {main!r}")
        shot, size = window_shot("engine-frozen.png")
    finally:
        os.kill(daemon.pid, signal.SIGCONT)
    # Back: the pause the stopped engine took in late shows, the views fill in, the toast goes.
    wait_for(30, lambda: text_of(sync, "[data-testid=pause-chip]") == "Paused — resume", "the chip to show the late pause")
    wait_for(20, lambda: text_of(sync, "[data-testid=view-unavailable]") is None, "Activity to fill in")
    wait_for(10, lambda: not [t for t in toasts(sync) if t.startswith(told)], "the failure's toast to go")
    click(d, "nav [data-nav=rules]")
    wait_for(10, lambda: button_state(sync, "section[data-view=rules] header", "New rule") == [False, None],
             "New rule offered again")
    shot_back, _ = window_shot("engine-frozen-back.png")
    d.call("DELETE", f"/session/{d.session}")
    print(f"ok: a stopped engine is shown as not responding, the click meanwhile fails with a message, and the "
          f"window shows what the engine did once it answers ({shot}, {shot_back}, {size[0]}x{size[1]})")


def engine_of(program_pid, engine):
    """The process id of the engine the desktop program started from ENGINE, or None."""
    for pid in descendants(program_pid):
        try:
            if os.readlink(f"/proc/{pid}/exe") == engine:
                return pid
        except OSError:
            pass
    return None


def scenario_engine_frozen_start():
    """The window starts its own engine, which stops answering (kill -STOP,
    as one stuck on a stalled mount in its first scan) the moment the chip
    first says it runs, and again later: each time the chip says "Not
    responding" within seconds and says on hover what that means, what needs
    the engine waits, and after some seconds the banner offers Restart
    engine, which ends the stopped engine (the window's own, by its process
    id) and brings a new one that runs."""
    rule = {"id": "r1", "name": "PDFs to Documents", "enabled": True,
            "watch": {"folders": [os.path.join(T, "home", "Downloads")], "recursive": False}, "triggers": ["Created"],
            "condition": {"type": "All", "nodes": [{"type": "FileType", "any_of": ["pdf"], "negate": False}]},
            "actions": [{"type": "Place", "folder": os.path.join(T, "home", "Documents")}]}
    write_settings([rule])
    program = program_copy("own", with_daemon=True)
    engine = os.path.join(os.path.dirname(program), "quarrind")
    _, d = start_webdriver(start, 4463, dict(os.environ, QUARRIN_TEST_AUTOMATION="1"))
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": program, "args": ["--automation"]}}}}
    d.session = d.call("POST", "/session", caps)["sessionId"]
    sync = lambda script: d.s("POST", "/execute/sync", {"script": script, "args": []})  # noqa: E731
    app = own_program_pid()
    if not app:
        fail("the desktop program is not running")
    chip = "[data-testid=pause-chip]"

    # The first moment the chip says the engine runs, it is stopped.
    first = {}

    def running_now():
        if text_of(sync, chip) != "Running — pause":
            return False
        first["pid"] = engine_of(app, engine)
        return bool(first["pid"])
    wait_for(60, running_now, "the chip to first say the engine runs", step=0.02)
    frozen = first["pid"]
    os.kill(frozen, signal.SIGSTOP)
    try:
        # What a first start shows over the window (the tour, the notes of
        # the version) is closed to reach the banner.
        overlays = "return !!document.querySelector('[data-testid=welcome-tour], [data-testid=release-notes], " \
                   "[data-testid=tip-dialog]')"
        for _ in range(3):
            if not sync(overlays):
                break
            keys(d, "Escape")
            time.sleep(0.3)
        shots = frozen_offer(d, sync, frozen, "engine-frozen-start")
    except BaseException:
        # Stopped it stays until Restart engine ends it; on a failure the window's end ends it.
        resume(frozen)
        raise
    back = wait_back(d, sync, app, engine, frozen)

    # Later, with the subscription long open, at 150 %: the same.
    for _ in range(5):
        keys(d, "Control+=")
    wait_for(10, lambda: sync("return document.documentElement.style.fontSize") == "24px", "the page at 150 %")
    daemon_request({"type": "Status"})
    os.kill(back, signal.SIGSTOP)
    try:
        shots += frozen_offer(d, sync, back, "engine-frozen-later-150")
    except BaseException:
        resume(back)
        raise
    again = wait_back(d, sync, app, engine, back)
    d.call("DELETE", f"/session/{d.session}")
    print(f"ok: an engine stopped the moment the chip first said it runs, and one stopped later, are shown not "
          f"responding, and Restart engine ended each ({frozen}, {back}) and brought a new one ({again}) "
          f"({', '.join(shots)})")


def scenario_engine_stuck_unbound():
    """An engine started before the window took the data folder and stopped
    before it binds its socket (kill -STOP the moment it names itself in the
    folder's lock, as one stalled on a disk while it opens its history): the
    window starts no engine beside it, which would only exit "already
    running", and says what holds the folder with the offer to restart;
    Restart engine ends it and a new engine of the window's runs."""
    folder = os.path.join(T, "data", "quarrin")
    os.makedirs(folder, exist_ok=True)
    lock = os.path.join(folder, "quarrind.lock")

    def names(pid):
        try:
            return open(lock).read().strip() == str(pid)
        except OSError:
            return False
    # Bound, even if it cannot answer once stopped: a ping would only time
    # out, and the window would find an engine that took its socket.
    sock = e2elib.socket_address()
    stuck = None
    for _ in range(10):
        for left in (lock, sock):
            if os.path.lexists(left):
                os.remove(left)
        stuck = start([QUARRIND], "daemon.log")
        deadline = time.monotonic() + 30 * e2elib.slack
        while not names(stuck.pid) and time.monotonic() < deadline:
            pass
        os.kill(stuck.pid, signal.SIGSTOP)
        if names(stuck.pid) and not os.path.lexists(sock) and not daemon_up():
            break
        # It got as far as its socket before the stop: again.
        stuck.kill()
        stuck.wait()
        stuck = None
    if stuck is None:
        fail("quarrind was never stopped before it bound its socket")
    program = program_copy("own", with_daemon=True)
    engine = os.path.join(os.path.dirname(program), "quarrind")
    d, sync = window_session(4465, program)
    app = own_program_pid()
    started = set()

    def offered():
        own = engine_of(app, engine)
        if own:
            started.add(own)
        said = text_of(sync, "[data-testid=starting-text]") or ""
        return f"started earlier (process {stuck.pid})" in said and \
            text_of(sync, "[data-testid=stuck-banner] button") == "Restart engine"
    wait_for(40, offered, "the banner to name the engine that holds the data folder, with the offer")
    # A few more of the window's cycles: it still starts nothing.
    deadline = time.monotonic() + 4
    while time.monotonic() < deadline:
        own = engine_of(app, engine)
        if own:
            started.add(own)
        time.sleep(0.1)
    if started:
        fail(f"the window started engines beside the stuck one: {sorted(started)}")
    if stuck.poll() is not None:
        fail("the stuck engine ended before the restart")
    note = text_of(sync, "[data-testid=stuck-restart-note]")
    if "“Restart engine” ends the stuck engine" not in (note or ""):
        fail(f"the banner does not say what the restart does: {note!r}")
    # Started and not finished starting: never called stopped.
    chip = text_of(sync, "[data-testid=engine-chip]")
    if chip != "Not responding":
        fail(f"with an engine stuck before it serves the chip says {chip!r}")
    d.s("POST", "/window/rect", {"width": 832, "height": 565})
    shot, size = window_shot("engine-stuck-unbound.png")
    for _ in range(5):
        keys(d, "Control+=")
    wait_for(10, lambda: sync("return document.documentElement.style.fontSize") == "24px", "the page at 150 %")
    shot_150, _ = window_shot("engine-stuck-unbound-150.png")
    click(d, "[data-testid=stuck-banner] button")
    wait_for(30, lambda: stuck.poll() is not None, "Restart engine to end the stuck engine")
    wait_for(60, lambda: engine_of(app, engine), "a new engine of the window's")
    wait_for(40, lambda: text_of(sync, "[data-testid=pause-chip]") == "Running — pause", "the chip to say it runs")
    wait_for(20, lambda: text_of(sync, "[data-testid=stuck-banner]") is None, "the banner to go")
    new = engine_of(app, engine)
    shot_back, _ = window_shot("engine-stuck-unbound-back-150.png")
    d.call("DELETE", f"/session/{d.session}")
    print(f"ok: an engine stuck before it serves is named with the offer, no engine is started beside it, and "
          f"Restart engine ended it ({stuck.pid}, status {stuck.returncode}) and the window's own runs ({new}) "
          f"({shot} {size[0]}x{size[1]}, {shot_150}, {shot_back})")


def resume(pid):
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass


def frozen_offer(d, sync, frozen, name):
    """With FROZEN stopped: Not responding with its hover text, what needs the
    engine disabled, then the banner's offer, pressed. Returns the screenshots."""
    wait_for(30, lambda: text_of(sync, "[data-testid=engine-chip]") == "Not responding", "the chip to say Not responding")
    hint = sync("return document.querySelector('[data-testid=engine-chip]').getAttribute('title')")
    if not hint or not hint.startswith("The engine is running but hasn't answered for several seconds"):
        fail(f"the Not responding chip's hover text: {hint!r}")
    needs = "Needs the background engine, which isn't responding right now."
    state = button_state(sync, "section[data-view=rules] header", "New rule")
    if state != [True, needs]:
        fail(f"New rule with the engine not responding: {state}")
    wait_for(40, lambda: text_of(sync, "[data-testid=stuck-banner] button") == "Restart engine", "the offer to restart")
    if text_of(sync, "[data-testid=down-banner]") is not None:
        fail("an engine that holds its connection is called not running")
    note = text_of(sync, "[data-testid=stuck-restart-note]")
    if note != "“Restart engine” ends the stuck engine and starts a new one in its place.":
        fail(f"the offer does not say what it does: {note!r}")
    shot, size = window_shot(f"{name}.png")
    click(d, "[data-testid=stuck-banner] button")
    return [f"{shot} {size[0]}x{size[1]}"]


def proc_states(pid):
    out = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
            out.append(f"{p} {stat[stat.index('(') + 1:stat.rindex(')')]} {stat[stat.rindex(')') + 2:].split()[0:2]}")
        except (OSError, ValueError):
            pass
    return out


def wait_back(d, sync, app, engine, frozen):
    """After Restart engine: FROZEN ended, a new engine of the window's runs and the chip says so. Returns its id."""
    def ended():
        try:
            with open(f"/proc/{frozen}/stat") as f:
                return f.read().split(") ")[-1].startswith("Z")
        except OSError:
            return True
    wait_for(30, ended, f"the stopped engine to be ended (the chip says {text_of(sync, '[data-testid=engine-chip]')!r}, "
                        f"the processes of the window: {proc_states(app)})")
    # The new engine first: the stopped one, woken to end, may answer once
    # on its way out, and the chip may say so before the new one is started.
    wait_for(60, lambda: (engine_of(app, engine) or frozen) != frozen,
             f"a new engine of the window's after the restart (the stopped one was {frozen}; "
             f"the processes of the window: {proc_states(app)})")
    wait_for(40, lambda: text_of(sync, "[data-testid=pause-chip]") == "Running — pause", "the chip to say it runs again")
    new = engine_of(app, engine)
    if not new or new == frozen:
        fail(f"no new engine after the restart: {new} (the stopped one was {frozen})")
    wait_for(20, lambda: text_of(sync, "[data-testid=stuck-banner]") is None, "the offer to go")
    wait_for(20, lambda: button_state(sync, "section[data-view=rules] header", "New rule") == [False, None],
             "New rule offered again")
    return new


def click_text(d, scope, text):
    """A click of the real window on the button in SCOPE whose text is TEXT."""
    xpath = f"{scope}//button[normalize-space(.)={json.dumps(text)}]"
    el = d.s("POST", "/element", {"using": "xpath", "value": xpath})
    # The pointer comes over the scope first, as a user's does: a rule row
    # shows its buttons, and lets them take clicks, only under the pointer.
    over = d.s("POST", "/element", {"using": "xpath", "value": scope})
    d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                           "actions": [{"type": "pointerMove", "origin": over, "x": 0, "y": 0}]}]})
    d.s("POST", f"/element/{list(el.values())[0]}/click", {})


def button_state(sync, scope, text):
    """(disabled, title) of the button in the CSS scope whose text is TEXT, or None."""
    return sync(f"const b = [...document.querySelectorAll({json.dumps(scope + ' button')})]"
                f".find((e) => e.innerText.trim() === {json.dumps(text)});"
                "return b ? [b.disabled, b.getAttribute('title')] : null")


def scenario_engine_state():
    """A rule without a folder to watch: the editor will not save one and
    names the field, the daemon takes one from another client as the model
    reads it, and one stored is marked in the list with the reason. Then the engine
    goes away: Activity, Dashboard and Settings say so instead of "Loading…"
    or a figure the engine never gave, what needs the engine is disabled with
    the reason, and the editor's note goes once the engine is back."""
    downloads = os.path.join(T, "home", "Downloads")
    os.makedirs(downloads, exist_ok=True)
    pdfs = {"type": "All", "nodes": [{"type": "FileType", "any_of": ["pdf"], "negate": False}]}
    place = [{"type": "Place", "folder": os.path.join(T, "home", "Documents")}]
    good = {"id": "r1", "name": "PDFs to Documents", "enabled": True,
            "watch": {"folders": [downloads], "recursive": False}, "triggers": ["Created"],
            "condition": pdfs, "actions": place}
    nowhere = {"id": "r0", "name": "Nowhere", "enabled": True, "watch": {"folders": [""], "recursive": False},
               "triggers": ["Created"], "condition": pdfs, "actions": place}
    write_settings([good, nowhere])
    start_daemon()
    # The daemon takes such a rule from any client, as the rule model reads it;
    # the editor and the list are what keep a user from one.
    sent = dict(nowhere, id="r2", name="Sent without a folder")
    reply = daemon_request({"type": "CreateRule", "rule": sent})
    if reply.get("type") != "Ok":
        fail(f"the daemon refused a rule without a folder: {reply}")
    if len(daemon_request({"type": "ListRules"})["data"]) != 3:
        fail("the rule without a folder was not stored")

    program = program_copy("alone", with_daemon=False)
    d, sync = window_session(4459, program)
    wait_for(30, lambda: text_of(sync, "[data-testid=pause-chip]") == "Running — pause", "the running chip")
    mark = "const m = document.querySelector('[data-rule-id=r0] [data-testid=never-runs]');" \
           "return m ? [m.dataset.reason, m.title] : null"
    wait_for(15, lambda: sync(mark), "the stored rule without a folder marked")
    reason, title = sync(mark)
    if reason != "noFolder" or title != "Never runs — it has no folder to watch. Edit the rule and add one under “Watch folders”.":
        fail(f"the rule without a folder is marked {reason!r}: {title!r}")
    if sync("return !!document.querySelector('[data-rule-id=r1] [data-testid=never-runs]')"):
        fail("the working rule is marked as never running")
    if not sync("return !!document.querySelector('[data-rule-id=r2] [data-testid=never-runs]')"):
        fail("the rule sent without a folder is not marked as never running")

    # A new rule: Save waits for a folder and the editor names the field.
    click_text(d, "//section[@data-view='rules']/header", "New rule")
    wait_for(10, lambda: text_of(sync, "[data-rule-editor] [data-blocking]"), "the editor's blocking problem")
    blocking = text_of(sync, "[data-rule-editor] [data-blocking]")
    if blocking != "Add a folder under “Watch folders” — this rule reacts to files there and never runs without one.":
        fail(f"the editor's blocking problem: {blocking!r}")
    if button_state(sync, "[data-rule-editor]", "Save rule")[0] is not True:
        fail("Save rule is offered for a rule without a folder")
    # The note leads to the field: the When tab, the folder field in view and focused.
    click(d, "[data-rule-editor] #tab-options")
    click(d, "[data-rule-editor] [data-blocking]")
    in_field = ("const f = document.activeElement; const r = f.getBoundingClientRect();"
                "return f.dataset.field === 'watch-folder' && r.top >= 0 && r.bottom <= innerHeight")
    wait_for(10, lambda: sync(in_field), "the blocking note to focus the folder field in view")
    shot_editor, size = window_shot("engine-state-no-folder.png")

    # The engine goes away with the editor open: Save waits, with the reason, and no banner the editor covers is named.
    daemon_request({"type": "Shutdown"})
    wait_for(15, lambda: not daemon_up(), "the daemon to go")
    # The note shows at once; after four seconds away the editor's own
    # restart offer takes its place (a loaded machine may see only that).
    said = "[data-engine-away], [data-engine-restart]"
    wait_for(15, lambda: text_of(sync, said), "the editor's note")
    away = text_of(sync, "[data-engine-away]")
    if away is not None and ("Restart engine" in away or "top of the window" in away):
        fail(f"the editor points at a button it covers: {away!r}")
    needs = "Needs the background engine, which isn't running right now."
    if button_state(sync, "[data-rule-editor]", "Save rule") != [True, needs]:
        fail(f"Save rule with the engine away: {button_state(sync, '[data-rule-editor]', 'Save rule')}")
    # The engine back with the editor still open: the note goes by itself.
    start_daemon()
    wait_for(30, lambda: text_of(sync, said) is None, "the editor's note to go with the engine back")
    shot_back, _ = window_shot("engine-state-editor-back.png")
    daemon_request({"type": "Shutdown"})
    wait_for(15, lambda: not daemon_up(), "the daemon to go again")
    wait_for(15, lambda: text_of(sync, said), "the editor's note again")
    click_text(d, "//*[@data-rule-editor]", "Cancel")
    wait_for(10, lambda: not sync("return !!document.querySelector('[data-rule-editor]')"), "the editor closed")
    for label in ("New rule", "From template"):
        state = button_state(sync, "section[data-view=rules] header", label)
        if not state or state[0] is not True or state[1] != needs:
            fail(f"{label} with the engine away: {state}")
    row = "[data-rule-id=r1]"
    for label in ("Edit", "Delete"):
        if button_state(sync, row, label) != [True, needs]:
            fail(f"{label} with the engine away: {button_state(sync, row, label)}")
    switch = sync(f"const b = document.querySelector('{row} button[aria-label=\"Toggle rule\"]');"
                  "return [b.disabled, b.title]")
    if switch != [True, needs]:
        fail(f"the rule's switch with the engine away: {switch}")

    # Views opened now say why they are empty, and Settings shows no limit the engine never gave.
    for view in ("activity", "dashboard"):
        click(d, f"nav [data-nav={view}]")
        wait_for(15, lambda: text_of(sync, "[data-testid=view-unavailable]"), f"{view} to say why it is empty")
        main = text_of(sync, "main")
        if "Loading…" in main or "The background engine isn't running" not in main:
            fail(f"{view} with the engine away: {main!r}")
    shot_dashboard, _ = window_shot("engine-state-dashboard.png")
    click(d, "nav [data-nav=settings]")
    wait_for(15, lambda: text_of(sync, "[data-testid=trash-loading]") == needs, "Settings to say the limits need the engine")
    fields = sync("return ['trash-age', 'trash-size'].map((t) => { const e = document.querySelector(`[data-testid=${t}]`);"
                  " return [e.value, e.disabled]; })")
    if fields != [["", True], ["", True]]:
        fail(f"Settings shows trash limits the engine never gave: {fields}")
    shot_settings, _ = window_shot("engine-state-settings.png")

    # Back: the views fill in and the editor's note is gone.
    click(d, "nav [data-nav=rules]")
    wait_for(10, lambda: text_of(sync, "[data-testid=rules-unavailable]"), "the rules' place to say they cannot be read")
    start_daemon()
    wait_for(30, lambda: text_of(sync, "[data-testid=pause-chip]") == "Running — pause", "the running chip again")
    wait_for(10, lambda: button_state(sync, row, "Edit") == [False, None], "Edit offered again")
    click_text(d, f"//*[@data-rule-id='r1']", "Edit")
    wait_for(10, lambda: sync("return !!document.querySelector('[data-rule-editor]')"), "the editor")
    if text_of(sync, "[data-engine-away]") is not None or button_state(sync, "[data-rule-editor]", "Save rule")[0]:
        fail("the editor still says the engine is away")
    d.call("DELETE", f"/session/{d.session}")
    print(f"ok: no rule without a folder is saved or left unmarked; with the engine away every view says so and "
          f"what needs it waits with the reason ({shot_editor}, {shot_back}, {shot_dashboard}, {shot_settings}, "
          f"{size[0]}x{size[1]})")


def scenario_broken_settings():
    """A settings file the daemon refuses at start: the window shows the
    daemon's own reason with the file and the line, and neither the empty
    list nor a "Loading…" that never ends."""
    os.makedirs(os.path.join(T, "data", "quarrin"), exist_ok=True)
    settings = os.path.join(T, "data", "quarrin", "settings.json")
    with open(settings, "w") as f:
        f.write('{\n  "schema_version": 10,\n  "rules": [\n    {"id": "r1", "name": "Kept",,}\n  ]\n}\n')
    program = program_copy("app", with_daemon=True)
    d, sync = window_session(4458, program)
    reason = None

    def told():
        nonlocal reason
        reason = text_of(sync, "[data-testid=down-reason]")
        return reason
    wait_for(30, told, "the daemon's reason in the banner")
    if not reason.startswith("The engine stopped at once and said: ") or f"{settings} is broken" not in reason \
            or not re.search(r"line 4", reason):
        fail(f"the banner does not give the daemon's reason with the file and the line: {reason!r}")
    wait_for(10, lambda: text_of(sync, "[data-testid=rules-unavailable]"), "the rules' place to say they cannot be read")
    main = text_of(sync, "main")
    if "No rules yet" in main or "Loading…" in main:
        fail(f"the rules view invites new rules or loads forever: {main!r}")
    if text_of(sync, "[data-testid=engine-chip]") != "Engine stopped":
        fail(f"chip: {text_of(sync, '[data-testid=engine-chip]')!r}")
    if open(settings).read().count('"Kept"') != 1:
        fail("the settings file was changed")
    # A page loaded after the reason was said (a reload, or a page slow to
    # start on a busy machine) still shows it: the reason is said only once.
    sync("window.quarrinStale = 1; setTimeout(() => location.reload(), 50); return 1")
    wait_for(20, lambda: sync("return !window.quarrinStale && document.readyState === 'complete'"), "the page to reload")
    wait_for(15, lambda: text_of(sync, "[data-testid=down-reason]") == reason, "the reason again after a reload")
    shot, size = window_shot("broken-settings.png")
    d.call("DELETE", f"/session/{d.session}")
    print(f"ok: the daemon's own reason with file and line, no empty list, no endless Loading… ({shot}, {size[0]}x{size[1]})")


def scenario_opener_fails():
    """xdg-open finds no handler ("no method available"): the About view's
    link says so in a toast, and showing a folder fails with the reason."""
    start_daemon()
    with open(os.path.join(T, "bin", "xdg-open"), "w") as f:
        f.write(f"#!/bin/sh\necho \"$@\" >> {T}/opened.txt\n"
                "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n")
    d, sync = window_session(4459, program_copy("app", with_daemon=True))
    click(d, "[data-nav=about]")
    wait_for(10, lambda: text_of(sync, "[data-testid=about-site]"), "the About view")
    click(d, "[data-testid=about-site]")
    want = "Couldn't open https://quarrin.app/ — no web browser or mail program answered. " \
        "Copy the address to open it yourself."
    wait_for(15, lambda: want in toasts(sync), "the failed link's toast")
    # It offers the address it tells the user to copy.
    offered = sync("const f = document.querySelector('[data-testid=toast-copy-text]'); return f ? f.value : null")
    if offered != "https://quarrin.app/":
        fail(f"the failed link's toast offers {offered!r} to copy")
    if "https://quarrin.app/" not in open(os.path.join(T, "opened.txt")).read():
        fail("the link was not handed to xdg-open")
    shot, _ = window_shot("link-failed.png")
    folder = os.path.join(T, "home")
    # A file that is there: one that is gone is refused before any opener.
    with open(os.path.join(folder, "a.pdf"), "w") as f:
        f.write("%PDF-1.4\n")
    shown = d.run(INVOKE, "reveal_path", {"path": os.path.join(folder, "a.pdf")})
    if "err" not in shown or "no program that shows folders is installed" not in shown["err"]:
        fail(f"a folder nothing could show was reported as shown: {shown}")
    d.call("DELETE", f"/session/{d.session}")
    print(f"ok: a link and a folder that nothing could open are reported ({shot})")


def wait_for_quietly(seconds, fn):
    end = time.monotonic() + seconds * e2elib.slack
    while time.monotonic() < end:
        if fn():
            return True
        time.sleep(0.1)
    return False


def scenario_confirm():
    """The page's confirmation (undo everything from today) as a dialog of the
    desktop on the real window, under a real window manager: titled with the
    product's name, and its answer reaching the page. The WebDriver session
    only clicks the button; it leaves the dialog alone, which xdotool
    answers as a user would."""
    for tool in ("openbox", "xdotool"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
            print(f"SKIP: {tool} is missing")
            sys.exit(77)
    start(["openbox", "--sm-disable"], "wm.log")
    inbox, out = os.path.join(T, "in"), os.path.join(T, "out")
    os.makedirs(inbox)
    os.makedirs(out)
    write_settings([{"id": "p1", "name": "File", "enabled": True,
                     "watch": {"folders": [inbox], "recursive": False}, "triggers": ["Created"],
                     "condition": {"type": "Always"}, "actions": [{"type": "Place", "folder": out}]}])
    start_daemon()
    with open(os.path.join(inbox, "report.txt"), "w") as f:
        f.write("x")
    wait_for(30, lambda: os.path.exists(os.path.join(out, "report.txt")), "the rule to file report.txt")

    port = 4457
    env = dict(os.environ, QUARRIN_TEST_AUTOMATION="1")
    _, d = start_webdriver(start, port, env)
    caps = {"capabilities": {"alwaysMatch": {"unhandledPromptBehavior": "ignore",
                                             "webkitgtk:browserOptions": {"binary": QUARRIN, "args": ["--automation"]}}}}
    d.session = d.call("POST", "/session", caps)["sessionId"]
    js = lambda script: d.s("POST", "/execute/sync", {"script": script, "args": []})
    wait_for(30, lambda: js("return !!document.querySelector('nav [data-nav=activity]')"), "the page")
    js("localStorage.setItem('quarrin:onboarding:welcome:v1', '1'); return 1")
    js("document.querySelector('nav [data-nav=activity]').click(); return 1")
    wait_for(30, lambda: js("return !!document.querySelector('[data-testid=undo-today]') && "
                            "document.body.innerText.includes('report.txt')"), "the filed report in Activity")
    main = wait_for(20, shown_windows, "the window")[0][0]

    def dialog():
        """The one shown window besides the main one, as (id, title)."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True,
                             text=True).stdout.split()
        found = []
        for w in out:
            if int(w) == int(main, 16):
                continue
            title = subprocess.run(["xdotool", "getwindowname", w], capture_output=True, text=True).stdout.strip()
            if title and "openbox" not in title.lower():
                found.append((w, title))
        return found[0] if len(found) == 1 else None

    # Enter takes the default, which for a question that cannot be taken back is Cancel.
    # The buttons carry the page's labels ("Undo", "Cancel"), each with its
    # first letter as the Alt key's mnemonic.
    for answer, key in (("Cancel", "Return"), ("Cancel", "Escape"), ("OK", "alt+u")):
        # After this script has returned, so that no command of the session
        # is waiting when the dialog opens.
        js("setTimeout(() => document.querySelector('[data-testid=undo-today]').click(), 300); return 1")
        win, title = wait_for(20, dialog, "the confirmation dialog")
        if title != "Quarrin":
            fail(f"the confirmation is titled {title!r}, expected 'Quarrin'")
        kind = xprop(win, "_NET_WM_WINDOW_TYPE")
        transient = xprop(win, "WM_TRANSIENT_FOR")
        if "_NET_WM_WINDOW_TYPE_DIALOG" not in kind or "window id" not in transient:
            fail(f"the confirmation is not a dialog of the window: {kind.strip()} / {transient.strip()}")
        subprocess.run(["xdotool", "windowactivate", "--sync", win], capture_output=True, timeout=10 * e2elib.slack)
        time.sleep(0.3)
        if key == "Return":
            shot, size = window_shot("confirm-dialog.png", int(win))
            print(f"the confirmation: {shot} {size[0]}x{size[1]}")
        subprocess.run(["xdotool", "key", key], check=True, timeout=10 * e2elib.slack)
        wait_for(10, lambda: dialog() is None, f"the dialog to close after {answer}")
        if answer == "Cancel":
            time.sleep(1)
            if not os.path.exists(os.path.join(out, "report.txt")) or os.path.exists(os.path.join(inbox, "report.txt")):
                fail("Cancel in the confirmation undid today's moves")
        else:
            wait_for(20, lambda: os.path.exists(os.path.join(inbox, "report.txt")), "today's move to be undone")
        print(f"ok: confirmation titled {title!r}, {key} answered {answer}")
    print("ok: the page's confirmation is the desktop's dialog titled 'Quarrin'; Enter and Cancel kept, OK undid")


def children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            out += [int(c) for c in open(f"/proc/{pid}/task/{task}/children").read().split()]
    except OSError:
        pass
    return out


def descendants(pid):
    out = [pid]
    for child in children(pid):
        out += descendants(child)
    return out


def page_phase(d):
    return d.s("POST", "/execute/sync", {"script": "const c = document.querySelector('[data-testid=update-control]');"
                                                   "return c ? c.dataset.phase : null", "args": []})


def shoot(name):
    """The window as the X server shows it, into QUARRIN_UPDATE_SHOTS."""
    folder = os.environ.get("QUARRIN_UPDATE_SHOTS")
    shown = shown_windows()
    if not folder or len(shown) != 1:
        return
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, GdkX11
    win = GdkX11.X11Window.foreign_new_for_display(Gdk.Display.get_default(), int(shown[0][0], 16))
    pb = Gdk.pixbuf_get_from_window(win, 0, 0, win.get_width(), win.get_height())
    if pb is not None:
        pb.savev(os.path.join(folder, f"update-{name}.png"), "png", [], [])


UPDATE_PORT = 4466


def sign_package(key, package, **claims):
    """The package's minisign signature, base64 encoded as a manifest carries
    it, with CLAIMS (version, target, arch, file) as its trusted comment."""
    comment = "\t".join([f"timestamp:{int(time.time())}"] + [f"{k}:{v}" for k, v in claims.items()])
    sig = os.path.join(T, "package.minisig")
    r = subprocess.run(["minisign", "-S", "-s", key, "-m", package, "-x", sig, "-t", comment],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        fail(f"minisign: {r.stderr}")
    import base64
    return base64.b64encode(open(sig, "rb").read()).decode()


def write_manifest(www, version, file, signature):
    """The manifest of this computer's platform: VERSION at WWW/FILE."""
    arch = os.uname().machine
    manifest = {"version": version, "notes": "[[en]]\nFaster rules\n[[de]]\nSchnellere Regeln",
                "pub_date": "2026-12-14T00:00:00Z",
                "platforms": {f"linux-{arch}": {"url": f"https://127.0.0.1:{UPDATE_PORT}/{file}",
                                                "signature": signature}}}
    with open(os.path.join(www, "updates", f"linux-{arch}.json"), "w") as f:
        json.dump(manifest, f)


def serve_updates(www):
    """WWW over HTTPS on loopback with a certificate made here, which only the
    test build of the program trusts (QUARRIN_TEST_UPDATER_CA); its path."""
    cert, certkey = os.path.join(T, "cert.pem"), os.path.join(T, "key.pem")
    r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", certkey, "-out", cert],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail(f"openssl: {r.stderr}")
    serve = ("import functools, http.server, ssl, sys\n"
             "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
             "s = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[2])), h)\n"
             "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[3], sys.argv[4])\n"
             "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
             "s.serve_forever()\n")
    start(["/usr/bin/python3", "-c", serve, www, str(UPDATE_PORT), cert, certkey], "www.log")
    import ssl
    tls = ssl.create_default_context(cafile=cert)

    def served():
        try:
            urllib.request.urlopen(f"https://127.0.0.1:{UPDATE_PORT}/updates/linux-{os.uname().machine}.json",
                                   timeout=1, context=tls)
            return True
        except OSError:
            return False

    wait_for(20, served, "the update server")
    return cert


def start_from_appimage(appimage, cert):
    """A WebDriver session with the program started from its AppImage file, as
    a user would, told the test's manifest and certificate authority; the
    driver, the session, the program's process id and a script runner."""
    driver_port = 4456
    env = dict(os.environ, QUARRIN_TEST_AUTOMATION="1", QUARRIN_TEST_UPDATER_CA=cert,
               QUARRIN_TEST_UPDATER_ENDPOINT=f"https://127.0.0.1:{UPDATE_PORT}/updates/{{{{target}}}}-{{{{arch}}}}.json")
    driver, d = start_webdriver(start, driver_port, env)
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": appimage, "args": ["--automation"]}}}}
    d.session = d.call("POST", "/session", caps)["sessionId"]
    app = wait_for(20, lambda: (children(driver.pid) or [None])[0], "the program")
    js = lambda script: d.s("POST", "/execute/sync", {"script": script, "args": []})
    wait_for(30, lambda: js("return !!document.querySelector('nav [data-nav=about]')"), "the page")
    js("localStorage.setItem('quarrin:onboarding:welcome:v1', '1'); return 1")
    js("document.querySelector('nav [data-nav=about]').click(); return 1")
    return d, app, js


def apply_update(d, js, appimage, new_program, version):
    """Offered, downloaded with progress, installed: the backup, the daemon
    stopped, the file replaced in place with its permissions."""
    wait_for(30, lambda: page_phase(d) == "available", "the update to be offered")
    time.sleep(0.5)
    shoot("available")
    js("document.querySelector('[data-testid=update-control] button').click(); return 1")
    wait_for(60, lambda: page_phase(d) == "ready", "the download")
    time.sleep(0.5)
    shoot("ready")
    if open(appimage, "rb").read() == new_program:
        fail("the file was replaced before the update was applied")
    js("document.querySelector('[data-testid=update-control] button').click(); return 1")
    backups = os.path.join(T, "data", "quarrin", "backups")
    wait_for(30, lambda: os.path.isdir(backups) and any(n.startswith(f"pre-update-{version}-") for n in os.listdir(backups)),
             "the backup")


def check_replaced(appimage, new_program):
    if open(appimage, "rb").read() != new_program:
        fail("the AppImage file was not replaced")
    if os.stat(appimage).st_mode & 0o777 != 0o755:
        fail(f"the new file lost its permissions: {oct(os.stat(appimage).st_mode)}")
    folder = os.path.dirname(appimage)
    if [n for n in os.listdir(folder) if n != os.path.basename(appimage)]:
        fail(f"left beside the program: {os.listdir(folder)}")


def end_program(app):
    for pid in children(app) + [app]:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass


def private_group():
    """This user's primary group when it holds the user alone (named as the
    user, no other member, no other account's primary group), as Debian makes
    one for each user; its write is the user's own. None otherwise."""
    try:
        me = pwd.getpwuid(os.getuid())
        group = grp.getgrgid(me.pw_gid)
    except KeyError:
        return None
    if group.gr_name != me.pw_name or any(m != me.pw_name for m in group.gr_mem):
        return None
    if any(u.pw_gid == me.pw_gid and u.pw_uid != me.pw_uid for u in pwd.getpwall()):
        return None
    return me.pw_gid


def has_access_list(path):
    try:
        os.getxattr(path, "system.posix_acl_access", follow_symlinks=False)
        return True
    except OSError as e:
        return e.errno not in (errno.ENODATA, errno.ENOTSUP)


def safe_apps_folder():
    """A fresh folder for the AppImage that only this user or root can change,
    as self-update asks of the program's place: below QUARRIN_SAFE_DIR (the
    build tree). The test's own folder under /tmp is not one."""
    base = os.environ.get("QUARRIN_SAFE_DIR", "")
    if not base or not os.path.isabs(base):
        fail("QUARRIN_SAFE_DIR names no folder")
    os.makedirs(base, exist_ok=True)
    folder = os.path.realpath(tempfile.mkdtemp(prefix="apps.", dir=base))
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    # In the test's user namespace root's folders show as the overflow user's.
    overflow = int(open("/proc/sys/kernel/overflowuid").read())
    own_group = private_group()
    path = folder
    while True:
        st = os.lstat(path)
        group_writes = st.st_mode & 0o020 and (st.st_gid != own_group or has_access_list(path))
        if st.st_mode & 0o002 or group_writes or st.st_uid not in (0, os.getuid(), overflow):
            print(f"SKIP: {path} can be changed by other users, so the program there would not update itself")
            sys.exit(77)
        if path == "/":
            return folder
        path = os.path.dirname(path)


def scenario_update():
    """Self-update through the real program: check, download, backup, stop,
    replace the AppImage file, relaunch, daemon started again."""
    key = os.environ.get("QUARRIN_UPDATE_KEY")
    if not key or not os.path.exists(key):
        fail("QUARRIN_UPDATE_KEY names no test key")
    runtime = os.environ.get("QUARRIN_TEST_APPIMAGE_RUNTIME")
    if not runtime or not os.path.exists(runtime):
        fail("QUARRIN_TEST_APPIMAGE_RUNTIME names no runtime")
    apps = safe_apps_folder()
    www = os.path.join(T, "www")
    os.makedirs(os.path.join(www, "updates"))
    os.environ["TMPDIR"] = T
    relaunched = os.path.join(T, "relaunched.txt")

    def make_appimage(path, apprun):
        """The program and quarrind in an AppDir, squashed behind the test runtime."""
        appdir = path + ".AppDir"
        os.makedirs(os.path.join(appdir, "usr", "bin"))
        shutil.copy(QUARRIN, os.path.join(appdir, "usr", "bin", "quarrin"))
        shutil.copy(QUARRIND, os.path.join(appdir, "usr", "bin", "quarrind"))
        with open(os.path.join(appdir, "app.quarrin.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Quarrin\nExec=quarrin\n")
        with open(os.path.join(appdir, "AppRun"), "w") as f:
            f.write(apprun)
        os.chmod(os.path.join(appdir, "AppRun"), 0o755)
        image = path + ".squashfs"
        r = subprocess.run(["mksquashfs", appdir, image, "-quiet", "-no-progress", "-noappend", "-comp", "gzip"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            fail(f"mksquashfs: {r.stderr}")
        with open(path, "wb") as out:
            head = bytearray(open(runtime, "rb").read())
            head[8:11] = b"AI\x02"  # the mark of a type-2 AppImage
            out.write(head)
            out.write(open(image, "rb").read())
        os.chmod(path, 0o755)
        shutil.rmtree(appdir)
        os.unlink(image)

    appimage = os.path.join(apps, "Quarrin.AppImage")
    make_appimage(appimage, '#!/bin/sh\nexec "$APPDIR/usr/bin/quarrin" "$@"\n')
    package = os.path.join(www, "Quarrin-0.9.0.AppImage")
    make_appimage(package, f'#!/bin/sh\necho relaunched >> {relaunched}\nexec "$APPDIR/usr/bin/quarrin" "$@"\n')
    new_program = open(package, "rb").read()
    arch = os.uname().machine
    write_manifest(www, "0.9.0", "Quarrin-0.9.0.AppImage",
                   sign_package(key, package, version="0.9.0", target="linux", arch=arch,
                                file="Quarrin-0.9.0.AppImage"))
    cert = serve_updates(www)
    daemon = start([QUARRIND], "daemon.log")
    wait_for(20, daemon_up, "the daemon")

    d, app, js = start_from_appimage(appimage, cert)
    # The silent check at start found the update.
    apply_update(d, js, appimage, new_program, "0.9.0")
    wait_for(30, lambda: daemon.poll() is not None, "the daemon to stop")
    wait_for(30, lambda: os.path.exists(relaunched), "the relaunch from the new file")
    check_replaced(appimage, new_program)
    # The relaunched program (same process) starts the daemon again and shows its window.
    wait_for(30, daemon_up, "the daemon to be started again")
    wait_for(30, shown_windows, "the relaunched window")
    if not os.path.exists(f"/proc/{app}"):
        fail("the relaunched program is gone")
    # What the program before the restart started is waited for by the new one.
    if not wait_for_quietly(30, lambda: not zombies(app)):
        fail(f"ended children of the program before the restart are left unreaped: {zombies(app)}")
    print("ok: offered, downloaded, backed up, daemon stopped, file replaced, relaunched, daemon started again")
    end_program(app)


def daemon_version():
    try:
        answer = daemon_request({"type": "Status"})
    except OSError:
        return None
    return answer.get("data", {}).get("version") if answer.get("type") == "Status" else None


def scenario_packaged_update():
    """Self-update between two AppImages that make-packages made: QUARRIN is
    the installed one, QUARRIND the later one the server offers (their
    versions in QUARRIN_UPDATE_VERSIONS). Refusals first, then the update."""
    key = os.environ.get("QUARRIN_UPDATE_KEY")
    if not key or not os.path.exists(key):
        fail("QUARRIN_UPDATE_KEY names no test key")
    old_version, new_version = os.environ["QUARRIN_UPDATE_VERSIONS"].split()
    arch = os.uname().machine
    foreign = "aarch64" if arch != "aarch64" else "x86_64"
    apps = safe_apps_folder()
    www = os.path.join(T, "www")
    os.makedirs(os.path.join(www, "updates"))
    os.environ["TMPDIR"] = T
    appimage = os.path.join(apps, "Quarrin.AppImage")
    shutil.copy(QUARRIN, appimage)
    os.chmod(appimage, 0o755)
    old_file, new_file = os.path.basename(QUARRIN), os.path.basename(QUARRIND)
    shutil.copy(QUARRIN, os.path.join(www, old_file))
    shutil.copy(QUARRIND, os.path.join(www, new_file))
    installed = open(appimage, "rb").read()
    new_program = open(QUARRIND, "rb").read()
    genuine = sign_package(key, QUARRIND, version=new_version, target="linux", arch=arch, file=new_file)
    # Offered at first: the later package, signed for another processor.
    write_manifest(www, new_version, new_file,
                   sign_package(key, QUARRIND, version=new_version, target="linux", arch=foreign, file=new_file))
    cert = serve_updates(www)

    d, app, js = start_from_appimage(appimage, cert)
    # The program started its own quarrind, from the mounted image.
    wait_for(30, lambda: daemon_version() == old_version, f"the packaged daemon to answer with {old_version}")
    refusals = [
        ("another processor", f"the package is for linux-{foreign}"),
        # The installed release, genuinely signed, offered as the later one.
        ("an older package", f"the package is signed as version {old_version}, not the offered {new_version}"),
        # Some other file signed with our key, for this version and computer.
        ("another signed file", f"the signature is for the file release-notes.txt, not {new_file}"),
    ]
    for what, expected in refusals:
        if what == "an older package":
            write_manifest(www, new_version, old_file,
                           sign_package(key, QUARRIN, version=old_version, target="linux", arch=arch, file=old_file))
        elif what == "another signed file":
            other = os.path.join(T, "release-notes.txt")
            with open(other, "w") as f:
                f.write("Faster rules\n")
            write_manifest(www, new_version, new_file, sign_package(key, other, version=new_version, target="linux",
                                                                    arch=arch, file="release-notes.txt"))
        got = d.run(INVOKE, "plugin:updater|check", {})
        if "err" not in got or "update refused" not in str(got["err"]) or expected not in str(got["err"]):
            fail(f"{what}: the check answered {got}, expected a refusal naming {expected!r}")
        if open(appimage, "rb").read() != installed or os.listdir(apps) != ["Quarrin.AppImage"]:
            fail(f"{what}: the installed file changed or something was left beside it: {os.listdir(apps)}")
        print(f"ok: {what} refused: {got['err']}")
    if page_phase(d) == "available":
        fail("a refused package was offered on the page")

    # The genuine offer, found by the page's own check.
    write_manifest(www, new_version, new_file, genuine)
    js("document.querySelector('[data-testid=update-control] button').click(); return 1")
    apply_update(d, js, appimage, new_program, new_version)
    # Stopped, replaced and started again from the new file: the program that
    # runs now is the later package's, and so is the daemon it started.
    wait_for(60, lambda: daemon_version() == new_version, f"the daemon of version {new_version}")
    check_replaced(appimage, new_program)
    wait_for(30, shown_windows, "the relaunched window")
    if not os.path.exists(f"/proc/{app}"):
        fail("the relaunched program is gone")
    offset = subprocess.run([appimage, "--appimage-offset"], capture_output=True, text=True).stdout.strip()
    unpacked = os.path.join(T, "unpacked")
    r = subprocess.run(["unsquashfs", "-o", offset, "-d", unpacked, appimage, "usr/bin/quarrin"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail(f"unsquashfs: {r.stderr}")
    packaged = open(os.path.join(unpacked, "usr", "bin", "quarrin"), "rb").read()

    def running_new_program():
        for pid in descendants(app):
            try:
                if open(f"/proc/{pid}/exe", "rb").read() == packaged:
                    return pid
            except OSError:
                pass
        return None

    wait_for(30, running_new_program, "the later package's program to run in the relaunched process")
    # The window ends, quarrind (which outlives it) is asked to, and then
    # neither the first image's mount nor the second's is left.
    end_program(app)
    wait_for(20, lambda: not any(os.path.exists(f"/proc/{p}") for p in descendants(app)), "the program to end")
    daemon_request({"type": "Shutdown"})
    wait_for(30, lambda: T not in open("/proc/self/mountinfo").read(), "the images to be unmounted")
    print(f"ok: {old_version} -> {new_version} from the packaged AppImages: offered, downloaded, backed up, "
          "replaced, relaunched, the new daemon answering, nothing left mounted")


def zombies(pid):
    """The children of PID that ended and that it has not waited for."""
    out = []
    for child in children(pid):
        try:
            with open(f"/proc/{child}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if stat[stat.rindex(")") + 2:].startswith("Z"):
            out.append(f"{child} {stat[stat.index('(') + 1:stat.rindex(')')]}")
    return out


class PackageUpdate:
    """A package update while the window runs, started hidden as at login:
    QUARRIN and QUARRIND copied to T/usr/bin, then both files renamed over by
    the next version's, as dpkg does (QUARRIN_NEXT_PROGRAMS the next ones,
    QUARRIN_UPDATE_VERSIONS both versions)."""

    def __init__(self):
        self.old_version, self.new_version = os.environ["QUARRIN_UPDATE_VERSIONS"].split()
        self.next_quarrin, self.next_quarrind = os.environ["QUARRIN_NEXT_PROGRAMS"].split()
        folder = os.path.join(T, "usr", "bin")
        os.makedirs(folder)
        self.program, self.engine = os.path.join(folder, "quarrin"), os.path.join(folder, "quarrind")
        shutil.copy(QUARRIN, self.program)
        shutil.copy(QUARRIND, self.engine)
        self.app = start([self.program, "--hidden"], "quarrin.log")
        wait_for(30, lambda: daemon_version() == self.old_version, f"the engine of version {self.old_version}")
        self.old_engine = wait_for(10, lambda: engine_of(self.app.pid, self.engine), "the window's own engine")
        if shown_windows():
            fail(f"started hidden, yet shown: {shown_windows()}")

    def install(self):
        for new, path in ((self.next_quarrin, self.program), (self.next_quarrind, self.engine)):
            shutil.copy(new, path + ".dpkg-new")
            os.rename(path + ".dpkg-new", path)
        self.installed = {p: (os.stat(p).st_dev, os.stat(p).st_ino) for p in (self.program, self.engine)}

    def runs(self, pid, path):
        try:
            st = os.stat(f"/proc/{pid}/exe")
        except OSError:
            return False
        return (st.st_dev, st.st_ino) == self.installed[path]

    def serving_engine(self):
        """The engine that holds the data folder now, when it runs the new
        program: the window's own, or the one the old window started in
        place of its replaced engine before the launch ended it (an engine
        outlives its window; on a loaded machine the old window may get to
        its engine first)."""
        try:
            with open(os.path.join(T, "data", "quarrin", "quarrind.lock")) as f:
                pid = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None
        return pid if self.runs(pid, self.engine) else None

    def await_new(self, window):
        """Within a bound, WINDOW runs the new program, shown, with the new
        program's engine serving it, and the old engine is gone."""
        def both_new():
            return (self.runs(window, self.program) and self.serving_engine()
                    and daemon_version() == self.new_version)

        wait_for(60, both_new, f"the window and its engine to run version {self.new_version}'s programs")
        wait_for(30, shown_windows, "the window to be shown")
        # Ended, or a zombie left to this test's first process (which reaps
        # no orphans, as a session's init would): never one of the window's.
        def old_engine_ended():
            try:
                with open(f"/proc/{self.old_engine}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                return True
            return fields[0] == "Z" and int(fields[1]) != window
        if not wait_for_quietly(10, old_engine_ended):
            fail(f"the old engine {self.old_engine} is still there: {open(f'/proc/{self.old_engine}/stat').read()!r}")


def scenario_replaced_on_disk():
    """A second launch, as from the menu, after a package update: the window
    (which would restart itself as the new program when a launch hands over
    to it) is ended by the launch, which runs in its place, shown, with the
    new engine."""
    update = PackageUpdate()
    update.install()
    second = start([update.program], "quarrin.log")
    update.await_new(second.pid)
    if update.app.poll() is None:
        fail(f"the old window {update.app.pid} still runs beside the new one")
    print(f"ok: {update.old_version} -> {update.new_version} on disk under a running window: a second launch "
          "runs in its place as the new program, shown, with the new engine")


def scenario_replaced_old_window():
    """The same update under a window that does not restart itself when a
    launch hands over to it, as those of the releases before that check
    (QUARRIN is such a build): the second launch ends it and starts in its
    place, shown, and its engine of the old version is replaced."""
    update = PackageUpdate()
    update.install()
    second = start([update.program], "quarrin.log")
    update.await_new(second.pid)
    if update.app.poll() is None:
        fail(f"the old window {update.app.pid} still runs beside the new one")
    told = open(os.path.join(T, "quarrin.log"), errors="replace").read()
    if f"the running window (process {update.app.pid}) runs {update.program} as it was before an update" not in told:
        fail(f"the new launch did not say why it ended the old window: {told[-2000:]!r}")
    print(f"ok: {update.old_version} -> {update.new_version} on disk under a window that does not restart itself: "
          "a second launch ended it and runs in its place, shown, with the new engine")


def scenario_undo_blocked():
    """A run whose filed file the user deleted since, in the real window:
    Activity says on its row why it cannot be undone and offers no Undo
    there, the intact run keeps its Undo, and the Dashboard counts only the
    run that would go back whole."""
    downloads = os.path.join(T, "home", "Downloads")
    documents = os.path.join(T, "home", "Documents")
    os.makedirs(downloads, exist_ok=True)
    pdfs = {"type": "All", "nodes": [{"type": "FileType", "any_of": ["pdf"], "negate": False}]}
    write_settings([{"id": "r1", "name": "PDFs to Documents", "enabled": True,
                     "watch": {"folders": [downloads], "recursive": False}, "triggers": ["Created"],
                     "condition": pdfs, "actions": [{"type": "Place", "folder": documents}]}])
    start_daemon()
    for name in ("kept.pdf", "deleted.pdf"):
        with open(os.path.join(downloads, name), "w") as f:
            f.write(f"%PDF-1.4 {name}\n")
    wait_for(30, lambda: all(os.path.exists(os.path.join(documents, n)) for n in ("kept.pdf", "deleted.pdf")),
             "both files filed")
    os.unlink(os.path.join(documents, "deleted.pdf"))

    d, sync = window_session(4479, program_copy("alone", with_daemon=False))
    click(d, "nav [data-nav=activity]")
    row = ("const r = [...document.querySelectorAll('[data-testid=activity-row]')]"
           ".find((e) => e.innerText.includes(%s)); if (!r) return null;"
           "return [r.innerText, [...r.querySelectorAll('button')].map((b) => b.innerText.trim())]")
    wait_for(15, lambda: (sync(row % json.dumps("deleted.pdf")) or [""])[0].count("Can’t be undone"),
             "the deleted file's row to say it cannot be undone")
    text, buttons = sync(row % json.dumps("deleted.pdf"))
    if "Undo" in buttons or "Put the file back where the rule left it" not in text:
        fail(f"the deleted file's row: {text!r}, buttons {buttons}")
    if "Undo" not in sync(row % json.dumps("kept.pdf"))[1]:
        fail(f"the intact run lost its Undo: {sync(row % json.dumps('kept.pdf'))}")
    window_shot("undo-blocked-activity.png")
    click(d, "nav [data-nav=dashboard]")
    wait_for(15, lambda: text_of(sync, "[data-testid=undo-today-count]") == "1",
             "the Dashboard to count the one run that would go back whole")
    window_shot("undo-blocked-dashboard.png")


def scenario_preview_hold():
    """Run now never leaves a rule other than the user set it, in the real
    window at 832x565: a rule that is on, opened in the editor, Run now: the
    rule stays on in the engine while its preview is open, and a PDF saved
    meanwhile waits; Cancel and it is filed within seconds. Run now again, a
    PDF saved, the window ended with SIGTERM with the preview open: the rule
    is on, the PDF is filed, and after a new start of the window a new PDF is
    filed too. Run from the preview runs the rule and leaves it on."""
    downloads = os.path.join(T, "home", "Downloads")
    documents = os.path.join(T, "home", "Documents")
    os.makedirs(downloads, exist_ok=True)
    settings = os.path.join(T, "data", "quarrin", "settings.json")
    pdfs = {"type": "All", "nodes": [{"type": "FileType", "any_of": ["pdf"], "negate": False}]}
    write_settings([{"id": "r1", "name": "PDFs to Documents", "enabled": True,
                     "watch": {"folders": [downloads], "recursive": False}, "triggers": ["Created"],
                     "condition": pdfs, "actions": [{"type": "Place", "folder": documents}]}])

    def save_pdf(name):
        with open(os.path.join(downloads, name), "w") as f:
            f.write(f"%PDF-1.4 {name}\n")

    # There before the engine: no live event takes it, a run by hand does.
    save_pdf("old.pdf")
    # The engine's holds are said in its log at debug level: shown if this fails.
    os.environ["SPDLOG_LEVEL"] = "debug"
    start_daemon()

    def filed(name):
        return os.path.exists(os.path.join(documents, name))

    def rule_on(label):
        listed = daemon_request({"type": "ListRules"})["data"][0]["enabled"]
        saved = json.load(open(settings))["rules"][0]["enabled"]
        if not (listed and saved):
            fail(f"{label}: the rule the user had on is off (list {listed}, settings file {saved})")

    def waits(name, label):
        end = time.monotonic() + 2.5
        while time.monotonic() < end:
            if filed(name):
                fail(f"{label}: {name} was filed while the preview was open")
            time.sleep(0.1)

    def gone(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True

    def press_button(d, scope, text):
        xpath = f"{scope}//button[normalize-space(.)={json.dumps(text)}]"
        el = d.s("POST", "/element", {"using": "xpath", "value": xpath})
        d.s("POST", f"/element/{list(el.values())[0]}/click", {})

    def open_preview(sync, d):
        sync("[...document.querySelectorAll('[data-rule-id=r1] button')].find((b) => b.innerText.trim() === 'Edit')"
             ".click(); return 1")
        wait_for(15, lambda: sync("return !!document.querySelector('[data-rule-editor]')"), "the editor")
        press_button(d, "//*[@data-rule-editor]", "Run now")
        wait_for(15, lambda: sync("return !!document.querySelector('[data-preview-dialog]') && "
                                  "!!document.querySelector('[data-preview-count]').innerText.trim()"), "the preview")

    d, sync = window_session(4481, program_copy("alone", with_daemon=False))
    d.s("POST", "/window/rect", {"width": 832, "height": 565})
    wait_for(20, lambda: sync("return document.querySelectorAll('[data-rule-id]').length") == 1, "the rule")

    # Looking: the rule stays on as saved, and what arrives waits.
    open_preview(sync, d)
    rule_on("the preview open")
    save_pdf("while-looking.pdf")
    waits("while-looking.pdf", "the preview open")
    shot_preview, size = window_shot("hold-preview.png")
    press_button(d, "//*[@data-preview-dialog]/..", "Cancel")
    wait_for(15, lambda: not sync("return !!document.querySelector('[data-preview-dialog]')"), "the preview to close")
    before = time.monotonic()
    wait_for(60, lambda: filed("while-looking.pdf"), "the PDF saved during the preview to be filed after Cancel")
    after_cancel = time.monotonic() - before
    rule_on("after Cancel")
    shot_cancel, _ = window_shot("hold-after-cancel.png")

    # Run from the preview: the rule runs, and stays on.
    press_button(d, "//*[@data-rule-editor]", "Run now")
    wait_for(15, lambda: sync("return !!document.querySelector('[data-preview-dialog]')"), "the preview again")
    save_pdf("before-run.pdf")
    waits("before-run.pdf", "the preview open again")
    wait_for(15, lambda: sync("const b = [...document.querySelectorAll('[role=dialog] button')]"
                              ".find((e) => e.innerText.trim() === 'Run'); return !!b && !b.disabled"), "Run to be offered")
    if filed("old.pdf"):
        fail("the PDF that was there before the engine was filed without a run")
    press_button(d, "//*[@data-preview-dialog]/..", "Run")
    wait_for(20, lambda: filed("old.pdf"), "the run to file the PDF")
    wait_for(20, lambda: filed("before-run.pdf"), "the PDF saved during the preview to be filed after the run")
    wait_for(20, lambda: any("organized" in t for t in toasts(sync)), "the run's toast")
    rule_on("after Run")
    shot_run, _ = window_shot("hold-after-run.png")

    # The window ends (SIGTERM) while the preview is open.
    if sync("return !!document.querySelector('[data-rule-editor]')"):
        press_button(d, "//*[@data-rule-editor]", "Run now")
    else:
        open_preview(sync, d)
    wait_for(15, lambda: sync("return !!document.querySelector('[data-preview-dialog]')"), "the preview before the quit")
    save_pdf("at-quit.pdf")
    waits("at-quit.pdf", "the preview open before the quit")
    app = own_program_pid()
    os.kill(app, signal.SIGTERM)
    wait_for(20, lambda: gone(app), "the window to end")
    rule_on("after the window ended with the preview open")
    wait_for(60, lambda: filed("at-quit.pdf"), "the PDF saved before the quit to be filed once the window ended")
    d.call("DELETE", f"/session/{d.session}")

    d, sync = window_session(4482, program_copy("again", with_daemon=False))
    wait_for(20, lambda: sync("return document.querySelectorAll('[data-rule-id]').length") == 1, "the rule after a new start")
    rule_on("after a new start of the window")
    save_pdf("after-start.pdf")
    wait_for(30, lambda: filed("after-start.pdf"), "a new PDF to be filed after the new start")
    d.call("DELETE", f"/session/{d.session}")
    print(f"ok: the rule stayed on while looked at, Cancel filed what waited in {after_cancel:.2f} s, Run filed and "
          f"left it on, the window ended with the preview open left it on ({shot_preview}, {shot_cancel}, {shot_run}, "
          f"{size[0]}x{size[1]})")


def scenario_deep_script():
    """A Run action whose script nests "$(" 100,000 deep and "${x:-" 10,000
    deep, as the engine keeps it: Edit opens the editor with its checks made
    (the page's reader once recursed per level and gave no editor, and its
    template matcher looked from each "{" to the next "}")."""
    inbox = os.path.join(T, "home", "Inbox")
    os.makedirs(inbox, exist_ok=True)
    script = ("$(" * 100000 + "echo {name}" + ")" * 100000 + "; echo " + "${x:-" * 10000 + '"$1"' + "}" * 10000)
    rule = {"id": "r1", "name": "Deep script", "enabled": True, "watch": {"folders": [inbox], "recursive": False},
            "triggers": ["Created"],
            "condition": {"type": "All", "nodes": [{"type": "FileType", "any_of": ["txt"], "negate": False}]},
            "actions": [{"type": "RunScript", "program": "sh", "args": ["-c", script, "sh", "{name}"],
                         "capture_output": False}]}
    write_settings([rule])
    start_daemon()
    held = daemon_request({"type": "GetRule", "id": "r1"})
    if held.get("type") != "Rule" or held["data"]["actions"][0]["args"][1] != script:
        fail(f"the engine does not hold the deep script: {str(held)[:200]}")
    d, sync = window_session(4495, program_copy("alone", with_daemon=False))
    wait_for(30, lambda: sync("return !!document.querySelector('[data-rule-id=r1]')"), "the rule in the list")
    started = time.monotonic()
    click_text(d, "//*[@data-rule-id='r1']", "Edit")
    wait_for(120, lambda: sync("return !!document.querySelector('[data-rule-editor]')"), "the editor")
    wait_for(60, lambda: sync("return !!document.querySelector('[data-rule-editor] [data-check=shellTokenHand]')"),
             "the check of the script's {name}")
    opened = time.monotonic() - started
    if sync("return [...document.querySelectorAll('[data-rule-editor] input')].some((i) => i.value === 'Deep script')") \
            is not True:
        fail("the editor shows another rule")
    click(d, "[data-rule-editor] #tab-do")
    shot, size = window_shot("deep-script-editor.png")
    print(f"ok: the rule with a script 100,000 deep opened with its checks in {opened:.2f} s ({shot}, {size[0]}x{size[1]})")


def scenario_preview_reload():
    """The holds a page asked for end with the page: a rule that is on,
    opened in the editor, Run now; a PDF saved meanwhile waits; the page is
    reloaded (the Reload of its context menu) with the preview open: the
    engine says no rule is held, the PDF that waited and one saved after the
    reload are filed, the window still running."""
    downloads = os.path.join(T, "home", "Downloads")
    documents = os.path.join(T, "home", "Documents")
    os.makedirs(downloads, exist_ok=True)
    pdfs = {"type": "All", "nodes": [{"type": "FileType", "any_of": ["pdf"], "negate": False}]}
    write_settings([{"id": "r1", "name": "PDFs to Documents", "enabled": True,
                     "watch": {"folders": [downloads], "recursive": False}, "triggers": ["Created"],
                     "condition": pdfs, "actions": [{"type": "Place", "folder": documents}]}])

    def save_pdf(name):
        with open(os.path.join(downloads, name), "w") as f:
            f.write(f"%PDF-1.4 {name}\n")

    def filed(name):
        return os.path.exists(os.path.join(documents, name))

    def held():
        return daemon_request({"type": "Status"})["data"].get("held_rules") or []

    start_daemon()
    d, sync = window_session(4483, program_copy("alone", with_daemon=False))
    d.s("POST", "/window/rect", {"width": 832, "height": 565})
    wait_for(20, lambda: sync("return document.querySelectorAll('[data-rule-id]').length") == 1, "the rule")
    sync("[...document.querySelectorAll('[data-rule-id=r1] button')].find((b) => b.innerText.trim() === 'Edit')"
         ".click(); return 1")
    wait_for(15, lambda: sync("return !!document.querySelector('[data-rule-editor]')"), "the editor")
    el = d.s("POST", "/element", {"using": "xpath",
                                  "value": "//*[@data-rule-editor]//button[normalize-space(.)='Run now']"})
    d.s("POST", f"/element/{list(el.values())[0]}/click", {})
    wait_for(15, lambda: sync("return !!document.querySelector('[data-preview-dialog]')"), "the preview")
    wait_for(15, lambda: [h["id"] for h in held()] == ["r1"], "the engine to say the rule is held")
    save_pdf("while-looking.pdf")
    time.sleep(1.5)
    if filed("while-looking.pdf"):
        fail("a PDF was filed while the preview was open")
    shot_preview, _ = window_shot("reload-preview.png")

    sync("window.quarrinStale = 1; setTimeout(() => location.reload(), 50); return 1")
    wait_for(30, lambda: sync("return !window.quarrinStale && document.readyState === 'complete' && "
                              "document.querySelectorAll('[data-rule-id]').length === 1"), "the page to load again")
    wait_for(30, lambda: not held(), "the reloaded page's hold to end")
    wait_for(60, lambda: filed("while-looking.pdf"), "the PDF saved during the preview to be filed after the reload")
    save_pdf("after-reload.pdf")
    wait_for(30, lambda: filed("after-reload.pdf"), "a PDF saved after the reload to be filed")
    shot_after, size = window_shot("reload-after.png")
    d.call("DELETE", f"/session/{d.session}")
    print(f"ok: a reload with the preview open ended its hold and both PDFs were filed ({shot_preview}, "
          f"{shot_after}, {size[0]}x{size[1]})")


def main():
    os.makedirs(os.path.join(T, "bin"), exist_ok=True)
    fake_open = os.path.join(T, "bin", "xdg-open")
    with open(fake_open, "w") as f:
        f.write(f"#!/bin/sh\necho \"$@\" >> {T}/opened.txt\n")
    os.chmod(fake_open, 0o755)
    os.environ["PATH"] = os.path.join(T, "bin") + ":" + os.environ["PATH"]
    try:
        globals()["scenario_" + SCENARIO]()
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        # Programs started from the test's own folder (an AppImage's quarrind
        # outlives its window) end with the test.
        for pid in (int(n) for n in os.listdir("/proc") if n.isdigit()):
            try:
                if open(f"/proc/{pid}/cmdline", "rb").read().startswith(T.encode() + b"/"):
                    os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for line in open("/proc/self/mountinfo").read().splitlines():
            point = line.split()[4]
            if point.startswith(T + "/"):
                subprocess.run(["fusermount3", "-u", "-z", point], capture_output=True)


if __name__ == "__main__":
    main()
