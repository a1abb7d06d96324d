import socket, sys, re
port_file, log_file = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 0))
open(port_file + '.tmp', 'w').write(str(s.getsockname()[1]))
import os; os.rename(port_file + '.tmp', port_file)
while True:
    data, peer = s.recvfrom(65535)
    text = data.decode('latin-1')
    head, _, _ = text.partition('\r\n\r\n')
    lines = head.split('\r\n')
    if not lines or not lines[0].startswith('REGISTER '):
        continue
    with open(log_file, 'a') as f:
        f.write(head + '\r\n\r\n')
    keep = [l for l in lines[1:] if re.match(r'(?i)(via|from|to|call-id|cseq|contact|expires)\s*:', l)]
    out = []
    for l in keep:
        if re.match(r'(?i)to\s*:', l) and ';tag=' not in l:
            l += ';tag=reg1'
        out.append(l)
    reply = 'SIP/2.0 200 OK\r\n' + '\r\n'.join(out) + '\r\nContent-Length: 0\r\n\r\n'
    s.sendto(reply.encode('latin-1'), peer)
