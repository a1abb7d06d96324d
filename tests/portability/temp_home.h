// Test helper: a fresh directory from a mkdtemp template with HOME pointed at it
// (or at a subdirectory made in it) until Leave, which puts HOME back and removes
// the whole tree.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

class TempHome {
 public:
  ~TempHome() { Leave(); }

  // False when the directory could not be made; HOME is then left as it was.
  bool Enter(const std::string &pattern, const std::string &homeSub = std::string()) {
    std::string tmpl = pattern;
    if (!mkdtemp(&tmpl[0]))
      return false;
    dir_ = tmpl;
    std::string home = homeSub.empty() ? dir_ : dir_ + "/" + homeSub;
    if (!homeSub.empty() && mkdir(home.c_str(), 0700) != 0)
      return false;
    const char *old = getenv("HOME");
    hadHome_ = old != nullptr;
    oldHome_ = old ? old : "";
    setenv("HOME", home.c_str(), 1);
    entered_ = true;
    return true;
  }

  void Leave() {
    if (entered_) {
      if (hadHome_)
        setenv("HOME", oldHome_.c_str(), 1);
      else
        unsetenv("HOME");
      entered_ = false;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  // The directory made by Enter.
  const std::string &Dir() const { return dir_; }

 private:
  std::string dir_, oldHome_;
  bool hadHome_ = false, entered_ = false;
};
