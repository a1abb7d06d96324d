// Settings helpers: passwords, cookies, URL macros, message texts, build numbers,
// rectangles and colours.
#include "settings/qorsettingshelpers.h"

#include "settings/qorini.h"

#include "foundation/vsdigest.h"
#include "foundation/vspath.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>

// Message rows in id order: id, INI key, built-in text, and the conversions that text's format
// holds (for example "uuu" for the call timer); the row with id 0xFFFFFFFF and null texts ends the
// table.
const TQorMessageRow g_qorMessageTable[] = {
    {0, "ui_messages:DialTone", "Enter Phone Number", nullptr},
    {1, "ui_messages:Incoming", "Call Incoming", nullptr},
    {2, "ui_messages:Dialing", "Dialing", nullptr},
    {3, "ui_messages:Connecting", "Connecting", nullptr},
    {4, "ui_messages:Trying", "Trying", nullptr},
    {5, "ui_messages:TryingSessionProgress", "Session Progress", nullptr},
    {6, "ui_messages:Ringing", "Ringing", nullptr},
    {7, "ui_messages:Forwarding", "Forwarding", nullptr},
    {8, "ui_messages:Queued", "Queued", nullptr},
    {9, "ui_messages:Answering", "Answering", nullptr},
    {10, "ui_messages:Reestablishing", "Reestablishing", nullptr},
    {11, "ui_messages:Connected", "Connected", nullptr},
    {12, "ui_messages:PlacingOnHold", "Placing On hold", nullptr},
    {13, "ui_messages:CallOnHold", "Call On Hold", nullptr},
    {14, "ui_messages:SendingToVoiceMail", "Sending to Voice Mail", nullptr},
    {15, "ui_messages:Busy", "Busy", nullptr},
    {16, "ui_messages:Reorder", "", nullptr},
    {17, "ui_messages:HangingUp", "Hanging Up", nullptr},
    {18, "ui_messages:Registered", "Logged in - Enter Phone Number", nullptr},
    {19, "ui_messages:NotRegistered", "Logging in...", nullptr},
    {20, "ui_messages:RegisterFailedNoProxy", "Awaiting proxy login information", nullptr},
    {21, "ui_messages:RegisterFailedError", "Login failed! Contact Network Admin.", nullptr},
    {22, "ui_messages:RegisterFailedTimeout", "Login timed out! Contact Network Admin.", nullptr},
    {23, "ui_messages:LogoutRegistered", "Logged out", nullptr},
    {24, "ui_messages:LogoutNotRegistered", "Logging out...", nullptr},
    {25, "ui_messages:CallTimer", "Call Timer: %u:%02u:%02u", "uuu"},
    {26, "ui_messages:Transfer", "Dial number + press transfer", nullptr},
    {27, "ui_messages:ForwardingToVoiceMail", "Forwarding call to voice mail...", nullptr},
    {28, "ui_messages:ForwardingIncomingCall", "Forwarding incoming call...", nullptr},
    {29, "ui_messages:HungUp", "Hung up", nullptr},
    {30, "ui_messages:BeingForwarded", "Forwarding", nullptr},
    {31, "ui_messages:CallFailed", "Call failed: ", nullptr},
    {32, "ui_messages:Forwarded", "Call forwarded", nullptr},
    {33, "ui_messages:CallFrom", "Caller ID: ", nullptr},
    {34, "ui_messages:CallSecureFrom", "Secure ID: ", nullptr},
    {35, "ui_messages:CallIncomingFrom", "Call incoming on line %u: ", "u"},
    {36, "ui_messages:PreviouslyDialed", "Click here for previously dialed list", nullptr},
    {37, "ui_messages:ButtonVoiceMail", "Voice-mail SIP URL:", nullptr},
    {38, "ui_messages:ButtonForwardTo", "Forward SIP URL:", nullptr},
    {39, "ui_messages:UpdateAvailableTitle", "Update Available", nullptr},
    {40, "ui_messages:UpdateAvailable",
     "An updated version of this application has been detected. Would you obtain an update?",
     nullptr},
    {41, "ui_messages:SIPProxy", "SIP Proxy:", nullptr},
    {42, "ui_messages:OutBoundSIPProxy", "Out Bound Proxy:", nullptr},
    {43, "ui_messages:AccountCreateFailedTitle", "Failed to create account...", nullptr},
    {44, "ui_messages:Balance", "Balance: ", nullptr},
    {45, "ui_messages:MenuWindowTitle", "Menu", nullptr},
    {46, "ui_messages:ReferCallForward", "Call transfer status: ", nullptr},
    {47, "ui_messages:TransferingNow", "Transferring call...", nullptr},
    {48, "ui_messages:ConnectingCorvix", "Connecting Corvix...", nullptr},
    {49, "ui_messages:ConnectedCorvix", "Connected Corvix", nullptr},
    {50, "ui_messages:YourPhoneNumberIs", "Your number is: %s", "s"},
    {0xFFFFFFFFu, nullptr, nullptr, nullptr},
};

namespace {

// Upper bound on the numbered cookie keys tried, so the loop ends even if every key from 1 on has
// a value.
const int kMaxCookies = 1000;

// Characters sent as they are in a query; every other byte, including '$', '%' and '&', is
// percent-encoded.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// The first non-empty first line of either file wins, in the order listed; if neither gives one,
// uname's fields are joined with spaces, and an empty string comes back only when uname fails.
std::string MachineIdentity() {
  // The machine's own id; the kernel's name and node when there is none. Both stay
  // the same across kernel updates.
  for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id) && !id.empty())
      return id;
  }
  struct utsname u;
  if (uname(&u) != 0)
    return std::string();
  return std::string(u.sysname) + " " + u.nodename + " " + u.machine;
}

// Replaces every "$<kind><key>$" from left to right; the inserted text is never
// scanned again, so a value cannot start another macro.
template <typename F>
void ExpandKeyed(std::string &url, const char *kind, F valueOf) {
  size_t from = 0;
  const size_t kindLength = strlen(kind);
  for (;;) {
    // Searching from the end of the last inserted value means text a replacement put in is never
    // matched again.
    size_t start = url.find(kind, from);
    if (start == std::string::npos)
      return;
    size_t end = url.find('$', start + kindLength);
    // A macro with no closing '$' stops expansion, so it and everything after it stay as they are.
    if (end == std::string::npos)
      return;
    // For "$dword:port$" the key is "port"; "$dword:$" gives an empty key.
    std::string key = url.substr(start + kindLength, end - start - kindLength);
    std::string value = valueOf(key);
    url.replace(start, end + 1 - start, value);
    from = start + value.size();
  }
}

void ReplaceAll(std::string &url, const std::string &what, const std::string &with) {
  // Resuming the search after the inserted text keeps a replacement that contains what from being
  // replaced again.
  for (size_t at = url.find(what); at != std::string::npos; at = url.find(what, at + with.size()))
    url.replace(at, what.size(), with);
}

std::string LanguageName() {
  // For example "Language_fr.ini" gives the name "Language_fr" and so "fr"; the prefix match
  // ignores case, and a bare "Language_" falls back to "default".
  CVsString file = QorSettingsStore().GetIniString("language:ini_file", "", true);
  if (!file.IsEmpty() && file.Compare("default", true) != 0) {
    CVsString drive, dir, name, suffix;
    VsSplitPath(file, drive, dir, name, suffix);
    if (strncasecmp(name.SafeGetStr(), "Language_", 9) == 0 && name.GetLength() > 9)
      return std::string(name.SafeGetStr()).substr(9);
  }
  return "default";
}

}  // namespace

void QorSetIniPassword(const char *key, const char *password, bool memory) {
  QorSettingsStore().SetIniPassword(key, password, memory);
}

CVsString QorGetIniPassword(const char *key, const char *defaultValue) {
  return QorSettingsStore().GetIniPassword(key, defaultValue);
}

// Escapes byte by byte with lower-case hex: "a b&c" becomes "a%20b%26c", and each byte of a
// multi-byte UTF-8 character is escaped on its own; null reads as empty.
CVsString QorHTTPQueryEscape(const char *text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p;
       ++p) {
    if (IsUnreserved(*p)) {
      out.push_back(char(*p));
    } else {
      out.push_back('%');
      out.push_back(hex[*p >> 4]);
      out.push_back(hex[*p & 15]);
    }
  }
  return CVsString(out.c_str());
}

CVsString QorGetCookiesAsHTTPParams() {
  CQorSettingsStore &store = QorSettingsStore();
  // settings:plugin, when set, replaces the whole key stem: a value "x:c" reads keys "x:c1",
  // "x:c2" and so on.
  CVsString prefix = store.GetIniString("settings:plugin", "", true);
  if (prefix.IsEmpty())
    prefix = "cookies:cookie";
  std::string params;
  // Numbering runs from 1 and stops at the first empty value, so a gap hides every later cookie.
  for (int n = 1; n <= kMaxCookies; ++n) {
    CVsString key = prefix + CVsString(n);
    // A prefix naming a password would send it in a URL.
    if (QorIsSecretSettingKey(key.SafeGetStr())) {
      fprintf(stderr, "settings: the cookie setting %s names a secret and is not sent\n", key.SafeGetStr());
      break;
    }
    CVsString value = store.GetIniPassword(key, "");
    if (value.IsEmpty())
      break;
    // Each cookie is added with a leading '&': "a b" in cookie1 gives "&cookie1=a%20b", ready to
    // append to an existing query.
    params += "&cookie" + std::to_string(n) + "=" + QorHTTPQueryEscape(value).SafeGetStr();
  }
  return CVsString(params.c_str());
}

CVsString QorGetURLWithCookies(const char *url) {
  std::string u = url ? url : "";
  // URLs without the macro come back unchanged and read no cookie settings.
  if (u.empty() || u.find("$cookies$") == std::string::npos)
    return CVsString(u.c_str());
  ReplaceAll(u, "$cookies$", QorGetCookiesAsHTTPParams().SafeGetStr());
  return CVsString(u.c_str());
}

CVsString QorGetURLWithMacros(const char *url, int natMode) {
  std::string u = url ? url : "";
  if (u.empty())
    return CVsString("");
  CQorSettingsStore &store = QorSettingsStore();
  // Every $NAT$ becomes the decimal mode, for example 2 gives "2".
  ReplaceAll(u, "$NAT$", std::to_string(natMode));
  ExpandKeyed(u, "$dword:", [&](const std::string &key) {
    return std::to_string(store.GetIniDWORD(key.c_str(), 0));
  });
  // String values are escaped, which also turns any '$' into "%24", so no value inserted here can
  // form a macro for the later passes.
  ExpandKeyed(u, "$string:", [&](const std::string &key) {
    return std::string(QorHTTPQueryEscape(store.GetIniString(key.c_str(), "", true)).SafeGetStr());
  });
  // Secrets never travel in a URL: the macro expands to nothing.
  ExpandKeyed(u, "$password:", [](const std::string &) { return std::string(); });
  // Each of these two lookups runs only when its macro appears, so a URL without $computerid$
  // never reads the machine's id.
  if (u.find("$language$") != std::string::npos)
    ReplaceAll(u, "$language$", QorHTTPQueryEscape(LanguageName().c_str()).SafeGetStr());
  if (u.find("$computerid$") != std::string::npos) {
    const std::string machine = MachineIdentity();
    // Only the SHA-1 hash of the identity goes into the URL, never the identity itself.
    ReplaceAll(u, "$computerid$", VsGetSHA1HashFromBytes(machine.data(), machine.size()).SafeGetStr());
  }
  return CVsString(u.c_str());
}

CVsString QorGetMessage(DWORD id) { return QorSettingsStore().GetMessage(id); }

// Collects one letter per conversion: "Call Timer: %u:%02u:%02u" gives "uuu"; "%%" adds nothing
// and "%i" is stored as "d" so both spellings compare equal.
bool QorFormatConversions(const char *format, CVsString &conversions) {
  std::string out;
  for (const char *p = format ? format : ""; *p; ++p) {
    if (*p != '%')
      continue;
    ++p;
    // A "%" at the very end leaves p on the terminator, which the check below rejects.
    if (*p == '%')
      continue;
    while (*p && strchr("-+ #0'", *p))
      ++p;
    while (*p >= '0' && *p <= '9')
      ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9')
        ++p;
    }
    if (!*p || !strchr("diouxXcseEfgGaA", *p))
      return false;  // "*", "n", "$", length modifiers, a lone "%"
    out.push_back(*p == 'i' ? 'd' : *p);
  }
  // Only reached when every conversion was accepted, so conversions is left untouched on false.
  conversions = out.c_str();
  return true;
}

// A configured text is used only if it has the same conversions in the same order as the built-in
// one: for "Your number is: %s" a translation "Nummer: %d" gives "d" against "s", so the built-in
// text comes back.
CVsString QorGetIniFormatText(const char *key, const char *builtIn) {
  CVsString text = QorSettingsStore().GetIniString(key, builtIn, true);
  CVsString got, want;
  if (QorFormatConversions(builtIn, want) && QorFormatConversions(text, got) && got == want)
    return text;
  return CVsString(builtIn);
}

namespace {

// The number in the first four characters, and where the letters start.
DWORD BuildNumberPart(const char *build, size_t &next) {
  // Reads up to four leading digits; next then stands at index 4, or at the terminator of a
  // shorter string.
  DWORD number = 0;
  size_t i = 0;
  for (; i < 4 && build[i] >= '0' && build[i] <= '9'; ++i)
    number = number * 10 + DWORD(build[i] - '0');
  for (; i < 4 && build[i]; ++i) {
  }
  next = i;
  return number;
}

}  // namespace

// The number ranks first and the (up to two) letters after it, so "1106"
// is a later build than "1105d": number * 27 * 27 + letters.
DWORD QorGetCompareReleaseNumber(const char *build) {
  // Worked example: "1105d" gives number 1105 and letters D=4 then none, so 4*27+0 = 108;
  // 1105*729+108 = 805653, below "1106" at 1106*729 = 806274.
  if (!build)
    return 0;
  size_t i = 0;
  DWORD number = BuildNumberPart(build, i);
  DWORD letters = 0;
  for (int k = 0; k < 2; ++k) {
    char c = build[i] ? char(toupper(static_cast<unsigned char>(build[i]))) : 0;
    // A missing or non-letter character counts as 0, so "1105" ranks below "1105a", and the index
    // advances only past letters.
    DWORD v = (c >= 'A' && c <= 'Z') ? DWORD(c - 'A' + 1) : 0;
    letters = letters * 27 + v;
    if (v)
      ++i;
  }
  return number * 27 * 27 + letters;
}

// Only the leading number counts: "1105d" gives 1105, null gives 0.
DWORD QorGetReleaseNumber(const char *build) {
  if (!build)
    return 0;
  size_t i = 0;
  return BuildNumberPart(build, i);
}

CQorRectangle QorGetIniRectangle(const char *section) {
  CQorSettingsStore &store = QorSettingsStore();
  std::string s = section ? section : "";
  CQorRectangle r;
  // A missing key reads as 0; a negative coordinate stored as its DWORD bit pattern (-10 as
  // 4294967286) turns back into -10 through the cast.
  r.x = int32_t(store.GetIniDWORD((s + ":x").c_str(), 0));
  r.y = int32_t(store.GetIniDWORD((s + ":y").c_str(), 0));
  r.width = int32_t(store.GetIniDWORD((s + ":width").c_str(), 0));
  r.height = int32_t(store.GetIniDWORD((s + ":height").c_str(), 0));
  return r;
}

void QorSetIniRectangle(const char *section, const CQorRectangle &rect, bool memory) {
  CQorSettingsStore &store = QorSettingsStore();
  std::string s = section ? section : "";
  // Writes four separate keys, "<section>:x" to ":height", matching what QorGetIniRectangle reads.
  store.SetIniDWORD((s + ":x").c_str(), DWORD(rect.x), memory);
  store.SetIniDWORD((s + ":y").c_str(), DWORD(rect.y), memory);
  store.SetIniDWORD((s + ":width").c_str(), DWORD(rect.width), memory);
  store.SetIniDWORD((s + ":height").c_str(), DWORD(rect.height), memory);
}

DWORD QorGetIniColour(const char *section, DWORD defaultColour) {
  CQorSettingsStore &store = QorSettingsStore();
  std::string s = section ? section : "";
  // Red is the low byte, green the next, blue the third: a default 0x00336699 gives r 0x99, g
  // 0x66, b 0x33, and a stored 300 is masked to 44.
  DWORD r = store.GetIniDWORD((s + ":r").c_str(), defaultColour & 0xFF) & 0xFF;
  DWORD g = store.GetIniDWORD((s + ":g").c_str(), (defaultColour >> 8) & 0xFF) & 0xFF;
  DWORD b = store.GetIniDWORD((s + ":b").c_str(), (defaultColour >> 16) & 0xFF) & 0xFF;
  return r | (g << 8) | (b << 16);
}
