// URIs, escaping and contact lists. The first byte picks the target.
//   0: a URI's print is a fixed point of parse and print;
//   1: unescaping undoes escaping for every component (the escaped form is a
//      fixed point);
//   2: the contact list loop always advances and ends.
#include "sip/message/sipcontact.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string S(const CVsString &s) { return std::string(static_cast<const char *>(s), s.GetLength()); }

void Check(bool ok) {
  if (!ok)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 8192)
    return 0;
  int target = data[0] % 3;
  size_t n = size - 1;
  char *exact = new char[n ? n : 1];
  memcpy(exact, data + 1, n);
  const char *end = exact + n;
  if (target == 0) {
    CQorSIPURL url;
    const char *stop = url.ParseFrom(exact, end);
    Check(stop >= exact && stop <= end);
    if (!url.IsEmpty()) {
      CVsString printed = url.Print();
      CQorSIPURL again(printed);
      Check(!again.IsEmpty());
      Check(S(again.Print()) == S(printed));
    }
  } else if (target == 1) {
    CVsString text = CVsString(exact, static_cast<int>(n)); // stops at a NUL
    // A "%25" in the text stands for a "%", which decodes bare where nothing
    // makes it ambiguous; the escaped form never changes.
    bool keptPercent = S(text).find("%25") != std::string::npos;
    for (int component = 0; component <= 11; ++component) {
      CVsString escaped = QorURIEscape(text, component);
      CVsString decoded = QorURIUnescape(escaped);
      Check(keptPercent || S(decoded) == S(text));
      Check(S(QorURIEscape(decoded, component)) == S(escaped));
      Check(static_cast<size_t>(decoded.GetLength()) == strlen(decoded));
    }
  } else {
    const char *cursor = exact;
    int entries = 0;
    for (;;) {
      const char *before = cursor;
      CQorContact c;
      bool valid = false;
      bool result = c.ParseFrom(cursor, valid, end);
      Check(cursor >= before && cursor <= end);
      if (!result || cursor == end)
        break;
      Check(cursor > before);
      Check(++entries <= static_cast<int>(n));
      if (valid)
        Check(!S(c.Print()).empty() || c.m_url.IsEmpty());
      if ((valid && !c.m_url.IsEmpty()) || c.m_cOtherURI.GetLength()) {
        // What is printed reads back as the same entry.
        CVsString printed = c.Print();
        const char *p = printed;
        CQorContact again;
        bool valid2 = false;
        Check(again.ParseFrom(p, valid2, p + printed.GetLength()));
        Check(valid2 == valid);
        Check(S(again.Print()) == S(printed));
      }
    }
  }
  delete[] exact;
  return 0;
}
