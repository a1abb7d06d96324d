/*
 * Wraps a POSIX socket descriptor in a Winsock-style interface. Each failure turns errno into a
 * Winsock code with VsErrnoToWinsock, stores it as the last error, and pushes an error-stack entry
 * whose text comes from kNetStrings by message id, with addresses filled in. CVsSocketBuffer sits
 * on the socket's single-call receive and send and keeps two heap queues, each with an offset and
 * a count. The queues grow within configured maxima and shift or shrink after data is consumed.
 * VsNetInitialize and VsNetUninitialize count users under a mutex and start or stop the platform
 * layer only on the first and the last use, through a replaceable table of calls.
 */
#include "net/vssocket.h"

#include "foundation/vserror.h"
#include "foundation/vssystem.h"
#include "net/vsnetmodule.h"
#include "portability/syscalls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Record looks texts up by these ids, and the zero id with null text ends the table.
const STVsModuleString kNetStrings[] = {
    {10, "Cannot create a TCP/IP socket."},
    {20, "Cannot create a UDP/IP socket."},
    {30, "Cannot bind to \"%s\"."},
    {40, "Cannot connect to \"%s\" with ip address of \"%s\"."},
    {50, "Cannot listen on \"%s\"."},
    {60, "Cannot accept on \"%s\"."},
    {70, "Cannot shutdown on \"%s\"."},
    {80, "Cannot close socket."},
    {90, "Cannot get socket option."},
    {100, "Cannot set socket option."},
    {110, "Cannot read on \"%s\"."},
    {120, "Cannot receive socket data on \"%s\"."},
    {130, "Cannot send socket data."},
    {140, "Cannot send socket data to \"%s\"."},
    {150, "Cannot obtain local IP address."},
    {160, "Cannot obtain remote IP address."},
    {170, "Cannot set socket to blocking or non-blocking."},
    {0, nullptr},
};

// Holds only the end entry, so the module maps no result codes.
const STVsModuleHResult kNetResults[] = {{0, 0}};

// The process-wide socket lock taken around accept.
std::recursive_mutex &SocketLock() {
  // Built on first use. It is recursive, so a thread that already holds it can take it again.
  static std::recursive_mutex lock;
  return lock;
}

void SetLastFromErrno() { WSASetLastError(VsErrnoToWinsock(errno)); }

// Fills each "%s" in order.
CVsString FillIn(const char *text, const CVsString &a, const CVsString &b) {
  std::string out;
  int used = 0;
  for (const char *p = text; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      const CVsString &v = used == 0 ? a : b;
      out += static_cast<const char *>(v);
      ++used;
      ++p;
    } else {
      out += *p;
    }
  }
  return CVsString(out.c_str());
}

}  // namespace

// 0 stays 0, EPIPE is reported as a reset, ENOMEM as no buffer space, and any unlisted value comes
// back as 10000 plus the errno value.
int VsErrnoToWinsock(int error) {
  switch (error) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return 10000 + error;
  }
}

// ---- CVsSocket ---------------------------------------------------------------

void CVsSocket::Record(uint32_t messageId, const CVsString &fill1, const CVsString &fill2) {
  // The last error is saved first and restored at the end, so callers still read the socket's code
  // after the message has been built and pushed.
  int e = WSAGetLastError();
  bool found = false;
  CVsString text = VsInternal_GetStringFromTable(kNetStrings, messageId, &found);
  CVsString message = FillIn(text, fill1, fill2);
  VsNewErrorStackElement(true, VS_NET_RESULT(e), message, 6, VsGetCVsNetModule(), nullptr, 0);
  WSASetLastError(e);
}

void CVsSocket::RecordWithLocal(uint32_t messageId) {
  int e = WSAGetLastError();
  CVsIPAddress local(0u, 0);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (getsockname(Fd(), reinterpret_cast<sockaddr *>(&sa), &len) == 0)
    local.SetAddress(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
  WSASetLastError(e);
  Record(messageId, local.GetDotIP(true));
}

bool CVsSocket::Create(TSocketType type) {
  // Any socket this object already holds is closed first.
  Close();
  // SOCK_CLOEXEC keeps the descriptor out of programs started with exec. On failure, message 10 is
  // used for stream sockets and 20 for datagram ones.
  int fd = socket(AF_INET, (type == eStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastFromErrno();
    Record(type == eStream ? 10 : 20);
    return false;
  }
  m_nSocket = static_cast<uint32_t>(fd);
  // eDatagramNoReset: the platform reports no port-unreachable resets on
  // unconnected datagram sockets, so there is nothing to switch off.
  return true;
}

bool CVsSocket::Bind(const CVsIPAddress &address) {
  if (bind(Fd(), address.GetSockAddr(), CVsIPAddress::kSockAddrSize) != 0) {
    SetLastFromErrno();
    Record(30, address.GetDotIP(true));
    return false;
  }
  return true;
}

bool CVsSocket::Connect(const CVsIPAddress &address) {
  if (connect(Fd(), address.GetSockAddr(), CVsIPAddress::kSockAddrSize) != 0) {
    SetLastFromErrno();
    int e = WSAGetLastError();
    // The message carries both the host form, which may be a name, and the dotted address, each
    // with its port.
    Record(40, address.GetHost(true), address.GetDotIP(true));
    WSASetLastError(e);
    return false;
  }
  return true;
}

bool CVsSocket::Listen(int backlog) {
  if (listen(Fd(), backlog) != 0) {
    SetLastFromErrno();
    RecordWithLocal(50);
    return false;
  }
  return true;
}

bool CVsSocket::Accept(CVsSocket &socket, CVsIPAddress &peer) {
  // The process-wide lock serializes accepts across all sockets.
  std::lock_guard<std::recursive_mutex> guard(SocketLock());
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  int fd = accept4(Fd(), reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    SetLastFromErrno();
    RecordWithLocal(60);
    return false;
  }
  // The new descriptor is handed to socket, and peer is reset so no old name survives.
  socket = static_cast<uint32_t>(fd);
  peer.Init();
  peer.SetAddress(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
  return true;
}

bool CVsSocket::Shutdown(int how) {
  if (shutdown(Fd(), how) != 0) {
    SetLastFromErrno();
    RecordWithLocal(70);
    return false;
  }
  return true;
}

// Closing an object without a socket succeeds. EINTR from close still counts as closed and the
// handle is cleared, while any other failure keeps the handle.
bool CVsSocket::Close() {
  if (m_nSocket == kNoSocket)
    return true;
  if (close(Fd()) != 0 && errno != EINTR) {
    SetLastFromErrno();
    Record(80);
    return false;
  }
  m_nSocket = kNoSocket;
  return true;
}

bool CVsSocket::GetOption(int level, int name, void *buffer, uint32_t *length) {
  // Length is in and out; with a null length, getsockopt is given a zero-length buffer.
  socklen_t len = length ? *length : 0;
  if (getsockopt(Fd(), level, name, buffer, &len) != 0) {
    SetLastFromErrno();
    Record(90);
    return false;
  }
  if (length)
    *length = len;
  return true;
}

bool CVsSocket::GetOption(int level, int name, int &value) {
  uint32_t len = sizeof(int);
  return GetOption(level, name, &value, &len);
}

bool CVsSocket::SetOption(int level, int name, const void *buffer, uint32_t length) {
  if (setsockopt(Fd(), level, name, buffer, length) != 0) {
    SetLastFromErrno();
    Record(100);
    return false;
  }
  return true;
}

bool CVsSocket::SetOption(int level, int name, int value) {
  return SetOption(level, name, &value, sizeof(value));
}

// With enable set, close waits up to seconds for unsent data, as SO_LINGER defines.
bool CVsSocket::SetLinger(bool enable, uint16_t seconds) {
  linger value{};
  value.l_onoff = enable ? 1 : 0;
  value.l_linger = seconds;
  return SetOption(SOL_SOCKET, SO_LINGER, &value, sizeof(value));
}

bool CVsSocket::SetBlocking(bool blocking) {
  // Without a socket this fails without recording anything. A non-zero FIONBIO value makes the
  // socket non-blocking.
  if (m_nSocket == kNoSocket)
    return false;
  ULONG nonBlocking = blocking ? 0 : 1;
  if (ioctlsocket(Fd(), VS_FIONBIO, &nonBlocking) != 0) {
    SetLastFromErrno();
    Record(170);
    return false;
  }
  return true;
}

// Loops until length bytes arrive or the peer closes, retrying EINTR. A peer that sends 60 of 100
// bytes and closes gives true with received 60. On an error, received keeps the bytes already
// read.
bool CVsSocket::Recv(void *buffer, uint32_t length, uint32_t &received, int flags) {
  received = 0;
  if (!buffer)
    return false;
  while (received < length) {
    ssize_t n = recv(Fd(), static_cast<char *>(buffer) + received, length - received, flags);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      SetLastFromErrno();
      RecordWithLocal(110);
      return false;
    }
    if (n == 0)
      break;
    received += static_cast<uint32_t>(n);
  }
  return true;
}

bool CVsSocket::AsyncRecv(void *buffer, uint32_t length, uint32_t &received, int flags) {
  received = 0;
  ssize_t n;
  // One recv only; a would-block result takes the error path and is recorded.
  do {
    n = recv(Fd(), buffer, length, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastFromErrno();
    RecordWithLocal(110);
    return false;
  }
  received = static_cast<uint32_t>(n);
  return true;
}

bool CVsSocket::RecvFrom(void *buffer, uint32_t length, uint32_t &received, CVsIPAddress &sender,
                         int flags) {
  received = 0;
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ssize_t n;
  do {
    n = recvfrom(Fd(), buffer, length, flags, reinterpret_cast<sockaddr *>(&sa), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastFromErrno();
    // A reset from an earlier datagram is reported as success with received 0, nothing recorded
    // and sender unchanged.
    if (WSAGetLastError() == WSAECONNRESET)
      return true;
    RecordWithLocal(110);
    return false;
  }
  received = static_cast<uint32_t>(n);
  sender.Init();
  sender.SetAddress(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
  return true;
}

bool CVsSocket::Send(const void *data, uint32_t length, int flags) {
  uint32_t done = 0;
  int pauses = 0;
  while (done < length) {
    // MSG_NOSIGNAL makes a closed peer fail with EPIPE, reported as a reset, instead of raising
    // SIGPIPE.
    ssize_t n = send(Fd(), static_cast<const char *>(data) + done, length - done, flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      SetLastFromErrno();
      // No buffer space is usually brief; wait a little, but not for ever.
      if (WSAGetLastError() == WSAENOBUFS && pauses < kNoBufferRetries) {
        // The pauses are counted over the whole call and are not reset after progress. A later
        // failure reports no count of what already went.
        ++pauses;
        Sleep(kNoBufferPauseMs);
        continue;
      }
      Record(130);
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  return true;
}

bool CVsSocket::AsyncSend(const void *data, uint32_t length, uint32_t &sent, int flags) {
  sent = 0;
  ssize_t n;
  do {
    n = send(Fd(), data, length, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Would block leaves sent at 0 and does not touch the last error.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return true;  // would block: nothing went, nothing wrong
    SetLastFromErrno();
    Record(130);
    return false;
  }
  sent = static_cast<uint32_t>(n);
  return true;
}

bool CVsSocket::SendTo(const void *data, uint32_t length, const CVsIPAddress &target, int flags) {
  ssize_t n;
  do {
    n = sendto(Fd(), data, length, flags | MSG_NOSIGNAL, target.GetSockAddr(),
               CVsIPAddress::kSockAddrSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastFromErrno();
    if (WSAGetLastError() == WSAECONNRESET)
      return true;
    Record(140, target.GetDotIP(true));
    return false;
  }
  // A datagram sent only in part is reported as WSAEMSGSIZE.
  if (static_cast<uint32_t>(n) != length) {
    WSASetLastError(WSAEMSGSIZE);
    Record(140, target.GetDotIP(true));
    return false;
  }
  return true;
}

bool CVsSocket::GetLocalAddress(CVsIPAddress &address) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (getsockname(Fd(), reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    SetLastFromErrno();
    Record(150);
    return false;
  }
  // The port is set apart because SetAddress would keep the old port when the socket's port is 0.
  // The stored host name is left as it was.
  address.SetAddress(ntohl(sa.sin_addr.s_addr), 0);
  address.SetPort(ntohs(sa.sin_port));
  return true;
}

bool CVsSocket::GetRemoteAddress(CVsIPAddress &address) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (getpeername(Fd(), reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    SetLastFromErrno();
    Record(160);
    return false;
  }
  address.SetAddress(ntohl(sa.sin_addr.s_addr), 0);
  address.SetPort(ntohs(sa.sin_port));
  return true;
}

bool CVsSocket::IsUdpSocket() {
  int type = 0;
  // A failed query records message 90 and gives false.
  return GetOption(SOL_SOCKET, SO_TYPE, type) && type == SOCK_DGRAM;
}

bool CVsSocket::IsTcpSocket() {
  int type = 0;
  return GetOption(SOL_SOCKET, SO_TYPE, type) && type == SOCK_STREAM;
}

bool CVsSocket::IsListening() {
  int on = 0;
  return GetOption(SOL_SOCKET, SO_ACCEPTCONN, on) && on != 0;
}

uint32_t CVsSocket::GetMaxMsgSize() {
  // The platform has no maximum-message-size option; a datagram fits an
  // Ethernet frame.
  WSASetLastError(WSAENOPROTOOPT);
  return 1500;
}

bool CVsSocket::OpenUdpUnicast(const CVsIPAddress &address) {
  if (!Create(eDatagram))
    return false;
  if (!Bind(address)) {
    Close();
    return false;
  }
  return true;
}

bool CVsSocket::OpenUdpMulticast(const CVsIPAddress &group) {
  if (!Create(eDatagram))
    return false;
  // The socket binds the any address on the group's port. SO_REUSEADDR must be set before the bind
  // so several sockets can share that port. Interface 0 joins on the default interface, and any
  // failure closes the socket.
  CVsIPAddress any(0u, group.GetPort());
  ip_mreq request{};
  request.imr_multiaddr.s_addr = htonl(group.GetAddress());
  request.imr_interface.s_addr = 0;
  if (!SetOption(SOL_SOCKET, SO_REUSEADDR, 1) || !Bind(any) ||
      !SetOption(IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request))) {
    Close();
    return false;
  }
  return true;
}

bool CVsSocket::OpenTcpListener(const CVsIPAddress &address) {
  // The backlog is 128.
  return Create(eStream) && Bind(address) && Listen(128);
}

bool CVsSocket::OpenTcpConnection(const CVsIPAddress &address) {
  if (!Create(eStream))
    return false;
  if (!Connect(address)) {
    Close();
    return false;
  }
  return true;
}

bool CVsSocket::OpenTcpConnection(const char *host, uint16_t port) {
  CVsIPAddress address;
  address.LookupHost(host, 0);
  // A non-zero port overrides both a port in the host text and the port of the answer.
  if (port != 0)
    address.SetPort(port);
  return OpenTcpConnection(address);
}

int VsReadSelect(const CVsSocket &socket, uint32_t milliseconds) {
  pollfd p{socket.Fd(), POLLIN, 0};
  // 0xFFFFFFFF waits without end, and other values above INT_MAX are clamped, so 5000 waits 5
  // seconds. The result is poll's count: 1 for readable, 0 on timeout, and -1 for an error or a
  // descriptor that is not open.
  int timeout = milliseconds == 0xFFFFFFFFu ? -1 : static_cast<int>(milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF : milliseconds);
  int n = poll(&p, 1, timeout);
  if (n > 0 && (p.revents & POLLNVAL))
    return -1;
  return n;
}

// ---- CVsSocketBuffer ---------------------------------------------------------

static const char kEmptyArea[10] = {};

CVsSocketBuffer::CVsSocketBuffer(uint32_t receiveMaximum, uint32_t sendMaximum) {
  Init(receiveMaximum, sendMaximum);
}

CVsSocketBuffer::~CVsSocketBuffer() { Destroy(); }

// Nothing is allocated until first needed, and a read size of 0 makes the first adaptive read 500
// bytes.
void CVsSocketBuffer::Init(uint32_t receiveMaximum, uint32_t sendMaximum) {
  m_pReceive = nullptr;
  m_nUnread = m_nReceiveCapacity = m_nReceiveOffset = 0;
  m_pSend = nullptr;
  m_nQueued = m_nSendCapacity = m_nSendOffset = 0;
  m_nReceiveMaximum = receiveMaximum;
  m_nSendMaximum = sendMaximum;
  m_nReadSize = 0;
}

void CVsSocketBuffer::Destroy() {
  _Vs_SmartFree(m_pReceive);
  _Vs_SmartFree(m_pSend);
  m_nUnread = m_nReceiveCapacity = m_nReceiveOffset = 0;
  m_nQueued = m_nSendCapacity = m_nSendOffset = 0;
}

void CVsSocketBuffer::SetBufferSizes(uint32_t receiveMaximum, uint32_t sendMaximum) {
  m_nReceiveMaximum = receiveMaximum;
  m_nSendMaximum = sendMaximum;
}

// A NUL is written after the unread bytes so the data can be read as C text. This stays in bounds
// because every block is allocated one byte over its capacity. Without a block the static zero
// area is returned.
const char *CVsSocketBuffer::GetBuffer() {
  if (!m_pReceive)
    return kEmptyArea;
  m_pReceive[m_nReceiveOffset + m_nUnread] = 0;
  return reinterpret_cast<const char *>(m_pReceive + m_nReceiveOffset);
}

// n is clipped to the count, and consuming everything just resets the offset. Up to an offset of
// 10240 only the offset advances; beyond that, or when n is 0, the rest is moved to the front. A
// block with more than 10240 spare bytes is shrunk to fit, keeping the old block if realloc fails.
// For example, with capacity 30000, offset 0 and 25000 queued, consuming 20000 gives offset 20000.
// Consuming 1000 more moves 4000 bytes to the front and shrinks the capacity to 4000.
void CVsSocketBuffer::Consume(Queue q, uint32_t n) {
  if (!q.block)
    return;
  if (n > q.count)
    n = q.count;
  if (n == q.count) {
    q.count = 0;
    q.offset = 0;
    return;
  }
  if (q.offset <= 10240 && n != 0) {
    q.offset += n;
    q.count -= n;
  } else {
    memmove(q.block, q.block + q.offset + n, q.count - n);
    q.count -= n;
    q.offset = 0;
  }
  if (static_cast<uint64_t>(q.offset) + q.count + 10240 < q.capacity) {
    uint32_t size = q.offset + q.count;
    void *p = VsRealloc(q.block, size_t(size) + 1);
    if (p) {
      q.block = static_cast<uint8_t *>(p);
      q.capacity = size;
    }
  }
}

void CVsSocketBuffer::ConsumeBuffer(uint32_t n) {
  Consume(Queue{m_pReceive, m_nUnread, m_nReceiveCapacity, m_nReceiveOffset}, n);
}

void CVsSocketBuffer::SendConsumeBuffer(uint32_t n) {
  Consume(Queue{m_pSend, m_nQueued, m_nSendCapacity, m_nSendOffset}, n);
}

void CVsSocketBuffer::CleanBuffers() {
  ConsumeBuffer(m_nUnread);
  SendConsumeBuffer(m_nQueued);
}

// The first block is exactly n bytes plus one. When the free tail is too small, the data is
// compacted with Consume(q, 0) and the block is resized to exactly count + n, refused above
// maximum. Capacity 1000 with offset 800, 150 queued and n 200 ends at capacity 350 with offset 0.
bool CVsSocketBuffer::MakeRoom(Queue q, uint32_t n, uint32_t maximum) {
  if (!q.block) {
    if (n > maximum)
      return false;
    q.block = static_cast<uint8_t *>(VsAlloc(size_t(n) + 1));
    if (!q.block)
      return false;
    q.count = q.offset = 0;
    q.capacity = n;
    return true;
  }
  if (static_cast<uint64_t>(q.capacity) - q.offset - q.count >= n)
    return true;
  Consume(q, 0);
  uint64_t needed = uint64_t(q.count) + n + q.offset;
  if (needed > maximum)
    return false;
  void *p = VsRealloc(q.block, size_t(needed) + 1);
  if (!p)
    return false;
  q.block = static_cast<uint8_t *>(p);
  q.capacity = static_cast<uint32_t>(needed);
  return true;
}

void CVsSocketBuffer::HugeBuffer(const char *prefix, uint32_t capacity, uint32_t requested,
                                 uint32_t offset, uint32_t count) {
  // Writes nothing unless an error sink is loaded.
  if (!g_bHasLoadedErrorSink)
    return;
  CVsString line;
  line.Format("%s ALLOC=%u SEND=%u POS=%u FILL=%u", prefix, capacity, requested, offset, count);
  VsOutputDebug(line, nullptr, 0);
}

bool CVsSocketBuffer::AsyncRecv(CVsSocket &socket, uint32_t n) {
  // An n of 0 uses the adaptive size, starting at 500. Each time the unread bytes reach it, the
  // size grows by 1024 up to 20000, so 500 becomes 1524. The read fills all free tail room, which
  // can exceed n.
  if (n == 0) {
    n = m_nReadSize < 500 ? 500 : m_nReadSize;
    m_nReadSize = n;
  }
  if (!MakeRoom(Queue{m_pReceive, m_nUnread, m_nReceiveCapacity, m_nReceiveOffset}, n,
                m_nReceiveMaximum)) {
    CVsString prefix;
    prefix.Format("CVsSocketBuffer::AsyncRecv(...) failed - HUGE BUFFER -  SOCKET=%u", uint32_t(socket));
    HugeBuffer(prefix, m_nReceiveCapacity, n, m_nReceiveOffset, m_nUnread);
    return false;
  }
  uint32_t room = m_nReceiveCapacity - m_nReceiveOffset - m_nUnread;
  uint32_t got = 0;
  if (!socket.AsyncRecv(m_pReceive + m_nReceiveOffset + m_nUnread, room, got))
    return false;
  m_nUnread += got;
  if (m_nUnread >= m_nReadSize) {
    m_nReadSize += 1024;
    if (m_nReadSize > 20000)
      m_nReadSize = 20000;
  }
  return true;
}

// Appends bytes obtained elsewhere as if they had been read; null or empty input succeeds without
// change.
bool CVsSocketBuffer::ExternalAsyncRecv(const void *data, uint32_t length) {
  if (!data || length == 0)
    return true;
  if (!MakeRoom(Queue{m_pReceive, m_nUnread, m_nReceiveCapacity, m_nReceiveOffset}, length,
                m_nReceiveMaximum)) {
    HugeBuffer("CVsSocketBuffer::ExternalAsyncRecv(...) failed - HUGE BUFFER - ", m_nReceiveCapacity,
               length, m_nReceiveOffset, m_nUnread);
    return false;
  }
  memcpy(m_pReceive + m_nReceiveOffset + m_nUnread, data, length);
  m_nUnread += length;
  return true;
}

// New data is queued first, then one send of the whole queue is tried. What went is consumed and
// the rest waits for a later call, which may pass no data just to flush. *sent can include bytes
// queued earlier, and if queuing fails the new data is not kept.
bool CVsSocketBuffer::AsyncSend(CVsSocket &socket, const void *data, uint32_t length, uint32_t *sent) {
  if (sent)
    *sent = 0;
  if (!m_pSend && (!data || length == 0))
    return true;
  if (data && length) {
    if (!MakeRoom(Queue{m_pSend, m_nQueued, m_nSendCapacity, m_nSendOffset}, length, m_nSendMaximum)) {
      CVsString prefix;
      prefix.Format("CVsSocketBuffer::AsyncSend(...) failed - HUGE BUFFER -  SOCKET=%u", uint32_t(socket));
      HugeBuffer(prefix, m_nSendCapacity, length, m_nSendOffset, m_nQueued);
      return false;
    }
    memcpy(m_pSend + m_nSendOffset + m_nQueued, data, length);
    m_nQueued += length;
  }
  if (m_nQueued) {
    uint32_t went = 0;
    if (!socket.AsyncSend(m_pSend + m_nSendOffset, m_nQueued, went))
      return false;
    if (sent)
      *sent = went;
    SendConsumeBuffer(went);
  }
  return true;
}

bool CVsSocketBuffer::AsyncSendTest(uint32_t length) const {
  // When the free tail fits, this is true. Otherwise the offset, the capacity and length together
  // must stay within both the receive and the send maximum.
  if (static_cast<uint64_t>(m_nSendCapacity) - m_nSendOffset - m_nQueued >= length)
    return true;
  uint64_t total = uint64_t(m_nSendOffset) + m_nSendCapacity + length;
  return total <= m_nReceiveMaximum && total <= m_nSendMaximum;
}

// ---- Networking library ------------------------------------------------------

namespace {
// Guards the use count and the table of calls below.
std::mutex g_netLock;
int g_netUseCount = 0;
const vs_net_detail::NetStartupCalls kRealCalls = {WSAStartup, WSACleanup, VsUtilsInitialize,
                                                   VsUtilsUninitialize};
const vs_net_detail::NetStartupCalls *g_netCalls = &kRealCalls;
}  // namespace

void vs_net_detail::SetNetStartupCalls(const NetStartupCalls *calls) {
  std::lock_guard<std::mutex> guard(g_netLock);
  // A null table restores the platform calls.
  g_netCalls = calls ? calls : &kRealCalls;
}

int vs_net_detail::GetNetUseCount() {
  std::lock_guard<std::mutex> guard(g_netLock);
  return g_netUseCount;
}

int VsNetInitialize() {
  std::lock_guard<std::mutex> guard(g_netLock);
  // Only the first user starts anything; later users just count.
  if (g_netUseCount > 0) {
    ++g_netUseCount;
    return 0;
  }
  g_netCalls->pfnUtilsInit();
  WSADATA data;
  memset(&data, 0, sizeof(data));
  // Version 1.1 is asked for and accepted only when exactly that version is reported; otherwise
  // the start is undone with WSAVERNOTSUPPORTED.
  int result = g_netCalls->pfnStartup(0x0101, &data);
  if (result == 0 && data.wVersion != 0x0101) {
    g_netCalls->pfnCleanup();
    result = WSAVERNOTSUPPORTED;
  }
  if (result != 0) {
    // Undo the library start so a later call tries again from the beginning.
    g_netCalls->pfnUtilsUninit();
    return result;
  }
  g_netUseCount = 1;
  return 0;
}

void VsNetUninitialize() {
  std::lock_guard<std::mutex> guard(g_netLock);
  // Extra calls at a count of 0 are ignored, and the last user stops the socket layer before the
  // utilities, the reverse of the start.
  if (g_netUseCount == 0)
    return;
  if (--g_netUseCount == 0) {
    g_netCalls->pfnCleanup();
    g_netCalls->pfnUtilsUninit();
  }
}

int VsGetLastWinsockError() {
  uint32_t result = static_cast<uint32_t>(VsGetLastResult());
  // When bits 16 to 26 of the last result, its facility, hold 0x300, the low 16 bits are the
  // Winsock code; any other result gives 0.
  if (((result >> 16) & 0x7FFu) == 0x300u)
    return static_cast<int>(result & 0xFFFFu);
  return 0;
}

const STVsModuleString *VsGetCVsNetModuleStringMap() { return kNetStrings; }
const STVsModuleHResult *VsGetCVsNetModuleHRESULTMap() { return kNetResults; }
