// Registry helpers.
#include "foundation/vsregistry.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

const int kMaxRetries = 4;  // a value may grow between the size query and the read

// An opened key, closed on every path.
class CKey {
 public:
  CKey() = default;
  ~CKey() {
    if (m_key)
      RegCloseKey(m_key);
  }
  // Read access only; Create below opens or makes the key with write access only.
  bool Open(HKEY root, const char *path) {
    return RegOpenKeyEx(root, path, 0, KEY_READ, &m_key) == ERROR_SUCCESS;
  }
  bool Create(HKEY root, const char *path) {
    DWORD disp = 0;
    return RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &m_key, &disp) ==
           ERROR_SUCCESS;
  }
  HKEY Get() const { return m_key; }
  CKey(const CKey &) = delete;
  CKey &operator=(const CKey &) = delete;

 private:
  HKEY m_key = nullptr;
};

// Reads a variable-size value into bytes; the buffer starts at the key's longest value.
bool QueryBytes(HKEY key, const char *valueName, DWORD *type, std::vector<unsigned char> *bytes) {
  DWORD longest = 0;
  if (RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      &longest, nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  // The API may write up to size bytes, one past the longest value, and the vector keeps one spare
  // zero byte beyond that; on success it is cut back to the bytes actually returned.
  DWORD size = longest + 1;
  for (int i = 0; i < kMaxRetries; ++i) {
    bytes->assign(size_t(size) + 1, 0);
    DWORD got = size;
    LONG r = RegQueryValueEx(key, valueName, nullptr, type, bytes->data(), &got);
    if (r == ERROR_SUCCESS) {
      bytes->resize(got);
      return true;
    }
    // Retries only when the value grew past the buffer; ERROR_MORE_DATA then reports the needed
    // size in got, which becomes the next buffer size, and after kMaxRetries passes the read gives
    // up.
    if (r != ERROR_MORE_DATA || got <= size)
      return false;
    size = got;
  }
  return false;
}

}  // namespace

bool VsRegQueryStringValue(HKEY root, const char *keyPath, const char *valueName, CVsString &out) {
  CKey key;
  if (!key.Open(root, keyPath))
    return false;
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  if (!QueryBytes(key.Get(), valueName, &type, &bytes) || (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  // QueryBytes trims to the returned length, which may lack a terminator, so a zero is added
  // before the text is copied.
  bytes.push_back(0);
  out = reinterpret_cast<const char *>(bytes.data());
  return true;
}

bool VsRegQueryBLOBValue(HKEY root, const char *keyPath, const char *valueName,
                         unsigned char *&out, DWORD &length) {
  // Cleared first so every failure path leaves null and zero.
  out = nullptr;
  length = 0;
  CKey key;
  if (!key.Open(root, keyPath))
    return false;
  DWORD type = 0;
  std::vector<unsigned char> bytes;
  if (!QueryBytes(key.Get(), valueName, &type, &bytes) ||
      (type != REG_BINARY && type != REG_MULTI_SZ))
    return false;
  // Zero-filled and one byte longer than the data, so the block also ends in a zero; the caller
  // owns it and frees it with delete[].
  unsigned char *block = new (std::nothrow) unsigned char[bytes.size() + 1]();
  if (!block)
    return false;
  if (!bytes.empty())
    memcpy(block, bytes.data(), bytes.size());
  out = block;
  length = DWORD(bytes.size());
  return true;
}

bool VsRegQueryDWORDValue(HKEY root, const char *keyPath, const char *valueName, DWORD &out) {
  CKey key;
  if (!key.Open(root, keyPath))
    return false;
  // Only a 4-byte REG_DWORD is accepted; a larger value fails the query and out keeps its old
  // value.
  DWORD value = 0, size = 4, type = 0;
  if (RegQueryValueEx(key.Get(), valueName, nullptr, &type, reinterpret_cast<BYTE *>(&value),
                      &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return false;
  out = value;
  return true;
}

bool VsRegSetStringValue(HKEY root, const char *keyPath, const char *valueName, const char *text) {
  CKey key;
  if (!key.Create(root, keyPath))
    return false;
  // A null text is stored as an empty string, and the length counts the terminator.
  const char *t = text ? text : "";
  return RegSetValueEx(key.Get(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(t),
                       DWORD(strlen(t) + 1)) == ERROR_SUCCESS;
}

bool VsRegSetBLOBValue(HKEY root, const char *keyPath, const char *valueName,
                       const unsigned char *bytes, DWORD length) {
  CKey key;
  if (!key.Create(root, keyPath))
    return false;
  return RegSetValueEx(key.Get(), valueName, 0, REG_BINARY, bytes, length) == ERROR_SUCCESS;
}

bool VsRegSetDWORDValue(HKEY root, const char *keyPath, const char *valueName, DWORD value) {
  CKey key;
  if (!key.Create(root, keyPath))
    return false;
  return RegSetValueEx(key.Get(), valueName, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                       4) == ERROR_SUCCESS;
}

bool VsRegDeleteValue(HKEY root, const char *keyPath, const char *valueName) {
  CKey key;
  if (!key.Open(root, keyPath))
    return false;
  return RegDeleteValue(key.Get(), valueName) == ERROR_SUCCESS;
}

bool VsRegDeleteKey(HKEY root, const char *keyPath) {
  // Subkeys are deleted depth first because RegDeleteKey removes only a key without subkeys; a
  // child's failure is not checked and shows only through the parent's result.
  CVsList<CVsString> names;
  VsRegQuerySubKeys(root, keyPath, names);
  std::string base = keyPath ? keyPath : "";
  for (TVsStrick_VS_POS pos = names.GetHeadPosition(); pos;) {
    const char *name = names.GetNext(pos);
    // A name that is empty or holds a backslash cannot be addressed as one step; it
    // goes with its parent below instead of sending the walk back to the same key.
    if (!*name || strchr(name, '\\'))
      continue;
    VsRegDeleteKey(root, (base + "\\" + name).c_str());
  }
  return RegDeleteKey(root, keyPath) == ERROR_SUCCESS;
}

bool VsRegQuerySubKeys(HKEY root, const char *keyPath, CVsList<CVsString> &names) {
  CKey key;
  if (!key.Open(root, keyPath))
    return false;
  DWORD count = 0, longest = 0;
  if (RegQueryInfoKey(key.Get(), nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  // Twice the longest name plus two characters, zeroed again before each pass.
  std::vector<char> buf(size_t(longest) * 2 + 2);
  // Indexes run from 0 up to the count read at the start, so a key that changes meanwhile can end
  // the walk with false.
  for (DWORD i = 0; i < count; ++i) {
    std::fill(buf.begin(), buf.end(), 0);
    LONG r = RegEnumKey(key.Get(), i, buf.data(), DWORD(buf.size()));
    names.AddTail(CVsString(buf.data()));
    if (r != ERROR_SUCCESS)
      return false;
  }
  return true;
}

bool VsRegQuerySubValues(HKEY root, const char *keyPath, CVsList<CVsString> &names,
                         CVsList<DWORD> &types) {
  CKey key;
  if (!key.Open(root, keyPath))
    return false;
  DWORD count = 0, longest = 0;
  // A key with no values counts as a failure and leaves the lists unchanged.
  if (RegQueryInfoKey(key.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                      &longest, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
      count == 0)
    return false;
  // Names and types are gathered apart and appended only at the end, so a failed enumeration
  // leaves the caller's lists as they were.
  CVsList<CVsString> foundNames;
  CVsList<DWORD> foundTypes;
  std::vector<char> buf(size_t(longest) + 2);
  for (DWORD i = 0; i < count; ++i) {
    // Reset each pass because RegEnumValue overwrites nameSize with the length of the name it
    // wrote.
    DWORD nameSize = longest + 1, type = 0;
    LONG r = RegEnumValue(key.Get(), i, buf.data(), &nameSize, nullptr, &type, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS)
      break;
    if (r != ERROR_SUCCESS)
      return false;
    foundNames.AddTail(CVsString(buf.data()));
    foundTypes.AddTail(type);
  }
  names.AddTail(&foundNames);
  types.AddTail(&foundTypes);
  return true;
}

bool VsRegQuerySubValues(HKEY root, const char *keyPath, DWORD type, CVsList<CVsString> &names) {
  CVsList<CVsString> all;
  CVsList<DWORD> types;
  // Failure here, including a key with no values, returns false and adds no names.
  if (!VsRegQuerySubValues(root, keyPath, all, types))
    return false;
  TVsStrick_VS_POS t = types.GetHeadPosition();
  // The two lists hold one type per name in enumeration order, so advancing both together pairs
  // each name with its own type.
  for (TVsStrick_VS_POS pos = all.GetHeadPosition(); pos && t;) {
    const CVsString &name = all.GetNext(pos);
    if (types.GetNext(t) == type)
      names.AddTail(name);
  }
  return true;
}
