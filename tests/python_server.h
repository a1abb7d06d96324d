// What the tests' python3 HTTP(S) servers share: a certificate for
// 127.0.0.1, the script started with its output thrown away, the wait for
// the port it reports, and its end.
#pragma once

#include "portability/run_program.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace python_server {

// A certificate for 127.0.0.1 in dir/cert.pem, its key in dir/key.pem.
inline bool MakeLoopbackCertificate(const std::string &dir, const std::string &host = "127.0.0.1") {
  ProgramResult r = RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "1", "-subj",
                                "/CN=" + host, "-addext", "subjectAltName=IP:" + host});
  return r.Exited0();
}

// python3 with `args`, its output thrown away, until it writes its port to
// `portFile` (*port). False when it ends first (*pid is then -1) or is
// still silent after 60 s.
inline bool Start(const std::vector<std::string> &args, const std::string &portFile, pid_t *pid, int *port) {
  const std::string py = ProgramPath("python3");
  std::vector<char *> argv = {const_cast<char *>(py.c_str())};
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  *pid = fork();
  if (*pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(py.c_str(), argv.data());
    _exit(127);
  }
  // python3 with its ssl module can take many seconds to start on a
  // loaded machine: wait while it lives, up to 60 s.
  for (int i = 0; i < 1200; ++i) {
    std::ifstream in(portFile);
    if (in >> *port)
      return true;
    int status;
    if (waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The server ended, and *pid -1.
inline void Stop(pid_t *pid) {
  if (*pid > 0) {
    kill(*pid, SIGTERM);
    int status;
    waitpid(*pid, &status, 0);
    *pid = -1;
  }
}

// Stops the server at the end of a scope, whatever ended it.
struct StopAtExit {
  pid_t *pid;
  ~StopAtExit() { Stop(pid); }
};

}  // namespace python_server
