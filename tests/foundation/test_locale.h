// Switches one locale category to a named locale for a test, compiling the
// locale into a temporary directory when the system lacks it; restores the
// previous locale on destruction.
#pragma once

#include <clocale>
#include <cstdlib>
#include <string>
#include <unistd.h>

class ScopedTestLocale {
 public:
  // name like "de_DE.UTF-8"; input and charmap for localedef ("de_DE", "UTF-8").
  ScopedTestLocale(int category, const char *name, const char *input, const char *charmap)
      : m_category(category) {
    const char *previous = setlocale(category, nullptr);
    m_previous = previous ? previous : "C";
    m_active = setlocale(category, name) != nullptr;
    if (m_active)
      return;
    char dir[] = "/tmp/vslocaleXXXXXX";
    if (!mkdtemp(dir))
      return;
    m_dir = dir;
    std::string cmd = std::string("localedef -i ") + input + " -f " + charmap + " " + m_dir + "/" +
                      name + " >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0) {
      setenv("LOCPATH", m_dir.c_str(), 1);
      m_active = setlocale(category, name) != nullptr;
    }
  }
  ~ScopedTestLocale() {
    setlocale(m_category, m_previous.c_str());
    if (!m_dir.empty()) {
      unsetenv("LOCPATH");
      std::string cmd = "rm -rf " + m_dir;
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  // False when the locale could neither be found nor built.
  bool Active() const { return m_active; }

 private:
  int m_category;
  std::string m_previous;
  std::string m_dir;
  bool m_active = false;
};
