// The phone book as comma-separated text: the phone's own format written on
// export and read back, and the address-book exports of other programs (named
// name columns and up to sixteen phone columns) read on import. Also the text
// rules applied to everything that enters the phone book or the call lists.
#pragma once

#include "portability/win32types.h"

#include <cstddef>
#include <string>
#include <vector>

// The account id meaning "choose automatically".
constexpr DWORD kQorAutoAccount = 0xFFFFFFFFu;
// Longest name, URL or speed dial kept, in bytes.
constexpr size_t kQorMaxEntryText = 256;
// Import limits: bigger files are refused, later rows are left out.
constexpr size_t kQorMaxCSVBytes = 10u * 1024u * 1024u;
constexpr size_t kQorMaxCSVRows = 10000;
// Columns past this one are ignored.
constexpr size_t kQorMaxCSVColumns = 512;

struct TQorPhoneBookEntry {
  DWORD account = kQorAutoAccount;
  std::string name;
  std::string url;
  DWORD type = 0;
  std::string speedDial;
  bool operator==(const TQorPhoneBookEntry &o) const {
    return account == o.account && name == o.name && url == o.url && type == o.type && speedDial == o.speedDial;
  }
};

struct TQorImportOptions {
  std::string prefix;
  std::string postfix;
  DWORD nameOrder = 0;  // 0 first name first, 1 last name first
};

struct TQorCSVImportResult {
  size_t rows = 0;          // data rows looked at
  size_t skipped = 0;       // rows that gave no entry (no name, no number)
  bool rowsCut = false;     // rows past kQorMaxCSVRows were left out
  size_t added = 0;         // entries the phone book took
  bool bookFull = false;    // the phone book was full before the file's end
};

// Valid UTF-8 without control characters: bytes that are not valid UTF-8
// become U+FFFD, C0 controls and DEL (tab too) become blanks; then the text is
// cut to at most maxBytes on a character boundary.
std::string QorCleanText(const std::string &text, size_t maxBytes = kQorMaxEntryText);
// Blanks, tabs, CR and LF removed at both ends.
std::string QorTrimText(const std::string &text);
bool QorIsAcceptedAccount(DWORD account);
// A speed dial the dialler honours: one to three digits.
bool QorIsValidSpeedDial(const std::string &text);

// The phone's own format: header, one line per entry, CR LF line ends and a
// final CR LF; texts are quoted with embedded quotes doubled.
std::string QorBuildPhoneBookCSV(const std::vector<TQorPhoneBookEntry> &entries);

// Imports a whole file text (read up to its first NUL or size bytes). Entries go
// to out; account is the one chosen for the import. Speed dials are never taken
// from a file.
TQorCSVImportResult QorParsePhoneBookCSV(DWORD account, const char *text, size_t size,
                                         const TQorImportOptions &options,
                                         std::vector<TQorPhoneBookEntry> &out);

// The text telling the user how many entries an import added and how many
// rows it skipped.
std::string QorImportReport(const TQorCSVImportResult &result);

// The file name to write: ".csv" appended when the last path component has no ".".
std::string QorExportFileName(const std::string &chosen);
// Writes the text through a temporary file beside the target (mode 0600),
// synced and renamed over it; nothing is left behind on failure. false with a
// reason in error when any step fails.
bool QorWriteExportFile(const std::string &path, const std::string &text, std::string &error);
