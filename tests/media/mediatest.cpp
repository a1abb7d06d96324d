/*
 * Runs a program directly with posix_spawnp, no shell, and waits for it. Its stdin and stderr go
 * to /dev/null and its stdout to a file or /dev/null. TempDir makes a private directory and
 * removes it recursively when it goes out of scope.
 */
#include "media/mediatest.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char **environ;

namespace mediatest {

int Run(const std::vector<std::string> &argv, const std::string &stdoutFile) {
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The output file is created or truncated, readable only by the owner.
  posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.empty() ? "/dev/null" : stdoutFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  // A child killed by a signal also gives -1, the same as a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir() {
  // mkdtemp fills in the X's in place; if it fails, path stays empty and the destructor removes
  // nothing.
  char tmpl[] = "/tmp/fenwa-media-XXXXXX";
  if (mkdtemp(tmpl))
    path = tmpl;
}

TempDir::~TempDir() {
  if (!path.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

} // namespace mediatest
