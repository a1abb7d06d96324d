// The program's command line, and the phone number a second start hands to
// the running instance.
#pragma once

#include "portability/msgqueue.h"
#include "portability/win32types.h"

#include <string>

// Where per-user settings live unless -r= names another key.
#define QOR_DEFAULT_KEY_PATH "SOFTWARE\\OndrelNetworksInc\\Fenwa"
// Name of the window message that tags a hand-over, and the hand-over text's prefix.
#define QOR_INTER_INSTANCE_NAME "qor685DBC1B49BF4af4BC999C3A7CD25C9B"

// Longest -r= key path and -m= name accepted.
constexpr size_t kQorMaxKeyPathLength = 1024;
constexpr size_t kQorMaxMutexNameLength = 260;
// Longest phone number (or SIP address) accepted.
constexpr size_t kQorMaxPhoneNumberLength = 128;

struct TQorCommandLine {
  std::string mutexName;              // -m=
  std::string keyPath;                // -r=, empty when not given
  bool headless = false;              // -headless
  bool languageOnly = false;          // -language
  std::string number;                 // the first argument not beginning with "-"
  std::string error;                  // why the command line was refused
  bool help = false;                  // --help (or -h, -help): refused, with no error of its own
};

// Reads the arguments after the program name. Option names ignore case.
// False, with the reason in out.error, for an argument that is refused: an
// unknown option, a -r= path not below SOFTWARE\, a name or path that is too
// long, a phone number that is not one; false with out.help for a request for
// help. Later numbers are ignored.
bool QorParseCommandLine(int count, const char *const *arguments, TQorCommandLine &out);

// What the program accepts, for standard error when it refuses its arguments.
const char *QorUsageText();

// A registry key path that may hold the per-user settings: "SOFTWARE\" and at
// least one more element, no empty elements, printable ASCII only, at most
// kQorMaxKeyPathLength bytes. Deleting it can never take the whole tree.
bool QorIsSettingsKeyPath(const char *path);

// A dial string: 1 to kQorMaxPhoneNumberLength letters, digits and + * # - _ . @ : ( ).
bool QorIsPhoneNumber(const char *text);

// The text a second start sends: the tag name immediately followed by the number.
std::string QorPackPhoneNumber(const std::string &number);
// The number of a hand-over record: empty unless the record is present, its
// dwData is the tag message, the text ends with a NUL inside cbData, begins
// with the tag name and the rest is a phone number.
std::string QorUnpackPhoneNumber(const COPYDATASTRUCT *record, UINT tagMessage);
