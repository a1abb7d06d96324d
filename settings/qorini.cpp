// INI parser and setting instructions.
#include "settings/qorini.h"
#include "foundation/vsascii.h"

#include "foundation/vsnumeric.h"
#include "portability/weburl.h"

#include <cstring>
#include <strings.h>
#include <string>

namespace {

// Entries that come before any [section] header are stored under this section, and RunInstructions
// skips them.
const char kNoSection[] = "_no_section";
const char kPermanentPrefix[] = "permanent:";
const char kNoRemovePrefix[] = "permanent:noremove:";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBreak(char c) { return c == '\r' || c == '\n'; }


// CR LF and LF CR are one break; a lone CR or LF is one break.
const char *ConsumeBreak(const char *p) {
  // "\r\n" and "\n\r" count as one break, but "\n\n" is two breaks, that is, an empty line.
  if (!IsBreak(*p))
    return p;
  char first = *p++;
  if (IsBreak(*p) && *p != first)
    ++p;
  return p;
}

const char *SkipLine(const char *p) {
  while (*p && !IsBreak(*p))
    ++p;
  return ConsumeBreak(p);
}

// Entries go into the map unless the map already holds "permanent:<key>" and overridePermanent is
// false. Entries of the [permanent] section are not stored at all: a true value collects the
// marker "permanent:section:Entry" in `markers`, and a false one withdraws a marker collected
// earlier from the same text. The markers reach the map only after the whole text is parsed, so a
// text's own permanent markers never block its own entries.
void StoreEntry(CQorIniMap &map, CQorIniMap &markers, const std::string &section,
                const std::string &key, const std::string &value, bool overridePermanent) {
  if (!overridePermanent && map.Find(CVsString((kPermanentPrefix + key).c_str())))
    return;
  if (strcasecmp(section.c_str(), "permanent") != 0) {
    map.SetAt(CVsString(key.c_str()), CVsString(value.c_str()));
    return;
  }
  std::string marker = key;
  // An entry named "noremove:general:Foo" marks "permanent:general:Foo" the same way, but a false
  // value for it withdraws nothing.
  bool noRemove = VsStartsWithNoCase(marker.c_str(), kNoRemovePrefix);
  if (QorDWORDToStringWithNot(value.c_str()) != 0) {
    if (noRemove)
      marker = kPermanentPrefix + marker.substr(strlen(kNoRemovePrefix));
    markers.SetAt(CVsString(marker.c_str()), CVsString(""));
  } else if (!noRemove) {
    markers.RemoveKey(CVsString(marker.c_str()));
  }
}

}  // namespace

// Worked values: "5" gives 5, "!0" gives 1, "!5" gives 0, "abc" gives 0, and "!abc" gives 1,
// because a failed read counts as 0 before the negation.
DWORD QorDWORDToStringWithNot(const char *text) {
  if (!text)
    return 0;
  bool negate = text[0] == '!';
  DWORD value = 0;
  if (!CVsNumeric(negate ? text + 1 : text).GetUnsignedLong(value))
    value = 0;
  if (negate)
    return value == 0 ? 1 : 0;
  return value;
}

void QorParseIniFile(const char *text, CQorIniMap &map, bool clear, bool overridePermanent) {
  if (clear)
    map.RemoveAll();
  // Case-insensitivity is switched on only while the map is empty, so keys already stored never
  // need to be rehashed.
  if (map.IsEmpty() && !map.IsIgnoreCase())
    map.SetIgnoreCase(true);
  // Parsing runs over a private copy; a null text parses as empty.
  const std::string copy = text ? text : "";
  CQorIniMap markers(true, 101);
  std::string section = kNoSection;
  const char *p = copy.c_str();
  for (;;) {
    while (IsBlank(*p))
      ++p;
    if (!*p)
      break;
    if (IsBreak(*p)) {
      p = ConsumeBreak(p);
      continue;
    }
    if (*p == ';') {
      p = SkipLine(p);
      continue;
    }
    if (*p == '[') {
      const char *b = ++p;
      // A header without ']' takes the rest of its line as the section name.
      while (*p && *p != ']' && !IsBreak(*p))
        ++p;
      section.assign(b, size_t(p - b));
      if (*p == ']')
        ++p;
      if (!*p)
        break;
      p = SkipLine(p);
      continue;
    }
    const char *nameStart = p;
    // Names may contain ':', which the "noremove:" names and the instruction keys
    // ("registry:dword:Entry") depend on.
    while (*p && !IsBlank(*p) && *p != '=' && !IsBreak(*p))
      ++p;
    // A line that starts with '=' has no name and is skipped whole.
    if (p == nameStart) {
      p = SkipLine(p);
      continue;
    }
    std::string key = section + ":" + std::string(nameStart, size_t(p - nameStart));
    while (IsBlank(*p))
      ++p;
    // The '=' is optional, so "Name Value" reads the same as "Name=Value".
    if (*p == '=')
      ++p;
    while (IsBlank(*p))
      ++p;
    std::string value;
    // A quoted value may contain blanks, ';' and line breaks; '\' takes the next character
    // literally. An unterminated quote runs to the end of the text, and anything after the closing
    // quote on its line is dropped.
    if (*p == '"') {
      ++p;
      while (*p && *p != '"') {
        if (*p == '\\') {
          ++p;
          if (!*p)
            break;
        }
        value.push_back(*p++);
      }
      if (*p == '"')
        ++p;
    } else {
      const char *v = p;
      // An unquoted value ends at a blank or ';', so it cannot hold spaces, and a trailing ";
      // comment" is ignored.
      while (*p && !IsBlank(*p) && *p != ';' && !IsBreak(*p))
        ++p;
      value.assign(v, size_t(p - v));
    }
    p = SkipLine(p);
    StoreEntry(map, markers, section, key, value, overridePermanent);
  }
  for (TVsStrick_VS_POS pos = markers.GetHeadPosition(); pos; pos = markers.GetNextPosition(pos)) {
    const CVsString &marker = markers.GetKeyAt(pos);
    // Removing and re-adding each marker puts it at the tail, after the entries parsed from this
    // text.
    map.RemoveKey(marker);  // moves it to the tail
    map.SetAt(marker, CVsString(""));
  }
}

bool QorIsProtectedSettingKey(const char *key) {
  static const char *const kKeys[] = {
      "general:PrivateBuildNumber",           "general:CleanRegistryPrivateBuildNumber",
      "general:CleanedRegistryAtPrivateBuildNumber",
      "general:UpgradedRegistryAtPrivateBuildNumber",
      "ui_messages:CallTimer",                "ui_messages:CallIncomingFrom",
      "ui_messages:YourPhoneNumberIs",        "security:PasswordStoreKey",
  };
  // A null key counts as protected, so callers refuse it.
  if (!key)
    return true;
  for (const char *k : kKeys)
    if (strcasecmp(key, k) == 0)
      return true;
  return VsStartsWithNoCase(key, kPermanentPrefix) || VsStartsWithNoCase(key, "apply_");
}

bool QorIsSecretSettingKey(const char *key) {
  if (!key)
    return true;
  // Matches "password" or "secret" anywhere in the key, in any case, so "general:Password2" and
  // "x:MySecretToken" both count.
  return strcasestr(key, "password") || strcasestr(key, "secret") || VsStartsWithNoCase(key, "security:");
}

bool QorDownloadMaySetPermanentKey(const char *key) {
  // The relay is the provider's to switch on: its settings stay shut to the
  // user's registry values but come from the provider's verified download.
  return key && (VsStartsWithNoCase(key, "corvix:") || VsStartsWithNoCase(key, "selvane:"));
}

namespace {

// Remote: a server's reply. AccountReply: the reply to the phone's own
// account request, which alone may set the accounts' passwords.
enum class TRunMode { Local, Remote, AccountReply };

bool RemoteSectionAllowed(const std::string &section) {
  static const char *const kSections[] = {"general", "settings", "g711u", "g711a", "gsm",
                                          "g723",    "g729",     "evrc",  "iLBC",  "Speex"};
  for (const char *s : kSections)
    if (strcasecmp(section.c_str(), s) == 0)
      return true;
  return false;
}

// A map key reads "<prefix><section>:<kind>:<type>:<entry>", where the entry may itself contain
// ':'. Worked case with prefix "apply_": "apply_general:registry:dword:Volume" = "5" calls
// SetIniDWORD("general:Volume", 5, false). A "memory" kind passes true instead. "[foo]
// menu:hide=1" sends the command "hide:foo". Keys of any other form are skipped.
int RunInstructions(const char *prefix, const CQorIniMap &map, IQorMenuCommandTarget *ui,
                    bool allowUnlock, IQorSettingsTarget &target, TRunMode mode) {
  const std::string pre = prefix ? prefix : "";
  int done = 0;
  for (TVsStrick_VS_POS pos = map.GetHeadPosition(); pos; pos = map.GetNextPosition(pos)) {
    const std::string key = map.GetKeyAt(pos).SafeGetStr();
    const char *value = map.GetValueAt(pos).SafeGetStr();
    size_t colon = key.find(':');
    if (colon == std::string::npos || colon == 0)
      continue;
    std::string section = key.substr(0, colon), rest = key.substr(colon + 1);
    if (strcasecmp(section.c_str(), kNoSection) == 0)
      continue;
    // Sections without the prefix are skipped, and the prefix is stripped from the rest before any
    // section check.
    if (!pre.empty()) {
      if (!VsStartsWithNoCase(section.c_str(), pre.c_str()))
        continue;
      section = section.substr(pre.size());
    }
    size_t c2 = rest.find(':');
    if (rest.empty() || c2 == std::string::npos)
      continue;
    std::string kind = rest.substr(0, c2), rest2 = rest.substr(c2 + 1);
    if (strcasecmp(kind.c_str(), "menu") == 0) {
      // A server's reply may hide a menu section, never add to the menus.
      const bool allowed = mode == TRunMode::Local || strcasecmp(rest2.c_str(), "hide") == 0;
      if (allowed && ui && QorDWORDToStringWithNot(value) != 0) {
        ui->MenuHandlerAddMenuCommand((rest2 + ":" + section).c_str());
        ++done;
      }
      continue;
    }
    bool memory = strcasecmp(kind.c_str(), "memory") == 0;
    if (!memory && strcasecmp(kind.c_str(), "registry") != 0)
      continue;
    size_t c3 = rest2.find(':');
    // A type and an entry must both be present: "registry:dword:" or "registry::Foo" is skipped.
    if (c3 == std::string::npos || c3 == 0 || c3 + 1 == rest2.size())
      continue;
    std::string type = rest2.substr(0, c3), entry = rest2.substr(c3 + 1);
    std::string targetKey = section + ":" + entry;
    const char *t = type.c_str();
    if (mode != TRunMode::Local) {
      // Without its password a provisioned account cannot answer the
      // registrar's challenge.
      const bool accountPassword = mode == TRunMode::AccountReply && strcasecmp(t, "password") == 0 &&
                                   QorIsAccountPasswordKey(targetKey.c_str());
      if (!accountPassword) {
        if (strcasecmp(t, "dword") != 0 && strcasecmp(t, "string") != 0)
          continue;
        // The entry is also checked on its own for "password", so a type of "string" cannot reach
        // a password key under another section.
        if (!RemoteSectionAllowed(section) || QorIsProtectedSettingKey(targetKey.c_str()) ||
            strcasestr(entry.c_str(), "password"))
          continue;
      }
    }
    if (strcasecmp(t, "dword") == 0) {
      // An empty value sets no number, but an empty "string" still sets an empty text.
      if (*value) {
        target.SetIniDWORD(targetKey.c_str(), QorDWORDToStringWithNot(value), memory);
        ++done;
      }
    } else if (strcasecmp(t, "string") == 0) {
      target.SetIniString(targetKey.c_str(), value, memory);
      ++done;
    } else if (strcasecmp(t, "password") == 0) {
      target.SetIniPassword(targetKey.c_str(), value, memory);
      ++done;
    } else if (strcasecmp(t, "delete") == 0) {
      if (QorDWORDToStringWithNot(value) != 0) {
        target.DeleteIni(targetKey.c_str());
        ++done;
      }
    } else if (strcasecmp(t, "unlock") == 0) {
      if (allowUnlock && QorDWORDToStringWithNot(value) != 0) {
        target.RemoveIniPermanent(targetKey.c_str());
        ++done;
      }
    }
  }
  // Only instructions that called the target or the menu are counted.
  return done;
}

}  // namespace

void QorSetIniSettingsBasedOnMapSettings(const char *prefix, const CQorIniMap &map,
                                         IQorMenuCommandTarget *ui, bool allowUnlock,
                                         IQorSettingsTarget &target) {
  RunInstructions(prefix, map, ui, allowUnlock, target, TRunMode::Local);
}

int QorSetIniSettingsFromRemoteReply(const char *replyURL, const char *prefix,
                                     const CQorIniMap &map, IQorMenuCommandTarget *ui,
                                     IQorSettingsTarget &target) {
  // A non-https reply is refused before any key is looked at, and 0 is returned.
  if (!WebUrlIsHttps(replyURL))
    return 0;
  return RunInstructions(prefix, map, ui, false, target, TRunMode::Remote);
}

int QorSetIniSettingsFromAccountReply(const char *replyURL, const char *prefix,
                                      const CQorIniMap &map, IQorMenuCommandTarget *ui,
                                      IQorSettingsTarget &target) {
  if (!WebUrlIsHttps(replyURL))
    return 0;
  return RunInstructions(prefix, map, ui, false, target, TRunMode::AccountReply);
}

// Case-insensitive. "general:Password" and "general:Password3" match; "general:Password0",
// "general:Password10" and "general:PasswordX" do not.
bool QorIsAccountPasswordKey(const char *key) {
  static const char kKey[] = "general:Password";
  if (!key || strncasecmp(key, kKey, sizeof kKey - 1) != 0)
    return false;
  const char *suffix = key + sizeof kKey - 1;
  return !*suffix || (suffix[0] >= '1' && suffix[0] <= '9' && !suffix[1]);
}
