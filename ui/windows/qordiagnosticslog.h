// The diagnostics log as text: what the components report, kept in memory
// whether or not the window shows it. Additions are cleaned before they are
// kept (secrets masked, broken UTF-8 replaced) and the front is cut at a line
// start when the log grows too long. No window, no GTK: tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CQorDiagnosticsLog {
 public:
  // Settings may ask for anything; a longer log would make every refill of
  // the text view slow.
  static constexpr uint32_t kMaxLength = 1000000;

  CQorDiagnosticsLog() = default;

  // Threshold: the length (bytes) above which the front is cut; keep: at most
  // how many bytes stay after a cut. Both are capped at kMaxLength.
  void SetLimits(uint32_t threshold, uint32_t keep);
  uint32_t Threshold() const { return m_nThreshold; }
  uint32_t Keep() const { return m_nKeep; }

  // Texts that never appear in the log (passwords); shorter than 4 bytes
  // they are ignored, else every digit or letter would be masked.
  void SetSecrets(const std::vector<std::string> &secrets);

  // The text as the log keeps it: broken UTF-8 replaced, secrets masked.
  // Whatever else shows diagnostics (standard error when headless) shows this.
  std::string Clean(const char *text) const;
  // Appends the cleaned text; true when the front was cut.
  bool Append(const char *text);
  void Clear();

  const std::string &Text() const { return m_sText; }
  // Counts cuts and clears: a view that mirrors the log refills when it changed.
  uint64_t Cuts() const { return m_nCuts; }

 private:
  std::string m_sText;
  uint32_t m_nThreshold = 50000, m_nKeep = 1000;
  uint64_t m_nCuts = 0;
  std::vector<std::string> m_secrets;
};

// Invalid UTF-8 sequences become U+FFFD; valid text comes back unchanged.
std::string QorRepairUtf8(const char *text, size_t length);
// Masks the given secrets and the credentials of SIP authorization headers
// and password parameters with "********".
std::string QorMaskDiagnosticSecrets(const std::string &text, const std::vector<std::string> &secrets);
// The offset at which a log cut near 'from' starts: the next line start at or
// after it, else the next character boundary.
size_t QorLogCutPoint(const std::string &text, size_t from);
