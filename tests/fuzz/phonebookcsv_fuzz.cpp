// Arbitrary bytes as a phone-book file: the first byte picks the import
// options, the rest is the file. Every entry must carry a usable account, a
// clean non-empty name, no speed dial, and no more entries than rows allow.
#include "ui/menuhandler/qorphonebookcsv.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  TQorImportOptions options;
  options.nameOrder = data[0] % 3;
  if (data[0] & 4)
    options.prefix = "9";
  if (data[0] & 8)
    options.postfix = "#";
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  std::vector<TQorPhoneBookEntry> out;
  TQorCSVImportResult r = QorParsePhoneBookCSV(data[0] & 16 ? 3 : kQorAutoAccount, text.data(), text.size(), options, out);
  if (out.size() > r.rows * 16)
    abort();
  for (const TQorPhoneBookEntry &e : out) {
    if (e.name.empty() || !e.speedDial.empty() || !QorIsAcceptedAccount(e.account) || e.type > 5)
      abort();
    if (QorCleanText(e.name) != e.name || QorCleanText(e.url) != e.url)
      abort();
  }
  QorBuildPhoneBookCSV(out);
  return 0;
}
