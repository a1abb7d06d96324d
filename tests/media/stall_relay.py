#!/usr/bin/env python3
"""A media relay between the two ends of calls, both ways, whose path from
the answering end can stall: on SIGUSR1 every call's datagrams from the
answerer are held for a while and then sent on all at once, as a stalled
network delivers them. On SIGUSR2 a busy spell begins, as on a machine
starved of processors: for BUSY_S seconds each of those datagrams is held
back by a random time up to BUSY_MS, and what waits goes on in order, at
least 2 ms apart, as a starved reader takes it.

Usage: stall_relay.py ADDRESS STALL_MS LOG [--busy=BUSY_MS,BUSY_S] PORT[=HOST:RTPPORT]...
Per call one even PORT: the answerer is told to send there (RTCP on PORT+1),
the offerer is told to send to PORT+2 (RTCP PORT+3). Each end's address is
learned from what it sends; an answerer that only answers what it gets (an
echo) is given as HOST:RTPPORT. LOG gets "ready" once bound and, per call and
stall, "stall PORT SAMPLES": how far into the answerer's stream (RTP
timestamp units since its first packet) the stall began; per busy spell
"busy PORT SAMPLES" the same.
"""
import random
import selectors
import signal
import socket
import sys
import time

address, stall_ms, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
busy_ms, busy_s = 500, 3.0
ports = []
for arg in sys.argv[4:]:
    if arg.startswith("--busy="):
        ms, _, seconds = arg[len("--busy="):].partition(",")
        busy_ms, busy_s = int(ms), float(seconds)
    else:
        ports.append(arg.partition("="))
log = open(log_path, "a", buffering=1)


class Call:
    def __init__(self, spec):
        port = int(spec[0])
        self.port = port
        # 0, 1: from and to the answerer (RTP, RTCP); 2, 3: the offerer's.
        self.socks = []
        for k in range(4):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((address, port + k))
            s.setblocking(False)
            self.socks.append(s)
        self.ends = [None] * 4
        if spec[2]:
            host, _, rtp = spec[2].rpartition(":")
            self.ends[0] = (host, int(rtp))
            self.ends[1] = (host, int(rtp) + 1)
        self.first_ts = None
        self.last_ts = None
        self.held = []
        # Busy spell: (due, k, data) in arrival order.
        self.late = []


calls = [Call(p) for p in ports]
sel = selectors.DefaultSelector()
for c in calls:
    for k, s in enumerate(c.socks):
        sel.register(s, selectors.EVENT_READ, (c, k))

stall_until = [0.0]
stall_asked = [False]
busy_until = [0.0]
busy_asked = [False]


def on_stall(signum, frame):
    stall_asked[0] = True


def on_busy(signum, frame):
    busy_asked[0] = True


signal.signal(signal.SIGUSR1, on_stall)
signal.signal(signal.SIGUSR2, on_busy)
log.write("ready\n")


def forward(c, k, data):
    # Answerer side k (0, 1) goes out of the offerer's socket k + 2, and back.
    out = k + 2 if k < 2 else k - 2
    if c.ends[out] is not None:
        c.socks[out].sendto(data, c.ends[out])


while True:
    now = time.monotonic()
    if stall_asked[0]:
        stall_asked[0] = False
        stall_until[0] = now + stall_ms / 1000.0
        for c in calls:
            at = 0 if c.first_ts is None else (c.last_ts - c.first_ts) & 0xFFFFFFFF
            log.write("stall %d %d\n" % (c.port, at))
    if busy_asked[0]:
        busy_asked[0] = False
        busy_until[0] = now + busy_s
        for c in calls:
            at = 0 if c.first_ts is None else (c.last_ts - c.first_ts) & 0xFFFFFFFF
            log.write("busy %d %d\n" % (c.port, at))
    if busy_until[0] and now >= busy_until[0]:
        busy_until[0] = 0.0
    if stall_until[0] and now >= stall_until[0]:
        stall_until[0] = 0.0
        for c in calls:
            for k, data in c.held:
                forward(c, k, data)
            c.held = []
    for c in calls:
        while c.late and c.late[0][0] <= now:
            _, k, data = c.late.pop(0)
            forward(c, k, data)
    timeout = max(0.0, stall_until[0] - now) if stall_until[0] else 0.5
    dues = [c.late[0][0] for c in calls if c.late]
    if dues:
        timeout = min(timeout, max(0.0, min(dues) - now))
    try:
        events = sel.select(timeout)
    except InterruptedError:
        continue
    for key, _ in events:
        c, k = key.data
        try:
            data, source = c.socks[k].recvfrom(2048)
        except (BlockingIOError, InterruptedError):
            continue
        c.ends[k] = source
        if k == 0 and len(data) >= 12:
            ts = int.from_bytes(data[4:8], "big")
            if c.first_ts is None:
                c.first_ts = ts
            c.last_ts = ts
        if k < 2 and stall_until[0]:
            c.held.append((k, data))
        elif k < 2 and (busy_until[0] or c.late):
            now = time.monotonic()
            due = now + (random.uniform(0, busy_ms) / 1000.0 if busy_until[0] else 0.0)
            if c.late:
                due = max(due, c.late[-1][0] + 0.002)
            c.late.append((due, k, data))
        else:
            forward(c, k, data)
