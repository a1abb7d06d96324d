#!/usr/bin/env python3
"""Test peer for the blob envelope: connects to 127.0.0.1:PORT and sends the
frames of a scenario, split at random byte boundaries, then waits until the
receiver closes the connection.

usage: marshal_peer.py PORT SCENARIO SEED
Every scenario sends two valid frames (numbers 1 and 2, AES-128 with the pass
text "secret" unless the scenario says plain), then its malicious frame, then a
valid frame the receiver must never deliver because it has closed by then.
"""
import os
import random
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crypto_oracle  # noqa: E402

CLASS = 0x123
PASS = b"secret"


def valid(number, payload=b"hi", etype=3):
    return crypto_oracle.frame(CLASS, number, etype, PASS, payload)


def encrypted_head(n, etype, p, body):
    return struct.pack(">IIII", CLASS | 0x80000000, n, etype, p) + body


def malicious(name):
    if name == "valid":
        return b""
    if name == "huge_n":
        return struct.pack(">II", CLASS, 0xFFFFFFF0) + b"\0" * 200000
    if name == "small_n":
        return struct.pack(">II", CLASS, 4) + b"\0" * 4
    if name == "p_above_e":
        good = valid(3, b"0123456789")           # P = 18, E = 32
        return good[:12] + struct.pack(">I", 40) + good[16:]
    if name == "e_not_block":
        good = valid(3, b"0123456789")
        body = good[16:] + b"\0" * 4             # E = 36
        return encrypted_head(len(body) + 8, 3, 18, body)
    if name == "e_extra_block":
        good = valid(3, b"0123456789")
        body = good[16:] + good[16:32]           # E = 48 for P = 18
        return encrypted_head(len(body) + 8, 3, 18, body)
    if name == "p_too_big":
        body = b"\0" * 32
        return encrypted_head(len(body) + 8, 3, 200000, body)
    if name == "bad_marker":
        return struct.pack(">IIII", CLASS, 10, 0xDA1F7AD0, 3) + b"hi"
    if name == "replay":
        return valid(2)
    if name == "plain_frame":
        return valid(3, b"hi", 0)
    raise ValueError(name)


def main():
    port, scenario, seed = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    rng = random.Random(seed)
    data = valid(1) + valid(2, b"x" * 40) + malicious(scenario)
    if scenario == "valid":
        data += valid(3, b"") + valid(4, b"y" * 1000, 5) + valid(5, b"z", 2)
    else:
        data += valid(9)
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        at = 0
        while at < len(data):
            n = rng.randint(1, 64) if rng.random() < 0.9 else rng.randint(64, 4096)
            sock.sendall(data[at:at + n])
            at += n
            if rng.random() < 0.1:
                time.sleep(0.001)
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(10)
        while sock.recv(4096):
            pass
    except OSError:
        pass  # the receiver closed on us, as it should on a malicious frame
    sock.close()


if __name__ == "__main__":
    main()
