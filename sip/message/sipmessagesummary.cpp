/*
 * Parses a message-summary body into a TQorMessageSummary. It reads lines up to the first blank
 * line after content, requires Messages-Waiting, keeps Message-Account, and adds the new, old and
 * urgent counts of every message-class line. Unknown header names are ignored. `out` is written
 * only when the whole parse succeeds; any failure leaves it untouched.
 */
#include "sip/message/sipmessagesummary.h"

#include <cctype>
#include <cstdint>

namespace {

// Longer bodies are refused before any scan.
const size_t kMaxBody = 64 * 1024;

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Lower(const std::string &s) {
  std::string out(s);
  for (char &c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && Blank(s[b]))
    ++b;
  while (e > b && Blank(s[e - 1]))
    --e;
  return s.substr(b, e - b);
}

// A cursor over one header value.
class CCursor {
 public:
  // Holds a reference, so the string must outlive the cursor.
  explicit CCursor(const std::string &s) : m_s(s) {}
  void SkipBlanks() {
    while (m_pos < m_s.size() && Blank(m_s[m_pos]))
      ++m_pos;
  }
  bool Take(char c) {
    SkipBlanks();
    if (m_pos < m_s.size() && m_s[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }
  // A decimal count of at most 32 bits.
  bool Number(uint64_t &value) {
    SkipBlanks();
    size_t start = m_pos;
    uint64_t v = 0;
    while (m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9') {
      v = v * 10 + static_cast<unsigned>(m_s[m_pos] - '0');
      if (v > 0xFFFFFFFFull)
        return false;
      ++m_pos;
    }
    value = v;
    return m_pos > start;
  }
  bool AtEnd() {
    SkipBlanks();
    return m_pos == m_s.size();
  }

 private:
  const std::string &m_s;
  size_t m_pos = 0;
};

// "n/o" optionally followed by "(un/uo)", nothing after.
bool ParseCounts(const std::string &value, uint64_t counts[4], bool &urgent) {
  CCursor cur(value);
  if (!cur.Number(counts[0]) || !cur.Take('/') || !cur.Number(counts[1]))
    return false;
  urgent = false;
  counts[2] = counts[3] = 0;
  if (cur.Take('(')) {
    if (!cur.Number(counts[2]) || !cur.Take('/') || !cur.Number(counts[3]) || !cur.Take(')'))
      return false;
    urgent = true;
  }
  return cur.AtEnd();
}

bool IsMessageClass(const std::string &lowerName) {
  static const char *const kClasses[] = {"voice-message", "fax-message", "pager-message",
                                         "multimedia-message", "text-message", "none"};
  for (const char *c : kClasses)
    if (lowerName == c)
      return true;
  return false;
}

}  // namespace

bool QorParseMessageSummary(const char *text, size_t length, TQorMessageSummary &out) {
  if (!text || length > kMaxBody)
    return false;
  TQorMessageSummary result;
  bool sawWaiting = false;
  uint64_t sums[4] = {0, 0, 0, 0};
  size_t pos = 0;
  bool sawContent = false;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != '\n')
      ++end;
    std::string line(text + pos, end - pos);
    // Steps past the newline. On the last line end equals length, so pos passes length and the
    // loop stops.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    // A NUL or a CR anywhere but at the end of the line fails the whole body.
    for (char c : line)
      if (c == '\0' || c == '\r')
        return false;
    if (Trim(line).empty()) {
      if (sawContent)
        break;  // message headers may follow; they are not counted here
      continue;
    }
    sawContent = true;
    // line[0] exists here, because the trimmed line was not empty.
    if (Blank(line[0]))
      continue;  // a folded continuation of an unknown header
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      return false;
    std::string name = Lower(Trim(line.substr(0, colon)));
    std::string value = Trim(line.substr(colon + 1));
    if (name == "messages-waiting") {
      std::string v = Lower(value);
      if (v == "yes")
        result.bWaiting = true;
      else if (v == "no")
        result.bWaiting = false;
      else
        return false;
      sawWaiting = true;
    } else if (name == "message-account") {
      result.cAccount = value;
    } else if (IsMessageClass(name)) {
      uint64_t counts[4];
      bool urgent = false;
      if (!ParseCounts(value, counts, urgent))
        return false;
      // Sums run across classes, so voice 2/8 plus fax 1/0 gives 3 new and 8 old. The overflow
      // check stops the DWORD casts below from truncating.
      for (int i = 0; i < 4; ++i) {
        sums[i] += counts[i];
        if (sums[i] > 0xFFFFFFFFull)
          return false;
      }
      result.bUrgent = result.bUrgent || urgent;
    }
  }
  // Without Messages-Waiting the body is refused, even when counts were read.
  if (!sawWaiting)
    return false;
  result.dwNew = static_cast<DWORD>(sums[0]);
  result.dwOld = static_cast<DWORD>(sums[1]);
  result.dwUrgentNew = static_cast<DWORD>(sums[2]);
  result.dwUrgentOld = static_cast<DWORD>(sums[3]);
  out = result;
  return true;
}
