#!/usr/bin/python3
"""End-to-end scenarios of the desktop program, run under a private session
bus and a private X server by ui_e2e.sh (inside its own network namespace).

  scenarios.py SCENARIO QUARRIN QUARRIND WORKDIR
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

SCENARIO, QUARRIN, QUARRIND, T = sys.argv[1:5]
procs = []


def fail(msg):
    print("FAIL:", msg)
    for name in ("quarrin.log", "daemon.log", "driver.log"):
        p = os.path.join(T, name)
        if os.path.exists(p):
            print(f"--- {name}")
            print(open(p, errors="replace").read()[-4000:])
    sys.exit(1)


def wait_for(seconds, fn, what):
    end = time.time() + seconds
    while time.time() < end:
        r = fn()
        if r:
            return r
        time.sleep(0.1)
    fail(f"timed out waiting for {what}")


def start(args, log, env=None):
    p = subprocess.Popen(args, stdout=open(os.path.join(T, log), "a"), stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, env=env)
    procs.append(p)
    return p


def daemon_request(req):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect((os.environ["XDG_RUNTIME_DIR"] + "/quarrin/quarrin.daemon.sock" if os.environ.get("XDG_RUNTIME_DIR", "").startswith("/") else "\0quarrin.daemon.sock.%d" % os.geteuid()))
    s.sendall(json.dumps(req).encode() + b"\n")
    buf = b""
    while not buf.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
    return json.loads(buf)


def daemon_up():
    try:
        return daemon_request({"type": "Ping"}) is not None
    except OSError:
        return False


def start_daemon():
    start([QUARRIND], "daemon.log")
    wait_for(20, daemon_up, "the daemon")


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
    r = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True, timeout=10)
    if r.returncode != 0:
        fail(f"gdbus {' '.join(args)}: {r.stderr}")
    return r.stdout


# --- scenarios -------------------------------------------------------------

def scenario_window():
    start_daemon()
    app = start([QUARRIN], "quarrin.log")
    wait_for(20, shown_windows, "the window")
    time.sleep(0.5)
    shown = shown_windows()
    if len(shown) != 1:
        fail(f"expected one shown window titled Quarrin, got {shown}")
    win, w, h, _ = shown[0]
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
    second = subprocess.run([QUARRIN], capture_output=True, timeout=30)
    if second.returncode != 0:
        fail(f"second launch ended with {second.returncode}: {second.stderr!r}")
    # It hands over quietly: no toolkit warning on either side.
    for who, text in (("second launch", second.stderr.decode(errors="replace")),
                      ("first instance", open(os.path.join(T, "quarrin.log"), errors="replace").read())):
        if "CRITICAL" in text or "WARNING" in text:
            fail(f"the {who} printed a warning: {text!r}")
    time.sleep(0.5)
    if len(shown_windows()) != 1 or len([w for w in windows() if w[1] >= 400]) != 1 or app.poll() is not None:
        fail(f"after a second launch: windows {windows()}, first instance {app.poll()}")
    # --hidden given to the second launch still shows the running window.
    print("ok: window, size, minimum size, no decorations, second launch")


def geometry(win):
    """(x, y, width, height) of the window on the screen."""
    info = subprocess.run(["xwininfo", "-id", win], capture_output=True, text=True).stdout
    get = lambda key: int(re.search(key + r":\s+(-?\d+)", info).group(1))
    return get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")


def drag(x0, y0, x1, y1):
    xdo = lambda *a: subprocess.run(["xdotool", *map(str, a)], check=True, timeout=10)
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
        code = app.wait(15)
    except subprocess.TimeoutExpired:
        fail("Quit Quarrin did not end the program")
    if code != 0:
        fail(f"Quit Quarrin ended with status {code}")
    if not daemon_up():
        fail("quitting the program stopped the daemon")
    print("ok: tray menu entries, pause, resume, show, quit (daemon still running)")


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            fail(f"WebDriver {method} {path}: {e.read()[:2000]!r}")

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def run(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})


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
    port = 4455
    env = dict(os.environ, QUARRIN_TEST_AUTOMATION="1")
    start(["WebKitWebDriver", "--host=127.0.0.1", f"--port={port}"], "driver.log", env=env)
    d = Driver(port)

    def driver_up():
        try:
            urllib.request.urlopen(d.base + "/status", timeout=1)
            return True
        except OSError:
            return False

    wait_for(20, driver_up, "WebKitWebDriver")
    t0 = time.time()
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
    app_pid = int(subprocess.run(["pgrep", "-n", "-x", "quarrin"], capture_output=True, text=True).stdout or 0)
    d.call("DELETE", f"/session/{d.session}")
    # Closing the automated view ends the program.
    if app_pid:
        wait_for(15, lambda: not os.path.exists(f"/proc/{app_pid}") or
                 open(f"/proc/{app_pid}/stat").read().split()[2] == "Z", "the program to end with its session")
    print(f"ok: page from the table, bridge round trip, refusals, hand-over, screenshot at {out} "
          f"({time.time() - t0:.1f} s)")


def children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            out += [int(c) for c in open(f"/proc/{pid}/task/{task}/children").read().split()]
    except OSError:
        pass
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


def scenario_update():
    """Self-update through the real program: check, download, backup, stop,
    replace the AppImage file, relaunch, daemon started again."""
    key = os.environ.get("QUARRIN_UPDATE_KEY")
    if not key or not os.path.exists(key):
        fail("QUARRIN_UPDATE_KEY names no test key")
    runtime = os.environ.get("QUARRIN_TEST_APPIMAGE_RUNTIME")
    if not runtime or not os.path.exists(runtime):
        fail("QUARRIN_TEST_APPIMAGE_RUNTIME names no runtime")
    apps = os.path.join(T, "apps")
    www = os.path.join(T, "www")
    os.makedirs(apps)
    os.makedirs(os.path.join(www, "updates"))
    os.environ["TMPDIR"] = T
    relaunched = os.path.join(T, "relaunched.txt")

    def make_appimage(path, apprun):
        """The program and quarrind in an AppDir, squashed behind the test runtime."""
        appdir = path + ".AppDir"
        os.makedirs(os.path.join(appdir, "usr", "bin"))
        shutil.copy(QUARRIN, os.path.join(appdir, "usr", "bin", "quarrin"))
        os.symlink(os.path.realpath(QUARRIND), os.path.join(appdir, "usr", "bin", "quarrind"))
        with open(os.path.join(appdir, "AppRun"), "w") as f:
            f.write(apprun)
        os.chmod(os.path.join(appdir, "AppRun"), 0o755)
        image = path + ".squashfs"
        r = subprocess.run(["mksquashfs", appdir, image, "-quiet", "-no-progress", "-noappend", "-comp", "gzip"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            fail(f"mksquashfs: {r.stderr}")
        with open(path, "wb") as out:
            out.write(open(runtime, "rb").read())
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
    claim = f"timestamp:{int(time.time())}\tversion:0.9.0\ttarget:linux\tarch:{arch}\tfile:Quarrin-0.9.0.AppImage"
    r = subprocess.run(["minisign", "-S", "-s", key, "-m", package, "-x", package + ".minisig", "-t", claim],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        fail(f"minisign: {r.stderr}")
    import base64
    signature = base64.b64encode(open(package + ".minisig", "rb").read()).decode()
    port = 4466
    manifest = {"version": "0.9.0", "notes": "[[en]]\nFaster rules\n[[de]]\nSchnellere Regeln",
                "pub_date": "2026-12-14T00:00:00Z",
                "platforms": {f"linux-{arch}": {"url": f"https://127.0.0.1:{port}/Quarrin-0.9.0.AppImage",
                                                "signature": signature}}}
    with open(os.path.join(www, "updates", f"linux-{arch}.json"), "w") as f:
        json.dump(manifest, f)
    # HTTPS on loopback with a certificate made here, which only the test
    # build of the program trusts (QUARRIN_TEST_UPDATER_CA).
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
    start(["/usr/bin/python3", "-c", serve, www, str(port), cert, certkey], "www.log")
    import ssl
    tls = ssl.create_default_context(cafile=cert)

    def served():
        try:
            urllib.request.urlopen(f"https://127.0.0.1:{port}/updates/linux-{arch}.json", timeout=1, context=tls)
            return True
        except OSError:
            return False

    wait_for(20, served, "the update server")
    daemon = start([QUARRIND], "daemon.log")
    wait_for(20, daemon_up, "the daemon")

    driver_port = 4456
    env = dict(os.environ, QUARRIN_TEST_AUTOMATION="1", QUARRIN_TEST_UPDATER_CA=cert,
               QUARRIN_TEST_UPDATER_ENDPOINT=f"https://127.0.0.1:{port}/updates/{{{{target}}}}-{{{{arch}}}}.json")
    driver = start(["WebKitWebDriver", "--host=127.0.0.1", f"--port={driver_port}"], "driver.log", env=env)
    d = Driver(driver_port)

    def driver_up():
        try:
            urllib.request.urlopen(d.base + "/status", timeout=1)
            return True
        except OSError:
            return False

    wait_for(20, driver_up, "WebKitWebDriver")
    # Started from its AppImage file, as a user would.
    caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": appimage, "args": ["--automation"]}}}}
    d.session = d.call("POST", "/session", caps)["sessionId"]
    app = wait_for(20, lambda: (children(driver.pid) or [None])[0], "the program")
    js = lambda script: d.s("POST", "/execute/sync", {"script": script, "args": []})
    wait_for(30, lambda: js("return !!document.querySelector('nav [data-nav=about]')"), "the page")
    js("localStorage.setItem('quarrin:onboarding:welcome:v1', '1'); return 1")
    js("document.querySelector('nav [data-nav=about]').click(); return 1")
    # The silent check at start found the update.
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
    wait_for(30, lambda: os.path.isdir(backups) and any(n.startswith("pre-update-0.9.0-") for n in os.listdir(backups)),
             "the backup")
    wait_for(30, lambda: daemon.poll() is not None, "the daemon to stop")
    wait_for(30, lambda: os.path.exists(relaunched), "the relaunch from the new file")
    if open(appimage, "rb").read() != new_program:
        fail("the AppImage file was not replaced")
    if os.stat(appimage).st_mode & 0o777 != 0o755:
        fail(f"the new file lost its permissions: {oct(os.stat(appimage).st_mode)}")
    if [n for n in os.listdir(apps) if n != "Quarrin.AppImage"]:
        fail(f"left beside the program: {os.listdir(apps)}")
    # The relaunched program (same process) starts the daemon again and shows its window.
    wait_for(30, daemon_up, "the daemon to be started again")
    wait_for(30, shown_windows, "the relaunched window")
    if not os.path.exists(f"/proc/{app}"):
        fail("the relaunched program is gone")
    print("ok: offered, downloaded, backed up, daemon stopped, file replaced, relaunched, daemon started again")
    for pid in children(app) + [app]:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass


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


if __name__ == "__main__":
    main()
