// Test helper: runs a program from an argument vector and collects its output.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

struct ProgramResult {
  int status = -1;  // raw wait status
  std::string output;  // stdout and stderr together
  bool Exited0() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// The system python starts in a fraction of the time a version-manager shim on PATH
// takes, which adds up over the many short scripts the tests run.
inline std::string ProgramPath(const std::string &name) {
  if (name == "python3" && access("/usr/bin/python3", X_OK) == 0)
    return "/usr/bin/python3";
  return name;
}

// env: extra "NAME=value" entries (an entry "NAME=" with an empty value unsets NAME).
inline ProgramResult RunProgram(const std::vector<std::string> &argv,
                                const std::vector<std::string> &env = {},
                                const std::string &input = std::string()) {
  ProgramResult res;
  const std::string program = ProgramPath(argv[0]);
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
    return res;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    dup2(in[0], 0);
    for (const std::string &e : env) {
      size_t eq = e.find('=');
      if (eq + 1 == e.size())
        unsetenv(e.substr(0, eq).c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char *> args;
    for (const std::string &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(program.c_str(), args.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  if (!input.empty()) {
    ssize_t w = write(in[1], input.data(), input.size());
    (void)w;
  }
  close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0)
    res.output.append(buf, size_t(n));
  close(out[0]);
  waitpid(pid, &res.status, 0);
  return res;
}
