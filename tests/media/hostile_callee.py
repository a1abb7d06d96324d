# A callee on 127.0.0.1 that answers the phone's INVITE with PCMU and then
# plays the hostile sender from its own SDP address: three packets of one
# source whose timestamps jump (the jump confirmed by a packet numbered
# below one still held), a stream, a forged pair like it inside the stream,
# and the stream again. Then it checks that the phone still answers, and
# hangs up. Each step reached is a line in the log.
#   hostile_callee.py PORT_FILE LOG_FILE
# With "reinvite COUNT MARK" it sends COUNT re-INVITEs in the call instead,
# one after the other as fast as they are answered; after MARK of them and
# after the last it logs "at N" and waits until the file LOG_FILE.N exists.
import os
import re
import socket
import struct
import sys
import time

port_file, log_file = sys.argv[1], sys.argv[2]
sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sip.bind(('127.0.0.1', 0))
rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rtp.bind(('127.0.0.1', 0))
sip_port = sip.getsockname()[1]
rtp_port = rtp.getsockname()[1]


def log(line):
    with open(log_file, 'a') as f:
        f.write(line + '\n')


def headers(text):
    head = text.partition('\r\n\r\n')[0].split('\r\n')
    return head[0], head[1:]


def values(lines, *names):
    out = []
    for l in lines:
        m = re.match(r'(?i)\s*([A-Za-z-]+)\s*:\s*(.*)$', l)
        if m and m.group(1).lower() in names:
            out.append(m.group(2))
    return out


def receive(match, seconds):
    """The next datagram whose first line matches, with its source."""
    sip.settimeout(0.2)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data, peer = sip.recvfrom(65535)
        except socket.timeout:
            continue
        text = data.decode('latin-1')
        if re.match(match, text):
            return text, peer
    return None, None


def transaction(request, peer, match, seconds=30):
    """Sends a request until a final response to it matching `match` comes."""
    cseq = re.search(r'\r\nCSeq: (.*)\r\n', request).group(1)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        sip.sendto(request.encode('latin-1'), peer)
        text, _ = receive(r'SIP/2\.0 [2-6]', 0.5)
        if text and re.match(match, text) and cseq in values(headers(text)[1], 'cseq'):
            return text
    return None


with open(port_file + '.tmp', 'w') as f:
    f.write(str(sip_port))
os.rename(port_file + '.tmp', port_file)

invite, phone = receive(r'INVITE ', 300)
if not invite:
    log('no INVITE')
    sys.exit(1)
first, lines = headers(invite)
via = values(lines, 'via', 'v')
caller = values(lines, 'from', 'f')[0]
callee = values(lines, 'to', 't')[0] + ';tag=hostile1'
call_id = values(lines, 'call-id', 'i')[0]
cseq = values(lines, 'cseq')[0]
contact = re.search(r'<([^>]*)>', values(lines, 'contact', 'm')[0]).group(1)
body = invite.partition('\r\n\r\n')[2]
media_ip = re.search(r'c=IN IP4 (\S+)', body).group(1)
media_port = int(re.search(r'm=audio (\d+)', body).group(1))
log('INVITE to %s, media at %s:%d' % (first.split()[1], media_ip, media_port))

sdp = ('v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n'
       'm=audio %d RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n' % rtp_port)
ok = ('SIP/2.0 200 OK\r\n' + ''.join('Via: %s\r\n' % v for v in via) +
      'From: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %s\r\nContact: <sip:bob@127.0.0.1:%d>\r\n'
      'Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s'
      % (caller, callee, call_id, cseq, sip_port, len(sdp), sdp))
acked = False
for _ in range(60):
    sip.sendto(ok.encode('latin-1'), phone)
    text, _ = receive(r'ACK ', 0.5)
    if text:
        acked = True
        break
if not acked:
    log('no ACK')
    sys.exit(1)
log('answered')

# The phone's media is running once its first packet comes (or after a while).
rtp.settimeout(5)
try:
    rtp.recvfrom(2048)
    log('phone media')
except socket.timeout:
    pass

def reinvites(count, mark):
    cseq = 1
    for n in range(1, count + 1):
        cseq += 1
        branch = 'z9hG4bKre%d' % n
        offer = sdp.replace('o=- 1 1', 'o=- 1 %d' % (n + 1))
        request = ('INVITE %s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=%s\r\nMax-Forwards: 70\r\n'
                   'From: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %d INVITE\r\n'
                   'Contact: <sip:bob@127.0.0.1:%d>\r\nContent-Type: application/sdp\r\n'
                   'Content-Length: %d\r\n\r\n%s'
                   % (contact, sip_port, branch, callee, caller, call_id, cseq, sip_port, len(offer), offer))
        answer = transaction(request, phone, r'SIP/2\.0 200')
        if not answer:
            log('re-INVITE %d unanswered' % n)
            return False
        to = values(headers(answer)[1], 'to', 't')[0]
        ack = ('ACK %s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=%sack\r\nMax-Forwards: 70\r\n'
               'From: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %d ACK\r\nContent-Length: 0\r\n\r\n'
               % (contact, sip_port, branch, callee, to, call_id, cseq))
        sip.sendto(ack.encode('latin-1'), phone)
        if n in (mark, count):
            log('at %d' % n)
            while not os.path.exists('%s.%d' % (log_file, n)):
                time.sleep(0.05)
    return True


if len(sys.argv) > 3 and sys.argv[3] == 'reinvite':
    if reinvites(int(sys.argv[4]), int(sys.argv[5])):
        bye = ('BYE %s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKhostilebye\r\nMax-Forwards: 70\r\n'
               'From: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %d BYE\r\nContent-Length: 0\r\n\r\n'
               % (contact, sip_port, callee, caller, call_id, int(sys.argv[4]) + 2))
        if transaction(bye, phone, r'SIP/2\.0 200'):
            log('BYE answered')
    sys.exit(0)

ssrc = 0x5EED1234
target = (media_ip, media_port)


def packet(seq, ts):
    rtp.sendto(struct.pack('!BBHII', 0x80, 0, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc) + b'\xff' * 160, target)


jump = 201326592
# The three packets, 4 ms apart.
for seq, ts in ((63756, 0), (4, jump), (0, jump + 40)):
    packet(seq, ts)
    time.sleep(0.004)
# The stream goes on from there.
seq, ts = 5, jump + 160
for _ in range(25):
    packet(seq, ts)
    seq, ts = seq + 1, ts + 160
    time.sleep(0.02)
# A forged pair right after a packet of the stream, while that one is held,
# and the stream on the forged timeline; three times over.
for _ in range(3):
    forged = ts + 0x30000000
    packet(seq + 10, forged)
    time.sleep(0.004)
    packet(seq + 5, forged + 40)
    seq, ts = seq + 11, forged + 160
    for _ in range(25):
        packet(seq, ts)
        seq, ts = seq + 1, ts + 160
        time.sleep(0.02)
log('sent')

options = ('OPTIONS sip:alice@%s:%d SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKhostileopt\r\n'
           'Max-Forwards: 70\r\nFrom: <sip:bob@127.0.0.1>;tag=hostile2\r\nTo: <sip:alice@%s>\r\n'
           'Call-ID: hostile-options\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n'
           % (phone[0], phone[1], sip_port, phone[0]))
if transaction(options, phone, r'SIP/2\.0 200'):
    log('OPTIONS answered')
bye = ('BYE %s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKhostilebye\r\nMax-Forwards: 70\r\n'
       'From: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n'
       % (contact, sip_port, callee, caller, call_id))
if transaction(bye, phone, r'SIP/2\.0 200'):
    log('BYE answered')
