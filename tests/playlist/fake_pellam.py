#!/usr/bin/env python3
"""A playlist service for the tests, on 127.0.0.1.

Usage: fake_pellam.py CONFIG.json DIR

Writes the listening port to DIR/port and one JSON line per event to
DIR/log.  Frames: class id, N = payload + 8, the marker 0xDA1F7AD1, the
message number, then the payload; words are big-endian, a GUID is its
16-byte memory image reversed, a text has a 16-bit count, a blob a 32-bit one.

Service mode answers the handshake (Version -> Version, Ready -> Ready,
RequestPlayList -> the list), serves every chunk request from the clip files
and records play reports.  "break_after_chunks" lists, per session, after how
many served chunks the connection is cut (0 or missing: never).

Scripted mode ("script" in the config): once the client's Hello arrives the
listed frames are sent as they stand (hex of whole frames, or messages by
name), each item in one write, and then everything the client sends is
recorded until it closes.
"""
import json
import os
import socket
import struct
import sys
import uuid

MARKER = 0xDA1F7AD1


def wire_guid(text):
    return uuid.UUID(text).bytes_le[::-1]


def guid_text(wire):
    return "{" + str(uuid.UUID(bytes_le=bytes(wire[::-1]))).upper() + "}"


def text(s):
    b = s.encode("utf-8")
    return struct.pack(">H", len(b)) + b


def blob(b):
    return struct.pack(">I", len(b)) + b


class Session:
    def __init__(self, conn, index, config, log):
        self.conn = conn
        self.index = index
        self.config = config
        self.log = log
        self.number = 1
        self.buf = b""
        self.outstanding = 0
        self.served = 0
        cuts = config.get("break_after_chunks", [])
        self.cut = cuts[index] if index < len(cuts) else 0

    def event(self, **kw):
        kw["session"] = self.index
        self.log.write(json.dumps(kw) + "\n")
        self.log.flush()

    def frame(self, class_id, payload=b""):
        self.number += 1
        return struct.pack(">IIII", class_id, len(payload) + 8, MARKER, self.number) + payload

    def send(self, data):
        self.conn.sendall(data)

    def message(self, name, args):
        """The frame of a message named in a script."""
        if name == "Ping":
            return self.frame(1)
        if name == "Version":
            return self.frame(2, bytes([1, 0, 0, 0]))
        if name == "Ready":
            return self.frame(301, bytes(27))
        if name == "Disconnect":
            return self.frame(101, struct.pack(">I", args[0]) + text(args[1]))
        if name == "PlayList":
            return self.play_list()
        raise ValueError(name)

    def play_list(self):
        t = self.config.get("timing", [0, 0, 0, 0])
        clips = self.config.get("clips", [])
        out = self.frame(500, struct.pack(">IIIII", len(clips), *t))
        for c in clips:
            size = c.get("size", len(self.clip_bytes(c)))
            p = wire_guid(c.get("group", c["id"])) + wire_guid(c["id"]) + text(c.get("name", ""))
            plays = c.get("plays", [1, 1, 1])
            p += struct.pack(">IIIIIII", c.get("type", 1), c.get("format", 0), size, c.get("weight", 0), *plays)
            p += text(c.get("text", "")) + text(c.get("url", ""))
            p += struct.pack(">II", c.get("display", 0), c.get("flags", 0))
            out += self.frame(501, p)
        out += self.frame(502)
        return out

    def clip_bytes(self, c):
        with open(c["path"], "rb") as f:
            data = f.read()
        if "size" in c:
            data = data[: c["size"]]
        return data

    def handle(self, class_id, number, p):
        rec = {"event": "recv", "class": class_id, "number": number}
        if class_id == 2:
            rec["major"], rec["minor"], rec["version"] = struct.unpack(">BBH", p[:4])
        elif class_id == 200:
            (user,) = struct.unpack(">H", p[4:6])
            at = 6 + user
            (n,) = struct.unpack(">H", p[at : at + 2])
            rec["user"] = p[6:at].decode("utf-8", "replace")
            rec["host"] = p[at + 2 : at + 2 + n].decode("utf-8", "replace")
            rec["size"] = len(p)
        elif class_id == 401:
            rec["request"] = p[:16].hex()
            rec["file"] = guid_text(p[16:32])
            rec["offset"], rec["count"] = struct.unpack(">II", p[32:40])
            self.outstanding += 1
            rec["outstanding"] = self.outstanding
        elif class_id == 402:
            rec["file"] = guid_text(p[16:32])
            rec["counts"] = list(struct.unpack(">III", p[32:44]))
        elif class_id == 101:
            (rec["reason"],) = struct.unpack(">I", p[:4])
            rec["phrase"] = p[6:].decode("utf-8", "replace")
        self.event(**rec)
        if "script" in self.config:
            if class_id == 200:
                for item in self.config["script"]:
                    if isinstance(item, str):
                        self.send(bytes.fromhex(item))
                    else:
                        data = b"".join(self.message(m[0], m[1:]) for m in item)
                        self.send(data)
            return True
        if class_id == 2:
            self.send(self.frame(2, bytes([1, 0, 0, 0])))
        elif class_id == 201:
            self.send(self.frame(301, bytes(27)))
        elif class_id == 400:
            self.send(self.play_list())
        elif class_id == 401:
            clip = next((c for c in self.config.get("clips", []) if wire_guid(c["id"]) == p[16:32]), None)
            offset, count = struct.unpack(">II", p[32:40])
            status, data = (1, b"") if clip is None else (0, self.clip_bytes(clip)[offset : offset + count])
            self.outstanding -= 1
            self.send(self.frame(503, p[:16] + struct.pack(">I", status) + blob(data)))
            self.served += 1
            if self.cut and self.served >= self.cut:
                self.event(event="cut")
                return False
        elif class_id == 101:
            return False
        return True

    def run(self):
        self.event(event="open")
        try:
            while True:
                data = self.conn.recv(65536)
                if not data:
                    break
                self.buf += data
                go = True
                while go and len(self.buf) >= 8:
                    class_id, n = struct.unpack(">II", self.buf[:8])
                    if len(self.buf) < 8 + n:
                        break
                    body, self.buf = self.buf[8 : 8 + n], self.buf[8 + n :]
                    marker, number = struct.unpack(">II", body[:8])
                    if marker != MARKER:
                        self.event(event="bad-marker")
                        go = False
                        break
                    go = self.handle(class_id, number, body[8:])
                if not go:
                    break
        except OSError as e:
            self.event(event="error", text=str(e))
        self.conn.close()
        self.event(event="closed")


def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    out = sys.argv[2]
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    log = open(os.path.join(out, "log"), "a")
    with open(os.path.join(out, "port.tmp"), "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename(os.path.join(out, "port.tmp"), os.path.join(out, "port"))
    index = 0
    while True:
        conn, _ = s.accept()
        Session(conn, index, config, log).run()
        index += 1


if __name__ == "__main__":
    main()
