// Path names.
#include "foundation/vspath.h"

#include <cstring>

namespace {

// Both slash kinds count as separators in the splitting and joining functions.
bool IsSep(char c) { return c == '\\' || c == '/'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII-only case mapping, independent of the process locale; bytes above 127 are left unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
bool IsTrimmed(char c) { return c == ' ' || c == '\n' || c == '\t'; }

// A null pointer becomes an empty string, so every function here treats a null path as an empty
// one.
std::string Str(const char *s) { return s ? std::string(s) : std::string(); }
CVsString Vs(const std::string &s) { return CVsString(s.c_str()); }

size_t LastSep(const std::string &s) {
  size_t p = s.find_last_of("\\/");
  return p;
}

// Splits off a drive ("c:") or machine ("\\name") prefix.
void SplitPrefix(const std::string &s, bool lower, std::string *prefix, std::string *rest) {
  // Text that matches neither form leaves prefix empty and rest equal to the whole text.
  prefix->clear();
  *rest = s;
  size_t n = s.size();
  if (n < 2)
    return;
  // A letter and a colon give the drive: "C:dir\f" gives prefix "C:" (or "c:" when lower is set)
  // and rest "dir\f".
  if (s[1] == ':' && IsAsciiLetter(s[0])) {
    *prefix = s.substr(0, 2);
    if (lower)
      (*prefix)[0] = Lower((*prefix)[0]);
    *rest = s.substr(2);
    return;
  }
  // A machine name is letters and digits after two backslashes, ended by the text's end or a
  // backslash: \\host\share gives prefix \\host and rest \share; a dash in the name, any other
  // character such as '.', or an empty name leaves no prefix.
  if (n >= 3 && s[0] == '\\' && s[1] == '\\') {
    std::string name;
    bool dash = false;
    size_t i = 2;
    for (; i < n; ++i) {
      char c = s[i];
      bool alnum = IsAsciiLetter(c) || (c >= '0' && c <= '9');
      if (!alnum && c != '-')
        break;
      dash |= c == '-';
      name += lower ? Lower(c) : c;
    }
    if ((i == n || s[i] == '\\') && !name.empty() && !dash) {
      *prefix = "\\\\" + name;
      *rest = s.substr(i);
    }
  }
}

std::string SplitPrefixOnly(const std::string &s, bool lower) {
  std::string p, r;
  SplitPrefix(s, lower, &p, &r);
  return p;
}

struct Parts {
  std::string drive, dir, name, suffix;
};

Parts Split(const std::string &path) {
  Parts p;
  std::string rest;
  SplitPrefix(path, false, &p.drive, &rest);
  size_t sep = LastSep(rest);
  if (sep != std::string::npos) {
    // A separator at index 0 keeps the root as the directory, so "\a.txt" gives dir "\"; otherwise
    // the last separator is dropped: "c:\a\b.txt" gives drive "c:", dir "\a", name "b", suffix
    // "txt".
    p.dir = sep == 0 ? rest.substr(0, 1) : rest.substr(0, sep);
    rest = rest.substr(sep + 1);
  }
  // Only the last dot of the last element counts: "x.tar.gz" gives name "x.tar" and suffix "gz",
  // and ".profile" gives an empty name.
  size_t dot = rest.rfind('.');
  if (dot != std::string::npos) {
    p.suffix = rest.substr(dot + 1);
    p.name = rest.substr(0, dot);
  } else {
    p.name = rest;
  }
  return p;
}

std::string MakePath(const std::string &drive, const std::string &dir, const std::string &name,
                     const std::string &suffix) {
  std::string s;
  if (!drive.empty()) {
    s = drive;
    // A drive letter given without its colon gets one, "c" becoming "c:"; a longer prefix without
    // a colon, such as a machine name, gets a separator instead.
    if (drive.find(':') == std::string::npos)
      s += drive.size() > 1 ? "\\" : ":";
    else
      s += "\\";
  }
  s += dir;
  if (!dir.empty() && !IsSep(dir.back()))
    s += "\\";
  s += name;
  if (!suffix.empty()) {
    if (suffix[0] != '.')
      s += ".";
    s += suffix;
  }
  // The result always goes through the normaliser with conversion, so VsMakePath("c", "\dir", "f",
  // "txt") yields "c:/dir/f.txt".
  return VsNormalizePathText(s, false, true);
}

}  // namespace

void CVsNormalizePath::SetOnly(bool *flag) {
  // After a call with a flag exactly one of the four flags is true, and after SetOnly(nullptr),
  // which starts each pass, none is.
  m_bAfterSlash = m_bAfterDot = m_bAfterChar = m_bAfterBlank = false;
  if (flag)
    *flag = true;
}

CVsString CVsNormalizePath::NormalizePath(const char *path, bool lower, bool convert) {
  // A dropped colon can expose blanks or line feeds at an end that the next pass
  // would trim; repeat until the text is stable, so a normalised path normalises
  // to itself.
  std::string cur = NormalizeOnce(Str(path), lower, convert);
  // A pass never makes the text longer; the bound only guards against a cycle.
  const size_t maxPasses = cur.size() + 2;
  for (size_t pass = 0; pass < maxPasses; ++pass) {
    std::string next = NormalizeOnce(cur, lower, convert);
    if (next == cur)
      break;
    cur = next;
  }
  return Vs(cur);
}

// One pass trims blanks, tabs and line feeds at both ends, converts backslashes when asked, splits
// off the prefix, then copies the rest character by character, using the flags to collapse slash
// runs, drop colons and resolve "." and ".." segments.
std::string CVsNormalizePath::NormalizeOnce(const std::string &path, bool lower, bool convert) {
  std::string s = path;
  size_t b = 0, e = s.size();
  while (b < e && IsTrimmed(s[b]))
    ++b;
  while (e > b && IsTrimmed(s[e - 1]))
    --e;
  s = s.substr(b, e - b);
  if (s.empty())
    return std::string();
  if (convert)
    for (char &c : s)
      if (c == '\\')
        c = '/';
  // The prefix is kept apart, so ".." can never climb above it and its colon survives the colon
  // removal below.
  std::string prefix, r;
  SplitPrefix(s, lower, &prefix, &r);
  SetOnly(nullptr);
  std::string o;
  const size_t n = r.size();
  // Index of the first character after a run of blanks and dots starting at i.
  auto skipRun = [&](size_t i) {
    while (i < n && (r[i] == ' ' || r[i] == '.'))
      ++i;
    return i;
  };
  size_t i = 0;
  while (i < n) {
    char c = r[i];
    if (c == '/') {
      // A run of slashes writes one: "a//b" gives "a/b".
      if (!m_bAfterSlash) {
        if (m_bAfterBlank)
          while (!o.empty() && IsTrimmed(o.back()))
            o.pop_back();
        o += '/';
      }
      SetOnly(&m_bAfterSlash);
      ++i;
    } else if (c == ' ') {
      // Blanks with no flag set, that is before anything is written, are dropped, so leading
      // blanks of the rest vanish.
      if (!m_bAfterSlash && !m_bAfterDot && !m_bAfterChar && !m_bAfterBlank) {
        ++i;
        continue;
      }
      // A run of blanks and dots that reaches a slash or the end is dropped as a whole: "a . /b"
      // gives "a/b".
      size_t j = skipRun(i);
      if (j == n)
        break;
      if (r[j] == '/') {
        i = j;
        continue;
      }
      o += ' ';
      SetOnly(&m_bAfterBlank);
      ++i;
    } else if (c == '.') {
      // A segment starts after a slash or when nothing is written yet; the latter also holds after
      // ".." has emptied the output.
      bool segStart = m_bAfterSlash || o.empty();
      char next = i + 1 < n ? r[i + 1] : '\0';
      // "./" at a segment start is dropped: "a/./b" gives "a/b".
      if (segStart && next == '/') {
        i += 2;
        // "./" at the very start: the slashes after it must not make the path absolute.
        while (o.empty() && i < n && r[i] == '/')
          ++i;
        continue;
      }
      // A lone "." as the last segment is dropped, so "a/." gives "a/" and, after the final trim,
      // "a".
      if (segStart && i + 1 == n)
        break;
      if (segStart && next == '.' && (i + 2 == n || r[i + 2] == '/')) {
        // Resolve "..": o is empty or ends with "/".
        if (o.empty()) {
          o = "../";
        } else {
          // Drops the last written segment: o "/a/b/" becomes "/a/", "/a/" becomes "/", "/" stays
          // "/" so ".." never climbs above the root, and "a/" becomes empty; output made only of
          // ".." segments grows instead, "../" becoming "../../".
          std::string t = o.substr(0, o.rfind('/'));
          size_t last = t.rfind('/');
          if (t.empty())
            o = "/";
          else if (t == "..")
            o = "../../";
          else if (last == std::string::npos)
            o.clear();
          else if (t.compare(last, std::string::npos, "/..") == 0)
            o = t + "/../";
          else
            o = t.substr(0, last + 1);
        }
        SetOnly(&m_bAfterSlash);
        i += 2;
        continue;
      }
      size_t j = skipRun(i);
      if (j == n)
        break;
      if (r[j] == '/') {
        i = j;
        continue;
      }
      o += '.';
      SetOnly(&m_bAfterDot);
      ++i;
    } else if (c == ':') {
      // Colons in the rest are dropped; a drive's colon sits in the prefix and is kept.
      ++i;
    } else {
      o += c;
      SetOnly(&m_bAfterChar);
      ++i;
    }
  }
  // A trailing slash is removed unless it is the only character, so "/a/" ends as "/a" and "/"
  // stays "/".
  size_t last = o.rfind('/');
  if (last != std::string::npos && last + 1 == o.size() && last != 0)
    o.pop_back();
  std::string result = prefix + o;
  // Lowering runs over the prefix as well as the rest.
  if (lower)
    for (char &ch : result)
      ch = Lower(ch);
  return result;
}

std::string VsNormalizePathText(const std::string &path, bool lower, bool convert) {
  // Each call builds its own normaliser because the flags are per-object state rewritten on every
  // pass.
  CVsNormalizePath n;
  return Str(n.NormalizePath(path.c_str(), lower, convert));
}

CVsString VsNormalizePath(const char *path, bool lower, bool convert) {
  CVsNormalizePath n;
  return n.NormalizePath(path, lower, convert);
}

CVsString VsNormalizePathList(const char *list, char separator, bool lower, bool convert) {
  std::string s = Str(list), out;
  size_t start = 0;
  for (;;) {
    // Splits on every separator; pieces that normalise to nothing are left out, and each kept
    // piece is followed by the separator, the last one too: "a;;b" with ';' gives "a;b;".
    size_t cut = s.find(separator, start);
    std::string piece = s.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    std::string norm = VsNormalizePathText(piece, lower, convert);
    if (!norm.empty()) {
      out += norm;
      out += separator;
    }
    if (cut == std::string::npos)
      break;
    start = cut + 1;
  }
  return Vs(out);
}

void VsSplitIntoPathList(const char *list, CVsList<CVsString> &out, char separator) {
  std::string s = Str(list);
  size_t start = 0;
  for (;;) {
    size_t cut = s.find(separator, start);
    std::string piece = s.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    // Always converts backslashes and never lowers; pieces are appended to out, whose earlier
    // contents stay.
    std::string norm = VsNormalizePathText(piece, false, true);
    if (!norm.empty())
      out.AddTail(Vs(norm));
    if (cut == std::string::npos)
      break;
    start = cut + 1;
  }
}

void VsSplitOffDriveOrMachine(const char *path, CVsString &prefix, CVsString &rest) {
  std::string p, r;
  SplitPrefix(Str(path), false, &p, &r);
  prefix = Vs(p);
  rest = Vs(r);
}

CVsString VsGetDriveOrMachineFromPath(const char *path, bool lower) {
  return Vs(SplitPrefixOnly(Str(path), lower));
}

void VsSplitPath(const char *path, CVsString &drive, CVsString &directory, CVsString &name,
                 CVsString &suffix) {
  Parts p = Split(Str(path));
  drive = Vs(p.drive);
  directory = Vs(p.dir);
  name = Vs(p.name);
  suffix = Vs(p.suffix);
}

CVsString VsGetFileNameFromPath(const char *path) {
  Parts p = Split(Str(path));
  return Vs(p.suffix.empty() ? p.name : p.name + "." + p.suffix);
}

CVsString VsMakePath(const char *drive, const char *directory, const char *name,
                     const char *suffix) {
  return Vs(MakePath(Str(drive), Str(directory), Str(name), Str(suffix)));
}

CVsString VsGetOneDirectoryUp(const char *path) {
  Parts p = Split(Str(path));
  // Drops the last element: "c:\a\b.txt" gives "c:/a"; a path without a separator gives an empty
  // text, or its drive followed by a slash, as "c:/".
  return Vs(MakePath(p.drive, p.dir, "", ""));
}

CVsString VsMakeRelPath(const char *path, const char *base) {
  std::string pp, p, bp, b;
  SplitPrefix(Str(path), false, &pp, &p);
  SplitPrefix(Str(base), false, &bp, &b);
  // Paths whose drive or machine prefixes differ, compared with their case, are not related, and
  // path comes back unchanged.
  if (pp != bp)
    return CVsString(path);
  auto segLen = [](const std::string &s) {
    size_t k = s.find_first_of("\\/");
    return k == std::string::npos ? s.size() : k;
  };
  // Strips the leading segments common to both, comparing in ASCII upper case; paired separators
  // are consumed one at a time, and each matched segment goes together with the separator after
  // it.
  while (!p.empty() && !b.empty()) {
    if (IsSep(p[0]) && IsSep(b[0])) {
      p.erase(0, 1);
      b.erase(0, 1);
      continue;
    }
    size_t lp = segLen(p), lb = segLen(b);
    if (lp != lb)
      break;
    bool same = true;
    for (size_t k = 0; k < lp && same; ++k)
      same = Upper(p[k]) == Upper(b[k]);
    if (!same)
      break;
    p.erase(0, lp < p.size() ? lp + 1 : lp);
    b.erase(0, lb < b.size() ? lb + 1 : lb);
  }
  // Base fully matched: the rest of path, without a leading separator, is the answer.
  if (b.empty()) {
    if (!p.empty() && IsSep(p[0]))
      p.erase(0, 1);
    return Vs(p);
  }
  std::string out;
  int ups = 0;
  size_t start = 0;
  // One ".." per non-empty remaining base segment, joined with backslashes: path "c:\a\b\f"
  // against base "c:\a\x\y" leaves "b\f" and "x\y" and gives "..\..\b\f".
  while (start <= b.size()) {
    size_t cut = b.find_first_of("\\/", start);
    size_t end = cut == std::string::npos ? b.size() : cut;
    if (end > start) {
      out += ups ? "\\.." : "..";
      ++ups;
    }
    if (cut == std::string::npos)
      break;
    start = cut + 1;
  }
  if (!p.empty() && IsSep(p[0]))
    out += p;
  else if (ups && !p.empty())
    out += "\\" + p;
  else
    out += p;
  return Vs(out);
}

CVsString VsMakeAbsolutePath(const char *path, const char *base) {
  std::string P, p, Q, b;
  SplitPrefix(Str(path), false, &P, &p);
  SplitPrefix(Str(base), false, &Q, &b);
  // An empty path gives the base, or only path's own drive when it has one.
  if (p.empty())
    return Vs(P.empty() ? MakePath(Q, b, "", "") : MakePath(P, "", "", ""));
  // A rooted path keeps its own prefix, or borrows the base's when it has none.
  if (IsSep(p[0]))
    return Vs(MakePath(P.empty() ? Q : P, p, "", ""));
  // A relative path on a drive other than the base's is not joined to the base.
  if (!P.empty() && !Q.empty() && P != Q)
    return Vs(MakePath(P, p, "", ""));
  // Otherwise base and path are joined and normalised: path "..\x" on base "c:\a\b" gives
  // "c:/a/x".
  std::string joined = Q + b;
  if (!b.empty() && b != "/" && b != "\\")
    joined += "/";
  joined += p;
  return Vs(VsNormalizePathText(joined, false, true));
}

bool VsIsFullPath(const char *path, bool nameRequired) {
  Parts p = Split(Str(path));
  // A path is full when it has a root directory and either a drive or machine prefix or a root
  // written as '/': "c:\d\f", "\\host\share\f" and "/d/f" qualify, while "\d\f", "c:f" and
  // "\\host" do not.
  bool rooted = (!p.drive.empty() && p.drive[0] == '\\') || (!p.dir.empty() && IsSep(p.dir[0]));
  bool full = rooted && (!p.dir.empty() && (!p.drive.empty() || p.dir[0] == '/'));
  return full && (!nameRequired || !p.name.empty());
}

bool VsPath1ContainsPath2(const char *path1, const char *path2) {
  std::string a = Str(path1), b = Str(path2);
  if (a.size() < b.size())
    return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (Upper(a[i]) != Upper(b[i]))
      return false;
  if (a.size() == b.size())
    return true;
  // The match must end at a separator in path 1, or path 2 must itself end with one: "c:/a/x" lies
  // below "c:/a", but "c:/ab" does not.
  return IsSep(a[b.size()]) || (!b.empty() && IsSep(b.back()));
}

CVsString VsChangeExtension(const char *path, const char *suffix) {
  std::string s = Str(path), x = Str(suffix);
  size_t dot = s.rfind('.');
  size_t sep = LastSep(s);
  // Only a dot in the last element marks an extension: "a.b/c" with "txt" gets ".txt" appended
  // instead of losing ".b/c".
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep))
    s.erase(dot);
  if (!x.empty()) {
    // A dot is added unless the new suffix has one anywhere; an empty suffix only removes the old
    // extension.
    if (x.find('.') == std::string::npos)
      s += ".";
    s += x;
  }
  return Vs(s);
}
