// The program's command line and the hand-over text.
#include "app/qorcommandline.h"
#include "foundation/vsascii.h"

#include <cstring>
#include <strings.h>

namespace {


// Only ASCII letters, ASCII digits and the listed punctuation marks count as dial characters.
bool IsDialCharacter(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  // The NUL test is needed because strchr also finds its own string's terminator, which would let
  // '\0' pass.
  return c != '\0' && strchr("+*#-_.@:()", c) != nullptr;
}

}  // namespace

bool QorIsSettingsKeyPath(const char *path) {
  static const char kRoot[] = "SOFTWARE\\";
  if (!path || !VsStartsWithNoCase(path, kRoot))
    return false;
  // strnlen stops one past the limit, so an overlong path is refused without being scanned to its
  // end.
  size_t length = strnlen(path, kQorMaxKeyPathLength + 1);
  if (length > kQorMaxKeyPathLength)
    return false;
  const char *rest = path + strlen(kRoot);
  if (!*rest)
    return false;
  // True at the start and after each backslash; a backslash or the end of the path seen while it
  // is true means an empty element.
  bool elementEmpty = true;
  for (const char *p = rest; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Control characters and any byte outside printable ASCII refuse the path.
    if (c < 0x20 || c > 0x7E)
      return false;
    if (c == '\\') {
      if (elementEmpty)
        return false;
      elementEmpty = true;
    } else {
      elementEmpty = false;
    }
  }
  return !elementEmpty;
}

bool QorIsPhoneNumber(const char *text) {
  if (!text || !*text)
    return false;
  size_t length = strnlen(text, kQorMaxPhoneNumberLength + 1);
  if (length > kQorMaxPhoneNumberLength)
    return false;
  for (size_t i = 0; i < length; ++i)
    if (!IsDialCharacter(text[i]))
      return false;
  return true;
}

bool QorParseCommandLine(int count, const char *const *arguments, TQorCommandLine &out) {
  // Starts from the defaults, so nothing from an earlier parse into the same object survives.
  out = TQorCommandLine();
  for (int i = 0; i < count; ++i) {
    // A null array or a null entry is skipped, not refused.
    const char *arg = arguments ? arguments[i] : nullptr;
    if (!arg)
      continue;
    if (VsStartsWithNoCase(arg, "-m=")) {
      // An empty name after -m= is accepted and leaves mutexName empty.
      const char *name = arg + 3;
      if (strnlen(name, kQorMaxMutexNameLength + 1) > kQorMaxMutexNameLength) {
        out.error = "the name after -m= is too long";
        return false;
      }
      out.mutexName = name;
    } else if (VsStartsWithNoCase(arg, "-r=")) {
      const char *path = arg + 3;
      if (!QorIsSettingsKeyPath(path)) {
        out.error = "-r= needs a registry key below SOFTWARE\\ (for example -r=" QOR_DEFAULT_KEY_PATH ")";
        return false;
      }
      out.keyPath = path;
    } else if (strcasecmp(arg, "-headless") == 0) {
      out.headless = true;
    } else if (strcasecmp(arg, "-language") == 0) {
      out.languageOnly = true;
    } else if (strcasecmp(arg, "--help") == 0 || strcasecmp(arg, "-help") == 0 || strcasecmp(arg, "-h") == 0) {
      // Help ends parsing at once with an empty error, so arguments after it are never checked.
      out.help = true;
      return false;
    } else if (arg[0] == '-') {
      // A mistyped option must not start a phone that ignores it.
      out.error = "unknown option " + std::string(arg, strnlen(arg, 64));
      return false;
    } else if (out.number.empty()) {
      if (!QorIsPhoneNumber(arg)) {
        out.error = "the phone number holds characters a phone number cannot have, or is too long";
        return false;
      }
      out.number = arg;
    }
  }
  return true;
}

const char *QorUsageText() {
  return "usage: fenwa [-headless] [-language] [-r=SOFTWARE\\<key>] [-m=<name>] [number]\n"
         "  -headless         run without windows; line states and diagnostics go to standard error\n"
         "  -language         choose the language, then end\n"
         "  -r=SOFTWARE\\...   keep the settings under another registry key (default " QOR_DEFAULT_KEY_PATH ")\n"
         "  -m=<name>         also hold a mutex of that name while running\n"
         "  number            the number to dial once logged in; handed to a phone that already runs\n"
         "Options ignore case.\n";
}

// The tag and the number are joined with no separator; QorUnpackPhoneNumber splits them again by
// the tag's length.
std::string QorPackPhoneNumber(const std::string &number) { return std::string(QOR_INTER_INSTANCE_NAME) + number; }

std::string QorUnpackPhoneNumber(const COPYDATASTRUCT *record, UINT tagMessage) {
  // The tag's length without its terminating NUL.
  static const size_t kTagLength = sizeof(QOR_INTER_INSTANCE_NAME) - 1;
  if (!record || !record->lpData || record->dwData != tagMessage || record->cbData < kTagLength)
    return std::string();
  const char *data = static_cast<const char *>(record->lpData);
  // The text must end with a NUL inside cbData; without one, reading it as a C string could run
  // past the record.
  const void *end = memchr(data, '\0', record->cbData);
  if (!end)
    return std::string();
  // Only the bytes before the first NUL count; anything after it is ignored.
  size_t length = size_t(static_cast<const char *>(end) - data);
  if (length < kTagLength || memcmp(data, QOR_INTER_INSTANCE_NAME, kTagLength) != 0)
    return std::string();
  std::string number(data + kTagLength, length - kTagLength);
  // The rest must pass QorIsPhoneNumber itself, so a tag with nothing after it also gives an empty
  // string.
  return QorIsPhoneNumber(number.c_str()) ? number : std::string();
}
