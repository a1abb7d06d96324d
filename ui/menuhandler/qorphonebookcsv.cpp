/*
 * Reads and writes phone-book CSV text and supplies the text helpers it uses. QorParsePhoneBookCSV
 * scans the buffer row by row. The first row that holds any field becomes the header, a map from
 * lower-cased column name to column index. Each later row maps column indexes to fields and goes
 * to ImportRow, which builds a display name and turns the row into phone-book entries.
 * QorBuildPhoneBookCSV writes the phone's own "Proxy ID" format, which the parser reads back.
 * QorExportFileName and QorWriteExportFile name the export file and write it through a temporary
 * file that is then renamed.
 */
#include "ui/menuhandler/qorphonebookcsv.h"
#include "foundation/vsascii.h"

#include "foundation/vsnumeric.h"
#include "foundation/vssystem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <strings.h>
#include <unistd.h>

namespace {

// Goes through unsigned char so bytes above 0x7F never reach tolower as negative values; header
// names are matched in this lower-case form.
std::string Lower(std::string s) {
  for (auto &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}


// The phone columns of address-book files, in the order they are tried.
struct TPhoneColumn {
  const char *name;
  DWORD type;
};
// Each listed column that is present and non-empty gives an entry of its own with the type shown,
// so a row with a home and a mobile number yields two entries.
const TPhoneColumn kPhoneColumns[] = {
    {"home phone", 1},        {"home phone2", 1},         {"business phone", 0}, {"business phone2", 0},
    {"mobile phone", 2},      {"mobile phone2", 2},       {"phone", 1},          {"residential phone", 1},
    {"assistant's phone", 0}, {"car phone", 2},           {"company main phone", 3}, {"other phone", 1},
    {"pager", 5},             {"primary phone", 3},       {"radio phone", 2},    {"tty/tdd phone", 2},
};

typedef std::map<std::string, size_t> THeader;   // lower-case name -> column
typedef std::map<size_t, std::string> TRow;      // column -> field

// False both when the header lacks the name and when this row has no field in that column (a short
// row or an empty cell), so callers treat the two cases alike.
bool Column(const THeader &header, const TRow &row, const char *name, std::string &value) {
  auto h = header.find(name);
  if (h == header.end())
    return false;
  auto r = row.find(h->second);
  if (r == row.end())
    return false;
  value = r->second;
  return true;
}

// A URI is left as it stands; other values are numbers.
bool IsURI(const std::string &value) {
  return VsStartsWithNoCase(value, "sip:") || value.find('@') != std::string::npos;
}

// Punctuation and blanks out of a typed number; a leading "+" stays.
std::string StripNumber(const std::string &value) {
  // Example: " +1 (555) 123-4567" trims to "+1 (555) 123-4567"; the "+" at index 0 stays and the
  // blanks, brackets and dash go, giving "+15551234567". A "+" anywhere else is dropped.
  std::string t = QorTrimText(value), out;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '+' && out.empty() && i == 0) {
      out.push_back(c);
      continue;
    }
    if (std::strchr("-{}.()+ ", c))
      continue;
    out.push_back(c);
  }
  return out;
}

std::string WithPrefixAndPostfix(const std::string &number, const TQorImportOptions &o) {
  // A "sip:" number gets the prefix after the scheme, so prefix "9" turns "sip:123" into
  // "sip:9123" followed by the postfix.
  if (number.empty() || number.find('@') != std::string::npos)
    return number;
  if (VsStartsWithNoCase(number, "sip:"))
    return "sip:" + o.prefix + number.substr(4) + o.postfix;
  return o.prefix + number + o.postfix;
}

std::string BuildName(const THeader &header, const TRow &row, DWORD order) {
  static const char *const kOrder0[] = {"title", "first name", "middle name", "last name", "name"};
  static const char *const kOrder1[] = {"last name", "title", "first name", "middle name", "name"};
  // A name order above 1 gives an empty name, so ImportRow skips every row.
  if (order > 1)
    return std::string();
  const char *const *cols = order == 0 ? kOrder0 : kOrder1;
  std::string name;
  // Order 0 joins the present parts with single blanks: "Dr", "Ann", "Lee" gives "Dr Ann Lee".
  // Order 1 puts ", " only after a present last name: "Lee", "Ann" gives "Lee, Ann ", and the
  // trailing blank is trimmed on return.
  for (int i = 0; i < 5; ++i) {
    std::string v;
    if (!Column(header, row, cols[i], v) || v.empty())
      continue;
    if (order == 0) {
      if (!name.empty())
        name += " ";
      name += v;
    } else {
      name += v;
      name += (i == 0) ? ", " : " ";
    }
  }
  return QorTrimText(QorCleanText(name, 4 * kQorMaxEntryText));
}

// The number as the dialler takes it: a number loses its blanks and
// punctuation (the prefix and postfix come after); a URI stays as it is.
std::string DialableNumber(const std::string &value, const TQorImportOptions &o) {
  const std::string v = QorTrimText(value);
  return IsURI(v) ? v : QorTrimText(WithPrefixAndPostfix(StripNumber(v), o));
}

// Returns the number of entries the row gave.
size_t ImportRow(DWORD account, const THeader &header, const TRow &row, const TQorImportOptions &o,
                 std::vector<TQorPhoneBookEntry> &out) {
  // A row without any name part gives no entries and is counted as skipped by the caller.
  std::string name = QorTrimText(QorCleanText(BuildName(header, row, o.nameOrder)));
  if (name.empty())
    return 0;
  std::string proxy;
  // A file in the phone's own format: an empty Proxy ID cell means the
  // account chosen for the import.
  if (header.count("proxy id")) {
    Column(header, row, "proxy id", proxy);
    TQorPhoneBookEntry e;
    e.name = name;
    DWORD a = 0;
    // A Proxy ID that is not a number reads as 0. The trim check below still sends a blank cell to
    // the import's account rather than account 0.
    if (!CVsNumeric(proxy.c_str()).GetUnsignedLong(a))
      a = 0;
    // An id that names no account (or the stored list's end mark) is replaced
    // by the account chosen for the import.
    e.account = QorIsAcceptedAccount(a) && !QorTrimText(proxy).empty() ? a : account;
    std::string url, type;
    Column(header, row, "sip url", url);
    e.url = QorTrimText(QorCleanText(DialableNumber(url, o)));
    DWORD t = 0;
    // The phone type is taken only when it is numeric and at most 5; otherwise the entry keeps its
    // default type.
    if (Column(header, row, "phone type", type) && CVsNumeric(type.c_str()).GetUnsignedLong(t) && t <= 5)
      e.type = t;
    // Speed dials are not taken from files: one would redirect what the user dials.
    out.push_back(e);
    return 1;
  }
  size_t added = 0;
  // Columns are tried in table order, so entries from one row come out in that order.
  for (const TPhoneColumn &c : kPhoneColumns) {
    std::string v;
    if (!Column(header, row, c.name, v))
      continue;
    std::string number = QorTrimText(QorCleanText(DialableNumber(v, o)));
    if (number.empty())
      continue;
    TQorPhoneBookEntry e;
    e.account = account;
    e.name = name;
    e.url = number;
    e.type = c.type;
    out.push_back(e);
    ++added;
  }
  return added;
}

// Embedded quotes are doubled: ab"c becomes "ab""c", which the parser's doubled-quote rule reads
// back as ab"c.
void AppendQuoted(std::string &out, const std::string &text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"')
      out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

// Strips blanks, tabs, CR and LF from both ends; a string made only of these gives an empty
// string.
std::string QorTrimText(const std::string &s) {
  const char *blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos)
    return std::string();
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Walks whole UTF-8 sequences. A byte that starts no valid sequence becomes a fixed three-byte
// replacement and consumes one input byte. Single-byte control characters and DEL become a blank.
// The loop stops before any piece that would pass maxBytes, so the output never ends in a split
// sequence.
std::string QorCleanText(const std::string &text, size_t maxBytes) {
  std::string out;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    size_t len = VsUTF8SequenceLength(p + i, n - i);
    const char *piece;
    size_t pieceLen;
    if (len == 0) {
      piece = "\xEF\xBF\xBD";
      pieceLen = 3;
      len = 1;
    } else if (len == 1 && (p[i] < 0x20 || p[i] == 0x7F)) {
      piece = " ";
      pieceLen = 1;
    } else {
      piece = text.data() + i;
      pieceLen = len;
    }
    if (out.size() + pieceLen > maxBytes)
      break;
    out.append(piece, pieceLen);
    i += len;
  }
  return out;
}

// Accounts 0 to 9 and kQorAutoAccount are accepted.
bool QorIsAcceptedAccount(DWORD account) { return account <= 9 || account == kQorAutoAccount; }

// One to three ASCII digits.
bool QorIsValidSpeedDial(const std::string &text) {
  if (text.empty() || text.size() > 3)
    return false;
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// A header line, then one CRLF-separated line per entry, with numbers unquoted and text quoted.
// The parser takes such a file through its "proxy id" path and ignores the speed-dial column.
std::string QorBuildPhoneBookCSV(const std::vector<TQorPhoneBookEntry> &entries) {
  std::string out = "Proxy ID,Name,SIP URL,Phone Type,Speed Dial";
  for (const TQorPhoneBookEntry &e : entries) {
    out += "\r\n";
    out += std::to_string(e.account);
    out += ",";
    AppendQuoted(out, e.name);
    out += ",";
    AppendQuoted(out, e.url);
    out += ",";
    out += std::to_string(e.type);
    out += ",";
    AppendQuoted(out, e.speedDial);
  }
  out += "\r\n";
  return out;
}

TQorCSVImportResult QorParsePhoneBookCSV(DWORD account, const char *text, size_t size,
                                         const TQorImportOptions &options,
                                         std::vector<TQorPhoneBookEntry> &out) {
  TQorCSVImportResult result;
  if (!text)
    return result;
  // A target account that is not accepted becomes kQorAutoAccount, so imported entries never carry
  // a rejected id.
  if (!QorIsAcceptedAccount(account))
    account = kQorAutoAccount;
  // Spreadsheets and utf-8-sig writers start the file with a byte-order mark.
  if (size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    size -= 3;
  }
  // The text ends at size, at kQorMaxCSVBytes or at the first NUL, whichever comes first; anything
  // after that is ignored.
  size_t n = 0;
  while (n < size && n < kQorMaxCSVBytes && text[n] != '\0')
    ++n;
  THeader header;
  TRow row;
  bool headerMode = true, hadField = false;
  size_t pos = 0;
  // Reads past the end return NUL, so the look-ahead at q + 1 stays inside the buffer.
  auto at = [&](size_t i) { return i < n ? text[i] : '\0'; };
  while (pos < n) {
    // Blank lines and whitespace between rows are skipped, so they start no row.
    while (pos < n && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n'))
      ++pos;
    if (pos >= n)
      break;
    row.clear();
    size_t column = 0;
    for (;;) {
      while (pos < n && (text[pos] == ' ' || text[pos] == '\t'))
        ++pos;
      char c = at(pos);
      if (pos >= n || c == '\r' || c == '\n')
        break;
      // An empty cell only advances the column; nothing is stored for it, so Column reports it as
      // absent.
      if (c == ',') {
        ++column;
        ++pos;
        continue;
      }
      std::string field;
      if (c == '"') {
        ++pos;
        // A quoted field runs to the next single quote and may span line breaks; an unterminated
        // quote takes the rest of the text. Example: "a""b",x gives the field a"b.
        for (;;) {
          size_t q = pos;
          while (q < n && text[q] != '"')
            ++q;
          field.append(text + pos, q - pos);
          if (q >= n) {
            pos = n;
            break;
          }
          if (at(q + 1) == '"') {  // a doubled quote is one quote
            field.push_back('"');
            pos = q + 2;
            continue;
          }
          pos = q + 1;
          break;
        }
        // Text between a closing quote and the next separator belongs to the field.
        size_t e = pos;
        while (e < n && text[e] != ',' && text[e] != '\r' && text[e] != '\n')
          ++e;
        field.append(text + pos, e - pos);
        pos = e;
      } else {
        size_t e = pos;
        while (e < n && text[e] != ',' && text[e] != '\r' && text[e] != '\n')
          ++e;
        field.assign(text + pos, e - pos);
        pos = e;
      }
      hadField = true;
      // Fields beyond kQorMaxCSVColumns are still parsed, so the position moves on, but they are
      // dropped.
      if (column >= kQorMaxCSVColumns)
        continue;
      if (field.size() > 4 * kQorMaxEntryText)
        field.resize(4 * kQorMaxEntryText);
      // If two header cells share a name, the later column wins.
      if (headerMode)
        header[Lower(field)] = column;
      else
        row[column] = field;
    }
    // The header ends after the first row that held a field; a line of bare commas leaves header
    // mode on.
    if (hadField)
      headerMode = false;
    // Only rows with stored fields count. Once kQorMaxCSVRows rows are counted, the next one sets
    // rowsCut and ends parsing. Rows that yield no entry add to skipped.
    if (!row.empty() && !header.empty()) {
      if (result.rows >= kQorMaxCSVRows) {
        result.rowsCut = true;
        break;
      }
      ++result.rows;
      if (ImportRow(account, header, row, options, out) == 0)
        ++result.skipped;
    }
  }
  return result;
}

// ".csv" is added only when the last path component has no dot: "/tmp/a.b/book" becomes
// "/tmp/a.b/book.csv", while "book.txt" stays unchanged.
std::string QorExportFileName(const std::string &chosen) {
  size_t slash = chosen.find_last_of('/');
  std::string last = slash == std::string::npos ? chosen : chosen.substr(slash + 1);
  if (chosen.empty() || last.find('.') != std::string::npos)
    return chosen;
  return chosen + ".csv";
}

bool QorWriteExportFile(const std::string &path, const std::string &text, std::string &error) {
  if (path.empty()) {
    error = "no file name";
    return false;
  }
  size_t slash = path.find_last_of('/');
  // "/x" uses "/" and a bare "x" uses ".", so the temporary file sits in the target's directory
  // and the rename stays on one file system.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string tmpl = dir + "/.fenwa-export-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // created 0600
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const char *p = text.data();
  size_t left = text.size();
  bool ok = true;
  // A write interrupted by a signal is retried; a zero-byte write counts as failure so the loop
  // cannot spin.
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      error = w < 0 ? std::strerror(errno) : "nothing written";
      ok = false;
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // The data is flushed to disk before the rename, so the target name never points at a partly
  // written file.
  if (ok && fsync(fd) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  // A close error is reported only when nothing failed earlier, so the first error message is
  // kept.
  if (close(fd) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  if (ok && rename(name.data(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  // On any failure the temporary file is removed and the existing target is left as it was.
  if (!ok)
    unlink(name.data());
  return ok;
}
