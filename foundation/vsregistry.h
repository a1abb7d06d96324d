// One-call registry helpers: open or create the key, one read or write, close.
#pragma once

#include "foundation/vslist.h"
#include "foundation/vsstring.h"
#include "portability/registry.h"

bool VsRegQueryStringValue(HKEY root, const char *keyPath, const char *valueName, CVsString &out);
// out is a new[] block the caller frees with delete[].
bool VsRegQueryBLOBValue(HKEY root, const char *keyPath, const char *valueName,
                         unsigned char *&out, DWORD &length);
bool VsRegQueryDWORDValue(HKEY root, const char *keyPath, const char *valueName, DWORD &out);
// An empty text deletes the value (false when there was none).
bool VsRegSetStringValue(HKEY root, const char *keyPath, const char *valueName, const char *text);
bool VsRegSetBLOBValue(HKEY root, const char *keyPath, const char *valueName,
                       const unsigned char *bytes, DWORD length);
bool VsRegSetDWORDValue(HKEY root, const char *keyPath, const char *valueName, DWORD value);
bool VsRegDeleteValue(HKEY root, const char *keyPath, const char *valueName);
// Deletes the key with all its values and sub-keys.
bool VsRegDeleteKey(HKEY root, const char *keyPath);
bool VsRegQuerySubKeys(HKEY root, const char *keyPath, CVsList<CVsString> &names);
bool VsRegQuerySubValues(HKEY root, const char *keyPath, CVsList<CVsString> &names,
                         CVsList<DWORD> &types);
bool VsRegQuerySubValues(HKEY root, const char *keyPath, DWORD type, CVsList<CVsString> &names);
