// One running phone per settings file.
#include "app/qorsingleinstance.h"

#include "portability/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace {

// The abstract address: a NUL, then the name (never a file, so nothing is left
// behind by a crash).
socklen_t AbstractAddress(const std::string &name, sockaddr_un &address) {
  // Zeroing leaves sun_path[0] as the NUL that makes the address abstract.
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // Longer names are cut to fit; the returned length counts only the bytes used, because an
  // abstract name has no terminator and any trailing zeros would become part of the name.
  size_t n = std::min(name.size(), sizeof(address.sun_path) - 1);
  memcpy(address.sun_path + 1, name.data(), n);
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// 64-bit FNV-1a: each byte is xored in, then the hash is multiplied by the prime. Here it turns
// the registry file's path into a fixed-width part of the socket name.
uint64_t Fnv1a(const std::string &text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Monotonic milliseconds, so deadlines do not move when the wall clock is set.
int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the descriptor until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, int64_t deadline) {
  for (;;) {
    // The remaining time is recomputed after each interruption, so EINTR never stretches the wait
    // past the deadline.
    int64_t left = deadline - NowMs();
    if (left <= 0)
      return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, int(left));
    if (r > 0)
      return true;
    if (r < 0 && errno != EINTR)
      return false;
  }
}

}  // namespace

// SO_PEERCRED reports the credentials the peer had when it connected; a reply of the wrong size
// counts as unknown.
bool QorPeerUser(int fd, uid_t &uid) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
    return false;
  uid = cred.uid;
  return true;
}

std::string CQorSingleInstance::DefaultLockPath() { return RegGetFileName() + ".instance"; }

// Example: euid 1000 and a hash of 0x1f give "fenwa.1000.000000000000001f". The euid keeps users
// apart, and the hash gives each settings file its own socket.
std::string CQorSingleInstance::DefaultSocketName() {
  char name[64];
  snprintf(name, sizeof name, "fenwa.%u.%016llx", unsigned(geteuid()),
           static_cast<unsigned long long>(Fnv1a(RegGetFileName())));
  return name;
}

CQorSingleInstance::CQorSingleInstance(const std::string &lockPath, const std::string &socketName)
    : m_lockPath(lockPath), m_socketName(socketName) {}

CQorSingleInstance::CQorSingleInstance() : CQorSingleInstance(DefaultLockPath(), DefaultSocketName()) {}

CQorSingleInstance::~CQorSingleInstance() { Release(); }

CQorSingleInstance::EResult CQorSingleInstance::Acquire() {
  // A holder that has already acquired reports eFirst again without reopening anything.
  if (m_lockFd >= 0 || m_listenFd >= 0)
    return eFirst;
  // O_NOFOLLOW refuses a symbolic link at the lock path; mode 0600 applies only when the file is
  // created here.
  int fd = open(m_lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // A full or read-only home must not keep the phone from running: the
    // hand-over socket's name is then the lock (only one process can hold it).
    fprintf(stderr, "fenwa: cannot open the instance lock %s: %s; the hand-over socket stands in for it\n",
            m_lockPath.c_str(), strerror(errno));
    return AcquireBySocket();
  }
  // Non-blocking, so a lock held by another process reports eAlreadyRunning at once instead of
  // waiting.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK)
      return eAlreadyRunning;
    fprintf(stderr, "fenwa: cannot lock %s: %s\n", m_lockPath.c_str(), strerror(e));
    return eFailed;
  }
  // The descriptor is kept open from here on, because closing it is what lets the flock go.
  m_lockFd = fd;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  socklen_t length = AbstractAddress(m_socketName, address);
  // Up to 8 pending connections wait in the backlog.
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&address), length) == 0 && listen(s, 8) == 0) {
    m_listenFd = s;
  } else {
    // The lock still keeps a second start from running; it only cannot hand over.
    fprintf(stderr, "fenwa: no hand-over socket: %s\n", strerror(errno));
    if (s >= 0)
      close(s);
  }
  return eFirst;
}

CQorSingleInstance::EResult CQorSingleInstance::AcquireBySocket() {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return eFailed;
  sockaddr_un address;
  socklen_t length = AbstractAddress(m_socketName, address);
  // Only one process at a time can bind an abstract name, so EADDRINUSE below means another start
  // holds it.
  if (bind(s, reinterpret_cast<sockaddr *>(&address), length) == 0 && listen(s, 8) == 0) {
    m_listenFd = s;
    return eFirst;
  }
  int e = errno;
  close(s);
  if (e == EADDRINUSE)
    return eAlreadyRunning;
  fprintf(stderr, "fenwa: no hand-over socket either: %s\n", strerror(e));
  return eFailed;
}

bool CQorSingleInstance::StartListening(THandler handler) {
  // Refused without a listening socket, when a thread already runs, or when the wake pipe cannot
  // be made; Release uses that pipe to break Listen out of its poll.
  if (m_listenFd < 0 || m_thread.joinable() || pipe2(m_wake, O_CLOEXEC) != 0)
    return false;
  m_handler = std::move(handler);
  m_thread = std::thread([this] { Listen(); });
  return true;
}

void CQorSingleInstance::Release() {
  // One byte on the wake pipe makes Listen return. The join must come before the descriptors below
  // are closed, because the thread still polls them.
  if (m_thread.joinable()) {
    char b = 'q';
    ssize_t r = write(m_wake[1], &b, 1);
    (void)r;
    m_thread.join();
  }
  // Each descriptor is reset to -1, so a second Release, such as the destructor's after an
  // explicit call, closes nothing twice.
  for (int *fd : {&m_wake[0], &m_wake[1], &m_listenFd, &m_lockFd}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
}

void CQorSingleInstance::Listen() {
  for (;;) {
    pollfd p[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // Any event on the wake pipe ends the thread, and it is checked before accepting, so a waiting
    // peer does not delay a stop.
    if (p[1].revents)
      return;
    if (!(p[0].revents & POLLIN))
      continue;
    // Accepted non-blocking, so TakeOne's reads depend on WaitFor for their time-out.
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
      continue;
    // Peers are served one at a time on this thread, and each connection is closed once TakeOne
    // returns.
    TakeOne(fd);
    close(fd);
  }
}

void CQorSingleInstance::TakeOne(int fd) {
  uid_t peer;
  // A peer whose user cannot be told is refused just like one belonging to another user.
  if (!QorPeerUser(fd, peer) || peer != geteuid()) {
    fprintf(stderr, "fenwa: a hand-over from another user was refused\n");
    return;
  }
  std::vector<char> data;
  int64_t deadline = NowMs() + kPeerTimeoutMs;
  char buffer[512];
  // Up to the NUL, the peer's end, the size limit or the time-out.
  while (data.size() < kMaxMessage && (data.empty() || data.back() != '\0')) {
    // A time-out drops the hand-over without calling the handler and without sending a receipt.
    if (!WaitFor(fd, POLLIN, deadline))
      return;
    // Never asks for more than the room left below kMaxMessage, so the data stops exactly at the
    // limit.
    ssize_t n = recv(fd, buffer, std::min(sizeof buffer, kMaxMessage - data.size()), 0);
    // EAGAIN can follow a ready poll on this non-blocking socket; the loop then waits again within
    // the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    // Zero means the peer closed. Other errors also end reading, and the bytes read so far still
    // go to the handler.
    if (n <= 0)
      break;
    data.insert(data.end(), buffer, buffer + n);
  }
  // The text keeps its trailing NUL when one came. With no handler, or a handler that returns
  // false, no receipt is sent, and the sender's Send returns false.
  if (!m_handler || !m_handler(std::string(data.begin(), data.end())))
    return;
  // The receipt byte is 1, the value Send checks for.
  char receipt = 1;
  ssize_t r = send(fd, &receipt, 1, MSG_NOSIGNAL);
  (void)r;
}

bool CQorSingleInstance::Send(const std::string &text, int timeoutMs) {
  int64_t deadline = NowMs() + timeoutMs;
  sockaddr_un address;
  socklen_t length = AbstractAddress(m_socketName, address);
  int fd = -1;
  // The running instance binds its socket right after taking the lock.
  for (;;) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) == 0)
      break;
    close(fd);
    fd = -1;
    // Gives up when another 50 ms pause would reach the deadline.
    if (NowMs() + 50 >= deadline)
      return false;
    usleep(50 * 1000);
  }
  // Whoever holds the name must be this user, or the number is not given away.
  uid_t peer;
  bool ok = QorPeerUser(fd, peer) && peer == geteuid();
  if (!ok)
    fprintf(stderr, "fenwa: the hand-over socket belongs to another user\n");
  std::string message = text;
  message.push_back('\0');
  size_t sent = 0;
  // Partial sends resume from the count already sent; the added NUL is what tells TakeOne the text
  // is complete.
  while (ok && sent < message.size()) {
    ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0;
    if (ok)
      sent += size_t(n);
  }
  char receipt = 0;
  // The receipt must arrive before the same deadline that bounded connecting; a closed connection
  // or any byte other than 1 counts as no answer.
  ok = ok && WaitFor(fd, POLLIN, deadline) && recv(fd, &receipt, 1, 0) == 1 && receipt == 1;
  close(fd);
  return ok;
}
