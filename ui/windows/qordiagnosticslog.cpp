/*
 * Cleans text before it enters the diagnostics log and trims the log when it grows. Append calls
 * Clean, which replaces bad UTF-8 bytes through QorRepairUtf8. Only text that mentions "auth",
 * "pass" or "pwd", or any text once secrets are set, goes on to QorMaskDiagnosticSecrets. That
 * function handles one line at a time: Authorization and Proxy-Authorization headers go to
 * MaskAuthorization, lines naming a password go to MaskPasswordFields, and afterwards each listed
 * secret is replaced across the whole text. Once the log passes its limits, QorLogCutPoint picks
 * where the front is erased. m_nCuts counts both cuts and clears.
 */
#include "ui/windows/qordiagnosticslog.h"

#include "foundation/vssystem.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// The secret loop below uses sizeof kMask - 1, which is 8, to step past each mask it has just
// inserted.
const char kMask[] = "********";
// This is appended once for each bad byte, so every bad byte grows the output by two bytes.
const char kReplacement[] = "\xEF\xBF\xBD";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The header name of a line ("Authorization" of "Authorization: ..."), trimmed.
std::string HeaderName(const std::string &line, size_t colon) {
  // Only spaces and tabs are trimmed, so " Authorization :" gives "Authorization".
  size_t b = 0, e = colon;
  while (b < e && IsBlank(line[b]))
    ++b;
  while (e > b && IsBlank(line[e - 1]))
    --e;
  return line.substr(b, e - b);
}

// Masks the value after position i (quoted or up to a separator).
size_t MaskValue(std::string &out, const std::string &line, size_t i, const char *stops) {
  // A quoted value keeps its quotes. Escaped characters are skipped in pairs so that \" does not
  // end the value; "ab\"c" becomes "********". An unclosed quote masks up to the end of the line
  // and adds no closing quote.
  if (i < line.size() && line[i] == '"') {
    out += '"';
    ++i;
    while (i < line.size() && line[i] != '"')
      i += (line[i] == '\\' && i + 1 < line.size()) ? 2 : 1;
    out += kMask;
    if (i < line.size()) {
      out += '"';
      ++i;
    }
    return i;
  }
  size_t start = i;
  while (i < line.size() && !strchr(stops, line[i]))
    ++i;
  // An empty value gets no mask, so "password=&x" stays as it is.
  if (i > start)
    out += kMask;
  return i;
}

// An authorization header keeps its scheme and names; a digest's response
// and cnonce, and every other scheme's credentials, are masked.
std::string MaskAuthorization(const std::string &line, size_t colon) {
  std::string out = line.substr(0, colon + 1);
  size_t i = colon + 1;
  while (i < line.size() && IsBlank(line[i]))
    out += line[i++];
  size_t scheme = i;
  while (i < line.size() && !IsBlank(line[i]) && line[i] != '\r' && line[i] != '\n')
    out += line[i++];
  // The scheme must be exactly six letters matching "Digest", so "Digestx" takes this branch. Here
  // everything up to the line ending becomes " ********", and the CR/LF is kept.
  if (strncasecmp(line.c_str() + scheme, "Digest", 6) != 0 || i - scheme != 6) {
    size_t end = line.find_first_of("\r\n", i);
    if (end == std::string::npos)
      end = line.size();
    if (end > i) {
      out += ' ';
      out += kMask;
    }
    out += line.substr(end);
    return out;
  }
  while (i < line.size()) {
    // i is always past the colon here, so line[i - 1] is in range. A name counts only after a
    // blank or a comma, which keeps "xresponse=" unmasked.
    char prev = line[i - 1];
    bool atParam = IsBlank(prev) || prev == ',';
    size_t n = 0;
    if (atParam && strncasecmp(line.c_str() + i, "response=", 9) == 0)
      n = 9;
    else if (atParam && strncasecmp(line.c_str() + i, "cnonce=", 7) == 0)
      n = 7;
    if (!n) {
      out += line[i++];
      continue;
    }
    out.append(line, i, n);
    i = MaskValue(out, line, i + n, ", \t\r\n");
  }
  return out;
}

// "password=..." and "password: ..." values (any case, also "passwd", "pwd").
std::string MaskPasswordFields(const std::string &line) {
  static const char *const kNames[] = {"password", "passwd", "pwd"};
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    size_t n = 0;
    // A name must start the line or follow a non-alphanumeric byte, and it must be followed at
    // once by '=' or ':'. So "mypassword=x" and "password =x" are left as they are.
    bool boundary = i == 0 || !isalnum(static_cast<unsigned char>(line[i - 1]));
    for (const char *name : kNames) {
      size_t len = strlen(name);
      if (boundary && strncasecmp(line.c_str() + i, name, len) == 0 && i + len < line.size() &&
          (line[i + len] == '=' || line[i + len] == ':')) {
        n = len + 1;
        break;
      }
    }
    if (!n) {
      out += line[i++];
      continue;
    }
    out.append(line, i, n);
    i += n;
    while (i < line.size() && IsBlank(line[i]))
      out += line[i++];
    // The stops include '&' and ';', so "a=1&pwd=x&b=2" becomes "a=1&pwd=********&b=2".
    i = MaskValue(out, line, i, "&;, \t\r\n");
  }
  return out;
}

}  // namespace

std::string QorRepairUtf8(const char *text, size_t length) {
  std::string out;
  if (!text)
    return out;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  // Most text is valid: find the first bad byte before copying anything.
  size_t i = 0;
  while (i < length) {
    // ASCII bytes skip the call. A zero length marks the first bad byte, and the valid prefix
    // before it is copied in one append.
    size_t n = p[i] < 0x80 ? 1 : VsUTF8SequenceLength(p + i, length - i);
    if (!n)
      break;
    i += n;
  }
  out.reserve(length + 8);
  out.append(text, i);
  while (i < length) {
    size_t n = VsUTF8SequenceLength(p + i, length - i);
    if (n) {
      out.append(text + i, n);
      i += n;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

std::string QorMaskDiagnosticSecrets(const std::string &text, const std::vector<std::string> &secrets) {
  std::string masked;
  masked.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(pos, end - pos);
    pos = end;
    size_t colon = line.find(':');
    // The cheap test (colon within the first 40 bytes, "authorization" anywhere) runs before the
    // exact, case-insensitive header-name check.
    if (colon != std::string::npos && colon < 40 && strcasestr(line.c_str(), "authorization")) {
      std::string name = HeaderName(line, colon);
      if (strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Proxy-Authorization") == 0) {
        masked += MaskAuthorization(line, colon);
        continue;
      }
    }
    if (strcasestr(line.c_str(), "pass") || strcasestr(line.c_str(), "pwd"))
      masked += MaskPasswordFields(line);
    else
      masked += line;
  }
  // Secrets shorter than 4 bytes are skipped here as well, because this function can be called
  // without SetSecrets having filtered them.
  for (const std::string &secret : secrets) {
    if (secret.size() < 4)
      continue;
    // The next search starts after the 8-byte mask, so a secret such as "****" cannot be found
    // again inside a mask just inserted.
    for (size_t at = masked.find(secret); at != std::string::npos; at = masked.find(secret, at + sizeof kMask - 1))
      masked.replace(at, secret.size(), kMask);
  }
  return masked;
}

size_t QorLogCutPoint(const std::string &text, size_t from) {
  if (from == 0 || from >= text.size())
    return std::min(from, text.size());
  if (text[from - 1] == '\n')
    return from;
  size_t nl = text.find('\n', from);
  // A newline that is the last byte is not used, since cutting there would empty the log. With
  // "abc\ndef" and from 2, the result is 4; with "abcdef\n" and from 2, the character-boundary
  // path returns 2.
  if (nl != std::string::npos && nl + 1 < text.size())
    return nl + 1;
  // Continuation bytes (10xxxxxx) are skipped so a cut never splits a multi-byte character.
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
    ++from;
  return from;
}

void CQorDiagnosticsLog::SetLimits(uint32_t threshold, uint32_t keep) {
  m_nThreshold = std::min(threshold, kMaxLength);
  m_nKeep = std::min(keep, kMaxLength);
}

void CQorDiagnosticsLog::SetSecrets(const std::vector<std::string> &secrets) {
  m_secrets.clear();
  for (const std::string &s : secrets)
    if (s.size() >= 4)
      m_secrets.push_back(s);
}

std::string CQorDiagnosticsLog::Clean(const char *text) const {
  if (!text)
    return std::string();
  std::string clean = QorRepairUtf8(text, strlen(text));
  // Cheap test first: most additions hold no credentials at all.
  bool suspicious = !m_secrets.empty() || strcasestr(clean.c_str(), "auth") || strcasestr(clean.c_str(), "pass") ||
                    strcasestr(clean.c_str(), "pwd");
  return suspicious ? QorMaskDiagnosticSecrets(clean, m_secrets) : clean;
}

bool CQorDiagnosticsLog::Append(const char *text) {
  if (!text || !*text)
    return false;
  m_sText += Clean(text);
  // No cut happens while the text is within either limit. A cut never leaves more than m_nKeep
  // bytes, because the cut point only moves forward. With keep 0, from equals the size and the
  // whole text is erased.
  if (m_sText.size() <= m_nThreshold || m_sText.size() <= m_nKeep)
    return false;
  size_t cut = QorLogCutPoint(m_sText, m_sText.size() - m_nKeep);
  m_sText.erase(0, cut);
  // The room the long text needed is given back, not kept for good.
  m_sText.shrink_to_fit();
  ++m_nCuts;
  return true;
}

void CQorDiagnosticsLog::Clear() {
  m_sText.clear();
  // Clearing also counts as a change, so a view that mirrors the log refills itself.
  ++m_nCuts;
}
