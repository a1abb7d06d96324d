// Registry over the per-user XML file.
#include "portability/registry.h"

#include "portability/file.h"
#include "portability/sync.h"
#include "portability/panic.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

const char kWarnWrite[] = "Warning: Cannot write settings to disk.\n";
const size_t kMaxFileBytes = 64u << 20;  // larger files are not ours
const DWORD kMaxValueBytes = 16u << 20;
const uint64_t kDebounceMs = 1500;       // quiet time after the last change
const uint64_t kMaxDelayMs = 5000;       // upper bound after the first unflushed change
const uint64_t kRetryMs = 30000;         // after an automatic flush failed
const int kFlushSignals[] = {SIGTERM, SIGHUP, SIGINT};
const uint64_t kFirstHandleId = uint64_t(1) << 40;

struct RegistryState {
  std::mutex lock;
  xmlDocPtr doc = nullptr;
  std::string fileName;
  bool writable = true;  // false when an unreadable file could not be moved aside
  bool dirty = false;
  uint64_t firstChangeMs = 0;
  uint64_t lastChangeMs = 0;
  uint64_t retryAtMs = 0;  // after a failed automatic flush
  uint64_t nextId = kFirstHandleId;
  uint64_t generation = 0;  // counts changes; never reset, so snapshots order across documents
  std::unordered_map<uint64_t, xmlNodePtr> handles;
  // Held while a snapshot is written (never together with lock); guards the two below.
  std::mutex writeLock;
  std::string writtenFile;
  uint64_t writtenGeneration = 0;
  // Flusher thread and its wake-up pipe (also written by the signal handler).
  std::thread flusher;
  int wakeFd[2] = {-1, -1};
  bool stopFlusher = false;
  struct sigaction oldActions[3];
  bool installed[3] = {false, false, false};
};

RegistryState &S() {
  static RegistryState *s = new RegistryState;  // lives to the end of the process
  return *s;
}
std::atomic<int> g_wakeWriteFd{-1};

uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// ---- text checks --------------------------------------------------------------

// True when s is well-formed UTF-8 made only of characters XML 1.0 allows.
bool IsXmlText(const unsigned char *s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > n)
      return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len])
      return false;  // overlong form
    bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
              (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!ok)
      return false;
    i += len;
  }
  return true;
}

bool IsXmlText(const std::string &s) {
  return IsXmlText(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// ---- document helpers -----------------------------------------------------------

bool NameIs(xmlNodePtr n, const char *name) {
  return n && n->type == XML_ELEMENT_NODE && xmlStrcasecmp(n->name, BAD_CAST name) == 0;
}

xmlAttrPtr FindAttr(xmlNodePtr n, const char *name) {
  for (xmlAttrPtr a = n->properties; a; a = a->next)
    if (xmlStrcasecmp(a->name, BAD_CAST name) == 0)
      return a;
  return nullptr;
}

// The attribute's value; compared without copying in the common single-text case.
bool AttrEquals(xmlNodePtr n, const char *name, const std::string &want) {
  xmlAttrPtr a = FindAttr(n, name);
  if (!a)
    return false;
  xmlNodePtr c = a->children;
  if (!c)
    return want.empty();
  if (!c->next && c->type == XML_TEXT_NODE)
    return want == reinterpret_cast<const char *>(c->content ? c->content : BAD_CAST "");
  xmlChar *v = xmlNodeListGetString(n->doc, c, 1);
  bool eq = want == reinterpret_cast<const char *>(v ? v : BAD_CAST "");
  xmlFree(v);
  return eq;
}

std::string AttrValue(xmlNodePtr n, const char *name) {
  xmlAttrPtr a = FindAttr(n, name);
  if (!a || !a->children)
    return std::string();
  xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1);
  std::string s = v ? reinterpret_cast<const char *>(v) : "";
  xmlFree(v);
  return s;
}

void SetAttr(xmlNodePtr n, const char *name, const std::string &value) {
  if (xmlAttrPtr a = FindAttr(n, name))
    xmlRemoveProp(a);
  // xmlNewProp stores the value as text; it is escaped when saved.
  xmlNewProp(n, BAD_CAST name, BAD_CAST value.c_str());
}

// All text of the element (text and CDATA children, entities expanded, comments skipped).
std::string ElementText(xmlNodePtr n, bool *hasText) {
  *hasText = false;
  for (xmlNodePtr c = n->children; c; c = c->next)
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE ||
        c->type == XML_ENTITY_REF_NODE)
      *hasText = true;
  xmlChar *v = xmlNodeGetContent(n);
  std::string s = v ? reinterpret_cast<const char *>(v) : "";
  xmlFree(v);
  return s;
}

void SetElementText(xmlNodePtr n, const std::string &text) {
  while (n->children) {
    xmlNodePtr c = n->children;
    xmlUnlinkNode(c);
    xmlFreeNode(c);
  }
  if (!text.empty()) {
    // Raw text: no entity parsing here; "&" and "<" are escaped when saved.
    xmlNodePtr t = xmlNewTextLen(BAD_CAST text.data(), int(text.size()));
    if (t)
      xmlAddChild(n, t);
  }
}

xmlNodePtr FindChild(xmlNodePtr parent, const char *element, const std::string &id) {
  for (xmlNodePtr c = parent->children; c; c = c->next)
    if (NameIs(c, element) && AttrEquals(c, "id", id))
      return c;
  return nullptr;
}

// Splits a key path at backslashes; empty components (leading, doubled or trailing
// backslashes) add nothing.
std::vector<std::string> SplitPath(const char *path) {
  std::vector<std::string> parts;
  if (!path)
    return parts;
  std::string cur;
  for (const char *p = path; *p; ++p) {
    if (*p == '\\') {
      if (!cur.empty())
        parts.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty())
    parts.push_back(cur);
  return parts;
}

// Drops the indentation text between elements so that saving re-indents. A value
// element holding more than plain text (CDATA, comments, references, elements) is
// reduced to the text it reads as, so that saving cannot change what it reads as.
void StripLayout(xmlNodePtr n) {
  for (xmlNodePtr c = n->children; c;) {
    xmlNodePtr next = c->next;
    if (c->type == XML_TEXT_NODE && xmlIsBlankNode(c)) {
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    } else if (NameIs(c, "key")) {
      bool plain = true;
      for (xmlNodePtr t = c->children; t; t = t->next)
        plain &= t->type == XML_TEXT_NODE;
      if (!plain) {
        bool hasText;
        SetElementText(c, ElementText(c, &hasText));
      }
    } else if (c->type == XML_ELEMENT_NODE) {
      StripLayout(c);
    }
    c = next;
  }
}

xmlDocPtr NewEmptyDoc() {
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  if (!doc)
    return nullptr;
  xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST "root", nullptr);
  if (!root) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  xmlDocSetRootElement(doc, root);
  return doc;
}

// ---- handles ----------------------------------------------------------------------

bool IsPredefined(HKEY key, uint32_t *which) {
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  // Also accept the sign-extended form of the 32-bit constants.
  if ((v >> 32) == 0xFFFFFFFFu)
    v &= 0xFFFFFFFFu;
  if (v >= 0x80000000u && v <= 0x80000006u) {
    *which = uint32_t(v);
    return true;
  }
  return false;
}

// Maps a handle to its element under the lock; null for refused roots, handles of
// deleted keys and anything else.
xmlNodePtr ResolveHandle(RegistryState &s, HKEY key) {
  if (!s.doc)
    return nullptr;
  uint32_t which;
  if (IsPredefined(key, &which))
    return (which == 0x80000001u || which == 0x80000002u) ? xmlDocGetRootElement(s.doc) : nullptr;
  auto it = s.handles.find(reinterpret_cast<uintptr_t>(key));
  return it == s.handles.end() ? nullptr : it->second;
}

HKEY HandleFor(RegistryState &s, xmlNodePtr n) {
  if (n == xmlDocGetRootElement(s.doc))
    return HKEY_CURRENT_USER;
  uint64_t id = reinterpret_cast<uintptr_t>(n->_private);
  if (!id) {
    id = s.nextId++;
    n->_private = reinterpret_cast<void *>(uintptr_t(id));
    s.handles[id] = n;
  }
  return reinterpret_cast<HKEY>(uintptr_t(id));
}

void ForgetHandles(RegistryState &s, xmlNodePtr n) {
  if (n->type != XML_ELEMENT_NODE)
    return;
  if (n->_private) {
    s.handles.erase(reinterpret_cast<uintptr_t>(n->_private));
    n->_private = nullptr;
  }
  for (xmlNodePtr c = n->children; c; c = c->next)
    ForgetHandles(s, c);
}

void RemoveElement(RegistryState &s, xmlNodePtr n) {
  ForgetHandles(s, n);
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

void WakeFlusher() {
  int fd = g_wakeWriteFd.load();
  if (fd >= 0) {
    char b = 'W';
    ssize_t r = write(fd, &b, 1);
    (void)r;  // a full pipe already holds a wake-up
  }
}

void MarkDirtyLocked(RegistryState &s) {
  uint64_t now = NowMs();
  ++s.generation;
  if (!s.dirty) {
    s.dirty = true;
    s.firstChangeMs = now;
    s.lastChangeMs = now;
    WakeFlusher();
  } else {
    s.lastChangeMs = now;
  }
}

xmlNodePtr WalkPath(xmlNodePtr from, const std::vector<std::string> &parts, size_t count) {
  xmlNodePtr cur = from;
  for (size_t i = 0; i < count && cur; ++i)
    cur = FindChild(cur, "branch", parts[i]);
  return cur;
}

// The existing key at subKey below an open handle, or null.
xmlNodePtr FindKeyLocked(RegistryState &s, HKEY key, const char *subKey) {
  xmlNodePtr start = ResolveHandle(s, key);
  if (!start)
    return nullptr;
  std::vector<std::string> parts = SplitPath(subKey);
  return WalkPath(start, parts, parts.size());
}

// Value lookup: a backslash in the name separates a key path below `key` from the
// value's own name. With create set, missing keys of that path are made.
xmlNodePtr ValueParent(RegistryState &s, xmlNodePtr key, const char *valueName, bool create,
                       std::string *name) {
  std::string full = valueName ? valueName : "";
  size_t cut = full.rfind('\\');
  if (cut == std::string::npos) {
    *name = full;
    return key;
  }
  *name = full.substr(cut + 1);
  std::vector<std::string> parts = SplitPath(full.substr(0, cut).c_str());
  xmlNodePtr cur = key;
  for (const std::string &p : parts) {
    xmlNodePtr next = FindChild(cur, "branch", p);
    if (!next) {
      if (!create || !IsXmlText(p))
        return nullptr;
      next = xmlNewChild(cur, nullptr, BAD_CAST "branch", nullptr);
      if (!next)
        return nullptr;
      SetAttr(next, "id", p);
      MarkDirtyLocked(s);
    }
    cur = next;
  }
  return cur;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string TrimSpace(const std::string &t) {
  size_t b = 0, e = t.size();
  while (b < e && (t[b] == ' ' || t[b] == '\t' || t[b] == '\n' || t[b] == '\r'))
    ++b;
  while (e > b && (t[e - 1] == ' ' || t[e - 1] == '\t' || t[e - 1] == '\n' || t[e - 1] == '\r'))
    --e;
  return t.substr(b, e - b);
}

// Unsigned decimal of at most 32 bits; anything else is malformed.
bool ParseDword(const std::string &text, DWORD *out) {
  std::string t = TrimSpace(text);
  if (t.empty() || t.size() > 10)
    return false;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFu)
    return false;
  *out = DWORD(v);
  return true;
}

// Pairs of hexadecimal digits; a lone last digit is one byte of its own.
bool ParseBinary(const std::string &text, std::vector<BYTE> *out) {
  std::string t = TrimSpace(text);
  out->clear();
  out->reserve((t.size() + 1) / 2);
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = HexDigit(t[i]);
    if (hi < 0)
      return false;
    if (i + 1 == t.size()) {
      out->push_back(BYTE(hi));
      break;
    }
    int lo = HexDigit(t[i + 1]);
    if (lo < 0)
      return false;
    out->push_back(BYTE(hi * 16 + lo));
  }
  return true;
}

enum class VType { None, String, Dword, Binary, Other };

VType TypeOf(xmlNodePtr v) {
  std::string t = AttrValue(v, "type");
  if (t.empty())
    return VType::None;
  if (xmlStrcasecmp(BAD_CAST t.c_str(), BAD_CAST "string") == 0)
    return VType::String;
  if (xmlStrcasecmp(BAD_CAST t.c_str(), BAD_CAST "dword") == 0)
    return VType::Dword;
  if (xmlStrcasecmp(BAD_CAST t.c_str(), BAD_CAST "binary") == 0)
    return VType::Binary;
  return VType::Other;
}

// Decodes a value element into its Win32 type and bytes (strings with terminator).
LONG DecodeValue(xmlNodePtr v, DWORD *type, std::vector<BYTE> *bytes) {
  bool hasText;
  std::string text = ElementText(v, &hasText);  // no text at all reads as empty
  VType t = TypeOf(v);
  // An empty binary value is zero bytes (what a set of zero bytes stored); other
  // empty texts are no value.
  if (t == VType::None || (text.empty() && t != VType::Binary))
    return ERROR_INVALID_DATA;
  switch (t) {
  case VType::String:
    *type = REG_SZ;
    bytes->assign(text.begin(), text.end());
    bytes->push_back(0);
    return ERROR_SUCCESS;
  case VType::Dword: {
    DWORD d;
    if (!ParseDword(text, &d))
      return ERROR_INVALID_DATA;
    *type = REG_DWORD;
    bytes->resize(4);
    memcpy(bytes->data(), &d, 4);  // host order, as the caller's DWORD
    return ERROR_SUCCESS;
  }
  case VType::Binary:
    *type = REG_BINARY;
    return ParseBinary(text, bytes) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
  default:
    return ERROR_INVALID_DATA;
  }
}

// ---- file --------------------------------------------------------------------------

bool WriteAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (w == 0)
      return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

std::string DirOf(const std::string &path) {
  size_t cut = path.rfind('/');
  if (cut == std::string::npos)
    return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

// Temporary files of a flush are named path + kTempInfix + six letters or digits.
const char kTempInfix[] = ".new.";
const size_t kTempRandom = 6;

// Writes data to path through a unique temporary file in the same directory
// (mode 0600), fsync, rename and fsync of the directory. On any failure the old
// file stays and the temporary file is removed.
bool ReplaceFile(const std::string &path, const char *data, size_t n) {
  std::string tmpl = path + kTempInfix + std::string(kTempRandom, 'X');
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, data, n) && fsync(fd) == 0;
  if (close(fd) != 0)
    ok = false;
  if (ok && rename(name.data(), path.c_str()) != 0)
    ok = false;
  if (!ok) {
    unlink(name.data());
    return false;
  }
  int dfd = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// Serialises other processes' flushes of the same file. Gives up after a few seconds.
// Without create, a missing lock file gives -1.
int LockForFlush(const std::string &path, bool create = true) {
  int fd = open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0),
                0600);
  if (fd < 0)
    return -1;
  uint64_t deadline = NowMs() + 5000;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || NowMs() >= deadline) {
      close(fd);
      return -1;
    }
    usleep(10000);
  }
  return fd;
}

void UnlockFlush(int fd) {
  if (fd >= 0) {
    flock(fd, LOCK_UN);
    close(fd);
  }
}

bool IsTempName(const std::string &name, const std::string &prefix) {
  if (name.size() != prefix.size() + kTempRandom || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

// Removes temporary files that flushes killed part-way left behind. Every flush holds
// the lock while its temporary file exists, so under the lock each one is stale.
// Only our own regular files of exactly that name pattern go; links stay.
void RemoveLeftovers(const std::string &path) {
  int lockFd = LockForFlush(path, false);
  if (lockFd < 0)
    return;  // never flushed here, or busy: nothing that is surely ours to remove
  std::string dir = DirOf(path);
  std::string prefix = path.substr(path.rfind('/') + 1) + kTempInfix;
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (!d && dfd >= 0)
    close(dfd);
  if (d) {
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      struct stat st;
      if (IsTempName(name, prefix) && fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) && st.st_uid == geteuid())
        stale.push_back(name);
    }
    for (const std::string &name : stale)
      unlinkat(dfd, name.c_str(), 0);
    closedir(d);
  }
  UnlockFlush(lockFd);
}

// Writes one snapshot of the document unless a later one of the same file is
// already on disk. Takes only the write lock.
bool WriteSnapshot(RegistryState &s, const std::string &file, const std::string &data, uint64_t generation) {
  std::lock_guard<std::mutex> w(s.writeLock);
  if (s.writtenFile == file && s.writtenGeneration >= generation)
    return true;
  if (data.empty())
    return false;
  int lockFd = LockForFlush(file);
  if (lockFd < 0)
    return false;
  bool ok = ReplaceFile(file, data.data(), data.size());
  UnlockFlush(lockFd);
  if (ok) {
    s.writtenFile = file;
    s.writtenGeneration = generation;
  }
  return ok;
}

// The document is serialised under the lock. With g (the caller's hold on
// the lock), the lock is let go while the snapshot is written, synced and
// renamed, so that readers and writers on other threads go on meanwhile;
// changes made then stay pending for the next flush.
bool FlushLocked(RegistryState &s, std::unique_lock<std::mutex> *g = nullptr) {
  if (!s.doc || !s.dirty)
    return true;
  if (!s.writable || s.fileName.empty()) {
    fputs(kWarnWrite, stderr);
    return false;
  }
  xmlChar *buf = nullptr;
  int len = 0;
  xmlDocDumpFormatMemoryEnc(s.doc, &buf, &len, "UTF-8", 1);
  std::string data;
  if (buf && len > 0)
    data.assign(reinterpret_cast<const char *>(buf), size_t(len));
  xmlFree(buf);
  const uint64_t generation = s.generation;
  const std::string file = s.fileName;
  if (g)
    g->unlock();
  bool ok = WriteSnapshot(s, file, data, generation);
  if (g)
    g->lock();
  if (!ok) {
    fputs(kWarnWrite, stderr);
    return false;
  }
  if (s.generation == generation && s.fileName == file) {
    s.dirty = false;
    s.retryAtMs = 0;
  }
  return true;
}

// Reads the whole file. Returns 1 when read, 0 when missing, -1 when it exists but
// cannot be read.
int ReadWholeFile(const std::string &path, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? 0 : -1;
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0 || out->size() + size_t(r) > kMaxFileBytes) {
      close(fd);
      return -1;
    }
    if (r == 0)
      break;
    out->append(buf, size_t(r));
  }
  close(fd);
  return 1;
}

// Moves an unusable registry file aside so a later flush cannot destroy it.
void KeepAside(RegistryState &s) {
  std::string aside;
  time_t now = time(nullptr);
  for (int n = 0; n < 100; ++n) {
    aside = s.fileName + ".corrupt-" + std::to_string(static_cast<long long>(now));
    if (n)
      aside += "-" + std::to_string(n);
    // link() fails when the name exists, so an older copy is never replaced.
    bool kept = link(s.fileName.c_str(), aside.c_str()) == 0;
    if (kept) {
      unlink(s.fileName.c_str());
    } else if (errno != EEXIST) {
      // No hard links here: rename, after making sure nothing of that name exists.
      struct stat st;
      if (lstat(aside.c_str(), &st) == 0)
        continue;
      kept = rename(s.fileName.c_str(), aside.c_str()) == 0;
      if (!kept)
        break;
    }
    if (kept) {
      fprintf(stderr, "Warning: settings file %s could not be read; kept as %s.\n",
              s.fileName.c_str(), aside.c_str());
      return;
    }
  }
  s.writable = false;
  fprintf(stderr,
          "Warning: settings file %s could not be read and could not be kept aside; "
          "settings will not be saved.\n",
          s.fileName.c_str());
}

void LoadLocked(RegistryState &s) {
  s.handles.clear();
  if (s.doc) {
    xmlFreeDoc(s.doc);
    s.doc = nullptr;
  }
  s.dirty = false;
  s.retryAtMs = 0;
  s.writable = true;
  s.fileName = RegGetFileName();
  if (!s.fileName.empty())
    RemoveLeftovers(s.fileName);
  std::string text;
  int r = ReadWholeFile(s.fileName, &text);
  if (r > 0 && text.size() <= size_t(INT32_MAX)) {
    s.doc = xmlReadMemory(text.data(), int(text.size()), s.fileName.c_str(), nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (s.doc && !xmlDocGetRootElement(s.doc)) {
      xmlFreeDoc(s.doc);
      s.doc = nullptr;
    }
  }
  if (s.doc) {
    StripLayout(xmlDocGetRootElement(s.doc));
    return;
  }
  if (r != 0)
    KeepAside(s);
  s.doc = NewEmptyDoc();
  if (!s.doc) {
    UnixPanic("Failed to create registry template");
  }
}

// ---- flusher thread and signals -------------------------------------------------------

extern "C" void RegSignalHandler(int sig) {
  int saved = errno;
  int fd = g_wakeWriteFd.load();
  if (fd >= 0) {
    char b = char('0' + sig);
    ssize_t r = write(fd, &b, 1);
    (void)r;
  }
  errno = saved;
}

void FlusherLoop() {
  RegistryState &s = S();
  int rfd = s.wakeFd[0];
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> g(s.lock);
      if (s.stopFlusher)
        return;
      if (s.dirty) {
        uint64_t now = NowMs();
        uint64_t due = std::min(s.lastChangeMs + kDebounceMs, s.firstChangeMs + kMaxDelayMs);
        due = std::max(due, s.retryAtMs);
        timeout = due > now ? int(due - now) : 0;
      }
    }
    pollfd p = {rfd, POLLIN, 0};
    int pr = poll(&p, 1, timeout);
    int sig = 0;
    if (pr > 0) {
      char buf[64];
      ssize_t n = read(rfd, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] != 'W' && buf[i] != 'Q')
          sig = buf[i] - '0';
    }
    if (sig) {
      RegFlush();
      // Let the signal take its usual course now that the settings are safe.
      signal(sig, SIG_DFL);
      kill(getpid(), sig);
      continue;
    }
    RegFlushIfDue(NowMs());
  }
}

void StartFlusherLocked(RegistryState &s) {
  if (s.flusher.joinable())
    return;
  if (pipe2(s.wakeFd, O_CLOEXEC | O_NONBLOCK) != 0)
    return;
  // The reading side blocks in poll(); reads stay non-blocking.
  g_wakeWriteFd.store(s.wakeFd[1]);
  s.stopFlusher = false;
  s.flusher = std::thread(FlusherLoop);
  for (int i = 0; i < 3; ++i) {
    struct sigaction cur;
    if (sigaction(kFlushSignals[i], nullptr, &cur) != 0 || cur.sa_handler != SIG_DFL ||
        (cur.sa_flags & SA_SIGINFO))
      continue;  // someone else handles it
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = RegSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(kFlushSignals[i], &sa, &s.oldActions[i]) == 0)
      s.installed[i] = true;
  }
}

void StopFlusher(RegistryState &s) {
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.flusher.joinable())
      return;
    for (int i = 0; i < 3; ++i) {
      if (s.installed[i]) {
        struct sigaction cur;
        // Only undo our own handler.
        if (sigaction(kFlushSignals[i], nullptr, &cur) == 0 && cur.sa_handler == RegSignalHandler)
          sigaction(kFlushSignals[i], &s.oldActions[i], nullptr);
        s.installed[i] = false;
      }
    }
    s.stopFlusher = true;
  }
  char b = 'Q';
  ssize_t r = write(s.wakeFd[1], &b, 1);
  (void)r;
  s.flusher.join();
  g_wakeWriteFd.store(-1);
  close(s.wakeFd[0]);
  close(s.wakeFd[1]);
  s.wakeFd[0] = s.wakeFd[1] = -1;
}

void AtExitFlush() {
  RegistryState &s = S();
  StopFlusher(s);
  std::lock_guard<std::mutex> g(s.lock);
  FlushLocked(s);
}

}  // namespace

std::string RegGetFileName() {
  std::string home = GetHomeDirectory();
  if (home.empty())
    return std::string();
  if (home.size() > 1 && home.back() == '/')
    home.pop_back();
  return (home == "/" ? std::string() : home) + "/.Qorrc";
}

std::string RegKeepCopy(const char *label) {
  RegistryState &s = S();
  std::string text, base;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.doc || s.fileName.empty())
      return std::string();
    xmlChar *buf = nullptr;
    int len = 0;
    xmlDocDumpFormatMemoryEnc(s.doc, &buf, &len, "UTF-8", 1);
    if (buf && len > 0)
      text.assign(reinterpret_cast<const char *>(buf), size_t(len));
    xmlFree(buf);
    base = s.fileName + "." + (label ? label : "copy") + "-" + std::to_string(static_cast<long long>(time(nullptr)));
  }
  if (text.empty())
    return std::string();
  for (int n = 0; n < 100; ++n) {
    std::string name = n ? base + "-" + std::to_string(n) : base;
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      return std::string();
    }
    bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (close(fd) != 0)
      ok = false;
    if (!ok) {
      unlink(name.c_str());
      return std::string();
    }
    return name;
  }
  return std::string();
}

void InitUnixRegistry() {
  RegistryState &s = S();
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    atexit(AtExitFlush);
    // A thread that ends leaves its changes on disk (cheap when nothing changed).
    SetThreadEndHook([] { RegFlush(); });
  });
  std::lock_guard<std::mutex> g(s.lock);
  FlushLocked(s);  // changes of an earlier document reach its own file first
  LoadLocked(s);
  StartFlusherLocked(s);
}

BOOL RegFlush() {
  RegistryState &s = S();
  std::unique_lock<std::mutex> g(s.lock);
  return FlushLocked(s, &g) ? TRUE : FALSE;
}

BOOL RegFlushIfDue(uint64_t nowMs) {
  RegistryState &s = S();
  std::unique_lock<std::mutex> g(s.lock);
  if (!s.dirty)
    return FALSE;
  if (nowMs < s.lastChangeMs + kDebounceMs && nowMs < s.firstChangeMs + kMaxDelayMs)
    return FALSE;
  if (nowMs < s.retryAtMs)
    return FALSE;
  if (!FlushLocked(s, &g)) {
    // Try again later rather than warning every few seconds.
    s.retryAtMs = nowMs + kRetryMs;
    return FALSE;
  }
  s.retryAtMs = 0;
  return TRUE;
}

void RegShutdown() {
  RegistryState &s = S();
  StopFlusher(s);
  std::lock_guard<std::mutex> g(s.lock);
  FlushLocked(s);
  s.handles.clear();
  if (s.doc) {
    xmlFreeDoc(s.doc);
    s.doc = nullptr;
  }
  s.dirty = false;
}

LONG RegOpenKeyEx(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
  RegistryState &s = S();
  std::lock_guard<std::mutex> g(s.lock);
  xmlNodePtr n = FindKeyLocked(s, key, subKey);
  if (!n)
    return ERROR_PATH_NOT_FOUND;
  if (result)
    *result = HandleFor(s, n);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM, _SECURITY_ATTRIBUTES *,
                    PHKEY result, LPDWORD disposition) {
  RegistryState &s = S();
  std::lock_guard<std::mutex> g(s.lock);
  xmlNodePtr cur = ResolveHandle(s, key);
  if (!cur)
    return ERROR_INVALID_DATA;
  DWORD disp = REG_OPENED_EXISTING_KEY;
  std::vector<std::string> parts = SplitPath(subKey);
  for (const std::string &p : parts)
    if (!IsXmlText(p))
      return ERROR_INVALID_DATA;  // refused before anything is made
  for (const std::string &p : parts) {
    xmlNodePtr next = FindChild(cur, "branch", p);
    if (!next) {
      next = xmlNewChild(cur, nullptr, BAD_CAST "branch", nullptr);
      if (!next)
        return ERROR_INVALID_DATA;
      SetAttr(next, "id", p);
      disp = REG_CREATED_NEW_KEY;
      MarkDirtyLocked(s);
    }
    cur = next;
  }
  if (result)
    *result = HandleFor(s, cur);
  if (disposition)
    *disposition = disp;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY) { return ERROR_SUCCESS; }

LONG RegQueryValueEx(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                     LPDWORD dataSize) {
  RegistryState &s = S();
  std::lock_guard<std::mutex> g(s.lock);
  xmlNodePtr k = ResolveHandle(s, key);
  if (!k)
    return ERROR_PATH_NOT_FOUND;
  std::string name;
  xmlNodePtr parent = ValueParent(s, k, valueName, false, &name);
  xmlNodePtr v = parent ? FindChild(parent, "key", name) : nullptr;
  if (!v)
    return ERROR_PATH_NOT_FOUND;
  DWORD t = REG_NONE;
  std::vector<BYTE> bytes;
  LONG r = DecodeValue(v, &t, &bytes);
  if (r != ERROR_SUCCESS)
    return r;
  DWORD need = DWORD(bytes.size());
  if (data) {
    if (!dataSize || *dataSize < need) {
      if (dataSize)
        *dataSize = need;
      return ERROR_MORE_DATA;
    }
    if (need)
      memcpy(data, bytes.data(), need);
  }
  if (dataSize)
    *dataSize = need;
  if (type)
    *type = t;
  return ERROR_SUCCESS;
}

namespace {

LONG DeleteValueLocked(RegistryState &s, xmlNodePtr k, LPCSTR valueName) {
  std::string name;
  xmlNodePtr parent = ValueParent(s, k, valueName, false, &name);
  xmlNodePtr v = parent ? FindChild(parent, "key", name) : nullptr;
  if (!v)
    return ERROR_PATH_NOT_FOUND;
  RemoveElement(s, v);
  MarkDirtyLocked(s);
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegSetValueEx(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE *data,
                   DWORD dataSize) {
  RegistryState &s = S();
  std::lock_guard<std::mutex> g(s.lock);
  xmlNodePtr k = ResolveHandle(s, key);
  if (!k)
    return ERROR_PATH_NOT_FOUND;
  bool isString = type == REG_SZ || type == REG_EXPAND_SZ;
  if (!data || (isString && (dataSize == 0 || data[0] == 0)))
    return DeleteValueLocked(s, k, valueName);
  // Work out the new text before touching the document, so a refused value
  // changes nothing.
  std::string text;
  const char *typeName;
  if (isString) {
    size_t n = strnlen(reinterpret_cast<const char *>(data), dataSize);
    text.assign(reinterpret_cast<const char *>(data), n);
    if (!IsXmlText(text))
      return ERROR_INVALID_DATA;
    typeName = "string";
  } else if (type == REG_DWORD) {
    if (dataSize < 4)
      return ERROR_INVALID_DATA;
    DWORD d;
    memcpy(&d, data, 4);
    text = std::to_string(d);
    typeName = "dword";
  } else if (type == REG_BINARY || type == REG_MULTI_SZ || type == REG_QWORD) {
    if (dataSize > kMaxValueBytes)
      return ERROR_INVALID_DATA;
    static const char hex[] = "0123456789abcdef";
    text.resize(size_t(dataSize) * 2);
    for (DWORD i = 0; i < dataSize; ++i) {
      text[2 * i] = hex[data[i] >> 4];
      text[2 * i + 1] = hex[data[i] & 15];
    }
    typeName = "binary";
  } else {
    return ERROR_INVALID_DATA;
  }
  std::string name;
  std::string full = valueName ? valueName : "";
  if (!IsXmlText(full))
    return ERROR_INVALID_DATA;
  xmlNodePtr parent = ValueParent(s, k, valueName, true, &name);
  if (!parent)
    return ERROR_INVALID_DATA;
  xmlNodePtr v = FindChild(parent, "key", name);
  if (!v) {
    v = xmlNewChild(parent, nullptr, BAD_CAST "key", nullptr);
    if (!v)
      return ERROR_INVALID_DATA;
    SetAttr(v, "id", name);
  }
  SetElementText(v, text);
  SetAttr(v, "type", typeName);
  MarkDirtyLocked(s);
  return ERROR_SUCCESS;
}

LONG RegDeleteValue(HKEY key, LPCSTR valueName) {
  RegistryState &s = S();
  std::lock_guard<std::mutex> g(s.lock);
  xmlNodePtr k = ResolveHandle(s, key);
  if (!k)
    return ERROR_PATH_NOT_FOUND;
  return DeleteValueLocked(s, k, valueName);
}

LONG RegDeleteKey(HKEY key, LPCSTR subKey) {
  RegistryState &s = S();
  std::lock_guard<std::mutex> g(s.lock);
  xmlNodePtr n = FindKeyLocked(s, key, subKey);
  if (!n || n == xmlDocGetRootElement(s.doc))
    return ERROR_PATH_NOT_FOUND;  // the root itself is never removed
  RemoveElement(s, n);
  MarkDirtyLocked(s);
  return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPDWORD type,
                  LPBYTE data, LPDWORD dataSize) {
  RegistryState &s = S();
  std::lock_guard<std::mutex> g(s.lock);
  xmlNodePtr k = ResolveHandle(s, key);
  if (!k)
    return ERROR_PATH_NOT_FOUND;
  xmlNodePtr v = nullptr;
  DWORD i = 0;
  for (xmlNodePtr c = k->children; c; c = c->next)
    if (NameIs(c, "key") && i++ == index) {
      v = c;
      break;
    }
  if (!v)
    return ERROR_INVALID_DATA;
  std::string id = AttrValue(v, "id");
  if (!name || !nameSize || *nameSize < id.size() + 1)
    return ERROR_INVALID_DATA;
  memcpy(name, id.c_str(), id.size() + 1);
  *nameSize = DWORD(id.size());
  VType vt = TypeOf(v);
  DWORD t = vt == VType::String ? REG_SZ : vt == VType::Dword ? REG_DWORD
          : vt == VType::Binary ? REG_BINARY : REG_NONE;
  if (t == REG_NONE)
    return ERROR_SUCCESS;  // an unknown type gives the name only
  // The type also comes without data: listings filter by it.
  if (type)
    *type = t;
  if (!type || !data || !dataSize)
    return ERROR_SUCCESS;
  std::vector<BYTE> bytes;
  if (DecodeValue(v, &t, &bytes) != ERROR_SUCCESS)
    return ERROR_SUCCESS;  // an unreadable value gives its name and type only
  DWORD need = DWORD(bytes.size());
  if (*dataSize < need) {
    *dataSize = need;
    return ERROR_MORE_DATA;
  }
  if (need)
    memcpy(data, bytes.data(), need);
  *dataSize = need;
  return ERROR_SUCCESS;
}

LONG RegEnumKey(HKEY key, DWORD index, LPSTR name, DWORD nameSize) {
  RegistryState &s = S();
  std::lock_guard<std::mutex> g(s.lock);
  xmlNodePtr k = ResolveHandle(s, key);
  if (!k)
    return ERROR_PATH_NOT_FOUND;
  DWORD i = 0;
  for (xmlNodePtr c = k->children; c; c = c->next) {
    if (!NameIs(c, "branch") || i++ != index)
      continue;
    std::string id = AttrValue(c, "id");
    if (!name || nameSize < id.size() + 1)
      return ERROR_MORE_DATA;
    memcpy(name, id.c_str(), id.size() + 1);
    return ERROR_SUCCESS;
  }
  return ERROR_NO_MORE_ITEMS;
}

LONG RegQueryInfoKey(HKEY key, LPSTR, LPDWORD, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                     LPDWORD, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                     LPDWORD, FILETIME *) {
  RegistryState &s = S();
  std::lock_guard<std::mutex> g(s.lock);
  xmlNodePtr k = ResolveHandle(s, key);
  if (!k)
    return ERROR_PATH_NOT_FOUND;
  DWORD nKeys = 0, nValues = 0, maxKey = 0, maxName = 0, maxText = 0;
  for (xmlNodePtr c = k->children; c; c = c->next) {
    if (NameIs(c, "branch")) {
      ++nKeys;
      maxKey = std::max<DWORD>(maxKey, DWORD(AttrValue(c, "id").size()));
    } else if (NameIs(c, "key")) {
      ++nValues;
      maxName = std::max<DWORD>(maxName, DWORD(AttrValue(c, "id").size()));
      bool hasText;
      // Bytes, not characters: callers size their buffers from this.
      size_t len = ElementText(c, &hasText).size();
      maxText = std::max<DWORD>(maxText, DWORD(len));
    }
  }
  if (subKeys)
    *subKeys = nKeys;
  if (maxSubKeyLen)
    *maxSubKeyLen = maxKey;
  if (values)
    *values = nValues;
  if (maxValueNameLen)
    *maxValueNameLen = maxName;
  if (maxValueLen)
    *maxValueLen = maxText;
  return ERROR_SUCCESS;
}
