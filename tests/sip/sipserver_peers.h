// Servers the engine's tests play against: dnsmasq answering the test's own
// records, kamailio with a configuration of the test's, and sipp playing a
// scenario of the test's. They run inside the test's private network
// namespace and are stopped by their PIDs.
#pragma once

#include "sipcalls_peer.h"

#include <sys/prctl.h>

#include <fstream>
#include <string>

namespace fenwa_test {

// dnsmasq on 10.77.0.4:53 with the test's records ("host-record=...",
// "srv-host=..." lines), all with the same TTL in seconds.
class CDnsmasq {
 public:
  CDnsmasq(const std::string &dir, const std::string &records, int ttl = 2)
      : m_conf(dir + "/dnsmasq" + std::to_string(Serial())), m_log(m_conf + ".log") {
    std::ofstream(m_conf + ".conf") << "port=53\nlisten-address=10.77.0.4\nbind-interfaces\nno-resolv\n"
                                       "no-hosts\nuser=root\nlog-queries\nlog-facility="
                                    << m_log << "\nlocal-ttl=" << ttl << "\nlocal=/dns.test/\n"
                                    << records;
    m_pid = Spawn({"/usr/sbin/dnsmasq", "-k", "--pid-file=", "--conf-file=" + m_conf + ".conf"});
  }
  ~CDnsmasq() { Stop(); }
  void Stop() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      WaitFor(m_pid, 10);
      m_pid = -1;
    }
  }
  bool Started() const {
    return m_pid > 0 && WaitUntil([&] { return Log().find("started") != std::string::npos; }, 5000);
  }
  std::string Log() const { return ReadFile(m_log); }

 private:
  std::string m_conf, m_log;
  pid_t m_pid = -1;
};

// kamailio with the given listen lines ("listen=udp:10.77.0.1:5060\n"...),
// extra modules and request route; the core modules (kex, tm, sl, pv,
// textops, xlog, ctl) are always loaded. xlog at L_ERR goes to its log.
class CKamailio {
 public:
  CKamailio(const std::string &dir, const std::string &head, const std::string &route)
      : m_dir(dir + "/kamailio" + std::to_string(Serial())) {
    mkdir(m_dir.c_str(), 0700);
    m_ctl = m_dir + "/ctl";
    std::ofstream(m_dir + "/kamailio.cfg")
        << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\n" << head
        << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
           "loadmodule \"kex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
           "loadmodule \"textops.so\"\nloadmodule \"ctl.so\"\nloadmodule \"xlog.so\"\n"
           "modparam(\"ctl\", \"binrpc\", \"unix:"
        << m_ctl << "\")\n"
        << route;
    std::string cfg = m_dir + "/kamailio.cfg", log = m_dir + "/kamailio.log";
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that was killed
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execl("/usr/sbin/kamailio", "kamailio", "-f", cfg.c_str(), "-DD", "-E", "-Y", m_dir.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  ~CKamailio() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      WaitFor(m_pid, 10);
    }
  }
  static bool Installed() { return access("/usr/sbin/kamailio", X_OK) == 0; }
  bool Started() const {
    return m_pid > 0 && WaitUntil([&] { return access(m_ctl.c_str(), F_OK) == 0; }, 10000);
  }
  std::string Log() const { return ReadFile(m_dir + "/kamailio.log"); }

 private:
  std::string m_dir, m_ctl;
  pid_t m_pid = -1;
};

// sipp at an address and port of the namespace, playing one call of the
// given scenario.
class CSipp {
 public:
  CSipp(const std::string &dir, const std::string &scenario, const char *address, int port)
      : m_dir(dir + "/sipp" + std::to_string(Serial())) {
    mkdir(m_dir.c_str(), 0700);
    std::string file = m_dir + "/scenario.xml", log = m_dir + "/sipp.out", portText = std::to_string(port);
    std::ofstream(file) << scenario;
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that was killed
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(m_dir.c_str()) != 0)
        _exit(126);
      setenv("HOME", m_dir.c_str(), 1);
      execl("/usr/bin/sipp", "sipp", "-sf", file.c_str(), "-i", address, "-p", portText.c_str(), "-m", "1",
            "-nostdin", "-timeout", "60s", static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  ~CSipp() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      WaitFor(m_pid, 10);
    }
  }
  static bool Installed() { return access("/usr/bin/sipp", X_OK) == 0; }
  // sipp's exit status, or -1 when it had to be stopped.
  int Wait(int seconds) {
    int status = m_pid > 0 ? WaitFor(m_pid, seconds) : -1;
    m_pid = -1;
    return status;
  }
  std::string Output() const { return ReadFile(m_dir + "/sipp.out"); }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
};

}  // namespace fenwa_test
