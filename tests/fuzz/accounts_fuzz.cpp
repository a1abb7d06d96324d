// Account validators and dial prefixes on arbitrary text: no crash, every
// validator idempotent, host output in its grammar, dial prefixes stable over
// string -> list -> string -> list.
#include "settings/qorproxyinfo.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Letters, digits and underscore: the only characters allowed at either end of a host, while '.'
// and '-' may appear only between them.
bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ^[A-Za-z0-9_]([A-Za-z0-9_.-]*[A-Za-z0-9_])?(:[0-9]+)?$
bool HostGrammar(const std::string &s) {
  // The first colon splits host from port; with no colon, npos makes substr keep the whole text as
  // host. For example "a.b:5060" passes, "a:" fails on the empty port, and "a:1:2" fails because
  // its port "1:2" holds a colon.
  size_t colon = s.find(':');
  std::string host = s.substr(0, colon);
  if (host.empty() || !HostChar(host.front()) || !HostChar(host.back()))
    return false;
  for (char c : host)
    if (!HostChar(c) && c != '.' && c != '-')
      return false;
  if (colon == std::string::npos)
    return true;
  std::string port = s.substr(colon + 1);
  if (port.empty())
    return false;
  for (char c : port)
    if (c < '0' || c > '9')
      return false;
  return true;
}

void Check(bool ok) {
  if (!ok)
    abort();
}

}  // namespace

// The first byte picks one of seven checks: host with or without port, three plain validators,
// username aliases, and dial prefixes. The remaining bytes are the text under test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  int which = data[0] % 7;
  std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
  in = in.c_str();  // settings texts carry no NUL
  const CVsString fallback("FALLBACK");
  CVsString t(in.c_str());
  switch (which) {
    case 0:
    case 1: {
      bool allowPort = which == 0;
      QorValidateHost(t, fallback, allowPort);
      std::string out = t.SafeGetStr();
      // Output must be empty, the fallback, or fit the host grammar. Validating it again with a
      // different fallback must leave it unchanged, so a rejected result would show up as "OTHER".
      Check(out.empty() || out == "FALLBACK" || HostGrammar(out));
      Check(allowPort || out.find(':') == std::string::npos);
      CVsString again = t;
      QorValidateHost(again, "OTHER", allowPort);
      Check(again.Compare(t) == 0);
      break;
    }
    case 2:
    case 3:
    case 4: {
      void (*validate)(CVsString &, const CVsString &) =
          which == 2 ? QorValidateUsername : which == 3 ? QorValidateName : QorValidateNumberOnly;
      validate(t, fallback);
      // A result that fell back is not re-checked, since "FALLBACK" itself need not pass every
      // validator.
      if (t.Compare(fallback) == 0)
        break;
      CVsString again = t;
      validate(again, "OTHER");
      Check(again.Compare(t) == 0);
      break;
    }
    case 5: {
      CQorProxyInfo record;
      // Aliases are set first, so the next call must replace them rather than add to them. The
      // combined text, when a fresh record accepts it, must then read back unchanged.
      record.SetUsername("first,second");
      record.SetUsername(t);
      CVsString all = record.GetUsernameWithAliases();
      CQorProxyInfo copy;
      if (!all.IsEmpty() && copy.SetUsername(all))
        Check(copy.GetUsernameWithAliases().Compare(all) == 0);
      break;
    }
    default: {
      CQorProxyInfo a, b, c;
      a.SetDialPrefixesFromString(t);
      CVsString s1 = a.GetDialPrefixesAsString();
      b.SetDialPrefixesFromString(s1);
      CVsString s2 = b.GetDialPrefixesAsString();
      Check(s1.Compare(s2) == 0);
      c.SetDialPrefixesFromString(s2);
      Check(c.GetDialPrefixes().GetCount() == b.GetDialPrefixes().GetCount());
      // The counts were just found equal, so both positions run out together.
      TVsStrick_VS_POS p = b.GetDialPrefixes().GetHeadPosition(), q = c.GetDialPrefixes().GetHeadPosition();
      while (p && q)
        Check(b.GetDialPrefixes().GetNext(p).Compare(c.GetDialPrefixes().GetNext(q)) == 0);
      break;
    }
  }
  return 0;
}
