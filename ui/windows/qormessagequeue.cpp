/*
 * Parses a server reply in INI form into TQorServerMessage records and keeps them in a bounded
 * deque, along with settings that remember shown identifiers and per-category answers. Add reads
 * MessageID1, MessageText1 and on upward until a number has neither key. It filters each message
 * by build conditions, platform, token validity and whether it was already shown, then inserts the
 * survivors at the head or tail and trims the tail. Build texts compare by leading number, then
 * letters, each shorter first. The static helpers work on settings alone.
 */
#include "ui/windows/qormessagequeue.h"

#include "settings/qorini.h"
#include "settings/qorsettings.h"
#include "foundation/vsregistry.h"
#include "portability/registry.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace {

// Setting names are a prefix plus an id or category, which is why both must pass
// QorIsMessageToken.
const char kShownPrefix[] = "displayed_message:";
const char kCategoryPrefix[] = "displayed_message_category_ignore:";

struct TBuild {
  bool numbered = false;
  std::string digits;  // without leading zeros
  std::string letters;  // lower case
};

// Skips blanks and tabs, reads digits without their leading zeros, then letters in lower case, and
// ignores the rest: " 0105Dx9" gives digits "105" and letters "dx". "0" counts as numbered with
// empty digits, the same as "00".
TBuild ParseBuild(const char *text) {
  TBuild b;
  const char *p = text ? text : "";
  while (*p == ' ' || *p == '\t')
    ++p;
  while (isdigit(static_cast<unsigned char>(*p))) {
    b.numbered = true;
    if (!(b.digits.empty() && *p == '0'))
      b.digits += *p;
    ++p;
  }
  while (isalpha(static_cast<unsigned char>(*p)))
    b.letters += char(tolower(static_cast<unsigned char>(*p++)));
  return b;
}

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Shorter first, then by characters: numbers of any length, and "z" < "aa".
int CompareByLengthThenText(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

// A missing key reads as an empty string; keys outside any section are looked up under the
// "_no_section:" prefix.
class CReply {
 public:
  explicit CReply(const char *text) : m_map(true) { QorParseIniFile(text ? text : "", m_map, true, false); }
  std::string Get(const std::string &key) {
    CVsString value;
    if (!m_map.Lookup(CVsString(("_no_section:" + key).c_str()), value))
      return std::string();
    return value.SafeGetStr();
  }
  uint32_t Number(const std::string &key, uint32_t fallback) {
    std::string v = Get(key);
    return v.empty() ? fallback : uint32_t(QorDWORDToStringWithNot(v.c_str()));
  }
  // Base 0 accepts decimal, 0x hex and leading-0 octal; a missing value gives 0. The clamp to half
  // the int32 range turns 0x7FFFFFFF into 1073741823; these values are added to the message area
  // when painting.
  int32_t Signed(const std::string &key) {
    std::string v = Get(key);
    long n = strtol(v.c_str(), nullptr, 0);
    if (n > INT32_MAX / 2)
      n = INT32_MAX / 2;
    if (n < INT32_MIN / 2)
      n = INT32_MIN / 2;
    return int32_t(n);
  }

 private:
  CQorIniMap m_map;
};

// Whether message n's build conditions let it reach this build.
bool AppliesToBuild(CReply &reply, const std::string &n, const char *own) {
  auto set = [&](const std::string &suffix, std::string out[3]) {
    out[0] = reply.Get("MessageAllVersionsOlderThanPrivateBuild" + suffix);
    out[1] = reply.Get("MessageAllVersionsNewerThanPrivateBuild" + suffix);
    out[2] = reply.Get("MessageAllVersionsEqualToPrivateBuild" + suffix);
    return !out[0].empty() || !out[1].empty() || !out[2].empty();
  };
  std::string values[3];
  // A message with no conditions applies to every build.
  if (!set(n, values))
    return true;
  // At most a few hundred sets: a reply cannot make this loop long.
  for (int k = 1; k <= 256; ++k) {
    if (k > 1 && !set(n + "-" + std::to_string(k), values))
      break;
    if (!values[0].empty() && QorCompareBuildTexts(own, values[0].c_str()) < 0)
      return true;
    if (!values[1].empty() && QorCompareBuildTexts(own, values[1].c_str()) > 0)
      return true;
    if (!values[2].empty() && QorCompareBuildTexts(own, values[2].c_str()) == 0)
      return true;
  }
  return false;
}

}  // namespace

// Unnumbered texts order first; otherwise digits decide, then letters: 999z < 1000, 1105 < 1105a,
// 1105z < 1105aa.
int QorCompareBuildTexts(const char *a, const char *b) {
  TBuild x = ParseBuild(a), y = ParseBuild(b);
  if (x.numbered != y.numbered)
    return x.numbered ? 1 : -1;
  int c = CompareByLengthThenText(x.digits, y.digits);
  return c ? c : CompareByLengthThenText(x.letters, y.letters);
}

bool QorIsMessageToken(const std::string &text) {
  if (text.empty() || text.size() > 64)
    return false;
  for (unsigned char c : text)
    if (!isalnum(c) && c != '_' && c != '.' && c != '-')
      return false;
  return true;
}

std::string QorMessageTitleFromText(const std::string &text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos)
      return text.substr(pos);
    std::string line;
    for (size_t i = pos; i < nl; ++i)
      if (text[i] != '\r')
        line += text[i];
    size_t b = line.find_first_not_of(" \t");
    if (b != std::string::npos) {
      size_t e = line.find_last_not_of(" \t");
      return line.substr(b, e - b + 1);
    }
    pos = nl + 1;
  }
  return std::string();
}

// A gap in the numbering ends the list.
size_t CQorMessageQueue::Add(const char *reply, bool front, const char *ownBuild) {
  if (!reply || !*reply)
    return 0;
  const char *own = ownBuild ? ownBuild : QOR_BUILD_TEXT;
  CReply r(reply);
  std::vector<TQorServerMessage> accepted;
  // A reply lists at most a few hundred messages; the queue keeps fewer.
  for (int number = 1; number <= 1000; ++number) {
    std::string n = std::to_string(number);
    TQorServerMessage m;
    m.id = r.Get("MessageID" + n);
    m.text = r.Get("MessageText" + n);
    if (m.id.empty() && m.text.empty())
      break;
    bool applies = AppliesToBuild(r, n, own);
    std::string platform = r.Get("MessagePlatform" + n);
    // A platform other than "All" in any case keeps the message only if it is "Linux"; no platform
    // means all.
    if (!platform.empty() && strcasecmp(platform.c_str(), "All") != 0)
      applies = applies && strcasecmp(platform.c_str(), "Linux") == 0;
    m.category = r.Get("MessageShowAgainQuestionCategory" + n);
    // Identifiers and categories become setting names.
    if ((!m.id.empty() && !QorIsMessageToken(m.id)) || (!m.category.empty() && !QorIsMessageToken(m.category)))
      continue;
    // Runs before the shown filter, so a reply can clear the remembered flag and show the same
    // message again at once.
    if (!m.id.empty() && r.Number("MessageIgnorePreviouslyShown" + n, 0))
      QorDeleteIni((kShownPrefix + m.id).c_str());
    if (!applies || (!m.id.empty() && WasShown(m.id)))
      continue;
    m.url = r.Get("MessageURL" + n);
    m.displaySeconds = r.Number("MessageDisplayInSeconds" + n, 10);
    m.drawStyle = r.Number("MessageDrawStlye" + n, 2069);
    m.override.x = r.Signed("MessageOverrideX" + n);
    m.override.y = r.Signed("MessageOverrideY" + n);
    m.override.width = r.Signed("MessageOverrideWidth" + n);
    m.override.height = r.Signed("MessageOverrideHeight" + n);
    m.questionText = r.Get("MessageShowAgainQuestionText" + n);
    m.questionTitle = r.Get("MessageShowAgainQuestionTitle" + n);
    m.force = r.Number("MessageShowAgainForce" + n, 0) != 0;
    // Messages past kMaxQueued are still parsed and their reset flags still applied, but they are
    // not kept.
    if (accepted.size() < kMaxQueued)
      accepted.push_back(m);
  }
  if (front)
    m_queue.insert(m_queue.begin(), accepted.begin(), accepted.end());
  else
    m_queue.insert(m_queue.end(), accepted.begin(), accepted.end());
  while (m_queue.size() > kMaxQueued)
    m_queue.pop_back();
  // Counts what this reply yielded, even when the tail trim just dropped some of it.
  return accepted.size();
}

bool CQorMessageQueue::WasShown(const std::string &id) {
  return !id.empty() && QorGetIniDWORD((kShownPrefix + id).c_str(), 0) != 0;
}

// Lists DWORD values under the override key, keeps the other shown flags, and deletes the earliest
// so that at most kMaxRemembered remain with this id. With 600 others, i runs 0 to 100, deleting
// 101 and leaving 499 plus this one.
void CQorMessageQueue::RememberShown(const std::string &id) {
  if (!QorIsMessageToken(id))
    return;
  std::string key = kShownPrefix + id;
  CVsString path = QorSettingsStore().GetOverrideKeyPath();
  CVsList<CVsString> names;
  std::vector<std::string> remembered;
  if (VsRegQuerySubValues(HKEY_CURRENT_USER, path.SafeGetStr(), REG_DWORD, names)) {
    for (TVsStrick_VS_POS pos = names.GetHeadPosition(); pos;) {
      std::string name = names.GetNext(pos).SafeGetStr();
      if (strncasecmp(name.c_str(), kShownPrefix, sizeof kShownPrefix - 1) == 0 &&
          strcasecmp(name.c_str(), key.c_str()) != 0)
        remembered.push_back(name);
    }
  }
  // The store keeps values in the order they were first written: the oldest first.
  for (size_t i = 0; i + kMaxRemembered <= remembered.size(); ++i)
    QorDeleteIni(remembered[i].c_str());
  QorSetIniDWORD(key.c_str(), 1, false);
}

uint32_t CQorMessageQueue::CategoryAnswer(const std::string &category) {
  return QorGetIniDWORD((kCategoryPrefix + category).c_str(), 0xFFFFFFFFu);
}

void CQorMessageQueue::StoreCategoryAnswer(const std::string &category, bool declined) {
  if (QorIsMessageToken(category))
    QorSetIniDWORD((kCategoryPrefix + category).c_str(), declined ? 1 : 0, false);
}
