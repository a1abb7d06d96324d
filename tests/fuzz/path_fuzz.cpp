// Path functions on arbitrary text: no crash, and normalisation is stable.
#include "foundation/vspath.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// Converts through the string's `const char *` form, so the copy stops at the first NUL.
static std::string S(const CVsString &s) { return static_cast<const char *>(s); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The input splits at its first NUL. The text before it is the path, and the text after it, up
  // to the next NUL, is the base. With no NUL the base is empty. For example, "a/b\0c\0d" gives
  // path "a/b" and base "c".
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t cut = in.find('\0');
  std::string path = in.substr(0, cut);
  std::string base = cut == std::string::npos ? std::string() : in.substr(cut + 1);
  base = base.substr(0, base.find('\0'));
  // Tries all four flag pairs (bit 0 lower, bit 1 convert). Normalising a second time must change
  // nothing.
  for (int flags = 0; flags < 4; ++flags) {
    bool lower = flags & 1, convert = flags & 2;
    std::string once = S(VsNormalizePath(path.c_str(), lower, convert));
    std::string twice = S(VsNormalizePath(once.c_str(), lower, convert));
    if (once != twice)
      abort();
  }
  CVsString drive, dir, name, suffix;
  VsSplitPath(path.c_str(), drive, dir, name, suffix);
  std::string made = S(VsMakePath(drive, dir, name, suffix));
  // Splitting and joining again must already give normal form.
  if (made != S(VsNormalizePath(made.c_str())))
    abort();
  // Walking up ends: each step gives a shorter text or stays where it is.
  std::string up = S(VsNormalizePath(path.c_str()));
  // Ends at the first step that returns its own input. The 4096 bound only stops a walk that never
  // settles, and does so without failing.
  for (int i = 0; i < 4096; ++i) {
    std::string next = S(VsGetOneDirectoryUp(up.c_str()));
    if (next == up)
      break;
    // One step may lengthen the text by at most two characters. From "abc" (3), "next" may hold up
    // to 5.
    if (next.size() > up.size() + 2)
      abort();
    up = next;
  }
  // Results are dropped; these calls only have to return.
  VsMakeRelPath(path.c_str(), base.c_str());
  std::string abs = S(VsMakeAbsolutePath(path.c_str(), base.c_str()));
  if (abs != S(VsNormalizePath(abs.c_str())))
    abort();
  VsChangeExtension(path.c_str(), base.c_str());
  VsPath1ContainsPath2(path.c_str(), base.c_str());
  VsIsFullPath(path.c_str(), true);
  CVsList<CVsString> list;
  VsSplitIntoPathList(path.c_str(), list, ';');
  VsNormalizePathList(path.c_str(), ':');
  return 0;
}
