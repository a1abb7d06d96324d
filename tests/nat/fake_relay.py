#!/usr/bin/env python3
"""A relay server for the relay client's tests, on loopback (or on the address
given as its argument, an address of the test's own network namespace).

Wire format: every message travels in an envelope
  plain:      class id | N | DA1F7AD1 | number | payload          (N = payload + 8)
  encrypted:  class id | 0x80000000, N = E + 8 | type | P | E bytes of ciphertext
all words big-endian; the ciphertext covers marker, number and payload, padded
with zero bytes to the cipher block. Type 2 is three-key DES over 24-byte wide
blocks, types 3/4/5 AES-128/192/256 in ECB with the key SHA1(text)+MD5(text).

Login: client Version+Hello(nonce Nc) -> server Version, Challenge(alg, S) ->
client ChallengeReply(H(S":"P), K) -> server ChallengeReply(H(Nc":"P), Ks) ->
client Ready -> server Ready. Frame keys are
hex(H(K":"P)) for the client's frames and hex(H(Ks":"P)) for the server's.

Driven by JSON lines on stdin; reports one line per event on stdout:
  listening tcp=<port> udp=<port>
  conn / closed
  recv via=tcp|udp cls=<id> num=<n> enc=<type> <field>=<value> ...
  bad via=... why=...
Commands (JSON objects, "op"):
  set      any of the behaviour keys below
  send     cls, f (fields), num, enc (type or 0), via (tcp/udp), split (bytes
           per write), hold (buffer and send with the next send), ahead (the
           number that far above the last one used, which stays the last)
  raw      hex: bytes written on TCP as they are
  udpraw   hex, port: a datagram to the client's UDP port from the redirect
           socket (or, with "from_other", from another socket)
  burst    cls, f, nums: one frame per number, in the order given, written
           on TCP in one go (or via udp, one datagram each); ahead instead
           of nums: numbers that far above the last one used, and with own
           the highest of them becomes the last one used (the server's own
           datagrams, the ones between lost) where without it they are
           another sender's; with spray, each frame is followed by another
           sender's datagram (class 303 to port 9) at a random number.
           Reported as: burst nums=<n,...> forged=<n,...>
  pause    on (default true): stop reading the TCP connection; false resumes
  drop     close the TCP connection
  counts   one line per rented port: arrived port=<port> packets=<datagrams
           received there so far>
  sweep    first, last, passes (1), rate (a second, 20000), cls (1): another
           sender's plain frames under every number from first to last,
           passes times, from the redirect socket to the client, paced
           between everything else. Reported as: swept count=<n> when done
Behaviour keys: auto (answer the login and requests), alg, challenge
("random", "reflect", "empty"), reply ("right", "wrong", "echo", "long"),
enc (type the server encrypts with after its keys exist), new_session,
redirect (false: Ready carries port 0), user, password, refuse (a reason:
the Hello is answered with a Disconnect of that reason), udp_dead (true:
datagrams to the redirect port are read and dropped unseen), udp_mute (true:
the datagrams the server sends are lost on the way), udp_lose (a count: that
many of the next datagrams the server sends are lost on the way, their
numbers used), lose_binding (a count: that many of the next answers to the
binding test are lost on the way), lose_redirect (a count: that many of the
next redirect tests from the client are lost on the way), udp_loss (a chance
from 0 to 1: each datagram either way between the client and the redirect
port is lost with it; lost ones of these three are reported as
"lost udp class=<id>"), spray (true: each datagram the server sends is followed by
another sender's from the same address, class 303 to port 9 at a random
number, none of the session's known; "pairs": by two, at a random number
less 63 and at that number).
"""
import hashlib
import json
import os
import random
import selectors
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # older python3-cryptography
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES

MARKER = 0xDA1F7AD1

# id: (name, [(member, kind)])  kinds: by b w dw t c p
CLASSES = {
    1: ("Ping", []),
    2: ("Version", [("m_byProtocolMajor", "by"), ("m_byProtocolMinor", "by"), ("m_wVersionID", "w")]),
    100: ("ChallengeReply", [("m_pReplyChallengeBlob", "p"), ("m_cSessionEncryptionKey", "c")]),
    101: ("Disconnect", [("m_dwReason", "dw"), ("m_cReasonPhrease", "c")]),
    200: ("Hello", [("m_dwLoginHow", "dw"), ("m_cUsername", "c"), ("m_cHost", "c"),
                    ("m_tExistingSessionID", "t"), ("m_dwAlgorithm", "dw"),
                    ("m_dwDesiredSessionTimeoutInSeconds", "dw"), ("m_pChallengeBlob", "p")]),
    201: ("Ready", []),
    202: ("RequestSinglePort", [("m_tRequestID", "t")]),
    203: ("RequestEvenBasedPortPair", [("m_tRequestID", "t")]),
    204: ("RequestClosePort", [("m_wPort", "w")]),
    205: ("RequestSendPacket", [("m_wSendFromPort", "w"), ("m_dwDestinationIP", "dw"),
                                ("m_wDestinationPort", "w"), ("m_pPacket", "p")]),
    206: ("RequestTestUDPRedirectPortCheck", [("m_tTestGUID", "t")]),
    207: ("RequestBindRedirectPortUDPToIP", [("m_dwOnlyAllowFromIPAddress", "dw"), ("m_wOnlyAllowFromPort", "w")]),
    208: ("RequestBindTestUDPRedirectPortReply", [("m_tTestGUID", "t")]),
    209: ("RequestBindUDPRedirectPortPacketForward", []),
    210: ("RequestSelvaneSecureConversationKey", [("m_cRemoteUserAtHost", "c"), ("m_tConversationSessionGUID", "t")]),
    300: ("Challenge", [("m_dwAlgorithm", "dw"), ("m_pChallengeBlob", "p")]),
    301: ("ServerReady", [("m_dwServerExternalIPAddress", "dw"), ("m_bStartNewSession", "b"),
                         ("m_tServerAssignedSessionID", "t"), ("m_dwServerSessionTimeoutInSeconds", "dw"),
                         ("m_wServerAssignedUDPRedirectPort", "w")]),
    302: ("ReplyPortRequest", [("m_tOriginalRequestID", "t"), ("m_wPortBase", "w")]),
    303: ("NotifyPacketArrived", [("m_wReceivedOnPort", "w"), ("m_dwSourceIP", "dw"), ("m_wSourcePort", "w"),
                                 ("m_pPacket", "p")]),
    304: ("ReplyTestUDPRedirectPortCheck", [("m_dwSourceIPAddress", "dw"), ("m_wSourcePort", "w"),
                                           ("m_tTestGUID", "t")]),
    305: ("ReplyBindTestUDPRedirectPortReply", [("m_tTestGUID", "t")]),
    306: ("NotifyServerSupport", [("m_dwSupportFlags", "dw")]),
    307: ("ReplySelvaneSecureConversationKey", [("m_cRemoteUserAtHost", "c"), ("m_tConversationSessionGUID", "t"),
                                               ("m_dwErrorCode", "dw"), ("m_cErrorReason", "c"), ("m_cCipherKey", "c")]),
}


# ---- GUIDs: text <-> the 16 bytes on the wire (memory image reversed) -------

def guid_to_wire(text):
    h = text.strip("{}").replace("-", "")
    d1, d2, d3, d4 = int(h[0:8], 16), int(h[8:12], 16), int(h[12:16], 16), bytes.fromhex(h[16:32])
    mem = struct.pack("<IHH", d1, d2, d3) + d4
    return mem[::-1]


def wire_to_guid(wire):
    mem = wire[::-1]
    d1, d2, d3 = struct.unpack("<IHH", mem[:8])
    d4 = mem[8:].hex().upper()
    return "{%08X-%04X-%04X-%s-%s}" % (d1, d2, d3, d4[:4], d4[4:])


# ---- Fields -----------------------------------------------------------------

def encode(cls, fields):
    out = b""
    for member, kind in CLASSES[cls][1]:
        v = fields.get(member)
        if kind == "by":
            out += struct.pack(">B", int(v or 0))
        elif kind == "b":
            out += struct.pack(">B", int(v or 0))  # raw byte: tests send 2 on purpose
        elif kind == "w":
            out += struct.pack(">H", int(v or 0))
        elif kind == "dw":
            out += struct.pack(">I", int(v or 0) & 0xFFFFFFFF)
        elif kind == "t":
            out += guid_to_wire(v or "{00000000-0000-0000-0000-000000000000}")
        elif kind == "c":
            b = (v or "").encode() if isinstance(v, str) else bytes(v or b"")
            out += struct.pack(">H", len(b)) + b
        elif kind == "p":
            b = bytes.fromhex(v) if isinstance(v, str) else bytes(v or b"")
            out += struct.pack(">I", len(b)) + b
    return out


def decode(cls, payload):
    fields, at = {}, 0
    for member, kind in CLASSES[cls][1]:
        size = {"by": 1, "b": 1, "w": 2, "dw": 4, "t": 16}.get(kind)
        if size:
            if at + size > len(payload):
                raise ValueError("short field " + member)
            raw = payload[at:at + size]
            at += size
            fields[member] = wire_to_guid(raw) if kind == "t" else int.from_bytes(raw, "big")
        else:
            width = 2 if kind == "c" else 4
            if at + width > len(payload):
                raise ValueError("short count " + member)
            n = int.from_bytes(payload[at:at + width], "big")
            at += width
            if at + n > len(payload):
                raise ValueError("short bytes " + member)
            fields[member] = payload[at:at + n]
            at += n
    return fields


# ---- Ciphers ----------------------------------------------------------------

DES_DEFAULT_KEY = bytes([0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                         0x76, 0x54, 0x32, 0x10, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67])


def _des(key8, encrypt):
    c = Cipher(TripleDES(key8 * 3), modes.ECB())
    return c.encryptor() if encrypt else c.decryptor()


def _wide(block, schedules):
    """One 24-byte block: three DES blocks through each schedule, with the
    word exchanges between the rounds."""
    b = bytearray(block)
    for i, ctx in enumerate(schedules):
        b = bytearray(ctx.update(bytes(b[0:8])) + ctx.update(bytes(b[8:16])) + ctx.update(bytes(b[16:24])))
        if i < 2:
            b[4:8], b[8:12] = b[8:12], b[4:8]
            b[12:16], b[16:20] = b[16:20], b[12:16]
    return bytes(b)


def _des_schedules(key, encrypt):
    if encrypt:
        return [_des(key[0:8], True), _des(key[8:16], False), _des(key[16:24], True)]
    return [_des(key[16:24], False), _des(key[8:16], True), _des(key[0:8], False)]


def des_key(text):
    key = bytearray(DES_DEFAULT_KEY)
    data = text.encode()
    sched = _des_schedules(DES_DEFAULT_KEY, True)
    at = 0
    while True:
        chunk = data[at:at + 24]
        for i, ch in enumerate(chunk):
            key[i] ^= ch & 0x7F
        key = bytearray(_wide(bytes(key), sched))
        at += 24
        if at >= len(data):
            break
    return bytes(key)


def cipher(kind, text, data, encrypt):
    if kind == 2:
        sched = _des_schedules(des_key(text), encrypt)
        block = 24
        if len(data) % block:
            data += bytes(block - len(data) % block)
        return b"".join(_wide(data[i:i + block], sched) for i in range(0, len(data), block))
    size = {3: 16, 4: 24, 5: 32}[kind]
    key = (hashlib.sha1(text.encode()).digest() + hashlib.md5(text.encode()).digest())[:size]
    if len(data) % 16:
        data += bytes(16 - len(data) % 16)
    c = Cipher(algorithms.AES(key), modes.ECB())
    ctx = c.encryptor() if encrypt else c.decryptor()
    return ctx.update(data) + ctx.finalize()


def frame(cls, payload, number, enc=0, key=""):
    protected = struct.pack(">II", MARKER, number) + payload
    if enc in (0, 1):
        return struct.pack(">II", cls, len(protected)) + protected
    ct = cipher(enc, key, protected, True)
    return struct.pack(">IIII", cls | 0x80000000, len(ct) + 8, enc, len(protected)) + ct


def unframe(buf, key):
    """(consumed, cls, number, enc, payload) or None while incomplete; raises
    ValueError for a frame that cannot be read."""
    if len(buf) < 8:
        return None
    word, n = struct.unpack(">II", buf[:8])
    if n < 8:
        raise ValueError("length")
    if len(buf) < 8 + n:
        return None
    body = buf[8:8 + n]
    enc = 0
    if word & 0x80000000:
        enc, plen = struct.unpack(">II", body[:8])
        if enc not in (2, 3, 4, 5) or not key:
            raise ValueError("cipher")
        body = cipher(enc, key, body[8:], False)[:plen]
    marker, number = struct.unpack(">II", body[:8])
    if marker != MARKER:
        raise ValueError("marker")
    return 8 + n, word & 0x7FFFFFFF, number, enc, body[8:]


def digest(alg, data):
    return (hashlib.sha1 if alg == 6 else hashlib.md5)(data).digest()


# ---- Server -----------------------------------------------------------------

class Relay:
    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.sel = selectors.DefaultSelector()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((self.host, 0))
        self.listener.listen(4)
        self.sel.register(self.listener, selectors.EVENT_READ, self.on_accept)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((self.host, 0))
        self.sel.register(self.udp, selectors.EVENT_READ, self.on_redirect)
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind((self.host, 0))
        self.sel.register(sys.stdin, selectors.EVENT_READ, self.on_command)
        self.opt = {"auto": True, "alg": None, "challenge": "random", "reply": "right", "enc": 0,
                    "new_session": None, "redirect": True, "user": "", "password": "", "refuse": None,
                    "udp_dead": False, "udp_mute": False, "udp_lose": 0, "spray": False,
                    "lose_binding": 0, "lose_redirect": 0, "udp_loss": 0}
        self.weather = random.Random(int.from_bytes(os.urandom(8), "big"))
        self.stranger = random.Random(int.from_bytes(os.urandom(8), "big"))
        self.sweep = None
        self.session_id = None
        self.conn = None
        self.held = b""
        self.rented = {}  # port -> socket
        self.arrived = {}  # rented port -> datagrams received on it
        self.reset()
        self.say("listening tcp=%d udp=%d" % (self.listener.getsockname()[1], self.udp.getsockname()[1]))

    def reset(self):
        self.rx = b""
        self.number = 1
        self.client_key = ""
        self.server_key = ""
        self.nonce = b""
        self.challenge = b""
        self.alg = 0
        self.bound = None
        self.forward = False
        self.client_udp = None
        self.seen = set()

    def say(self, text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    # -- sending
    def send(self, cls, fields, via="tcp", num=None, enc=None, split=0, hold=False, to=None):
        if num is None:
            self.number += 1
            num = self.number
        if enc is None:
            enc = self.opt["enc"] if self.server_key else 0
        data = frame(cls, encode(cls, fields), num, enc, self.server_key)
        if via == "udp":
            target = to or self.bound or self.client_udp
            if self.opt["udp_lose"] > 0:
                self.opt["udp_lose"] -= 1
            elif target and self.lost(cls, "lose_binding" if cls == 305 else None):
                pass
            elif target and not self.opt["udp_mute"]:
                self.udp.sendto(data, target)
            if target and self.opt["spray"]:
                number = self.stranger.getrandbits(32)
                if self.opt["spray"] == "pairs":
                    self.udp.sendto(self.forged_frame((number - 63) & 0xFFFFFFFF), target)
                self.udp.sendto(self.forged_frame(number), target)
            return
        if not self.conn:
            return
        self.held += data
        if hold:
            return
        data, self.held = self.held, b""
        try:
            if split:
                for i in range(0, len(data), split):
                    self.conn.sendall(data[i:i + split])
                    time.sleep(0.001)
            else:
                self.conn.sendall(data)
        except OSError:
            self.drop()

    # Whether a datagram of class cls is lost on the way: the next of a
    # counted few (the count under the key given), or by chance.
    def lost(self, cls, key):
        if key and self.opt[key] > 0:
            self.opt[key] -= 1
        elif not (self.opt["udp_loss"] and self.weather.random() < self.opt["udp_loss"]):
            return False
        self.say("lost udp class=%d" % cls)
        return True

    # Another sender's datagram that knows nothing of the session.
    def forged_frame(self, number=None):
        if number is None:
            number = self.stranger.getrandbits(32)
        payload = encode(303, {"m_wReceivedOnPort": 9, "m_dwSourceIP": 2130706433, "m_wSourcePort": 9,
                               "m_pPacket": b"forged"})
        return frame(303, payload, number, 0, "")

    def drop(self):
        if self.conn:
            self.sel.unregister(self.conn)
            self.conn.close()
            self.conn = None
            self.say("closed")

    # -- events
    def on_accept(self, _):
        c, _ = self.listener.accept()
        self.drop()
        self.reset()
        self.conn = c
        self.sel.register(c, selectors.EVENT_READ, self.on_tcp)
        self.say("conn")

    def on_tcp(self, _):
        try:
            data = self.conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.drop()
            return
        self.rx += data
        while self.conn:
            try:
                got = unframe(self.rx, self.client_key)
            except (ValueError, struct.error) as e:
                self.say("bad via=tcp why=%s" % e)
                self.drop()
                return
            if not got:
                return
            used, cls, num, enc, payload = got
            self.rx = self.rx[used:]
            self.receive("tcp", cls, num, enc, payload, None)

    def on_redirect(self, _):
        try:
            data, source = self.udp.recvfrom(65536)
        except OSError:  # an earlier datagram's port-unreachable
            return
        if self.opt["udp_dead"]:
            return
        try:
            got = unframe(data, self.client_key)
        except (ValueError, struct.error) as e:
            self.say("bad via=udp why=%s" % e)
            return
        if got and self.lost(got[1], "lose_redirect" if got[1] == 206 else None):
            return
        if got:
            _, cls, num, enc, payload = got
            self.client_udp = source
            self.receive("udp", cls, num, enc, payload, source)

    def on_rented(self, sock):
        try:
            data, source = sock.recvfrom(65536)
        except OSError:
            return
        port = sock.getsockname()[1]
        self.arrived[port] = self.arrived.get(port, 0) + 1
        fields = {"m_wReceivedOnPort": port, "m_dwSourceIP": struct.unpack(">I", socket.inet_aton(source[0]))[0],
                  "m_wSourcePort": source[1], "m_pPacket": data}
        self.send(303, fields, via="udp" if self.forward and self.bound else "tcp")

    def receive(self, via, cls, num, enc, payload, source):
        if cls not in CLASSES:
            self.say("bad via=%s why=class %d" % (via, cls))
            return
        try:
            fields = decode(cls, payload)
        except ValueError as e:
            self.say("bad via=%s why=%s" % (via, e))
            return
        text = ["recv via=%s cls=%d num=%d enc=%d" % (via, cls, num, enc)]
        for k, v in fields.items():
            text.append("%s=%s" % (k, v.hex() if isinstance(v, bytes) else v))
        if num in self.seen:
            text.append("repeat=1")
        self.seen.add(num)
        self.say(" ".join(text))
        if self.opt["auto"]:
            self.answer(via, cls, fields, source)

    # -- the automatic server
    def answer(self, via, cls, f, source):
        o = self.opt
        if cls == 2:
            self.send(2, {"m_byProtocolMajor": 1, "m_byProtocolMinor": 0, "m_wVersionID": 1})
        elif cls == 200 and o["refuse"] is not None:
            self.send(101, {"m_dwReason": o["refuse"], "m_cReasonPhrease": "refused"})
        elif cls == 200:
            self.nonce = f["m_pChallengeBlob"]
            self.alg = o["alg"] if o["alg"] is not None else (f["m_dwAlgorithm"] or 0)
            ch = o["challenge"]
            self.challenge = (self.nonce if ch == "reflect" else b"" if ch == "empty"
                              else os.urandom(16).hex().encode())
            self.hello_session = f["m_tExistingSessionID"]
            self.send(300, {"m_dwAlgorithm": self.alg, "m_pChallengeBlob": self.challenge})
        elif cls == 100:
            self.on_client_reply(f)
        elif cls == 201:
            new = o["new_session"]
            if new is None:
                new = self.session_id is None or self.hello_session != self.session_id
            if new or self.session_id is None:
                self.session_id = "{%s}" % str(__import__("uuid").uuid4()).upper()
            self.send(301, {"m_dwServerExternalIPAddress": 0x7F000001, "m_bStartNewSession": 1 if new else 0,
                            "m_tServerAssignedSessionID": self.session_id,
                            "m_dwServerSessionTimeoutInSeconds": 0,
                            "m_wServerAssignedUDPRedirectPort": self.udp.getsockname()[1] if o["redirect"] else 0})
        elif cls in (202, 203):
            self.rent(cls, f["m_tRequestID"])
        elif cls == 204:
            for p in (f["m_wPort"], f["m_wPort"] + 1):
                s = self.rented.pop(p, None)
                if s:
                    self.sel.unregister(s)
                    s.close()
        elif cls == 205:
            s = self.rented.get(f["m_wSendFromPort"])
            if s:
                ip = socket.inet_ntoa(struct.pack(">I", f["m_dwDestinationIP"]))
                s.sendto(f["m_pPacket"], (ip, f["m_wDestinationPort"]))
            else:
                self.say("unrented port=%d" % f["m_wSendFromPort"])
        elif cls == 206 and via == "udp":
            self.send(304, {"m_dwSourceIPAddress": struct.unpack(">I", socket.inet_aton(source[0]))[0],
                            "m_wSourcePort": source[1], "m_tTestGUID": f["m_tTestGUID"]})
        elif cls == 207:
            self.bound = (socket.inet_ntoa(struct.pack(">I", f["m_dwOnlyAllowFromIPAddress"])),
                          f["m_wOnlyAllowFromPort"])
        elif cls == 208 and self.bound:
            self.send(305, {"m_tTestGUID": f["m_tTestGUID"]}, via="udp")
        elif cls == 209:
            self.forward = True

    def on_client_reply(self, f):
        o, P = self.opt, self.opt["password"].encode()
        if self.alg in (1, 6):
            want = digest(self.alg, self.challenge + b":" + P)
            if f["m_pReplyChallengeBlob"] != want:
                self.say("client-proof wrong")
                self.send(101, {"m_dwReason": 150, "m_cReasonPhrease": "bad password"})
                return
            self.say("client-proof right")
            if f["m_cSessionEncryptionKey"]:
                self.client_key = hashlib.new("sha1" if self.alg == 6 else "md5",
                                              f["m_cSessionEncryptionKey"] + b":" + P).hexdigest()
            proof = digest(self.alg, self.nonce + b":" + P)
            reply = o["reply"]
            if reply == "wrong":
                proof = digest(self.alg, b"wrong")
            elif reply == "echo":
                proof = f["m_pReplyChallengeBlob"]
            elif reply == "long":
                proof = proof + bytes(4)
            seed = os.urandom(16).hex()
            self.send(100, {"m_pReplyChallengeBlob": proof, "m_cSessionEncryptionKey": seed})
            self.server_key = hashlib.new("sha1" if self.alg == 6 else "md5",
                                          seed.encode() + b":" + P).hexdigest()
        else:
            self.send(100, {})

    def rent(self, cls, request):
        while True:
            a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            a.bind((self.host, 0))
            port = a.getsockname()[1]
            if cls == 202:
                socks = [a]
                break
            if port % 2 == 0 and port < 65535:
                b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    b.bind((self.host, port + 1))
                    socks = [a, b]
                    break
                except OSError:
                    b.close()
            a.close()
        for s in socks:
            self.rented[s.getsockname()[1]] = s
            self.sel.register(s, selectors.EVENT_READ, self.on_rented)
        self.say("rented port=%d" % port)
        self.send(302, {"m_tOriginalRequestID": request, "m_wPortBase": port})

    def on_command(self, _):
        line = sys.stdin.readline()
        if not line:
            sys.exit(0)
        line = line.strip()
        if not line:
            return
        c = json.loads(line)
        op = c.get("op")
        if op == "set":
            for k, v in c.items():
                if k != "op":
                    self.opt[k] = v
        elif op == "send":
            num = self.number + c["ahead"] if "ahead" in c else c.get("num")
            self.send(c["cls"], c.get("f", {}), via=c.get("via", "tcp"), num=num, enc=c.get("enc"),
                      split=c.get("split", 0), hold=c.get("hold", False))
        elif op == "burst":
            key = self.server_key
            enc = self.opt["enc"] if key else 0
            payload = encode(c["cls"], c.get("f", {}))
            nums = c["nums"] if "nums" in c else [self.number + a for a in c["ahead"]]
            if c.get("own"):
                self.number = max([self.number] + nums)
            frames = [frame(c["cls"], payload, n, enc, key) for n in nums]
            forged = []
            if c.get("via") == "udp":
                for f in frames:
                    self.udp.sendto(f, self.bound or self.client_udp)
                    if c.get("spray"):
                        forged.append(self.stranger.getrandbits(32))
                        self.udp.sendto(self.forged_frame(forged[-1]), self.bound or self.client_udp)
            elif self.conn:
                self.conn.sendall(b"".join(frames))
            self.say("burst nums=%s forged=%s" % (",".join(map(str, nums)), ",".join(map(str, forged))))
        elif op == "raw":
            if self.conn:
                self.conn.sendall(bytes.fromhex(c["hex"]))
        elif op == "udpraw":
            sock = self.other if c.get("from_other") else self.udp
            sock.sendto(bytes.fromhex(c["hex"]), ("127.0.0.1", c["port"]))
        elif op == "pause":
            # Stops (or resumes) reading the TCP connection, so the client's
            # sends back up.
            if self.conn:
                if c.get("on", True):
                    self.sel.unregister(self.conn)
                else:
                    self.sel.register(self.conn, selectors.EVENT_READ, self.on_tcp)
        elif op == "drop":
            self.drop()
        elif op == "counts":
            for port in sorted(self.rented):
                self.say("arrived port=%d packets=%d" % (port, self.arrived.get(port, 0)))
        elif op == "sweep":
            self.sweep = {"cls": c.get("cls", 1), "first": c["first"], "span": c["last"] - c["first"] + 1,
                          "total": (c["last"] - c["first"] + 1) * c.get("passes", 1),
                          "rate": c.get("rate", 20000), "start": time.monotonic(), "sent": 0}
        self.say("done")

    # The frames of the sweep that are due by now.
    def sweep_on(self):
        w = self.sweep
        target = self.bound or self.client_udp
        due = min(w["total"], int((time.monotonic() - w["start"]) * w["rate"]))
        while target and w["sent"] < due:
            try:
                self.udp.sendto(frame(w["cls"], b"", w["first"] + w["sent"] % w["span"]), target)
            except OSError:  # an earlier datagram's port-unreachable
                pass
            w["sent"] += 1
        if w["sent"] >= w["total"]:
            self.sweep = None
            self.say("swept count=%d" % w["sent"])

    def run(self):
        while True:
            for key, _ in self.sel.select(0.002 if self.sweep else None):
                key.data(key.fileobj)
            if self.sweep:
                self.sweep_on()


if __name__ == "__main__":
    Relay(*sys.argv[1:2]).run()
