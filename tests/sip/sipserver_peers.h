// Servers the engine's tests play against: dnsmasq answering the test's own
// records, kamailio with a configuration of the test's, and sipp playing a
// scenario of the test's. They run inside the test's private network
// namespace and are stopped by their PIDs.
#pragma once

#include "sipcalls_peer.h"

#include <dirent.h>
#include <sys/prctl.h>

#include <fstream>
#include <string>
#include <vector>

namespace fenwa_test {

// Starts a peer that never outlives the test, even one that was killed; its
// stdout and stderr go to `log`. With `home` it runs there, HOME set to it.
inline pid_t SpawnPeer(std::vector<std::string> args, const std::string &log, const std::string &home = "") {
  // Nothing allocated after the fork: other threads may hold the heap's lock.
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    if (!home.empty()) {
      if (chdir(home.c_str()) != 0)
        _exit(126);
      setenv("HOME", home.c_str(), 1);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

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
    m_pid = SpawnPeer({"/usr/sbin/kamailio", "-f", m_dir + "/kamailio.cfg", "-DD", "-E", "-Y", m_dir},
                      m_dir + "/kamailio.log");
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
  // kamailio's answer to one RPC command, through kamcmd.
  std::string Rpc(const std::string &command) const {
    std::string out = m_dir + "/rpc.txt";
    WaitFor(Spawn({"/usr/sbin/kamcmd", "-s", "unix:" + m_ctl, command}, out.c_str()), 10);
    return ReadFile(out);
  }

 private:
  std::string m_dir, m_ctl;
  pid_t m_pid = -1;
};

// sipp at an address and port of the namespace, playing one call of the
// given scenario; with `traceMessages` it keeps what it sent and received.
class CSipp {
 public:
  // `calls`: how many calls (Call-IDs) sipp plays the scenario for.
  CSipp(const std::string &dir, const std::string &scenario, const char *address, int port,
        int timeoutSeconds = 60, bool traceMessages = false, int calls = 1)
      : m_dir(dir + "/sipp" + std::to_string(Serial())) {
    mkdir(m_dir.c_str(), 0700);
    std::string file = m_dir + "/scenario.xml";
    std::ofstream(file) << scenario;
    std::vector<std::string> args = {"/usr/bin/sipp", "-sf", file, "-i", address, "-p", std::to_string(port),
                                     "-m", std::to_string(calls), "-nostdin", "-timeout",
                                     std::to_string(timeoutSeconds) + "s"};
    if (traceMessages)
      args.push_back("-trace_msg");
    m_pid = SpawnPeer(args, m_dir + "/sipp.out", m_dir);
  }
  ~CSipp() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      WaitFor(m_pid, 10);
    }
  }
  static bool Installed() { return access("/usr/bin/sipp", X_OK) == 0; }
  bool Started() const { return m_pid > 0; }
  // sipp's exit status, or -1 when it had to be stopped.
  int Wait(int seconds) {
    int status = m_pid > 0 ? WaitFor(m_pid, seconds) : -1;
    m_pid = -1;
    return status;
  }
  std::string Output() const { return ReadFile(m_dir + "/sipp.out"); }
  // What sipp sent and received, when traced.
  std::string Messages() const {
    std::string all;
    DIR *d = opendir(m_dir.c_str());
    if (!d)
      return all;
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).find("_messages.log") != std::string::npos)
        all += ReadFile(m_dir + "/" + e->d_name);
    closedir(d);
    return all;
  }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
};

// A kamailio route: a registrar that grants at most 4 s (so it is refreshed
// every 2 s) and logs the address and port each REGISTER reached.
const char kShortGrantRegistrar[] =
    "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
    "modparam(\"usrloc\", \"db_mode\", 0)\n"
    "modparam(\"registrar\", \"min_expires\", 1)\n"
    "modparam(\"registrar\", \"max_expires\", 4)\n"
    "request_route {\n"
    "  if (is_method(\"REGISTER\")) {\n"
    "    xlog(\"L_ERR\", \"REGISTER at $Ri:$Rp\\n\");\n"
    "    save(\"location\");\n"
    "    exit;\n"
    "  }\n"
    "  if (is_method(\"ACK\")) exit;\n"
    "  sl_send_reply(\"404\", \"Not here\");\n"
    "}\n";

}  // namespace fenwa_test
