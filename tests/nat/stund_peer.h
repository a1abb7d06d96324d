// A real RFC 3489 server (Debian's stund) on 127.0.0.1 and 127.0.0.2 with
// ports of its own, started by the test and stopped by process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "net/net_test_util.h"

// Whether something has bound the UDP port on 127.0.0.1 within ms: a
// server is ready once it did (a loaded machine starts one slowly).
inline bool WaitUdpPortTaken(uint16_t port, int ms = 20000) {
  for (int waited = 0; waited < ms; waited += 20) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool taken = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0;
    close(fd);
    if (taken)
      return true;
    usleep(20000);
  }
  return false;
}

// Whether a STUN server on 127.0.0.1 answers a Binding request within ms:
// a bound socket is not yet a server that answers, and a loaded machine can
// keep the first request longer than a discovery step waits for it.
inline bool WaitStunAnswers(uint16_t port, int ms = 20000) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // Type, no attributes, magic cookie, transaction id.
  const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 'f', 'e',
                                     'n', 'w', 'a', '-', 'p', 'r', 'o', 'b', 'e', '!'};
  bool answered = false;
  for (int waited = 0; waited < ms && !answered; waited += 200) {
    if (sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
      usleep(200000);
    pollfd p = {fd, POLLIN, 0};
    unsigned char reply[1500];
    answered = poll(&p, 1, 200) == 1 && recv(fd, reply, sizeof reply, 0) >= 20 && reply[0] == 0x01;
  }
  close(fd);
  return answered;
}

class StundPeer {
 public:
  static bool Installed() { return access("/usr/sbin/stund", X_OK) == 0; }

  void Start() {
    m_port = nettest::FreePort(SOCK_DGRAM);
    m_altPort = nettest::FreePort(SOCK_DGRAM);
    if (m_altPort == m_port)
      m_altPort = static_cast<uint16_t>(m_port + 1);
    m_pid = fork();
    if (m_pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string p = std::to_string(m_port), o = std::to_string(m_altPort);
      execl("/usr/sbin/stund", "stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", p.c_str(), "-o",
            o.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    WaitUdpPortTaken(m_port);
  }
  void Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }
  ~StundPeer() { Stop(); }

  uint16_t Port() const { return m_port; }
  uint16_t AltPort() const { return m_altPort; }

 private:
  pid_t m_pid = -1;
  uint16_t m_port = 0, m_altPort = 0;
};
