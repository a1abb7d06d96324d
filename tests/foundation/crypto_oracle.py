#!/usr/bin/env python3
"""Independent model of the digests, keyed digests, key derivations, wide-block
DES and the blob envelope, written from their description with python's
hashlib/hmac and the openssl command line (single DES is three-key DES with
the same key three times, so no legacy provider is needed).

Reads one request per line on stdin, writes one hex answer per line:
  md5 DATA | sha1 DATA
  hmac_md5 KEY TEXT | hmac_sha1 KEY TEXT     (the deployed variant)
  rfc_hmac_md5 KEY TEXT | rfc_hmac_sha1 KEY TEXT
  make2key TEXT | make3key TEXT
  des MODE LENGTH enc|dec KEYTEXT DATA       (data a whole number of blocks)
  tdes enc|dec RAWKEY24 DATA                 (standard TDEA ECB)
  aes BITS enc|dec KEYTEXT DATA              (data a whole number of blocks)
  frame CLASS NUMBER TYPE PASSTEXT PAYLOAD
All arguments are hex ("-" for empty).
"""
import hashlib
import hmac
import struct
import subprocess
import sys

DEFAULT_KEY = bytes.fromhex("0123456789abcdeffedcba987654321089abcdef01234567")
MARKER = 0xDA1F7AD1


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


def openssl(cipher, key, data, decrypt):
    if not data:
        return b""
    args = ["openssl", "enc", "-" + cipher, "-nopad", "-K", key.hex()]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def _load_tdes():
    """python3-cryptography's triple DES when it is installed (much quicker
    than one openssl process per stage); None otherwise."""
    try:
        from cryptography.hazmat.primitives.ciphers import Cipher, modes
        try:
            from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
        except ImportError:
            from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES
    except ImportError:
        return None

    def run(key24, data, decrypt):
        c = Cipher(TripleDES(key24), modes.ECB())
        op = c.decryptor() if decrypt else c.encryptor()
        return op.update(data) + op.finalize()
    return run


_TDES = _load_tdes()


def des_single(key8, data, decrypt):
    if _TDES:
        return _TDES(key8 * 3, data, decrypt)
    return openssl("des-ede3", key8 * 3, data, decrypt)


def keyed(h, key, text, outer_len, long_key_len):
    if len(key) > 64:
        key = h(key).digest()[:long_key_len]
    key = key.ljust(64, b"\0")
    inner = h(bytes(k ^ 0x36 for k in key) + text).digest()
    return h(bytes(k ^ 0x5C for k in key) + inner[:outer_len]).digest()


def exchange(data, width):
    """Swaps the second word of each DES block with the first word of the next
    one inside every wide block of `width` DES blocks."""
    out = bytearray(data)
    for base in range(0, len(out), 8 * width):
        for j in range(width - 1):
            a = base + 8 * j + 4
            b = base + 8 * (j + 1)
            out[a:a + 4], out[b:b + 4] = out[b:b + 4], out[a:a + 4]
    return bytes(out)


def wide(keys, data, width, decrypt):
    """keys: the three 8-byte keys in encryption order (E k1, D k2, E k3)."""
    if decrypt:
        stages = [(keys[2], True), (keys[1], False), (keys[0], True)]
    else:
        stages = [(keys[0], False), (keys[1], True), (keys[2], False)]
    for i, (k, d) in enumerate(stages):
        data = des_single(k, data, d)
        if i < 2 and width > 1:
            data = exchange(data, width)
    return data


def key_parts(key, width):
    if width == 3:
        return [key[0:8], key[8:16], key[16:24]]
    if width == 2:
        return [key[0:8], key[8:16], key[0:8]]
    return [key[0:8]] * 3


def fold(text, width):
    n = 8 * width
    key = bytearray(DEFAULT_KEY[:n])
    parts = key_parts(DEFAULT_KEY, width)
    chars = [c & 0x7F for c in text]
    while True:
        chunk, chars = chars[:n], chars[n:]
        for i, c in enumerate(chunk):
            key[i] ^= c
        key = bytearray(wide(parts, bytes(key), width, False))
        if not chars:
            return bytes(key)


def des_filter(mode, length, decrypt, keytext, data):
    width = {1: 1, 2: 2, 3: 3}[mode]
    key = fold(keytext, width)
    parts = key_parts(key, width)
    return wide(parts, data, length, decrypt)


def aes_key(keytext, bits):
    return (hashlib.sha1(keytext).digest() + hashlib.md5(keytext).digest())[:bits // 8]


def aes_filter(bits, decrypt, keytext, data):
    key = aes_key(keytext, bits)
    try:
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    except ImportError:
        return openssl("aes-%d-ecb" % bits, key, data, decrypt)
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def frame(cls, number, etype, passtext, payload):
    protected = struct.pack(">II", MARKER, number) + payload
    if etype in (0, 1):
        return struct.pack(">II", cls, len(protected)) + protected
    block = 24 if etype == 2 else 16
    padded = protected + b"\0" * (-len(protected) % block)
    if etype == 2:
        cipher = des_filter(3, 3, False, passtext, padded)
    else:
        cipher = aes_filter({3: 128, 4: 192, 5: 256}[etype], False, passtext, padded)
    return struct.pack(">IIII", cls | 0x80000000, len(cipher) + 8, etype, len(protected)) + cipher


def answer(words):
    op = words[0]
    a = words[1:]
    if op == "md5":
        return hashlib.md5(unhex(a[0])).digest()
    if op == "sha1":
        return hashlib.sha1(unhex(a[0])).digest()
    if op == "hmac_md5":
        return keyed(hashlib.md5, unhex(a[0]), unhex(a[1]), 4, 4)
    if op == "hmac_sha1":
        return keyed(hashlib.sha1, unhex(a[0]), unhex(a[1]), 4, 4)
    if op == "rfc_hmac_md5":
        return hmac.new(unhex(a[0]), unhex(a[1]), hashlib.md5).digest()
    if op == "rfc_hmac_sha1":
        return hmac.new(unhex(a[0]), unhex(a[1]), hashlib.sha1).digest()
    if op == "make2key":
        return fold(unhex(a[0]), 2)
    if op == "make3key":
        return fold(unhex(a[0]), 3)
    if op == "des":
        return des_filter(int(a[0]), int(a[1]), a[2] == "dec", unhex(a[3]), unhex(a[4]))
    if op == "tdes":
        return openssl("des-ede3", unhex(a[1]), unhex(a[2]), a[0] == "dec")
    if op == "aes":
        return aes_filter(int(a[0]), a[1] == "dec", unhex(a[2]), unhex(a[3]))
    if op == "frame":
        return frame(int(a[0], 16), int(a[1], 16), int(a[2], 16), unhex(a[3]), unhex(a[4]))
    raise ValueError("unknown request " + op)


def main():
    for line in sys.stdin:
        words = line.split()
        if words:
            sys.stdout.write(answer(words).hex() + "\n")


if __name__ == "__main__":
    main()
