// sipp as the far end on 127.0.0.1, playing a scenario the test writes, with
// a UDP socket of our own to talk to it. Stopped by process id; its directory
// is removed afterwards.
#pragma once

#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "net/net_test_util.h"
#include "sip/message/sipmessage.h"

class SippPeer {
 public:
  typedef std::chrono::steady_clock Clock;

  static bool Installed() { return access("/usr/bin/sipp", X_OK) == 0; }

  // Writes the scenario into a new directory and starts sipp on a free port;
  // false when something could not be made.
  bool Start(const std::string &scenario) {
    char tmpl[] = "/tmp/sipp_peer_XXXXXX";
    if (!mkdtemp(tmpl))
      return false;
    m_dir = tmpl;
    const std::string file = m_dir + "/scenario.xml";
    std::ofstream(file) << scenario;
    m_fd = nettest::UdpSocket();
    if (m_fd < 0)
      return false;
    m_ourPort = nettest::LocalPort(m_fd);
    m_farPort = nettest::FreePort(SOCK_DGRAM);
    const std::string port = std::to_string(m_farPort);
    m_pid = fork();
    if (m_pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (chdir(m_dir.c_str()) != 0)
        _exit(126);
      setenv("HOME", m_dir.c_str(), 1);
      execlp("sipp", "sipp", "-sf", file.c_str(), "-i", "127.0.0.1", "-p", port.c_str(), "-m", "1", "-nostdin",
             "-timeout", "20s", static_cast<char *>(nullptr));
      _exit(127);
    }
    return m_pid > 0;
  }

  ~SippPeer() {
    if (m_pid > 0) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
      }
    }
    if (m_fd >= 0)
      close(m_fd);
    if (!m_dir.empty())
      nftw(m_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

  uint16_t OurPort() const { return m_ourPort; }
  uint16_t FarPort() const { return m_farPort; }

  // False when the message cannot be written.
  bool Send(const CQorSIPMessage &m) {
    BYTE *p = nullptr;
    DWORD n = 0;
    if (!m.GetAsPacket(p, n))
      return false;
    sockaddr_in to = nettest::Loopback(m_farPort);
    sendto(m_fd, p, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    delete[] p;
    return true;
  }

  // The first response that accept takes, resending the request every 200 ms
  // (sipp may not be listening yet); false at the deadline.
  template <class Accept>
  bool Await(const CQorSIPMessage &resend, CQorSIPMessage &response, Clock::time_point deadline,
             Accept accept) {
    Clock::time_point next = Clock::now();
    while (Clock::now() < deadline) {
      if (Clock::now() >= next) {
        Send(resend);
        next = Clock::now() + std::chrono::milliseconds(200);
      }
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0)
        continue;
      char buf[65536];
      ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0)
        continue;
      CQorSIPMessage m;
      const char *cursor = buf;
      m.ParseFrom(cursor, static_cast<DWORD>(n));
      if (!m.m_bEmpty && !m.m_bRequest && accept(m)) {
        response = m;
        return true;
      }
    }
    return false;
  }

  // sipp's wait status once it has ended, or -1 at the deadline (it is then
  // stopped with the peer).
  int WaitForExit(Clock::time_point deadline) {
    int status = -1;
    while (Clock::now() < deadline) {
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return status;
      }
      pollfd none{-1, 0, 0};
      poll(&none, 0, 50);
    }
    return -1;
  }

 private:
  static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

  std::string m_dir;
  pid_t m_pid = -1;
  int m_fd = -1;
  uint16_t m_farPort = 0, m_ourPort = 0;
};
