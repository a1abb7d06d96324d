// Plain-socket helpers for the networking tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace nettest {

inline sockaddr_in Loopback(uint16_t port, uint32_t address = 0x7F000001u) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A UDP socket bound to 127.0.0.1 on a port the system picks.
inline int UdpSocket(uint32_t address = 0x7F000001u) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(0, address);
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
  return fd;
}

// A port that was free a moment ago.
inline uint16_t FreePort(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
  uint16_t port = LocalPort(fd);
  close(fd);
  return port;
}

inline int TcpListener(int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in sa = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
  listen(fd, 16);
  return fd;
}

inline void SendTo(int fd, uint16_t port, const std::string &data, uint32_t address = 0x7F000001u) {
  sockaddr_in sa = Loopback(port, address);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
}

// For each thread of this process, the seconds it has been runnable so far:
// running, or waiting for a processor (/proc/self/task/<tid>/schedstat). A
// thread that spins is runnable all the time however loaded the machine is;
// CPU time alone would shrink with the load and grow with a sanitizer.
inline std::map<int, double> RunnableSecondsByThread() {
  std::map<int, double> out;
  DIR *dir = opendir("/proc/self/task");
  if (!dir)
    return out;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9')
      continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    unsigned long long running = 0, waiting = 0;
    if (in >> running >> waiting)
      out[atoi(e->d_name)] = double(running + waiting) / 1e9;
  }
  closedir(dir);
  return out;
}

// The longest any one thread was runnable while `idle` ran (seconds).
template <typename F>
double LongestRunnableDuring(F idle) {
  std::map<int, double> before = RunnableSecondsByThread();
  idle();
  double longest = 0;
  for (const auto &t : RunnableSecondsByThread()) {
    auto b = before.find(t.first);
    double spent = t.second - (b == before.end() ? 0.0 : b->second);
    longest = spent > longest ? spent : longest;
  }
  return longest;
}

inline int OpenDescriptorCount() {
  int n = 0;
  for (int fd = 0; fd < 65536; ++fd)
    if (fcntl(fd, F_GETFD) != -1)
      ++n;
  return n;
}

}  // namespace nettest
