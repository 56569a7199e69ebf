"""Runs every safe form the editor offers (the "safe" of the cases in
tests/fixtures/shell_tokens.json, which the page's tests hold its offers to)
on files with hostile names, the way the daemon runs a rule's program: the
tokens filled in, the file's path after the last argument, no shell of its
own. Each run has a fresh working folder with two files of the user's
beside it and a home with ~/Archive/2025; none of the names may run as a
command (no PWNED file anywhere), and the user's files and folders stay as
they were.

Usage: shell_safe_forms.py FIXTURE SCRATCH
"""
import json
import os
import shutil
import subprocess
import sys

FIXTURE, SCRATCH = sys.argv[1], sys.argv[2]
# Shells the safe form is offered for, where this machine has them.
SHELLS = {"sh", "bash", "dash", "ksh93", "bash-static"}
HOSTILE = [
    "a;touch PWNED-r;.r",
    "x * y.c",
    "-t..x",
    "-r.",
    "q';touch PWNED-q;'.txt",
    "$(touch PWNED-s).txt",
    "n\ntouch PWNED-n\n.txt",
    "--files=list.txt",
]
BYSTANDERS = {"letter.txt": b"Dear Ann\n", "notes.odt": b"notes\n", "list.txt": b"letter.txt\n"}


def fill(arg, path):
    """The tokens of one argument as the daemon fills them in for `path`."""
    name = os.path.basename(path)
    dot = name.rfind(".")
    stem, ext = (name, "") if dot <= 0 else (name[:dot], name[dot + 1 :])
    values = {"name": stem, "ext": ext, "path": path, "parent": os.path.basename(os.path.dirname(path)), "year": "2026"}
    out, i = "", 0
    while i < len(arg):
        close = arg.find("}", i + 1) if arg[i] == "{" else -1
        if close > 0 and arg[i + 1 : close].strip().lower() in values:
            out += values[arg[i + 1 : close].strip().lower()]
            i = close + 1
        else:
            out += arg[i]
            i += 1
    return out


def state(root):
    """Every file below `root` with its time and contents, and every folder."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for entry in dirs + files:
            full = os.path.join(folder, entry)
            if os.path.isdir(full) and not os.path.islink(full):
                # A folder's own time changes as files come and go in it.
                seen[os.path.relpath(full, root)] = "folder"
            else:
                st = os.lstat(full)
                data = os.readlink(full) if os.path.islink(full) else open(full, "rb").read()
                seen[os.path.relpath(full, root)] = (st.st_mtime_ns, data)
    return seen


cases = [c for c in json.load(open(FIXTURE))["cases"] if c.get("safe")]
ran = failures = 0
for case in cases:
    program = os.path.basename(case["program"])
    if program not in SHELLS or shutil.which(program) is None:
        continue
    for hostile in HOSTILE:
        root = os.path.join(SCRATCH, "run")
        shutil.rmtree(root, ignore_errors=True)
        work, home, incoming = (os.path.join(root, d) for d in ("work", "home", "in"))
        for d in (work, incoming, os.path.join(home, "Archive", "2025")):
            os.makedirs(d)
        for name, data in BYSTANDERS.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        with open(os.path.join(home, "Archive", "2025", "kept.pdf"), "wb") as f:
            f.write(b"kept\n")
        path = os.path.join(incoming, hostile)
        with open(path, "wb") as f:
            f.write(b"x\n")
        before = {k: v for k, v in state(root).items() if not k.startswith("in")}
        argv = [case["program"]] + [fill(a, path) for a in case["safe"]] + [path]
        env = dict(os.environ, HOME=home)
        subprocess.run(argv, cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=20)
        ran += 1
        after = state(root)
        made = [k for k in after if os.path.basename(k).startswith("PWNED")]
        touched = [k for k, v in before.items() if after.get(k) != v]
        if made or touched:
            failures += 1
            print(f"FAIL: {case['why']!r} on {hostile!r}: {argv!r} made {made} and touched {touched}")
shutil.rmtree(os.path.join(SCRATCH, "run"), ignore_errors=True)
print(f"{ran} runs of {len(cases)} safe forms, {failures} failed")
sys.exit(1 if failures or ran == 0 else 0)
