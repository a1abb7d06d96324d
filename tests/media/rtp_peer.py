#!/usr/bin/env python3
"""A SIP peer for whole-call RTP tests: registrar and called party in one.

It answers REGISTER at once and an INVITE after ringing for a while, then
talks G.711 mu-law from its media port: speech A until the switch, speech B
after it. The switch comes after --switch-after seconds of talk, or when the
file --switch-file appears; with --new-ssrc the switch also starts a new
stream (new SSRC, sequence and timestamp base) without a new offer. A
stranger (--stranger ip) may send speech C to the caller's media port while
the call rings. What the peer hears is kept as 16-bit WAV files laid out by
RTP timestamp: heard-before.wav and heard-after.wav (split at the switch);
the stranger's socket counts what reaches it. After --talk seconds of talk it
writes "done" into the output directory and only answers SIP from then on.
"""
import argparse
import os
import random
import re
import select
import socket
import struct
import sys
import time
import wave


def ulaw_encode(sample):
    sign = 0x80 if sample < 0 else 0
    if sample < 0:
        sample = -sample
    sample = min(sample, 32635) + 0x84
    exponent = 7
    mask = 0x4000
    while exponent > 0 and not sample & mask:
        exponent -= 1
        mask >>= 1
    mantissa = (sample >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


def ulaw_decode(byte):
    byte = ~byte & 0xFF
    t = ((byte & 0x0F) << 3) + 0x84
    t <<= (byte & 0x70) >> 4
    return (0x84 - t) if byte & 0x80 else (t - 0x84)


ULAW_DECODE = [ulaw_decode(b) for b in range(256)]


def read_wav(path):
    with wave.open(path, 'rb') as w:
        data = w.readframes(w.getnframes())
    samples = struct.unpack('<%dh' % (len(data) // 2), data)
    return bytes(ulaw_encode(s) for s in samples)


def write_wav(path, samples):
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(struct.pack('<%dh' % len(samples), *samples))


class Heard:
    """Received audio placed by RTP timestamp, so that lost packets leave
    silence and the file keeps real time."""

    def __init__(self):
        self.samples = []
        self.base = None

    def add(self, timestamp, payload):
        if self.base is None:
            self.base = timestamp
        at = (timestamp - self.base) & 0xFFFFFFFF
        if at > 8000 * 120:
            return
        end = at + len(payload)
        if len(self.samples) < end:
            self.samples.extend([0] * (end - len(self.samples)))
        self.samples[at:end] = [ULAW_DECODE[b] for b in payload]


def header(text, name):
    m = re.search(r'^' + name + r'\s*:\s*(.*)$', text, re.I | re.M)
    return m.group(1).strip() if m else ''


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--sip', required=True)          # ip:port
    p.add_argument('--media-port', type=int, required=True)
    p.add_argument('--speech-a', required=True)
    p.add_argument('--speech-b', required=True)
    p.add_argument('--out', required=True)
    p.add_argument('--ring', type=float, default=0.2)
    p.add_argument('--talk', type=float, default=8)
    p.add_argument('--switch-after', type=float, default=0)
    p.add_argument('--switch-file', default='')
    p.add_argument('--new-ssrc', action='store_true')
    p.add_argument('--stranger', default='')
    p.add_argument('--speech-c', default='')
    a = p.parse_args()
    ip, port = a.sip.split(':')
    sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sip.bind((ip, int(port)))
    media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    media.bind((ip, a.media_port))
    stranger = None
    if a.stranger:
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.bind((a.stranger, 0))
    speech = {'A': read_wav(a.speech_a), 'B': read_wav(a.speech_b)}
    speech_c = read_wav(a.speech_c) if a.speech_c else b''
    log = open(os.path.join(a.out, 'peer.log'), 'a', buffering=1)

    call = None          # the INVITE's text and source
    ring_until = None
    talk_from = None
    switched_at = None
    done = False
    caller_media = None
    heard = {'before': Heard(), 'after': Heard()}
    stranger_got = 0
    out_stream = {'ssrc': random.getrandbits(32), 'seq': random.getrandbits(16), 'ts': random.getrandbits(32),
                  'source': 'A', 'at': 0}
    stranger_stream = {'seq': 1000, 'ts': 5000, 'at': 0, 'ssrc': 0x57A4E6E5}
    next_send = None
    tag = '%08x' % random.getrandbits(32)

    def reply(req, src, code, reason, extra='', body=''):
        lines = ['SIP/2.0 %d %s' % (code, reason)]
        for line in req.split('\r\n\r\n', 1)[0].split('\r\n')[1:]:
            name = line.split(':', 1)[0].strip().lower()
            if name in ('via', 'v', 'from', 'f', 'call-id', 'i', 'cseq'):
                lines.append(line)
        to = header(req, 'To') or header(req, 't')
        if code > 100 and ';tag=' not in to:
            to += ';tag=' + tag
        lines.append('To: ' + to)
        if req.startswith('REGISTER'):
            # A registrar answers with the bindings it keeps.
            contact = header(req, 'Contact') or header(req, 'm')
            lines.append('Contact: %s;expires=3600' % contact)
        else:
            lines.append('Contact: <sip:bob@%s:%s>' % (ip, port))
        if extra:
            lines.append(extra)
        if body:
            lines.append('Content-Type: application/sdp')
        lines.append('Content-Length: %d' % len(body))
        sip.sendto(('\r\n'.join(lines) + '\r\n\r\n' + body).encode(), src)

    def rtp(stream, payload, pt=0):
        pkt = struct.pack('!BBHII', 0x80, pt, stream['seq'] & 0xFFFF, stream['ts'] & 0xFFFFFFFF,
                          stream['ssrc']) + payload
        stream['seq'] += 1
        stream['ts'] += 160
        return pkt

    while True:
        now = time.monotonic()
        timeout = 0.02
        if next_send is not None:
            timeout = max(0.0, min(timeout, next_send - now))
        socks = [sip, media] + ([stranger] if stranger else [])
        ready, _, _ = select.select(socks, [], [], timeout)
        for s in ready:
            data, src = s.recvfrom(4096)
            if s is stranger:
                stranger_got += 1
                continue
            if s is media:
                if len(data) > 12 and data[0] >> 6 == 2 and data[1] & 0x7F == 0 and talk_from is not None \
                        and not done:
                    ts = struct.unpack('!I', data[4:8])[0]
                    heard['after' if switched_at is not None else 'before'].add(ts, data[12:])
                continue
            text = data.decode(errors='replace')
            first = text.split('\r\n', 1)[0]
            log.write('%.3f %s from %s\n' % (now, first, src))
            if first.startswith('REGISTER'):
                reply(text, src, 200, 'OK')
            elif first.startswith('INVITE'):
                if call is None:
                    reply(text, src, 100, 'Trying')
                    reply(text, src, 180, 'Ringing')
                    call = (text, src)
                    ring_until = now + a.ring
                    m = re.search(r'^c=IN IP4 (\S+)', text, re.M)
                    mp = re.search(r'^m=audio (\d+)', text, re.M)
                    caller_media = (m.group(1), int(mp.group(1)))
                    log.write('caller media %s:%d\n' % caller_media)
                    if stranger:
                        next_send = now
            elif first.startswith('ACK'):
                if talk_from is None:
                    talk_from = now
                    next_send = now
                    open(os.path.join(a.out, 'answered'), 'w').close()
            elif first.startswith('BYE') or first.startswith('CANCEL'):
                reply(text, src, 200, 'OK')
            elif first.startswith('OPTIONS') or first.startswith('SUBSCRIBE') or first.startswith('NOTIFY'):
                reply(text, src, 200, 'OK')
        now = time.monotonic()
        if call and ring_until is not None and now >= ring_until:
            ring_until = None
            sdp = ('v=0\r\no=bob 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n'
                   'm=audio %d RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n' % (ip, ip, a.media_port))
            reply(call[0], call[1], 200, 'OK', '', sdp)
        if next_send is not None and now >= next_send:
            next_send += 0.02
            if talk_from is None:
                # Ringing: only the stranger talks.
                if stranger and ring_until is not None and caller_media:
                    chunk = speech_c[stranger_stream['at']:stranger_stream['at'] + 160]
                    stranger_stream['at'] += 160
                    if len(chunk) == 160:
                        stranger.sendto(rtp(stranger_stream, chunk), caller_media)
                elif ring_until is None:
                    next_send = None
                continue
            if done:
                next_send = None
                continue
            if switched_at is None and ((a.switch_after and now - talk_from >= a.switch_after) or
                                        (a.switch_file and os.path.exists(a.switch_file))):
                switched_at = now
                out_stream['source'] = 'B'
                out_stream['at'] = 0
                if a.new_ssrc:
                    out_stream['ssrc'] = random.getrandbits(32)
                    out_stream['seq'] = random.getrandbits(16)
                    out_stream['ts'] = random.getrandbits(32)
                log.write('%.3f switched to B, ssrc %08x\n' % (now, out_stream['ssrc']))
            src = speech[out_stream['source']]
            chunk = src[out_stream['at']:out_stream['at'] + 160]
            out_stream['at'] += 160
            if len(chunk) < 160:
                chunk = chunk + bytes([0xFF]) * (160 - len(chunk))
            media.sendto(rtp(out_stream, chunk), caller_media)
            if now - talk_from >= a.talk:
                done = True
                write_wav(os.path.join(a.out, 'heard-before.wav'), heard['before'].samples)
                write_wav(os.path.join(a.out, 'heard-after.wav'), heard['after'].samples)
                with open(os.path.join(a.out, 'stranger-got'), 'w') as f:
                    f.write('%d\n' % stranger_got)
                with open(os.path.join(a.out, 'done'), 'w') as f:
                    f.write('done\n')
                log.write('%.3f done; stranger got %d\n' % (now, stranger_got))


if __name__ == '__main__':
    sys.exit(main())
