#!/usr/bin/python3
"""A session bus that answers late, as on a loaded machine: a socket that
passes every connection on to the test's bus, holding each thing the bus
sends for DELAY seconds (in order; passed file descriptors go with it).

  slow_bus.py SOCKET DELAY

Writes "ready" to SOCKET.ready once it listens. Connect with
DBUS_SESSION_BUS_ADDRESS=unix:path=SOCKET.
"""
import array
import os
import queue
import re
import socket
import sys
import threading
import time

SOCKET, DELAY = sys.argv[1], float(sys.argv[2])
FDS = 16


def bus_address():
    address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    for part in address.split(";"):
        if not part.startswith("unix:"):
            continue
        fields = dict(f.split("=", 1) for f in part[5:].split(",") if "=" in f)
        if "path" in fields:
            return fields["path"]
        if "abstract" in fields:
            return "\0" + fields["abstract"]
    sys.exit(f"slow_bus: no unix address in {address!r}")


def receive(sock):
    fds = array.array("i")
    data, anc, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(FDS * fds.itemsize))
    for level, kind, raw in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(raw[:len(raw) - len(raw) % fds.itemsize])
    return data, list(fds)


def send(sock, data, fds):
    anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
    sent = sock.sendmsg([data], anc)
    if sent < len(data):
        sock.sendall(data[sent:])
    for fd in fds:
        os.close(fd)


def forward(src, dst, delay):
    """src to dst, each piece held until DELAY after it arrived."""
    held = queue.Queue()

    def later():
        while True:
            due, data, fds = held.get()
            if data is None:
                break
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                send(dst, data, fds)
            except OSError:
                break
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    sender = threading.Thread(target=later, daemon=True)
    sender.start()
    while True:
        try:
            data, fds = receive(src)
        except OSError:
            data, fds = b"", []
        if not data:
            held.put((0, None, []))
            break
        held.put((time.monotonic() + delay, data, fds))
    sender.join()


def serve(client, target):
    bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        bus.connect(target)
    except OSError:
        client.close()
        return
    threading.Thread(target=forward, args=(client, bus, 0.0), daemon=True).start()
    threading.Thread(target=forward, args=(bus, client, DELAY), daemon=True).start()


def main():
    target = bus_address()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(SOCKET)
    listener.listen(64)
    with open(SOCKET + ".ready", "w") as f:
        f.write("ready\n")
    while True:
        client, _ = listener.accept()
        serve(client, target)


if __name__ == "__main__":
    if not re.match(r"^[0-9.]+$", sys.argv[2]):
        sys.exit("slow_bus: DELAY is seconds")
    main()
