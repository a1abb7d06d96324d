// Path names: normalisation, drive or machine prefixes, splitting and joining.
//
// Pure text: nothing here touches the file system. Normalised paths use "/";
// the splitting and joining functions accept "\" and "/" alike as separators.
#pragma once

#include "foundation/vslist.h"
#include "foundation/vsstring.h"

#include <string>

// The normaliser: flags describe the last character written to the output.
class CVsNormalizePath {
 public:
  CVsString NormalizePath(const char *path, bool lower, bool convert);

 private:
  std::string NormalizeOnce(const std::string &path, bool lower, bool convert);
  void SetOnly(bool *flag);
  bool m_bAfterSlash = false;
  bool m_bAfterDot = false;
  bool m_bAfterChar = false;
  bool m_bAfterBlank = false;
};

CVsString VsNormalizePath(const char *path, bool lower = false, bool convert = true);
CVsString VsNormalizePathList(const char *list, char separator, bool lower = false,
                              bool convert = true);
void VsSplitIntoPathList(const char *list, CVsList<CVsString> &out, char separator);
void VsSplitOffDriveOrMachine(const char *path, CVsString &prefix, CVsString &rest);
CVsString VsGetDriveOrMachineFromPath(const char *path, bool lower = false);
void VsSplitPath(const char *path, CVsString &drive, CVsString &directory, CVsString &name,
                 CVsString &suffix);
CVsString VsGetFileNameFromPath(const char *path);
CVsString VsMakePath(const char *drive, const char *directory, const char *name,
                     const char *suffix);
// The directory that holds the last element of the path.
CVsString VsGetOneDirectoryUp(const char *path);
CVsString VsMakeRelPath(const char *path, const char *base);
CVsString VsMakeAbsolutePath(const char *path, const char *base);
bool VsIsFullPath(const char *path, bool nameRequired);
// True when path 1 is path 2 or lies below it (ASCII case folded).
bool VsPath1ContainsPath2(const char *path1, const char *path2);
CVsString VsChangeExtension(const char *path, const char *suffix);

// std::string forms used inside the foundation library.
std::string VsNormalizePathText(const std::string &path, bool lower = false, bool convert = true);
