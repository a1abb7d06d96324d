#!/usr/bin/env python3
"""A media relay between the two ends of calls, both ways, whose path from
the answering end can stall: on SIGUSR1 every call's datagrams from the
answerer are held for a while and then sent on all at once, as a stalled
network delivers them.

Usage: stall_relay.py ADDRESS STALL_MS LOG PORT[=HOST:RTPPORT]...
Per call one even PORT: the answerer is told to send there (RTCP on PORT+1),
the offerer is told to send to PORT+2 (RTCP PORT+3). Each end's address is
learned from what it sends; an answerer that only answers what it gets (an
echo) is given as HOST:RTPPORT. LOG gets "ready" once bound and, per call and
stall, "stall PORT SAMPLES": how far into the answerer's stream (RTP
timestamp units since its first packet) the stall began.
"""
import selectors
import signal
import socket
import sys
import time

address, stall_ms, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ports = [p.partition("=") for p in sys.argv[4:]]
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


calls = [Call(p) for p in ports]
sel = selectors.DefaultSelector()
for c in calls:
    for k, s in enumerate(c.socks):
        sel.register(s, selectors.EVENT_READ, (c, k))

stall_until = [0.0]
stall_asked = [False]


def on_stall(signum, frame):
    stall_asked[0] = True


signal.signal(signal.SIGUSR1, on_stall)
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
    if stall_until[0] and now >= stall_until[0]:
        stall_until[0] = 0.0
        for c in calls:
            for k, data in c.held:
                forward(c, k, data)
            c.held = []
    timeout = max(0.0, stall_until[0] - now) if stall_until[0] else 0.5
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
        else:
            forward(c, k, data)
