// INI texts: the one parser every settings layer goes through, the "!"-number
// reader, and the runner of setting instructions carried in parsed maps.
#pragma once

#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "portability/win32types.h"

typedef CVsListMap<CVsString, CVsString> CQorIniMap;

// Parses a NUL-terminated text (null counts as empty) into "section:Entry" keys.
// clear empties the map first; overridePermanent lets values replace keys the map
// already marks permanent. An empty map is made case-insensitive before filling.
void QorParseIniFile(const char *text, CQorIniMap &map, bool clear, bool overridePermanent);

// "!" followed by a number is its logical negation; otherwise the unsigned number
// (decimal or "0x" hexadecimal); a text that does not read is 0.
DWORD QorDWORDToStringWithNot(const char *text);

// What instructions change: the settings store or a stand-in.
class IQorSettingsTarget {
 public:
  virtual ~IQorSettingsTarget() {}
  virtual void SetIniString(const char *key, const char *value, bool memory) = 0;
  virtual void SetIniDWORD(const char *key, DWORD value, bool memory) = 0;
  virtual void SetIniPassword(const char *key, const char *value, bool memory) = 0;
  virtual void DeleteIni(const char *key) = 0;
  virtual void RemoveIniPermanent(const char *key) = 0;
};

// The user interface's menu, which takes "menu" instructions as commands.
class IQorMenuCommandTarget {
 public:
  virtual ~IQorMenuCommandTarget() {}
  virtual void MenuHandlerAddMenuCommand(const char *command) = 0;
};

// Runs the instructions of the map's sections whose names begin with prefix.
// ui may be null (menu instructions are then skipped); allowUnlock permits "unlock".
void QorSetIniSettingsBasedOnMapSettings(const char *prefix, const CQorIniMap &map,
                                         IQorMenuCommandTarget *ui, bool allowUnlock,
                                         IQorSettingsTarget &target);

// Instructions that arrived from a server: only "dword" and "string" values of the
// sections that accounts, call handling and codecs use, never "password", "unlock"
// or a protected key (build markers, format texts, the password store's key). The
// caller hands in the reply's URL; anything but https is refused whole.
// Returns the number of instructions carried out.
int QorSetIniSettingsFromRemoteReply(const char *replyURL, const char *prefix,
                                     const CQorIniMap &map, IQorMenuCommandTarget *ui,
                                     IQorSettingsTarget &target);

// The reply to the phone's own account request (sign-up, custom login, the
// one-time account download, Update Settings) from the source that request
// trusts: what any server's reply may set, and also the accounts' passwords
// ("password" type on an account's password key). The caller vouches for
// the request and its source; anything but https is refused whole.
int QorSetIniSettingsFromAccountReply(const char *replyURL, const char *prefix,
                                      const CQorIniMap &map, IQorMenuCommandTarget *ui,
                                      IQorSettingsTarget &target);

// "general:Password" and its numbered kin of accounts 1 to 9.
bool QorIsAccountPasswordKey(const char *key);

// Keys no layer above the files beside the program may change.
bool QorIsProtectedSettingKey(const char *key);
// Keys that hold a secret (passwords, the password store's key): never read
// into a URL, whatever a setting names.
bool QorIsSecretSettingKey(const char *key);
// Permanent keys the downloaded settings may still set (the relay's).
bool QorDownloadMaySetPermanentKey(const char *key);
