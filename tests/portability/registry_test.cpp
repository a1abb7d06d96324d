// Registry over the per-user XML file, checked against outside readers (xmllint,
// python's xml.etree) and outside writers (hand-written XML).
#include "portability/registry.h"

#include "portability/run_program.h"
#include "portability/sync.h"
#include "portability/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as an empty string.
std::string ReadFileBytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFileBytes(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Two lowercase hex digits per byte, high nibble first, so "A" becomes "41"; names and values with
// any bytes compare exactly as map keys and in failure output.
std::string Hex(const std::string &s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// Skips "." and ".."; the order is whatever readdir gives, so callers only check membership.
std::vector<std::string> DirNames(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Monotonic milliseconds, so wall-clock changes cannot stretch or cut the waits and deadlines
// built from it.
uint64_t MonoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Each test runs in its own temporary home with the registry started from it, and it is shut down
// again before that home is left.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.Enter("/tmp/fenwa-reg-XXXXXX"));
    home_ = temp_.Dir();
    InitUnixRegistry();
  }
  void TearDown() override {
    RegShutdown();
    temp_.Leave();
  }
  // The per-user file under the temporary home, which tests read, overwrite and hand to outside
  // tools.
  std::string File() const { return home_ + "/.Qorrc"; }
  // Restarting makes the layer read the file again, so later queries show what the file holds
  // rather than what was in memory.
  void Reload() {
    RegShutdown();
    InitUnixRegistry();
  }
  // Uses EXPECT rather than ASSERT, so a failed create is reported and the test continues with a
  // null handle.
  HKEY Create(const char *path) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                             nullptr),
              ERROR_SUCCESS)
        << path;
    return k;
  }
  // The size passed includes the terminating zero.
  LONG SetStr(HKEY k, const char *name, const std::string &v) {
    return RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(v.c_str()),
                         DWORD(v.size() + 1));
  }
  // Query result, type and bytes (strings without their terminator).
  LONG Query(HKEY k, const char *name, DWORD *type, std::string *out) {
    // The first call passes no buffer to learn the size; the buffer gets one spare byte, filled
    // with 0xEE, so a terminator that was not written shows up.
    DWORD size = 0;
    LONG r = RegQueryValueEx(k, name, nullptr, type, nullptr, &size);
    if (r != ERROR_SUCCESS)
      return r;
    std::vector<BYTE> buf(size + 1, 0xEE);
    r = RegQueryValueEx(k, name, nullptr, type, buf.data(), &size);
    if (r != ERROR_SUCCESS)
      return r;
    if (*type == REG_SZ) {
      EXPECT_GT(size, 0u);
      EXPECT_EQ(buf[size - 1], 0) << "string without terminator";
      // For strings the reported size counts the terminator, so size - 1 bytes are text.
      out->assign(reinterpret_cast<char *>(buf.data()), size - 1);
    } else {
      out->assign(reinterpret_cast<char *>(buf.data()), size);
    }
    return r;
  }
  // Every value as the outside reader sees it: "path|name" -> "type:hex(text)".
  std::map<std::string, std::string> Dump() {
    // The script's output has one line per value with tab-separated path, name, type and text;
    // tests look keys up with operator[], so a missing value reads as an empty string.
    ProgramResult r = RunProgram(
        {"python3", FENWA_SOURCE_DIR "/tests/portability/qorrc_dump.py", File()});
    EXPECT_TRUE(r.Exited0()) << r.output;
    std::map<std::string, std::string> m;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string path, name, type, text;
      std::getline(f, path, '\t');
      std::getline(f, name, '\t');
      std::getline(f, type, '\t');
      std::getline(f, text, '\t');
      m[path + "|" + name] = type + ":" + text;
    }
    return m;
  }
  void ExpectXmllintAccepts() {
    // --noout only parses; exit status 0 means the file is well-formed.
    ProgramResult r = RunProgram({"xmllint", "--noout", File()});
    EXPECT_TRUE(r.Exited0()) << r.output;
  }
  TempHome temp_;
  std::string home_;
};

// Values of the three types go through the file exactly, as an outside parser reads
// them, and come back through the layer byte for byte; values XML cannot hold are
// refused with 13 and leave the stored value alone.
TEST_F(RegistryTest, ValuesRoundTripThroughTheFile) {
  // All 256 byte values, so the binary case shows every byte going through hex text.
  std::string allBytes;
  for (int i = 0; i < 256; ++i)
    allBytes += char(i);
  std::string longText;
  // 5000 repeats of an 11-byte piece give 55000 bytes that mix the XML special characters with
  // multi-byte text.
  for (int i = 0; i < 5000; ++i)
    longText += "pa\xC3\xA9 & <x> ";
  struct Case {
    const char *name;
    DWORD type;
    std::string data;      // string text, or raw bytes
    std::string fileText;  // the text an outside parser must see
  } cases[] = {
      {"amp", REG_SZ, "a&b c", "a&b c"},
      {"entity", REG_SZ, "x&amp;y", "x&amp;y"},
      {"angle", REG_SZ, "<>", "<>"},
      {"quotes", REG_SZ, "say \"hi\" 'now'", "say \"hi\" 'now'"},
      {"crlf", REG_SZ, "line1\r\nline2\ttab", "line1\r\nline2\ttab"},
      {"accents", REG_SZ, "Z\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x9E",
       "Z\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x9E"},
      {"blank", REG_SZ, " ", " "},
      {"long", REG_SZ, longText, longText},
      {"dword2^31", REG_DWORD, std::string("\x00\x00\x00\x80", 4), "2147483648"},
      {"dwordMax", REG_DWORD, std::string("\xFF\xFF\xFF\xFF", 4), "4294967295"},
      {"dwordZero", REG_DWORD, std::string("\x00\x00\x00\x00", 4), "0"},
      {"binary", REG_BINARY, allBytes, Hex(allBytes)},
      {"Sub\\Inner\\named", REG_SZ, "below", "below"},
  };
  HKEY k = Create("SOFTWARE\\Test");
  for (const Case &c : cases) {
    // Strings are stored with their terminator counted in the size, the way a caller passes them.
    std::string data = c.data;
    if (c.type == REG_SZ)
      data.push_back('\0');
    ASSERT_EQ(RegSetValueEx(k, c.name, 0, c.type, reinterpret_cast<const BYTE *>(data.data()),
                            DWORD(data.size())),
              ERROR_SUCCESS)
        << c.name;
  }
  // Refused: not UTF-8, or characters XML 1.0 cannot carry. The earlier value stays.
  ASSERT_EQ(SetStr(k, "amp", "ctl\x01"), ERROR_INVALID_DATA);
  // Refused values must leave the earlier "a&b c" of amp untouched, as the case table later
  // checks.
  ASSERT_EQ(SetStr(k, "amp", "\xFF\xFE"), ERROR_INVALID_DATA);
  ASSERT_EQ(SetStr(k, "amp", "\xC0\xAF"), ERROR_INVALID_DATA);  // overlong "/"
  ASSERT_EQ(SetStr(k, "refused", "\x1B[0m"), ERROR_INVALID_DATA);
  ASSERT_TRUE(RegFlush());
  ExpectXmllintAccepts();

  std::map<std::string, std::string> dump = Dump();
  // The refused name must never have reached the file.
  EXPECT_EQ(dump.count(Hex("SOFTWARE\\Test") + "|" + Hex("refused")), 0u);
  // Pass 0 reads what is in memory; pass 1 runs after Reload and so reads what was parsed back
  // from the file.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case &c : cases) {
      std::string name = c.name, path = "SOFTWARE\\Test";
      // "Sub\\Inner\\named" splits into the path SOFTWARE\\Test\\Sub\\Inner and the name "named"
      // for the dump lookup, while Query still gets the whole name through the top key.
      size_t cut = name.rfind('\\');
      if (cut != std::string::npos) {
        path += "\\" + name.substr(0, cut);
        name = name.substr(cut + 1);
      }
      const char *typeName = c.type == REG_SZ ? "string" : c.type == REG_DWORD ? "dword" : "binary";
      EXPECT_EQ(dump[Hex(path) + "|" + Hex(name)], std::string(typeName) + ":" + Hex(c.fileText))
          << c.name;
      DWORD type = 0;
      std::string got;
      EXPECT_EQ(Query(k, c.name, &type, &got), ERROR_SUCCESS) << c.name << " pass " << pass;
      EXPECT_EQ(type, c.type) << c.name;
      EXPECT_EQ(Hex(got), Hex(c.data)) << c.name << " pass " << pass;
    }
    Reload();  // second pass reads what the file holds
    // The key is created again after Reload, so the second pass does not use the handle from
    // before the restart.
    k = Create("SOFTWARE\\Test");
  }
}

// Files written by hand (other layout, capitals, references, CDATA, comments) give
// the intended value or 13, never a wrong one.
TEST_F(RegistryTest, ReadsFilesWrittenByOthers) {
  // The root element has another name, element and attribute names and type words vary in case,
  // and values use references, CDATA, comments and surrounding spaces.
  WriteFileBytes(File(),
                 "<?xml version=\"1.0\"?>\n"
                 "<settings>\n"
                 "\t<BRANCH ID=\"App\">\n"
                 "\t\t<KEY Id=\"amp\" TYPE=\"STRING\">a&amp;b</KEY>\n"
                 "\t\t<key id=\"charref\" type=\"string\">&#65;&#x42;&#233;</key>\n"
                 "\t\t<key id=\"cdata\" type=\"string\">x<![CDATA[<y>&]]>z</key>\n"
                 "\t\t<key id=\"comment\" type=\"string\">a<!-- note -->b</key>\n"
                 "\t\t<key id=\"spaces\" type=\"string\">  two  </key>\n"
                 "\t\t<key id=\"hexdword\" type=\"dword\">0x10</key>\n"
                 "\t\t<key id=\"negdword\" type=\"dword\">-1</key>\n"
                 "\t\t<key id=\"bigdword\" type=\"dword\">4294967296</key>\n"
                 "\t\t<key id=\"dword\" type=\"DWord\">4000000000</key>\n"
                 "\t\t<key id=\"badhex\" type=\"binary\">0g</key>\n"
                 "\t\t<key id=\"hex\" type=\"binary\">0AfF</key>\n"
                 "\t\t<key id=\"odd\" type=\"binary\">abc</key>\n"
                 "\t\t<key id=\"notype\">1</key>\n"
                 "\t\t<key id=\"other\" type=\"float\">1.5</key>\n"
                 "\t\t<key id=\"empty\" type=\"string\"></key>\n"
                 "\t</BRANCH>\n"
                 "</settings>\n");
  Reload();
  HKEY k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "App", 0, KEY_READ, &k), ERROR_SUCCESS);
  // Hex dwords, negative values and values above 32 bits give 13; "4000000000" is 0xEE6B2800
  // stored low byte first; "0AfF" shows that hex digits match either case; in "abc" the odd last
  // digit becomes its own byte, 0x0C; an empty string, a missing type or an unknown type give 13.
  struct Case {
    const char *name;
    LONG result;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {"amp", 0, REG_SZ, "a&b"},
      {"charref", 0, REG_SZ, "AB\xC3\xA9"},
      {"cdata", 0, REG_SZ, "x<y>&z"},
      {"comment", 0, REG_SZ, "ab"},
      {"spaces", 0, REG_SZ, "  two  "},
      {"hexdword", ERROR_INVALID_DATA, 0, ""},
      {"negdword", ERROR_INVALID_DATA, 0, ""},
      {"bigdword", ERROR_INVALID_DATA, 0, ""},
      {"dword", 0, REG_DWORD, std::string("\x00\x28\x6B\xEE", 4)},
      {"badhex", ERROR_INVALID_DATA, 0, ""},
      {"hex", 0, REG_BINARY, "\x0A\xFF"},
      {"odd", 0, REG_BINARY, "\xAB\x0C"},
      {"notype", ERROR_INVALID_DATA, 0, ""},
      {"other", ERROR_INVALID_DATA, 0, ""},
      {"empty", ERROR_INVALID_DATA, 0, ""},
      {"AMP", ERROR_PATH_NOT_FOUND, 0, ""},  // value names match with case
  };
  for (const Case &c : cases) {
    DWORD type = 0;
    std::string got;
    EXPECT_EQ(Query(k, c.name, &type, &got), c.result) << c.name;
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(type, c.type) << c.name;
      EXPECT_EQ(Hex(got), Hex(c.bytes)) << c.name;
    }
  }
  // Rewritten in our own layout, the values survive and the file stays valid.
  ASSERT_EQ(SetStr(k, "new", "v"), ERROR_SUCCESS);
  // Adding a value and flushing rewrites the whole file in the layer's own layout, so the loop
  // below checks that each case, refusals included, reads the same after the rewrite.
  ASSERT_TRUE(RegFlush());
  ExpectXmllintAccepts();
  Reload();
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "App", 0, KEY_READ, &k), ERROR_SUCCESS);
  for (const Case &c : cases) {
    DWORD type = 0;
    std::string got;
    EXPECT_EQ(Query(k, c.name, &type, &got), c.result) << "after rewrite: " << c.name;
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(Hex(got), Hex(c.bytes)) << "after rewrite: " << c.name;
    }
  }
}

// The same through python's minidom as the writer, pretty-printed with its own layout.
TEST_F(RegistryTest, ReadsFilesWrittenByMinidom) {
  // Python writes the file with capitalised names, mixed-case types and pretty-printed layout;
  // File() arrives as sys.argv[1].
  ProgramResult w = RunProgram(
      {"python3", "-c",
       "import sys\n"
       "from xml.dom import minidom\n"
       "d = minidom.Document()\n"
       "r = d.createElement('ROOT'); d.appendChild(r)\n"
       "b = d.createElement('BRANCH'); b.setAttribute('ID', 'App'); r.appendChild(b)\n"
       "def key(name, typ, *parts):\n"
       "    k = d.createElement('KEY'); k.setAttribute('ID', name); k.setAttribute('TYPE', typ)\n"
       "    for p in parts: k.appendChild(p)\n"
       "    b.appendChild(k)\n"
       "key('amp', 'STRING', d.createTextNode('a&b <c>'))\n"
       "key('cdata', 'String', d.createTextNode('x'), d.createCDATASection('<y>&'))\n"
       "key('comment', 'string', d.createTextNode('a'), d.createComment('n'), d.createTextNode('b'))\n"
       "key('hexdword', 'DWORD', d.createTextNode('0x10'))\n"
       "key('dword', 'DWORD', d.createTextNode('4294967295'))\n"
       "key('bin', 'BINARY', d.createTextNode('00ff'))\n"
       "open(sys.argv[1], 'w').write(d.toprettyxml(indent='    '))\n",
       File()});
  ASSERT_TRUE(w.Exited0()) << w.output;
  Reload();
  HKEY k;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "App", 0, KEY_READ, &k), ERROR_SUCCESS);
  struct Case {
    const char *name;
    LONG result;
    std::string bytes;
  } cases[] = {
      {"amp", 0, "a&b <c>"},
      {"hexdword", ERROR_INVALID_DATA, ""},
      {"dword", 0, "\xFF\xFF\xFF\xFF"},
      {"bin", 0, std::string("\x00\xFF", 2)},
  };
  for (const Case &c : cases) {
    DWORD type = 0;
    std::string got;
    EXPECT_EQ(Query(k, c.name, &type, &got), c.result) << c.name;
    if (c.result == ERROR_SUCCESS) {
      EXPECT_EQ(Hex(got), Hex(c.bytes)) << c.name;
    }
  }
  // Mixed content is laid out over several lines by the writer; whatever the layout,
  // the parts of the value come back in order.
  for (const char *name : {"cdata", "comment"}) {
    // The pretty printer may put newlines and indentation between the parts of mixed content, so
    // only the order of the non-space characters is compared.
    DWORD type = 0;
    std::string got;
    ASSERT_EQ(Query(k, name, &type, &got), ERROR_SUCCESS) << name;
    std::string packed;
    for (char c : got)
      if (c != ' ' && c != '\n' && c != '\t')
        packed += c;
    EXPECT_EQ(packed, std::string(name) == "cdata" ? "x<y>&" : "ab") << name;
  }
}

TEST_F(RegistryTest, KeysAndValuesFollowWin32Rules) {
  HKEY k = nullptr;
  // Opening does not create: SOFTWARE does not exist yet.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE", 0, KEY_READ, &k), ERROR_PATH_NOT_FOUND);
  DWORD disp = 0;
  // All three levels are made by one call, and the disposition reports a new key.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\OndrelNetworksInc\\Fenwa", 0, nullptr, 0,
                           KEY_WRITE, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, DWORD(REG_CREATED_NEW_KEY));
  HKEY again = nullptr;
  // The machine root and a trailing backslash reach the same key, and the handle returned is the
  // same value as before.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\OndrelNetworksInc\\Fenwa\\", 0, nullptr,
                           0, KEY_WRITE, nullptr, &again, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, DWORD(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(again, k);
  // A\B where A exists: only B is made inside A.
  HKEY ab;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\B", 0, nullptr, 0, KEY_WRITE, nullptr,
                           &ab, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, DWORD(REG_CREATED_NEW_KEY));

  // "Name" and "NAME" are two different values; reading "Name" must still give "lower".
  ASSERT_EQ(SetStr(k, "Name", "lower"), ERROR_SUCCESS);
  ASSERT_EQ(SetStr(k, "NAME", "upper"), ERROR_SUCCESS);
  DWORD type;
  std::string got;
  ASSERT_EQ(Query(k, "Name", &type, &got), ERROR_SUCCESS);
  EXPECT_EQ(got, "lower");
  // Setting an empty string deletes the value.
  ASSERT_EQ(SetStr(k, "NAME", ""), ERROR_SUCCESS);
  // Once deleted through the empty string, the value is gone, and deleting it again the same way
  // gives 3.
  EXPECT_EQ(Query(k, "NAME", &type, &got), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(SetStr(k, "NAME", ""), ERROR_PATH_NOT_FOUND);

  // Types: 2 is a string; 7 and 11 are kept as bytes; anything else is refused.
  const char expand[] = "%HOME%/x";
  ASSERT_EQ(RegSetValueEx(k, "expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(expand),
                          sizeof expand),
            ERROR_SUCCESS);
  ASSERT_EQ(Query(k, "expand", &type, &got), ERROR_SUCCESS);
  // This holds only if the value reads back with type REG_SZ, because Query strips the terminator
  // for that type alone; %HOME% comes back unexpanded.
  EXPECT_EQ(got, expand);
  const BYTE multi[] = {'a', 0, 'b', 0, 0};
  ASSERT_EQ(RegSetValueEx(k, "multi", 0, REG_MULTI_SZ, multi, sizeof multi), ERROR_SUCCESS);
  ASSERT_EQ(Query(k, "multi", &type, &got), ERROR_SUCCESS);
  // The five bytes come back as stored, both terminators included.
  EXPECT_EQ(got, std::string(reinterpret_cast<const char *>(multi), sizeof multi));
  const BYTE qword[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(RegSetValueEx(k, "qword", 0, REG_QWORD, qword, 8), ERROR_SUCCESS);
  ASSERT_EQ(Query(k, "qword", &type, &got), ERROR_SUCCESS);
  EXPECT_EQ(got.size(), 8u);
  // A zero-length binary value is accepted; got is set to "x" first so that the read visibly
  // empties it.
  ASSERT_EQ(RegSetValueEx(k, "nothing", 0, REG_BINARY, qword, 0), ERROR_SUCCESS);
  got = "x";
  ASSERT_EQ(Query(k, "nothing", &type, &got), ERROR_SUCCESS) << "zero bytes read back";
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(got, "");
  // Deleted so it does not count in the enumeration below.
  ASSERT_EQ(RegDeleteValue(k, "nothing"), ERROR_SUCCESS);
  // Type 6 is refused and nothing is stored under the name.
  EXPECT_EQ(RegSetValueEx(k, "link", 0, 6, qword, 8), ERROR_INVALID_DATA);
  EXPECT_EQ(Query(k, "link", &type, &got), ERROR_PATH_NOT_FOUND);
  // A dword given only 2 bytes is refused.
  EXPECT_EQ(RegSetValueEx(k, "short", 0, REG_DWORD, qword, 2), ERROR_INVALID_DATA);

  // Enumeration of values: index 0 first, index == count gives 13.
  char name[64];
  DWORD nameSize = sizeof name;
  BYTE data[64];
  DWORD dataSize = sizeof data;
  ASSERT_EQ(RegEnumValue(k, 0, name, &nameSize, nullptr, &type, data, &dataSize), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Name");
  // The name size is given without the terminator, while the data size of 6 is "lower" plus its
  // terminator.
  EXPECT_EQ(nameSize, 4u);
  EXPECT_EQ(dataSize, 6u);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKey(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                            nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // Name, expand, multi and qword remain; NAME and nothing were deleted, link and short were
  // refused.
  EXPECT_EQ(values, 4u);
  nameSize = sizeof name;
  EXPECT_EQ(RegEnumValue(k, values, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_DATA);

  // Refused roots.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "SOFTWARE", 0, KEY_READ, &again), ERROR_PATH_NOT_FOUND);
  // HKEY_CLASSES_ROOT opens nothing, and HKEY_USERS is refused outright.
  EXPECT_EQ(RegCreateKeyEx(HKEY_USERS, "X", 0, nullptr, 0, KEY_WRITE, nullptr, &again, &disp),
            ERROR_INVALID_DATA);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\B", 0, KEY_READ, &again), ERROR_SUCCESS);
  // A key name XML cannot hold is refused before any part of the path is made.
  EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Made\\bad\x01\\x", 0, nullptr, 0, KEY_WRITE,
                           nullptr, &again, &disp),
            ERROR_INVALID_DATA);
  // The bad middle part means not even "Made" was created.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Made", 0, KEY_READ, &again), ERROR_PATH_NOT_FOUND);

  // The flushed file nests three branch elements and types the value.
  ASSERT_TRUE(RegFlush());
  std::map<std::string, std::string> dump = Dump();
  // Dump keys join the branch names with backslashes, so the three nested branches read as one
  // path.
  EXPECT_EQ(dump[Hex("SOFTWARE\\OndrelNetworksInc\\Fenwa") + "|" + Hex("Name")],
            "string:" + Hex("lower"));
}

// A string that does not fit gives 234 and the size it needs in bytes; nothing is cut.
TEST_F(RegistryTest, SmallBuffersGetMoreDataWithTheNeededSize) {
  HKEY k = Create("Sizes");
  std::string text = "\xC3\xA9\xC3\xA9\xC3\xA9";  // 3 characters, 6 bytes
  ASSERT_EQ(SetStr(k, "s", text), ERROR_SUCCESS);
  DWORD dw = 0xFFFFFFFF;
  ASSERT_EQ(RegSetValueEx(k, "d", 0, REG_DWORD, reinterpret_cast<BYTE *>(&dw), 4), ERROR_SUCCESS);
  DWORD maxLen = 0;
  ASSERT_EQ(RegQueryInfoKey(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, &maxLen, nullptr, nullptr),
            ERROR_SUCCESS);
  // The maximum data length here counts the dword as its 10-character decimal text, which is
  // longer than the 6-byte string.
  EXPECT_EQ(maxLen, 10u);  // "4294967295"; the string is 6 bytes
  char buf[16];
  memset(buf, 'Z', sizeof buf);
  // 4 bytes is too small for 6 bytes plus a terminator.
  DWORD size = 4, type = 0;
  EXPECT_EQ(RegQueryValueEx(k, "s", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(buf[0], 'Z') << "nothing written on 234";
  size = 7;
  ASSERT_EQ(RegQueryValueEx(k, "s", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(buf), text);
  DWORD out = 0;
  // A dword needs all 4 bytes; 3 gives 234 and reports 4.
  size = 3;
  EXPECT_EQ(RegQueryValueEx(k, "d", nullptr, &type, reinterpret_cast<BYTE *>(&out), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  size = 4;
  ASSERT_EQ(RegQueryValueEx(k, "d", nullptr, &type, reinterpret_cast<BYTE *>(&out), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(out, 0xFFFFFFFFu);
}

// A value name holding a backslash addresses a value below a sub-key; setting it twice
// keeps one element that reads back either way.
TEST_F(RegistryTest, BackslashInValueNameAddressesSubKey) {
  HKEY k = Create("Top");
  ASSERT_EQ(SetStr(k, "Sub\\Deeper\\v", "one"), ERROR_SUCCESS);
  // Setting it a second time replaces the first element rather than adding another, which the
  // count of 1 below confirms.
  ASSERT_EQ(SetStr(k, "Sub\\Deeper\\v", "two"), ERROR_SUCCESS);
  HKEY sub;
  ASSERT_EQ(RegOpenKeyEx(k, "Sub\\Deeper", 0, KEY_READ, &sub), ERROR_SUCCESS);
  DWORD type, values = 0;
  std::string got;
  ASSERT_EQ(Query(sub, "v", &type, &got), ERROR_SUCCESS);
  EXPECT_EQ(got, "two");
  ASSERT_EQ(Query(k, "Sub\\Deeper\\v", &type, &got), ERROR_SUCCESS);
  EXPECT_EQ(got, "two");
  ASSERT_EQ(RegQueryInfoKey(sub, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                            nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 1u);
  // A value path through a sub-key that does not exist gives 3.
  EXPECT_EQ(Query(k, "Missing\\v", &type, &got), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(RegDeleteValue(k, "Sub\\Deeper\\v"), ERROR_SUCCESS);
  EXPECT_EQ(Query(sub, "v", &type, &got), ERROR_PATH_NOT_FOUND);
}

// Sub-keys are enumerated by name in document order, so a recursive delete can walk
// them; lengths count bytes.
TEST_F(RegistryTest, EnumeratesSubKeys) {
  HKEY k = Create("Parent");
  Create("Parent\\first");
  Create("Parent\\\xC3\xA9t\xC3\xA9");  // 3 characters, 5 bytes
  Create("Parent\\first\\inner");
  DWORD subKeys = 0, maxLen = 0;
  ASSERT_EQ(RegQueryInfoKey(k, nullptr, nullptr, nullptr, &subKeys, &maxLen, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // Only direct children count: inner lies under first.
  EXPECT_EQ(subKeys, 2u);
  EXPECT_EQ(maxLen, 5u);
  char name[16];
  ASSERT_EQ(RegEnumKey(k, 0, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "first");
  ASSERT_EQ(RegEnumKey(k, 1, name, sizeof name), ERROR_SUCCESS);
  EXPECT_STREQ(name, "\xC3\xA9t\xC3\xA9");
  // The 5-byte name needs 6 bytes with its terminator, so a buffer of 5 gives 234.
  EXPECT_EQ(RegEnumKey(k, 1, name, 5), ERROR_MORE_DATA);
  EXPECT_EQ(RegEnumKey(k, 2, name, sizeof name), ERROR_NO_MORE_ITEMS);
}

// A handle whose key (or a parent) was deleted answers "not found" and stays harmless,
// also while another thread keeps deleting and re-creating the key.
TEST_F(RegistryTest, HandlesOfDeletedKeysStayHarmless) {
  HKEY child = Create("Gone\\Child");
  ASSERT_EQ(SetStr(child, "v", "x"), ERROR_SUCCESS);
  // Deleting the parent also makes the child's handle stale.
  ASSERT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "Gone"), ERROR_SUCCESS);
  DWORD type;
  std::string got;
  EXPECT_EQ(Query(child, "v", &type, &got), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(SetStr(child, "v", "y"), ERROR_PATH_NOT_FOUND);
  HKEY h;
  // Even reopening the stale handle itself fails.
  EXPECT_EQ(RegOpenKeyEx(child, nullptr, 0, KEY_READ, &h), ERROR_PATH_NOT_FOUND);
  // The empty path names the root, which cannot be deleted.
  EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, ""), ERROR_PATH_NOT_FOUND) << "the root stays";
  // A re-created key has a new handle; the old one does not come back to life.
  HKEY fresh = Create("Gone\\Child");
  EXPECT_NE(fresh, child);
  EXPECT_EQ(SetStr(child, "v", "y"), ERROR_PATH_NOT_FOUND);

  std::atomic<bool> stop{false};
  // 300 cycles of creating the whole chain and deleting its top, while the main thread opens B and
  // uses it whenever the open succeeds.
  std::thread deleter([&] {
    for (int i = 0; i < 300; ++i) {
      HKEY t;
      RegCreateKeyEx(HKEY_CURRENT_USER, "Race\\A\\B", 0, nullptr, 0, KEY_WRITE, nullptr, &t,
                     nullptr);
      RegDeleteKey(HKEY_CURRENT_USER, "Race");
    }
    stop = true;
  });
  while (!stop) {
    HKEY b;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, "Race\\A\\B", 0, KEY_READ, &b) == ERROR_SUCCESS) {
      LONG r = SetStr(b, "v", "value");
      // Between open and write the key may already be gone; any other result, or a crash on the
      // stale handle, fails the test.
      EXPECT_TRUE(r == ERROR_SUCCESS || r == ERROR_PATH_NOT_FOUND) << r;
      // The result is not checked; the read only has to be harmless on a key deleted meanwhile.
      Query(b, "v", &type, &got);
    }
  }
  deleter.join();
}

// The file is 0600, written through a unique temporary name, and a failed write keeps
// the previous file and is reported.
TEST_F(RegistryTest, FlushWritesPrivateFileAndKeepsOldOneOnFailure) {
  // With umask 022 a plain create would give 0644, so 0600 shows that the layer restricts the mode
  // itself.
  mode_t old = umask(022);
  HKEY k = Create("Secret");
  ASSERT_EQ(SetStr(k, "password", "blob"), ERROR_SUCCESS);
  ASSERT_TRUE(RegFlush());
  umask(old);
  ProgramResult st = RunProgram(
      {"python3", "-c", "import os,sys; print(oct(os.stat(sys.argv[1]).st_mode & 0o777))", File()});
  EXPECT_EQ(st.output, "0o600\n");
  std::string good = ReadFileBytes(File());

  // The lock file cannot be made: the flush fails, says so, and the old file stays.
  std::filesystem::remove(File() + ".lock");
  // A directory under the lock file's name cannot be opened as the lock, so the next flush fails.
  ASSERT_EQ(mkdir((File() + ".lock").c_str(), 0700), 0);
  ASSERT_EQ(SetStr(k, "password", "changed"), ERROR_SUCCESS);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RegFlush());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: Cannot write settings to disk."), std::string::npos);
  // The file still holds the earlier "blob" bytes.
  EXPECT_EQ(ReadFileBytes(File()), good);
  rmdir((File() + ".lock").c_str());
  // The change made before the failed flush is still pending and is written now that the lock can
  // be made.
  EXPECT_TRUE(RegFlush()) << "still pending, written once possible";
  // Only the file and its lock remain; no temporary file is left.
  for (const std::string &n : DirNames(home_))
    EXPECT_TRUE(n == ".Qorrc" || n == ".Qorrc.lock") << "left behind: " << n;
}

// A save that waits (here for the flush lock another process would hold;
// elsewhere for a slow disk) holds up no reader or writer: they go on while
// it writes, and a change made meanwhile is written by the next flush.
TEST_F(RegistryTest, ReadersAndWritersGoOnWhileASaveWrites) {
  HKEY k = Create("Busy");
  ASSERT_EQ(SetStr(k, "v", "one"), ERROR_SUCCESS);
  ASSERT_TRUE(RegFlush());
  ASSERT_EQ(SetStr(k, "v", "two"), ERROR_SUCCESS);
  const std::string lockPath = File() + ".lock";
  // Opened without O_CREAT, so this relies on the flush at the start of the test having made the
  // lock file.
  int held = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // Descriptors open on the lock file: ours, and the flush's once it waits.
  auto openOnLock = [&] {
    int n = 0;
    // Counts descriptors of this process that point at the lock path: ours makes 1, and the saver
    // thread opening it to wait makes 2.
    for (const std::string &fd : DirNames("/proc/self/fd")) {
      char target[PATH_MAX] = {};
      ssize_t r = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
      n += r > 0 && lockPath == target;
    }
    return n;
  };
  std::atomic<bool> flushed{false};
  std::thread saver([&] {
    RegFlush();
    flushed = true;
  });
  uint64_t deadline = MonoMs() + 20000;
  while (openOnLock() < 2 && MonoMs() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(openOnLock(), 2) << "the flush never reached the lock";

  std::atomic<bool> done{false};
  std::string seen;
  // If this thread finishes while the saver is still blocked on the lock, readers and writers are
  // not held up by the save.
  std::thread other([&] {
    DWORD type = 0;
    Query(k, "v", &type, &seen);
    SetStr(k, "w", "meanwhile");
    done = true;
  });
  while (!done && !flushed)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read before the lock is released, since the saver finishes soon after.
  bool wentOn = done && !flushed;
  flock(held, LOCK_UN);
  close(held);
  saver.join();
  other.join();
  EXPECT_TRUE(wentOn) << "the read and write waited for the save";
  // The value set before the save started.
  EXPECT_EQ(seen, "two");
  // The change made during the blocked save is still pending and is written by this flush.
  ASSERT_TRUE(RegFlush());
  Reload();
  HKEY again = Create("Busy");
  DWORD type = 0;
  std::string v, w;
  EXPECT_EQ(Query(again, "v", &type, &v), ERROR_SUCCESS);
  EXPECT_EQ(Query(again, "w", &type, &w), ERROR_SUCCESS);
  EXPECT_EQ(v, "two");
  EXPECT_EQ(w, "meanwhile");
}

// A file that does not parse is kept aside with its bytes and a warning; the phone
// starts empty and its next flush does not touch the kept copy.
TEST_F(RegistryTest, UnparseableFileIsKeptAside) {
  HKEY k = Create("Keep");
  ASSERT_EQ(SetStr(k, "v", "precious"), ERROR_SUCCESS);
  ASSERT_TRUE(RegFlush());
  RegShutdown();
  std::string bad = ReadFileBytes(File());
  // A control character in the middle makes the file no longer well-formed XML.
  bad.insert(bad.size() / 2, "\x01");
  WriteFileBytes(File(), bad);
  testing::internal::CaptureStderr();
  InitUnixRegistry();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning"), std::string::npos) << err;
  HKEY h;
  // The layer starts empty instead of reading part of the damaged file.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Keep", 0, KEY_READ, &h), ERROR_PATH_NOT_FOUND);
  k = Create("Fresh");
  ASSERT_EQ(SetStr(k, "v", "new"), ERROR_SUCCESS);
  ASSERT_TRUE(RegFlush());
  int kept = 0;
  for (const std::string &n : DirNames(home_)) {
    // Exactly one kept copy under this prefix, holding the damaged bytes unchanged even after the
    // flush below.
    if (n.rfind(".Qorrc.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(ReadFileBytes(home_ + "/" + n), bad);
    }
  }
  EXPECT_EQ(kept, 1);
  ExpectXmllintAccepts();
}

// Changes reach the file a short while after the last one without any explicit flush.
// A layer thread's end writes what it changed, without waiting for the debounce.
TEST_F(RegistryTest, ThreadEndWritesItsChanges) {
  // Static because the thread function is a lambda without captures, so it can still convert to a
  // plain function pointer.
  static std::atomic<LONG> result{-1};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void *) -> DWORD {
        HKEY k = nullptr;
        LONG r = RegCreateKeyEx(HKEY_CURRENT_USER, "Ended", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                                nullptr);
        if (r == ERROR_SUCCESS)
          r = RegSetValueEx(k, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("kept"), 5);
        result = r;
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
  ASSERT_EQ(result.load(), ERROR_SUCCESS);
  // No flush is called here: the value is in the file only because the thread's end wrote it.
  EXPECT_EQ(Dump()[Hex("Ended") + "|" + Hex("v")], "string:" + Hex("kept"));
}

TEST_F(RegistryTest, DebouncedFlushAfterChanges) {
  HKEY k = Create("Auto");
  ASSERT_EQ(SetStr(k, "v", "soon"), ERROR_SUCCESS);
  uint64_t now = MonoMs();
  // A change made just now is not yet due; the file does not even exist.
  EXPECT_FALSE(RegFlushIfDue(now)) << "too early";
  EXPECT_FALSE(std::filesystem::exists(File()));
  // 2000 ms after the change the flush is due and writes the file.
  EXPECT_TRUE(RegFlushIfDue(now + 2000));
  EXPECT_EQ(Dump()[Hex("Auto") + "|" + Hex("v")], "string:" + Hex("soon"));
  EXPECT_FALSE(RegFlushIfDue(now + 4000)) << "nothing pending";

  // A failing automatic flush warns once, then waits before it tries again.
  ASSERT_EQ(mkdir((File() + ".lock.tmp").c_str(), 0700), 0);
  // The lock file is replaced by a directory so that the automatic flushes below fail.
  std::filesystem::remove(File() + ".lock");
  std::filesystem::rename(File() + ".lock.tmp", File() + ".lock");
  ASSERT_EQ(SetStr(k, "v", "later"), ERROR_SUCCESS);
  now = MonoMs();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RegFlushIfDue(now + 2000));
  EXPECT_FALSE(RegFlushIfDue(now + 3000));
  EXPECT_FALSE(RegFlushIfDue(now + 10000));
  std::string err = testing::internal::GetCapturedStderr();
  // Three failed attempts print only one warning line.
  EXPECT_EQ(err, "Warning: Cannot write settings to disk.\n");
  rmdir((File() + ".lock").c_str());
  // Once the lock can be made, an attempt 30000 ms after the first failure writes the pending
  // value.
  EXPECT_TRUE(RegFlushIfDue(now + 2000 + 30000));
  EXPECT_EQ(Dump()[Hex("Auto") + "|" + Hex("v")], "string:" + Hex("later"));
}

TEST_F(RegistryTest, SigtermFlushesBeforeTheProcessEnds) {
  // The child gets the test's home through HOME, so it writes the file the test dumps.
  ProgramResult r = RunProgram({REGISTRY_CHILD, "sigterm"}, {"HOME=" + home_});
  // The child must end by the signal itself, not by returning, with its value already in the file.
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << " " << r.output;
  EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
  EXPECT_EQ(Dump()[Hex("SOFTWARE\\Test") + "|" + Hex("signal")],
            "string:" + Hex("saved before the signal"));
}

TEST_F(RegistryTest, NoTemplatePanicsWithStatusOne) {
  // In this mode the child makes libxml2 fail every allocation before starting the registry.
  ProgramResult r = RunProgram({REGISTRY_CHILD, "template"}, {"HOME=" + home_});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status << " " << r.output;
  // Exit status 1 and only the panic line in the output.
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.output, "Panic: Failed to create registry template\n");
}

TEST_F(RegistryTest, TwoProcessesFlushingNeverCorruptTheFile) {
  std::vector<std::thread> runs;
  std::vector<ProgramResult> results(2);
  for (int i = 0; i < 2; ++i)
    runs.emplace_back([&, i] {
      // Two writer processes of 40 rounds each, with different name prefixes, run at the same time
      // against the same home.
      results[i] = RunProgram({REGISTRY_CHILD, "writer", i ? "b" : "a", "40"}, {"HOME=" + home_});
    });
  for (std::thread &t : runs)
    t.join();
  for (const ProgramResult &r : results)
    EXPECT_TRUE(r.Exited0()) << r.output;
  ExpectXmllintAccepts();
  for (const std::string &n : DirNames(home_))
    EXPECT_TRUE(n == ".Qorrc" || n == ".Qorrc.lock") << "left behind: " << n;
}

// Temporary files that a flush killed part-way left behind go at the next start; names
// that only look alike, links and what lies elsewhere stay.
TEST_F(RegistryTest, StartRemovesLeftoverTemporaryFiles) {
  HKEY k = Create("Kept");
  ASSERT_EQ(SetStr(k, "v", "value"), ERROR_SUCCESS);
  ASSERT_TRUE(RegFlush());
  std::string good = ReadFileBytes(File());
  ASSERT_EQ(mkdir((home_ + "/sub").c_str(), 0700), 0);
  // Names of the form ".Qorrc.new." followed by exactly six letters or digits count as leftovers;
  // every survivor differs in length, punctuation, case, prefix, suffix or directory.
  const std::vector<std::string> stale = {".Qorrc.new.AbC123", ".Qorrc.new.zzzzzz",
                                          ".Qorrc.new.000000"};
  const std::vector<std::string> survivors = {
      ".Qorrc.backup",       ".Qorrc.new.abc",      ".Qorrc.new.abcdefg", ".Qorrc.new.ab-cde",
      ".Qorrc.new.ab.cde",   "x.Qorrc.new.abcdef",  ".Qorrc.corrupt-12",  ".Qorrc.old",
      "sub/.Qorrc.new.abcdef", ".qorrc.new.abcdef", ".Qorrc.NEW.abcdef",
  };
  for (const std::string &n : stale)
    WriteFileBytes(home_ + "/" + n, "<root><key id=\"half\"");
  for (const std::string &n : survivors)
    WriteFileBytes(home_ + "/" + n, "mine");
  // A link under a temporary name stays, and so does what it points to.
  WriteFileBytes(home_ + "/pointee", "outside");
  // A symbolic link and a directory carrying the leftover form of name must both stay.
  ASSERT_EQ(symlink((home_ + "/pointee").c_str(), (home_ + "/.Qorrc.new.LINK01").c_str()), 0);
  ASSERT_EQ(mkdir((home_ + "/.Qorrc.new.DIR001").c_str(), 0700), 0);

  // While another process flushes, its temporary file is alive: start waits for it.
  int held = open((File() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // Start runs again under the held lock, in its own thread, since it waits until the lock is
  // released.
  RegShutdown();
  std::thread start([] { InitUnixRegistry(); });
  // 300 ms gives the blocked start time to remove files if it were going to.
  usleep(300000);
  for (const std::string &n : stale)
    EXPECT_TRUE(std::filesystem::exists(home_ + "/" + n)) << "removed under a live flush: " << n;
  flock(held, LOCK_UN);
  close(held);
  start.join();

  // After the lock is released, start removes all three leftovers.
  for (const std::string &n : stale)
    EXPECT_FALSE(std::filesystem::exists(home_ + "/" + n)) << "left behind: " << n;
  for (const std::string &n : survivors)
    EXPECT_EQ(ReadFileBytes(home_ + "/" + n), "mine") << n;
  EXPECT_EQ(ReadFileBytes(home_ + "/pointee"), "outside");
  struct stat st;
  // lstat shows that the link itself survives, not only what it points to.
  EXPECT_EQ(lstat((home_ + "/.Qorrc.new.LINK01").c_str(), &st), 0);
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "/.Qorrc.new.DIR001"));
  EXPECT_EQ(ReadFileBytes(File()), good);
  HKEY h;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Kept", 0, KEY_READ, &h), ERROR_SUCCESS);
}

// Processes killed at random points of their flushes: the file is always whole, and
// the next start leaves no temporary file behind.
TEST_F(RegistryTest, KilledFlushesLeaveNothingAfterTheNextStart) {
  // The parent shuts its registry down, so only the children write the file during the kills.
  RegShutdown();
  unsigned seed = unsigned(time(nullptr));
  int leftovers = 0;
  for (int round = 0; round < 20; ++round) {
    int ready[2];
    // O_CLOEXEC keeps the pipe ends from leaking into the child beyond what dup2 sets up; dup2
    // clears the flag on the copy, so the child's stdout survives exec.
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(ready[1], 1);
      setenv("HOME", home_.c_str(), 1);
      execl(REGISTRY_CHILD, REGISTRY_CHILD, "flushloop", static_cast<char *>(nullptr));
      // Reached only if exec fails.
      _exit(127);
    }
    // With the parent's write end closed, the read returns 0 instead of blocking if the child dies
    // before it writes.
    close(ready[1]);
    char c;
    ssize_t got = read(ready[0], &c, 1);  // after the child's first flush
    close(ready[0]);
    // A random delay of up to 40 ms, so the kill lands at different points of the flush loop.
    usleep(rand_r(&seed) % 40000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(got, 1) << "round " << round;
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;
    // Leftovers seen here are only counted for the final message; only the next start has to
    // remove them.
    for (const std::string &n : DirNames(home_))
      leftovers += n.rfind(".Qorrc.new.", 0) == 0;
    std::string text = ReadFileBytes(File());
    // Each round the file must end with the closing root tag, so no killed flush has left half a
    // file in its place.
    EXPECT_EQ(text.substr(text.size() - std::min<size_t>(text.size(), 8)), "</root>\n")
        << "round " << round << ": the file is not whole";
  }
  // Starting once more must remove every leftover the kills produced.
  InitUnixRegistry();
  for (const std::string &n : DirNames(home_))
    EXPECT_TRUE(n == ".Qorrc" || n == ".Qorrc.lock")
        << "left behind: " << n << " (" << leftovers << " seen during the kills)";
  ExpectXmllintAccepts();
}

// True when this machine lets a process make a private mount namespace.
bool MountNamespaceAvailable(std::string *why) {
  // Static, so the probe runs once per test process.
  static const ProgramResult probe = RunProgram({"unshare", "-m", "true"});
  *why = probe.output;
  return probe.Exited0();
}

// Disk full part-way through a flush: the old file stays byte for byte, the failure is
// reported and no temporary file remains. Needs root for the private tmpfs mount.
TEST_F(RegistryTest, DiskFullKeepsThePreviousFile) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for unshare -m and a tmpfs";
  std::string why;
  if (!MountNamespaceAvailable(&why))
    GTEST_SKIP() << "this machine cannot make a mount namespace (unshare -m): " << why;
  std::string mnt = home_ + "/small", out = home_ + "/out";
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  // sh receives "sh" as $0, the mount point as $1, the child program as $2 and the output
  // directory as $3; the child's HOME is the 8k tmpfs.
  ProgramResult r = RunProgram(
      {"unshare", "-m", "sh", "-c",
       "mount -t tmpfs -o size=8k tmpfs \"$1\" && HOME=\"$1\" \"$2\" fill \"$3\"", "sh", mnt,
       REGISTRY_CHILD, out});
  // A failure whose output mentions mount is taken as a machine that forbids the mount, not as a
  // registry failure.
  if (r.output.find("mount") != std::string::npos && !r.Exited0())
    GTEST_SKIP() << "tmpfs mount not permitted here: " << r.output;
  ASSERT_TRUE(r.Exited0()) << r.output;
  EXPECT_NE(r.output.find("Warning: Cannot write settings to disk."), std::string::npos);
  std::string good = ReadFileBytes(out + "/good");
  ASSERT_FALSE(good.empty());
  // The file after the failed flush equals the last one written in full, byte for byte.
  EXPECT_EQ(ReadFileBytes(out + "/after"), good);
  std::istringstream names(ReadFileBytes(out + "/names"));
  std::vector<std::string> left;
  for (std::string n; std::getline(names, n);)
    left.push_back(n);
  std::sort(left.begin(), left.end());
  // Sorted, since the child writes the names in readdir order.
  EXPECT_EQ(left, (std::vector<std::string>{".Qorrc", ".Qorrc.lock"}));
  ProgramResult lint = RunProgram({"xmllint", "--noout", out + "/after"});
  EXPECT_TRUE(lint.Exited0()) << lint.output;
}

TEST(RegistryFileName, FallsBackToThePasswordDatabaseWithoutHome) {
  const char *old = getenv("HOME");
  std::string saved = old ? old : "";
  // Without HOME the file name comes from the password database.
  unsetenv("HOME");
  std::string name = RegGetFileName();
  // HOME is put back before any assertion can end the test.
  setenv("HOME", saved.c_str(), 1);
  ProgramResult pw = RunProgram(
      {"python3", "-c", "import pwd,os; print(pwd.getpwuid(os.getuid()).pw_dir, end='')"});
  ASSERT_TRUE(pw.Exited0());
  // A home of "/" gives an empty prefix, so the name is "/.Qorrc" rather than "//.Qorrc".
  EXPECT_EQ(name, (pw.output == "/" ? "" : pw.output) + "/.Qorrc");
}

}  // namespace
