// The INI parser against GLib's key-file reader on the built-in settings text and
// a small corpus. They agree on every key and value except where this parser is
// documented to differ: bare values end at a blank or ";", quoted values lose
// their quotes and escapes, and the [permanent] section becomes markers.
#include "settings/qorini.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The value as this parser reads it, from the raw text GLib keeps.
std::string Expected(const std::string &raw) {
  if (!raw.empty() && raw[0] == '"') {
    std::string v;
    for (size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
      if (raw[i] == '\\' && ++i == raw.size())
        break;
      v.push_back(raw[i]);
    }
    return v;
  }
  return raw.substr(0, raw.find_first_of(" \t;"));
}

void Compare(const std::string &name, const std::string &text) {
  CQorIniMap ours(true, 101);
  QorParseIniFile(text.c_str(), ours, true, true);
  // GLib's comment lines begin with "#".
  std::string glibText;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t b = line.find_first_not_of(" \t");
    if (b != std::string::npos && line[b] == ';')
      line[b] = '#';
    glibText += line + "\n";
  }
  GKeyFile *kf = g_key_file_new();
  GError *error = nullptr;
  // GLib reads escapes like \n itself; the raw value is what is compared.
  ASSERT_TRUE(g_key_file_load_from_data(kf, glibText.c_str(), glibText.size(), G_KEY_FILE_NONE, &error))
      << name << ": " << (error ? error->message : "");
  gsize groups = 0;
  gchar **names = g_key_file_get_groups(kf, &groups);
  size_t compared = 0;
  for (gsize g = 0; g < groups; ++g) {
    if (g_ascii_strcasecmp(names[g], "permanent") == 0)
      continue;
    gsize count = 0;
    gchar **keys = g_key_file_get_keys(kf, names[g], &count, nullptr);
    for (gsize k = 0; k < count; ++k) {
      gchar *raw = g_key_file_get_value(kf, names[g], keys[k], nullptr);
      std::string key = std::string(names[g]) + ":" + keys[k];
      const CVsString *v = ours.LookupPtr(CVsString(key.c_str()));
      EXPECT_TRUE(v != nullptr) << name << ": " << key;
      if (v) {
        EXPECT_EQ(std::string(v->SafeGetStr()), Expected(raw ? raw : "")) << name << ": " << key;
      }
      ++compared;
      g_free(raw);
    }
    g_strfreev(keys);
  }
  g_strfreev(names);
  g_key_file_free(kf);
  EXPECT_GT(compared, 0u) << name;
}

TEST(IniAgainstGKeyFile, BuiltInText) {
  std::ifstream in(std::string(FENWA_SOURCE_DIR) + "/portability/resources/settings.ini");
  std::stringstream s;
  s << in.rdbuf();
  Compare("built-in", s.str());
}

TEST(IniAgainstGKeyFile, Corpus) {
  const char *corpus[] = {
      "[a]\nx=1\ny = 2\nz=\"q v\"\n",
      "[a]\nx=1 ; note\n[b]\nx=2\n[a]\nw=3\n",
      "; head\n[s]\nk=\"say \\\"hi\\\"\"\nm=0xFF\nn=!0\n",
      "[s]\r\nk=v\r\nl=\r\n",
  };
  int i = 0;
  for (const char *text : corpus)
    Compare("corpus " + std::to_string(i++), text);
}

}  // namespace
